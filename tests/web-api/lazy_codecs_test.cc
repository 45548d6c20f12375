// taskcgi's zlib, PCRE2, libevent and libm forwarders, built into this program as into taskcgi
// (which then needs none of these libraries at start-up): each library stays unloaded until the
// first call of one of its functions, then the real library answers every call taskcgi's code
// makes; a library that cannot be opened ends the process as the dynamic loader would.
#include <dlfcn.h>
#include <fenv.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nas/regex.h"
#include "web-api/lazy-codecs.h"

namespace {

bool Loaded(const char* file) {
    void* handle = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr)
        dlclose(handle);
    return handle != nullptr;
}

// kPlain below, gzipped.
const unsigned char kGzipped[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03,
                                  0xcb, 0x49, 0xac, 0xaa, 0x54, 0x48, 0xce, 0x4f, 0x49, 0x4d,
                                  0x2e, 0xb6, 0x52, 0x28, 0xc9, 0x48, 0x55, 0x28, 0x4e, 0xcc,
                                  0x4d, 0x55, 0x28, 0x49, 0xad, 0x28, 0xd1, 0xc1, 0xcb, 0xe5,
                                  0x02, 0x00, 0x09, 0x6b, 0xa2, 0x01, 0x39, 0x00, 0x00, 0x00};
// Inflates a gzip stream as the RPC transport does: the text, or the failing zlib code.
int Gunzip(std::vector<unsigned char> in, std::string* out) {
    z_stream stream{};
    int rc = inflateInit2(&stream, 16 + MAX_WBITS);
    if (rc != Z_OK)
        return rc;
    char buf[256];
    stream.next_in = in.data();
    stream.avail_in = static_cast<uInt>(in.size());
    do {
        stream.next_out = reinterpret_cast<Bytef*>(buf);
        stream.avail_out = sizeof buf;
        rc = inflate(&stream, Z_NO_FLUSH);
        out->append(buf, sizeof buf - stream.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&stream);
    return rc;
}

int g_references_freed = 0;

void Count_Freed_Reference(const void*, size_t, void*) {
    ++g_references_freed;
}

// Copies and references a few texts through an event buffer and reads them back: "" when the
// buffer held what was put in, else what went wrong.
std::string Event_Buffer_Round_Trip() {
    evbuffer* buffer = evbuffer_new();
    if (buffer == nullptr)
        return "no buffer";
    static const char kReferenced[] = "referenced";
    evbuffer_add(buffer, "copied ", 7);
    evbuffer_add_reference(buffer, kReferenced, sizeof kReferenced - 1, Count_Freed_Reference,
                           nullptr);
    std::string problem;
    char out[32] = {};
    if (evbuffer_get_length(buffer) != 17)
        problem = "length " + std::to_string(evbuffer_get_length(buffer));
    else if (evbuffer_copyout(buffer, out, sizeof out) != 17 ||
             std::string(out) != "copied referenced")
        problem = std::string("copied out: ") + out;
    evbuffer_free(buffer);
    return problem;
}

#ifndef LAZY_CODECS_ABSENT

// Runs first (the cases run in order): nothing before it has called either library.
TEST(LazyCodecs, EachLibraryLoadedOnlyAtItsFirstCall) {
    EXPECT_FALSE(Loaded("libpcre2-8.so.0"));
    EXPECT_FALSE(Loaded("libz.so.1"));
    const Emulated_Regex regex("^a+$");
    EXPECT_EQ(regex.Match("aaa"), 1);
    EXPECT_TRUE(Loaded("libpcre2-8.so.0"));
    EXPECT_FALSE(Loaded("libz.so.1"));
    std::string text;
    EXPECT_EQ(Gunzip({std::begin(kGzipped), std::end(kGzipped)}, &text), Z_STREAM_END);
    EXPECT_TRUE(Loaded("libz.so.1"));
    EXPECT_FALSE(Loaded("libevent-2.1.so.7"));
    EXPECT_EQ(Event_Buffer_Round_Trip(), "");
    EXPECT_TRUE(Loaded("libevent-2.1.so.7"));
}

TEST(LazyCodecs, RegularExpressionsGiveTheRealLibrarysAnswers) {
    struct Case {
        const char* pattern;
        int options;
        const char* subject;
        int result;
        std::vector<std::string> groups;
    };
    const Case cases[] = {
        {"(\\w+)-(\\d+)", 0, "release-2024 final", 1, {"release-2024", "release", "2024"}},
        {"^S\\d\\dE\\d\\d", Emulated_Regex::CASELESS, "s01e02 Show", 1, {"s01e02"}},
        {"^S\\d\\dE\\d\\d", 0, "s01e02 Show", 0, {}},
        {"caf\xc3\xa9$", Emulated_Regex::UTF8, "un caf\xc3\xa9", 1, {"caf\xc3\xa9"}},
        {"(a|b)?c", 0, "c", 1, {"c", ""}},
        {"(a+)+$",
         0,
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab",
         -7,
         {}},  // gives up at its limit
        {"(unclosed", 0, "unclosed", -22, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        const Emulated_Regex regex(c.pattern, c.options);
        EXPECT_EQ(regex.Is_Valid(), c.result != -22);
        EXPECT_EQ(regex.Error_Text().empty(), c.result != -22);  // PCRE2's message
        std::vector<std::string> groups;
        EXPECT_EQ(regex.Match(c.subject, strlen(c.subject), &groups), c.result);
        if (c.result == 1) {
            EXPECT_EQ(groups, c.groups);
        }
    }
}

TEST(LazyCodecs, GzipInflatesThroughTheRealLibrary) {
    const char kPlain[] = "lazy codecs: the same text, the same text, the same text\n";
    std::string text;
    EXPECT_EQ(Gunzip({std::begin(kGzipped), std::end(kGzipped)}, &text), Z_STREAM_END);
    EXPECT_EQ(text, kPlain);
    // A damaged check sum is found.
    std::vector<unsigned char> damaged(std::begin(kGzipped), std::end(kGzipped));
    damaged[damaged.size() - 6] ^= 1;
    text.clear();
    EXPECT_EQ(Gunzip(damaged, &text), Z_DATA_ERROR);
}

TEST(LazyCodecs, EventBuffersWorkThroughTheRealLibrary) {
    g_references_freed = 0;
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(Event_Buffer_Round_Trip(), "");
    EXPECT_EQ(g_references_freed, 3);  // each buffer handed its reference back when freed
}

// The rounding mode is set and read through the real libm (which the C++ runtime of this
// program may have loaded already): a division rounds as it says, and a mode that does not
// exist is refused.
TEST(LazyCodecs, RoundingModeSetAndReadThroughTheRealLibrary) {
    volatile double one = 1.0;
    volatile double three = 3.0;
    const double nearest = one / three;
    ASSERT_EQ(fesetround(FE_UPWARD), 0);
    EXPECT_EQ(fegetround(), FE_UPWARD);
    const double upward = one / three;
    ASSERT_EQ(fesetround(FE_TONEAREST), 0);
    EXPECT_EQ(fegetround(), FE_TONEAREST);
    EXPECT_GT(upward, nearest);
    EXPECT_NE(fesetround(12345), 0);
    EXPECT_EQ(fegetround(), FE_TONEAREST);
}

#else

TEST(LazyCodecsAbsent, TheFirstCallEndsTheProcessAsAMissingLibraryWould) {
    EXPECT_EXIT(
        {
            const Emulated_Regex regex("a");
            _exit(regex.Is_Valid() ? 0 : 1);
        },
        testing::ExitedWithCode(127), "cannot open libpcre2-absent.so.0");
    EXPECT_EXIT(
        {
            std::string text;
            Gunzip({std::begin(kGzipped), std::end(kGzipped)}, &text);
            _exit(0);
        },
        testing::ExitedWithCode(127), "cannot open libz-absent.so.1");
    EXPECT_EXIT(
        {
            Event_Buffer_Round_Trip();
            _exit(0);
        },
        testing::ExitedWithCode(127), "cannot open libevent-absent.so.7");
    EXPECT_EXIT(_exit(fegetround() == FE_TONEAREST ? 0 : 1), testing::ExitedWithCode(127),
                "cannot open libm-absent.so.6");
    EXPECT_FALSE(Loaded("libpcre2-8.so.0"));
    EXPECT_FALSE(Loaded("libz.so.1"));
    EXPECT_FALSE(Loaded("libevent-2.1.so.7"));
}

#endif

}  // namespace
