// The DHT's message forms: the exact bytes of every message we write, and what the reader takes
// from messages, well-formed and hostile.
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <functional>

#include <string>
#include <vector>

#include "libcorvex/dht/krpc.h"

namespace {

// Checks the DHT message code from both sides: the krpc_ writers fill a caller's buffer whose
// bytes are compared with a literal, and parse_message turns bytes into a dht_message whose fields
// are compared one by one. The larger tests are tables of cases, where a new form or a new odd
// input is one more row. Reading goes through parse(), which adds the zero that parse_message
// expects after the data. The ids, hash and transaction id below are shared by the tests, and
// their lengths matter, as the writers take some of them for granted.
const unsigned char* bytes(const char* s) {
    return reinterpret_cast<const unsigned char*>(s);
}

// This and kHash are exactly 20 characters; the writers get no length for them and put "20:" in
// front.
const unsigned char* kId = bytes("ID-ID-ID-ID-ID-ID-ID");
const unsigned char* kHash = bytes("HASH-HASH-HASH-HASH-");
// Four bytes, two of them unprintable. In the expected texts the literal is split after \x02,
// because a hex escape takes in every hex digit that follows and would swallow the "1" of the next
// key.
const unsigned char* kTid = bytes("pn\x01\x02");
const unsigned char* kV = bytes("CX01");

std::string written(int len, const char* buf) {
    return len < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(len));
}

TEST(KrpcWrite, EveryFormHasItsExactBytes) {
    const unsigned char ip4[4] = {198, 18, 0, 7};
    const unsigned char ip6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Ports in peer values are in network order: 6881 appears as 1a e1 and 51413 as c8 d5.
    const dht_peer_value peers[] = {{ip4, 4, htons(6881)}, {ip6, 16, htons(51413)}};
    // A compact IPv4 node: 20 bytes of id, 4 of address, 2 of port. The length 6 is given because
    // the address holds a zero byte, which would otherwise end the string early.
    const std::string node26 =
        std::string("NODE-NODE-NODE-NODE-") + std::string("\xc6\x12\x00\x01\x1a\xe1", 6);
    // The IPv6 form is 20 + 16 + 2 = 38 bytes, again with an explicit length for its zeros.
    const std::string node38 =
        std::string("NODE-NODE-NODE-NODE-") +
        std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x02\x1a\xe1", 18);
    // write takes only the buffer; each lambda fixes the other arguments, so writers with
    // different parameters fit in one table.
    struct Case {
        const char* what;
        std::function<int(char*)> write;
        std::string expected;
    };
    // Dictionary keys come out in sorted order, as bencoding demands. Optional parts vanish with
    // their key: a null version drops "v", a want of -1 drops "want", and empty nodes or an empty
    // token leave no trace. A want of 3 gives n4 and n6, and 2 gives n6 alone.
    const Case cases[] = {
        {"ping", [](char* b) { return krpc_ping(b, 512, kId, kTid, 4, nullptr); },
         "d1:ad2:id20:ID-ID-ID-ID-ID-ID-IDe1:q4:ping1:t4:pn\x01\x02"
         "1:y1:qe"},
        {"ping with version", [](char* b) { return krpc_ping(b, 512, kId, kTid, 4, kV); },
         "d1:ad2:id20:ID-ID-ID-ID-ID-ID-IDe1:q4:ping1:t4:pn\x01\x02"
         "1:v4:CX011:y1:qe"},
        {"pong", [](char* b) { return krpc_pong(b, 512, kId, bytes("xy"), 2, nullptr); },
         "d1:rd2:id20:ID-ID-ID-ID-ID-ID-IDe1:t2:xy1:y1:re"},
        {"find_node",
         [](char* b) { return krpc_find_node(b, 512, kId, kHash, -1, kTid, 4, nullptr); },
         "d1:ad2:id20:ID-ID-ID-ID-ID-ID-ID6:target20:HASH-HASH-HASH-HASH-e1:q9:find_node"
         "1:t4:pn\x01\x02"
         "1:y1:qe"},
        {"find_node wanting both",
         [](char* b) { return krpc_find_node(b, 512, kId, kHash, 3, kTid, 4, nullptr); },
         "d1:ad2:id20:ID-ID-ID-ID-ID-ID-ID6:target20:HASH-HASH-HASH-HASH-4:wantl2:n42:n6e"
         "e1:q9:find_node1:t4:pn\x01\x02"
         "1:y1:qe"},
        {"get_peers wanting IPv6",
         [](char* b) { return krpc_get_peers(b, 512, kId, kHash, 2, kTid, 4, nullptr); },
         "d1:ad2:id20:ID-ID-ID-ID-ID-ID-ID9:info_hash20:HASH-HASH-HASH-HASH-4:wantl2:n6e"
         "e1:q9:get_peers1:t4:pn\x01\x02"
         "1:y1:qe"},
        {"announce_peer",
         [](char* b) {
             // This port is a plain number written in decimal, unlike the ports in peer values,
             // which are two raw bytes in network order.
             return krpc_announce_peer(b, 512, kId, kHash, 51413, bytes("TOKEN123"), 8, kTid, 4,
                                       kV);
         },
         "d1:ad2:id20:ID-ID-ID-ID-ID-ID-ID9:info_hash20:HASH-HASH-HASH-HASH-4:porti51413e"
         "5:token8:TOKEN123e1:q13:announce_peer1:t4:pn\x01\x02"
         "1:v4:CX011:y1:qe"},
        {"nodes reply",
         [&](char* b) {
             return krpc_nodes_reply(b, 2048, kId, bytes(node26.data()), 26, nullptr, 0, nullptr, 0,
                                     nullptr, 0, kTid, 4, nullptr);
         },
         "d1:rd2:id20:ID-ID-ID-ID-ID-ID-ID5:nodes26:" + node26 +
             "e1:t4:pn\x01\x02"
             "1:y1:re"},
        {"nodes6 reply",
         [&](char* b) {
             // "6:nodes638:" in the expected text is the key nodes6 followed by a string of 38
             // bytes, not a length of 638.
             return krpc_nodes_reply(b, 2048, kId, nullptr, 0, bytes(node38.data()), 38, nullptr, 0,
                                     nullptr, 0, kTid, 4, nullptr);
         },
         "d1:rd2:id20:ID-ID-ID-ID-ID-ID-ID6:nodes638:" + node38 +
             "e1:t4:pn\x01\x02"
             "1:y1:re"},
        {"peers reply with token",
         [&](char* b) {
             // Both address families share one "values" list, told apart by length alone: 6 bytes
             // for IPv4, 18 for IPv6.
             return krpc_nodes_reply(b, 2048, kId, nullptr, 0, nullptr, 0, bytes("TOKEN123"), 8,
                                     peers, 2, kTid, 4, nullptr);
         },
         std::string("d1:rd2:id20:ID-ID-ID-ID-ID-ID-ID5:token8:TOKEN1236:valuesl6:") +
             std::string("\xc6\x12\x00\x07\x1a\xe1", 6) +
             "18:" + std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01\xc8\xd5", 18) +
             "ee1:t4:pn\x01\x02"
             "1:y1:re"},
        {"announce reply",
         [](char* b) { return krpc_announce_reply(b, 512, kId, kTid, 4, nullptr); },
         "d1:rd2:id20:ID-ID-ID-ID-ID-ID-IDe1:t4:pn\x01\x02"
         "1:y1:re"},
        {"error",
         [](char* b) {
             // An error body is a list, not a dictionary: the code as an integer, then the text
             // with its length of 30.
             return krpc_error(b, 512, 203, "Announce_peer with wrong token", bytes("ab"), 2,
                               nullptr);
         },
         "d1:eli203e30:Announce_peer with wrong tokene1:t2:ab1:y1:ee"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char buf[2048];
        // The order in which the two arguments are evaluated doesn't matter: buf is passed as a
        // pointer, and written() reads the bytes only after the write is done.
        EXPECT_EQ(written(c.write(buf), buf), c.expected);
    }
}

TEST(KrpcWrite, AMessageThatDoesNotFitIsNotWritten) {
    char buf[64];
    // Cleared first, so that ENOSPC can only come from the call below.
    errno = 0;
    EXPECT_EQ(krpc_ping(buf, 40, kId, kTid, 4, nullptr), -1);
    EXPECT_EQ(errno, ENOSPC);
    // 50 IPv6 peers need more than a small buffer.
    std::vector<dht_peer_value> many(50, dht_peer_value{kHash, 16, 1});
    std::vector<char> small(512);
    EXPECT_EQ(krpc_nodes_reply(small.data(), 512, kId, nullptr, 0, nullptr, 0, nullptr, 0,
                               many.data(), 50, kTid, 4, nullptr),
              -1);
    // The same ping fits in 64 bytes and is 58 long: 12 up to the id, 20 of id, 10 for the method,
    // 9 for the transaction id and 7 for the end.
    EXPECT_EQ(krpc_ping(buf, 64, kId, kTid, 4, nullptr), 58);
}

// The zero goes behind the data and isn't counted in the length. buf is gone when this returns,
// yet the tests read the token and ids from m afterwards, so m must hold its own copies.
int parse(const std::string& text, dht_message* m) {
    std::vector<unsigned char> buf(text.begin(), text.end());
    buf.push_back(0);
    return parse_message(buf.data(), static_cast<int>(text.size()), m);
}

TEST(KrpcRead, WhatWeWriteReadsBack) {
    char buf[2048];
    dht_message m;
    int len = krpc_announce_peer(buf, 512, kId, kHash, 6881, bytes("TOKEN123"), 8, kTid, 4, kV);
    ASSERT_EQ(parse(std::string(buf, len), &m), ANNOUNCE_PEER);
    EXPECT_EQ(memcmp(m.id, kId, 20), 0);
    EXPECT_EQ(memcmp(m.info_hash, kHash, 20), 0);
    EXPECT_EQ(m.port, 6881);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.token), m.token_len), "TOKEN123");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.tid), m.tid_len), "pn\x01\x02");
    // -1 stands for a message without "want", the same value that tells the writers to leave it
    // out.
    EXPECT_EQ(m.want, -1);

    len = krpc_find_node(buf, 512, kId, kHash, WANT4 | WANT6, kTid, 4, nullptr);
    ASSERT_EQ(parse(std::string(buf, len), &m), FIND_NODE);
    EXPECT_EQ(memcmp(m.target, kHash, 20), 0);
    EXPECT_EQ(m.want, WANT4 | WANT6);

    const unsigned char ip4[4] = {198, 18, 0, 7};
    const unsigned char ip6[16] = {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The mixed list is sorted by family on reading: two IPv4 values give 2 * 6 = 12 bytes, one
    // IPv6 value gives 18.
    const dht_peer_value peers[] = {{ip4, 4, 1}, {ip6, 16, 2}, {ip4, 4, 3}};
    // Two compact IPv4 nodes of 26 bytes each.
    std::string nodes(52, 'n');
    len = krpc_nodes_reply(buf, 2048, kId, bytes(nodes.data()), 52, nullptr, 0, bytes("tok"), 3,
                           peers, 3, kTid, 4, nullptr);
    ASSERT_EQ(parse(std::string(buf, len), &m), REPLY);
    EXPECT_EQ(m.nodes_len, 52);
    EXPECT_EQ(m.values_len, 12);
    EXPECT_EQ(m.values6_len, 18);
    EXPECT_EQ(m.token_len, 3);

    // The remaining kinds are checked by their kind only; m is reused, and each parse sets it
    // anew.
    len = krpc_ping(buf, 512, kId, kTid, 4, nullptr);
    EXPECT_EQ(parse(std::string(buf, len), &m), PING);
    len = krpc_get_peers(buf, 512, kId, kHash, -1, kTid, 4, nullptr);
    EXPECT_EQ(parse(std::string(buf, len), &m), GET_PEERS);
    len = krpc_error(buf, 512, 201, "x", kTid, 4, nullptr);
    EXPECT_EQ(parse(std::string(buf, len), &m), ERROR);
}

TEST(KrpcRead, HostileMessages) {
    // A key and its value, without a dictionary around them, to be placed inside "a" or "r"
    // bodies.
    const std::string id = "2:id20:ID-ID-ID-ID-ID-ID-ID";
    // A reply whose body holds the id and the given fields.
    auto reply = [&](const std::string& fields) { return "d1:rd" + id + fields + "e1:y1:re"; };
    // The lengths and the port are compared only if kind isn't negative; rows that expect a
    // refusal fill them with zeros.
    struct Case {
        const char* what;
        std::string text;
        int kind;
        int tid_len, token_len, nodes_len, values_len, values6_len;
        int port;
    };
    // Two outcomes are kept apart. A field that is well formed but too long, or a port outside 1
    // to 65535, counts as absent and the message is still read: a 128-byte token gives length 0, a
    // 127-byte one is kept. Broken structure, such as a length running past the end or a missing
    // "e", refuses the whole message with -1. Among the values "abcde", "abcdef" and "xyz" only
    // the one of 6 bytes stays, so values_len is 6.
    const Case cases[] = {
        {"no kind", "d1:ad" + id + "e1:t2:aae", -1, 0, 0, 0, 0, 0, 0},
        {"unknown method", "d1:ad" + id + "e1:q5:pings1:t2:aa1:y1:qe", -1, 0, 0, 0, 0, 0, 0},
        {"reply and query at once is a reply", "d1:q4:ping1:rd" + id + "e1:y1:q1:y1:re", REPLY, 0,
         0, 0, 0, 0, 0},
        {"id cut short", "d1:rd2:id20:short", -1, 0, 0, 0, 0, 0, 0},
        {"transaction id of 16 bytes is none", "d1:rd" + id + "e1:t16:0123456789abcdef1:y1:re",
         REPLY, 0, 0, 0, 0, 0, 0},
        {"transaction id running past the end", "d1:rd" + id + "e1:t9:abc", -1, 0, 0, 0, 0, 0, 0},
        {"token of 127 bytes", reply("5:token127:" + std::string(127, 't')), REPLY, 0, 127, 0, 0, 0,
         0},
        {"token of 128 bytes is none", reply("5:token128:" + std::string(128, 't')), REPLY, 0, 0, 0,
         0, 0, 0},
        {"nodes of 256 bytes are none", reply("5:nodes256:" + std::string(256, 'n')), REPLY, 0, 0,
         0, 0, 0, 0},
        {"nodes claiming more than is there", "d1:rd" + id + "5:nodes208:" + std::string(30, 'n'),
         -1, 0, 0, 0, 0, 0, 0},
        {"nodes length without digits", reply("5:nodes:x"), -1, 0, 0, 0, 0, 0, 0},
        {"a huge length", reply("5:nodes99999999999999:x"), -1, 0, 0, 0, 0, 0, 0},
        {"weird values skipped", reply("6:valuesl5:abcde6:abcdef3:xyze"), REPLY, 0, 0, 0, 6, 0, 0},
        {"values running past the end", "d1:rd" + id + "6:valuesl6:abcdef900:xx", -1, 0, 0, 0, 0, 0,
         0},
        {"a dictionary without its end", "d1:rd" + id + "6:valuesl6:abcdef", -1, 0, 0, 0, 0, 0, 0},
        {"nesting deeper than 16 levels",
         "d1:rd" + id + "1:x" + std::string(40, 'l') + std::string(40, 'e') + "ee1:y1:re", -1, 0, 0,
         0, 0, 0, 0},
        {"port 0", "d1:ad" + id + "4:porti0ee1:q4:ping1:y1:qe", PING, 0, 0, 0, 0, 0, 0},
        {"port 65536", "d1:ad" + id + "4:porti65536ee1:q4:ping1:y1:qe", PING, 0, 0, 0, 0, 0, 0},
        {"negative port", "d1:ad" + id + "4:porti-5ee1:q4:ping1:y1:qe", PING, 0, 0, 0, 0, 0, 0},
        {"port 65535", "d1:ad" + id + "4:porti65535ee1:q4:ping1:y1:qe", PING, 0, 0, 0, 0, 0, 65535},
        // Fields are taken by their key, not from bytes that merely look like them.
        {"a port inside a token", "d1:ad" + id + "5:token9:4:porti9ee1:q4:ping1:y1:qe", PING, 0, 9,
         0, 0, 0, 0},
        {"a kind inside an id", "d1:ad2:id20:1:y1:r-ID-ID-ID-ID-Ie1:q4:ping1:y1:qe", PING, 0, 0, 0,
         0, 0, 0},
        {"a field of an unknown key", reply("1:xd5:token3:abc5:nodes3:abce1:zi7e"), REPLY, 0, 0, 0,
         0, 0, 0},
        {"a query's fields in a reply body are not the query's",
         "d1:ad" + id + "e1:q4:ping1:rd5:token3:abce1:y1:qe", PING, 0, 0, 0, 0, 0, 0},
        {"nodes in nodes6 are not nodes", reply("6:nodes65:nodes"), REPLY, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared afresh without initial values, so the zeros expected for absent fields have to
        // be set by parse_message.
        dht_message m;
        EXPECT_EQ(parse(c.text, &m), c.kind);
        // After a refusal the fields carry no promise, so nothing more is compared.
        if (c.kind < 0)
            continue;
        EXPECT_EQ(m.tid_len, c.tid_len);
        EXPECT_EQ(m.token_len, c.token_len);
        EXPECT_EQ(m.nodes_len, c.nodes_len);
        EXPECT_EQ(m.values_len, c.values_len);
        EXPECT_EQ(m.values6_len, c.values6_len);
        EXPECT_EQ(m.port, c.port);
    }
}

TEST(KrpcRead, AnnouncePortsAreReadByTheirKeys) {
    // announce_peer as other clients send it: keys sorted, so "implied_port" comes before "port"
    // and ends in the same bytes.
    const std::string head = "d1:ad2:id20:ID-ID-ID-ID-ID-ID-ID";
    // Continues the "a" dictionary that head leaves open; the "e" right after TOKEN123 closes it.
    // It contains "port", so the rows without a port spell out their own ending.
    const std::string tail =
        "9:info_hash20:HASH-HASH-HASH-HASH-4:porti6881e5:token8:TOKEN123e"
        "1:q13:announce_peer1:t2:aa1:y1:qe";
    struct Case {
        const char* what;
        std::string text;
        int port;
        bool implied;
    };
    // Taking the first bytes "porti" as the port would read 1 from "implied_porti1e" where 6881 is
    // right. The two fields are reported separately: implied_port 1 doesn't change the port that
    // was sent, and a missing port is 0 either way.
    const Case cases[] = {
        {"implied_port 1", head + "12:implied_porti1e" + tail, 6881, true},
        {"implied_port 0", head + "12:implied_porti0e" + tail, 6881, false},
        {"no implied_port", head + tail, 6881, false},
        {"implied_port 1 without port",
         head + "12:implied_porti1e9:info_hash20:HASH-HASH-HASH-HASH-5:token8:TOKEN123e"
                "1:q13:announce_peer1:t2:aa1:y1:qe",
         0, true},
        {"implied_port 0 without port",
         head + "12:implied_porti0e9:info_hash20:HASH-HASH-HASH-HASH-5:token8:TOKEN123e"
                "1:q13:announce_peer1:t2:aa1:y1:qe",
         0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dht_message m;
        // Stops the test on a wrong kind, since the fields below mean nothing then.
        ASSERT_EQ(parse(c.text, &m), ANNOUNCE_PEER);
        EXPECT_EQ(m.port, c.port);
        EXPECT_EQ(m.implied_port, c.implied);
        EXPECT_EQ(memcmp(m.info_hash, kHash, 20), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(m.token), m.token_len), "TOKEN123");
        EXPECT_EQ(std::string(reinterpret_cast<char*>(m.tid), m.tid_len), "aa");
    }
}

TEST(KrpcRead, ValuesAndWantsAreBounded) {
    // 400 IPv4 values: only what fits 2048 bytes is kept (341 of them).
    std::string text = "d1:rd2:id20:ID-ID-ID-ID-ID-ID-ID6:valuesl";
    for (int i = 0; i < 400; ++i)
        text += "6:abcdef";
    // The first "e" ends the values. The unknown entry "xx" sits between the two known ones, so
    // skipping it must not end the reading of the list.
    text += "e4:wantl2:n42:xx2:n6ee1:y1:re";
    dht_message m;
    EXPECT_EQ(parse(text, &m), REPLY);
    // A 342nd value would need 2052 bytes, so the last 2 of the 2048 stay unused and no value is
    // cut in half. The surplus doesn't make the message invalid.
    EXPECT_EQ(m.values_len, 2046);
    EXPECT_EQ(m.want, WANT4 | WANT6);
    // An unterminated datagram is refused.
    unsigned char raw[] = {'d', '1', ':', 'y', '1', ':', 'r', 'e', 'x'};
    // The length given is 8, so the byte behind the data is raw[8], an 'x' and not the zero that
    // callers have to put there.
    EXPECT_EQ(parse_message(raw, 8, &m), -1);
}

TEST(KrpcTid, PrefixAndNumber) {
    unsigned char tid[4];
    // Two letters of prefix and a 16-bit number fill the four bytes. 0xBEEF uses both bytes of the
    // number, so losing either one would show.
    make_tid(tid, "gp", 0xBEEF);
    unsigned short n = 0;
    EXPECT_TRUE(tid_match(tid, "gp", &n));
    EXPECT_EQ(n, 0xBEEF);
    // "ap" shares its second letter with "gp", so the match has to look at the first one too.
    EXPECT_FALSE(tid_match(tid, "ap", &n));
}

}  // namespace
