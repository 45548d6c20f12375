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

// Keeps the median real time and that of the first run (seconds): the first run meets an
// allocator that has not yet grown its heap, the later ones reuse it.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    double medianSeconds = 0;
    double firstSeconds = -1;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const double seconds = run.GetAdjustedRealTime() / 1e3;  // in milliseconds
            if (run.aggregate_name == "median")
                medianSeconds = seconds;
            else if (run.aggregate_name.empty() && firstSeconds < 0)
                firstSeconds = seconds;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// libtorrent's torrent_info on the file, timed inside Python: the median and the first run.
bool libtorrentSeconds(double* median, double* first) {
    const std::string command = std::string("/usr/bin/python3 '") + BENCH_REFERENCE_SCRIPT + "' '" +
                                benchFile + "' " + std::to_string(kRepetitions);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return false;
    const bool ok = fscanf(pipe, "%lf %lf", median, first) == 2;
    pclose(pipe);
    return ok;
}

void printRow(const char* what, double ours, double theirs) {
    printf("  %-13s ours %8.1f ms   libtorrent %8.1f ms   ratio ours / libtorrent %6.3f\n", what,
           ours * 1e3, theirs * 1e3, theirs > 0 ? ours / theirs : 0.0);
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
    double theirMedian = 0;
    double theirFirst = 0;
    if (!libtorrentSeconds(&theirMedian, &theirFirst))
        fprintf(stderr, "libtorrent gave no figure\n");

    printf("\n.torrent of 1,000,000 pieces and 100,001 files (%.1f MB), %d runs each\n",
           static_cast<double>(std::filesystem::file_size(benchFile)) / 1e6, kRepetitions);
    printf("  ours: cx_ctorSetMetainfoFromFile + cx_torrentParse; libtorrent: torrent_info\n");
    printRow("median", reporter.medianSeconds, theirMedian);
    printRow("first run", reporter.firstSeconds, theirFirst);
    std::filesystem::remove_all(dir);
    benchmark::Shutdown();
    return 0;
}
