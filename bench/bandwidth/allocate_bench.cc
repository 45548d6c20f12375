// One allocation period of 1,000 peer connections (10 torrents of 100) under a 10 MB/s session
// limit, against the goal of one millisecond, and beside a bare pass that hands the same peers
// the same bytes in a plain loop (the floor the tree walk, the priority lists and the random
// round-robin add to). Prints the medians and the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_peer_io.h"

namespace {

constexpr int kTorrents = 10;
constexpr int kPeersPerTorrent = 100;
constexpr unsigned int kLimit = 10'000'000;
constexpr unsigned int kPeriodMsec = 500;
constexpr int kRepetitions = 15;

struct Swarm {
    uint64_t clock = 10'000'000;
    cx_bandwidth root{};
    std::vector<std::unique_ptr<cx_bandwidth>> torrents;
    std::vector<std::unique_ptr<cx_peerIo>> peers;

    Swarm() {
        cx_bandwidthSetPeerIoOps(&fakePeerIoOps);
        cx_bandwidthConstruct(&root, nullptr, nullptr);
        cx_bandwidthSetLimited(&root, CX_UP, true);
        cx_bandwidthSetDesiredSpeed_Bps(&root, CX_UP, kLimit);
        for (int t = 0; t < kTorrents; ++t) {
            torrents.push_back(std::make_unique<cx_bandwidth>());
            cx_bandwidthConstruct(torrents.back().get(), nullptr, &root);
            for (int p = 0; p < kPeersPerTorrent; ++p) {
                peers.push_back(std::make_unique<cx_peerIo>());
                cx_peerIo* io = peers.back().get();
                cx_bandwidthConstruct(&io->bandwidth, nullptr, torrents.back().get());
                cx_bandwidthSetPeer(&io->bandwidth, io);
                io->clock = &clock;
            }
        }
    }
    ~Swarm() {
        for (auto& p : peers)
            cx_bandwidthDestruct(&p->bandwidth);
        for (auto& t : torrents)
            cx_bandwidthDestruct(t.get());
        cx_bandwidthDestruct(&root);
        cx_bandwidthSetPeerIoOps(nullptr);
    }
    uint64_t movedUp() const {
        uint64_t n = 0;
        for (const auto& p : peers)
            n += p->moved[CX_UP];
        return n;
    }
};

void BM_Allocate1000Peers(benchmark::State& state) {
    Swarm swarm;
    for (auto _ : state) {
        swarm.clock += kPeriodMsec;
        cx_bandwidthAllocate(&swarm.root, CX_UP, kPeriodMsec);
    }
    state.counters["bytes_per_period"] =
        static_cast<double>(swarm.movedUp()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Allocate1000Peers)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions)
    ->UseRealTime();

// The same budget handed out in 3000-byte chunks to the peers in turn, without the tree, the
// lists or the random pick.
void BM_BarePass1000Peers(benchmark::State& state) {
    Swarm swarm;
    for (auto _ : state) {
        swarm.clock += kPeriodMsec;
        swarm.root.band[CX_UP].bytesLeft = kLimit / 1000 * kPeriodMsec;
        for (bool any = true; any;) {
            any = false;
            for (auto& p : swarm.peers)
                any |= fakeFlush(p.get(), CX_UP, 3000) == 3000;
        }
    }
    state.counters["bytes_per_period"] =
        static_cast<double>(swarm.movedUp()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BarePass1000Peers)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions)
    ->UseRealTime();

// Keeps the median real time of each benchmark, in microseconds.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medianMicros;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.aggregate_name == "median")
                medianMicros[run.run_name.function_name] =
                    run.GetAdjustedRealTime();  // in the benchmark's unit (µs)
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.medianMicros["BM_Allocate1000Peers"];
    const double bare = reporter.medianMicros["BM_BarePass1000Peers"];
    printf("\nBandwidth allocation, 1,000 peers, 10 MB/s limit, 500 ms period; median of %d runs\n",
           kRepetitions);
    printf("  cx_bandwidthAllocate:            %10.1f us\n", ours);
    printf("  bare pass over the same peers:   %10.1f us\n", bare);
    printf("  goal:                            %10.1f us\n", 1000.0);
    if (bare > 0)
        printf("  ratio allocate / bare pass:      %10.3f\n", ours / bare);
    printf("  ratio allocate / goal:           %10.3f\n", ours / 1000.0);
    benchmark::Shutdown();
    return 0;
}
