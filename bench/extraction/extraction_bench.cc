// The extraction pass on a 1 GiB zip (the archive tool run as the user under nice, its output
// watched, the result moved into the output folder) against "7z x" of the same archive in the
// same run (also under "nice -n 10", as the pass runs it): prints the medians, the ratios and
// the bound the pass must keep (1.05 times the reference plus the poll interval). Lays out its own
// NAS root in a temporary folder; run as root. BENCH_EXTRACT_MB sets the size of the data (default
// 1024).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "nas/nas.h"
#include "task-library/complete.h"
#include "task-library/extract-run.h"
#include "task-library/extract.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRepetitions = 5;

std::string g_root;
std::string g_archive;

// Runs a program by its argument vector (the archive tool takes absolute paths here).
int Run(std::vector<const char*> argv) {
    argv.push_back(nullptr);
    return Nas_Run_Program(argv.data(), nullptr, 0);
}

void Write(const std::string& fixed, const std::string& text) {
    fs::create_directories(fs::path(g_root + fixed).parent_path());
    std::ofstream(g_root + fixed) << text;
}

// A NAS root with the user alice, volume 1 and the share Download holding the archive.
void Lay_Out(size_t megabytes) {
    char tmpl[] = "/tmp/bench-extraction-XXXXXX";
    g_root = mkdtemp(tmpl);
    chmod(g_root.c_str(), 0755);
    setenv("NAS_ROOT", g_root.c_str(), 1);
    Write("/etc/nas/users.json",
          R"({"users": [{"name": "alice", "uid": 1001, "gid": 100}], "administrators": []})");
    Write("/etc/nas/volumes.json", R"({"volumes": [{"id": 1, "readonly": false}]})");
    Write("/etc/nas/shares.json", R"({"shares": [{"name": "Download", "volume": 1,
        "path": "/volume1/Download", "permissions": {"*": "rw"}}]})");
    Write("/etc/nas.conf", "[Basic]\nCodePage = UTF-8\n");
    fs::create_directories(g_root + "/usr/builtin/bin");
    fs::create_symlink("/usr/bin/7z", g_root + "/usr/builtin/bin/7z");
    for (const char* folder : {"/usr/local/Vantorium/pelloran/tmp",
                               "/usr/local/Vantorium/pelloran/etc", "/var/lock", "/tmp"})
        fs::create_directories(g_root + folder);
    const std::string download = g_root + "/volume1/Download";
    fs::create_directories(download + "/data");
    chmod(download.c_str(), 0777);
    // Files of half random, half repeated bytes: the archive is neither stored nor trivial.
    std::mt19937_64 random(1);
    std::vector<char> block(1 << 20);
    for (size_t file = 0; file < megabytes / 64 + (megabytes % 64 != 0); ++file) {
        std::ofstream out(download + "/data/part" + std::to_string(file), std::ios::binary);
        for (size_t mb = 0; mb < 64 && file * 64 + mb < megabytes; ++mb) {
            for (size_t i = 0; i < block.size(); i += 8) {
                const uint64_t r = random();
                for (size_t k = 0; k < 8; ++k)
                    block[i + k] = (i / 4096) % 2 ? static_cast<char>(r >> (8 * k)) : 'z';
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    g_archive = "Data.zip";
    const std::string archive = download + "/" + g_archive;
    const std::string data = download + "/data";
    if (Run({"/usr/bin/7z", "a", "-tzip", "-mx1", "--", archive.c_str(), data.c_str()}) != 0) {
        fprintf(stderr, "making the archive failed\n");
        exit(1);
    }
    fs::remove_all(download + "/data");
    DEREV_Add_To_Complete_File(g_archive.c_str(), "/Download", "", download.c_str(), "1", "");
    DEREV_Set_Complete_Conf_Value_Bool(DEREV_KEY_MOVED, "1", 1);
}

json_object* Pass_List() {
    return json_tokener_parse(
        R"({"files": [{"id": 1, "title": "Data.zip", "owner": "alice", "percent": 1.0,
            "complete_time": 1, "is_extracted": 0, "is_done": 0, "enable_auto_extract": 1,
            "enable_auto_remove_after_complete": 0, "passwords": ""}]})");
}

void BM_Extraction_Pass(benchmark::State& state) {
    for (auto _ : state) {
        json_object* list = Pass_List();
        DEREV_Check_File_To_Extract(list);
        state.PauseTiming();
        json_object_put(list);
        if (!fs::exists(g_root + "/volume1/Download/Data/data/part0"))
            state.SkipWithError("the pass extracted nothing");
        fs::remove_all(g_root + "/volume1/Download/Data");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Extraction_Pass)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->UseRealTime();

// The reference, run as it is and also under "nice -n 10" as the pass runs it: on a busy
// machine the lower priority alone slows the tool down.
void Reference(benchmark::State& state, bool niced) {
    const std::string download = g_root + "/volume1/Download";
    const std::string archive = download + "/" + g_archive;
    const std::string output = "-o" + download + "/Reference";
    std::vector<const char*> argv = {"/usr/bin/7z", "x",  output.c_str(),
                                     "-aoa",        "--", archive.c_str()};
    if (niced)
        argv.insert(argv.begin(), {"/bin/nice", "-n", "10"});
    for (auto _ : state) {
        if (Run(argv) != 0)
            state.SkipWithError("7z x failed");
        state.PauseTiming();
        fs::remove_all(download + "/Reference");
        state.ResumeTiming();
    }
}
void BM_7z_x(benchmark::State& state) {
    Reference(state, false);
}
void BM_nice_7z_x(benchmark::State& state) {
    Reference(state, true);
}
BENCHMARK(BM_7z_x)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->UseRealTime();
BENCHMARK(BM_nice_7z_x)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->UseRealTime();

class Median_Reporter : public benchmark::ConsoleReporter {
public:
    double pass = 0;
    double reference = 0;
    double niced = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.aggregate_name == "median") {
                const std::string name = run.benchmark_name();
                const double seconds = run.GetAdjustedRealTime() / 1e3;
                if (name.find("Extraction_Pass") != std::string::npos)
                    pass = seconds;
                else if (name.find("nice") != std::string::npos)
                    niced = seconds;
                else
                    reference = seconds;
            }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const char* size = getenv("BENCH_EXTRACT_MB");
    const size_t megabytes = size != nullptr ? strtoul(size, nullptr, 10) : 1024;
    Lay_Out(megabytes);
    benchmark::Initialize(&argc, argv);
    Median_Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double bound = 1.05 * reporter.reference + DEREV_EXTRACT_POLL_MS / 1000.0;
    printf("\n%zu MiB of data: extraction pass median %.3f s, 7z x median %.3f s, ratio %.3f\n",
           megabytes, reporter.pass, reporter.reference,
           reporter.reference > 0 ? reporter.pass / reporter.reference : 0.0);
    printf("nice -n 10 7z x median %.3f s, ratio of the pass to it %.3f\n", reporter.niced,
           reporter.niced > 0 ? reporter.pass / reporter.niced : 0.0);
    printf("bound 1.05 x reference + %.0f s poll interval = %.3f s: %s\n",
           DEREV_EXTRACT_POLL_MS / 1000.0, bound, reporter.pass <= bound ? "kept" : "EXCEEDED");
    fs::remove_all(g_root);
    return 0;
}
