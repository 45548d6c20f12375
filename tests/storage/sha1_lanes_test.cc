// SHA-1 of many messages side by side in vector lanes, against OpenSSL's of each alone: lengths
// around the padding's edges, bytes split into parts of any size (empty ones too), more messages
// than lanes and lanes ending at different blocks.
#include "libcorvex/sha1-lanes.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "libcorvex/crypto.h"

namespace {

// One way to cut a message into parts. The fill loop in the test asks partLength again and again,
// each time with the bytes still left, until none are.
struct Split {
    const char* name;
    // May return 0, which adds an empty part and asks again, but never more than left, or the part
    // would run past the message's buffer.
    size_t (*partLength)(std::mt19937* rng, size_t left);  // the next part's length
    size_t maxLength;                                      // longer messages are left empty
};

const Split kSplits[] = {
    {"whole", [](std::mt19937*, size_t left) { return left; }, SIZE_MAX},
    {"bytes", [](std::mt19937*, size_t left) { return std::min<size_t>(left, 1); }, 5000},
    {"blocks of 16 KiB", [](std::mt19937*, size_t left) { return std::min<size_t>(left, 16384); },
     SIZE_MAX},
    {"random, some empty",
     [](std::mt19937* rng, size_t left) { return std::min<size_t>(left, (*rng)() % 150); },
     SIZE_MAX},
};

TEST(Sha1Lanes, EveryMessageGetsTheDigestOpenSslGivesIt) {
    if (!cx_sha1LanesAvailable())
        GTEST_SKIP() << "this CPU has no AVX-512";
    // Padding adds one byte and an 8-byte length, so 55 bytes still fit in one 64-byte block and
    // 56 need a second; 119 and 120 are the same edge one block on.
    const std::vector<size_t> edges = {0,   1,   55,  56,  57,   63,   64,    65,     119,
                                       120, 127, 128, 129, 1000, 4096, 16384, 100003, 1 << 20};
    std::mt19937 rng(20);
    for (const Split& split : kSplits) {
        SCOPED_TRACE(split.name);
        for (const size_t count : {size_t{1}, size_t{3}, size_t{16}, size_t{17}, size_t{40}}) {
            SCOPED_TRACE(count);
            std::vector<std::string> bytes(count);
            std::vector<std::vector<iovec>> parts(count);
            std::vector<cx_sha1_message> messages(count);
            for (size_t i = 0; i < count; ++i) {
                // Steps of 7 through 18 lengths repeat none within 18 messages, so neighbouring
                // lanes end at different blocks. A count of 3 picks entries 3, 10 and 17: 56, 127
                // and 1048576 bytes.
                size_t length = edges[(i * 7 + count) % edges.size()];
                if (length > split.maxLength)
                    length = 0;
                bytes[i].resize(length);
                for (char& c : bytes[i])
                    c = static_cast<char>(rng());
                // An empty message gets either no part at all or, on an even draw, a single empty
                // one; the break below keeps it at one.
                for (size_t at = 0; at < length || (at == 0 && rng() % 2 == 0);) {
                    const size_t n = split.partLength(&rng, length - at);
                    parts[i].push_back({bytes[i].data() + at, n});
                    at += n;
                    if (length == 0)
                        break;
                }
                // Taken only once the parts are complete, as push_back may move the array that
                // data() points to.
                messages[i] = {parts[i].data(), parts[i].size(), {}};
            }
            cx_sha1Lanes(messages.data(), messages.size());
            for (size_t i = 0; i < count; ++i) {
                uint8_t want[20];
                cx_sha1(want, bytes[i].data(), static_cast<int>(bytes[i].size()), nullptr);
                EXPECT_EQ(memcmp(messages[i].digest, want, 20), 0)
                    << "message " << i << " of " << bytes[i].size() << " bytes in "
                    << parts[i].size() << " parts";
            }
        }
    }
}

}  // namespace
