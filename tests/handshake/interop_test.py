"""Handshakes between our session (handshake-driver) and python3-libtorrent as a black-box peer,
each in its own namespace of the peer lab: every encryption mode of ours against every policy
of libtorrent's, outgoing and incoming, read whole and fed one byte a read; then a long run of
encrypted handshakes. Both sides report: ours prints how each handshake ended, libtorrent's the
peers it holds with their encryption flags."""

import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest

import naskit
import peerlab
import swarm

LT_PORT = 6881
OUR_PORT = 51500
# CTest runs 300 for time; HANDSHAKE_INTEROP_MANY=2000 gives the long run (about two minutes).
MANY = int(os.environ.get("HANDSHAKE_INTEROP_MANY", "300"))

# (libtorrent policy, level): {our mode: (connected, encrypted)} when we connect to it.
OUTGOING = {
    ("disabled", "both"): {"clear": (True, False), "preferred": (True, False),  # plaintext retry
                           "required": (False, None)},
    ("enabled", "both"): {"clear": (True, False), "preferred": (True, True),
                          "required": (True, True)},
    ("forced", "rc4"): {"clear": (False, None), "preferred": (True, True),
                        "required": (True, True)},
}
# The same when it connects to us. With "enabled"/"both" and "forced"/"plaintext" libtorrent
# negotiates and offers plaintext: our side selects it where we prefer it and then reads the
# enciphered initial payload before the plaintext stream.
INCOMING = {
    ("disabled", "both"): {"clear": (True, False), "preferred": (True, False),
                           "required": (False, None)},
    ("enabled", "both"): {"clear": (True, False), "preferred": (True, True),
                          "required": (True, True)},
    ("forced", "rc4"): {"clear": (True, True), "preferred": (True, True),
                        "required": (True, True)},
    ("forced", "plaintext"): {"clear": (True, False), "preferred": (True, False),
                              "required": (False, None)},
}


# The policy whose cases are also run with our side reading one byte at a time (incoming, the
# forced ones too: they negotiate both ways of the payload stream).
BYTEWISE_POLICY = "enabled"


class InteropTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="handshake-interop-")
        cls.data = swarm.make_data(os.path.join(cls.tmp, "data"), "blob.bin", size_mib=1,
                                   piece_kib=64)
        cls.torrent = cls.data.torrent
        cls.driver = naskit.build_path("tests/handshake/handshake-driver")
        cls.lab = peerlab.PeerLab()
        cls.lt_peer = cls.lab.add_peer("libtorrent")
        cls.ours = cls.lab.add_peer("ours")
        cls.runs = 0

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()
        subprocess.run(["rm", "-rf", cls.tmp], check=False)

    def start_libtorrent(self, policy, level):
        return swarm.Libtorrent(self.lt_peer, self.data, seed=True, port=LT_PORT,
                                folder=self.data.folder, policy=policy, level=level).start()

    @staticmethod
    def stop_libtorrent(client):
        """The peers it saw, once it ended."""
        client.stop()
        return client.peers()

    def our_port_listens(self):
        listed = self.ours.run(["ss", "-Hltn", f"sport = :{OUR_PORT}"], stdout=subprocess.PIPE,
                               text=True, check=False)
        return bool(listed.stdout.strip())

    def run_driver_dialed_by(self, client, mode, where, **options):
        """run_driver while libtorrent dials our side once a second, from the moment the driver
        listens: a refused dial puts our address into libtorrent's back-off, and a driver slow
        to start on a busy machine would then wait for a dial that never comes."""
        done = threading.Event()

        def dial():
            while not done.wait(0.2) and not self.our_port_listens():
                pass
            while not done.is_set():
                client.connect(f"{self.ours.address}:{OUR_PORT}")
                done.wait(1.0)

        dialer = threading.Thread(target=dial, daemon=True)
        dialer.start()
        try:
            return self.run_driver(mode, where, **options)
        finally:
            done.set()
            dialer.join()

    def run_driver(self, mode, where, count=1, read_size=None, keep=True, timeout=60):
        type(self).runs += 1
        config = os.path.join(self.tmp, f"config-{self.runs}")
        argv = [self.driver, "--config", config, "--torrent", self.torrent, "--mode", mode,
                "--count", str(count)] + where
        if read_size:
            argv += ["--read-size", str(read_size)]
        if keep:
            argv += ["--keep", "--linger-ms", "200"]
        # A driver that hangs is killed at the time-out (subprocess.run does), freeing its ports.
        done = self.ours.run(argv, stdout=subprocess.PIPE, text=True,
                             timeout=naskit.scaled(timeout))
        self.assertEqual(done.returncode, 0)
        lines = [json.loads(line) for line in done.stdout.splitlines()]
        return lines[:-1], lines[-1]

    def check(self, ended, seen, connected, encrypted):
        self.assertEqual(len(ended), 1)
        self.assertEqual(ended[0]["connected"], connected, ended)
        if not connected:
            return
        self.assertEqual(ended[0]["encrypted"], encrypted)
        self.assertTrue(ended[0]["client"].startswith("libtorrent"), ended[0]["client"])
        ours = [p for p in seen if p["pid"].startswith("2d4358")]  # "-CX"
        self.assertEqual(len(ours), 1, seen)
        self.assertEqual(ours[0]["rc4"], encrypted)

    def test_outgoing(self):
        for read_size in (None, 1):
            for (policy, level), modes in OUTGOING.items():
                if read_size and policy != BYTEWISE_POLICY:
                    continue
                for mode, (connected, encrypted) in modes.items():
                    with self.subTest(policy=policy, level=level, mode=mode, read_size=read_size):
                        lt_proc = self.start_libtorrent(policy, level)
                        try:
                            ended, _ = self.run_driver(
                                mode, ["--connect", f"{self.lt_peer.address}:{LT_PORT}"],
                                read_size=read_size)
                        finally:  # a case that failed leaves nothing to the next one
                            seen = self.stop_libtorrent(lt_proc)
                        self.check(ended, seen, connected, encrypted)

    def test_incoming(self):
        for read_size in (None, 1):
            for (policy, level), modes in INCOMING.items():
                if read_size and policy not in (BYTEWISE_POLICY, "forced"):
                    continue
                for mode, (connected, encrypted) in modes.items():
                    with self.subTest(policy=policy, level=level, mode=mode, read_size=read_size):
                        lt_proc = self.start_libtorrent(policy, level)
                        try:
                            ended, _ = self.run_driver_dialed_by(
                                lt_proc, mode, ["--listen", f"{self.ours.address}:{OUR_PORT}"],
                                read_size=read_size)
                        finally:
                            seen = self.stop_libtorrent(lt_proc)
                        self.check(ended, seen, connected, encrypted)
                        if connected and not encrypted and policy != "disabled":
                            # negotiated, then plaintext: the initial payload was deciphered
                            self.assertTrue(
                                [p for p in seen if p["plaintext_encrypted"]], seen)

    def test_many_encrypted_handshakes(self):
        lt_proc = self.start_libtorrent("forced", "rc4")
        try:
            ended, summary = self.run_driver(
                "required", ["--connect", f"{self.lt_peer.address}:{LT_PORT}"], count=MANY,
                keep=False, timeout=500)
        finally:
            self.stop_libtorrent(lt_proc)
        self.assertEqual(summary["handshakes"], MANY)
        failed = [e for e in ended if not (e["connected"] and e["encrypted"])]
        # libtorrent hangs up when the Diffie-Hellman secret begins with a zero byte (about 1 in
        # 256); our side then starts over once with a new key, so none fails.
        self.assertEqual(failed, [])
        print(f"{MANY} encrypted handshakes: {summary['connected']} connected; "
              f"{len([e for e in ended if e['our_key_0x13']])} of our keys began with 0x13",
              file=sys.stderr)


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
