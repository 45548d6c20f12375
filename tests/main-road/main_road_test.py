"""The main road, end to end in the peer lab: the NAS laid out and served as tools/run.sh does
it (the torrent daemon installed, taskcgi under lighttpd, started on demand), opentracker in a
lab namespace, two seeds (python3-libtorrent and aria2c, each in a namespace of its own)
announcing to it, and the file-handling daemon running. A user adds the .torrent through the
web API; the torrent announces and gets the seeds from the tracker; torrent-list shows its
progress up to 100 %; the file-handling daemon moves the data to the user's destination, where
every file's SHA-1 matches. Once over an http:// tracker URL, once over udp://.

MAIN_ROAD_STAGE=prefilled puts
the data into the user's incomplete folder before the add, so that the torrent completes by its
check alone and the rest of the road (progress, move, SHA-1, the tracker's count) runs without
a download."""

import os
import re
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "corvexd"))

import naskit  # noqa: E402
import swarm  # noqa: E402
from corvexd_test import Daemon  # noqa: E402  (its RPC calls)

STAGE = os.environ.get("MAIN_ROAD_STAGE", "download")
APP = naskit.APP_DIR
FILE_HANDLE_DAEMON = APP + "/bin/tvk-file-handle-d"
USER_SETTINGS = APP + "/etc/tvk_user.json"
DESTINATION = "/Download"
INCOMPLETE = "/Download/.incomplete"
PEER_PORT = 51413  # the torrent daemon's first settings
USER = "alice"
SEED_RATE = 1 << 18  # bytes a second each seed sends: the download takes about 8 s
FILES = [("disc 1/track.bin", 3 << 20), ("disc 2/track.bin", (1 << 20) + 12345),
         ("cover.jpg", 70000)]


def pids_of(path):
    """The pids of the live processes that run the program at path."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink(f"/proc/{entry}/exe") == path:
                with open(f"/proc/{entry}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                        found.append(int(entry))
        except OSError:
            pass
    return found


class MainRoadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab, cls.tmp = swarm.open_lab(cls.addClassCleanup, 256, "main-road-")
        cls.address = swarm.join_lab(cls.lab)

    def setUp(self):
        self.root = naskit.temporary_root()
        self.addCleanup(naskit.remove_root, self.root)
        # Detached programs write to /dev/null: sanitizer reports go to files.
        self.reports = self.root.p("/tmp/asan-reports")
        os.makedirs(self.reports)
        self.env = dict(os.environ)
        self.env["ASAN_OPTIONS"] = (os.environ.get("ASAN_OPTIONS", "") + ":log_path=" +
                                    os.path.join(self.reports, "asan")).lstrip(":")
        self.serve()
        self.addCleanup(self.check_reports)
        self.addCleanup(self.stop_all)

    # --- the NAS, set up as tools/run.sh does

    def serve(self):
        build = naskit.build_dir()
        # The RPC client installs the program (serve.sh does too): before serve.sh starts
        # anything that runs it, or the running copy would be replaced under it.
        self.rpc = Daemon(self.root)
        self.port = naskit.free_port()
        out = subprocess.run(["bash", os.path.join(TOP, "tools", "serve.sh"), build,
                              self.root.path, str(self.port)],
                             check=True, env=self.env, capture_output=True, text=True).stdout
        self.assertRegex(out, re.compile(r"NAS_SID=\S+"))
        self.assertTrue(naskit.wait_for(lambda: naskit.port_accepts(self.port)))
        # The user's folders, as the app keeps them per user.
        os.makedirs(self.root.p("/volume1" + INCOMPLETE), exist_ok=True)
        entry = {"download-dir": DESTINATION, "incomplete-dir": INCOMPLETE,
                 "watch-dir": DESTINATION, "watch-dir-enabled": False,
                 "enable_auto_remove": False, "ignore_other_user": False}
        naskit.write_json(self.root.p(USER_SETTINGS), {USER: entry})
        self.cookie = self.root.add_session(USER, app="pelloran")
        # serve.sh started the file-handling daemon, as the init script does.
        self.assertTrue(naskit.wait_for(lambda: pids_of(self.root.p(FILE_HANDLE_DAEMON))))

    def stop_all(self):
        """Stops what serve.sh started by its stop command (the torrent daemon too, its resume
        files saved), then kills what may be left of this root's programs."""
        subprocess.run(["bash", os.path.join(TOP, "tools", "serve.sh"), "--stop", self.root.path],
                       env=self.env, stdout=subprocess.DEVNULL, timeout=300)
        corvexd = self.root.p(naskit.DAEMON_PROGRAM)
        for pid in pids_of(corvexd):
            os.kill(pid, signal.SIGTERM)
        naskit.wait_for(lambda: not pids_of(corvexd), timeout=20)
        programs = [self.root.p(FILE_HANDLE_DAEMON), corvexd, "/usr/sbin/lighttpd"]
        for _ in range(3):
            for path in programs:
                for pid in pids_of(path):
                    os.kill(pid, signal.SIGKILL)
            time.sleep(0.2)

    def check_reports(self):
        found = sorted(os.listdir(self.reports))
        text = "".join(open(os.path.join(self.reports, n), errors="replace").read()
                       for n in found)
        self.assertEqual(found, [], text)
        log = self.root.p("/tmp/lighttpd/cgi-stderr.log")
        if os.path.exists(log):
            with open(log, errors="replace") as f:
                self.assertNotRegex(f.read(), naskit.SANITIZER_REPORT)

    # --- the web API

    def web(self, act, *curl_args, **params):
        url = f"http://127.0.0.1:{self.port}/taskcgi"
        query = "&".join(f"{k}={v}" for k, v in {"act": act, **params}.items())
        reply = naskit.curl(f"{url}?{query}", *curl_args, cookie=self.cookie)
        self.assertEqual(reply.status, 200, reply)
        return reply.json()

    def add(self, torrent):
        return self.web("torrent-add", "--form-string", f"download_dir={DESTINATION}",
                        "--form-string", "enable_top_queue=0", "--form-string",
                        "file_unwanted=", "-F", f"torrent=@{torrent}")

    def listed(self, name):
        rows = [r for r in self.web("torrent-list")["files"]
                if r["type"] == "BT" and r["name"] == name]
        return rows[0] if rows else None

    # --- the road

    def swarm(self, scheme):
        """opentracker in the lab, data with its URL, and the two seeds found through it."""
        tracker_peer = self.lab.add_peer(f"tracker-{scheme}")
        folder = os.path.join(self.tmp, scheme)
        tracker = swarm.Tracker(tracker_peer, os.path.join(folder, "tracker"), [])
        url = tracker.http_url if scheme == "http" else tracker.udp_url
        data = swarm.make_data(os.path.join(folder, "data"), f"Album {scheme}", files=FILES,
                               piece_kib=64, trackers=[url])
        tracker.hashes = [data.info_hash]
        tracker.start()
        # Slowed, so that the download takes seconds and its progress shows on the way.
        seeds = [swarm.Libtorrent(self.lab.add_peer(f"lt-{scheme}"), data, seed=True,
                                  upload_limit=SEED_RATE),
                 swarm.Aria2(self.lab.add_peer(f"aria2-{scheme}"), data, seed=True,
                             extra=[f"--max-upload-limit={SEED_RATE}"])]
        for seed in seeds:
            self.addCleanup(seed.stop)
            seed.start()
        endpoints = {s.endpoint for s in seeds}
        self.assertTrue(naskit.wait_for(lambda: tracker.peers(data.info_hash) == endpoints,
                                        timeout=30), tracker.peers(data.info_hash))
        return tracker, data

    def tracker_stats(self, tid):
        found = self.rpc.call("torrent-get", ids=[tid],
                              fields=["trackerStats", "peersFrom"])["arguments"]["torrents"]
        return found[0] if found else None

    def location(self, tid):
        found = self.rpc.call("torrent-get", ids=[tid],
                              fields=["downloadDir"])["arguments"]["torrents"]
        return found[0]["downloadDir"] if found else None

    def announced_with_seeds(self, tid):
        stats = self.tracker_stats(tid)
        return stats is not None and any(
            t["lastAnnounceSucceeded"] and t["lastAnnouncePeerCount"] >= 2
            for t in stats["trackerStats"])

    def run_road(self, scheme):
        tracker, data = self.swarm(scheme)
        if STAGE == "prefilled":
            swarm.copy_data(data, self.root.p("/volume1" + INCOMPLETE))
        reply = self.add(data.torrent)
        self.assertEqual((reply.get("success"), reply.get("duplicate")), (True, False), reply)
        tid = reply["id"]
        self.assertEqual(self.listed(data.name)["owner"], USER)

        # The progress the list shows, sampled from the add on: on a busy machine the download
        # may be well on its way before the tracker's answers below are seen.
        seen = set()

        def percent():
            value = self.listed(data.name)["percent"]  # "12.5%"
            seen.add(value)
            return float(value.rstrip("%"))

        def sampled(condition):
            return lambda: percent() is not None and condition()

        # Announced to the tracker, which knows us now and gave us both seeds.
        ours = f"{self.address}:{PEER_PORT}"
        self.assertTrue(naskit.wait_for(sampled(lambda: ours in tracker.peers(data.info_hash)),
                                        timeout=30), tracker.peers(data.info_hash))
        self.assertTrue(naskit.wait_for(sampled(lambda: self.announced_with_seeds(tid)),
                                        timeout=30), self.tracker_stats(tid))

        # Progress up to 100 %, then the move to the user's destination.
        def finished():
            return percent() >= 100

        self.assertTrue(naskit.wait_for(finished, timeout=120, interval=0.2), seen)
        if STAGE != "prefilled":
            self.assertTrue([p for p in seen if 0 < float(p.rstrip("%")) < 100], seen)
        destination = self.root.p("/volume1" + DESTINATION)
        self.assertTrue(naskit.wait_for(lambda: not data.mismatches(destination), timeout=60),
                        data.mismatches(destination))
        self.assertFalse(os.path.exists(self.root.p(f"/volume1{INCOMPLETE}/{data.name}")))
        # The torrent daemon serves it from there now.
        self.assertTrue(naskit.wait_for(lambda: self.location(tid) == destination, timeout=30),
                        self.location(tid))
        if STAGE == "prefilled":
            return  # no download: no "completed" announce, the tracker hears of it later
        # The "completed" announce: the tracker counts us among the seeds.
        self.assertTrue(naskit.wait_for(
            lambda: tracker.scrape(data.info_hash)["complete"] == 3, timeout=60),
            tracker.scrape(data.info_hash))

    def test_http_tracker(self):
        self.run_road("http")

    def test_udp_tracker(self):
        self.run_road("udp")


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
