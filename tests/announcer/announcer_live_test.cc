// The announcer and both tracker protocols against real trackers on 127.0.0.1, started by
// tracker_test.py: opentracker over HTTP and UDP on one port, and a hostile tracker of our own
// (hostile_tracker.py) with replies a sound client must survive. Ports come from the
// environment; "--print-hashes" prints the info hashes of the test torrents for opentracker's
// whitelist.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "libcorvex/announcer-http.h"
#include "libcorvex/announcer-udp.h"
#include "libcorvex/announcer.h"
#include "libcorvex/bencode.h"
#include "libcorvex/metainfo.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"
#include "session_helpers.h"
#include "tracker_helpers.h"

namespace {

constexpr const char* kNames[] = {"http-one", "udp-one", "udp-two", "removed", "hostile"};

// The info hash of a test torrent: its trackers are not part of the info dictionary.
std::string hashOf(const std::string& name) {
    const std::string meta = trackerMetainfo(name, {{"http://127.0.0.1:1/announce"}});
    cx_benc top;
    EXPECT_EQ(cx_bencLoad(meta.data(), meta.size(), &top, nullptr), 0);
    cx_info info{};
    EXPECT_TRUE(cx_metainfoParse(nullptr, &top, &info, nullptr, nullptr));
    std::string hex = info.hashString;
    cx_metainfoFree(&info);
    cx_bencFree(&top);
    return hex;
}

// Polls pred every 20 ms; false once seconds have passed.
bool eventually(const std::function<bool()>& pred, int seconds = 10) {
    for (int i = 0; i < seconds * 50; ++i) {
        if (pred())
            return true;
        usleep(20000);
    }
    return pred();
}

std::string env(const char* name) {
    const char* v = getenv(name);
    return v != nullptr ? v : "";
}

struct Reports {
    std::mutex lock;
    std::vector<cx_pex> peers;
    std::vector<std::string> errors;
};

void onTrackerEvent(cx_torrent*, const cx_tracker_event* event, void* vreports) {
    auto* r = static_cast<Reports*>(vreports);
    std::lock_guard<std::mutex> guard(r->lock);
    if (event->messageType == CX_TRACKER_PEERS)
        r->peers.insert(r->peers.end(), event->pex, event->pex + event->pexCount);
    else if (event->messageType == CX_TRACKER_ERROR)
        r->errors.push_back(event->text);
}

class LiveTrackerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (env("OPENTRACKER_PORT").empty())
            GTEST_SKIP() << "run by tracker_test.py";
    }
    void SetUp() override {
        static int port = 54000;
        downloads_ = dir_.file("downloads");
        std::filesystem::create_directories(downloads_);
        session_ = startSession(dir_.file("config"), ++port);
        ASSERT_NE(session_, nullptr);
        open_ = "127.0.0.1:" + env("OPENTRACKER_PORT");
        hostileHttp_ = "http://127.0.0.1:" + env("HOSTILE_HTTP_PORT");
        hostileUdp_ = "udp://127.0.0.1:" + env("HOSTILE_UDP_PORT");
    }
    void TearDown() override {
        run([&] {
            for (cx_torrent* tor : torrents_)
                cx_announcerRemoveTorrent(session_->announcer, tor);
        });
        cx_sessionClose(session_);
    }
    void run(const std::function<void()>& work) { onEventThread(session_, work); }

    // A torrent whose reports go to reports_[i], started: its start announces "started".
    cx_torrent* add(const std::string& name, const std::vector<std::string>& trackers) {
        cx_torrent* tor = addTorrent(session_, downloads_, trackerMetainfo(name, {trackers}), true);
        EXPECT_NE(tor, nullptr);
        reports_.push_back(std::make_unique<Reports>());
        replaceTiers(session_, tor, onTrackerEvent, reports_.back().get());
        EXPECT_TRUE(startAndWait(session_, tor));
        torrents_.push_back(tor);
        return tor;
    }
    cx_tracker_stat stat(cx_torrent* tor) {
        cx_tracker_stat out{};
        run([&] {
            int n = 0;
            cx_tracker_stat* s = cx_announcerStats(tor, &n);
            if (n > 0)
                out = s[0];
            cx_announcerStatsFree(s, n);
        });
        return out;
    }
    // Waits for the torrent's first tracker to have announced with a result.
    cx_tracker_stat announced(cx_torrent* tor, int seconds = 15) {
        cx_tracker_stat s{};
        eventually(
            [&] {
                s = stat(tor);
                return s.hasAnnounced;
            },
            seconds);
        return s;
    }
    // One scrape of the hashes through a protocol, answered.
    cx_scrape_response scrape(const std::string& url, const std::vector<std::string>& hexHashes) {
        struct Wait {
            std::mutex lock;
            bool done = false;
            cx_scrape_response response;
        } wait;
        cx_scrape_request req{};
        req.url = url;
        for (const std::string& hex : hexHashes)
            cx_hex_to_sha1(req.info_hash[req.info_hash_count++], hex.c_str());
        auto done = [](const cx_scrape_response* r, void* vwait) {
            auto* w = static_cast<Wait*>(vwait);
            std::lock_guard<std::mutex> guard(w->lock);
            w->response = *r;
            w->done = true;
        };
        run([&] {
            if (url.rfind("udp://", 0) == 0)
                cx_tracker_udp_scrape(session_, &req, done, &wait);
            else
                cx_tracker_http_scrape(session_, &req, done, &wait);
        });
        EXPECT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> guard(wait.lock);
            return wait.done;
        }));
        std::lock_guard<std::mutex> guard(wait.lock);
        return wait.response;
    }

    TempDir dir_;
    std::string downloads_;
    std::string open_;
    std::string hostileHttp_;
    std::string hostileUdp_;
    cx_session* session_ = nullptr;
    std::vector<cx_torrent*> torrents_;
    std::vector<std::unique_ptr<Reports>> reports_;
};

}  // namespace

TEST_F(LiveTrackerTest, OpentrackerOverHttpAndUdp) {
    cx_torrent* http = add("http-one", {"http://" + open_ + "/announce"});
    cx_torrent* udp1 = add("udp-one", {"udp://" + open_ + "/announce"});
    cx_torrent* udp2 = add("udp-two", {"udp://" + open_ + "/other/announce"});
    for (cx_torrent* tor : {http, udp1, udp2}) {
        const cx_tracker_stat s = announced(tor);
        EXPECT_TRUE(s.lastAnnounceSucceeded) << s.announce << ": " << s.lastAnnounceResult;
        EXPECT_EQ(s.leecherCount, 1) << s.announce;  // ourselves, 40000 bytes left
    }
    // Two UDP URLs on one host and port share one tracker record and connection id.
    size_t records = 0;
    run([&] { records = cx_tracker_udp_tracker_count(session_); });
    EXPECT_EQ(records, 1u);

    const std::vector<std::string> hashes = {hashOf("http-one"), hashOf("udp-one")};
    for (const std::string& url : {"http://" + open_ + "/scrape", "udp://" + open_ + "/announce"}) {
        const cx_scrape_response r = scrape(url, hashes);
        EXPECT_TRUE(r.did_connect) << url;
        EXPECT_EQ(r.errmsg, "") << url;
        EXPECT_EQ(r.rows[0].leechers, 1) << url;
        EXPECT_EQ(r.rows[1].leechers, 1) << url;
    }
}

TEST_F(LiveTrackerTest, RemovalSendsStoppedOverHttpAndUdp) {
    for (const std::string scheme : {"http://", "udp://"}) {
        cx_torrent* tor = add("removed", {scheme + open_ + "/announce"});
        ASSERT_TRUE(announced(tor).lastAnnounceSucceeded);
        const std::string url =
            scheme == "http://" ? "http://" + open_ + "/scrape" : "udp://" + open_ + "/announce";
        EXPECT_EQ(scrape(url, {hashOf("removed")}).rows[0].leechers, 1);
        run([&] { cx_announcerRemoveTorrent(session_->announcer, tor); });
        EXPECT_TRUE(eventually([&] {
            return scrape(url, {hashOf("removed")}).rows[0].leechers == 0;
        })) << scheme;
        cx_torrentRemove(tor, false, nullptr);
        torrents_.pop_back();
        onEventThread(session_, [] {});
    }
}

TEST_F(LiveTrackerTest, HostileRepliesAreErrorsOrSkipped) {
    struct Case {
        std::string url;
        std::string result;  // the last announce's result text
    } cases[] = {
        {hostileHttp_ + "/e404/announce", "Tracker gave HTTP response code 404 (Not Found)"},
        {hostileHttp_ + "/html/announce", "Tracker gave a reply that is not a bencoded dictionary"},
        {hostileHttp_ + "/badpeers/announce", "Success"},
        {hostileHttp_ + "/negative/announce", "Success"},
        {hostileUdp_ + "/error", "go away"},
        // A cut-short announce reply comes first: it is not taken, the error after it is.
        {hostileUdp_ + "/truncated", "after the short one"},
    };
    std::vector<cx_torrent*> tors;
    for (const Case& c : cases)
        tors.push_back(add("hostile" + std::to_string(tors.size()), {c.url}));
    for (size_t i = 0; i < tors.size(); ++i) {
        const cx_tracker_stat s = announced(tors[i]);
        EXPECT_STREQ(s.lastAnnounceResult, cases[i].result.c_str()) << cases[i].url;
    }
    {
        // Only the one sound entry of the peer list is reported.
        std::lock_guard<std::mutex> guard(reports_[2]->lock);
        ASSERT_EQ(reports_[2]->peers.size(), 1u);
        EXPECT_STREQ(cx_address_to_string(&reports_[2]->peers[0].addr), "198.18.0.5");
    }
    // Negative intervals are ignored: the next announce is the default interval away.
    const cx_tracker_stat neg = stat(tors[3]);
    EXPECT_EQ(neg.nextAnnounceTime - neg.lastAnnounceTime, DEFAULT_ANNOUNCE_INTERVAL_SEC);
    // A tracker error reaches a torrent that has only this tracker.
    std::lock_guard<std::mutex> guard(reports_[4]->lock);
    EXPECT_EQ(reports_[4]->errors, std::vector<std::string>{"go away"});
}

TEST_F(LiveTrackerTest, ASilentUdpTrackerTimesOutAtShutdown) {
    // hostile6 is never answered; the shutdown's grace ends its wait.
    cx_torrent* tor = add("hostile6", {hostileUdp_ + "/silent"});
    ASSERT_TRUE(eventually([&] { return stat(tor).announceState == CX_TRACKER_ACTIVE; }));
    run([&] { cx_tracker_udp_start_shutdown(session_); });
    const cx_tracker_stat s = announced(tor, TAU_SHUTDOWN_GRACE_SECS + 10);
    EXPECT_TRUE(s.lastAnnounceTimedOut);
    EXPECT_FALSE(s.lastAnnounceSucceeded);
}

TEST_F(LiveTrackerTest, TheTrackerIdIsSentBackEscaped) {
    // The tracker gives the id "a&b=c" and then fails every announce that does not carry it
    // back as one whole parameter.
    cx_torrent* tor = add("hostile-id", {hostileHttp_ + "/trackerid/announce"});
    ASSERT_STREQ(announced(tor).lastAnnounceResult, "Success");
    ASSERT_EQ(stat(tor).seederCount, 1);  // the tracker counts the announces it took
    run([&] { cx_announcerManualAnnounce(tor); });
    // The cached clock has whole seconds: the count, not the announce time, shows the second.
    EXPECT_TRUE(eventually([&] {
        const cx_tracker_stat s = stat(tor);
        return s.seederCount == 2 || strcmp(s.lastAnnounceResult, "Success") != 0;
    }));
    EXPECT_STREQ(stat(tor).lastAnnounceResult, "Success");
}

TEST_F(LiveTrackerTest, AShortScrapeKeyMatchesNoRow) {
    const cx_scrape_response r =
        scrape(hostileHttp_ + "/shortkey/scrape", {hashOf("hostile0"), hashOf("hostile1")});
    EXPECT_EQ(r.errmsg, "");
    EXPECT_EQ(r.rows[0].seeders, 7);   // the whole key
    EXPECT_EQ(r.rows[1].seeders, -1);  // only its first 5 bytes were sent
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--print-hashes") == 0) {
        for (const char* name : kNames)
            printf("%s\n", hashOf(name).c_str());
        for (int i = 0; i < 7; ++i)
            printf("%s\n", hashOf("hostile" + std::to_string(i)).c_str());
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
