"""torrent-driver and corvexd against opentracker on 127.0.0.1, in the test's own namespaces: a
torrent announces "started" when it starts and "stopped" when it stops, a download that
completes announces "completed" while data found complete at the start does not, the peers the
tracker returns reach the peer manager, and torrent-get's "trackerStats" shows what the
announcer knows."""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "announcer"))
sys.path.insert(0, os.path.join(HERE, "..", "corvexd"))

import corvexd_test  # noqa: E402
import naskit  # noqa: E402
import opentracker  # noqa: E402

DRIVER = naskit.build_path("tests/torrent/torrent-driver")
# A peer of our own announces from this address, put on lo: loopback addresses are no peers.
SEED_ADDRESS = "198.18.0.7"
SEED_PORT = 6881


class DriverTrackerTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("mktorrent") is None:
            self.skipTest("mktorrent is not installed")
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work, True)
        self.source = os.path.join(self.work, "source")
        self.downloads = os.path.join(self.work, "downloads")
        os.makedirs(self.source)
        os.makedirs(self.downloads)
        self.port = naskit.free_port()

    def make(self, name, size=100000):
        """A file of random bytes in the source folder and its .torrent, whose tracker is the
        test's opentracker; returns the .torrent's path and its info hash."""
        with open(os.path.join(self.source, name), "wb") as f:
            f.write(os.urandom(size))
        torrent = os.path.join(self.work, name + ".torrent")
        subprocess.run(["mktorrent", "-a", f"http://127.0.0.1:{self.port}/announce", "-l", "15",
                        "-o", torrent, os.path.join(self.source, name)],
                       check=True, stdout=subprocess.DEVNULL)
        return torrent, opentracker.info_hash(torrent)

    def start_driver(self, *args):
        home = os.path.join(self.work, "home")  # nothing lands in the real home folder
        os.makedirs(home, exist_ok=True)
        driver = subprocess.Popen(
            [DRIVER, "--config-dir", os.path.join(self.work, "config"), "--download-dir",
             self.downloads, "--commands", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, HOME=home))
        self.addCleanup(driver.kill)
        return driver

    def command(self, driver, line):
        driver.stdin.write(line + "\n")
        driver.stdin.flush()

    def finish(self, driver):
        """Ends the driver and returns its torrents' lines by name."""
        out, err = driver.communicate(timeout=120)
        self.assertEqual(driver.returncode, 0, err[-4000:])
        return {t["name"]: t for t in map(json.loads, out.splitlines())}

    def wait_counts(self, info_hash, **expected):
        """Waits until the tracker's counts of the torrent are as expected."""
        counts = {}

        def reached():
            counts.update(opentracker.scrape(self.port, info_hash))
            return all(counts[key] == value for key, value in expected.items())

        self.assertTrue(naskit.wait_for(reached, timeout=30), f"{counts} is not {expected}")

    def test_start_and_stop_are_announced_and_the_peers_reach_the_peer_manager(self):
        torrent, info_hash = self.make("payload.bin")
        opentracker.start(self, self.work, [info_hash], self.port)
        subprocess.run(["ip", "addr", "add", SEED_ADDRESS + "/32", "dev", "lo"], check=True)
        reply = opentracker.announce(self.port, info_hash, SEED_PORT, left=0, source=SEED_ADDRESS)
        self.assertNotIn(b"failure reason", reply)
        self.wait_counts(info_hash, complete=1, incomplete=0)

        driver = self.start_driver(torrent)
        self.wait_counts(info_hash, complete=1, incomplete=1)  # "started", nothing of it here
        self.command(driver, "stop")
        self.wait_counts(info_hash, complete=1, incomplete=0)
        self.assertIsNone(driver.poll(), "the stop, not the end of the driver, said stopped")

        line = self.finish(driver)["payload.bin"]
        self.assertEqual([p["address"] for p in line["knownPeers"]],
                         [f"{SEED_ADDRESS}:{SEED_PORT}"])
        tracker = line["trackerStats"][0]
        self.assertEqual(tracker["announce"], f"http://127.0.0.1:{self.port}/announce")
        self.assertTrue(tracker["hasAnnounced"])
        self.assertEqual(tracker["lastAnnounceResult"], "Success")

    def test_a_download_that_completes_announces_completed_and_data_there_at_start_does_not(self):
        fed, fed_hash = self.make("fed.bin")
        present, present_hash = self.make("present.bin")
        shutil.copy(os.path.join(self.source, "present.bin"), self.downloads)
        opentracker.start(self, self.work, [fed_hash, present_hash], self.port)

        # The missing pieces of fed.bin are handed over as if peers had sent them.
        driver = self.start_driver("--feed", self.source, fed, present)
        self.wait_counts(fed_hash, complete=1, downloaded=1)
        self.wait_counts(present_hash, complete=1)
        # A "completed" is kept ahead of the "stopped" in the queue: once the stops have
        # arrived, every event queued before them has.
        self.command(driver, "stop")
        self.wait_counts(fed_hash, complete=0, incomplete=0, downloaded=1)
        self.wait_counts(present_hash, complete=0, incomplete=0, downloaded=0)
        lines = self.finish(driver)
        self.assertEqual(lines["fed.bin"]["percentDone"], 1)
        self.assertEqual(lines["present.bin"]["percentDone"], 1)


class DaemonTrackerTest(corvexd_test.DaemonCase):
    def test_tracker_stats_come_from_the_announcer(self):
        port = naskit.free_port()
        announce = f"http://127.0.0.1:{port}/announce"
        data = self.root.p("/volume1/Download/shared.bin")  # complete: a seed once verified
        with open(data, "wb") as f:
            f.write(os.urandom(100000))
        torrent = self.root.p("/tmp/shared.torrent")
        subprocess.run(["mktorrent", "-a", announce, "-l", "15", "-o", torrent, data],
                       check=True, stdout=subprocess.DEVNULL)
        info_hash = opentracker.info_hash(torrent)
        folder = self.root.p("/tmp/opentracker")
        os.makedirs(folder)
        opentracker.start(self, folder, [info_hash], port)
        with open(torrent, "rb") as f:
            added = self.daemon.call("torrent-add", metainfo=base64.b64encode(f.read()).decode())
        torrent_id = added["arguments"]["torrent-added"]["id"]

        def stats():
            reply = self.daemon.call("torrent-get", ids=[torrent_id], fields=["trackerStats"])
            return reply["arguments"]["torrents"][0]["trackerStats"]

        # A new torrent's verification stops it first, so a "stopped" may come before the
        # "started" whose reply counts the torrent itself as a seed.
        self.assertTrue(naskit.wait_for(lambda: stats()[0]["seederCount"] == 1, timeout=30))
        row = stats()[0]
        self.assertEqual((row["announce"], row["host"], row["tier"], row["isBackup"]),
                         (announce, f"http://127.0.0.1:{port}", 0, False))
        self.assertEqual((row["lastAnnounceResult"], row["lastAnnounceSucceeded"]),
                         ("Success", True))
        self.assertEqual(row["leecherCount"], 0)
        self.assertEqual(row["announceState"], 1)  # waiting for the next announce
        self.assertGreater(row["nextAnnounceTime"], row["lastAnnounceTime"])
        self.assertEqual(opentracker.scrape(port, info_hash)["complete"], 1)
        # A manual announce is allowed from a time the running tier sets.
        self.assertGreaterEqual(self.field(torrent_id, "manualAnnounceTime"),
                                row["lastAnnounceTime"])

        # A new tracker list resets the tiers: the kept tracker keeps what it knows.
        self.daemon.call("torrent-set", ids=[torrent_id],
                         trackerAdd=["http://127.0.0.1:1/announce"])
        rows = stats()
        self.assertEqual([r["announce"] for r in rows], [announce, "http://127.0.0.1:1/announce"])
        self.assertEqual(rows[0]["lastAnnounceResult"], "Success")

        self.daemon.call("torrent-stop", ids=[torrent_id])
        self.assertTrue(naskit.wait_for(
            lambda: opentracker.scrape(port, info_hash)["complete"] == 0, timeout=30))
        self.assertEqual(self.field(torrent_id, "manualAnnounceTime"), -1)  # no tier runs

    def field(self, torrent_id, name):
        reply = self.daemon.call("torrent-get", ids=[torrent_id], fields=[name])
        return reply["arguments"]["torrents"][0][name]


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
