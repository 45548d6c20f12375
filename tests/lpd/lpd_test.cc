// Local peer discovery inside one lab namespace: the announce parser's table, the flood budget of
// an interval and of one sender, a datagram sent to the group becoming a peer, and which torrent
// is announced when (never a private one).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include <string>
#include <vector>

#include "libcorvex/announcer.h"
#include "libcorvex/cx-lpd.h"
#include "libcorvex/log.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/variant-interface.h"
#include "scripted_peer.h"

namespace {

std::string hashOf(cx_torrent* tor, bool upper) {
    std::string hash = tor->info.hashString;
    for (char& c : hash)
        c = static_cast<char>(upper ? toupper(c) : tolower(c));
    return hash;
}

// The defaults make a valid announce, and the rows below swap one part at a time. The hash line
// and the tail together end the message with three line breaks.
std::string announce(const std::string& port, const std::string& hash,
                     const std::string& first = "BT-SEARCH * HTTP/1.1\r\n",
                     const std::string& tail = "\r\n\r\n") {
    return first + "Host: 239.192.152.143:6771\r\nPort: " + port + "\r\nInfohash: " + hash +
           "\r\n" + tail;
}

// The queued log lines that contain text, counted and taken off the queue.
int countLogged(const char* text) {
    int n = 0;
    // The whole queue is taken and freed, also the lines that do not match, so a call clears the
    // log as well.
    cx_msg_list* list = cx_getQueuedMessages();
    for (cx_msg_list* m = list; m != nullptr; m = m->next)
        n += strstr(m->message, text) != nullptr;
    cx_freeMessageList(list);
    return n;
}

class LpdTest : public ::testing::Test {
protected:
    void SetUp() override {
        cx_benc extra;
        cx_bencInitDict(&extra, 1);
        cx_bencDictAddBool(&extra, "lpd-enabled", true);
        wire_ = std::make_unique<WireSession>(true, &extra);
        cx_bencFree(&extra);
        ASSERT_TRUE(cx_lpdEnabled(wire_->session()));
        cx_setMessageLevel(CX_MSG_DBG);
        cx_setMessageQueuing(true);
        countLogged("");
    }
    void TearDown() override {
        wire_.reset();
        cx_setMessageQueuing(false);
    }
    cx_session* session() { return wire_->session(); }
    cx_torrent* tor() { return wire_->tor(); }
    size_t knownPeers() {
        cx_pex out[8];
        size_t n = 0;
        // The lambda fills locals by reference that are read right after, so onEventThread has to
        // return only once it has run.
        onEventThread(session(), [&] { n = cx_peerMgrKnownPeers(tor(), out, 8); });
        return n;
    }
    int consider(const std::string& message) {
        // The sender's address is fixed and has no port; the port comes from the message. Each
        // accepted announce therefore names the same address.
        cx_pex peer{};
        peer.addr.type = CX_AF_INET;
        inet_pton(AF_INET, "198.18.7.7", &peer.addr.addr.addr4);
        int result = 0;
        onEventThread(session(), [&] { result = cx_lpdConsiderAnnounce(&peer, message.c_str()); });
        return result;
    }
    void setPrivate(bool on) {
        onEventThread(session(), [&] { tor()->info.isPrivate = on; });
    }

    std::unique_ptr<WireSession> wire_;
};

TEST_F(LpdTest, AnnouncesAreReadStrictly) {
    const std::string hash = hashOf(tor(), true);
    const std::string longHash = hash + "0";
    // want is 1 for an accepted announce, 0 for a malformed one, and -1 for one whose form is fine
    // but whose hash fits no torrent that may take it. A hash of the wrong length or with letters
    // beyond F lands in the last group.
    struct Row {
        const char* what;
        std::string message;
        int want;
    } rows[] = {
        {"a valid announce", announce("6881", hash), 1},
        {"a lower-case hash", announce("6882", hashOf(tor(), false)), 1},
        {"text after the closing line breaks", announce("6881", hash) + "x", 0},
        {"version 2.0", announce("6881", hash, "BT-SEARCH * HTTP/2.0\r\n"), 0},
        {"a negative version", announce("6881", hash, "BT-SEARCH * HTTP/-1.1\r\n"), 0},
        {"another method", announce("6881", hash, "M-SEARCH * HTTP/1.1\r\n"), 0},
        {"no closing blank lines", announce("6881", hash, "BT-SEARCH * HTTP/1.1\r\n", ""), 0},
        {"port 70000", announce("70000", hash), 0},
        {"port 0", announce("0", hash), 0},
        {"port with letters", announce("68a1", hash), 0},
        {"no port", "BT-SEARCH * HTTP/1.1\r\nInfohash: " + hash + "\r\n\r\n\r\n", 0},
        {"over 200 bytes", announce("6881", hash) + std::string(200, ' '), 0},
        {"an unknown hash", announce("6881", std::string(40, 'A')), -1},
        {"a hash of 39 digits", announce("6881", hash.substr(1)), -1},
        {"a hash of 41 digits", announce("6881", longHash), -1},
        {"a hash that is not hex", announce("6881", "G" + hash.substr(1)), -1},
    };
    for (const Row& row : rows)
        EXPECT_EQ(consider(row.message), row.want) << row.what;
    EXPECT_EQ(knownPeers(), 1u);  // one address, its first port kept

    // The same announce was accepted above; on a private torrent it is answered like an unknown
    // hash.
    setPrivate(true);
    EXPECT_EQ(consider(announce("6881", hash)), -1);
}

TEST_F(LpdTest, TheIntervalBudgetAndEachSendersShareAreCapped) {
    int taken = 0;
    // All of it runs in one call on the event thread, so the session's own timer cannot open an
    // interval in between.
    onEventThread(session(), [&] {
        cx_lpdAnnounceMore(time(nullptr), 5);
        cx_lpdAnnounceMore(time(nullptr), 5);
        countLogged("");  // whatever the timer or the start logged
        for (int i = 0; i < CX_LPD_MAX_PER_SENDER + 3; ++i)
            taken += cx_lpdTakeDatagram(0xc6120002);
        EXPECT_EQ(taken, CX_LPD_MAX_PER_SENDER);
        // Sixty senders with one datagram each, so only the common budget can stop them. With a
        // share of 4 the offers are 7 + 60 = 67, the budget of 50 leaves 43 for these, and 4 + 43
        // = 47 are taken.
        for (uint32_t sender = 0xc6120100; sender < 0xc6120100 + 60; ++sender)
            taken += cx_lpdTakeDatagram(sender);
        // Closing the interval logs what was dropped, 67 - 50 = 17, and starts a new count.
        cx_lpdAnnounceMore(time(nullptr), 5);
        EXPECT_TRUE(cx_lpdTakeDatagram(0xc6120002));  // a new interval, a new share
    });
    EXPECT_EQ(taken, 50 - 3);  // the sender's extra three used up budget too
    // 67 offered against a budget of 50.
    std::string dropped;
    cx_msg_list* list = cx_getQueuedMessages();
    for (cx_msg_list* m = list; m != nullptr; m = m->next)
        if (strstr(m->message, "Dropped") != nullptr)
            dropped += std::string(m->message) + "\n";
    cx_freeMessageList(list);
    EXPECT_EQ(dropped, "Dropped 17 announces in the last interval (max. 50 allowed)\n");
}

TEST_F(LpdTest, ADatagramToTheGroupBecomesAPeer) {
    onEventThread(session(), [&] { cx_lpdAnnounceMore(time(nullptr), 5); });
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(CX_LPD_PORT);
    inet_pton(AF_INET, CX_LPD_GROUP, &group.sin_addr);
    const std::string msg = announce("7001", hashOf(tor(), true));
    // Multicast loop-back is on for this socket, so the session in this namespace receives it.
    ASSERT_EQ(
        sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group)),
        static_cast<ssize_t>(msg.size()));
    const std::string junk = "BT-SEARCH junk";
    sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group));
    close(fd);
    // Waits up to about 1000 * 10 ms = 10 s, as the datagram is handled on the session's own
    // thread.
    for (int i = 0; i < 1000 && knownPeers() == 0; ++i)
        usleep(10000);
    cx_pex out[2];
    size_t n = 0;
    onEventThread(session(), [&] { n = cx_peerMgrKnownPeers(tor(), out, 2); });
    ASSERT_EQ(n, 1u);
    // The address is the one the datagram came from, as the message holds none for the sender; the
    // port is the announced 7001, not the socket's own.
    EXPECT_STREQ(cx_address_to_string(&out[0].addr), "198.18.0.1");
    EXPECT_EQ(ntohs(out[0].port), 7001);
    bool discarded = false;
    for (int i = 0; i < 1000 && !discarded; ++i) {
        // Each look takes the lines off the queue, so the result is kept in discarded.
        discarded = countLogged("Discarded invalid multicast message") > 0;
        usleep(10000);
    }
    EXPECT_TRUE(discarded);
}

TEST_F(LpdTest, ADueTorrentIsAnnouncedOnceAndAPrivateOneNever) {
    const time_t now = time(nullptr) + 1000;  // past any announce the timer made
    // -2 is none of the results expected from cx_lpdAnnounceMore, so a lambda that did not run is
    // noticed.
    int first = -2;
    int again = -2;
    time_t next = 0;
    onEventThread(session(), [&] {
        // 0 makes the torrent overdue. The first call announces it and moves its time 480 s on, so
        // the second call at the same now finds nothing due.
        tor()->lpdAnnounceAt = 0;
        first = cx_lpdAnnounceMore(now, 5);
        next = tor()->lpdAnnounceAt;
        again = cx_lpdAnnounceMore(now, 5);
    });
    EXPECT_EQ(first, 1);
    EXPECT_EQ(next, now + 2 * 240);  // seeding: every 480 s
    EXPECT_EQ(again, 0);

    setPrivate(true);
    onEventThread(session(), [&] {
        // Overdue again, so that only the private flag can hold the announce back.
        tor()->lpdAnnounceAt = 0;
        first = cx_lpdAnnounceMore(now, 5);
    });
    EXPECT_EQ(first, 0);
    setPrivate(false);
}

TEST(LpdStopped, NothingRunsWithoutAStart) {
    // No fixture here, so this test starts no session: the call reports -1, which is distinct from
    // the 0 for nothing due.
    EXPECT_EQ(cx_lpdAnnounceMore(time(nullptr), 5), -1);
    EXPECT_FALSE(cx_lpdEnabled(nullptr));
}

}  // namespace
