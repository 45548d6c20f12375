"""Web-seed download speed beside python3-libtorrent's: one file of --mib MiB on tmpfs, served
by lighttpd on the loopback of a network namespace of its own, downloaded from its "url-list"
alone (no peer) by our session (tests/peer-mgr's peer-driver) and by python3-libtorrent, in
alternation, --runs times each; medians of the wall time from start to complete (our driver's
session start and check included, as libtorrent's are), MiB/s and the ratio, with the load
average meanwhile.

Run by hand, never in CTest (root, for the namespace and the tmpfs):

    PELLORAN_BUILD_DIR=build/bench /usr/bin/python3 bench/webseed/webseed_bench.py \\
        [--runs 3] [--mib 256]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "kit"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "webseed"))

import naskit  # noqa: E402
import swarm  # noqa: E402
from webseed_test import lighttpd_conf, with_webseed  # noqa: E402

LIBTORRENT = r"""
import sys, time
import libtorrent as lt
session = lt.session({"listen_interfaces": "127.0.0.1:6990", "enable_dht": False,
                      "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False})
handle = session.add_torrent({"ti": lt.torrent_info(sys.argv[1]), "save_path": sys.argv[2]})
while not handle.status().is_seeding:
    time.sleep(0.05)
"""


def timed(argv, **options):
    start = time.monotonic()
    subprocess.run(argv, check=True, **options)
    return time.monotonic() - start


def ours(data, torrent, folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "config"))
    os.makedirs(os.path.join(folder, "downloads"))
    keep_open, write_end = os.pipe()
    try:
        return timed([naskit.build_path("tests/peer-mgr/peer-driver"), "--config",
                      os.path.join(folder, "config"), "--torrent", torrent, "--download-dir",
                      os.path.join(folder, "downloads"), "--exit-when-complete"],
                     stdin=keep_open, stdout=subprocess.DEVNULL)
    finally:
        os.close(keep_open)
        os.close(write_end)
        if data.mismatches(os.path.join(folder, "downloads")):
            raise AssertionError("our download does not match")


def reference(data, torrent, folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    seconds = timed(["/usr/bin/python3", "-c", LIBTORRENT, torrent, folder])
    if data.mismatches(folder):
        raise AssertionError("libtorrent's download does not match")
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--mib", type=int, default=256)
    args = parser.parse_args()
    tmp = swarm.temporary_tmpfs(3 * args.mib + 64, lambda *a, **k: None, "webseed-bench-")
    data = swarm.make_data(os.path.join(tmp, "data"), "blob.bin", args.mib, piece_kib=256)
    port = naskit.free_port()
    server = subprocess.Popen(["lighttpd", "-D", "-f",
                               lighttpd_conf(tmp, os.path.join(tmp, "data"), port)])
    try:
        naskit.wait_for(lambda: naskit.port_accepts(port))
        torrent = with_webseed(data, f"http://127.0.0.1:{port}/blob.bin", tmp)
        times = {"ours": [], "libtorrent": []}
        load = []
        for _ in range(args.runs):
            times["ours"].append(ours(data, torrent, os.path.join(tmp, "ours")))
            times["libtorrent"].append(reference(data, torrent, os.path.join(tmp, "lt")))
            load.append(os.getloadavg()[0])
        for name, values in times.items():
            median = statistics.median(values)
            print(f"{name:10s} runs {', '.join(f'{v:.2f}' for v in values)} s; median "
                  f"{median:.2f} s, {args.mib / median:.1f} MiB/s")
        ratio = statistics.median(times["ours"]) / statistics.median(times["libtorrent"])
        print(f"ratio ours/libtorrent (time): {ratio:.2f}; load average "
              f"{min(load):.1f}-{max(load):.1f}")
    finally:
        server.terminate()
        server.wait()
        subprocess.run(["umount", "-l", tmp], check=False)


if __name__ == "__main__":
    naskit.isolate()
    main()
