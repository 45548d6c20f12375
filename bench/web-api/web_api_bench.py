"""Speed of the web API's largest reply through lighttpd (run by hand, never in CTest):

    PELLORAN_BUILD_DIR=build/rel /usr/bin/python3 bench/web-api/web_api_bench.py [--runs N]

torrent-list of an administrator over 1,000 torrents (the scripted RPC server as the torrent
daemon) and 200 HTTP/FTP tasks (40 of them with progress in shared memory), requested by wrk
through lighttpd's CGI, against a minimal CGI program on the same lighttpd that prints a fixed
reply of the same size. Each run is wrk for a few seconds on each program in turn; the figures
are the medians of the runs' requests per second and median latencies, and their ratios."""

import argparse
import ctypes
import json
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "kit"))

import naskit  # noqa: E402

TORRENTS = 1000
TASKS = 200
TASKS_WITH_PROGRESS = 40
APP = naskit.APP_DIR
RPC_STATE = "/tmp/scripted-rpc"

MINIMAL_CGI = r"""
#include <stdio.h>
#include <stdlib.h>
/* Prints the reply file named at build time after the JSON header: a CGI that does nothing. */
int main(void) {
    static char buf[1 << 16];
    FILE* f = fopen(REPLY_FILE, "rb");
    if (f == NULL) return 1;
    fputs("Content-type: application/json; charset=\"UTF-8\"\n\n", stdout);
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, stdout);
    fclose(f);
    return 0;
}
"""


def torrent(i):
    owner = ("alice", "bob", "admin")[i % 3]
    return {"id": i, "name": f"Torrent number {i:04d}", "user-name": owner,
            "hashString": "c0ffee%034x" % i, "downloadDir": "/volume1/Download",
            "queuePosition": i - 1, "totalSize": 1000000 * i, "percentDone": (i % 100) / 100,
            "rateDownload": 1000 * (i % 7), "rateUpload": 10 * (i % 5), "uploadRatio": 0.5,
            "eta": 60 * i, "status": (0, 4, 6)[i % 3], "error": 0, "doneDate": 0,
            "files": [{"name": f"Torrent number {i:04d}/a.bin", "length": 1000000 * i,
                       "bytesCompleted": 10000 * i}],
            "fileStats": [{"wanted": True, "priority": 0, "bytesCompleted": 10000 * i}]}


def publish_progress(task_id, done, rate):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.shmat.restype = ctypes.c_void_p
    libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    libc.shmdt.argtypes = [ctypes.c_void_p]
    shmid = libc.shmget(7000 + task_id, 256, 0o1000 | 0o644)
    record = struct.pack("=qq", done, 0) + struct.pack(
        "=ddddiidddiid", 0.0, 0.0, 0.0, float(done), rate, 0, 0.0, 0.0, 0.0, 0, 0, 0.0)
    address = libc.shmat(shmid, None, 0)
    ctypes.memmove(address, record, len(record))
    libc.shmdt(ctypes.c_void_p(address))
    return shmid


def lay_out(root):
    os.makedirs(root.p(RPC_STATE), exist_ok=True)
    shutil.copy(naskit.build_path("tests/rpc/rpc-scripted-server"),
                root.p(APP + "/bin/corvexd"))
    naskit.write_json(root.p(RPC_STATE + "/torrents.json"),
                      [torrent(i) for i in range(1, TORRENTS + 1)])
    tasks = []
    for i in range(1, TASKS + 1):
        task = {"id": i, "owner": ("alice", "bob")[i % 2], "url": f"http://127.0.0.1/f{i}.iso",
                "file-name": f"f{i}.iso", "file-size": str(1000000 * i),
                "download-size": str(1000 * i), "status": (1, 2, 3, 0)[i % 4], "error": 0,
                "download-dir": "/Download", "complete_time": 0}
        if i <= TASKS_WITH_PROGRESS:
            task["status"] = 1
            task["share-memory"] = publish_progress(i, 5000 * i, 2048 * i)
        tasks.append(task)
    naskit.write_json(root.p(APP + "/etc/plugin.conf.d/curl-download.json"), {
        "max-download-per-task-enabled": False, "max-download-per-task": 0,
        "download-id-seq": TASKS, "download-tasks": tasks})


def stop_daemon(root):
    """Ends the scripted servers taskcgi started, by the pids they logged."""
    try:
        with open(root.p(RPC_STATE + "/starts.log"), encoding="utf-8") as f:
            pids = [int(line.split()[1]) for line in f if line.startswith("start ")]
    except FileNotFoundError:
        pids = []
    for pid in pids:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass


# What taskcgi asks the torrent daemon for one list: the schedule state, then the torrents.
LIST_RPCS = [
    {"method": "session-get", "arguments": {}, "tag": 23},
    {"method": "torrent-get", "tag": 6, "arguments": {"fields": [
        "id", "downloadDir", "name", "queuePosition", "totalSize", "percentDone",
        "rateDownload", "rateUpload", "uploadRatio", "eta", "status", "files", "fileStats",
        "error", "user-name", "doneDate", "address"]}},
]
RPC_URL = "http://127.0.0.1:9999/corvex/rpc/"
RPC_USER = "rpcoperator1:q7Lm2"


def rpc_seconds(body, session, compressed=False):
    """One RPC to the daemon by curl: (seconds from connect to the last byte, session id).
    compressed: gzip accepted, as taskcgi's client asks (the daemon compresses the reply)."""
    out = subprocess.run(["curl", "-sS", "--noproxy", "*", "-u", RPC_USER, "-D", "-",
                          "-o", "/dev/null", "-w", "\n%{http_code} %{time_total}",
                          "-H", f"X-Corvex-Session-Id: {session}", "--data-binary", body,
                          *(["--compressed"] if compressed else []), RPC_URL],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    head, _, last = out.rpartition("\n")
    status, seconds = last.split()
    if status == "409":
        session = re.search(r"(?im)^X-Corvex-Session-Id:\s*(\S+)", head).group(1)
        return rpc_seconds(body, session, compressed)
    if status != "200":
        raise RuntimeError(f"the daemon answered {status}")
    return float(seconds), session


def daemon_ms(samples, compressed=False):
    """The median time the daemon takes to answer the RPCs of one list, in ms."""
    session = ""
    times = []
    for _ in range(samples):
        total = 0.0
        for request in LIST_RPCS:
            seconds, session = rpc_seconds(json.dumps(request), session, compressed)
            total += seconds
        times.append(total * 1e3)
    return statistics.median(times)


def minimal_cgi(folder, reply_file):
    source = os.path.join(folder, "fixed.c")
    with open(source, "w") as f:
        f.write(MINIMAL_CGI)
    program = os.path.join(folder, "fixed")
    subprocess.run(["cc", "-O2", f'-DREPLY_FILE="{reply_file}"', source, "-o", program],
                   check=True)
    return program


def wrk(url, cookie, seconds, connections):
    threads = min(2, connections)  # wrk wants a connection for each thread
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
                          "--latency", "-H", f"Cookie: NAS_SID={cookie}", url],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    median = re.search(r"\s50%\s+([\d.]+)(us|ms|s)", out)
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}[median.group(2)]
    if re.search(r"Non-2xx|Socket errors", out):
        raise RuntimeError("wrk saw failures:\n" + out)
    return rate, float(median.group(1)) * scale


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--daemon-samples", type=int, default=21)
    args = parser.parse_args()
    root = naskit.temporary_root()
    work = tempfile.mkdtemp(prefix="pelloran-web-bench.")
    server = None
    try:
        lay_out(root)
        cookie = root.add_session("admin", app="pelloran")
        taskcgi = naskit.build_path("web-api/taskcgi")
        reply_file = os.path.join(work, "reply.json")
        # The real reply first: its size is the reference's.
        server = naskit.Lighttpd(root, {"taskcgi": taskcgi}).start()
        query = {"act": "torrent-list", "sortby": "name"}
        reply = naskit.curl(server.url("taskcgi", query), cookie=cookie)
        records = reply.json()["files"]
        assert len(records) == TORRENTS + TASKS, len(records)
        with open(reply_file, "wb") as f:
            f.write(reply.body)
        server.stop()
        server = naskit.Lighttpd(root, {"taskcgi": taskcgi,
                                        "fixed": minimal_cgi(work, reply_file)}).start()
        fixed_body = naskit.curl(server.url("fixed"), cookie=cookie).body
        assert len(fixed_body) == len(reply.body)
        print(f"reply: {len(reply.body)} bytes, {len(records)} records; "
              f"{args.runs} runs of {args.seconds} s, {args.connections} connections")
        figures = {"taskcgi": [], "fixed": []}
        for _ in range(args.runs):
            figures["taskcgi"].append(wrk(server.url("taskcgi", query), cookie, args.seconds,
                                          args.connections))
            figures["fixed"].append(wrk(server.url("fixed"), cookie, args.seconds,
                                        args.connections))
        medians = {name: (statistics.median(r for r, _ in runs),
                          statistics.median(l for _, l in runs))
                   for name, runs in figures.items()}
        for name, (rate, latency) in medians.items():
            print(f"{name:8s} median {rate:9.1f} requests/s, median latency {latency:8.2f} ms")
        (rate, latency), (fixed_rate, fixed_latency) = medians["taskcgi"], medians["fixed"]
        print(f"ratio (taskcgi / fixed): requests/s {rate / fixed_rate:.3f}, "
              f"latency {latency / fixed_latency:.2f}")
        daemon = daemon_ms(args.daemon_samples)
        bound = fixed_latency + daemon + 5.0
        print(f"daemon's own answer (schedule state + torrents, median of "
              f"{args.daemon_samples}): {daemon:.2f} ms; floor + daemon + 5 ms = {bound:.2f} ms; "
              f"taskcgi's median latency {latency:.2f} ms is "
              f"{'within' if latency <= bound else 'above'} it ({latency - bound:+.2f} ms)")
        # taskcgi's client accepts every encoding, so the daemon gzips the list for it: the
        # same answer with gzip accepted shows how much of the gap that is.
        gzipped = daemon_ms(args.daemon_samples, compressed=True)
        print(f"daemon's answer with gzip accepted, as taskcgi asks it: {gzipped:.2f} ms "
              f"({gzipped - daemon:+.2f} ms)")
    finally:
        if server is not None:
            server.stop()
        stop_daemon(root)
        naskit.remove_root(root)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    naskit.isolate()
    main()
