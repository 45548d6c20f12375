"""A magnet link added through the web API, end to end in the peer lab, on the main road's NAS
(tests/main-road: taskcgi under lighttpd, the torrent daemon started on demand, the
file-handling daemon): opentracker in the lab and one seed, python3-libtorrent or aria2c, that
alone has the metadata. The link names only the info-hash and the tracker; the torrent fetches
its metadata from the seed, takes the right name, downloads with torrent-list showing its
progress, and every file's SHA-1 matches at the user's destination. Then aria2c, given the same
link with only our daemon left to ask, fetches the metadata from us and saves a .torrent with
our info-hash. And the torrent daemon killed (SIGKILL) before the metadata arrives and again
just after it was installed: started again on demand, the torrent loads and completes."""

import os
import signal
import subprocess
import sys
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
from main_road_test import DESTINATION, FILES, pids_of  # noqa: E402

SLOWDOWN = float(os.environ.get("PELLORAN_TEST_SLOWDOWN", "1"))
SEED_RATE = 512 << 10  # bytes a second the seed sends: the download takes seconds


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
