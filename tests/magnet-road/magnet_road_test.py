"""A magnet link added through the web API, end to end in the peer lab, on the main road's NAS
(tests/main-road: taskcgi under lighttpd, the torrent daemon started on demand, the
file-handling daemon): opentracker in the lab and one seed, python3-libtorrent or aria2c, that
alone has the metadata. The link names only the info-hash and the tracker; the torrent fetches
its metadata from the seed, takes the right name, downloads with torrent-list showing its
progress, and every file's SHA-1 matches at the user's destination. Then aria2c, given the same
link with only our daemon left to ask, fetches the metadata from us and saves a .torrent with
our info-hash. And the torrent daemon killed (SIGKILL) before the metadata arrives, just after
it was installed, and at each step of the install in between (strace attached to the daemon
kills it as it enters the step's system call): started again on demand, the torrent loads and
completes."""

import glob
import os
import re
import signal
import subprocess
import sys
import time
import urllib.parse
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "main-road"))
sys.path.insert(0, os.path.join(TOP, "tests", "corvexd"))

import naskit  # noqa: E402
import swarm  # noqa: E402
import opentracker  # noqa: E402  (on the path swarm sets)
import main_road_test  # noqa: E402
from main_road_test import DESTINATION, FILES, PEER_PORT, pids_of  # noqa: E402

SLOWDOWN = float(os.environ.get("PELLORAN_TEST_SLOWDOWN", "1"))
SEED_RATE = 512 << 10  # bytes a second the seed sends: the download takes seconds
CONFIG = naskit.APP_DIR + "/etc"  # the torrent daemon's


def install_steps(resume_dir, stand_in, old_resume):
    """The steps of the metadata install, each as (what is on disk when the daemon dies there,
    the system calls to kill it at, the path the call must name). The new resume file is
    written first (the folder synced after its rename), then the new .torrent, then the
    magnet's stand-in .torrent and its resume file go."""
    return [
        ("the new resume file, not yet the new .torrent", "open,openat", resume_dir),
        ("the new .torrent beside the stand-in and its resume file", "unlink,unlinkat", stand_in),
        ("the stand-in gone, its resume file left", "unlink,unlinkat", old_resume),
    ]


def last_call(trace):
    """The trace's last call whole: strace splits a call that another thread's call cut into
    "PID NAME(ARGS <unfinished ...>" and, later, "PID <... NAME resumed>REST"."""
    lines = trace.strip().splitlines()
    if not lines:
        return ""
    resumed = re.match(r"\s*(\d+)\s+<\.\.\. (\w+) resumed>(.*)$", lines[-1])
    if not resumed:
        return lines[-1]
    pid, name, rest = resumed.groups()
    for line in reversed(lines[:-1]):
        start = re.match(rf"\s*{pid}\s+{name}\((.*) <unfinished \.\.\.>$", line)
        if start:
            return f"{pid} {name}({start.group(1)}{rest}"
    return lines[-1]


class MagnetRoadTest(main_road_test.MainRoadTest):
    test_http_tracker = None  # the main road's own cases
    test_udp_tracker = None

    def seeded(self, kind, name):
        """opentracker and one seed of the kind, found through it; the data and the tracker."""
        folder = os.path.join(self.tmp, name)
        tracker = swarm.Tracker(self.lab.add_peer(f"tracker-{name}"),
                                os.path.join(folder, "tracker"), [])
        data = swarm.make_data(os.path.join(folder, "data"), f"Magnet {name}", files=FILES,
                               piece_kib=64, trackers=[tracker.http_url])
        tracker.hashes = [data.info_hash]
        tracker.start()
        peer = self.lab.add_peer(f"{kind}-{name}")
        if kind == "libtorrent":
            seed = swarm.Libtorrent(peer, data, seed=True, upload_limit=SEED_RATE)
        else:
            seed = swarm.Aria2(peer, data, seed=True, extra=[f"--max-upload-limit={SEED_RATE}"])
        self.addCleanup(seed.stop)
        seed.start()
        self.assertTrue(naskit.wait_for(lambda: tracker.peers(data.info_hash) == {seed.endpoint},
                                        timeout=30 * SLOWDOWN), tracker.peers(data.info_hash))
        return tracker, data, seed

    def add_magnet(self, link):
        return self.web("torrent-add", "--form-string", f"torrent={link}", "--form-string",
                        f"download_dir={DESTINATION}", "--form-string", "enable_top_queue=0",
                        "--form-string", "file_unwanted=")

    def hash_of(self, tid):
        found = self.rpc.call("torrent-get", ids=[tid],
                              fields=["hashString"])["arguments"]["torrents"]
        return found[0]["hashString"] if found else None

    def kill_daemon(self):
        corvexd = self.root.p(naskit.DAEMON_PROGRAM)
        pids = pids_of(corvexd)
        self.assertTrue(pids)
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        self.assertTrue(naskit.wait_for(lambda: not pids_of(corvexd), timeout=20))

    def download(self, kind, name, kill_before=False, kill_after=False):
        tracker, data, seed = self.seeded(kind, name)
        link = (f"magnet:?xt=urn:btih:{data.info_hash}&tr=" +
                urllib.parse.quote(tracker.http_url, safe=""))
        reply = self.add_magnet(link)
        self.assertTrue(reply.get("success"), reply)
        tid = reply["id"]
        if kill_before:
            self.kill_daemon()  # torrent-list starts it again
            # The resume file written at the add may still call it paused: started again here,
            # what is tested is that it loads and fetches its metadata anew.
            self.assertTrue(naskit.wait_for(lambda: self.web("torrent-list")["all"] == 1))
            self.assertTrue(self.web("torrent-start", id=str(tid))["success"])
        # The metadata arrives: the row takes the torrent's own name.
        self.assertTrue(naskit.wait_for(lambda: self.listed(data.name), timeout=60 * SLOWDOWN),
                        self.web("torrent-list"))
        self.assertEqual(self.listed(data.name)["owner"], "alice")
        if kill_after:
            self.kill_daemon()
        seen = set()

        def finished():
            row = self.listed(data.name)
            if row is None:
                return False
            seen.add(row["percent"])
            return float(row["percent"].rstrip("%")) >= 100

        self.assertTrue(naskit.wait_for(finished, timeout=120 * SLOWDOWN, interval=0.2), seen)
        self.assertEqual(self.hash_of(tid), data.info_hash)
        destination = self.root.p("/volume1" + DESTINATION)
        self.assertTrue(naskit.wait_for(lambda: not data.mismatches(destination),
                                        timeout=60 * SLOWDOWN), data.mismatches(destination))
        return tracker, data, seed, link

    def config_files(self, folder, suffix):
        return sorted(glob.glob(os.path.join(self.root.p(CONFIG), folder, "*" + suffix)))

    def attach_killer(self, syscalls, path, log):
        """strace on the running daemon (every thread) that kills it with SIGKILL as it enters
        the first of the calls naming path; returns once every thread is traced."""
        pids = pids_of(self.root.p(naskit.DAEMON_PROGRAM))
        self.assertEqual(len(pids), 1)
        pid = pids[0]
        tracer = subprocess.Popen(["strace", "-qq", "-f", "-p", str(pid), "-o", log, "-e",
                                   "signal=none", "-e", f"trace={syscalls}", "-P", path, "-e",
                                   f"inject={syscalls}:signal=SIGKILL:when=1"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: tracer.poll() is not None or tracer.kill())

        def traced():
            try:
                threads = os.listdir(f"/proc/{pid}/task")
                return threads and all(self.tracer_of(pid, t) != 0 for t in threads)
            except OSError:
                return False
        self.assertTrue(naskit.wait_for(traced, timeout=30 * SLOWDOWN))
        return tracer

    @staticmethod
    def tracer_of(pid, thread):
        with open(f"/proc/{pid}/task/{thread}/status") as f:
            for line in f:
                if line.startswith("TracerPid:"):
                    return int(line.split()[1])
        return 0

    def test_daemon_killed_at_each_step_of_the_install(self):
        """The seed knows no tracker and the link names none: the seed dials us when told, so
        the metadata arrives only once the killer is attached."""
        ours = f"{self.address}:{PEER_PORT}"
        resume_dir = self.root.p(CONFIG + "/resume")
        data_sets = {}
        for number in range(3):
            name = f"step-{number}"
            data = swarm.make_data(os.path.join(self.tmp, name, "data"), f"Magnet {name}",
                                   files=FILES, piece_kib=64)
            # The seed dials us again within seconds of each kill: libtorrent would wait a
            # minute or more (its min_reconnect_time, times the failures) after a connection
            # that was cut or refused while the daemon was down.
            seed = swarm.Libtorrent(self.lab.add_peer(f"lt-{name}"), data, seed=True,
                                    upload_limit=SEED_RATE, settings={"min_reconnect_time": 1})
            self.addCleanup(seed.stop)
            seed.start()
            data_sets[number] = (data, seed)
        for number in range(3):
            data, seed = data_sets[number]
            with self.subTest(step=number):
                reply = self.add_magnet(f"magnet:?xt=urn:btih:{data.info_hash}")
                self.assertTrue(reply.get("success"), reply)
                hash16 = data.info_hash[:16]
                mine = lambda files: [f for f in files if hash16 in os.path.basename(f)]
                # The magnet's own files are on disk before anything arrives.
                self.assertTrue(naskit.wait_for(
                    lambda: mine(self.config_files("torrents", ".torrent")) and
                    mine(self.config_files("resume", ".resume")), timeout=30 * SLOWDOWN))
                [stand_in] = mine(self.config_files("torrents", ".torrent"))
                [old_resume] = mine(self.config_files("resume", ".resume"))
                what, syscalls, path = install_steps(resume_dir, stand_in, old_resume)[number]
                log = os.path.join(self.tmp, f"strace-{number}.log")
                tracer = self.attach_killer(syscalls, path, log)
                seed.connect(ours)
                corvexd = self.root.p(naskit.DAEMON_PROGRAM)
                self.assertTrue(naskit.wait_for(lambda: not pids_of(corvexd),
                                                timeout=60 * SLOWDOWN), what)
                tracer.wait(timeout=30 * SLOWDOWN)
                with open(log, errors="replace") as f:
                    trace = f.read()
                # The call that killed it never returned.
                last = last_call(trace)
                self.assertTrue(path in last and last.endswith("= ?"), what + trace)
                self.assert_install_state(number, data, stand_in, old_resume, what + trace)
                self.restart_and_complete(data, seed, ours)

    def assert_install_state(self, number, data, stand_in, old_resume, message):
        """What each step leaves on disk, so that the kill came where it was meant to."""
        hash16 = data.info_hash[:16]
        new_torrent = self.root.p(f"{CONFIG}/torrents/{data.name}.{hash16}.torrent")
        new_resume = self.root.p(f"{CONFIG}/resume/{data.name}.{hash16}.resume")
        expected = [  # new resume, new .torrent, stand-in, its resume
            (True, False, True, True),
            (True, True, True, True),
            (True, True, False, True),
        ][number]
        found = tuple(os.path.exists(p) for p in (new_resume, new_torrent, stand_in, old_resume))
        self.assertEqual(found, expected, message)

    def restart_and_complete(self, data, seed, ours):
        """Started again on demand (torrent-list), the torrent is there with its metadata or
        fetches it again, and completes from the seed, which dials us again now and then."""
        def loaded():
            if not self.web("torrent-list")["success"]:
                return False
            try:  # ids are given anew at a load: the hash names it
                return self.hash_of(data.info_hash) == data.info_hash
            except AssertionError:  # the daemon is still starting
                return False

        self.assertTrue(naskit.wait_for(loaded, timeout=60 * SLOWDOWN))
        reply = self.rpc.call("torrent-start", ids=[data.info_hash])
        self.assertEqual(reply["result"], "success", reply)
        last_dial = [0.0]

        def finished():
            if time.monotonic() - last_dial[0] > 5:
                seed.connect(ours)
                last_dial[0] = time.monotonic()
            row = self.listed(data.name)
            return row is not None and float(row["percent"].rstrip("%")) >= 100

        self.assertTrue(naskit.wait_for(finished, timeout=180 * SLOWDOWN, interval=0.5),
                        self.web("torrent-list"))
        destination = self.root.p("/volume1" + DESTINATION)
        self.assertTrue(naskit.wait_for(lambda: not data.mismatches(destination),
                                        timeout=60 * SLOWDOWN), data.mismatches(destination))

    def test_from_libtorrent_then_aria2_fetches_ours(self):
        tracker, data, seed, link = self.download("libtorrent", "lt")
        # Only our daemon has the metadata now.
        seed.stop()
        folder = os.path.join(self.tmp, "aria2-meta")
        os.makedirs(folder)
        fetcher = self.lab.add_peer("aria2-meta")
        done = fetcher.run(["aria2c", "--bt-metadata-only=true", "--bt-save-metadata=true",
                            "--dir", folder, "--enable-dht=false", "--enable-dht6=false",
                            "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--no-conf",
                            "--listen-port=6881", "--bt-tracker-interval=5", "--all-proxy=",
                            "--summary-interval=0", link],
                           capture_output=True, text=True, timeout=120 * SLOWDOWN)
        saved = os.path.join(folder, data.info_hash + ".torrent")
        self.assertTrue(os.path.exists(saved), done.stdout[-3000:] + done.stderr[-3000:])
        self.assertEqual(opentracker.info_hash(saved), data.info_hash)

    def test_from_aria2(self):
        self.download("aria2", "aria2")

    def test_daemon_killed_before_and_after_the_metadata(self):
        self.download("libtorrent", "kill-before", kill_before=True)
        self.download("libtorrent", "kill-after", kill_after=True)


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
