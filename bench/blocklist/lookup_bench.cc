// Lookups in a blocklist of 400,000 rules converted from a text list, on random IPv4 addresses,
// beside std::upper_bound over the same merged ranges held in a std::vector (the floor a binary
// search over sorted ranges can reach). Prints the medians in lookups per second and the ratio.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libcorvex/blocklist.h"
#include "libcorvex/utils.h"

namespace {

// Times two ways of answering whether an address lies in a blocked range. A shared fixture writes
// a random text list, has the blocklist convert it, and reads the converted file back into a
// vector, so both benchmarks search the same ranges with the same addresses. The reporter picks
// the medians out of the results while they are printed, and main turns them into rates and a
// ratio.
constexpr int kRules = 400000;
// A power of two, so that the index wraps with a mask instead of a division: 65535 + 1 = 65536,
// and 65536 & 65535 = 0.
constexpr int kProbes = 1 << 16;
constexpr int kRepetitions = 15;

std::string dotted(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof(buf), "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
    return buf;
}

// The list, converted once for every benchmark, and the addresses to look up.
struct Fixture {
    std::string dir;
    _cx_blocklist* list = nullptr;
    std::vector<cx_ipv4_range> ranges;
    std::vector<cx_address> probes;

    Fixture() {
        dir = (std::filesystem::temp_directory_path() / "bench-blocklist-XXXXXX").string();
        if (cx_mkdtemp(dir.data()) == nullptr)
            abort();
        // The fixed seed gives the same rules and addresses on each run, so that results can be
        // compared.
        std::mt19937 rng(1212);
        const std::string text = dir + "/level1.txt";
        FILE* out = fopen(text.c_str(), "wb");
        if (out == nullptr)
            abort();
        // Spread over the whole space so that the merged list keeps about 400,000 rules.
        for (int i = 0; i < kRules; ++i) {
            const uint32_t begin = static_cast<uint32_t>(rng()) & ~0xffu;
            const uint32_t end = begin + (rng() % 256);
            fprintf(out, "range %d:%s-%s\n", i, dotted(begin).c_str(), dotted(end).c_str());
        }
        // Closing flushes the buffered text, which has to be on file before the conversion below
        // reads it.
        if (fclose(out) != 0)
            abort();
        list = _cx_blocklistNew((dir + "/level1.bin").c_str(), true);
        const int n = _cx_blocklistSetContent(list, text.c_str());
        size_t len = 0;
        uint8_t* bin = cx_loadFile((dir + "/level1.bin").c_str(), &len);
        const auto* r = reinterpret_cast<const cx_ipv4_range*>(bin);
        // The converted file is read as a plain array of ranges; assign copies them, so the loaded
        // bytes can be freed.
        ranges.assign(r, r + len / sizeof(cx_ipv4_range));
        cx_free(bin);
        printf("rules after merging: %d\n", n);
        for (int i = 0; i < kProbes; ++i) {
            cx_address a{};
            a.type = CX_AF_INET;
            a.addr.addr4.s_addr = static_cast<uint32_t>(rng());
            probes.push_back(a);
        }
    }
    ~Fixture() {
        _cx_blocklistFree(list);
        std::filesystem::remove_all(dir);
    }
};

// Built on the first call, which both benchmarks make before their timed loop, so the conversion
// is not measured.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_BlocklistLookup(benchmark::State& state) {
    Fixture& f = fixture();
    size_t i = 0;
    int64_t blocked = 0;
    for (auto _ : state) {
        blocked += _cx_blocklistHasAddress(f.list, &f.probes[i]) ? 1 : 0;
        i = (i + 1) & (kProbes - 1);
    }
    // Keeps the count in use, so the compiler cannot drop the lookups as dead code.
    benchmark::DoNotOptimize(blocked);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlocklistLookup)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_VectorUpperBound(benchmark::State& state) {
    Fixture& f = fixture();
    size_t i = 0;
    int64_t blocked = 0;
    for (auto _ : state) {
        // The vector's ranges are compared in host order, while the address is held in network
        // order.
        const uint32_t a = ntohl(f.probes[i].addr.addr4.s_addr);
        const auto it =
            std::upper_bound(f.ranges.begin(), f.ranges.end(), a,
                             [](uint32_t v, const cx_ipv4_range& r) { return v < r.begin; });
        blocked += it != f.ranges.begin() && (it - 1)->end >= a ? 1 : 0;
        i = (i + 1) & (kProbes - 1);
    }
    benchmark::DoNotOptimize(blocked);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VectorUpperBound)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// Keeps the median time of one lookup of each benchmark, in nanoseconds.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medianNanos;
    // Stores the median under the function's name, which main looks up, then passes the runs on so
    // that the console table still appears.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.aggregate_name == "median")
                medianNanos[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A benchmark left out by a filter has no entry and reads as 0, which the checks below use to
    // skip its line and the ratio.
    const double ours = reporter.medianNanos["BM_BlocklistLookup"];
    const double floor = reporter.medianNanos["BM_VectorUpperBound"];
    printf("\nBlocklist lookups on random addresses, %d rules; median of %d runs\n", kRules,
           kRepetitions);
    // One second over the time of one lookup: 25 ns gives 40,000,000 lookups/s.
    if (ours > 0)
        printf("  _cx_blocklistHasAddress:          %12.0f lookups/s (%.1f ns)\n", 1e9 / ours,
               ours);
    if (floor > 0)
        printf("  std::upper_bound on a vector:     %12.0f lookups/s (%.1f ns)\n", 1e9 / floor,
               floor);
    // A ratio of times, so a value above 1 means the blocklist is slower than the vector.
    if (ours > 0 && floor > 0)
        printf("  ratio blocklist / vector (time):  %12.3f\n", ours / floor);
    benchmark::Shutdown();
    return 0;
}
