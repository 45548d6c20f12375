// Parsing a .torrent file of a million pieces and 100,000 files, from the file to cx_info, as
// the constructor and cx_torrentParse do it, against python3-libtorrent's torrent_info on the
// same file in the same run: prints both medians and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "libcorvex/metainfo.h"
#include "libcorvex/torrent-ctor.h"

namespace {

constexpr int kRepetitions = 7;

std::string benchFile;

void BM_cx_torrentParse_file(benchmark::State& state) {
    for (auto _ : state) {
        cx_ctor* ctor = cx_ctorNew(nullptr);
        cx_info inf{};
        if (cx_ctorSetMetainfoFromFile(ctor, benchFile.c_str()) != 0 ||
            cx_torrentParse(ctor, &inf) != CX_PARSE_OK)
            state.SkipWithError("the benchmark file does not parse");
        benchmark::DoNotOptimize(inf.hash);
        cx_metainfoFree(&inf);
        cx_ctorFree(ctor);
    }
}
BENCHMARK(BM_cx_torrentParse_file)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->UseRealTime();

// Keeps the median real time (seconds) of the run it reports.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    double medianSeconds = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.aggregate_name == "median")
                medianSeconds = run.GetAdjustedRealTime() / 1e3;  // reported in milliseconds
        ConsoleReporter::ReportRuns(runs);
    }
};

// The median of libtorrent's torrent_info on the file, timed inside Python; 0 on failure.
double libtorrentMedianSeconds() {
    const std::string command = std::string("/usr/bin/python3 '") + BENCH_REFERENCE_SCRIPT + "' '" +
                                benchFile + "' " + std::to_string(kRepetitions);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return 0;
    double seconds = 0;
    if (fscanf(pipe, "%lf", &seconds) != 1)
        seconds = 0;
    pclose(pipe);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    char templ[] = "/tmp/metainfo-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr)
        return 1;
    const std::string dir = templ;
    const std::string make =
        std::string("/usr/bin/python3 '") + MAKE_TORRENTS_SCRIPT + "' '" + dir + "' --only big";
    if (std::system(make.c_str()) != 0) {
        fprintf(stderr, "could not make the benchmark file (mktorrent, python3-libtorrent)\n");
        return 1;
    }
    benchFile = dir + "/bench-million-100k.torrent";

    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double theirs = libtorrentMedianSeconds();
    const double ours = reporter.medianSeconds;

    printf("\n.torrent of 1,000,000 pieces and 100,001 files (%.1f MB), median of %d runs each\n",
           static_cast<double>(std::filesystem::file_size(benchFile)) / 1e6, kRepetitions);
    printf("  cx_ctorSetMetainfoFromFile + cx_torrentParse: %8.1f ms\n", ours * 1e3);
    printf("  libtorrent torrent_info (python3-libtorrent): %8.1f ms\n", theirs * 1e3);
    if (theirs > 0)
        printf("  ratio ours / libtorrent:                      %8.3f\n", ours / theirs);
    else
        printf("  ratio: libtorrent gave no figure\n");
    std::filesystem::remove_all(dir);
    benchmark::Shutdown();
    return 0;
}
