"""Speed of the HTTP/FTP download manager beside its references, on loopback into tmpfs (run by
hand, never in CTest):

    PELLORAN_BUILD_DIR=build/rel /usr/bin/python3 bench/httpftp/httpftp_bench.py [--runs N]

1. one 2 GiB file from lighttpd: the manager against `curl -o`;
2. five files at once (queue size 5): the manager against `aria2c -j5` on the same five URLs;
3. the speed limit at 1 MiB/s for 60 s: the manager's mean rate against `curl --limit-rate 1M`.

Each figure is the median of the runs; the ratio is the manager's time (or rate) over the
reference's. The manager runs in httpftp-tool, as the service daemon will run it; its time is
taken from the task's addition to its finished state in the store, and also from its first byte
on disk (the manager takes up an add at once: it watches the store). The CPU time of each side (user and
system, of the processes it ran) is printed beside it, and the throughput ratio (the reference's
time over the manager's)."""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "kit"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "httpftp"))

import naskit  # noqa: E402
from httpftp import Lighttpd, Manager, Nas  # noqa: E402

GIB = 1 << 30
MIB = 1 << 20


def make_file(path, size):
    # Incompressible, made fast: one random MiB repeated.
    block = os.urandom(MIB)
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(block)


def poll(condition, step=0.005, timeout=600):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return time.monotonic()
        time.sleep(step)
    raise RuntimeError("timed out")


def children_cpu():
    """CPU seconds (user and system) of the children reaped so far."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def manager_run(nas, folder, urls, names, queue):
    """Adds the URLs, returns (seconds from addition, seconds from first byte) to all done and
    the CPU seconds of the manager's process (with the short store requests that add)."""
    cpu = children_cpu()
    nas.reset_store()
    nas.settings(queue_size=queue, limit_kib=0)
    local = nas.p("/volume1" + folder)
    manager = Manager(nas).start()
    try:
        t0 = time.monotonic()
        ids = nas.add(urls, folder)
        first = poll(lambda: any(os.path.exists(os.path.join(local, n)) for n in names))
        done = poll(lambda: all(t["status"] in (3, -1) for t in nas.store().values()))
        tasks = nas.store()
        if any(tasks[i]["status"] != 3 for i in ids):
            raise RuntimeError(f"a task failed: {tasks}")
    finally:
        manager.stop()
    for n in names:
        os.remove(os.path.join(local, n))
    return done - t0, done - first, children_cpu() - cpu


def timed(argv, cwd):
    """Wall and CPU seconds of a program run to its end."""
    cpu = children_cpu()
    t0 = time.monotonic()
    subprocess.run(argv, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.monotonic() - t0, children_cpu() - cpu


def report(title, ours, theirs, reference, unit="s"):
    m_ours, m_theirs = statistics.median(ours), statistics.median(theirs)
    print(f"{title}")
    print(f"  manager    median {m_ours:9.3f} {unit}  runs {['%.3f' % x for x in ours]}")
    print(f"  {reference:10} median {m_theirs:9.3f} {unit}  runs {['%.3f' % x for x in theirs]}")
    print(f"  ratio (manager / {reference}) {m_ours / m_theirs:.3f}")
    if unit == "s":
        print(f"  throughput ratio (manager / {reference}) {m_theirs / m_ours:.3f}")
    sys.stdout.flush()


def limited_rate(start_and_path, seconds):
    """Bytes per second of a limited download, from its first byte on disk for `seconds`."""
    path = start_and_path
    start = poll(lambda: os.path.exists(path))
    time.sleep(seconds)
    return os.path.getsize(path) / (time.monotonic() - start)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--limit-seconds", type=int, default=60)
    parser.add_argument("--only", choices=["one", "five", "limit"], default=None)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="httpftp-bench.")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=12g", "tmpfs", work], check=True)
    content = os.path.join(work, "content")
    scratch = os.path.join(work, "scratch")
    os.makedirs(content)
    os.makedirs(scratch)
    make_file(os.path.join(content, "big.bin"), 2 * GIB)
    five = [f"five{i}.bin" for i in range(5)]
    for name in five:
        make_file(os.path.join(content, name), 400 * MIB)
    web = Lighttpd(work, content).start()
    nas = Nas()
    # The NAS volume on tmpfs too, so that both sides write to memory.
    volume = nas.p("/volume1")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8g", "tmpfs", volume], check=True)
    os.makedirs(nas.p("/volume1/.@tmp"), exist_ok=True)
    os.makedirs(nas.p("/volume1/Download/bench"))
    folder = "/Download/bench"
    try:
        # 1. One 2 GiB file.
        ours, ours_first, ours_cpu, curl, curl_cpu = [], [], [], [], []
        for _ in range(args.runs if args.only in (None, "one") else 0):
            wall, first, cpu = manager_run(nas, folder, [web.url("big.bin")], ["big.bin"], 5)
            ours.append(wall)
            ours_first.append(first)
            ours_cpu.append(cpu)
            wall, cpu = timed(["curl", "-s", "--noproxy", "*", "-o", "big.bin",
                               web.url("big.bin")], scratch)
            curl.append(wall)
            curl_cpu.append(cpu)
            os.remove(os.path.join(scratch, "big.bin"))
        if curl:
            report("one 2 GiB file, addition to done", ours, curl, "curl -o")
            report("one 2 GiB file, first byte to done", ours_first, curl, "curl -o")
            report("one 2 GiB file, CPU time", ours_cpu, curl_cpu, "curl -o", "s CPU")

        # 2. Five files at once.
        ours, ours_first, ours_cpu, aria, aria_cpu = [], [], [], [], []
        urls = [web.url(n) for n in five]
        for _ in range(args.runs if args.only in (None, "five") else 0):
            wall, first, cpu = manager_run(nas, folder, urls, five, 5)
            ours.append(wall)
            ours_first.append(first)
            ours_cpu.append(cpu)
            wall, cpu = timed(["aria2c", "-q", "-Z", "-j5", "--allow-overwrite=true",
                               "--file-allocation=none", "--max-connection-per-server=1",
                               "--split=1", *urls], scratch)
            aria.append(wall)
            aria_cpu.append(cpu)
            for n in five:
                os.remove(os.path.join(scratch, n))
        if aria:
            report("five 400 MiB files at once, addition to done", ours, aria, "aria2c -j5")
            report("five 400 MiB files at once, first byte to done", ours_first, aria,
                   "aria2c -j5")
            report("five 400 MiB files at once, CPU time", ours_cpu, aria_cpu, "aria2c -j5",
                   "s CPU")
        if args.only not in (None, "limit"):
            return

        # 3. The speed limit: 1 MiB/s for a fixed time, bytes on disk over time.
        seconds = args.limit_seconds
        nas.reset_store()
        nas.settings(queue_size=5, limit_kib=1024)
        manager = Manager(nas).start()
        try:
            nas.add([web.url("big.bin")], folder)
            ours_rate = limited_rate(os.path.join(nas.p("/volume1" + folder), "big.bin"),
                                     seconds)
        finally:
            manager.stop()
        os.remove(os.path.join(nas.p("/volume1" + folder), "big.bin"))
        target = os.path.join(scratch, "limited.bin")
        proc = subprocess.Popen(["curl", "-s", "--noproxy", "*", "--limit-rate", "1M", "-o",
                                 target, web.url("big.bin")])
        curl_rate = limited_rate(target, seconds)
        proc.kill()
        proc.wait()
        print(f"speed limit 1 MiB/s for {seconds} s (limit {MIB} B/s)")
        print(f"  manager    mean {ours_rate:12.0f} B/s  ({100 * (ours_rate / MIB - 1):+.2f} %)")
        print(f"  curl       mean {curl_rate:12.0f} B/s  ({100 * (curl_rate / MIB - 1):+.2f} %)")
        print(f"  ratio (manager / curl --limit-rate 1M) {ours_rate / curl_rate:.3f}")
    finally:
        web.stop()
        subprocess.run(["umount", "-l", volume], check=False)
        nas.remove()
        subprocess.run(["umount", "-l", work], check=False)
        os.rmdir(work)


if __name__ == "__main__":
    naskit.isolate()
    main()
