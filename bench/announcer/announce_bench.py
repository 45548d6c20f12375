"""The announcer's pace: 1,000 torrents on one opentracker (HTTP, then UDP, on 127.0.0.1 in the
bench's own namespaces), started at once, until every one has announced successfully. The
design bound is 48 requests per one-second upkeep: ceil(1000 / 48) = 21 upkeeps, so about 21 s.
Run by hand, never in CTest:

    PELLORAN_BUILD_DIR=build/rel /usr/bin/python3 bench/announcer/announce_bench.py [--runs N]

Prints each protocol's median time, the bound and the ratio (time over bound)."""

import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "kit"))

import naskit  # noqa: E402

COUNT = 1000
SLOTS = 48


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    bench = naskit.build_path("bench/announcer/announce-bench")
    folder = tempfile.mkdtemp()
    os.chmod(folder, 0o755)
    hashes = subprocess.run([bench, "--print-hashes", str(COUNT)], check=True,
                            capture_output=True, text=True).stdout
    with open(os.path.join(folder, "whitelist"), "w", encoding="ascii") as f:
        f.write(hashes)
    port = naskit.free_port()
    tracker = subprocess.Popen(
        ["opentracker", "-i", "127.0.0.1", "-p", str(port), "-P", str(port), "-u", "nobody",
         "-d", folder, "-w", "/whitelist"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        naskit.wait_for(lambda: naskit.port_accepts(port))
        bound = math.ceil(COUNT / SLOTS) * 1.0
        for name, url in (("HTTP", f"http://127.0.0.1:{port}/announce"),
                          ("UDP", f"udp://127.0.0.1:{port}/announce")):
            times = []
            for _ in range(args.runs):
                out = subprocess.run([bench, str(COUNT), url], check=True, capture_output=True,
                                     text=True).stdout
                times.append(float(out.split()[-1]))
            median = statistics.median(times)
            print(f"{name}: {COUNT} torrents announced in {median:.2f} s (median of "
                  f"{args.runs}: {', '.join(f'{t:.2f}' for t in times)}); design bound "
                  f"{bound:.0f} s; ratio {median / bound:.2f}")
    finally:
        tracker.kill()
        tracker.wait()
        shutil.rmtree(folder, True)


if __name__ == "__main__":
    naskit.isolate()
    main()
