// The main of a fuzz target in the test build, in place of libFuzzer's: every input file named,
// or found in the folders named, runs once, then a bounded number of inputs mutated from them by
// a seeded generator, so that a run repeats itself. It takes libFuzzer's flags where they mean
// the same, so that `fuzz-NAME FILE` replays a crash input either way:
//
//   fuzz-NAME [-runs=N] [-seed=S] [-max_total_time=SECONDS] [-timeout=SECONDS]
//             [-artifact_prefix=PREFIX] PATH...
//
// -runs: mutated inputs after the files (default 0); -max_total_time: stop mutating after that
// many seconds (0: no limit); -timeout: one input longer than that is a hang (default 60). A
// mutated input that crashes, hangs or trips a sanitizer is written to PREFIX/crash-HASH first.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Present only when the program is built with a sanitizer.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

struct Options {
    unsigned long runs = 0;
    uint64_t seed = 1;
    double max_seconds = 0;
    unsigned timeout = 60;
    std::string artifact_prefix = "./";
    std::vector<std::string> paths;
};

struct Input {
    std::string name;
    std::vector<uint8_t> bytes;
};

// What runs now, for the crash report; written before each input, read by signal handlers.
struct Current {
    const uint8_t* data = nullptr;
    size_t size = 0;
    const char* file = nullptr;  // a file input: it exists already
    const char* base = nullptr;  // a mutated input: the file it was mutated from
};
Current g_current;
char g_prefix[4096];
char g_program[4096];
volatile sig_atomic_t g_reported = 0;

void say(const char* text) {
    ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
    (void)ignored;
}

// Async-signal-safe: builds PREFIX + "crash-" + 16 hex digits of the input's FNV-1a hash.
void artifactPath(char* out, size_t cap) {
    uint64_t hash = 1469598103934665603ull;
    for (size_t i = 0; i < g_current.size; ++i)
        hash = (hash ^ g_current.data[i]) * 1099511628211ull;
    size_t used = strnlen(g_prefix, cap - 24);
    memcpy(out, g_prefix, used);
    memcpy(out + used, "crash-", 6);
    used += 6;
    for (int shift = 60; shift >= 0; shift -= 4)
        out[used++] = "0123456789abcdef"[(hash >> shift) & 0xf];
    out[used] = '\0';
}

// Names the input that failed; a mutated one is written out first. Runs at most once, from a
// sanitizer's death callback or a signal handler, so it only uses async-signal-safe calls.
void reportCurrent() {
    if (g_reported)
        return;
    g_reported = 1;
    if (g_current.data == nullptr) {
        say("fuzz replay: the failure came after the inputs (a leak at exit?); rerun each file\n");
        return;
    }
    if (g_current.file != nullptr) {
        say("fuzz replay: failed on the input file ");
        say(g_current.file);
        say("\n");
        return;
    }
    char path[sizeof g_prefix + 32];
    artifactPath(path, sizeof path);
    say("fuzz replay: failed on a mutated input of ");
    say(g_current.base);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = fd >= 0 && write(fd, g_current.data, g_current.size) ==
                                  static_cast<ssize_t>(g_current.size);
    if (fd >= 0)
        close(fd);
    say(written ? "; written to " : "; could not write it to ");
    say(path);
    say("\nfuzz replay: replay it with: ");
    say(g_program);
    say(" ");
    say(path);
    say("\n");
}

void onFatalSignal(int signo) {
    reportCurrent();
    signal(signo, SIG_DFL);
    raise(signo);
}

void onTimeout(int) {
    say("fuzz replay: an input ran longer than -timeout (a hang)\n");
    reportCurrent();
    _exit(70);
}

// Signals a sanitizer handles itself keep its handler (its report is the better one).
void catchSignals() {
    if (__sanitizer_set_death_callback != nullptr)
        __sanitizer_set_death_callback(reportCurrent);
    for (int signo : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
        struct sigaction old {};
        if (sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
            signal(signo, onFatalSignal);
    }
    signal(SIGALRM, onTimeout);
}

bool parseNumber(const char* text, double* out) {
    char* end = nullptr;
    *out = strtod(text, &end);
    return end != text && *end == '\0' && *out >= 0;
}

bool parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.empty() || arg[0] != '-') {
            options->paths.push_back(arg);
            continue;
        }
        const size_t eq = arg.find('=');
        const std::string key = arg.substr(0, eq);
        const char* value = eq == std::string::npos ? "" : argv[i] + eq + 1;
        double number = 0;
        if (key == "-artifact_prefix" && eq != std::string::npos) {
            options->artifact_prefix = value;
        } else if (!parseNumber(value, &number)) {
            fprintf(stderr, "fuzz replay: %s needs a number that is not negative\n", arg.c_str());
            return false;
        } else if (key == "-runs") {
            options->runs = static_cast<unsigned long>(number);
        } else if (key == "-seed") {
            options->seed = static_cast<uint64_t>(number);
        } else if (key == "-max_total_time") {
            options->max_seconds = number;
        } else if (key == "-timeout") {
            options->timeout = static_cast<unsigned>(number);
        } else {
            fprintf(stderr, "fuzz replay: unknown option %s (this is not libFuzzer)\n", argv[i]);
            return false;
        }
    }
    return true;
}

bool readFile(const std::string& path, Input* input) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    input->name = path;
    input->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The regular files of a folder, by name (a run repeats itself), or the file itself.
bool collect(const std::string& path, std::vector<Input>* inputs) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "fuzz replay: cannot read %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    std::vector<std::string> files;
    if (S_ISDIR(st.st_mode)) {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
        if (!dir) {
            fprintf(stderr, "fuzz replay: cannot list %s: %s\n", path.c_str(), strerror(errno));
            return false;
        }
        while (const dirent* entry = readdir(dir.get())) {
            const std::string file = path + "/" + entry->d_name;
            struct stat fst {};
            if (entry->d_name[0] != '.' && stat(file.c_str(), &fst) == 0 && S_ISREG(fst.st_mode))
                files.push_back(file);
        }
        std::sort(files.begin(), files.end());
    } else {
        files.push_back(path);
    }
    for (const std::string& file : files) {
        Input input;
        if (!readFile(file, &input)) {
            fprintf(stderr, "fuzz replay: cannot read %s\n", file.c_str());
            return false;
        }
        inputs->push_back(std::move(input));
    }
    return true;
}

// The input in a heap block of exactly its size, so that a read past its end is caught.
void runOne(const std::vector<uint8_t>& bytes, unsigned timeout) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    g_current.data = copy.get();
    g_current.size = bytes.size();
    alarm(timeout);
    LLVMFuzzerTestOneInput(copy.get(), bytes.size());
    alarm(0);
    g_current = Current{};
}

// splitmix64: small, and the same sequence on every machine for one seed.
struct Random {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
};

// Bytes and numbers that parsers treat specially: bounds, delimiters of the formats fuzzed.
const uint8_t kBytes[] = {0,   1,   0x7f, 0x80, 0xff, 0xfe, '0', '9',  '-', ':',  'e',  'i',
                          'l', 'd', '{',  '}',  '[',  ']',  '"', '\\', '%', '\n', '\r', ' ',
                          '&', '=', '/',  '.',  '<',  '>',  ';', ',',  '+', '?',  '#',  '@'};
const char* const kNumbers[] = {"0",
                                "1",
                                "-1",
                                "255",
                                "65535",
                                "65536",
                                "2147483647",
                                "2147483648",
                                "4294967295",
                                "4294967296",
                                "-2147483649",
                                "9223372036854775807",
                                "18446744073709551616",
                                "99999999999999999999999"};

// Replaces the run of decimal digits at or after a random place with a number from the list.
void replaceNumber(std::vector<uint8_t>* b, Random* rng) {
    size_t at = rng->below(b->size());
    while (at < b->size() && !isdigit((*b)[at]))
        ++at;
    size_t end = at;
    while (end < b->size() && isdigit((*b)[end]))
        ++end;
    const char* number = kNumbers[rng->below(std::size(kNumbers))];
    b->erase(b->begin() + static_cast<long>(at), b->begin() + static_cast<long>(end));
    b->insert(b->begin() + static_cast<long>(at), number, number + strlen(number));
}

// One change of libFuzzer's kinds: bits, bytes, runs inserted, erased, copied or spliced in.
void mutateOnce(std::vector<uint8_t>* b, const std::vector<Input>& inputs, Random* rng) {
    const size_t size = b->size();
    const size_t at = rng->below(size + 1);
    const size_t len = 1 + rng->below(std::min<size_t>(size + 1, 64));
    switch (rng->below(9)) {
        case 0:
            if (size > 0)
                (*b)[rng->below(size)] ^= static_cast<uint8_t>(1u << rng->below(8));
            break;
        case 1:
            if (size > 0)
                (*b)[rng->below(size)] = static_cast<uint8_t>(rng->next());
            break;
        case 2:
            if (size > 0)
                (*b)[rng->below(size)] = kBytes[rng->below(sizeof kBytes)];
            break;
        case 3:
            b->insert(b->begin() + static_cast<long>(at), len, kBytes[rng->below(sizeof kBytes)]);
            break;
        case 4:
            if (at < size)
                b->erase(b->begin() + static_cast<long>(at),
                         b->begin() + static_cast<long>(std::min(size, at + len)));
            break;
        case 5: {
            const size_t from = rng->below(size);
            const size_t n = std::min(len, size - from);
            const std::vector<uint8_t> run(b->begin() + static_cast<long>(from),
                                           b->begin() + static_cast<long>(from + n));
            b->insert(b->begin() + static_cast<long>(at), run.begin(), run.end());
            break;
        }
        case 6: {
            const std::vector<uint8_t>& other = inputs[rng->below(inputs.size())].bytes;
            const size_t from = rng->below(other.size());
            const size_t n = std::min<size_t>(1 + rng->below(256), other.size() - from);
            b->insert(b->begin() + static_cast<long>(at), other.begin() + static_cast<long>(from),
                      other.begin() + static_cast<long>(from + n));
            break;
        }
        case 7:
            replaceNumber(b, rng);
            break;
        default:
            b->resize(at);
            break;
    }
}

void runMutations(const Options& options, const std::vector<Input>& inputs, size_t max_len) {
    Random rng{options.seed};
    const auto start = std::chrono::steady_clock::now();
    unsigned long done = 0;
    for (; done < options.runs; ++done) {
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        if (options.max_seconds > 0 && spent.count() >= options.max_seconds)
            break;
        const Input& base = inputs[rng.below(inputs.size())];
        std::vector<uint8_t> bytes = base.bytes;
        for (size_t n = 1 + rng.below(4); n > 0; --n)
            mutateOnce(&bytes, inputs, &rng);
        if (bytes.size() > max_len)
            bytes.resize(max_len);
        g_current.base = base.name.c_str();
        runOne(bytes, options.timeout);
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    fprintf(stderr, "fuzz replay: %lu mutated input(s) (seed %llu) in %.1f s%s\n", done,
            static_cast<unsigned long long>(options.seed), spent.count(),
            done < options.runs ? ", stopped by -max_total_time" : "");
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, &options))
        return 2;
    snprintf(g_prefix, sizeof g_prefix, "%s", options.artifact_prefix.c_str());
    snprintf(g_program, sizeof g_program, "%s", argv[0]);
    catchSignals();

    std::vector<Input> inputs;
    for (const std::string& path : options.paths)
        if (!collect(path, &inputs))
            return 2;
    size_t max_len = 4096;
    for (const Input& input : inputs) {
        max_len = std::max(max_len, input.bytes.size());
        g_current.file = input.name.c_str();
        runOne(input.bytes, options.timeout);
    }
    fprintf(stderr, "fuzz replay: %zu input file(s) of %zu path(s)\n", inputs.size(),
            options.paths.size());
    if (options.runs > 0) {
        if (inputs.empty())
            inputs.push_back(Input{"(empty input)", {}});
        runMutations(options, inputs, max_len);
    }
    return 0;
}
