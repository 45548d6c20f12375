// The forwarders of libcurl and libmrss, with the real libraries opened on first use: every kind
// of option value (long, pointer, callback, curl_off_t) and every kind of result reaches the
// caller unchanged. Fetches read local files only (file://).
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "task-library/lazy-library.h"

namespace {

// Gathers a fetch's bytes in the std::string given as CURLOPT_WRITEDATA. It appends because
// libcurl may call it many times for one body, and it returns the full byte count because any
// other count makes libcurl abort the transfer with a write error.
size_t Append(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

struct Local_File {
    std::string path;
    std::string url;
    bool made = false;  // only a file mkstemp made here is removed
    explicit Local_File(const std::string& body) {
        const char* dir = getenv("TMPDIR");
        path = std::string(dir != nullptr ? dir : "/tmp") + "/lazy-library-XXXXXX";
        // mkstemp writes the name it chose over the X's in place, so the url can be built from
        // path only after this call.
        const int fd = mkstemp(path.data());
        EXPECT_GE(fd, 0);
        made = fd >= 0;
        EXPECT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
        if (made)
            close(fd);
        url = "file://" + path;
    }
    ~Local_File() {
        if (made)
            unlink(path.c_str());
    }
};

// 100003 bytes, more than libcurl hands to one write callback by default, so the body arrives in
// several pieces. The distinct tail shows that the last piece came, and came in order.
const std::string kBody = std::string(100000, 'x') + "end";

TEST(LazyLibrary, EasyHandleOptionsAndResultsPassThrough) {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
    Local_File file(kBody);
    // The curl_off_t option: where the fetch resumes.
    const curl_off_t starts[] = {0, 1000, static_cast<curl_off_t>(kBody.size()) - 3};
    // The starts leave 100003, 99003 and 3 bytes to fetch; the last one, 100000, must give exactly
    // "end".
    for (const curl_off_t start : starts) {
        SCOPED_TRACE(start);
        CURL* curl = curl_easy_init();
        ASSERT_NE(curl, nullptr);
        std::string got;
        EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_URL, file.url.c_str()), CURLE_OK);
        EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append), CURLE_OK);
        EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got), CURLE_OK);
        EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, start), CURLE_OK);
        // libcurl reads this option as a long from its variable arguments, hence the L suffix on
        // the number.
        EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L), CURLE_OK);
        EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
        EXPECT_EQ(got, kBody.substr(static_cast<size_t>(start)));
        // A value no finished fetch reports, so a result that was never stored shows. Resuming at
        // 1000 must report 99003, the bytes delivered and not the file's size.
        curl_off_t size = -1;
        EXPECT_EQ(curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
        EXPECT_EQ(size, static_cast<curl_off_t>(got.size()));
        char* url = nullptr;
        EXPECT_EQ(curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
        // The text belongs to the handle, so it is compared before the cleanup and not freed here.
        EXPECT_STREQ(url, file.url.c_str());
        curl_easy_cleanup(curl);
    }
    // The library's own refusals come back as they are.
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    // -1 means no limit on redirects; -2 lies below the accepted range.
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_MAXREDIRS, -2L), CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(curl_easy_setopt(curl, static_cast<CURLoption>(9999), 0L), CURLE_UNKNOWN_OPTION);
    curl_easy_cleanup(curl);
    curl_global_cleanup();
}

TEST(LazyLibrary, TextsAndLists) {
    const std::string raw = "a b/\xc3\xa9?&";
    char* escaped = curl_easy_escape(nullptr, raw.data(), static_cast<int>(raw.size()));
    ASSERT_NE(escaped, nullptr);
    EXPECT_STREQ(escaped, "a%20b%2F%C3%A9%3F%26");
    int length = 0;
    // Length 0 lets libcurl measure the escaped text itself. The decoded size comes back in
    // length, here 8, as the accented letter is two bytes, each escaped on its own.
    char* back = curl_easy_unescape(nullptr, escaped, 0, &length);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back, length), raw);
    curl_free(back);
    curl_free(escaped);

    curl_slist* list = curl_slist_append(nullptr, "A: 1");
    // Appending returns the list's head, so the second text is found at list->next and one call
    // frees both.
    list = curl_slist_append(list, "B: 2");
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    EXPECT_STREQ(list->next->data, "B: 2");
    curl_slist_free_all(list);
}

TEST(LazyLibrary, MultiHandleRunsAFetchToTheEnd) {
    Local_File file(kBody);
    CURLM* multi = curl_multi_init();
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 5L), CURLM_OK);
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    std::string got;
    curl_easy_setopt(curl, CURLOPT_URL, file.url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
    ASSERT_EQ(curl_multi_add_handle(multi, curl), CURLM_OK);
    int running = 1;
    // Starts as a failure, so a fetch whose completion message never comes cannot pass.
    CURLcode result = CURLE_FAILED_INIT;
    // The turn limit ends the test with a failed check on running if the fetch never finishes.
    for (int turn = 0; turn < 100000 && running > 0; ++turn) {
        ASSERT_EQ(curl_multi_perform(multi, &running), CURLM_OK);
        long timeout_ms = -2;
        EXPECT_EQ(curl_multi_timeout(multi, &timeout_ms), CURLM_OK);
        // -1 means libcurl has no timer set, and likewise a max_fd of -1 means no descriptor to
        // watch; both start at -2 so an unwritten result is caught.
        EXPECT_GE(timeout_ms, -1);
        fd_set read_set, write_set, error_set;
        // curl_multi_fdset only adds descriptors to the sets, so they are emptied on each turn.
        FD_ZERO(&read_set);
        FD_ZERO(&write_set);
        FD_ZERO(&error_set);
        int max_fd = -2;
        EXPECT_EQ(curl_multi_fdset(multi, &read_set, &write_set, &error_set, &max_fd), CURLM_OK);
        EXPECT_GE(max_fd, -1);
        if (running > 0) {
            EXPECT_EQ(curl_multi_poll(multi, nullptr, 0, 10, nullptr), CURLM_OK);
        }
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl)
            result = msg->data.result;
    }
    EXPECT_EQ(running, 0);
    EXPECT_EQ(result, CURLE_OK);
    EXPECT_EQ(got, kBody);
    // The easy handle leaves the multi handle before either is cleaned up, and after the messages
    // are read, since removal invalidates them.
    EXPECT_EQ(curl_multi_remove_handle(multi, curl), CURLM_OK);
    curl_easy_cleanup(curl);
    EXPECT_EQ(curl_multi_cleanup(multi), CURLM_OK);
}

TEST(LazyLibrary, FeedParsedAndFreed) {
    std::string feed =
        "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Shows</title>"
        "<item><title>Episode 1</title><link>http://example.invalid/1</link></item>"
        "</channel></rss>";
    mrss_t* parsed = nullptr;
    // On success the parsed tree belongs to the caller, who releases it whole, items included,
    // with mrss_free.
    ASSERT_EQ(mrss_parse_buffer(feed.data(), feed.size(), &parsed), MRSS_OK);
    ASSERT_NE(parsed, nullptr);
    EXPECT_STREQ(parsed->title, "Shows");
    ASSERT_NE(parsed->item, nullptr);
    EXPECT_STREQ(parsed->item->title, "Episode 1");
    EXPECT_EQ(mrss_free(parsed), MRSS_OK);
}

}  // namespace
