"""Speed of the web API's largest reply through lighttpd (run by hand, never in CTest):

    PELLORAN_BUILD_DIR=build/bench /usr/bin/python3 bench/web-api/web_api_bench.py [--runs N]

torrent-list of an administrator over 1,000 torrents of two users held by the real torrent
daemon (corvexd), requested by curl through lighttpd's CGI, beside a minimal CGI program on the
same lighttpd that prints a fixed reply of the same size, and beside corvexd's own answer to the
torrent-get the list asks for (curl straight to the daemon). The three are asked in turn, round
after round, so the load of the machine weighs on each alike; the figures are their medians and
the ratio of the list's median to the sum of the other two (the mark: 1.3).

--compare BUILD_DIR times that build's taskcgi too, in the same rounds (an A/B of two builds);
--stat N also runs each taskcgi N times straight, as lighttpd runs it, under `perf stat` (page
faults, instructions, elapsed)."""

import argparse
import base64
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
from rpc_bench import metainfo  # noqa: E402  (the same paused two-file torrents)

TORRENTS = 1000
OWNERS = ("alice", "bob")
APP = naskit.APP_DIR
CONFIG = APP + "/etc"
MARK = 1.3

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


def fill_daemon(rpc):
    for i in range(TORRENTS):
        reply = rpc.call({"method": "torrent-add", "arguments": {
            "metainfo": base64.b64encode(metainfo(i)).decode(), "paused": True,
            "user-name": OWNERS[i % len(OWNERS)]}})
        assert reply["result"] == "success", reply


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


def cgi_env(root, cookie, query):
    """The environment lighttpd gives a CGI program for a GET of the query with the cookie."""
    return naskit.program_env(root, extra={
        "LD_LIBRARY_PATH": "", "GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET",
        "QUERY_STRING": query, "HTTP_COOKIE": f"{naskit.SESSION_COOKIE}={cookie}",
        "SERVER_PROTOCOL": "HTTP/1.1"})


def perf_stat(program, env, runs):
    """page faults, instructions and elapsed ms of the program (medians of perf stat -r)."""
    out = subprocess.run(["perf", "stat", "-x", ",", "-e", "page-faults,instructions", "-r",
                          str(runs), program], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=True).stderr
    figures = {}
    for line in out.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2] in ("page-faults", "instructions"):
            figures[fields[2]] = fields[0]
    started = time_ms()
    for _ in range(runs):
        subprocess.run([program], env=env, stdout=subprocess.DEVNULL, check=True)
    figures["ms"] = f"{(time_ms() - started) / runs:.2f}"
    return figures


def time_ms():
    return time.monotonic() * 1e3


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=31, help="rounds of the three requests")
    parser.add_argument("--compare", metavar="BUILD_DIR",
                        help="another build whose taskcgi is timed in the same rounds")
    parser.add_argument("--stat", type=int, default=0, metavar="N",
                        help="also run each taskcgi N times under perf stat")
    args = parser.parse_args()
    root = naskit.temporary_root()
    naskit.install_app_files(root)
    work = tempfile.mkdtemp(prefix="pelloran-web-bench.")
    server = None
    try:
        start_daemon(root)
        rpc = Rpc()
        fill_daemon(rpc)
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
        if args.compare:
            programs["compare"] = os.path.join(args.compare, "web-api/taskcgi")
        # Each taskcgi finds its own build's libraries by its run path.
        server = naskit.Lighttpd(root, programs, env={"LD_LIBRARY_PATH": ""}).start()
        if args.compare:
            other = naskit.curl(server.url("compare", query), cookie=cookie).body
            assert len(other) == len(reply.body), (len(other), len(reply.body))
        fixed_body = naskit.curl(server.url("fixed"), cookie=cookie).body
        assert len(fixed_body) == len(reply.body)
        rpc.call(TORRENT_GET)  # the session id the daemon's curl sends
        cookie_arg = ["-b", f"{naskit.SESSION_COOKIE}={cookie}"]
        daemon_args = ["-u", RPC_USER, "-H", f"X-Corvex-Session-Id: {rpc.session}",
                       "--data-binary", json.dumps(TORRENT_GET)]
        loads = [load_average()]
        times = {"taskcgi": [], "fixed": [], "daemon": []}
        if args.compare:
            times["compare"] = []
        for _ in range(args.runs):
            times["taskcgi"].append(curl_ms(server.url("taskcgi", query), *cookie_arg))
            if args.compare:
                times["compare"].append(curl_ms(server.url("compare", query), *cookie_arg))
            times["fixed"].append(curl_ms(server.url("fixed"), *cookie_arg))
            times["daemon"].append(curl_ms(RPC_URL, *daemon_args))
        loads.append(load_average())
        medians = {name: statistics.median(t) for name, t in times.items()}
        print(f"torrent-list of {TORRENTS} torrents of {len(OWNERS)} users: reply "
              f"{len(reply.body)} bytes; {args.runs} rounds; load average {loads[0]} -> "
              f"{loads[1]}")
        for name, what in (("taskcgi", "taskcgi through lighttpd"),
                           ("fixed", "fixed reply through lighttpd"),
                           ("daemon", "corvexd's own torrent-get")):
            print(f"  {what:30s} median {medians[name]:8.2f} ms")
        if args.compare:
            print(f"  {'taskcgi of ' + args.compare:30s} median {medians['compare']:8.2f} ms")
        floor = medians["fixed"] + medians["daemon"]
        ratio = medians["taskcgi"] / floor
        print(f"ratio taskcgi / (fixed + daemon) = {medians['taskcgi']:.2f} / {floor:.2f} = "
              f"{ratio:.2f}x (mark {MARK}x: {'met' if ratio <= MARK else 'not met'})")
        if args.compare:
            print(f"ratio taskcgi / compared taskcgi = {medians['taskcgi'] / medians['compare']:.2f}"
                  f"; compared / (fixed + daemon) = {medians['compare'] / floor:.2f}x")
        if args.stat:
            env = cgi_env(root, cookie, urllib.parse.urlencode(query))
            for name in ("taskcgi", "compare"):
                if name in programs:
                    figures = perf_stat(programs[name], env, args.stat)
                    print(f"  {name} run straight, {args.stat} runs: {figures['page-faults']} "
                          f"page faults, {figures['instructions']} instructions, "
                          f"{figures['ms']} ms each, mean (load {load_average()})")
    finally:
        if server is not None:
            server.stop()
        stop_daemon(root)
        naskit.remove_root(root)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    naskit.isolate()
    main()
