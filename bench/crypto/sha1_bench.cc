// cx_sha1 over 1 GiB in memory against OpenSSL's own "openssl speed -evp sha1" on one core,
// in the same run: prints both medians and their ratio. "openssl speed" divides by the CPU time
// it used, so cx_sha1 is timed in CPU time too: on a busy machine wall-clock time would count
// the time other processes held the core against one side only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libcorvex/crypto.h"

namespace {

constexpr size_t kGiB = size_t{1} << 30;
constexpr int kRepetitions = 7;

const std::vector<uint8_t>& gibBuffer() {
    static const std::vector<uint8_t> buffer = [] {
        std::vector<uint8_t> b(kGiB);
        uint64_t x = 0x9e3779b97f4a7c15ull;
        for (size_t i = 0; i < b.size(); i += sizeof x) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(b.data() + i, &x, sizeof x);
        }
        return b;
    }();
    return buffer;
}

void BM_cx_sha1_GiB(benchmark::State& state) {
    const std::vector<uint8_t>& buffer = gibBuffer();
    uint8_t digest[20];
    for (auto _ : state) {
        cx_sha1(digest, buffer.data(), static_cast<int>(buffer.size()), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(buffer.size()));
}
BENCHMARK(BM_cx_sha1_GiB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions);

// Keeps the median throughput of the run it reports.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    double medianBytesPerSecond = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.aggregate_name == "median") {
                const auto it = run.counters.find("bytes_per_second");
                if (it != run.counters.end())
                    medianBytesPerSecond = it->second;
            }
        ConsoleReporter::ReportRuns(runs);
    }
};

// One run of "openssl speed -evp sha1" on its largest block size; bytes per second, or 0.
double opensslSpeedOnce() {
    FILE* pipe = popen("openssl speed -evp sha1 -bytes 16384 -seconds 3 -mr 2>/dev/null", "r");
    if (pipe == nullptr)
        return 0;
    double rate = 0;
    char line[512];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        // "+F:<index>:sha1:<bytes per second>"
        if (strncmp(line, "+F:", 3) == 0) {
            const char* last = strrchr(line, ':');
            if (last != nullptr)
                rate = strtod(last + 1, nullptr);
        }
    }
    pclose(pipe);
    return rate;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    gibBuffer();  // filled before timing starts

    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::vector<double> reference;
    for (int i = 0; i < kRepetitions; ++i)
        reference.push_back(opensslSpeedOnce());
    const double theirs = median(reference);
    const double ours = reporter.medianBytesPerSecond;

    printf("\nSHA-1, one core, median of %d runs each\n", kRepetitions);
    printf("  cx_sha1 over 1 GiB in memory:                  %10.1f MB/s\n", ours / 1e6);
    printf("  openssl speed -evp sha1 (16384-byte blocks):   %10.1f MB/s\n", theirs / 1e6);
    if (theirs > 0)
        printf("  ratio cx_sha1 / openssl:                       %10.3f\n", ours / theirs);
    else
        printf("  ratio: openssl speed gave no figure\n");
    benchmark::Shutdown();
    return 0;
}
