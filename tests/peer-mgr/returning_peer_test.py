"""An address that once was a seed comes back as a leecher: our seed (peer-driver) must serve it.

A peer at one lab address first connects with every piece, which marks its address a seed;
it leaves and a peer at the same address comes back with no piece and asks for data. Its own
have-set counts, not the address's past: it gets unchoked (by the next rechoke at the latest)
and a requested block arrives, where a stale seed mark kept it choked for good and closed it
as a seed beside a seed."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import naskit
import peerlab
import swarm

HERE = os.path.dirname(os.path.abspath(__file__))
KIT = os.path.join(HERE, "..", "kit")
OUR_PORT = swarm.DRIVER_PORT
PIECES = 16

# Runs in the returning peer's namespace: one visit with every piece, then one with none that
# asks for a block; prints what the second visit saw.
VISITS = r"""
import json, sys, time
import evilpeer
address, port, pieces = sys.argv[1], int(sys.argv[2]), int(sys.argv[4])
info_hash = bytes.fromhex(sys.argv[3])
size = (pieces + 7) // 8
first = evilpeer.connect(address, port, info_hash, crypto="plain")
first.send_message(evilpeer.BITFIELD, bytes([0xFF]) * size)
try:
    first.read_messages(1.0)
except evilpeer.Closed:
    pass
first.close()
# Until our side has let go of the first connection, a second one from its address is refused.
for attempt in range(40):
    time.sleep(0.25)
    try:
        peer = evilpeer.connect(address, port, info_hash, crypto="plain")
        break
    except (evilpeer.Closed, OSError):
        pass
peer.send_message(evilpeer.BITFIELD, bytes(size))
peer.send_message(evilpeer.INTERESTED)
started = time.monotonic()
unchoked = block = None
try:
    while time.monotonic() - started < 25 and block is None:
        for msg_id, payload in peer.read_messages(0.5):
            if msg_id == evilpeer.UNCHOKE and unchoked is None:
                unchoked = time.monotonic() - started
                peer.send_message(evilpeer.REQUEST, bytes(8) + (16384).to_bytes(4, "big"))
            elif msg_id == evilpeer.PIECE:
                block = len(payload) - 8
except evilpeer.Closed:
    pass
print(json.dumps({"unchoked_after": unchoked, "block": block}), flush=True)
"""


class ReturningPeerTest(unittest.TestCase):
    def test_former_seed_address_is_served_as_a_leecher(self):
        swarm.require_programs()
        folder = swarm.temporary_tmpfs(64, self.addCleanup, "returning-peer-")
        data = swarm.make_data(os.path.join(folder, "data"), "blob.bin", PIECES // 4,
                               piece_kib=256)
        lab = peerlab.PeerLab()
        self.addCleanup(lab.close)
        ours, visitor = lab.add_peer("ours"), lab.add_peer("visitor")
        driver = ours.popen(
            [naskit.build_path("tests/peer-mgr/peer-driver"), "--config",
             tempfile.mkdtemp(dir=folder), "--torrent", data.torrent, "--download-dir",
             data.folder, "--mode", "clear", "--port", str(OUR_PORT), "--seconds", "60"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: driver.communicate(input="", timeout=30))
        self.assertEqual(driver.stdout.readline().strip(), "ready")
        done = visitor.run(["/usr/bin/python3", "-c", VISITS, ours.address, str(OUR_PORT),
                            data.info_hash, str(PIECES)], capture_output=True, text=True,
                           timeout=60, env=dict(os.environ, PYTHONPATH=KIT))
        self.assertEqual(done.returncode, 0, done.stderr)
        seen = json.loads(done.stdout)
        self.assertIsNotNone(seen["unchoked_after"], "the returning leecher stayed choked")
        self.assertEqual(seen["block"], 16384)


if __name__ == "__main__":
    naskit.isolate()
    unittest.main(verbosity=2)
