"""The peer wire's speed in the peer lab, each figure beside its reference in the same run: data
of --gib GiB (1 by default) on tmpfs, every client in a namespace of its own, several runs of
each, medians and ratios, with the load average the machine had meanwhile.

- swarm: our leecher (peer-driver) against a python3-libtorrent leecher and an aria2c leecher,
  all fed by the same four seeds (two python3-libtorrent, one aria2c, one rtorrent), plaintext;
  time and CPU seconds per GiB downloaded.
- fromadd: the torrent daemon (corvexd, in a lab namespace of its own) timed from the RPC
  torrent-add of a --add-mib torrent to its percentDone 1, against a python3-libtorrent leecher
  timed from its add_torrent to finished; four seeds as in swarm, found through opentracker in
  the lab, so that the announce, the dials, the handshakes and the first requests all count.
- single: our leecher from one python3-libtorrent seed, plaintext and with RC4 required, against
  the per-connection ceiling of our request rules (see README.md), and the lab link's speed
  measured by a plain TCP stream between two namespaces.
- upload: our seed to a python3-libtorrent leecher against a python3-libtorrent seed to the
  same leecher.

With --before BUILD_DIR (another Release build, of an older tree), swarm and fromadd also run
that build's peer-driver and corvexd in every run, right after ours, and print the new build's
figures against the old one's: a change measured before and after under the same load.

Run by hand, never in CTest (root, for the namespaces and tmpfs):

    PELLORAN_BUILD_DIR=build/bench /usr/bin/python3 bench/peer-wire/peer_wire_bench.py \\
        [--runs 3] [--gib 1] [--add-mib 256] [--only swarm,fromadd,single,upload] \\
        [--before BUILD_DIR]
"""

import argparse
import base64
import copy
import http.client
import json
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "kit"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "announcer"))

import naskit  # noqa: E402
import opentracker  # noqa: E402
import peerlab  # noqa: E402
import swarm  # noqa: E402

GIB = 1 << 30
BLOCK = 16384
OUR_PORT = 51413
TIMEOUT = 600
# What python3-libtorrent announces as "reqq" (its max_allowed_in_request_queue).
LT_REQQ = 2000
# Our request refill: the peer manager's bandwidth pulse, every 500 ms.
PULSE_SECONDS = 0.5
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# The torrent daemon as the lab's corvexd runs it (tests/kit/naskit.py's first settings).
RPC_PORT = 9999
RPC_PATH = "/corvex/rpc"
RPC_CREDENTIALS = "rpcoperator1:q7Lm2"
DAEMON_PID_FILE = "/var/run/derev.pid"
# How often the time from an add is sampled, on both sides.
POLL_SECONDS = 0.02


def cpu_seconds(pid):
    """User plus system CPU seconds of a running process, all its threads."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def first_and_peak(states):
    """From our driver's lines (one a second): the second by which the first piece data had
    come, and the best one-second speed in MiB/s (the steady rate, start-up aside)."""
    first = next((s["seconds"] for s in states if s["downloadedEver"] > 0), None)
    peak = 0.0
    for a, b in zip(states, states[1:]):
        if b["seconds"] - a["seconds"] >= 0.5:
            speed = (b["downloadedEver"] - a["downloadedEver"]) / (b["seconds"] - a["seconds"])
            peak = max(peak, speed / (1 << 20))
    return first, peak


def link_data(data, folder):
    """A seed's copy of the data made of hard links (same tmpfs): the seeds only read, and
    several copies of big data then cost no memory."""
    for path in data.files:
        dest = os.path.join(folder, path)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        os.link(os.path.join(data.folder, path), dest)
    return folder


def linked_seed(kind, peer, data, **options):
    """A seed of the kit's kind on hard links to the data."""
    client = kind(peer, data, **options)
    link_data(data, client.folder)
    client.seed = True
    return client


def load():
    return os.getloadavg()[0]


def with_tracker(data, url, path):
    """A copy of data whose .torrent (written to path) announces to url alone: the same info
    dictionary, so the same torrent to every peer."""
    with open(data.torrent, "rb") as f:
        doc = opentracker.bdecode(f.read())
    doc[b"announce"] = url.encode()
    doc.pop(b"announce-list", None)
    with open(path, "wb") as f:
        f.write(naskit.bencode(doc))
    if opentracker.info_hash(path) != data.info_hash:
        raise RuntimeError("the re-written .torrent changed its info dictionary")
    other = copy.copy(data)
    other.torrent = path
    other.trackers = [url]
    return other


def stop_all(seeds, tracker):
    for seed in seeds:
        seed.stop()
    tracker.proc.kill()
    tracker.proc.wait()


def wait_exit(proc):
    """Waits for a child to end; its exit status and the user plus system CPU seconds of all
    its threads (its rusage, as /proc showed them at the end)."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, usage.ru_utime + usage.ru_stime


class Figures:
    """Samples by name; prints medians."""

    def __init__(self):
        self.samples = {}

    def add(self, name, value):
        self.samples.setdefault(name, []).append(value)

    def median(self, name):
        return statistics.median(self.samples[name])

    def show(self, name, unit, fmt="{:.1f}"):
        values = self.samples[name]
        return (f"{fmt.format(self.median(name))} {unit} (median of {len(values)}: "
                f"{', '.join(fmt.format(v) for v in values)})")


class Bench:
    driver_options = ()  # more options of peer-driver
    lt_settings = None  # more session settings of the libtorrent leecher

    def __init__(self, args):
        self.args = args
        self.driver = naskit.build_path("tests/peer-mgr/peer-driver")
        # The programs of an older build, run beside ours (--before).
        self.before = None
        if getattr(args, "before", None):
            self.before = {name: os.path.join(args.before, name)
                           for name in ("tests/peer-mgr/peer-driver", "corvexd/corvexd")}
            for path in self.before.values():
                if not os.path.exists(path):
                    raise FileNotFoundError(path)
        self.folder = tempfile.mkdtemp(prefix="peer-wire-bench-")
        # The data, one download of ours and one of another leecher at a time, the same for the
        # torrent of fromadd, and room.
        swarm.tmpfs(self.folder, int(args.gib * 1024 * 3 + getattr(args, "add_mib", 0) * 3 + 512))
        self.data = swarm.make_data(os.path.join(self.folder, "data"), "blob.bin",
                                    size=int(args.gib * GIB), piece_kib=1024)
        self.lab = peerlab.PeerLab()
        self.ours = self.lab.add_peer("ours")
        self.lt_leech_peer = self.lab.add_peer("ltleech")
        self.aria2_leech_peer = self.lab.add_peer("aria2leech")
        self.runs = 0
        self.figures = Figures()
        self.lab_address = None  # the bench's own address in the lab, once it joined

    def close(self):
        self.lab.close()
        subprocess.run(["umount", "-l", self.folder], check=False)
        shutil.rmtree(self.folder, True)

    def fresh(self, name):
        self.runs += 1
        path = os.path.join(self.folder, f"{name}-{self.runs}")
        os.makedirs(path)
        return path

    def check(self, folder, who, data=None):
        wrong = (data or self.data).mismatches(folder)
        if wrong:
            raise AssertionError(f"{who} wrote wrong data: {wrong}")

    # ------------------------------------------------------------------ our side

    def start_ours(self, download_dir, mode, peers=(), exit_when_complete=False, driver=None):
        argv = [driver or self.driver, "--config", self.fresh("config"), "--torrent", self.data.torrent,
                "--download-dir", download_dir, "--mode", mode, "--port", str(OUR_PORT),
                "--seconds", str(TIMEOUT)]
        for peer in peers:
            argv += ["--peer", peer]
        if exit_when_complete:
            argv.append("--exit-when-complete")
        argv += self.driver_options
        proc = self.ours.popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if proc.stdout.readline().strip() != "ready":
            raise RuntimeError("peer-driver did not get ready")
        return proc

    def our_download(self, peers, mode, driver=None):
        """Seconds and CPU seconds of one download of ours from peers (by driver, the build's
        peer-driver by default)."""
        target = self.fresh("ours")
        proc = self.start_ours(target, mode, peers, exit_when_complete=True, driver=driver)
        cpu_at_ready = cpu_seconds(proc.pid)
        out = proc.stdout.read()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        states = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
        if proc.returncode != 0 or not states or states[-1]["percentDone"] < 1.0:
            raise RuntimeError(f"our download failed ({proc.returncode}): {states[-2:]}")
        self.check(target, "peer-driver")
        shutil.rmtree(target)
        seconds = states[-1]["seconds"]
        cpu = usage.ru_utime + usage.ru_stime - cpu_at_ready
        return seconds, cpu, states[-1], first_and_peak(states)

    # ------------------------------------------------------------------ libtorrent leecher

    def lt_download(self, endpoints, policy="disabled", level="plaintext"):
        """Seconds and CPU seconds of one python3-libtorrent download from endpoints."""
        target = self.fresh("ltleech")
        leech = swarm.Libtorrent(self.lt_leech_peer, self.data, folder=target, policy=policy,
                                 level=level, settings=self.lt_settings).start()
        try:
            cpu_at_ready = cpu_seconds(leech.proc.pid)
            started = time.monotonic()
            for endpoint in endpoints:
                leech.connect(endpoint)
            if not naskit.wait_for(leech.complete, timeout=TIMEOUT, interval=0.02):
                raise TimeoutError(f"libtorrent leecher did not complete\n{leech.log_tail()}")
            seconds = time.monotonic() - started
            cpu = cpu_seconds(leech.proc.pid) - cpu_at_ready
        finally:
            leech.stop()
        self.check(target, "libtorrent leecher")
        shutil.rmtree(target)
        return seconds, cpu

    # ------------------------------------------------------------------ scenarios

    def say(self, text):
        print(text, flush=True)

    def mib_s(self, seconds):
        return self.data.size / seconds / (1 << 20)

    def start_seeds(self, data, prefix):
        """The four seeds of data (two python3-libtorrent, aria2c, rtorrent), each on hard
        links to it, listening and done with their checks."""
        seeds = [
            linked_seed(swarm.Libtorrent, self.lab.add_peer(f"{prefix}lt1"), data),
            linked_seed(swarm.Libtorrent, self.lab.add_peer(f"{prefix}lt2"), data),
            linked_seed(swarm.Aria2, self.lab.add_peer(f"{prefix}aria2"), data),
            linked_seed(swarm.Rtorrent, self.lab.add_peer(f"{prefix}rtorrent"), data),
        ]
        for seed in seeds:
            seed.start()
        for seed in seeds:
            seed.wait_listening(timeout=120)
        # aria2c and rtorrent check the data after they listen.
        time.sleep(max(1.0, data.size / GIB * 8))
        return seeds

    def start_tracker(self, peer, data, seeds):
        """opentracker in the lab namespace peer that knows data's torrent and hands out the
        seeds (announced by us for those that do not announce to it themselves)."""
        tracker = swarm.Tracker(peer, self.fresh(peer.name), [data.info_hash])
        tracker.start()
        endpoints = {s.endpoint for s in seeds}
        for seed in seeds:
            if not naskit.wait_for(lambda: tracker.announce_seed(seed.peer, seed.port,
                                                                 data.info_hash), timeout=30):
                raise RuntimeError(f"opentracker did not take the seed {seed.endpoint}")
        if not naskit.wait_for(lambda: endpoints <= tracker.peers(data.info_hash), timeout=30):
            raise RuntimeError("opentracker does not hand out every seed")
        return tracker

    def aria2_download(self, data):
        """Seconds (from its start) and CPU seconds of one aria2c download; it finds the seeds
        through the tracker data's .torrent names, and ends once complete."""
        target = self.fresh("aria2leech")
        leech = swarm.Aria2(self.aria2_leech_peer, data, folder=target, crypto="plain")
        started = time.monotonic()
        leech.start()
        timer = threading.Timer(TIMEOUT, leech.proc.kill)
        timer.start()
        try:
            status, cpu = wait_exit(leech.proc)
        finally:
            timer.cancel()
        seconds = time.monotonic() - started
        if status != 0:
            raise RuntimeError(f"aria2c leecher ended with {status}\n{leech.log_tail()}")
        self.check(target, "aria2c leecher", data)
        shutil.rmtree(target)
        return seconds, cpu

    def swarm(self):
        seeds = self.start_seeds(self.data, "")
        endpoints = [s.endpoint for s in seeds]
        # aria2c takes no peer address: it is given the seeds by a tracker.
        tracker = self.start_tracker(self.lab.add_peer("tracker"), self.data, seeds)
        aria2_data = with_tracker(self.data, tracker.http_url,
                                  os.path.join(self.folder, "aria2.torrent"))
        gib = self.data.size / GIB
        f = self.figures
        for run in range(self.args.runs):
            seconds, cpu, final, (first, peak) = self.our_download(endpoints, "clear")
            f.add("swarm ours", self.mib_s(seconds))
            f.add("swarm ours first", first)
            f.add("swarm ours peak", peak)
            f.add("swarm ours cpu", cpu / gib)
            f.add("swarm load", load())
            self.say(f"  swarm run {run + 1}: ours {seconds:.1f} s, {cpu:.1f} CPU s, first data "
                     f"by {first} s, best second {peak:.1f} MiB/s "
                     f"(peers {[p['client'] for p in final['peers']]}), load {load():.1f}")
            if self.before:
                seconds, cpu, _, _ = self.our_download(
                    endpoints, "clear", driver=self.before["tests/peer-mgr/peer-driver"])
                f.add("swarm before", self.mib_s(seconds))
                f.add("swarm before cpu", cpu / gib)
                f.add("swarm load", load())
                self.say(f"  swarm run {run + 1}: ours before {seconds:.1f} s, {cpu:.1f} CPU s, "
                         f"load {load():.1f}")
            for key, name, download in (
                    ("lt", "libtorrent", lambda: self.lt_download(endpoints)),
                    ("aria2", "aria2c", lambda: self.aria2_download(aria2_data))):
                seconds, cpu = download()
                f.add(f"swarm {key}", self.mib_s(seconds))
                f.add(f"swarm {key} cpu", cpu / gib)
                f.add("swarm load", load())
                self.say(f"  swarm run {run + 1}: {name} {seconds:.1f} s, {cpu:.1f} CPU s, "
                         f"load {load():.1f}")
        stop_all(seeds, tracker)
        ratio = f.median("swarm ours") / f.median("swarm lt")
        self.say(f"swarm (4 seeds: 2 libtorrent, aria2, rtorrent): ours "
                 f"{f.show('swarm ours', 'MiB/s')}; libtorrent {f.show('swarm lt', 'MiB/s')}; "
                 f"ratio {ratio:.2f} (mark 1.0); aria2c (from its start) "
                 f"{f.show('swarm aria2', 'MiB/s')}, ratio "
                 f"{f.median('swarm ours') / f.median('swarm aria2'):.2f}; load "
                 f"{f.show('swarm load', '')}")
        self.say(f"  ours: first piece data by {f.show('swarm ours first', 's')}; best second "
                 f"{f.show('swarm ours peak', 'MiB/s')}")
        self.say(f"CPU per GiB downloaded: ours {f.show('swarm ours cpu', 's')}; aria2c "
                 f"{f.show('swarm aria2 cpu', 's')}, ratio "
                 f"{f.median('swarm ours cpu') / f.median('swarm aria2 cpu'):.2f} (mark at most "
                 f"1.0); libtorrent {f.show('swarm lt cpu', 's')}, ratio "
                 f"{f.median('swarm ours cpu') / f.median('swarm lt cpu'):.2f}")
        if self.before:
            self.say(f"before ({self.args.before}): {f.show('swarm before', 'MiB/s')}, CPU per "
                     f"GiB {f.show('swarm before cpu', 's')}; now / before: speed "
                     f"{f.median('swarm ours') / f.median('swarm before'):.2f}, CPU per GiB "
                     f"{f.median('swarm ours cpu') / f.median('swarm before cpu'):.2f}")

    # ------------------------------------------------------------------ from the add

    def start_daemon(self, name="corvexd", program=None):
        """corvexd in a lab namespace of its own, its NAS root (configuration and download
        folder) on the bench's tmpfs, its RPC on its lab address; the bench's own namespace
        joins the lab to reach it."""
        if self.lab_address is None:
            self.lab_address = swarm.join_lab(self.lab)
        peer = self.lab.add_peer(name)
        root = naskit.NasRoot(self.fresh("nas")).layout()
        program = naskit.install_corvexd(root,
                                         program=program or naskit.build_path("corvexd/corvexd"),
                                         settings={"rpc-bind-address": peer.address})
        peer.run([program, "--config-dir", naskit.APP_DIR + "/etc", "--no-watch-dir",
                  "--logfile", "/dev/null"], env=naskit.program_env(root), check=True)
        rpc = Rpc(peer.address)
        if not naskit.wait_for(rpc.answers, timeout=30):
            raise RuntimeError("corvexd does not answer on its RPC port")
        with open(root.p(DAEMON_PID_FILE), encoding="ascii") as f:
            pid = int(f.readline())
        return root, rpc, pid

    def daemon_from_add(self, root, rpc, pid, data, metainfo):
        """Seconds from the RPC torrent-add to percentDone 1, the daemon's CPU seconds meanwhile
        and the seconds by which the first data had come; the torrent is removed with its data
        afterwards."""
        download = root.p("/volume1/Download")
        cpu_before = cpu_seconds(pid)
        started = time.monotonic()
        reply = rpc.call("torrent-add", metainfo=metainfo,
                         **{"download-dir": download, "user-name": "alice"})
        torrent_id = reply["arguments"]["torrent-added"]["id"]
        first = None
        while True:
            rows = rpc.call("torrent-get", ids=[torrent_id],
                            fields=["percentDone", "error", "errorString"])["arguments"]["torrents"]
            if not rows or rows[0]["error"]:
                raise RuntimeError(f"corvexd's torrent failed: {rows}")
            done = rows[0]["percentDone"]
            if first is None and done > 0:
                first = time.monotonic() - started
            if done >= 1:
                break
            if time.monotonic() - started > TIMEOUT:
                raise TimeoutError(f"corvexd's torrent stuck at {done}")
            time.sleep(POLL_SECONDS)
        seconds = time.monotonic() - started
        cpu = cpu_seconds(pid) - cpu_before
        # Its files lose ".part" right after the last piece.
        if not naskit.wait_for(lambda: not data.mismatches(download), timeout=30):
            raise AssertionError(f"corvexd wrote wrong data: {data.mismatches(download)}")
        rpc.call("torrent-remove", ids=[torrent_id], **{"delete-local-data": True})
        if not naskit.wait_for(lambda: not os.path.exists(os.path.join(download, data.name)),
                               timeout=30):
            raise RuntimeError("corvexd kept the data of a removed torrent")
        return seconds, cpu, first

    def lt_from_add(self, peer, data):
        """Seconds from a python3-libtorrent leecher's add_torrent (its session listening
        already) to finished, and its CPU seconds meanwhile."""
        target = self.fresh("ltadd")
        proc = peer.popen(["/usr/bin/python3", os.path.abspath(__file__), "lt-from-add",
                           "--listen", f"{peer.address}:6881", "--torrent", data.torrent,
                           "--save", target], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True)
        try:
            if proc.stdout.readline().strip() != "ready":
                raise RuntimeError("the libtorrent leecher did not get ready")
            proc.stdin.write("go\n")
            proc.stdin.flush()
            line = proc.stdout.readline()
            if not line:
                raise RuntimeError("the libtorrent leecher ended without finishing")
            doc = json.loads(line)
        finally:
            proc.stdin.close()
            proc.wait(60)
        self.check(target, "libtorrent leecher", data)
        shutil.rmtree(target)
        return doc["seconds"], doc["cpu"]

    def fromadd(self):
        mib = self.args.add_mib
        tracker_peer = self.lab.add_peer("addtracker")
        url = f"http://{tracker_peer.address}:6969/announce"
        data = swarm.make_data(os.path.join(self.folder, "adddata"), "added.bin",
                               size=mib << 20, piece_kib=1024, trackers=[url])
        seeds = self.start_seeds(data, "add")
        tracker = self.start_tracker(tracker_peer, data, seeds)
        root, rpc, pid = self.start_daemon()
        daemons = [("ours", root, rpc, pid)]
        if self.before:
            daemons.append(("before",) + self.start_daemon(
                "corvexdold", program=self.before["corvexd/corvexd"]))
        with open(data.torrent, "rb") as f:
            metainfo = base64.b64encode(f.read()).decode()
        lt_peer = self.lab.add_peer("ltadd")
        f = self.figures
        for run in range(self.args.runs):
            for key, root, rpc, pid in daemons:
                seconds, cpu, first = self.daemon_from_add(root, rpc, pid, data, metainfo)
                f.add(f"add {key}", seconds)
                f.add(f"add {key} cpu", cpu)
                f.add(f"add {key} first", first)
                f.add("add load", load())
                self.say(f"  from the add run {run + 1}: corvexd ({key}) {seconds:.2f} s, "
                         f"{cpu:.2f} CPU s, first data by {first:.2f} s, load {load():.1f}")
            seconds, cpu = self.lt_from_add(lt_peer, data)
            f.add("add lt", seconds)
            f.add("add lt cpu", cpu)
            f.add("add load", load())
            self.say(f"  from the add run {run + 1}: libtorrent {seconds:.2f} s, {cpu:.2f} CPU "
                     f"s, load {load():.1f}")
        for _, _, _, pid in daemons:
            os.kill(pid, signal.SIGTERM)
            naskit.wait_for(lambda: not os.path.exists(f"/proc/{pid}"), timeout=30)
        stop_all(seeds, tracker)
        ratio = f.median("add lt") / f.median("add ours")
        self.say(f"{mib} MiB from the add to 100 % (4 seeds through a tracker): corvexd from the "
                 f"RPC torrent-add {f.show('add ours', 's', '{:.2f}')} "
                 f"({mib / f.median('add ours'):.0f} MiB/s); libtorrent from add_torrent "
                 f"{f.show('add lt', 's', '{:.2f}')}; ratio (libtorrent's time / ours) "
                 f"{ratio:.2f} (mark 1.0); load {f.show('add load', '')}")
        self.say(f"  corvexd: first data by {f.show('add ours first', 's', '{:.2f}')}; CPU "
                 f"{f.show('add ours cpu', 's', '{:.2f}')}; libtorrent CPU "
                 f"{f.show('add lt cpu', 's', '{:.2f}')}")
        if self.before:
            self.say(f"  corvexd before ({self.args.before}): {f.show('add before', 's', '{:.2f}')}"
                     f", first data by {f.show('add before first', 's', '{:.2f}')}; time now / "
                     f"before {f.median('add ours') / f.median('add before'):.2f}")

    def link_speed(self, a, b, size=4 * GIB):
        """MiB/s of one plain TCP stream from namespace a to b (the lab link by itself)."""
        port = 5999
        code_rx = ("import socket,sys\n"
                   f"s=socket.create_server(('{b.address}',{port}));print('up',flush=True)\n"
                   "c,_=s.accept();buf=bytearray(1<<20);n=0\n"
                   "while True:\n r=c.recv_into(buf)\n if not r: break\n n+=r\nprint(n)\n")
        code_tx = ("import socket,time\n"
                   f"c=socket.create_connection(('{b.address}',{port}));buf=bytes(1<<20)\n"
                   f"t=time.monotonic()\nfor _ in range({size >> 20}): c.sendall(buf)\n"
                   "c.close();print(time.monotonic()-t)\n")
        rx = b.popen(["/usr/bin/python3", "-c", code_rx], stdout=subprocess.PIPE, text=True)
        rx.stdout.readline()
        tx = a.run(["/usr/bin/python3", "-c", code_tx], capture_output=True, text=True,
                   check=True)
        rx.wait(60)
        return size / float(tx.stdout.strip()) / (1 << 20)

    def round_trip(self, a, b, count=2000):
        """Seconds of a round trip from namespace a to b: the median of one-byte exchanges
        over one TCP connection."""
        port = 5998
        echo = ("import socket\n"
                f"s=socket.create_server(('{b.address}',{port}));print('up',flush=True)\n"
                "c,_=s.accept();c.setsockopt(socket.IPPROTO_TCP,socket.TCP_NODELAY,1)\n"
                "while c.recv(1): c.sendall(b'x')\n")
        probe = ("import socket,statistics,time\n"
                 f"c=socket.create_connection(('{b.address}',{port}))\n"
                 "c.setsockopt(socket.IPPROTO_TCP,socket.TCP_NODELAY,1);t=[]\n"
                 f"for _ in range({count}):\n"
                 " a=time.perf_counter();c.sendall(b'x');c.recv(1);t.append(time.perf_counter()-a)\n"
                 "c.close();print(statistics.median(t))\n")
        server = b.popen(["/usr/bin/python3", "-c", echo], stdout=subprocess.PIPE, text=True)
        server.stdout.readline()
        out = a.run(["/usr/bin/python3", "-c", probe], capture_output=True, text=True,
                    check=True).stdout
        server.wait(30)
        return float(out.strip())

    def single(self):
        seed_peer = self.lab.add_peer("ltseed")
        f = self.figures
        for _ in range(self.args.runs):
            f.add("link", self.link_speed(seed_peer, self.ours))
        rtt = self.round_trip(self.ours, seed_peer)
        window = LT_REQQ * BLOCK
        per_pulse = window / PULSE_SECONDS / (1 << 20)
        per_trip = window / rtt / (1 << 20)
        bound = min(per_trip, f.median("link"))
        self.say(f"lab link (one TCP stream, python): {f.show('link', 'MiB/s')}; round trip "
                 f"{rtt * 1000:.3f} ms")
        self.say(f"request ceiling of one connection: desired = max(4, rate x 10 s / 16 KiB), "
                 f"capped by the seed's reqq {LT_REQQ}: a window of {window >> 20} MiB; topped "
                 f"up only by the {PULSE_SECONDS} s pulse: {per_pulse:.1f} MiB/s; topped up as "
                 f"blocks arrive: window / round trip = {per_trip:.0f} MiB/s, so the link bounds: "
                 f"{bound:.0f} MiB/s")
        for name, mode, policy, level in (("plain", "clear", "enabled", "both"),
                                          ("rc4", "required", "forced", "rc4")):
            seed = linked_seed(swarm.Libtorrent, seed_peer, self.data, policy=policy, level=level,
                               folder=self.fresh(f"ltseed-{name}")).start()
            seed.wait_listening()
            for run in range(self.args.runs):
                seconds, cpu, final, (first, peak) = self.our_download([seed.endpoint], mode)
                encrypted = [p["encrypted"] for p in final["peers"]]
                f.add(f"single {name}", self.mib_s(seconds))
                f.add(f"single {name} first", first)
                f.add(f"single {name} peak", peak)
                f.add(f"single {name} cpu", cpu / (self.data.size / GIB))
                f.add(f"single {name} load", load())
                lt_seconds, lt_cpu = self.lt_download([seed.endpoint], policy=policy, level=level)
                f.add(f"single {name} lt", self.mib_s(lt_seconds))
                f.add(f"single {name} load", load())
                self.say(f"  single {name} run {run + 1}: {seconds:.1f} s, {cpu:.1f} CPU s, "
                         f"first data by {first} s, best second {peak:.1f} MiB/s, encrypted "
                         f"{encrypted}; libtorrent leecher {lt_seconds:.1f} s, {lt_cpu:.1f} CPU "
                         f"s; load {load():.1f}")
            seed.stop()
            median = f.median(f"single {name}")
            self.say(f"one libtorrent seed, {name}: ours {f.show(f'single {name}', 'MiB/s')}; "
                     f"ratio to the pulse-only ceiling {median / per_pulse:.2f}, to the link "
                     f"{median / bound:.2f} (mark 0.8); a libtorrent leecher "
                     f"{f.show(f'single {name} lt', 'MiB/s')} (ratio "
                     f"{median / f.median(f'single {name} lt'):.2f}); load "
                     f"{f.show(f'single {name} load', '')}")
            self.say(f"  first piece data by {f.show(f'single {name} first', 's')}; best second "
                     f"{f.show(f'single {name} peak', 'MiB/s')}; CPU per GiB "
                     f"{f.show(f'single {name} cpu', 's')}")

    def lt_upload_from(self, endpoint):
        seconds, _ = self.lt_download([endpoint], policy="disabled", level="plaintext")
        return seconds

    def upload(self):
        seed_dir = link_data(self.data, self.fresh("ourseed"))
        lt_seed = linked_seed(swarm.Libtorrent, self.lab.add_peer("ltseed2"), self.data).start()
        lt_seed.wait_listening()
        f = self.figures
        for run in range(self.args.runs):
            # A session of its own each run, as the libtorrent seed's leecher is new each run.
            ours = self.start_ours(seed_dir, "clear")
            try:
                seconds = self.lt_upload_from(f"{self.ours.address}:{OUR_PORT}")
            finally:
                ours.communicate(input="", timeout=60)
            f.add("upload ours", self.mib_s(seconds))
            f.add("upload load", load())
            seconds_lt = self.lt_upload_from(lt_seed.endpoint)
            f.add("upload lt", self.mib_s(seconds_lt))
            f.add("upload load", load())
            self.say(f"  upload run {run + 1}: from ours {seconds:.1f} s, from libtorrent "
                     f"{seconds_lt:.1f} s, load {load():.1f}")
        lt_seed.stop()
        ratio = f.median("upload ours") / f.median("upload lt")
        self.say(f"seed to a libtorrent leecher: ours {f.show('upload ours', 'MiB/s')}; "
                 f"libtorrent seed {f.show('upload lt', 'MiB/s')}; ratio {ratio:.2f} (mark 0.7); "
                 f"load {f.show('upload load', '')}")


class Rpc:
    """The torrent daemon's RPC over one kept-alive connection, with its credentials and the
    session id taken from its first 409."""

    def __init__(self, host):
        self.host = host
        self.conn = http.client.HTTPConnection(host, RPC_PORT, timeout=30)
        self.headers = {"Authorization": "Basic " + base64.b64encode(
            RPC_CREDENTIALS.encode()).decode(), "Content-Type": "application/json"}

    def answers(self):
        try:
            self.call("session-get")
            return True
        except OSError:
            self.conn.close()
            return False

    def post(self, body):
        try:
            self.conn.request("POST", RPC_PATH, body, self.headers)
            reply = self.conn.getresponse()
        except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
            # It closed the kept connection: once more on a new one.
            self.conn.close()
            self.conn.request("POST", RPC_PATH, body, self.headers)
            reply = self.conn.getresponse()
        return reply, reply.read()

    def call(self, method, **arguments):
        body = json.dumps({"method": method, "arguments": arguments})
        reply, text = self.post(body)
        if reply.status == 409:
            self.headers["X-Corvex-Session-Id"] = reply.getheader("X-Corvex-Session-Id")
            reply, text = self.post(body)
        if reply.status != 200:
            raise RuntimeError(f"corvexd answered {method} with {reply.status}: {text[:200]}")
        doc = json.loads(text)
        if doc.get("result") != "success":
            raise RuntimeError(f"corvexd refused {method}: {doc.get('result')}")
        return doc


def lt_from_add_main(argv):
    """The libtorrent leecher of fromadd, inside its lab namespace: a session listening, then,
    on a line "go", the torrent added and polled until finished; prints the seconds from the
    add (the .torrent read and parsed inside the clock, as the daemon parses it inside its
    add) and the CPU seconds of the process meanwhile."""
    import libtorrent as lt

    parser = argparse.ArgumentParser(prog="peer_wire_bench.py lt-from-add")
    parser.add_argument("--listen", required=True)
    parser.add_argument("--torrent", required=True)
    parser.add_argument("--save", required=True)
    args = parser.parse_args(argv)
    session = lt.session({
        "listen_interfaces": args.listen, "enable_dht": False, "enable_lsd": False,
        "enable_upnp": False, "enable_natpmp": False, "enable_incoming_utp": False,
        "enable_outgoing_utp": False, "in_enc_policy": swarm.LT_POLICIES["disabled"],
        "out_enc_policy": swarm.LT_POLICIES["disabled"],
        "allowed_enc_level": swarm.LT_LEVELS["plaintext"], "alert_mask": 0,
        "announce_to_all_trackers": True, "announce_to_all_tiers": True})
    while not session.is_listening():
        time.sleep(0.01)
    print("ready", flush=True)
    if sys.stdin.readline().strip() != "go":
        return 1
    cpu_before = sum(os.times()[:2])
    started = time.monotonic()
    handle = session.add_torrent({"ti": lt.torrent_info(args.torrent), "save_path": args.save})
    while not handle.status().is_seeding:
        if time.monotonic() - started > TIMEOUT:
            return 1
        time.sleep(POLL_SECONDS)
    seconds = time.monotonic() - started
    print(json.dumps({"seconds": seconds, "cpu": sum(os.times()[:2]) - cpu_before}), flush=True)
    sys.stdin.readline()  # closed by the bench
    return 0


def main(bench_class=Bench, gib=1.0, only="swarm,fromadd,single,upload"):
    """Runs the scenarios of bench_class named by --only (also bench/utp's)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--gib", type=float, default=gib)
    parser.add_argument("--add-mib", type=int, default=256)
    parser.add_argument("--only", default=only)
    parser.add_argument("--before", help="an older build whose peer-driver and corvexd run "
                        "beside ours in swarm and fromadd")
    args = parser.parse_args()
    swarm.require_programs()
    bench = bench_class(args)
    try:
        bench.say(f"{bench.data.size / GIB:.2f} GiB, pieces of 1 MiB, data on tmpfs; "
                  f"{args.runs} runs each; load {load():.1f}")
        for name in args.only.split(","):
            getattr(bench, name)()
    finally:
        bench.close()


if __name__ == "__main__":
    if sys.argv[1:2] == ["lt-from-add"]:
        sys.exit(lt_from_add_main(sys.argv[2:]))
    naskit.isolate()
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
    main()
