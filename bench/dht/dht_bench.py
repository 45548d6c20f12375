"""Time from start to the first peer found through the DHT, in the peer lab of the DHT test
(tests/dht-lab): ten python3-libtorrent DHT nodes, one of them seeding a torrent without a
tracker. Ours: a fresh session (dht-driver) that knows only the node named in its
"dht.bootstrap" file; the reference: a fresh python3-libtorrent leecher that knows only that
node, in the same namespace. The time runs from starting the program to its first connected
peer; runs alternate, and the bench prints the medians, the runs and the ratio.

Run by hand, never in CTest (root, for the namespaces and tmpfs), with a Release build:

    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORAN_BENCH=ON
    cmake --build build/bench --target dht-bench
    PELLORAN_BUILD_DIR=build/bench /usr/bin/python3 bench/dht/dht_bench.py [--runs 3]
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "kit"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "dht-lab"))

import naskit  # noqa: E402
import swarm  # noqa: E402
import dht_lab_test as lab_test  # noqa: E402

TIMEOUT = 600


class Scope:
    """What the lab helpers expect of a test: clean-ups and checks."""

    def __init__(self):
        self.cleanups = []

    def addCleanup(self, fn, *args):
        self.cleanups.append((fn, args))

    def assertIsNotNone(self, value, message=""):
        if value is None:
            raise RuntimeError(message or "nothing came")

    def close(self):
        for fn, args in reversed(self.cleanups):
            fn(*args)


def ours_once(peer, folder, data, bootstrap, run, saved=()):
    """saved: lab nodes to write into "dht.dat", as a table saved by an earlier run holds them
    (the lab's own table never grows enough to be saved)."""
    config = os.path.join(folder, f"ours-config-{run}-{len(saved)}")
    download = os.path.join(folder, f"ours-download-{run}-{len(saved)}")
    os.makedirs(config)
    os.makedirs(download)
    if saved:
        compact = b"".join(socket.inet_aton(n.address) + lab_test.LT_PORT.to_bytes(2, "big")
                           for n in saved)
        with open(os.path.join(config, "dht.dat"), "wb") as f:
            f.write(b"d2:id20:" + os.urandom(20) + b"5:nodes" + str(len(compact)).encode()
                    + b":" + compact + b"e")
    with open(os.path.join(config, "dht.bootstrap"), "w") as f:
        f.write(f"{bootstrap.address} {lab_test.LT_PORT}\n")
    started = time.monotonic()
    proc = peer.popen([naskit.build_path("tests/dht-lab/dht-driver"), "--config", config,
                       "--torrent", data.torrent, "--download-dir", download,
                       "--port", str(lab_test.OUR_PORT + run)],
                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    lines = naskit.Lines(proc)
    found = lines.wait_for(lambda d: isinstance(d, dict) and d.get("dhtPeers", 0) > 0, TIMEOUT)
    seconds = time.monotonic() - started
    proc.stdin.close()
    proc.wait(60)
    # Where the time went: when the table first counted as ready to announce (no longer
    # "broken": 4 good nodes and more than 8 known), and its counts until then.
    states = [d for d in lines.seen if isinstance(d, dict) and "dht" in d]
    ready = next((d["seconds"] for d in states if d["dht"] != "broken"), None)
    print(f"  ours: table ready to announce after {ready} s (driver's clock); nodes known "
          f"(seconds, count): {lab_test.node_counts(states)[:12]}", flush=True)
    return seconds if found is not None else None


def libtorrent_once(peer, folder, data, bootstrap, run):
    save = os.path.join(folder, f"lt-download-{run}")
    os.makedirs(save)
    started = time.monotonic()
    proc = peer.popen(["/usr/bin/python3", os.path.join(HERE, "..", "..", "tests", "dht-lab",
                                                        "ltnode.py"),
                       "--listen", f"{peer.address}:{7000 + run}",
                       "--node", f"{bootstrap.address}:{lab_test.LT_PORT}",
                       "--leech", data.torrent, "--save", save],
                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    lines = naskit.Lines(proc)
    found = lines.wait_for(lambda d: isinstance(d, dict) and "first_peer" in d, TIMEOUT)
    seconds = time.monotonic() - started
    proc.stdin.close()
    proc.wait(60)
    return seconds if found is not None else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    naskit.isolate()
    scope = Scope()
    folder = tempfile.mkdtemp(prefix="dht-bench-")
    scope.addCleanup(shutil.rmtree, folder, True)
    try:
        swarm.tmpfs(folder, 256)
        data = swarm.make_data(os.path.join(folder, "data"), "blob.bin", 4, piece_kib=256,
                               trackers=())
        lab, nodes, ours, _capture, _tcpdump = lab_test.start_lab(scope, folder)
        for i, peer in enumerate(nodes):
            first = [nodes[1]] if i == 0 else [nodes[0]]
            seed = (data.torrent, data.folder) if i == lab_test.SEED else (None, None)
            lab_test.start_node(scope, peer, first, *seed)
        time.sleep(10)  # the libtorrent nodes find each other and the seed announces
        times = {"ours": [], "libtorrent": [], "ours, saved nodes": []}
        series = (("ours", ours_once), ("libtorrent", libtorrent_once),
                  ("ours, saved nodes", lambda *a: ours_once(*a, saved=nodes)))
        for run in range(args.runs):
            for name, once in series:
                seconds = once(ours, folder, data, nodes[0], run)
                times[name].append(seconds)
                print(f"run {run + 1} {name}: "
                      f"{'none' if seconds is None else f'{seconds:.2f} s'}", flush=True)
        medians = {k: statistics.median([t for t in v if t is not None] or [float("nan")])
                   for k, v in times.items()}
        print(f"time to first DHT peer, median of {args.runs}: ours {medians['ours']:.2f} s, "
              f"python3-libtorrent {medians['libtorrent']:.2f} s, ratio (ours / libtorrent) "
              f"{medians['ours'] / medians['libtorrent']:.2f}")
        print(f"ours starting from a saved table of the lab's nodes, median: "
              f"{medians['ours, saved nodes']:.2f} s, ratio "
              f"{medians['ours, saved nodes'] / medians['libtorrent']:.2f}")
        print(f"load average: {os.getloadavg()}")
    finally:
        scope.close()


if __name__ == "__main__":
    main()
