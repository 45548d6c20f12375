"""Speed of corvexd's RPC server (run by hand, never in CTest):

    PELLORAN_BUILD_DIR=build/rel /usr/bin/python3 bench/rpc/rpc_bench.py [--runs N] [--session-get-only]

Three figures, each beside its reference in the same run, medians of the runs and the ratio:
- session-get requests per second with wrk (50 connections), against lighttpd serving a static
  file of the same size, with each server's CPU time per request; also one 10-second wrk run
  whose errors are printed;
- torrent-get of 1,000 torrents with the 17 fields of the task list, by curl, against curl of a
  static file of the same size from lighttpd;
- a start of the daemon with 1,000 saved torrents until session-get answers, against cat of all
  the daemon's saved files to /dev/null."""

import argparse
import base64
import hashlib
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "kit"))

import naskit  # noqa: E402

TORRENTS = 1000
CREDENTIALS = "rpcoperator1:q7Lm2"
RPC = "http://127.0.0.1:9999/corvex/rpc"
CONFIG = naskit.APP_DIR + "/etc"
LIST_FIELDS = ["id", "downloadDir", "name", "queuePosition", "totalSize", "percentDone",
               "rateDownload", "rateUpload", "uploadRatio", "eta", "status", "files",
               "fileStats", "error", "user-name", "doneDate", "address"]

WRK_SCRIPT = """
wrk.method = "POST"
wrk.body = '{"method":"session-get"}'
wrk.headers["Authorization"] = "Basic %s"
wrk.headers["X-Corvex-Session-Id"] = "%s"
"""


def metainfo(i):
    pieces = hashlib.sha1(b"%d" % i).digest() * 4
    info = {"name": f"Torrent number {i:04d}", "piece length": 32768, "pieces": pieces,
            "files": [{"length": 30000, "path": ["a.bin"]}, {"length": 100000, "path": ["b.bin"]}]}
    return naskit.bencode({"announce": "http://127.0.0.1:1/announce", "info": info})


class Daemon:
    def __init__(self, root):
        self.root = root
        self.program = naskit.install_corvexd(root, naskit.build_path("corvexd/corvexd"))
        self.session_id = ""

    def start(self):
        naskit.run(self.root, [self.program, "--config-dir", CONFIG, "--no-watch-dir",
                               "--logfile", "/dev/null"], check=True)

    def pid(self):
        with open(self.root.p("/var/run/derev.pid")) as f:
            return int(f.readline())

    def stop(self):
        pid = self.pid()
        os.kill(pid, signal.SIGTERM)
        naskit.wait_for(lambda: not os.path.exists(f"/proc/{pid}/exe"), timeout=60)

    def post(self, body, out=None):
        while True:
            command = ["curl", "-s", "--noproxy", "*", "-u", CREDENTIALS, "-H",
                       f"X-Corvex-Session-Id: {self.session_id}", "-D", "-", "-o",
                       out or "/dev/null", "--data-binary", json.dumps(body), RPC]
            result = subprocess.run(command, stdout=subprocess.PIPE, text=True)
            found = re.search(r"X-Corvex-Session-Id: (\w+)", result.stdout)
            if result.returncode == 0 and " 409 " in result.stdout.split("\r\n")[0] and found:
                self.session_id = found.group(1)
                continue
            return result.returncode == 0 and " 200 " in result.stdout.split("\r\n")[0]


def timed(argv):
    began = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - began


def cpu_seconds(pid):
    """User and system CPU seconds of a process and its threads so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def lighttpd_pid(pid):
    """The lighttpd process at or below pid (the server may run under a launcher)."""
    with open(f"/proc/{pid}/comm") as f:
        if f.read().strip() == "lighttpd":
            return pid
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        for child in f.read().split():
            found = lighttpd_pid(int(child))
            if found is not None:
                return found
    return None


def wrk(url, seconds, script, server_pid=None):
    """Requests per second, socket errors, non-2xx replies, and the server's CPU microseconds
    per request (None without server_pid): a figure that moves less with the machine's load."""
    before = cpu_seconds(server_pid) if server_pid else 0
    out = subprocess.run(["wrk", "-t", "2", "-c", "50", "-d", f"{seconds}s", "-s", script, url],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    done = int(re.search(r"(\d+) requests in", out).group(1))
    cpu_us = (cpu_seconds(server_pid) - before) * 1e6 / done if server_pid and done else None
    errors = re.search(r"Socket errors:.*", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, (errors.group(0) if errors else "no socket errors"), \
        int(non2xx.group(1)) if non2xx else 0, cpu_us


def report(title, ours, reference, unit, higher_is_better):
    a, b = statistics.median(ours), statistics.median(reference)
    ratio = a / b
    print(f"{title}: corvexd {a:.4g} {unit}, reference {b:.4g} {unit}, ratio "
          f"{ratio:.2f}x ({'higher' if higher_is_better else 'lower'} is better)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--session-get-only", action="store_true",
                        help="measure session-get against the static file only")
    args = parser.parse_args()
    root = naskit.temporary_root()
    try:
        run(root, args.runs, args.session_get_only)
    finally:
        naskit.remove_root(root)


def run(root, runs, session_get_only):
    daemon = Daemon(root)
    daemon.start()
    naskit.wait_for(lambda: naskit.port_accepts(9999), timeout=30)
    for i in range(TORRENTS):
        daemon.post({"method": "torrent-add", "arguments": {
            "metainfo": base64.b64encode(metainfo(i)).decode(), "paused": True,
            "user-name": "alice"}})
    served = root.p(naskit.CGI_DIR)
    session_get = os.path.join(served, "session-get.json")
    torrent_get = os.path.join(served, "torrent-get.json")
    daemon.post({"method": "session-get"}, session_get)
    daemon.post({"method": "torrent-get", "arguments": {"fields": LIST_FIELDS}}, torrent_get)
    print(f"session-get reply {os.path.getsize(session_get)} bytes, torrent-get of "
          f"{TORRENTS} torrents {os.path.getsize(torrent_get)} bytes")
    server = naskit.Lighttpd(root, {}).start()
    try:
        script = os.path.join(tempfile.mkdtemp(), "post.lua")
        with open(script, "w") as f:
            f.write(WRK_SCRIPT % (base64.b64encode(CREDENTIALS.encode()).decode(),
                                  daemon.session_id))
        static_script = script + ".get.lua"
        with open(static_script, "w") as f:
            f.write("wrk.method = 'GET'\n")
        ours, ref, ours_cpu, ref_cpu = [], [], [], []
        static_pid = lighttpd_pid(server.server.proc.pid)
        print(f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
        for _ in range(runs):
            rps, _, _, cpu_us = wrk(RPC, 3, script, daemon.pid())
            ours.append(rps)
            ours_cpu.append(cpu_us)
            rps, _, _, cpu_us = wrk(server.url("session-get.json"), 3, static_script, static_pid)
            ref.append(rps)
            ref_cpu.append(cpu_us)
        report("session-get (wrk -c 50)", ours, ref, "requests/s", True)
        if static_pid is not None:
            report("server CPU per request in those runs", ours_cpu, ref_cpu, "us", False)
        print(f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
        rps, socket_errors, non2xx, _ = wrk(RPC, 10, script)
        print(f"wrk -c 50 -d 10s on session-get: {rps:.0f} requests/s, {socket_errors}, "
              f"{non2xx} non-2xx replies")
        if session_get_only:
            daemon.stop()
            return

        body = json.dumps({"method": "torrent-get", "arguments": {"fields": LIST_FIELDS}})
        ours, gzipped, ref = [], [], []
        ask = ["curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-u", CREDENTIALS, "-H",
               f"X-Corvex-Session-Id: {daemon.session_id}", "--data-binary", body, RPC]
        for _ in range(max(runs, 11)):
            ours.append(timed(ask))
            # As the task library's client asks it: every encoding accepted.
            gzipped.append(timed(ask + ["--compressed"]))
            ref.append(timed(["curl", "-s", "--noproxy", "*", "-o", "/dev/null",
                              server.url("torrent-get.json")]))
        report(f"torrent-get of {TORRENTS} torrents, 17 fields (curl)",
               [t * 1000 for t in ours], [t * 1000 for t in ref], "ms", False)
        report("the same with gzip accepted (against the plain answer)",
               [t * 1000 for t in gzipped], [t * 1000 for t in ours], "ms", False)
    finally:
        server.stop()

    saved = []
    for folder in ("torrents", "resume"):
        path = root.p(CONFIG + "/" + folder)
        saved += [os.path.join(path, n) for n in sorted(os.listdir(path))] \
            if os.path.isdir(path) else []
    saved.append(root.p(CONFIG + "/settings.json"))
    ours, ref = [], []
    for _ in range(runs):
        daemon.stop()
        subprocess.run(["sync"])
        began = time.perf_counter()
        daemon.start()
        daemon.session_id = ""
        naskit.wait_for(lambda: daemon.post({"method": "session-get"}), timeout=60,
                        interval=0.005)
        ours.append(time.perf_counter() - began)
        ref.append(timed(["sh", "-c", 'cat "$@" > /dev/null', "cat", *saved]))
    count = len(daemon_torrents(daemon, root))
    report(f"start with {count} saved torrents until session-get answers "
           f"(reference: cat of {len(saved)} files)",
           [t * 1000 for t in ours], [t * 1000 for t in ref], "ms", False)
    daemon.stop()


def daemon_torrents(daemon, root):
    out = root.p("/tmp/count.json")
    daemon.post({"method": "torrent-get", "arguments": {"fields": ["id"]}}, out)
    with open(out) as f:
        return json.load(f)["arguments"]["torrents"]


if __name__ == "__main__":
    naskit.isolate()
    main()
