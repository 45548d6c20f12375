"""Local peer discovery with python3-libtorrent in the peer lab, no tracker and no peer named.

Multicast stays on the lab's bridge: each namespace routes only 224.0.0.0/4 out of its one
link, and the lab has no route out. Each direction is a download that only local discovery can
start, and one side is made deaf to the group, so that only the other can learn an address:
libtorrent downloading from our seed learns ours from our announce and dials us (our peer list
shows it as incoming), and we, downloading from a libtorrent seed, learn its address from its
announce and dial it."""

import json
import os
import subprocess
import tempfile
import time
import unittest

import naskit
import peerlab
import swarm

OUR_PORT = 51413


def route_multicast(peer):
    subprocess.run(["ip", "-n", peer.name, "route", "add", "224.0.0.0/4", "dev", "eth0"],
                   check=True)


def deafen(peer):
    """The peer no longer receives the group's datagrams."""
    rules = ("table ip deaf { chain input { type filter hook input priority 0; "
             "ip daddr 239.192.152.143 drop; }; }")
    subprocess.run(["ip", "netns", "exec", peer.name, "nft", "-f", "-"], input=rules, text=True,
                   check=True)


class LocalDiscoveryTest(unittest.TestCase):
    def setUp(self):
        swarm.require_programs()
        self.folder = swarm.temporary_tmpfs(64, self.addCleanup, "lpd-lab-")
        self.data = swarm.make_data(os.path.join(self.folder, "data"), "blob.bin", 2,
                                    piece_kib=64)
        self.lab = peerlab.PeerLab()
        self.addCleanup(self.lab.close)
        self.ours, self.other = self.lab.add_peer("ours"), self.lab.add_peer("lt")
        for peer in (self.ours, self.other):
            route_multicast(peer)

    def start_driver(self, seed):
        target = self.data.folder if seed else os.path.join(self.folder, "ours")
        os.makedirs(target, exist_ok=True)
        driver = self.ours.popen(
            [naskit.build_path("tests/peer-mgr/peer-driver"), "--config",
             tempfile.mkdtemp(dir=self.folder), "--torrent", self.data.torrent,
             "--download-dir", target, "--port", str(OUR_PORT), "--lpd", "1",
             "--seconds", "120"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: driver.communicate(input="", timeout=30))
        self.assertEqual(driver.stdout.readline().strip(), "ready")
        return driver, target

    def start_libtorrent(self, seed):
        folder = self.data.folder if seed else os.path.join(self.folder, "theirs")
        client = swarm.Libtorrent(self.other, self.data, seed=seed, folder=folder,
                                  settings={"enable_lsd": True})
        self.addCleanup(client.stop)
        return client.start()

    def wait_complete(self, driver, seconds):
        """Our driver's state lines until the download is complete (or the last one), and the
        peers any of them listed: a finished download may have dropped its seed by the line that
        says it is complete."""
        last, listed = {}, []
        for line in driver.stdout:
            last = json.loads(line)
            listed += last["peers"]
            if last["percentDone"] >= 1.0 or last["seconds"] >= seconds:
                break
        return last, listed

    def test_libtorrent_learns_our_seed(self):
        deafen(self.ours)
        theirs = self.start_libtorrent(seed=False)
        driver, _ = self.start_driver(seed=True)
        # Our first announce goes out at the first upkeep, 5 s after the start.
        self.assertTrue(naskit.wait_for(theirs.complete, timeout=60), (theirs.status(), theirs.log_tail()))
        for line in driver.stdout:
            state = json.loads(line)
            peers = [p for p in state["peers"] if p["address"] == self.other.address]
            if peers or state["seconds"] > 60:
                break
        self.assertTrue(peers and peers[0]["incoming"], state)

    def test_we_learn_a_libtorrent_seed(self):
        deafen(self.other)
        driver, target = self.start_driver(seed=False)
        # Announces are read from the first upkeep on: start the seed after it.
        time.sleep(6)
        self.start_libtorrent(seed=True)
        state, listed = self.wait_complete(driver, 60)
        self.assertGreaterEqual(state["percentDone"], 1.0, state)
        self.assertEqual(self.data.mismatches(target), {})
        theirs = [p for p in listed if p["address"] == self.other.address]
        self.assertTrue(theirs and not any(p["incoming"] for p in theirs), (state, theirs))


if __name__ == "__main__":
    naskit.isolate()
    unittest.main(verbosity=2)
