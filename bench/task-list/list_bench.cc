// The merged task list for many torrents (sorted by name, first page of 50) against jq sorting
// and slicing the same records, in CPU time: the list's process (RPC client, conversion, sort,
// walk, texts) against the jq child. Lays out its own NAS root with the scripted RPC server in a
// network namespace of its own; run as root. BENCH_TORRENTS sets the count (default 10000).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libcorvex/variant-interface.h"
#include "nas/nas.h"
#include "task-library/formatters.h"
#include "task-library/rpc-dispatch.h"
#include "task-library/task-list.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRepetitions = 9;
constexpr int kPage = 50;

// Empty until Lay_Out fills it. Paths are built by plain concatenation, so a Write before that
// point would land in the machine's real /etc.
std::string g_root;
std::string g_records;  // the daemon's reply, for jq

void Write(const std::string& fixed, const std::string& text) {
    fs::create_directories(fs::path(g_root + fixed).parent_path());
    std::ofstream(g_root + fixed) << text;
}

// Moves the process into a new network namespace, where loopback exists but starts down, and
// brings it up. This has to come before the server starts, because a child inherits the namespace
// its parent is in at the fork.
bool Own_Loopback() {
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the current flags first so that IFF_UP is added to them instead of replacing them. The
    // comma expression then yields the result of the second ioctl, and a failure at any step
    // leaves up false.
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP),
                     ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0)
        close(fd);
    return up;
}

// Torrents of two users with names in no particular order and every status.
std::string Torrents(int count) {
    std::string out = "[";
    char record[768];
    for (int i = 0; i < count; ++i) {
        // The product wraps at 32 bits before the modulo, which scatters the keys but gives the
        // same ones on every run: i = 1 gives 427799 and i = 2 gives 901187. Both sides therefore
        // sort the same shuffled input each time.
        const unsigned key = (static_cast<unsigned>(i) * 2654435761u) % 1000003u;
        // The other fields derive from i and key, so i = 1 becomes "music Release 0427799", owned
        // by bob, with percentDone 0.372. Status skips 5: i % 7 of 5 and of 6 both give 6. An odd
        // key gets a doneDate, an even one 0. snprintf cuts a record at 767 characters, which
        // would break the JSON, so added fields must fit the buffer.
        snprintf(record, sizeof record,
                 R"(%s{"id": %d, "name": "%s Release %07u", "user-name": "%s",)"
                 R"( "queuePosition": %d, "percentDone": %.3f, "rateDownload": %d,)"
                 R"( "rateUpload": %d, "eta": %d, "status": %d, "error": 0, "doneDate": %d,)"
                 R"( "downloadDir": "/volume1/Download", "uploadRatio": 0.5,)"
                 R"( "files": [{"length": %u}], "fileStats": [{"wanted": true}]})",
                 i == 0 ? "" : ", ", i + 1, i % 3 == 0 ? "Linux" : (i % 3 == 1 ? "music" : "Docs"),
                 key, i % 2 == 0 ? "alice" : "bob", i, (key % 1001) / 1000.0, key % 5000, key % 700,
                 key % 9000, (i % 7 == 5) ? 6 : i % 7, key % 2 ? 1700000000 + i : 0, key * 1024u);
        out += record;
    }
    return out + "]";
}

void Lay_Out(int count) {
    char tmpl[] = "/tmp/bench-task-list-XXXXXX";
    g_root = mkdtemp(tmpl);
    // mkdtemp creates the directory with mode 0700; this lets other users traverse it.
    chmod(g_root.c_str(), 0755);
    setenv("NAS_ROOT", g_root.c_str(), 1);
    Write("/etc/nas/users.json", R"({"users": [{"name": "admin", "uid": 0, "gid": 0},
        {"name": "alice", "uid": 1001, "gid": 100}, {"name": "bob", "uid": 1002, "gid": 100}],
        "administrators": ["admin"]})");
    Write("/etc/nas/volumes.json", R"({"volumes": [{"id": 1, "readonly": false}]})");
    Write("/etc/nas/shares.json", R"({"shares": [{"name": "Download", "volume": 1,
        "permissions": {"*": "rw"}}]})");
    for (const char* folder :
         {"/usr/local/Vantorium/pelloran/bin", "/usr/local/Vantorium/pelloran/tmp", "/var/lock",
          "/var/run", "/tmp/scripted-rpc", "/volume1/Download"})
        fs::create_directories(g_root + folder);
    Write("/usr/local/Vantorium/pelloran/etc/plugin.conf.d/curl-download.json",
          R"({"download-id-seq": 0, "download-tasks": []})");
    // One string feeds both the server's scripted reply and the file jq reads, so the two sides
    // work on identical records.
    const std::string torrents = Torrents(count);
    Write("/tmp/scripted-rpc/control.json",
          R"({"replies": {"torrent-get": {"torrents": )" + torrents +
              R"(}, "session-get": {"alt-speed-enabled": false}}})");
    g_records = g_root + "/records.json";
    std::ofstream(g_records) << R"({"result": "success", "tag": 6, "arguments": {"torrents": )"
                             << torrents << "}}";
    fs::copy_file(PELLORAN_SCRIPTED_SERVER, g_root + "/usr/local/Vantorium/pelloran/bin/corvexd");
    chmod((g_root + "/usr/local/Vantorium/pelloran/bin/corvexd").c_str(), 0755);
    // Comes last, once NAS_ROOT, the configuration, the scripted replies and the server binary are
    // in place.
    Cx_Start_Corvex_If_Absent();
}

// Adds user and system time. With RUSAGE_CHILDREN, the kernel counts only children that have
// already been waited for.
double Cpu_Seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_Task_List(benchmark::State& state) {
    for (auto _ : state) {
        const double before = Cpu_Seconds(RUSAGE_SELF);
        cx_benc* reply = nullptr;
        const int rc = DEREV_Torrent_Get_List(&reply, "all", "name", "asc", "", 0, 0, kPage);
        // Taken before the reply is checked and freed, so neither is counted. The server's own CPU
        // time is left out too, since it is a separate process.
        const double used = Cpu_Seconds(RUSAGE_SELF) - before;
        cx_benc* files = nullptr;
        // Demands a full page, so a BENCH_TORRENTS below 50 reports an error instead of a time.
        if (rc != 0 || reply == nullptr || !cx_bencDictFindList(reply, "files", &files) ||
            cx_bencListSize(files) != static_cast<size_t>(kPage))
            state.SkipWithError("the list failed");
        cx_bencFree(reply);
        free(reply);
        state.SetIterationTime(used);
    }
}
// Each repetition is a single call, giving nine samples for the median. UseManualTime makes the
// library report the CPU seconds passed to SetIterationTime instead of elapsed time.
BENCHMARK(BM_Task_List)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->UseManualTime();

void BM_Jq_Sort_Slice(benchmark::State& state) {
    const std::string program =
        ".arguments.torrents | sort_by(.name | ascii_downcase) | .[0:" + std::to_string(kPage) +
        "]";
    for (auto _ : state) {
        // The difference covers jq's whole life after the fork, including its startup and the
        // parsing of the records file.
        const double before = Cpu_Seconds(RUSAGE_CHILDREN);
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0)
                dup2(null, STDOUT_FILENO);
            execl("/usr/bin/jq", "jq", "-c", program.c_str(), g_records.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit skips the exit handlers and stdio buffers
            // inherited from the parent, and 127 makes the status check below report the failure.
            _exit(127);
        }
        int status = 0;
        // Must precede the second Cpu_Seconds call, as jq's usage joins RUSAGE_CHILDREN only once
        // it is reaped.
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("jq failed");
        state.SetIterationTime(Cpu_Seconds(RUSAGE_CHILDREN) - before);
    }
}
BENCHMARK(BM_Jq_Sort_Slice)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->UseManualTime();

// Ends the server by its pid, as it logged its start, and removes the NAS root.
void Stop_Server() {
    std::ifstream starts(g_root + "/tmp/scripted-rpc/starts.log");
    for (std::string word, pid; starts >> word >> pid;) {
        // Requiring a pid above 1 keeps unparsable text, which atoi turns into 0, from signalling
        // the whole process group, and also spares init. Each logged start is killed, so a
        // restarted server is covered.
        if (word == "start" && atoi(pid.c_str()) > 1)
            kill(atoi(pid.c_str()), SIGKILL);
        // Drops the rest of the line so that the next read begins at a new entry's first word.
        std::getline(starts, word);
    }
    fs::remove_all(g_root);
}

class Median_Reporter : public benchmark::ConsoleReporter {
public:
    double list = 0;
    double jq = 0;
    // Picks the median out of the aggregate rows, in milliseconds as set by Unit, then passes all
    // runs on so the usual table still prints. A benchmark that was filtered out leaves its field
    // at 0.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.aggregate_name != "median")
                continue;
            const double ms = run.GetAdjustedRealTime();
            (run.benchmark_name().find("Task_List") != std::string::npos ? list : jq) = ms;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (!Own_Loopback()) {
        fprintf(stderr, "needs root: a network namespace of its own for the server's port\n");
        return 1;
    }
    const char* count_text = getenv("BENCH_TORRENTS");
    const int count = count_text != nullptr ? atoi(count_text) : 10000;
    Cx_Init_Formatter();
    Lay_Out(count);
    // Handled before benchmark::Initialize, so the library never sees this option.
    if (argc == 3 && strcmp(argv[1], "--once") == 0) {
        // One list and a copy of the records, for instruction counts under callgrind
        // (instructions.sh).
        fs::copy_file(g_records, argv[2], fs::copy_options::overwrite_existing);
        cx_benc* reply = nullptr;
        const int rc = DEREV_Torrent_Get_List(&reply, "all", "name", "asc", "", 0, 0, kPage);
        cx_bencFree(reply);
        free(reply);
        Stop_Server();
        return rc == 0 ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    Median_Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A ratio below 1 means the list used less CPU than jq: 12 ms against 48 ms prints 0.25.
    // Without a jq median it prints 0.00 instead of dividing by zero.
    printf(
        "\n%d torrents, sorted by name, page of %d: list median %.1f ms CPU, jq median %.1f ms "
        "CPU, ratio %.2f\n",
        count, kPage, reporter.list, reporter.jq,
        reporter.jq > 0 ? reporter.list / reporter.jq : 0.0);
    Stop_Server();
    return 0;
}
