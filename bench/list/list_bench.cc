// Builds a variant list of a million integers through cx_bencListAddInt, once letting the list
// grow on its own and once after a single cx_bencListReserve (the floor: no growth at all).
// Prints each median and the ratio of growing to reserved.
//
// Run twice: first with glibc's allocator as it comes, then with its mmap threshold fixed above
// the list's size. As it comes, the grown array (1,048,576 slots, 33.5 MB) lies beyond glibc's
// largest dynamic mmap threshold (32 MiB) and is a fresh mapping whose pages fault in on every
// build, while the reserved one (32.0 MB) is reused warm from the heap; the second run puts both
// on the same warm heap, so its ratio is the growth's own cost.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <map>
#include <string>

#include "libcorvex/bencode.h"

namespace {

constexpr int64_t kCount = 1000000;

void BuildList(benchmark::State& state, bool reserve) {
    for (auto _ : state) {
        cx_benc list;
        cx_bencInitList(&list, 0);
        if (reserve && cx_bencListReserve(&list, kCount) != 0)
            state.SkipWithError("reserve failed");
        for (int64_t i = 0; i < kCount; ++i)
            cx_bencListAddInt(&list, i);
        benchmark::DoNotOptimize(list.val.l.vals);
        if (cx_bencListSize(&list) != static_cast<size_t>(kCount))
            state.SkipWithError("wrong size");
        cx_bencFree(&list);
    }
}

void BM_ListAddGrowing(benchmark::State& state) {
    BuildList(state, false);
}
void BM_ListAddReserved(benchmark::State& state) {
    BuildList(state, true);
}
BENCHMARK(BM_ListAddGrowing)->Repetitions(9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListAddReserved)->Repetitions(9)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console report, keeping the medians for the ratio.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    MedianReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

}  // namespace

// Runs both benchmarks and prints their medians and the ratio under the label.
void RunAndCompare(const char* label) {
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double growing = reporter.medians["BM_ListAddGrowing"];
    const double reserved = reporter.medians["BM_ListAddReserved"];
    if (growing > 0 && reserved > 0)
        printf("%s: median growing %.2f ms, reserved %.2f ms, ratio growing/reserved %.2f\n", label,
               growing, reserved, growing / reserved);
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RunAndCompare("glibc malloc as it comes");
    // Both arrays from the heap, which is kept rather than trimmed between builds.
    if (mallopt(M_MMAP_THRESHOLD, 256 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, 512 << 20) == 1)
        RunAndCompare("mmap threshold fixed at 256 MiB");
    benchmark::Shutdown();
    return 0;
}
