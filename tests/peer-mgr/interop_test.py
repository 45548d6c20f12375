"""Transfers between our session (peer-driver) and python3-libtorrent as a black-box peer, each
in its own namespace of the peer lab, data on tmpfs: a torrent of PEER_INTEROP_MIB MiB (24 by
default) made by mktorrent is downloaded by us from one libtorrent seed and uploaded by us to one
libtorrent leecher, in plaintext and with RC4 required; the data that arrives must hash like the
original."""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import naskit
import peerlab

HERE = os.path.dirname(os.path.abspath(__file__))
LT_PORT = 6881
OUR_PORT = 51413
SIZE_MIB = int(os.environ.get("PEER_INTEROP_MIB", "24"))
TIMEOUT = 120
# Our encryption mode: whether the connection must be enciphered.
MODES = {"clear": False, "required": True}


def sha1_of(path):
    digest = hashlib.sha1()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


class InteropTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="peer-mgr-interop-", dir="/dev/shm")
        cls.seed_dir = os.path.join(cls.tmp, "seed")
        os.makedirs(cls.seed_dir)
        cls.data = os.path.join(cls.seed_dir, "blob.bin")
        with open(cls.data, "wb") as f:
            for _ in range(SIZE_MIB):
                f.write(os.urandom(1 << 20))
        # Ends off a piece and a block boundary, so the short last piece and block are used.
        with open(cls.data, "ab") as f:
            f.write(os.urandom(12345))
        cls.sha1 = sha1_of(cls.data)
        cls.torrent = os.path.join(cls.tmp, "blob.torrent")
        subprocess.run(["mktorrent", "-l", "18", "-o", cls.torrent, cls.data], check=True,
                       stdout=subprocess.DEVNULL)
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

    def start_libtorrent(self, save, connect=None, policy="enabled", level="both"):
        argv = ["/usr/bin/python3", os.path.join(HERE, "lt_swarm_peer.py"),
                "--listen", f"{self.lt.address}:{LT_PORT}", "--torrent", self.torrent,
                "--save", save, "--policy", policy, "--level", level]
        if connect:
            argv += ["--connect", connect]
        proc = self.lt.popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(proc.stdout.readline().strip(), "ready")
        return proc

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
                lt_proc = self.start_libtorrent(self.seed_dir)
                target = self.folder("download")
                started = time.monotonic()
                ours = self.start_ours(mode, target, peers=[f"{self.lt.address}:{LT_PORT}"],
                                       exit_when_complete=True)
                # Its standard input stays open: it ends by itself, complete or at its timeout.
                out = ours.stdout.read()
                ours.wait(timeout=60)
                elapsed = time.monotonic() - started
                self.stop(lt_proc)
                states = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
                self.assertEqual(ours.returncode, 0, states[-3:])
                final = states[-1]
                self.assertEqual(final["percentDone"], 1.0, states[-3:])
                self.assertEqual(final["corruptEver"], 0)
                self.assertEqual(sha1_of(os.path.join(target, "blob.bin")), self.sha1)
                seen = [p for s in states for p in s["peers"]]
                self.assertTrue(seen, "never connected")
                self.assertTrue(all(p["encrypted"] == encrypted for p in seen), seen)
                self.assertTrue(all(p["client"].startswith("libtorrent") for p in seen), seen)
                print(f"download {mode}: {SIZE_MIB} MiB in {elapsed:.1f} s", flush=True)

    def test_upload_to_libtorrent_leecher(self):
        for mode, encrypted in MODES.items():
            with self.subTest(mode=mode):
                ours = self.start_ours(mode, self.seed_dir)
                save = self.folder("leech")
                started = time.monotonic()
                lt_proc = self.start_libtorrent(save, connect=f"{self.ours.address}:{OUR_PORT}")
                done = None
                while time.monotonic() - started < TIMEOUT:
                    line = lt_proc.stdout.readline()
                    if not line:
                        break
                    state = json.loads(line)
                    if state["progress"] >= 1.0 and state["seeding"]:
                        done = state
                        break
                elapsed = time.monotonic() - started
                self.stop(lt_proc)
                states = self.stop(ours)
                self.assertIsNotNone(done, states[-3:])
                self.assertTrue(done["peers"] == [] or
                                all(p["rc4"] == encrypted for p in done["peers"]), done)
                self.assertEqual(sha1_of(os.path.join(save, "blob.bin")), self.sha1)
                uploaded = max(s["uploadedEver"] for s in states)
                self.assertGreaterEqual(uploaded, SIZE_MIB << 20)
                print(f"upload {mode}: {SIZE_MIB} MiB in {elapsed:.1f} s", flush=True)


if __name__ == "__main__":
    naskit.isolate()
    unittest.main(verbosity=2)
