"""Known peers survive a restart: our session (tests/peer-mgr's peer-driver) is given a
python3-libtorrent seed in the peer lab once, as a tracker would, and connects to it; closed
(its resume file saved) and started again with no peer given and a tracker nobody answers, it
dials the same seed again from the addresses its resume file kept. And the torrent daemon
itself: a torrent that found its seed through opentracker, the daemon stopped and the tracker
gone, dials the seed again after the restart (an outgoing connection, counted as a peer from
the resume file) and completes."""

import base64
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peer-interop"))
sys.path.insert(0, os.path.join(HERE, "..", "corvexd"))

import naskit  # noqa: E402
import swarm  # noqa: E402
from corvexd_test import Daemon  # noqa: E402
from interop_test import Driver  # noqa: E402

SLOWDOWN = float(os.environ.get("PELLORAN_TEST_SLOWDOWN", "1"))
PORT = 51413


class ResumePeersTest(unittest.TestCase):
    def test_a_restarted_session_dials_its_known_peers(self):
        lab, tmp = swarm.open_lab(self.addCleanup, 64, "resume-peers-")
        data = swarm.make_data(os.path.join(tmp, "data"), "kept.bin", 8)
        # Slow, so that the download is still running when our side stops.
        seed = swarm.Libtorrent(lab.add_peer("seed"), data, seed=True, upload_limit=256 << 10)
        self.addCleanup(seed.stop)
        seed.start()
        ours = lab.add_peer("ours")
        folder = os.path.join(tmp, "ours")
        os.makedirs(os.path.join(folder, "config"))
        os.makedirs(os.path.join(folder, "downloads"))
        argv = [naskit.build_path("tests/peer-mgr/peer-driver"), "--config",
                os.path.join(folder, "config"), "--torrent", data.torrent, "--download-dir",
                os.path.join(folder, "downloads"), "--port", str(PORT)]

        def connected_to_seed(driver):
            return any(p["address"] == seed.peer.address
                       for s in driver.states[-1:] for p in s["peers"])

        first = Driver(ours, argv + ["--peer", seed.endpoint])
        self.addCleanup(lambda: first.proc.poll() is not None or first.stop())
        self.assertTrue(naskit.wait_for(lambda: connected_to_seed(first), timeout=30 * SLOWDOWN))
        self.assertTrue(naskit.wait_for(lambda: first.states[-1]["haveValid"] > 0,
                                        timeout=30 * SLOWDOWN))
        self.assertEqual(first.stop(), 0)

        again = Driver(ours, argv)
        self.addCleanup(lambda: again.proc.poll() is not None or again.stop())
        self.assertTrue(naskit.wait_for(lambda: connected_to_seed(again), timeout=30 * SLOWDOWN),
                        again.states[-1:])
        # Not started over: what the first run had is still there.
        self.assertGreater(again.states[-1]["haveValid"], 0)


class CorvexdResumePeersTest(unittest.TestCase):
    def setUp(self):
        self.lab, self.tmp = swarm.open_lab(self.addCleanup, 64, "resume-peers-corvexd-")
        self.address = swarm.join_lab(self.lab)
        self.root = naskit.temporary_root()
        self.addCleanup(naskit.remove_root, self.root)
        self.daemon = Daemon(self.root)
        self.addCleanup(self.check_sanitizers)
        self.addCleanup(self.stop_daemon)

    def stop_daemon(self):
        try:
            if self.daemon.alive(self.daemon.pid()):
                self.daemon.stop()
        except OSError:  # no pid file: not running
            pass

    def check_sanitizers(self):
        reports = self.daemon.sanitizer_reports()
        self.assertEqual(reports, [], "".join(open(r, errors="replace").read() for r in reports))

    def torrent(self, data, fields):
        found = self.daemon.call("torrent-get", ids=[data.info_hash],
                                 fields=fields)["arguments"]["torrents"]
        return found[0] if found else None

    def seed_connection(self, data, seed):
        row = self.torrent(data, ["peers"])
        found = [p for p in row["peers"] if p["address"] == seed.peer.address] if row else []
        return found[0] if found else None

    def test_a_restarted_daemon_dials_its_known_peers_without_a_tracker(self):
        tracker = swarm.Tracker(self.lab.add_peer("tracker"), os.path.join(self.tmp, "tracker"),
                                [])
        data = swarm.make_data(os.path.join(self.tmp, "data"), "kept by corvexd", 8,
                               trackers=[tracker.http_url])
        tracker.hashes = [data.info_hash]
        tracker.start()
        self.addCleanup(lambda: tracker.proc.poll() is not None or tracker.proc.kill())
        # Slow, so that the download is still running when the daemon stops.
        seed = swarm.Libtorrent(self.lab.add_peer("seed"), data, seed=True,
                                upload_limit=256 << 10)
        self.addCleanup(seed.stop)
        seed.start()
        self.assertTrue(naskit.wait_for(lambda: tracker.peers(data.info_hash) == {seed.endpoint},
                                        timeout=30 * SLOWDOWN))

        self.daemon.start()
        with open(data.torrent, "rb") as f:
            metainfo = base64.b64encode(f.read()).decode()
        added = self.daemon.call("torrent-add", metainfo=metainfo,
                                 **{"download-dir": self.root.p("/volume1/Download"),
                                    "user-name": "alice"})
        self.assertEqual(added["result"], "success", added)
        self.assertTrue(naskit.wait_for(lambda: self.seed_connection(data, seed),
                                        timeout=60 * SLOWDOWN), self.torrent(data, ["peers"]))
        self.assertTrue(naskit.wait_for(
            lambda: self.torrent(data, ["percentDone"])["percentDone"] > 0,
            timeout=60 * SLOWDOWN))
        self.daemon.stop(timeout=30 * SLOWDOWN)  # its resume files saved
        tracker.proc.kill()
        tracker.proc.wait()

        self.daemon.start()
        # Dialled by us: the seed's address came from the resume file, nobody else gave it.
        self.assertTrue(naskit.wait_for(lambda: self.seed_connection(data, seed),
                                        timeout=60 * SLOWDOWN), self.torrent(data, ["peers"]))
        self.assertFalse(self.seed_connection(data, seed)["isIncoming"])
        self.assertGreaterEqual(self.torrent(data, ["peersFrom"])["peersFrom"]["fromCache"], 1)
        self.assertTrue(naskit.wait_for(
            lambda: self.torrent(data, ["percentDone"])["percentDone"] >= 1,
            timeout=180 * SLOWDOWN), self.torrent(data, ["percentDone", "error", "errorString"]))
        self.assertEqual(data.mismatches(self.root.p("/volume1/Download")), {})


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
