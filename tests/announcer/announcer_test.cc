// The announcer on a clock the test moves: tiers and the merging of duplicates, the event
// queue, back-off and its reset, intervals a tracker should not have sent, the request slots,
// scrape batching, the "stopped" announces of removed torrents and a new torrent's first
// events. Requests are caught here instead of going to a tracker, and answered by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "libcorvex/announcer.h"
#include "libcorvex/bencode.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"
#include "session_helpers.h"
#include "tracker_helpers.h"

namespace {

std::atomic<time_t> g_now{1'000'000'000};  // a multiple of 10

time_t testClock(void*) {
    return g_now.load();
}

struct SentAnnounce {
    cx_announce_request request;
    cx_announce_response_func func;
    void* data;
};
struct SentScrape {
    cx_scrape_request request;
    cx_scrape_response_func func;
    void* data;
};
// Filled and read on the event thread only.
std::vector<SentAnnounce> g_announces;
std::vector<SentScrape> g_scrapes;

void catchAnnounce(cx_session*, const cx_announce_request* req, cx_announce_response_func func,
                   void* data) {
    g_announces.push_back({*req, func, data});
}
void catchScrape(cx_session*, const cx_scrape_request* req, cx_scrape_response_func func,
                 void* data) {
    g_scrapes.push_back({*req, func, data});
}

struct Reports {
    std::vector<cx_tracker_event_type> types;
    size_t peers = 0;
    int seedProbability = -2;  // of the last peers reported
};

void onTrackerEvent(cx_torrent*, const cx_tracker_event* event, void* vreports) {
    auto* reports = static_cast<Reports*>(vreports);
    reports->types.push_back(event->messageType);
    reports->peers += event->pexCount;
    if (event->messageType == CX_TRACKER_PEERS)
        reports->seedProbability = event->seedProbability;
}

const std::vector<std::vector<std::string>> kOneTracker = {{"http://tracker.test/announce"}};

class AnnouncerTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int port = 53000;
        downloads_ = dir_.file("downloads");
        std::filesystem::create_directories(downloads_);
        session_ = startSession(dir_.file("config"), ++port);
        ASSERT_NE(session_, nullptr);
        g_now = 1'000'000'000;
        run([&] {
            g_announces.clear();
            g_scrapes.clear();
            cx_announcerSetClock(session_->announcer, testClock, nullptr);
            // A tier that has not announced yet would be scraped at a random time (possibly
            // at once, beside the test's requests): here scrapes follow the first announce.
            cx_sessionSetScrapePausedTorrents(session_, false);
            cx_announcerSetDelegates(session_->announcer, catchAnnounce, catchScrape);
        });
    }
    void TearDown() override {
        // Requests the test left unanswered fail, so that their records are freed.
        for (const SentAnnounce& a : takeAnnounces())
            answer(a, [](cx_announce_response* r) { r->did_connect = false; });
        failScrapes();
        run([&] {
            for (cx_torrent* tor : torrents_)
                cx_announcerRemoveTorrent(session_->announcer, tor);
        });
        cx_sessionClose(session_);
    }
    void run(const std::function<void()>& work) { onEventThread(session_, work); }

    // A running torrent with fresh tiers (nothing queued) whose reports go to reports_[i].
    cx_torrent* add(const std::string& name,
                    const std::vector<std::vector<std::string>>& tiers = kOneTracker) {
        cx_torrent* tor = addTorrent(session_, downloads_, trackerMetainfo(name, tiers), true);
        EXPECT_NE(tor, nullptr);
        EXPECT_TRUE(startAndWait(session_, tor));
        reports_.push_back(std::make_unique<Reports>());
        replaceTiers(session_, tor, onTrackerEvent, reports_.back().get());
        // The torrent's own "started" may have gone out with the upkeep timer; answered, it
        // finds its tier gone and only gives its slot back.
        std::vector<SentAnnounce> own;
        run([&] {
            std::erase_if(g_announces, [&](const SentAnnounce& a) {
                const bool mine = memcmp(a.request.info_hash, tor->info.hash, 20) == 0;
                if (mine)
                    own.push_back(a);
                return mine;
            });
        });
        for (const SentAnnounce& a : own)
            answer(a, [](cx_announce_response* r) { r->did_connect = false; });
        torrents_.push_back(tor);
        return tor;
    }

    void upkeep() {
        run([&] { cx_announcerUpkeep(session_); });
    }
    int slots() {
        int n = 0;
        run([&] { n = cx_announcerSlotsAvailable(session_->announcer); });
        return n;
    }
    std::vector<SentAnnounce> takeAnnounces() {
        std::vector<SentAnnounce> out;
        run([&] { out.swap(g_announces); });
        return out;
    }
    // Answers a caught announce on the event thread.
    void answer(const SentAnnounce& sent, const std::function<void(cx_announce_response*)>& fill) {
        run([&] {
            cx_announce_response r;
            cx_announceResponseInit(&r, &sent.request);
            r.did_connect = true;
            fill(&r);
            if (sent.func != nullptr)
                sent.func(&r, sent.data);
        });
    }
    void answerOk(const SentAnnounce& sent) {
        answer(sent, [](cx_announce_response*) {});
    }
    // The session's own upkeep timer runs beside the test and may send announces and scrapes
    // at any moment: they are answered (failed), also what goes out while the first answers go
    // back, until every slot is free or a second has passed.
    // Fails every caught request until all slots are free, and gives the count last seen. Each
    // round drains and counts in one turn of the event thread, so the session's own upkeep timer
    // cannot take a slot between the count and what the test does next on that thread.
    int drainUntilEverySlotIsFree(const std::function<void()>& thenOnEventThread = nullptr) {
        int free = -1;
        for (int round = 0; round < 100 && free != MAX_CONCURRENT_TASKS; ++round) {
            if (round > 0)
                usleep(10000);
            run([&] {
                std::vector<SentAnnounce> announces;
                announces.swap(g_announces);
                for (const SentAnnounce& a : announces) {
                    cx_announce_response r;
                    cx_announceResponseInit(&r, &a.request);
                    r.did_connect = false;
                    if (a.func != nullptr)
                        a.func(&r, a.data);
                }
                answerScrapesEmpty();
                free = cx_announcerSlotsAvailable(session_->announcer);
                if (free == MAX_CONCURRENT_TASKS && thenOnEventThread)
                    thenOnEventThread();
            });
        }
        return free;
    }
    // Answers every caught scrape with an empty reply (a scrape holds a slot until answered).
    void failScrapes() {
        run([&] { answerScrapesEmpty(); });
    }
    // Answers every caught scrape as a tracker would, without counts. A tier does not announce
    // while it scrapes, so a scrape left unanswered holds the tier's queued events.
    void answerScrapes() {
        run([&] { answerScrapesEmpty(true); });
    }
    static void answerScrapesEmpty(bool connected = false) {
        std::vector<SentScrape> scrapes;
        scrapes.swap(g_scrapes);
        for (SentScrape& sent : scrapes) {
            cx_scrape_response r;
            cx_scrapeResponseInit(&r, &sent.request);
            r.did_connect = connected;
            sent.func(&r, sent.data);
        }
    }
    std::vector<cx_tracker_stat> stats(cx_torrent* tor) {
        std::vector<cx_tracker_stat> out;
        run([&] {
            int n = 0;
            cx_tracker_stat* s = cx_announcerStats(tor, &n);
            out.assign(s, s + n);
            cx_announcerStatsFree(s, n);
        });
        return out;
    }
    // Seconds from now to the tracker's next announce.
    time_t nextAnnounceIn(cx_torrent* tor) { return stats(tor)[0].nextAnnounceTime - g_now; }
    void started(cx_torrent* tor) {
        run([&] { cx_announcerTorrentStarted(tor); });
    }

    TempDir dir_;
    std::string downloads_;
    cx_session* session_ = nullptr;
    std::vector<cx_torrent*> torrents_;
    std::vector<std::unique_ptr<Reports>> reports_;
};

}  // namespace

TEST_F(AnnouncerTest, TiersMergeTheSameTrackerByAnotherSchemeAndDropDuplicates) {
    cx_torrent* tor = add("tiers", {{"http://t1.test:80/announce"},
                                    {"udp://t1.test:80/announce", "http://t2.test/announce"},
                                    {"http://t1.test:80/announce", "ftp://t3.test/announce"}});
    const std::vector<cx_tracker_stat> rows = stats(tor);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_STREQ(rows[0].announce, "udp://t1.test:80/announce");  // udp first in its tier
    EXPECT_EQ(rows[0].tier, 0);
    EXPECT_FALSE(rows[0].isBackup);
    EXPECT_STREQ(rows[0].host, "udp://t1.test:80");
    EXPECT_STREQ(rows[1].announce, "http://t1.test:80/announce");
    EXPECT_EQ(rows[1].tier, 0);
    EXPECT_TRUE(rows[1].isBackup);
    EXPECT_EQ(rows[1].announceState, CX_TRACKER_INACTIVE);
    EXPECT_STREQ(rows[2].announce, "http://t2.test/announce");
    EXPECT_EQ(rows[2].tier, 1);
    EXPECT_FALSE(rows[2].isBackup);
}

TEST_F(AnnouncerTest, TheEventQueueKeepsWhatATrackerMustHear) {
    struct Case {
        std::vector<cx_announce_event> pushed;  // NONE: a manual announce
        std::vector<std::string> sent;
    } cases[] = {
        {{CX_ANNOUNCE_EVENT_STARTED, CX_ANNOUNCE_EVENT_STOPPED}, {"stopped"}},
        {{CX_ANNOUNCE_EVENT_COMPLETED, CX_ANNOUNCE_EVENT_NONE, CX_ANNOUNCE_EVENT_STOPPED},
         {"completed", "stopped"}},
        {{CX_ANNOUNCE_EVENT_STARTED, CX_ANNOUNCE_EVENT_NONE, CX_ANNOUNCE_EVENT_STARTED},
         {"started"}},
        {{CX_ANNOUNCE_EVENT_STARTED, CX_ANNOUNCE_EVENT_COMPLETED}, {"started", "completed"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        cx_torrent* tor = add("queue" + std::to_string(n++));
        run([&] {
            for (cx_announce_event e : c.pushed) {
                if (e == CX_ANNOUNCE_EVENT_STARTED)
                    cx_announcerTorrentStarted(tor);
                else if (e == CX_ANNOUNCE_EVENT_COMPLETED)
                    cx_announcerTorrentCompleted(tor);
                else if (e == CX_ANNOUNCE_EVENT_STOPPED)
                    cx_announcerTorrentStopped(tor);
                else
                    cx_announcerManualAnnounce(tor);
            }
        });
        // A new tier's first scrape may be due at once (its time is random), and an upkeep
        // while an announce is out may start it: it is answered too, or the tier would hold
        // its next event for it.
        std::vector<std::string> sent;
        for (int round = 0; round < 5; ++round) {
            upkeep();
            for (const SentAnnounce& a : takeAnnounces()) {
                sent.push_back(cx_announce_event_get_string(a.request.event));
                answerOk(a);
            }
            answerScrapes();
        }
        EXPECT_EQ(sent, c.sent) << "case " << n;
    }
}

TEST_F(AnnouncerTest, BackOffGrowsWithFailuresAndASuccessResetsIt) {
    cx_torrent* tor = add("backoff");
    started(tor);
    const struct {
        int low;
        int high;
    } retries[] = {{300, 359}, {900, 959}, {1800, 1859}};
    for (const auto& retry : retries) {
        upkeep();
        std::vector<SentAnnounce> sent = takeAnnounces();
        ASSERT_EQ(sent.size(), 1u);
        answer(sent[0], [](cx_announce_response* r) { r->did_connect = false; });
        const time_t in = nextAnnounceIn(tor);
        EXPECT_GE(in, retry.low);
        EXPECT_LE(in, retry.high);
        EXPECT_STREQ(stats(tor)[0].lastAnnounceResult, "Could not connect to tracker");
        g_now += in;
    }
    upkeep();
    std::vector<SentAnnounce> sent = takeAnnounces();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_STREQ(cx_announce_event_get_string(sent[0].request.event), "started");  // re-queued
    // Intervals that are not positive are ignored: the defaults stay.
    answer(sent[0], [](cx_announce_response* r) {
        r->interval = -5;
        r->min_interval = -1;
    });
    EXPECT_EQ(nextAnnounceIn(tor), DEFAULT_ANNOUNCE_INTERVAL_SEC);
    EXPECT_STREQ(stats(tor)[0].lastAnnounceResult, "Success");

    g_now += DEFAULT_ANNOUNCE_INTERVAL_SEC;
    upkeep();
    sent = takeAnnounces();
    ASSERT_EQ(sent.size(), 1u);
    answer(sent[0], [](cx_announce_response* r) { r->errmsg = "unregistered torrent"; });
    const time_t in = nextAnnounceIn(tor);
    EXPECT_GE(in, 300);  // the first failure again
    EXPECT_LE(in, 359);
    EXPECT_STREQ(stats(tor)[0].lastAnnounceResult, "unregistered torrent");
    // With one tracker in the metainfo, its error reaches the torrent.
    EXPECT_EQ(reports_[0]->types.back(), CX_TRACKER_ERROR);
}

TEST_F(AnnouncerTest, TheSeedProbabilityOfPeersComesFromTheCounts) {
    // A public torrent that is still downloading: only the counts tell.
    const struct {
        int seeders;
        int leechers;
        int peers;
        int probability;
    } cases[] = {
        {1, 1, 1, 50},  // as many leechers as peers listed: still not a list of leechers
        {3, 1, 2, 75},
        {0, 4, 4, 0},
        {-1, -1, 1, -1},
    };
    int n = 0;
    for (const auto& c : cases) {
        cx_torrent* tor = add("seedprob" + std::to_string(n));
        started(tor);
        upkeep();
        for (const SentAnnounce& a : takeAnnounces())
            answer(a, [&](cx_announce_response* r) {
                r->seeders = c.seeders;
                r->leechers = c.leechers;
                const std::string compact(static_cast<size_t>(6 * c.peers), '\x07');
                r->pex = cx_trackerCompactToPex(reinterpret_cast<const uint8_t*>(compact.data()),
                                                compact.size(), CX_AF_INET);
            });
        EXPECT_EQ(reports_[n]->seedProbability, c.probability) << "case " << n;
        ++n;
    }
}

TEST_F(AnnouncerTest, SlotsLimitOutstandingRequestsAndAllComeBack) {
    std::vector<cx_torrent*> tors;
    for (int i = 0; i < 50; ++i)
        tors.push_back(add("slot" + std::to_string(i)));
    // Started and announced in the same turn as the count, before the session's timer can run.
    std::vector<SentAnnounce> sent;
    ASSERT_EQ(drainUntilEverySlotIsFree([&] {
                  for (int i = 0; i < 50; ++i) {
                      cx_announcerAddBytes(tors[i], CX_ANN_UP, static_cast<uint32_t>(1000 + i));
                      cx_announcerTorrentStarted(tors[i]);
                  }
                  cx_announcerUpkeep(session_);
                  sent.swap(g_announces);
              }),
              MAX_CONCURRENT_TASKS);
    ASSERT_EQ(sent.size(), static_cast<size_t>(MAX_CONCURRENT_TASKS));
    EXPECT_EQ(slots(), 0);
    // The two that uploaded least wait.
    for (const SentAnnounce& a : sent)
        EXPECT_GE(a.request.up, 1002u);
    upkeep();
    EXPECT_TRUE(takeAnnounces().empty());

    int answered = 0;
    while (answered < 1000) {
        for (const SentAnnounce& a : sent) {
            answer(a, [](cx_announce_response* r) {
                r->interval = 60;
                // With all three counts the reply stands for a scrape too.
                r->seeders = 1;
                r->leechers = 2;
                r->downloads = 3;
                r->pex = cx_trackerCompactToPex(
                    reinterpret_cast<const uint8_t*>("\xc6\x12\x00\x02\x1a\xe1"), 6, CX_AF_INET);
            });
            ++answered;
        }
        // Those that waited for a slot go first, then the next round is due.
        upkeep();
        sent = takeAnnounces();
        if (sent.empty()) {
            g_now += 60;
            upkeep();
            sent = takeAnnounces();
        }
        ASSERT_FALSE(sent.empty());
    }
    for (const SentAnnounce& a : sent)
        answerOk(a);
    EXPECT_EQ(drainUntilEverySlotIsFree(), MAX_CONCURRENT_TASKS);
    for (const auto& reports : reports_)
        EXPECT_GT(reports->peers, 0u);
}

TEST_F(AnnouncerTest, TenTorrentsOnOneTrackerAreScrapedInOneRequest) {
    const std::vector<std::vector<std::string>> tracker = {{"http://scrape.test/announce"}};
    for (int i = 0; i < 10; ++i)
        started(add("scrape" + std::to_string(i), tracker));
    upkeep();
    for (const SentAnnounce& a : takeAnnounces())
        answerOk(a);  // no counts: a scrape is due
    g_now += 10;
    upkeep();
    std::vector<SentScrape> scrapes;
    run([&] { scrapes.swap(g_scrapes); });
    ASSERT_EQ(scrapes.size(), 1u);
    EXPECT_EQ(scrapes[0].request.url, "http://scrape.test/scrape");
    EXPECT_EQ(scrapes[0].request.info_hash_count, 10);
    EXPECT_EQ(slots(), MAX_CONCURRENT_TASKS - 1);
    run([&] {
        cx_scrape_response r;
        cx_scrapeResponseInit(&r, &scrapes[0].request);
        r.did_connect = true;
        r.min_request_interval = 600;  // below the floor
        for (int i = 0; i < r.row_count; ++i)
            r.rows[i].seeders = i;
        scrapes[0].func(&r, scrapes[0].data);
    });
    EXPECT_EQ(slots(), MAX_CONCURRENT_TASKS);
    const cx_tracker_stat row = stats(torrents_[3])[0];
    EXPECT_TRUE(row.lastScrapeSucceeded);
    EXPECT_EQ(row.seederCount, 3);
    EXPECT_EQ(row.scrapeState, CX_TRACKER_WAITING);
    EXPECT_EQ(row.nextScrapeTime - g_now, DEFAULT_SCRAPE_INTERVAL_SEC);
}

TEST_F(AnnouncerTest, ARemovedRunningTorrentSendsStoppedAtTheNextUpkeep) {
    cx_torrent* tor = add("removed");
    started(tor);
    upkeep();
    for (const SentAnnounce& a : takeAnnounces())
        answerOk(a);
    run([&] {
        cx_announcerAddBytes(tor, CX_ANN_UP, 77);
        cx_announcerRemoveTorrent(session_->announcer, tor);
    });
    EXPECT_EQ(tor->tiers, nullptr);
    upkeep();
    const std::vector<SentAnnounce> sent = takeAnnounces();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_STREQ(cx_announce_event_get_string(sent[0].request.event), "stopped");
    EXPECT_EQ(sent[0].request.numwant, 0);
    EXPECT_EQ(sent[0].request.up, 77u);
    EXPECT_EQ(sent[0].func, nullptr);  // nobody waits for its answer
    EXPECT_EQ(slots(), MAX_CONCURRENT_TASKS);
}

TEST_F(AnnouncerTest, ANewTorrentTellsItsTrackerStartedAndNothingBefore) {
    // Added to run: it is checked first, then started. The check stops nothing that ran, so the
    // tracker hears no "stopped" of a torrent it never heard of.
    cx_torrent* tor =
        addStartedTorrent(session_, downloads_, trackerMetainfo("fresh", kOneTracker));
    ASSERT_NE(tor, nullptr);
    torrents_.push_back(tor);
    ASSERT_TRUE(startAndWait(session_, tor));
    std::vector<std::string> sent;
    for (int round = 0; round < 3; ++round) {
        upkeep();
        for (const SentAnnounce& a : takeAnnounces()) {
            if (memcmp(a.request.info_hash, tor->info.hash, 20) == 0)
                sent.push_back(cx_announce_event_get_string(a.request.event));
            answerOk(a);
        }
    }
    EXPECT_EQ(sent, std::vector<std::string>{"started"});
}
