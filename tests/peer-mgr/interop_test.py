"""Transfers between our session (peer-driver) and python3-libtorrent as a black-box peer, each
in its own namespace of the peer lab, data on tmpfs: a torrent of PEER_INTEROP_MIB MiB (24 by
default) made by mktorrent is downloaded by us from one libtorrent seed and uploaded by us to one
libtorrent leecher, in plaintext and with RC4 required; the data that arrives must hash like the
original."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import naskit
import peerlab
import swarm

LT_PORT = 6881
OUR_PORT = swarm.DRIVER_PORT
SIZE_MIB = int(os.environ.get("PEER_INTEROP_MIB", "24"))
TIMEOUT = 120
# Our encryption mode: whether the connection must be enciphered.
MODES = {"clear": False, "required": True}


class InteropTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="peer-mgr-interop-", dir="/dev/shm")
        # Ends off a piece and a block boundary, so the short last piece and block are used.
        cls.data = swarm.make_data(os.path.join(cls.tmp, "seed"), "blob.bin",
                                   size=(SIZE_MIB << 20) + 12345, piece_kib=256)
        cls.torrent = cls.data.torrent
        cls.driver = naskit.build_path("tests/peer-mgr/peer-driver")
        cls.lab = peerlab.PeerLab()
        cls.lt = cls.lab.add_peer("libtorrent")
        cls.ours = cls.lab.add_peer("ours")
        cls.runs = 0

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def folder(self, name):
        type(self).runs += 1
        path = os.path.join(self.tmp, f"{name}-{self.runs}")
        os.makedirs(path)
        return path

    def start_ours(self, mode, download_dir, peers=(), exit_when_complete=False):
        argv = [self.driver, "--config", self.folder("config"), "--torrent", self.torrent,
                "--download-dir", download_dir, "--mode", mode, "--port", str(OUR_PORT),
                "--seconds", str(TIMEOUT)]
        for peer in peers:
            argv += ["--peer", peer]
        if exit_when_complete:
            argv.append("--exit-when-complete")
        proc = self.ours.popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(proc.stdout.readline().strip(), "ready")
        return proc

    @staticmethod
    def stop(proc):
        out, _ = proc.communicate(input="", timeout=60)
        return [json.loads(line) for line in out.splitlines() if line.startswith("{")]

    def test_download_from_libtorrent_seed(self):
        for mode, encrypted in MODES.items():
            with self.subTest(mode=mode):
                seed = swarm.Libtorrent(self.lt, self.data, seed=True, port=LT_PORT,
                                        folder=self.data.folder).start()
                target = self.folder("download")
                started = time.monotonic()
                ours = self.start_ours(mode, target, peers=[seed.endpoint],
                                       exit_when_complete=True)
                # Its standard input stays open: it ends by itself, complete or at its timeout.
                out = ours.stdout.read()
                ours.wait(timeout=60)
                elapsed = time.monotonic() - started
                seed.stop()
                states = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
                self.assertEqual(ours.returncode, 0, states[-3:])
                final = states[-1]
                self.assertEqual(final["percentDone"], 1.0, states[-3:])
                self.assertEqual(final["corruptEver"], 0)
                self.assertEqual(self.data.mismatches(target), {})
                seen = [p for s in states for p in s["peers"]]
                self.assertTrue(seen, "never connected")
                self.assertTrue(all(p["encrypted"] == encrypted for p in seen), seen)
                self.assertTrue(all(p["client"].startswith("libtorrent") for p in seen), seen)
                print(f"download {mode}: {SIZE_MIB} MiB in {elapsed:.1f} s", flush=True)

    def test_upload_to_libtorrent_leecher(self):
        for mode, encrypted in MODES.items():
            with self.subTest(mode=mode):
                ours = self.start_ours(mode, self.data.folder)
                leecher = swarm.Libtorrent(self.lt, self.data, port=LT_PORT,
                                           folder=self.folder("leech")).start()
                started = time.monotonic()
                leecher.connect(f"{self.ours.address}:{OUR_PORT}")
                try:
                    leecher.wait_complete(timeout=TIMEOUT)  # the files' SHA-1 checked too
                finally:
                    elapsed = time.monotonic() - started
                    leecher.stop()
                    states = self.stop(ours)
                seen = leecher.peers()
                self.assertTrue(seen, "never connected")
                self.assertTrue(all(p["rc4"] == encrypted for p in seen), seen)
                uploaded = max(s["uploadedEver"] for s in states)
                self.assertGreaterEqual(uploaded, SIZE_MIB << 20)
                print(f"upload {mode}: {SIZE_MIB} MiB in {elapsed:.1f} s", flush=True)


if __name__ == "__main__":
    naskit.isolate()
    unittest.main(verbosity=2)
