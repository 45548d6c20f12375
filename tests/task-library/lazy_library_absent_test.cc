// The forwarders of libcurl and libmrss when the libraries cannot be opened (this program names
// files that do not exist): every function gives its failure value, so that a fetch fails
// through its caller's own error path instead of crashing.
#include <errno.h>
#include <gtest/gtest.h>

#include "task-library/lazy-library.h"

namespace {

TEST(LazyLibraryAbsent, EveryFunctionFails) {
    int number = 0;
    char text[] = "a b";
    EXPECT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_FAILED_INIT);
    EXPECT_EQ(curl_easy_init(), nullptr);
    EXPECT_EQ(curl_easy_setopt(nullptr, CURLOPT_URL, "http://127.0.0.1/"), CURLE_FAILED_INIT);
    EXPECT_EQ(curl_easy_setopt(nullptr, CURLOPT_TIMEOUT, 1L), CURLE_FAILED_INIT);
    EXPECT_EQ(curl_easy_getinfo(nullptr, CURLINFO_RESPONSE_CODE, &number), CURLE_FAILED_INIT);
    EXPECT_EQ(curl_easy_perform(nullptr), CURLE_FAILED_INIT);
    EXPECT_EQ(curl_easy_escape(nullptr, text, 3), nullptr);
    EXPECT_EQ(curl_easy_unescape(nullptr, text, 3, &number), nullptr);
    EXPECT_EQ(curl_slist_append(nullptr, "A: 1"), nullptr);
    EXPECT_EQ(curl_multi_init(), nullptr);
    EXPECT_EQ(curl_multi_setopt(nullptr, CURLMOPT_MAXCONNECTS, 5L), CURLM_INTERNAL_ERROR);
    EXPECT_EQ(curl_multi_add_handle(nullptr, nullptr), CURLM_INTERNAL_ERROR);
    EXPECT_EQ(curl_multi_remove_handle(nullptr, nullptr), CURLM_INTERNAL_ERROR);
    EXPECT_EQ(curl_multi_perform(nullptr, &number), CURLM_INTERNAL_ERROR);
    EXPECT_EQ(curl_multi_info_read(nullptr, &number), nullptr);
    EXPECT_EQ(curl_multi_poll(nullptr, nullptr, 0, 0, nullptr), CURLM_INTERNAL_ERROR);
    long timeout_ms = 0;
    EXPECT_EQ(curl_multi_timeout(nullptr, &timeout_ms), CURLM_INTERNAL_ERROR);
    EXPECT_EQ(curl_multi_fdset(nullptr, nullptr, nullptr, nullptr, &number), CURLM_INTERNAL_ERROR);
    EXPECT_EQ(curl_multi_cleanup(nullptr), CURLM_INTERNAL_ERROR);
    // Releasing nothing is harmless.
    curl_easy_cleanup(nullptr);
    curl_slist_free_all(nullptr);
    curl_free(nullptr);
    curl_global_cleanup();

    mrss_t* feed = nullptr;
    errno = 0;
    EXPECT_EQ(mrss_parse_buffer(text, 3, &feed), MRSS_ERR_POSIX);
    EXPECT_EQ(errno, ELIBACC);
    EXPECT_EQ(feed, nullptr);
    EXPECT_EQ(mrss_free(nullptr), MRSS_OK);
}

}  // namespace
