// The variant's readers and writers beside their references, in one run:
//  - bencode: reading (and freeing) a 50 MB torrent-like file, beside python3-libtorrent's
//    bdecode of the same bytes and a memcpy of them (the floor);
//  - JSON: reading and writing a 10 MB RPC-like reply (2,000 records of 40 keys), beside json-c's
//    tokener and its plain writer.
// Prints the median of each and the ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include <json-c/json.h>

#include "libcorvex/bencode.h"
#include "libcorvex/json.h"
#include "libcorvex/utils.h"

namespace {

// An odd count gives a true middle: with 9 sorted times, index 9 / 2 = 4 has four on either side.
// The Python script runs the same number of times.
constexpr int kRuns = 9;

// All that work() does is on the clock, frees included, so callers build their input beforehand. A
// slow first run sorts to the end and hardly moves the median.
double medianSeconds(const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        auto const start = std::chrono::steady_clock::now();
        work();
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// A torrent-like tree of about target bytes: file records with long names (a third of the
// bytes) and the piece hashes. libtorrent's bdecode refuses documents of more than a few million
// items, which real torrents never reach.
std::string makeBencode(size_t target) {
    cx_benc top;
    cx_bencInitDict(&top, 3);
    cx_bencDictAddStr(&top, "announce", "http://tracker.example:6969/announce");
    cx_benc* info = cx_bencDictAddDict(&top, "info", 4);
    cx_benc* files = cx_bencDictAddList(info, "files", 0);
    std::string const longName(200, 'n');
    // An estimate that counts 270 bytes per record instead of measuring. For a target of
    // 50,000,000 the loop stops after 61,729 files at 16,666,830, which leaves 33,333,170 bytes
    // for the hashes.
    size_t approx = 0;
    for (int i = 0; approx < target / 3; ++i) {
        cx_benc* file = cx_bencListAddDict(files, 2);
        cx_bencDictAddInt(file, "length", static_cast<int64_t>(i) * 7919 + 1);
        cx_benc* path = cx_bencDictAddList(file, "path", 3);
        cx_bencListAddStr(path, ("folder " + std::to_string(i % 97)).c_str());
        cx_bencListAddStr(path, ("season " + std::to_string(i % 13)).c_str());
        cx_bencListAddStr(path, (longName + std::to_string(i) + ".mkv").c_str());
        approx += 270;
    }
    std::string pieces;
    uint32_t seed = 12345;
    while (approx + pieces.size() < target) {
        // Unsigned arithmetic wraps modulo 2^32, so each run yields the same bytes. Bits 16 to 23
        // are taken because the low bits of such a generator repeat after short periods.
        seed = seed * 1103515245 + 12345;
        pieces.push_back(static_cast<char>(seed >> 16));
    }
    cx_bencDictAddInt(info, "piece length", 262144);
    // Added with an explicit length, since the generated bytes can include zeros, at which a C
    // string would end. The copy into out below takes its length from len for the same reason.
    cx_bencDictAddRaw(info, "pieces", pieces.data(), pieces.size());
    int len = 0;
    char* text = cx_bencToStr(&top, CX_FMT_BENC, &len);
    std::string out(text, static_cast<size_t>(len));
    cx_free(text);
    cx_bencFree(&top);
    return out;
}

// An RPC reply: 2,000 torrent records of 40 keys each, about 10 MB as lean JSON.
std::string makeJson() {
    cx_benc top;
    cx_bencInitDict(&top, 2);
    cx_bencDictAddStr(&top, "result", "success");
    cx_benc* args = cx_bencDictAddDict(&top, "arguments", 1);
    cx_benc* torrents = cx_bencDictAddList(args, "torrents", 2000);
    for (int i = 0; i < 2000; ++i) {
        cx_benc* t = cx_bencListAddDict(torrents, 40);
        for (int k = 0; k < 40; ++k) {
            std::string const key = "field" + std::to_string(k);
            // Of the 40 keys, 8 each are integers, reals and booleans; remainders 3 and 4 both
            // fall to the default, which gives 16 strings. At about 250 bytes each they make up
            // some 8 MB of the reply.
            switch (k % 5) {
                case 0:
                    cx_bencDictAddInt(t, key.c_str(), static_cast<int64_t>(i) * 1000003 + k);
                    break;
                case 1:
                    cx_bencDictAddReal(t, key.c_str(), i * 0.37 + k / 7.0);
                    break;
                case 2:
                    cx_bencDictAddBool(t, key.c_str(), (i + k) % 2 == 0);
                    break;
                default:
                    cx_bencDictAddStr(
                        t, key.c_str(),
                        ("/share/Download/some folder/a file name of torrent " +
                         std::string(150, 'x') + std::to_string(i) + " \xc3\xa9t\xc3\xa9 part " +
                         std::to_string(k) + " of a longer description text here")
                            .c_str());
                    break;
            }
        }
    }
    int len = 0;
    char* text = cx_bencToStr(&top, CX_FMT_JSON_LEAN, &len);
    std::string out(text, static_cast<size_t>(len));
    cx_free(text);
    cx_bencFree(&top);
    return out;
}

// python3-libtorrent's bdecode of the file, median seconds as the script measures it.
double pythonBdecode(const std::string& path) {
    // The file is read before the loop, so disk time stays out of the figures, while "del e" is
    // timed because our side also counts its free. The path is pasted between single quotes
    // unescaped and so must not contain one.
    std::string const script =
        "import libtorrent, statistics, time\n"
        "data = open('" +
        path +
        "', 'rb').read()\n"
        "times = []\n"
        "for _ in range(" +
        std::to_string(kRuns) +
        "):\n"
        "    t = time.perf_counter(); e = libtorrent.bdecode(data); del e\n"
        "    times.append(time.perf_counter() - t)\n"
        "print(statistics.median(times))\n";
    // The quoted 'EOF' stops the shell from expanding anything in the script. The script has to
    // end with a newline, or the closing EOF would not stand on its own line.
    std::string const cmd = "/usr/bin/python3 - <<'EOF'\n" + script + "EOF\n";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    double seconds = -1;
    // popen succeeds even when Python or the module is missing, because the shell itself starts.
    // That failure shows here, as output without a number, and becomes -1.
    if (fscanf(p, "%lf", &seconds) != 1) {
        seconds = -1;
    }
    pclose(p);
    return seconds;
}

// Megabytes are decimal: 50,000,000 bytes in 0.1 s print as 100.00 ms and 500.0 MB/s.
void printRow(const char* what, double seconds, size_t bytes) {
    printf("  %-44s %9.2f ms  %8.1f MB/s\n", what, seconds * 1e3, bytes / seconds / 1e6);
}

void benchBencode() {
    std::string const text = makeBencode(50 * 1000 * 1000);
    // A writable array, because mkstemp puts the final name in place of the X's; Python and unlink
    // then use that name.
    char path[] = "/tmp/variant-bench-XXXXXX";
    int const fd = mkstemp(path);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        perror("variant-bench: temporary file");
        exit(1);
    }
    close(fd);

    double const ours = medianSeconds([&] {
        cx_benc top;
        if (cx_bencLoad(text.data(), text.size(), &top, nullptr) != 0) {
            abort();
        }
        cx_bencFree(&top);
    });
    // Allocated and zeroed before the clock starts, so the memcpy runs don't pay for the first
    // touch of these pages.
    std::vector<char> copy(text.size());
    double const floor = medianSeconds([&] {
        memcpy(copy.data(), text.data(), text.size());
        // Tells the compiler that the copied bytes are read; otherwise it could drop the memcpy as
        // having no effect.
        asm volatile("" : : "r"(copy.data()) : "memory");
    });
    double const reference = pythonBdecode(path);
    // Python has finished with the file by now, as pclose waits for it to exit.
    unlink(path);

    printf("bencode read of %.1f MB (median of %d):\n", text.size() / 1e6, kRuns);
    printRow("cx_bencLoad + cx_bencFree", ours, text.size());
    if (reference > 0) {
        printRow("python3-libtorrent bdecode", reference, text.size());
    } else {
        printf("  python3-libtorrent bdecode: not available\n");
    }
    printRow("memcpy", floor, text.size());
    if (reference > 0) {
        printf("  ratio libtorrent / ours: %.2f (above 1: ours is faster)\n", reference / ours);
    }
    printf("  ratio ours / memcpy: %.1f\n", ours / floor);
}

void benchJson() {
    std::string const text = makeJson();
    double const ourRead = medianSeconds([&] {
        cx_benc top;
        if (cx_jsonParse(nullptr, text.data(), text.size(), &top, nullptr) != 0) {
            abort();
        }
        cx_bencFree(&top);
    });
    double const jsoncRead = medianSeconds([&] {
        json_tokener* tok = json_tokener_new();
        json_object* obj = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
        if (obj == nullptr) {
            abort();
        }
        // Drops the sole reference, which frees the whole tree within the timed run, as
        // cx_bencFree does in ours.
        json_object_put(obj);
        json_tokener_free(tok);
    });

    // Parsed once off the clock and shared by all write runs. The result needs no check: the same
    // text has just parsed nine times, and a failure would have aborted.
    cx_benc tree;
    cx_jsonParse(nullptr, text.data(), text.size(), &tree, nullptr);
    size_t outLen = 0;
    double const ourWrite = medianSeconds([&] {
        int len = 0;
        char* out = cx_bencToStr(&tree, CX_FMT_JSON_LEAN, &len);
        outLen = static_cast<size_t>(len);
        cx_free(out);
    });
    // json-c keeps the text it wrote inside the object: each run writes a fresh object, and
    // only the write is timed.
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        json_object* fresh = json_tokener_parse(text.c_str());
        auto const start = std::chrono::steady_clock::now();
        // The returned text belongs to fresh and is valid until json_object_put, which comes after
        // the time is taken.
        const char* out = json_object_to_json_string_ext(fresh, JSON_C_TO_STRING_PLAIN);
        asm volatile("" : : "r"(out) : "memory");
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        json_object_put(fresh);
    }
    // The median is taken as in medianSeconds, which can't be used here because it would time the
    // parse as well.
    std::sort(times.begin(), times.end());
    double const jsoncWriteOnly = times[times.size() / 2];
    cx_bencFree(&tree);

    printf("JSON RPC-like reply of %.1f MB, 2,000 records x 40 keys (median of %d):\n",
           text.size() / 1e6, kRuns);
    printRow("cx_jsonParse + cx_bencFree", ourRead, text.size());
    printRow("json-c json_tokener_parse_ex + put", jsoncRead, text.size());
    printf("  ratio json-c / ours (read): %.2f (above 1: ours is faster)\n", jsoncRead / ourRead);
    printRow("cx_bencToStr lean", ourWrite, outLen);
    // Both write rates divide by the length of our own output, so they compare as the times do.
    printRow("json-c to_json_string_ext PLAIN", jsoncWriteOnly, outLen);
    printf("  ratio json-c / ours (write): %.2f (above 1: ours is faster)\n",
           jsoncWriteOnly / ourWrite);
}

}  // namespace

// Without libtorrent just its row and ratio are missing, but a failed parse in a timed run aborts
// everything.
int main() {
    benchBencode();
    benchJson();
    return 0;
}
