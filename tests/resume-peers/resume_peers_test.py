"""Known peers survive a restart: our session (tests/peer-mgr's peer-driver) is given a
python3-libtorrent seed in the peer lab once, as a tracker would, and connects to it; closed
(its resume file saved) and started again with no peer given and a tracker nobody answers, it
dials the same seed again from the addresses its resume file kept."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peer-interop"))

import naskit  # noqa: E402
import swarm  # noqa: E402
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


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
