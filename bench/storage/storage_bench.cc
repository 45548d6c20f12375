// Storage speed beside its references, in one run (medians of --reps runs and their ratio):
// verification of a multi-file torrent from the page cache against "openssl speed -evp sha1" on
// one core, and from a cold cache (caches dropped, which needs root) against "sha1sum" of the
// same files; writing a torrent of 16 KiB blocks through the block cache (pieces in order and
// in random order, ending with the cache written and the files synced as a resume save does)
// against "dd bs=16k conv=fdatasync" to the same file system; and 1,000 resume saves (each
// synced and renamed) against "cp" of the same bytes 1,000 times followed by "sync".
// bench-storage [--dir DIR] [--verify-gib N] [--write-gib N] [--reps N]
#include <errno.h>
#include <event2/buffer.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "libcorvex/bencode.h"
#include "libcorvex/cache.h"
#include "libcorvex/crypto.h"
#include "libcorvex/fdlimit.h"
#include "libcorvex/resume.h"
#include "libcorvex/session-settings.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"

namespace {

constexpr uint32_t kPiece = 1 << 20;
constexpr uint32_t kBlock = 16384;

struct Options {
    std::string dir = "/var/tmp/bench-storage";
    double verifyGiB = 4;
    double writeGiB = 2;
    int reps = 3;
    double progressGiB = 0.25;   // the progress-save download
    double progressRateMiB = 4;  // its rate as the clock runs
    double speedup = 5;          // how much faster the bench runs it
    std::string only;            // "progress" or "write": that part alone
};

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The bytes of a piece: a fast generator seeded by the piece index.
void pieceBytes(uint32_t piece, std::vector<uint8_t>* out, size_t len) {
    out->resize(len);
    uint64_t x = 0x9e3779b97f4a7c15ull ^ (static_cast<uint64_t>(piece) * 0xbf58476d1ce4e5b9ull);
    for (size_t i = 0; i + 8 <= len; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(out->data() + i, &x, 8);
    }
}

// Metainfo of files "name/fileN.bin" of the given sizes over pieces from pieceBytes (every
// piece the bytes of piece 0 when samePieces); writes the files under dataDir when it is not
// empty.
std::string makeTorrent(const std::string& name, const std::vector<uint64_t>& sizes,
                        const std::string& dataDir, bool samePieces = false) {
    uint64_t total = 0;
    for (uint64_t s : sizes)
        total += s;
    const uint32_t pieces = static_cast<uint32_t>((total + kPiece - 1) / kPiece);
    std::string hashes;
    std::vector<uint8_t> buf;
    std::vector<FILE*> files;
    if (!dataDir.empty()) {
        std::filesystem::create_directories(dataDir + "/" + name);
        for (size_t i = 0; i < sizes.size(); ++i)
            files.push_back(
                fopen((dataDir + "/" + name + "/file" + std::to_string(i) + ".bin").c_str(), "wb"));
    }
    size_t file = 0;
    uint64_t leftInFile = sizes.empty() ? 0 : sizes[0];
    for (uint32_t p = 0; p < pieces; ++p) {
        const size_t len =
            static_cast<size_t>(std::min<uint64_t>(kPiece, total - uint64_t{p} * kPiece));
        pieceBytes(samePieces ? 0 : p, &buf, len);
        uint8_t h[20];
        cx_sha1(h, buf.data(), static_cast<int>(len), static_cast<void*>(nullptr));
        hashes.append(reinterpret_cast<const char*>(h), 20);
        for (size_t at = 0; !files.empty() && at < len;) {
            while (leftInFile == 0)
                leftInFile = sizes[++file];
            const size_t n = static_cast<size_t>(std::min<uint64_t>(leftInFile, len - at));
            if (fwrite(buf.data() + at, 1, n, files[file]) != n)
                perror("fwrite");
            at += n;
            leftInFile -= n;
        }
    }
    for (FILE* f : files)
        fclose(f);
    cx_benc top;
    cx_bencInitDict(&top, 2);
    cx_bencDictAddStr(&top, "announce", "http://127.0.0.1:1/announce");
    cx_benc* info = cx_bencDictAddDict(&top, "info", 4);
    cx_benc* list = cx_bencDictAddList(info, "files", sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        cx_benc* d = cx_bencListAddDict(list, 2);
        cx_bencDictAddInt(d, "length", static_cast<int64_t>(sizes[i]));
        cx_benc* path = cx_bencDictAddList(d, "path", 1);
        cx_bencListAddStr(path, ("file" + std::to_string(i) + ".bin").c_str());
    }
    cx_bencDictAddStr(info, "name", name.c_str());
    cx_bencDictAddInt(info, "piece length", kPiece);
    cx_bencDictAddRaw(info, "pieces", hashes.data(), hashes.size());
    int len = 0;
    char* text = cx_bencToStr(&top, CX_FMT_BENC, &len);
    std::string out(text, static_cast<size_t>(len));
    cx_free(text);
    cx_bencFree(&top);
    return out;
}

cx_session* startSession(const std::string& config) {
    cx_benc settings;
    cx_bencInitDict(&settings, 0);
    cx_sessionLoadSettings(&settings, config.c_str(), "bench-storage");
    cx_bencDictAddBool(&settings, CX_PREFS_KEY_DHT_ENABLED, false);
    cx_bencDictAddBool(&settings, CX_PREFS_KEY_LPD_ENABLED, false);
    cx_bencDictAddBool(&settings, CX_PREFS_KEY_PORT_FORWARDING, false);
    cx_bencDictAddInt(&settings, CX_PREFS_KEY_PEER_PORT, 51999);
    cx_session* s = cx_sessionInit("bench-storage", config.c_str(), false, &settings);
    cx_bencFree(&settings);
    return s;
}

cx_torrent* addTorrent(cx_session* s, const std::string& metainfo, const std::string& dir) {
    cx_ctor* ctor = cx_ctorNew(s);
    cx_ctorSetMetainfo(ctor, reinterpret_cast<const uint8_t*>(metainfo.data()), metainfo.size());
    cx_ctorSetDownloadDir(ctor, CX_FORCE, dir.c_str());
    cx_ctorSetPaused(ctor, CX_FORCE, true);
    cx_torrent* tor = cx_torrentNew(ctor, nullptr);
    cx_ctorFree(ctor);
    return tor;
}

struct Probe {
    cx_torrent* tor;
    bool idle;
    int have;
};

void probe(void* v) {
    auto* p = static_cast<Probe*>(v);
    cx_torrentLock(p->tor);
    p->idle = p->tor->verifyState == CX_VERIFY_NONE;
    p->have = 0;
    for (cx_piece_index_t i = 0; i < p->tor->info.pieceCount; ++i)
        p->have += cx_cpPieceIsComplete(&p->tor->completion, i);
    cx_torrentUnlock(p->tor);
}

// Verifies and waits; seconds taken, and the pieces found into *have.
double timeVerify(cx_session* s, cx_torrent* tor, int* have) {
    Probe p{tor, false, 0};
    const auto t0 = std::chrono::steady_clock::now();
    cx_torrentVerify(tor);
    do {
        usleep(2000);
        cx_sessionRunAndWait(s, probe, &p);
    } while (!p.idle);
    *have = p.have;
    return seconds(t0);
}

double opensslSha1Bps() {
    FILE* f = popen("openssl speed -evp sha1 -bytes 131072 -seconds 3 -mr 2>/dev/null", "r");
    if (f == nullptr)
        return 0;
    char line[256];
    double bps = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        const char* at = strstr(line, "+F:");
        const char* colon = at != nullptr ? strrchr(line, ':') : nullptr;
        if (colon != nullptr)
            bps = atof(colon + 1);
    }
    pclose(f);
    return bps;
}

struct Feed {
    cx_torrent* tor;
    std::vector<uint32_t> order;
    int err;
    const std::vector<uint8_t>* samePiece;  // the bytes of every piece, made before the clock runs
    double eventCpu;                        // CPU seconds of the event thread alone
    double seconds;                         // from the first block to the files synced
};

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Memory blocks are read into, as the peer wire reads a socket: 256 KiB at a time, shared by the
// blocks copied into it, and used again once every one of them is let go of (a few kept spare).
struct ReadMemory {
    std::atomic<int> refs{0};
    size_t used = 0;
    uint8_t data[262144];
};

struct ReadMemoryPool {
    std::mutex lock;
    std::vector<ReadMemory*> spare;
    ~ReadMemoryPool() {
        for (ReadMemory* m : spare)
            delete m;
    }
} readMemoryPool;

ReadMemory* readMemoryNew() {
    ReadMemory* m = nullptr;
    {
        std::lock_guard<std::mutex> guard(readMemoryPool.lock);
        if (!readMemoryPool.spare.empty()) {
            m = readMemoryPool.spare.back();
            readMemoryPool.spare.pop_back();
        }
    }
    if (m == nullptr)
        m = new ReadMemory;
    m->refs = 1;
    m->used = 0;
    return m;
}

void readMemoryUnref(ReadMemory* m) {
    if (m->refs.fetch_sub(1) != 1)
        return;
    std::lock_guard<std::mutex> guard(readMemoryPool.lock);
    if (readMemoryPool.spare.size() < 8)
        readMemoryPool.spare.push_back(m);
    else
        delete m;
}

void blockLetGo(const void*, size_t, void* m) {
    readMemoryUnref(static_cast<ReadMemory*>(m));
}

// Copies n bytes into read memory (*at, replaced when full) and adds them to `in` by reference.
int readBlock(ReadMemory** at, const uint8_t* bytes, uint32_t n, evbuffer* in) {
    if (*at == nullptr || (*at)->used + n > sizeof((*at)->data)) {
        if (*at != nullptr)
            readMemoryUnref(*at);
        *at = readMemoryNew();
    }
    ReadMemory* m = *at;
    memcpy(m->data + m->used, bytes, n);
    ++m->refs;
    if (evbuffer_add_reference(in, m->data + m->used, n, blockLetGo, m) != 0) {
        --m->refs;
        return ENOMEM;
    }
    m->used += n;
    return 0;
}

// Every piece of the order, block by block, the way the peer wire hands blocks over (copied into
// read memory, then into the cache by reference), then counted (a completed piece's check goes to
// the hashing threads); then every check is waited for.
void feedPieces(void* v) {
    auto* f = static_cast<Feed*>(v);
    std::vector<uint8_t> buf;
    evbuffer* in = evbuffer_new();
    ReadMemory* memory = nullptr;
    for (uint32_t p : f->order) {
        const uint32_t len = cx_torPieceCountBytes(f->tor, p);
        if (f->samePiece == nullptr)
            pieceBytes(p, &buf, len);
        const uint8_t* bytes = f->samePiece != nullptr ? f->samePiece->data() : buf.data();
        for (uint32_t off = 0; off < len; off += kBlock) {
            const uint32_t n = std::min(kBlock, len - off);
            int err = readBlock(&memory, bytes + off, n, in);
            if (err == 0)
                err = cx_torrentWriteBlock(f->tor, p, off, n, in);
            if (err == 0)
                cx_torrentBlockArrived(f->tor, _cx_block(f->tor, p, off));
            evbuffer_drain(in, evbuffer_get_length(in));
            if (f->err == 0)
                f->err = err;
        }
    }
    if (memory != nullptr)
        readMemoryUnref(memory);
    evbuffer_free(in);
    cx_cacheFinishChecks(f->tor->session->cache, f->tor->session);
}

// Every piece, block by block, then the cache written and the files synced.
void feedAll(void* v) {
    auto* f = static_cast<Feed*>(v);
    const double cpu0 = threadCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    feedPieces(f);
    if (f->err == 0)
        f->err = cx_cacheFlushTorrent(f->tor->session->cache, f->tor);
    if (f->err == 0)
        f->err = cx_fdTorrentSync(f->tor->session, f->tor->uniqueId);
    f->eventCpu = threadCpuSeconds() - cpu0;
    f->seconds = seconds(t0);
}

double cpuSeconds(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Seconds dd took, and the CPU seconds it used into *cpu.
double ddSeconds(const std::string& path, uint64_t bytes, double* cpu) {
    const std::string cmd = "dd if=/dev/zero of='" + path +
                            "' bs=16k count=" + std::to_string(bytes / kBlock) +
                            " conv=fdatasync status=none";
    const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    if (system(cmd.c_str()) != 0)
        return 0;
    const double s = seconds(t0);
    *cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
    std::filesystem::remove(path);
    return s;
}

bool dropCaches() {
    sync();
    FILE* f = fopen("/proc/sys/vm/drop_caches", "w");
    if (f == nullptr)
        return false;
    const bool ok = fputs("3\n", f) >= 0;
    return fclose(f) == 0 && ok;
}

struct Saves {
    cx_torrent* tor;
    int count;
};

void saveMany(void* v) {
    auto* sv = static_cast<Saves*>(v);
    for (int i = 0; i < sv->count; ++i) {
        cx_torrentSetDirty(sv->tor);
        cx_torrentSave(sv->tor);
    }
}

void report(const char* what, double ours, const char* ref, double theirs);

// 1,000 saves of the torrent's resume file against cp of its bytes 1,000 times and a sync.
void resumeSaves(cx_session* s, cx_torrent* tor, const Options& o) {
    std::vector<double> ours;
    std::vector<double> ref;
    const std::string resumeDir = o.dir + "/config/resume";
    for (int r = 0; r < o.reps; ++r) {
        Saves sv{tor, 1000};
        auto t0 = std::chrono::steady_clock::now();
        cx_sessionRunAndWait(s, saveMany, &sv);
        ours.push_back(seconds(t0));
        std::string file;
        for (const auto& e : std::filesystem::directory_iterator(resumeDir))
            file = e.path().string();
        const std::string copies = o.dir + "/copies";
        std::filesystem::create_directories(copies);
        const std::string cmd = "i=0; while [ $i -lt 1000 ]; do cp '" + file + "' '" + copies +
                                "/'$i; i=$((i+1)); done; sync";
        t0 = std::chrono::steady_clock::now();
        if (system(cmd.c_str()) == 0)
            ref.push_back(seconds(t0));
        std::error_code ec;
        std::filesystem::remove_all(copies, ec);
    }
    const double size = static_cast<double>(
        std::filesystem::file_size(std::filesystem::directory_iterator(resumeDir)->path()));
    printf("%-38s %8.3f s     %-28s %8.3f s     ratio %.2f (resume file %.0f bytes)\n",
           "1,000 resume saves", median(ours), "cp x1000 + sync", median(ref),
           median(ref) / median(ours), size);
}

// What the process used so far: CPU seconds of all its threads and bytes it sent to storage.
struct Usage {
    double cpu;
    double written;
};

Usage usageNow() {
    Usage u{cpuSeconds(RUSAGE_SELF), 0};
    FILE* f = fopen("/proc/self/io", "r");
    char line[128];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, "write_bytes:", 12) == 0)
            u.written = atof(line + 12);
    if (f != nullptr)
        fclose(f);
    return u;
}

void noop(void*) {}

struct ProgressRun {
    double cpuPerGiB;
    double mbPerGiB;
    double savesPerGiB;
    double worstPieceMs;  // the longest a piece waited for the event thread
};

// A download fed at a pace, piece by piece, then stopped (which saves); the torrent's progress
// saved every period seconds (0: only at the stop).
ProgressRun progressRun(cx_session* s, const Options& o, int run, int periodSecs) {
    const uint64_t bytes = static_cast<uint64_t>(o.progressGiB * (1ull << 30));
    const std::string name = "progress" + std::to_string(run);
    cx_torrent* tor = addTorrent(s, makeTorrent(name, {bytes}, ""), o.dir + "/data");
    int unused = 0;
    timeVerify(s, tor, &unused);
    cx_sessionSetProgressSaveSecs(s, periodSecs);
    char* base = cx_metainfoGetBasename(&tor->info);
    const std::string resume = o.dir + "/config/resume/" + base + ".resume";
    cx_free(base);
    struct stat st {};
    stat(resume.c_str(), &st);
    ino_t inode = st.st_ino;
    int saves = 0;
    double worst = 0;
    const double paceBps = o.progressRateMiB * (1 << 20) * o.speedup;
    const Usage u0 = usageNow();
    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t p = 0; p < tor->info.pieceCount; ++p) {
        Feed f{tor, {p}, 0, nullptr, 0, 0};
        const auto fed = std::chrono::steady_clock::now();
        cx_sessionRunAndWait(s, feedPieces, &f);
        worst = std::max(worst, seconds(fed) * 1000);
        if (stat(resume.c_str(), &st) == 0 && st.st_ino != inode) {
            inode = st.st_ino;
            ++saves;
        }
        const double due = static_cast<double>(p + 1) * kPiece / paceBps;
        const double ahead = due - seconds(t0);
        if (ahead > 0)
            usleep(static_cast<useconds_t>(ahead * 1e6));
    }
    cx_torrentStop(tor);
    cx_sessionRunAndWait(s, noop, nullptr);  // after the stop's save
    const Usage u1 = usageNow();
    cx_torrentRemove(tor, true, nullptr);
    cx_sessionRunAndWait(s, noop, nullptr);
    const double gib = static_cast<double>(bytes) / (1ull << 30);
    return {(u1.cpu - u0.cpu) / gib, (u1.written - u0.written) / 1e6 / gib, (saves + 1) / gib,
            worst};
}

// Progress saved every few seconds against saved only at the stop (as the timed save, every
// 360 s, does for any download shorter than that): CPU and bytes written per GiB downloaded.
// The clock runs speedup times faster: pieces come that much faster and the period is that
// much shorter, so saves per GiB and data written between saves are those of the real rate.
void progressSaves(cx_session* s, const Options& o) {
    const int period =
        std::max(1, static_cast<int>(static_cast<double>(CX_PROGRESS_SAVE_SECS) / o.speedup));
    std::vector<ProgressRun> before;
    std::vector<ProgressRun> after;
    for (int r = 0; r < o.reps; ++r) {
        before.push_back(progressRun(s, o, 2 * r, 0));
        after.push_back(progressRun(s, o, 2 * r + 1, period));
    }
    auto med = [](const std::vector<ProgressRun>& runs, double ProgressRun::*field) {
        std::vector<double> v;
        for (const ProgressRun& run : runs)
            v.push_back(run.*field);
        return median(v);
    };
    printf("progress saves, %.2f GiB at %.1f MiB/s (run %.0fx faster, saved every %d s):\n",
           o.progressGiB, o.progressRateMiB, o.speedup, period);
    printf("  %-26s %10s %10s %10s %14s\n", "", "CPU s/GiB", "MB/GiB", "saves/GiB",
           "worst piece ms");
    for (const auto* runs : {&before, &after})
        printf("  %-26s %10.2f %10.1f %10.1f %14.1f\n",
               runs == &before ? "saved at the stop only" : "progress saves",
               med(*runs, &ProgressRun::cpuPerGiB), med(*runs, &ProgressRun::mbPerGiB),
               med(*runs, &ProgressRun::savesPerGiB), med(*runs, &ProgressRun::worstPieceMs));
    printf(
        "  ratio (progress saves / stop only): CPU %.3f, bytes written %.3f\n",
        med(after, &ProgressRun::cpuPerGiB) / med(before, &ProgressRun::cpuPerGiB),
        med(after, &ProgressRun::mbPerGiB) / std::max(1e-9, med(before, &ProgressRun::mbPerGiB)));
}

void report(const char* what, double ours, const char* ref, double theirs) {
    printf("%-38s %8.1f MB/s   %-28s %8.1f MB/s   ratio %.2f\n", what, ours / 1e6, ref,
           theirs / 1e6, theirs > 0 ? ours / theirs : 0);
}

// Verification of 20 files from the page cache (and a cold one), then the resume saves.
void verifyAndSaves(cx_session* s, const Options& o) {
    const uint64_t vBytes = static_cast<uint64_t>(o.verifyGiB * (1ull << 30));
    std::vector<uint64_t> sizes(20, vBytes / 20);
    const std::string meta = makeTorrent("verified", sizes, o.dir + "/data");
    cx_torrent* tor = addTorrent(s, meta, o.dir + "/data");
    int have = 0;
    timeVerify(s, tor, &have);  // the first pass also warms the page cache
    std::vector<double> ours;
    for (int r = 0; r < o.reps; ++r)
        ours.push_back(static_cast<double>(vBytes) / timeVerify(s, tor, &have));
    std::vector<double> ref;
    for (int r = 0; r < o.reps; ++r)
        ref.push_back(opensslSha1Bps());
    printf("verification: %u of %u pieces found\n", static_cast<unsigned>(have),
           static_cast<unsigned>(tor->info.pieceCount));
    report("verify (page cache)", median(ours), "openssl speed -evp sha1", median(ref));
    if (dropCaches()) {
        std::vector<double> cold;
        std::vector<double> sum;
        for (int r = 0; r < o.reps; ++r) {
            dropCaches();
            cold.push_back(static_cast<double>(vBytes) / timeVerify(s, tor, &have));
            dropCaches();
            const auto t0 = std::chrono::steady_clock::now();
            const std::string cmd = "sha1sum '" + o.dir + "/data/verified/'*.bin > /dev/null";
            if (system(cmd.c_str()) == 0)
                sum.push_back(static_cast<double>(vBytes) / seconds(t0));
        }
        report("verify (cold cache)", median(cold), "sha1sum (cold cache)",
               sum.empty() ? 0 : median(sum));
    } else {
        printf("verify (cold cache): not measured (caches cannot be dropped here)\n");
    }
    resumeSaves(s, tor, o);
    cx_torrentRemove(tor, true, nullptr);
}

// Writes through the block cache, pieces in order and in random order.
void blockWrites(cx_session* s, const Options& o) {
    const uint64_t wBytes = static_cast<uint64_t>(o.writeGiB * (1ull << 30));
    for (bool random : {false, true}) {
        std::vector<double> w;
        std::vector<double> d;
        std::vector<double> wCpu;  // CPU seconds a GiB, which a loaded machine moves less
        std::vector<double> dCpu;
        std::vector<double> eCpu;  // the event thread's share: what a second core cannot take
        const double gib = static_cast<double>(wBytes) / (1ull << 30);
        for (int r = 0; r < o.reps; ++r) {
            const std::string name = std::string(random ? "random" : "ordered") + std::to_string(r);
            // Every piece holds the same bytes, made once: dd does not make its data either.
            const std::string m = makeTorrent(name, {wBytes}, "", true);
            cx_torrent* t = addTorrent(s, m, o.dir + "/data");
            int unused = 0;
            timeVerify(s, t, &unused);
            std::vector<uint8_t> same;
            pieceBytes(0, &same, kPiece);
            Feed f{t, {}, 0, &same, 0, 0};
            for (uint32_t p = 0; p < t->info.pieceCount; ++p)
                f.order.push_back(p);
            if (random)
                std::shuffle(f.order.begin(), f.order.end(), std::mt19937(r + 1));
            const double cpu0 = cpuSeconds(RUSAGE_SELF);
            cx_sessionRunAndWait(s, feedAll, &f);
            // Timed on the event thread: the wait for it polls every 100 ms.
            w.push_back(static_cast<double>(wBytes) / f.seconds);
            wCpu.push_back((cpuSeconds(RUSAGE_SELF) - cpu0) / gib);
            eCpu.push_back(f.eventCpu / gib);
            if (f.err != 0)
                printf("write error: %s\n", cx_strerror(f.err));
            Probe had{t, false, 0};
            cx_sessionRunAndWait(s, probe, &had);
            if (had.have != static_cast<int>(t->info.pieceCount))
                printf("only %d of %u pieces passed their check\n", had.have,
                       static_cast<unsigned>(t->info.pieceCount));
            cx_torrentRemove(t, true, nullptr);
            double ddCpu = 0;
            d.push_back(static_cast<double>(wBytes) /
                        ddSeconds(o.dir + "/data/dd.bin", wBytes, &ddCpu));
            dCpu.push_back(ddCpu / gib);
        }
        report(random ? "write 16 KiB blocks (random pieces)" : "write 16 KiB blocks (in order)",
               median(w), "dd bs=16k conv=fdatasync", median(d));
        printf("%-38s %8.2f s/GiB  %-28s %8.2f s/GiB  ratio %.2f\n", "  CPU", median(wCpu), "  CPU",
               median(dCpu), median(dCpu) / median(wCpu));
        printf("%-38s %8.2f s/GiB  %-28s %8.2f s/GiB  ratio %.2f\n", "  CPU of the event thread",
               median(eCpu), "  CPU", median(dCpu), median(dCpu) / median(eCpu));
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--dir")
            o.dir = argv[i + 1];
        else if (a == "--verify-gib")
            o.verifyGiB = atof(argv[i + 1]);
        else if (a == "--write-gib")
            o.writeGiB = atof(argv[i + 1]);
        else if (a == "--progress-gib")
            o.progressGiB = atof(argv[i + 1]);
        else if (a == "--progress-rate-mib")
            o.progressRateMiB = atof(argv[i + 1]);
        else if (a == "--speedup")
            o.speedup = std::max(1.0, atof(argv[i + 1]));
        else if (a == "--only")
            o.only = argv[i + 1];
        else if (a == "--reps")
            o.reps = std::max(1, atoi(argv[i + 1]));
    }
    std::error_code ec;
    std::filesystem::remove_all(o.dir, ec);
    std::filesystem::create_directories(o.dir + "/data");
    cx_session* s = startSession(o.dir + "/config");
    if (s == nullptr)
        return 1;
    if (o.only.empty() || o.only == "progress")
        progressSaves(s, o);
    if (o.only.empty())
        verifyAndSaves(s, o);
    if (o.only.empty() || o.only == "write")
        blockWrites(s, o);
    cx_sessionClose(s);
    std::filesystem::remove_all(o.dir, ec);
    return 0;
}
