// SHA-1 of a 1 GiB file, compared with the system's sha1sum.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libcorvex/crypto.h"
#include "libcorvex/utils.h"

namespace {

// A temporary file removed when the test ends, whatever happens.
struct TempFile {
    std::string path;
    int fd = -1;
    TempFile() {
        // mkstemp fills in the X's inside the buffer it is given, so the path can be copied only
        // after the call.
        std::string tmpl = testing::TempDir() + "sha1-gib-XXXXXX";
        fd = mkstemp(tmpl.data());
        path = tmpl;
    }
    ~TempFile() {
        // fd stays -1 when mkstemp failed, and then there is nothing to close.
        if (fd >= 0)
            close(fd);
        unlink(path.c_str());
    }
};

// Fills the file with 1 GiB of pseudo-random bytes (xorshift), fast and not compressible.
bool writeGiB(int fd) {
    // 131072 words of 8 bytes make 1 MiB, and 1024 rounds of it make the full 2^30 bytes.
    std::vector<uint64_t> chunk((1 << 20) / sizeof(uint64_t));
    // The state must not be zero, since xorshift would then yield only zeros. A fixed start gives
    // the same file in every run.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int mib = 0; mib < 1024; ++mib) {
        for (uint64_t& word : chunk) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        const char* p = reinterpret_cast<const char*>(chunk.data());
        size_t left = chunk.size() * sizeof(uint64_t);
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        while (left > 0) {
            const ssize_t n = write(fd, p, left);
            if (n <= 0)
                return false;
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    return true;
}

std::string sha1sumOf(const std::string& path) {
    const std::string command = "sha1sum '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "";
    char line[128] = {};
    const bool read = fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    // An empty result stands for failure and can't equal a 40-digit digest.
    return read ? std::string(line, 40) : "";
}

TEST(CryptoSha1, OfAGibFileEqualsSha1sum) {
    TempFile file;
    ASSERT_GE(file.fd, 0);
    ASSERT_TRUE(writeGiB(file.fd));
    const size_t size = size_t{1} << 30;

    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    uint8_t digest[20];
    // 2^30 is below the int limit of 2^31 - 1, so the cast keeps the size.
    cx_sha1(digest, map, static_cast<int>(size), nullptr);
    munmap(map, size);
    char hex[41];
    cx_sha1_to_hex(hex, digest);

    EXPECT_EQ(std::string(hex), sha1sumOf(file.path));
}

}  // namespace
