"""Speed of the web API's largest reply through lighttpd (run by hand, never in CTest):

    PELLORAN_BUILD_DIR=build/bench /usr/bin/python3 bench/web-api/web_api_bench.py \
        [--data both] [--mode both] [--runs N] [--rounds N]

torrent-list of an administrator over 1,000 torrents of two users held by the real torrent
daemon (corvexd), beside a minimal CGI program on the same lighttpd that prints a fixed reply of
the same size, and beside corvexd's own answer to the torrent-get the list asks for (straight to
the daemon). Two clients: curl, one connection per request, and one kept-alive HTTP/1.1
connection per target (Python's http.client, a few warm-up requests first). The three are asked
in turn, round after round, so the load of the machine weighs on each alike; the figures are
their medians and the ratio of the list's median to the sum of the other two (the mark: 1.3).
Two data sets: paused two-file torrents and paused single-file torrents of 1 MiB."""

import argparse
import base64
import hashlib
import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "kit"))
sys.path.insert(0, os.path.join(HERE, "..", "rpc"))

import naskit  # noqa: E402
from rpc_bench import metainfo as two_file_metainfo  # noqa: E402  (the same two-file torrents)

TORRENTS = 1000
OWNERS = ("alice", "bob")
APP = naskit.APP_DIR
CONFIG = APP + "/etc"
MARK = 1.3
WARM_UP = 5


def single_file_metainfo(i):
    """A single-file torrent of 1 MiB in 4 pieces."""
    pieces = hashlib.sha1(b"%d" % i).digest() * 4
    info = {"name": f"Single file {i:04d}.bin", "piece length": 262144, "pieces": pieces,
            "length": 1 << 20}
    return naskit.bencode({"announce": "http://127.0.0.1:1/announce", "info": info})


DATA_SETS = {"two-file": two_file_metainfo, "single-file": single_file_metainfo}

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

# What taskcgi asks the torrent daemon for the torrents of one list.
TORRENT_GET = {"method": "torrent-get", "tag": 6, "arguments": {"fields": [
    "id", "downloadDir", "name", "queuePosition", "totalSize", "percentDone",
    "rateDownload", "rateUpload", "uploadRatio", "eta", "status", "files", "fileStats",
    "error", "user-name", "doneDate", "address"]}}
RPC_PATH = "/corvex/rpc/"
RPC_URL = "http://127.0.0.1:9999" + RPC_PATH
RPC_USER = "rpcoperator1:q7Lm2"


class Rpc:
    """One kept-alive connection to the daemon, for filling it."""

    def __init__(self):
        self.connection = http.client.HTTPConnection("127.0.0.1", 9999, timeout=60)
        self.session = ""
        self.auth = "Basic " + base64.b64encode(RPC_USER.encode()).decode()

    def call(self, request):
        for _ in range(3):
            self.connection.request("POST", RPC_PATH, json.dumps(request), {
                "Authorization": self.auth, "X-Corvex-Session-Id": self.session})
            reply = self.connection.getresponse()
            body = reply.read()
            if reply.status == 409:
                self.session = reply.getheader("X-Corvex-Session-Id")
                continue
            if reply.status != 200:
                raise RuntimeError(f"the daemon answered {reply.status}")
            return json.loads(body)
        raise RuntimeError("the daemon kept answering 409")


def start_daemon(root):
    program = naskit.install_corvexd(root, naskit.build_path("corvexd/corvexd"))
    naskit.run(root, [program, "--config-dir", CONFIG, "--no-watch-dir", "--logfile",
                      "/dev/null"], check=True)
    naskit.wait_for(lambda: naskit.port_accepts(9999), timeout=30)


def stop_daemon(root):
    try:
        with open(root.p("/var/run/derev.pid")) as f:
            pid = int(f.readline())
    except (FileNotFoundError, ValueError):
        return
    try:
        os.kill(pid, signal.SIGTERM)
        naskit.wait_for(lambda: not os.path.exists(f"/proc/{pid}/exe"), timeout=60)
    except ProcessLookupError:
        pass


def fill_daemon(rpc, metainfo):
    for i in range(TORRENTS):
        reply = rpc.call({"method": "torrent-add", "arguments": {
            "metainfo": base64.b64encode(metainfo(i)).decode(), "paused": True,
            "user-name": OWNERS[i % len(OWNERS)]}})
        assert reply["result"] == "success", reply


def wait_until_checked(rpc):
    """Until no torrent waits for or is in its check (statuses 1 and 2): a list asked meanwhile
    changes from one request to the next."""
    def checked():
        reply = rpc.call({"method": "torrent-get", "arguments": {"fields": ["status"]}})
        return all(t["status"] not in (1, 2) for t in reply["arguments"]["torrents"])
    naskit.wait_for(checked, timeout=300, interval=0.5)


def minimal_cgi(folder, reply_file):
    source = os.path.join(folder, "fixed.c")
    with open(source, "w") as f:
        f.write(MINIMAL_CGI)
    program = os.path.join(folder, "fixed")
    subprocess.run(["cc", "-O2", f'-DREPLY_FILE="{reply_file}"', source, "-o", program],
                   check=True)
    return program


def curl_ms(url, *args):
    """One request by curl: ms from the start of the connection to the last byte."""
    out = subprocess.run(["curl", "-sS", "--noproxy", "*", "-o", "/dev/null", "-w",
                          "%{http_code} %{time_total}", *args, url],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    status, seconds = out.split()
    if status != "200":
        raise RuntimeError(f"{url} answered {status}")
    return float(seconds) * 1e3


def wrapper(folder, build):
    """A CGI program that runs another build's taskcgi with that build's own libraries."""
    path = os.path.join(folder, "taskcgi-against")
    with open(path, "w") as f:
        f.write(f'#!/bin/sh\nLD_LIBRARY_PATH="{build}" exec "{build}/taskcgi" "$@"\n')
    os.chmod(path, 0o755)
    return path


def cgi_env(root, query, cookie, build=None):
    """The environment lighttpd gives a CGI program for a GET of query with the session."""
    extra = {"REQUEST_METHOD": "GET", "GATEWAY_INTERFACE": "CGI/1.1",
             "QUERY_STRING": "&".join(f"{k}={v}" for k, v in query.items()),
             "HTTP_COOKIE": f"{naskit.SESSION_COOKIE}={cookie}", "REMOTE_ADDR": "127.0.0.1",
             "SERVER_NAME": "127.0.0.1"}
    env = naskit.program_env(root, extra=extra)
    if build is not None:
        env["LD_LIBRARY_PATH"] = build
    return env


def instructions(program, env, keep=None):
    """Instructions of one run of program (user space, counted by callgrind: this machine's
    perf has no counters), and its output; keep: where to leave callgrind's profile."""
    with tempfile.NamedTemporaryFile(prefix="callgrind.", dir=keep, delete=keep is None) as f:
        out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + f.name,
                              program], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, check=True)
        for line in f.read().decode().splitlines():
            if line.startswith("summary:"):
                return int(line.split()[1]), out.stdout
    raise RuntimeError("callgrind wrote no summary")


def run_ms(program, env):
    """One run of program to its end: ms from the start to the exit; its output too."""
    start = time.perf_counter()
    out = subprocess.run([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         check=True)
    return (time.perf_counter() - start) * 1e3, out.stdout


# The system calls that mark a request's steps; the others run untraced (seccomp-bpf), so the
# timeline keeps close to the real times.
TIMELINE_CALLS = "execve,openat,connect,sendto,recvfrom,madvise,write,exit_group"


def trace(folder, name, program, env):
    """One run of program under strace (every system call, timed, into folder/NAME.trace), one
    with only the calls that mark its steps traced (folder/NAME.timeline), one counted
    (folder/NAME.count), and perf's page faults and task clock of ten runs (folder/NAME.stat)."""
    base = os.path.join(folder, name.replace(" ", "-"))
    for tool in (["strace", "-f", "-ttt", "-o", base + ".trace"],
                 ["strace", "-f", "-ttt", "--seccomp-bpf", "-e", "trace=" + TIMELINE_CALLS,
                  "-o", base + ".timeline"],
                 ["strace", "-f", "-c", "-o", base + ".count"],
                 ["perf", "stat", "-r", "10", "-e", "page-faults,instructions,task-clock",
                  "-o", base + ".stat"]):
        subprocess.run(tool + [program], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)


class KeptAlive:
    """One kept-alive HTTP/1.1 connection to one target, asked the same request again and
    again."""

    def __init__(self, port, method, path, headers, body=None):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        self.method, self.path, self.headers, self.body = method, path, headers, body

    def ms(self):
        """One request: ms from its sending to the last byte of its reply; the reply too."""
        start = time.perf_counter()
        self.connection.request(self.method, self.path, self.body, self.headers)
        reply = self.connection.getresponse()
        body = reply.read()
        elapsed = (time.perf_counter() - start) * 1e3
        if reply.status != 200:
            raise RuntimeError(f"{self.path} answered {reply.status}")
        if reply.will_close:
            raise RuntimeError(f"{self.path}: the server would not keep the connection")
        return elapsed, body

    def close(self):
        self.connection.close()


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def measure_alone(args, root, taskcgi, query, cookie, body):
    """Medians of taskcgi alone (no lighttpd), this build and the other in turn: instructions
    under callgrind, and the time of a plain run."""
    builds = {"this build": (taskcgi, None)}
    if args.against:
        folder = os.path.abspath(args.against)
        builds["the other"] = (os.path.join(folder, "taskcgi"), folder)
    counts = {name: [] for name in builds}
    if args.profiles:
        os.makedirs(args.profiles, exist_ok=True)
    times = {name: [] for name in builds}
    for round_number in range(max(args.instructions, args.alone)):
        names = list(builds) if round_number % 2 == 0 else list(reversed(builds))
        for name in names:
            program, libraries = builds[name]
            env = cgi_env(root, query, cookie, libraries)
            if round_number < args.instructions:
                count, out = instructions(program, env, args.profiles)
                counts[name].append(count)
            else:
                ms, out = run_ms(program, env)
                times[name].append(ms)
            if not out.endswith(body):
                raise RuntimeError(f"{name}: taskcgi alone answered another reply")
    if args.trace:
        os.makedirs(args.trace, exist_ok=True)
        for name, (program, libraries) in builds.items():
            trace(args.trace, name, program, cgi_env(root, query, cookie, libraries))
    for name in builds:
        if counts[name]:
            print(f"  taskcgi alone, {name:10s} median {statistics.median(counts[name]) / 1e6:8.2f}"
                  f" M instructions ({len(counts[name])} runs)")
        if times[name]:
            print(f"  taskcgi alone, {name:10s} median {statistics.median(times[name]):8.2f} ms"
                  f" ({len(times[name])} runs)")


def path_of(url):
    """The path and query of a URL, as an HTTP request names them."""
    parts = urllib.parse.urlsplit(url)
    return parts.path + ("?" + parts.query if parts.query else "")


def measure_rounds(args, mode, server, query, cookie, session, body):
    """One run of one mode: args.rounds rounds of the list, the fixed reply and the daemon's
    torrent-get (and the other build's list), in turn; their medians."""
    names = ["taskcgi", "against"] if args.against else ["taskcgi"]
    times = {name: [] for name in names + ["fixed", "daemon"]}
    daemon_body = json.dumps(TORRENT_GET)
    if mode == "curl":
        cookie_arg = ["-b", f"{naskit.SESSION_COOKIE}={cookie}"]
        daemon_args = ["-u", RPC_USER, "-H", f"X-Corvex-Session-Id: {session}",
                       "--data-binary", daemon_body]
        requests = {name: lambda name=name: curl_ms(server.url(name, query), *cookie_arg)
                    for name in names}
        requests["fixed"] = lambda: curl_ms(server.url("fixed"), *cookie_arg)
        requests["daemon"] = lambda: curl_ms(RPC_URL, *daemon_args)
        opened = []
    else:
        headers = {"Cookie": f"{naskit.SESSION_COOKIE}={cookie}"}
        connections = {name: KeptAlive(server.port, "GET", path_of(server.url(name, query)),
                                       headers) for name in names}
        connections["fixed"] = KeptAlive(server.port, "GET", path_of(server.url("fixed")),
                                         headers)
        connections["daemon"] = KeptAlive(9999, "POST", RPC_PATH, {
            "Authorization": "Basic " + base64.b64encode(RPC_USER.encode()).decode(),
            "X-Corvex-Session-Id": session, "Content-Type": "application/json"}, daemon_body)

        def kept(name):
            ms, reply = connections[name].ms()
            # The same bytes as curl's first reply (the fixed program prints the same file).
            if name != "daemon" and reply != body:
                raise RuntimeError(f"{name} answered another reply on a kept-alive connection")
            return ms
        requests = {name: lambda name=name: kept(name) for name in connections}
        for name in requests:
            for _ in range(WARM_UP):
                requests[name]()
        opened = list(connections.values())
    try:
        for round_number in range(args.rounds):
            # The two builds take turns at going first.
            order = list(names) if round_number % 2 == 0 else list(reversed(names))
            for name in order + ["fixed", "daemon"]:
                times[name].append(requests[name]())
    finally:
        for connection in opened:
            connection.close()
    return {name: statistics.median(t) for name, t in times.items()}


def report_run(mode, run, medians, loads):
    floor = medians["fixed"] + medians["daemon"]
    ratio = medians["taskcgi"] / floor
    line = (f"  {mode:10s} run {run + 1}: list {medians['taskcgi']:7.2f} ms, fixed "
            f"{medians['fixed']:6.2f} ms, daemon {medians['daemon']:6.2f} ms; ratio "
            f"{medians['taskcgi']:.2f} / {floor:.2f} = {ratio:.2f}x")
    if "against" in medians:
        line += (f"; the other build {medians['against']:7.2f} ms (this / other "
                 f"{medians['taskcgi'] / medians['against']:.2f})")
    print(line + f"; load {loads[0]} -> {loads[1]}", flush=True)
    return ratio


def measure_data_set(args, data_set):
    """Fills a new daemon with the data set and measures every mode args.runs times: the
    ratios."""
    root = naskit.temporary_root()
    naskit.install_app_files(root)
    work = tempfile.mkdtemp(prefix="pelloran-web-bench.")
    server = None
    ratios = []
    try:
        start_daemon(root)
        rpc = Rpc()
        fill_daemon(rpc, DATA_SETS[data_set])
        wait_until_checked(rpc)
        cookie = root.add_session("admin", app="pelloran")
        taskcgi = naskit.build_path("web-api/taskcgi")
        reply_file = os.path.join(work, "reply.json")
        # The real reply first: its size is the reference's.
        server = naskit.Lighttpd(root, {"taskcgi": taskcgi}).start()
        query = {"act": "torrent-list", "sortby": "name"}
        reply = naskit.curl(server.url("taskcgi", query), cookie=cookie)
        records = reply.json()["files"]
        assert len(records) == TORRENTS, len(records)
        with open(reply_file, "wb") as f:
            f.write(reply.body)
        server.stop()
        programs = {"taskcgi": taskcgi, "fixed": minimal_cgi(work, reply_file)}
        if args.against and args.direct:
            programs["against"] = os.path.join(os.path.abspath(args.against), "taskcgi")
        elif args.against:
            programs["against"] = wrapper(work, os.path.abspath(args.against))
        server = naskit.Lighttpd(root, programs).start()
        fixed_body = naskit.curl(server.url("fixed"), cookie=cookie).body
        assert fixed_body == reply.body
        if args.against:
            other = naskit.curl(server.url("against", query), cookie=cookie).body
            if other != reply.body:
                with open(os.path.join(work, "other.json"), "wb") as f:
                    f.write(other)
                shutil.copy(reply_file, "/tmp/web-api-bench-this.json")
                shutil.copy(os.path.join(work, "other.json"), "/tmp/web-api-bench-other.json")
                raise RuntimeError("the two builds' replies differ (/tmp/web-api-bench-this.json,"
                                   " /tmp/web-api-bench-other.json)")
        rpc.call(TORRENT_GET)  # the session id the daemon's requests send
        daemon_reply = rpc.call(TORRENT_GET)
        print(f"{data_set} torrents: {TORRENTS} of {len(OWNERS)} users; list reply "
              f"{len(reply.body)} bytes, daemon reply {len(json.dumps(daemon_reply))} bytes; "
              f"{args.rounds} rounds a run", flush=True)
        measure_alone(args, root, taskcgi, query, cookie, reply.body)
        for mode in MODES[args.mode]:
            for run in range(args.runs):
                loads = [load_average()]
                medians = measure_rounds(args, mode, server, query, cookie, rpc.session,
                                         reply.body)
                loads.append(load_average())
                ratios.append((data_set, mode, report_run(mode, run, medians, loads)))
    finally:
        if server is not None:
            server.stop()
        stop_daemon(root)
        naskit.remove_root(root)
        shutil.rmtree(work, ignore_errors=True)
    return ratios


MODES = {"curl": ["curl"], "keep-alive": ["keep-alive"], "both": ["curl", "keep-alive"]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", choices=list(DATA_SETS) + ["both"], default="both",
                        help="which torrents the daemon holds (both: one after the other)")
    parser.add_argument("--mode", choices=list(MODES), default="both",
                        help="curl (a connection per request), keep-alive (one connection per "
                             "target) or both")
    parser.add_argument("--runs", type=int, default=1, help="runs of each mode")
    parser.add_argument("--rounds", type=int, default=31,
                        help="rounds of the three requests in a run")
    parser.add_argument("--against", metavar="DIR",
                        help="a folder with another build's taskcgi, libpelloran.so and "
                             "libnas.so, asked in turn with this build's (replies compared)")
    parser.add_argument("--instructions", type=int, default=0, metavar="N",
                        help="also N runs of taskcgi alone (no lighttpd) under callgrind")
    parser.add_argument("--alone", type=int, default=0, metavar="N",
                        help="also N runs of taskcgi alone (no lighttpd), timed")
    parser.add_argument("--profiles", metavar="DIR",
                        help="where to keep callgrind's profiles of those runs")
    parser.add_argument("--direct", action="store_true",
                        help="lighttpd runs the other build's taskcgi itself, not through the "
                             "wrapper that sets its LD_LIBRARY_PATH (whose shell start would "
                             "count against it): for a taskcgi that needs no library of its "
                             "build")
    parser.add_argument("--trace", metavar="DIR",
                        help="also one run of each taskcgi alone under strace (timed and "
                             "counted) and ten under perf stat, written to DIR")
    args = parser.parse_args()
    data_sets = list(DATA_SETS) if args.data == "both" else [args.data]
    ratios = []
    for data_set in data_sets:
        ratios += measure_data_set(args, data_set)
    worst = max(ratio for _, _, ratio in ratios)
    print(f"ratio taskcgi / (fixed + daemon): worst {worst:.2f}x over {len(ratios)} runs (mark "
          f"{MARK}x: {'met' if worst <= MARK else 'not met'})")
    for data_set in data_sets:
        for mode in MODES[args.mode]:
            mine = [f"{r:.2f}" for d, m, r in ratios if d == data_set and m == mode]
            print(f"  {data_set:11s} {mode:10s} {' '.join(mine)}")


if __name__ == "__main__":
    naskit.isolate()
    main()
