// Goldens: torrent-get's reply with every field, and a resume file loaded and saved again, for
// one fixed torrent, compared byte for byte with the files in golden/. The folders of the run
// stand as "@DIR@" in the files. PELLORAN_GOLDEN_UPDATE=1 writes the files anew instead.
#include <event2/buffer.h>
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "libcorvex/resume.h"
#include "libcorvex/rpcimpl.h"
#include "libcorvex/utils.h"
#include "storage_fixture.h"

namespace {

const char* const kFields[] = {
    "activityDate",
    "addedDate",
    "address",
    "bandwidthPriority",
    "comment",
    "corruptEver",
    "creator",
    "dateCreated",
    "desiredAvailable",
    "doneDate",
    "downloadDir",
    "downloadedEver",
    "downloadLimit",
    "downloadLimited",
    "error",
    "errorString",
    "eta",
    "files",
    "fileStats",
    "hashString",
    "haveUnchecked",
    "haveValid",
    "honorsSessionLimits",
    "id",
    "isFinished",
    "isPrivate",
    "isStalled",
    "leftUntilDone",
    "magnetLink",
    "manualAnnounceTime",
    "maxConnectedPeers",
    "metadataPercentComplete",
    "name",
    "peer-limit",
    "peers",
    "peersConnected",
    "peersFrom",
    "peersGettingFromUs",
    "peersSendingToUs",
    "percentDone",
    "pieces",
    "pieceCount",
    "pieceSize",
    "priorities",
    "queuePosition",
    "queuePosition_active",
    "rateDownload",
    "rateUpload",
    "recheckProgress",
    "secondsDownloading",
    "secondsSeeding",
    "seedIdleLimit",
    "seedIdleMode",
    "seedRatioLimit",
    "seedRatioMode",
    "sizeWhenDone",
    "startDate",
    "status",
    "torrentFile",
    "totalSize",
    "trackers",
    "trackerStats",
    "uploadedEver",
    "uploadLimit",
    "uploadLimited",
    "uploadRatio",
    "user-name",
    "wanted",
    "webseeds",
    "webseedsSendingToUs",
    "noSuchField",
};

std::string goldenPath(const char* name) {
    return std::string(PELLORAN_GOLDEN_DIR) + "/" + name;
}

void replaceAll(std::string* text, const std::string& from, const std::string& to) {
    for (size_t at = text->find(from); at != std::string::npos;
         at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}

// The run's folder as "@DIR@", plain and with JSON's escaped slashes.
std::string withoutDir(std::string text, const std::string& dir) {
    std::string escaped = dir;
    replaceAll(&escaped, "/", "\\/");
    replaceAll(&text, escaped, "@DIR@");
    replaceAll(&text, dir, "@DIR@");
    return text;
}

// Bencoded text with every string's from replaced by to, its length prefix written anew.
std::string swapInBenc(const std::string& text, const std::string& from, const std::string& to) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        if (!isdigit(static_cast<unsigned char>(text[at]))) {
            const size_t end = text[at] == 'i' ? text.find('e', at) + 1 : at + 1;
            out.append(text, at, end - at);
            at = end;
            continue;
        }
        const size_t colon = text.find(':', at);
        const size_t len = std::stoul(text.substr(at, colon - at));
        std::string value = text.substr(colon + 1, len);
        replaceAll(&value, from, to);
        out += std::to_string(value.size()) + ":" + value;
        at = colon + 1 + len;
    }
    return out;
}

// A reply's integers that follow the clock, as 0.
std::string withoutClock(std::string text) {
    for (const char* key : {"\"nextScrapeTime\":"}) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            const size_t from = at + strlen(key);
            const size_t end = text.find_first_not_of("-0123456789", from);
            text.replace(from, end - from, "0");
        }
    }
    return text;
}

void expectGolden(const char* name, const std::string& actual) {
    if (getenv("PELLORAN_GOLDEN_UPDATE") != nullptr) {
        writeFile(goldenPath(name), actual);
        return;
    }
    EXPECT_EQ(actual, readFile(goldenPath(name))) << name;
}

void keepReply(cx_session*, struct evbuffer* response, void* user_data) {
    const size_t len = evbuffer_get_length(response);
    static_cast<std::string*>(user_data)->assign(
        reinterpret_cast<const char*>(evbuffer_pullup(response, -1)), len);
}

// The fixed torrent's layout: two files, the second ending in a partial piece.
Layout goldenLayout() {
    return Layout("golden", {{"a/first.bin", 3 * 32768}, {"b/second.bin", 40000}}, 32768, 21);
}

// The resume file a torrent of the layout reads, by the name the session gives it.
std::string resumePathOf(cx_session* session, const std::string& config, const Layout& layout) {
    cx_ctor* ctor = cx_ctorNew(session);
    cx_ctorSetMetainfo(ctor, reinterpret_cast<const uint8_t*>(layout.metainfo.data()),
                       layout.metainfo.size());
    cx_info info{};
    std::string path;
    if (cx_torrentParse(ctor, &info) == CX_PARSE_OK) {
        char* base = cx_metainfoGetBasename(&info);
        path = config + "/resume/" + base + ".resume";
        cx_free(base);
        cx_metainfoFree(&info);
    }
    cx_ctorFree(ctor);
    return path;
}

class GoldenTest : public StorageTest {
protected:
    // The fixed torrent, added paused with the golden resume file in place.
    cx_torrent* addWithResume() {
        const Layout layout = goldenLayout();
        resume_ = resumePathOf(session_, config_, layout);
        if (resume_.empty())
            return nullptr;
        std::filesystem::create_directories(std::filesystem::path(resume_).parent_path());
        writeFile(resume_, swapInBenc(readFile(goldenPath("golden.resume")), "@DIR@", dir_.path()));
        return add(layout, true);
    }
    std::string resume_;
};

}  // namespace

// One test, so that the torrent is the process's first and claims the id its resume file keeps.
TEST_F(GoldenTest, TorrentGetOfEveryFieldAndTheResumeFileAreTheGoldens) {
    cx_torrent* tor = addWithResume();
    ASSERT_NE(tor, nullptr);
    std::string request = R"({"method":"torrent-get","tag":5,"arguments":{"fields":[)";
    for (const char* field : kFields)
        request += std::string(field == kFields[0] ? "" : ",") + "\"" + field + "\"";
    request += "]}}";
    std::string reply;
    onEvent([&] {
        cx_rpc_request_exec_json(session_, request.data(), static_cast<int>(request.size()),
                                 keepReply, &reply);
    });
    expectGolden("torrent-get.json", withoutClock(withoutDir(reply, dir_.path())));

    onEvent([&] { cx_torrentSaveResume(tor); });
    expectGolden("golden.resume", swapInBenc(readFile(resume_), dir_.path(), "@DIR@"));
}
