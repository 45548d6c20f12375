/*
 * Checks address parsing, printing, ordering, conversion from socket addresses, and the rule for
 * which addresses may be peers. That rule depends on the library's cached clock, so its test moves
 * the clock through a scope object. Ports are passed in network byte order, hence the htons calls
 * around them.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "libcorvex/net.h"
#include "net_helpers.h"
#include "libcorvex/utils.h"

namespace {

// Restores the cached clock a test moved.
struct ClockAt {
    explicit ClockAt(time_t t) { cx_timeUpdate(t); }
    ~ClockAt() { cx_timeUpdate(0); }
};

constexpr time_t kBeforeCutoff = 1356130799;  // the last second of the old IPv6 rule
constexpr time_t kToday = 1765500000;

TEST(Address, WhoMayBeAPeer) {
    // The two columns differ only for fc00::1 and fec0::1, which lie outside 2000::/3. Private
    // IPv4 ranges are accepted, while loopback, multicast, IPv4-mapped and link-local addresses
    // are refused at both times. febf::1 is in the last block of fe80::/10 and fec0::1 in the
    // first one past it. Port 0 rules out an otherwise good address.
    struct Case {
        const char* address;
        uint16_t port;
        bool beforeCutoff;  // valid for peers while only 2000::/3 was global
        bool today;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", 6881, false, false},      {"0.1.2.3", 6881, false, false},
        {"224.0.0.1", 6881, false, false},      {"255.255.255.255", 6881, false, false},
        {"10.0.0.1", 6881, true, true},         {"192.168.1.2", 6881, true, true},
        {"198.18.0.1", 6881, true, true},       {"223.255.255.255", 6881, true, true},
        {"1.2.3.4", 0, false, false},           {"::1", 6881, false, false},
        {"ff02::1", 6881, false, false},        {"::", 6881, false, false},
        {"2001:db8::1", 6881, true, true},      {"fc00::1", 6881, false, true},
        {"::ffff:1.2.3.4", 6881, false, false}, {"fe80::1", 6881, false, false},
        {"febf::1", 6881, false, false},        {"fec0::1", 6881, false, true},
        {"2001:db8::1", 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " port " + std::to_string(c.port));
        const cx_address a = addressOf(c.address);
        {
            // The inner block destroys this clock, including its reset, before the next one sets
            // kToday.
            ClockAt clock(kBeforeCutoff);
            EXPECT_EQ(c.beforeCutoff, cx_address_is_valid_for_peers(&a, htons(c.port)));
        }
        ClockAt clock(kToday);
        EXPECT_EQ(c.today, cx_address_is_valid_for_peers(&a, htons(c.port)));
    }
    EXPECT_FALSE(cx_address_is_valid_for_peers(nullptr, htons(1)));
    cx_address bad = addressOf("1.2.3.4");
    // The count of types is one past the last real type, so it serves as an invalid value that
    // both checks must refuse.
    bad.type = NUM_CX_AF_INET_TYPES;
    EXPECT_FALSE(cx_address_is_valid(&bad));
    EXPECT_FALSE(cx_address_is_valid_for_peers(&bad, htons(1)));
}

TEST(Address, TextForms) {
    struct Case {
        const char* in;
        bool ok;
        cx_address_type type;
        const char* out;
    };
    const std::vector<Case> cases = {
        {"1.2.3.4", true, CX_AF_INET, "1.2.3.4"},
        {"::", true, CX_AF_INET6, "::"},
        {"2001:DB8:0:0::1", true, CX_AF_INET6, "2001:db8::1"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", true, CX_AF_INET6,
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"localhost", false, CX_AF_INET, ""},
        {"1.2.3", false, CX_AF_INET, ""},
        {"1.2.3.4:80", false, CX_AF_INET, ""},
        {"", false, CX_AF_INET, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        cx_address a{};
        // Starts from an invalid type, so that a failed parse which wrote to the address would be
        // noticed.
        a.type = NUM_CX_AF_INET_TYPES;
        EXPECT_EQ(c.ok, cx_address_from_string(&a, c.in));
        if (!c.ok) {
            EXPECT_EQ(NUM_CX_AF_INET_TYPES, a.type);  // untouched
            continue;
        }
        EXPECT_EQ(c.type, a.type);
        EXPECT_STREQ(c.out, cx_address_to_string(&a));
        char buf[CX_INET6_ADDRSTRLEN];
        EXPECT_STREQ(c.out, cx_address_to_string_with_buf(&a, buf, sizeof(buf)));
    }
    // A buffer too small for the text gives nothing rather than a cut address.
    const cx_address a = addressOf("2001:db8::1234");
    char tiny[8];
    EXPECT_EQ(nullptr, cx_address_to_string_with_buf(&a, tiny, sizeof(tiny)));
}

TEST(Address, Ordering) {
    const cx_address v4a = addressOf("1.2.3.4");
    const cx_address v4b = addressOf("1.2.3.5");
    const cx_address v6a = addressOf("2001:db8::1");
    const cx_address v6b = addressOf("::ffff:0.0.0.1");
    EXPECT_LT(cx_address_compare(&v4a, &v4b), 0);
    EXPECT_GT(cx_address_compare(&v4b, &v4a), 0);
    EXPECT_EQ(0, cx_address_compare(&v4a, &v4a));
    EXPECT_LT(cx_address_compare(&v6a, &v4a), 0);
    EXPECT_GT(cx_address_compare(&v4a, &v6a), 0);
    EXPECT_LT(cx_address_compare(&v6b, &v6a), 0);
    EXPECT_LT(cx_address_compare(&v6b, &v4a), 0);
}

TEST(Address, FromSocketAddresses) {
    sockaddr_storage ss{};
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(51413);
    inet_pton(AF_INET, "10.1.2.3", &sin->sin_addr);
    cx_address a{};
    cx_port port = 0;
    ASSERT_TRUE(cx_address_from_sockaddr_storage(&a, &port, &ss));
    EXPECT_EQ(CX_AF_INET, a.type);
    EXPECT_EQ(htons(51413), port);
    EXPECT_STREQ("10.1.2.3", cx_address_to_string(&a));

    // The same storage is reused, so it is cleared to keep IPv4 bytes out of the longer IPv6
    // layout.
    memset(&ss, 0, sizeof(ss));
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(6881);
    inet_pton(AF_INET6, "2001:db8::7", &sin6->sin6_addr);
    ASSERT_TRUE(cx_address_from_sockaddr_storage(&a, &port, &ss));
    EXPECT_EQ(CX_AF_INET6, a.type);
    EXPECT_EQ(htons(6881), port);
    EXPECT_STREQ("2001:db8::7", cx_address_to_string(&a));

    memset(&ss, 0, sizeof(ss));
    // A family that is neither IPv4 nor IPv6 must be refused and not read as one of them.
    ss.ss_family = AF_UNIX;
    EXPECT_FALSE(cx_address_from_sockaddr_storage(&a, &port, &ss));
}

TEST(Address, ErrorText) {
    char buf[8];
    cx_net_strerror(buf, sizeof(buf), ECONNREFUSED);
    // Eight bytes hold seven characters and the terminator. Unlike an address, an error text may
    // be cut short, but it must still be terminated.
    EXPECT_EQ(std::string(strerror(ECONNREFUSED)).substr(0, 7), buf);
}

}  // namespace
