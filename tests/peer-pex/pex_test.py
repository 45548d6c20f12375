"""Peer exchange in the peer lab: four of our sessions (tests/peer-mgr's peer-driver), each in a
namespace of its own and each told of one other only (a chain), share one torrent that none has
yet. Through peer exchange every one learns and connects to the three others within two
exchange intervals (90 seconds each). A peer of the test (evilpeer) connected to the first one
with ut_pex reads its exchange messages: the first lists the connected peers under "added";
once the last driver is closed, a later one lists it under "dropped"."""

import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peer-interop"))

import evilpeer  # noqa: E402
import naskit  # noqa: E402
import swarm  # noqa: E402
import opentracker  # noqa: E402  (on the path swarm sets)
from interop_test import Driver  # noqa: E402

SLOWDOWN = float(os.environ.get("PELLORAN_TEST_SLOWDOWN", "1"))
PEX_INTERVAL = 90
PORT = 51413
UT_PEX = 7  # the id the test's peer announces


def compact_addresses(raw):
    return {f"{raw[i]}.{raw[i + 1]}.{raw[i + 2]}.{raw[i + 3]}"
            for i in range(0, len(raw) - len(raw) % 6, 6)}


class PexTest(unittest.TestCase):
    def setUp(self):
        self.lab, self.tmp = swarm.open_lab(self.addCleanup, 64, "pex-")
        self.data = swarm.make_data(os.path.join(self.tmp, "data"), "shared.bin", 4)
        self.peers = [self.lab.add_peer(f"pex{i}") for i in range(4)]
        swarm.join_lab(self.lab)

    def driver(self, i):
        peer = self.peers[i]
        folder = os.path.join(self.tmp, f"d{i}")
        os.makedirs(os.path.join(folder, "config"))
        os.makedirs(os.path.join(folder, "downloads"))
        argv = [naskit.build_path("tests/peer-mgr/peer-driver"), "--config",
                os.path.join(folder, "config"), "--torrent", self.data.torrent,
                "--download-dir", os.path.join(folder, "downloads"), "--port", str(PORT)]
        if i + 1 < len(self.peers):
            argv += ["--peer", f"{self.peers[i + 1].address}:{PORT}"]
        d = Driver(peer, argv)
        self.addCleanup(lambda: d.proc.poll() is not None or d.stop())
        return d

    def connected(self, d):
        """The addresses it is connected to now."""
        return {p["address"] for p in d.states[-1]["peers"]} if d.states else set()

    def test_every_peer_learns_the_others_and_a_closed_one_is_dropped(self):
        drivers = [self.driver(i) for i in reversed(range(4))][::-1]
        everyone = {p.address for p in self.peers}
        observer = evilpeer.connect(self.peers[0].address, PORT,
                                    bytes.fromhex(self.data.info_hash))
        self.addCleanup(observer.close)
        observer.send_message(evilpeer.EXTENDED, b"\x00d1:md6:ut_pexi%deee" % UT_PEX)

        def all_know_all():
            return all(self.connected(d) >= everyone - {self.peers[i].address}
                       for i, d in enumerate(drivers))

        self.assertTrue(naskit.wait_for(all_know_all, timeout=(2 * PEX_INTERVAL + 30) * SLOWDOWN,
                                        interval=1),
                        [sorted(self.connected(d)) for d in drivers])

        # What the first one told our peer; then the last driver goes.
        added, dropped = set(), set()
        last = self.peers[3].address

        def read_pex():
            for msg_id, payload in observer.read_messages(1.0):
                if msg_id == evilpeer.EXTENDED and payload[:1] == bytes([UT_PEX]):
                    doc = opentracker.bdecode(payload[1:])
                    added.update(compact_addresses(doc.get(b"added", b"")))
                    dropped.update(compact_addresses(doc.get(b"dropped", b"")))

        others = everyone - {self.peers[0].address}
        self.assertTrue(naskit.wait_for(lambda: read_pex() or added >= others,
                                        timeout=(PEX_INTERVAL + 30) * SLOWDOWN, interval=0.1),
                        added)
        drivers[3].stop()
        self.assertTrue(naskit.wait_for(lambda: read_pex() or last in dropped,
                                        timeout=(PEX_INTERVAL + 30) * SLOWDOWN, interval=0.1),
                        (added, dropped))


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
