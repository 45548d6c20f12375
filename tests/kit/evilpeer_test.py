"""The hostile peer against real clients in the peer lab: its plain and encrypted handshakes
(both ways) succeed with python3-libtorrent under each encryption policy and fail where the
policy forbids them; an oversized message gets it dropped at once while a quiet one is kept;
and the handshakes of aria2c, rtorrent and ctorrent give the peer ids they send."""

import json
import os
import subprocess
import sys
import unittest

import naskit
import swarm

EVILPEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "evilpeer.py")
# A length no peer may buffer, with the id of a PIECE message.
OVERSIZED = [["raw", (1 << 28).to_bytes(4, "big").hex() + "07"]]


class EvilPeerCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab, cls.tmp = swarm.open_lab(cls.addClassCleanup, 64, "evilpeer-")
        cls.evil = cls.lab.add_peer("evil")
        cls.data = swarm.make_data(os.path.join(cls.tmp, "data"), "blob.bin", 1, piece_kib=32)

    @classmethod
    def seed(cls, kind, name, **options):
        client = swarm.CLIENTS[kind](cls.lab.add_peer(name), cls.data, seed=True, **options)
        cls.addClassCleanup(client.stop)
        return client.start().wait_listening()

    def evilpeer(self, *args, wait_close=0.0, steps=(), timeout=30):
        """Runs the hostile peer in its namespace; its JSON report."""
        argv = ["/usr/bin/python3", EVILPEER, *args, "--info-hash", self.data.info_hash,
                "--steps", json.dumps(list(steps)), "--wait-close", str(wait_close)]
        done = self.evil.run(argv, capture_output=True, text=True, timeout=timeout)
        self.assertEqual(done.stderr, "")
        return json.loads(done.stdout.splitlines()[-1])


class LibtorrentTest(EvilPeerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.by_policy = {
            "enabled": cls.seed("libtorrent", "enabled", policy="enabled", level="both"),
            "forced": cls.seed("libtorrent", "forced", policy="forced", level="rc4"),
            "disabled": cls.seed("libtorrent", "disabled", policy="disabled"),
        }

    def test_handshakes_by_policy(self):
        # (libtorrent policy, what we offer): the method that was used, or None: refused
        table = [
            ("enabled", "plain", "plain"),
            ("enabled", "rc4", "rc4"),
            ("enabled", "plaintext", "plaintext"),
            ("enabled", "both", "plaintext"),  # it prefers plaintext where it may
            ("forced", "rc4", "rc4"),
            ("forced", "both", "rc4"),
            ("forced", "plain", None),
            ("disabled", "plain", "plain"),
            ("disabled", "rc4", None),
        ]
        for policy, offer, used in table:
            with self.subTest(policy=policy, offer=offer):
                report = self.evilpeer("connect", self.by_policy[policy].endpoint,
                                       "--crypto", offer, "--timeout", "5", *(
                                           ["--key-first-byte", "0x13"] if used == "rc4" else []))
                if used is None:
                    self.assertIn("error", report)
                    continue
                self.assertEqual(report.get("crypto"), used, report)
                self.assertTrue(bytes.fromhex(report["peer_id"]).startswith(b"-LT"), report)

    def test_oversized_message_is_dropped_and_a_quiet_peer_kept(self):
        for offer in ("plain", "rc4"):
            with self.subTest(offer=offer):
                quiet = self.evilpeer("connect", self.by_policy["enabled"].endpoint,
                                      "--crypto", offer, wait_close=1.0)
                self.assertIsNone(quiet["closed_after"], quiet)
                hostile = self.evilpeer("connect", self.by_policy["enabled"].endpoint,
                                        "--crypto", offer, steps=OVERSIZED, wait_close=5.0)
                self.assertIsNotNone(hostile["closed_after"], hostile)
                self.assertLess(hostile["closed_after"], 1.0, hostile)

    def test_flood_ends_when_the_other_side_hangs_up(self):
        kept = self.evilpeer("connect", self.by_policy["enabled"].endpoint,
                             steps=[["flood", "00000000", 1.0]])
        self.assertIsNone(kept["closed_after"], kept)
        dropped = self.evilpeer("connect", self.by_policy["enabled"].endpoint,
                                steps=[["flood", OVERSIZED[0][1], 5.0]])
        self.assertIsNotNone(dropped["closed_after"], dropped)
        self.assertLess(dropped["closed_after"], 1.0, dropped)

    def test_incoming_handshakes(self):
        # libtorrent dials the hostile peer, which answers plain or encrypted.
        # (libtorrent policy, the methods we accept, the method used)
        table = [("forced", "both", "rc4"), ("disabled", "both", "plain"),
                 ("enabled", "plaintext", "plaintext"), ("enabled", "rc4", "rc4")]
        for number, (policy, accept, used) in enumerate(table):
            with self.subTest(policy=policy, accept=accept):
                port = 7000 + number
                argv = ["/usr/bin/python3", EVILPEER, "accept", f"{self.evil.address}:{port}",
                        "--info-hash", self.data.info_hash, "--crypto", accept, "--timeout",
                        "20", "--tries", "3"]
                proc = self.evil.popen(argv, stdout=subprocess.PIPE, text=True)
                self.assertEqual(json.loads(proc.stdout.readline()), {"listening": True})
                # A failed handshake (libtorrent's, on a secret with a leading zero byte) is
                # dialled again.
                report = {"again": True}
                while report.get("again"):
                    self.by_policy[policy].connect(f"{self.evil.address}:{port}")
                    report = json.loads(proc.stdout.readline())
                proc.wait(10)
                proc.stdout.close()
                self.assertEqual(report.get("crypto"), used, report)
                self.assertTrue(bytes.fromhex(report["peer_id"]).startswith(b"-LT"), report)


def leech_state(leech, tracker, data):
    """What a leech that never dialed shows: whether it runs, the peers the tracker hands out
    and the end of its output."""
    state = "running" if leech.proc.poll() is None else f"ended with {leech.proc.returncode}"
    return (f"{leech.kind} {state}; the tracker hands out {sorted(tracker.peers(data.info_hash))}"
            f"\n{leech.log_tail()}")


class OtherClientsTest(EvilPeerCase):
    """The handshakes of the other clients, and the peer ids they send (printed for the
    record of client names)."""

    def test_handshakes_and_peer_ids(self):
        # (kind, options, our offer, expected method, id prefix)
        table = [
            ("aria2", {}, "plain", "plain", b"A2-"),
            ("aria2", {"crypto": "require"}, "rc4", "rc4", b"A2-"),
            ("rtorrent", {}, "plain", "plain", b"-lt"),
            ("rtorrent", {"encryption": ["allow_incoming", "require", "require_RC4"]}, "rc4",
             "rc4", b"-lt"),
            ("ctorrent", {}, "plain", "plain", b"-CD"),
        ]
        for number, (kind, options, offer, used, prefix) in enumerate(table):
            with self.subTest(kind=kind, offer=offer):
                client = self.seed(kind, f"{kind}{number}", **options)
                report = self.evilpeer("connect", client.endpoint, "--crypto", offer)
                self.assertEqual(report.get("crypto"), used, report)
                peer_id = bytes.fromhex(report["peer_id"])
                self.assertTrue(peer_id.startswith(prefix), peer_id)
                print(f"{kind} sends the peer id {peer_id!r}", file=sys.stderr)

    def test_incoming_handshakes_through_the_tracker(self):
        """The hostile peer announces itself to opentracker; each client, started as a
        leecher, finds it there and dials it."""
        tracker = swarm.Tracker(self.lab.add_peer("tracker"), os.path.join(self.tmp, "tracker"),
                                [])
        data = swarm.make_data(os.path.join(self.tmp, "tracked"), "tracked.bin", 1,
                               piece_kib=32, trackers=[tracker.http_url])
        tracker.hashes = [data.info_hash]
        tracker.start()
        # (kind, options, what we accept, the method used, id prefix)
        table = [
            ("aria2", {"crypto": "require"}, "rc4", "rc4", b"A2-"),
            ("rtorrent", {"encryption": ["require", "require_RC4"]}, "rc4", "rc4", b"-lt"),
            ("ctorrent", {}, "plain", "plain", b"-CD"),
        ]
        for number, (kind, options, accept, used, prefix) in enumerate(table):
            with self.subTest(kind=kind):
                port = 7100 + number
                argv = ["/usr/bin/python3", EVILPEER, "accept", f"{self.evil.address}:{port}",
                        "--info-hash", data.info_hash, "--crypto", accept, "--timeout", "60",
                        "--tries", "3"]
                proc = self.evil.popen(argv, stdout=subprocess.PIPE, text=True)
                self.addCleanup(proc.stdout.close)
                self.assertEqual(json.loads(proc.stdout.readline()), {"listening": True})
                tracker.announce(data.info_hash, self.evil, port)
                leech = swarm.CLIENTS[kind](self.lab.add_peer(f"{kind}-leech"), data, **options)
                self.addCleanup(leech.stop)
                leech.start()
                # The case's leech and listener leave the swarm also when it fails, so that the
                # next client is not handed them.
                try:
                    report = {"again": True}
                    while report.get("again"):  # a client may dial more than once
                        report = json.loads(proc.stdout.readline())
                    if report.get("crypto") != used:
                        self.fail(f"{report}, expected {used}\n"
                                  f"{leech_state(leech, tracker, data)}")
                    self.assertTrue(bytes.fromhex(report["peer_id"]).startswith(prefix), report)
                finally:
                    leech.stop()
                    tracker.announce(data.info_hash, self.evil, port, event="stopped")
                proc.wait(10)


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
