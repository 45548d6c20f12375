"""corvexd downloads from a python3-libtorrent seed in the peer lab, at a shaped rate, and is
killed with SIGKILL at random moments, as a power cut would, then started again on the same
folder. After each kill: no piece the resume file claims is wrong on disk, and the pieces that
are right on disk but not claimed are at most 30 seconds of the download's rate. After each
start: the torrent does what it did (downloading, or stopped on purpose), and once the check
of an unclean start is done it holds every piece that was right on disk.

CRASH_LAB_ROUNDS (default 20) sets the number of kills."""

import base64
import glob
import hashlib
import os
import random
import signal
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "corvexd"))
sys.path.insert(0, os.path.join(TOP, "tests", "announcer"))

import naskit  # noqa: E402
import opentracker  # noqa: E402
import swarm  # noqa: E402
from corvexd_test import Daemon  # noqa: E402

STOPPED, CHECK_WAIT, CHECK, DOWNLOAD_WAIT, DOWNLOAD, SEED_WAIT, SEED = range(7)
SLOWDOWN = float(os.environ.get("PELLORAN_TEST_SLOWDOWN", "1"))
ROUNDS = int(os.environ.get("CRASH_LAB_ROUNDS", "20"))
# Bytes a second the seed sends. The rounds download for about 110 s (at most 145 s) whatever the
# machine: some 16 MiB, well short of SIZE, so that the torrent stays a download to the end.
RATE = 128 << 10
SIZE = 40 << 20
PIECE_KIB = 32
BLOCK = 16384
LOSS_SECONDS = 30  # the most progress a kill may cost, in seconds of the download's rate
STOP_EVERY = 5  # every fifth kill finds the torrent stopped on purpose
LONG_EVERY = 10  # and the seventh of every ten comes after more than LOSS_SECONDS of download


def bits(raw, count):
    """The first count bits of a bitfield, most significant bit first."""
    return [bool(raw[i // 8] & (0x80 >> (i % 8))) for i in range(count)]


class CrashLabTest(unittest.TestCase):
    def setUp(self):
        self.lab, self.tmp = swarm.open_lab(self.addCleanup, 96, "crash-lab-")
        swarm.join_lab(self.lab)
        self.root = naskit.temporary_root()
        self.addCleanup(naskit.remove_root, self.root)
        # No block cache: blocks go to disk as they come, so that what the resume file does not
        # claim yet is on disk at a kill, not lost with the process.
        self.daemon = Daemon(self.root, settings={"cache-size-mb": 0}).start()
        self.addCleanup(self.check_sanitizers)
        self.addCleanup(self.stop_daemon)
        # The daemon finds the seed through opentracker after every start, as it would.
        tracker = swarm.Tracker(self.lab.add_peer("tracker"), os.path.join(self.tmp, "tracker"),
                                [])
        self.data = swarm.make_data(os.path.join(self.tmp, "data"), "crashed.bin",
                                    size=SIZE, piece_kib=PIECE_KIB, trackers=[tracker.http_url])
        tracker.hashes = [self.data.info_hash]
        tracker.start()
        with open(self.data.torrent, "rb") as f:
            info = opentracker.bdecode(f.read())[b"info"]
        self.piece_size = info[b"piece length"]
        self.hashes = [info[b"pieces"][i:i + 20] for i in range(0, len(info[b"pieces"]), 20)]
        self.seed = swarm.Libtorrent(self.lab.add_peer("seed"), self.data, seed=True,
                                     folder=self.data.folder, upload_limit=RATE)
        self.addCleanup(self.seed.stop)
        self.seed.start()
        self.assertTrue(naskit.wait_for(
            lambda: tracker.peers(self.data.info_hash) == {self.seed.endpoint}, timeout=30))

    def stop_daemon(self):
        if os.path.exists(self.root.p("/var/run/derev.pid")) and \
                self.daemon.alive(self.daemon.pid()):
            self.daemon.stop()

    def check_sanitizers(self):
        reports = self.daemon.sanitizer_reports()
        text = "".join(open(r, errors="replace").read() for r in reports)
        self.assertEqual(reports, [], text)

    # --- what the daemon and the disk hold

    def torrent(self, tid, fields):
        found = self.daemon.call("torrent-get", ids=[tid],
                                 fields=fields)["arguments"]["torrents"]
        return found[0] if found else None

    def held(self, tid):
        """The pieces the running daemon holds."""
        raw = base64.b64decode(self.torrent(tid, ["pieces"])["pieces"])
        return bits(raw, len(self.hashes))

    def claimed(self):
        """The pieces the resume file claims: every block of the piece present."""
        files = glob.glob(self.root.p(naskit.APP_DIR + "/etc/resume/*.resume"))
        self.assertEqual(len(files), 1, files)
        with open(files[0], "rb") as f:
            blocks = opentracker.bdecode(f.read())[b"progress"][b"blocks"]
        block_count = (SIZE + BLOCK - 1) // BLOCK
        if blocks in (b"all", b"none"):
            have = [blocks == b"all"] * block_count
        else:
            have = bits(blocks, block_count)
        per_piece = self.piece_size // BLOCK
        return [all(have[p * per_piece:(p + 1) * per_piece]) for p in range(len(self.hashes))]

    def right_on_disk(self):
        """The pieces whose bytes on disk match their hash."""
        download = self.root.p("/volume1/Download")
        paths = [p for p in (os.path.join(download, "crashed.bin"),
                             os.path.join(download, "crashed.bin.part")) if os.path.exists(p)]
        if not paths:
            return [False] * len(self.hashes)
        right = []
        with open(paths[0], "rb") as f:
            for digest in self.hashes:
                right.append(hashlib.sha1(f.read(self.piece_size)).digest() == digest)
        return right

    # --- the daemon's life

    def kill(self):
        pid = self.daemon.pid()
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(naskit.wait_for(lambda: not self.daemon.alive(pid), timeout=20))

    def wait_downloading(self, tid, after_have):
        """Until the torrent downloads again (from the seed the tracker names): its progress
        passes after_have."""
        if not naskit.wait_for(lambda: self.torrent(tid, ["haveValid"])["haveValid"] >
                               after_have, timeout=60 * SLOWDOWN):
            self.fail(f"no progress after the start: "
                      f"{self.torrent(tid, ['status', 'haveValid', 'peersConnected'])}")

    def test_kills_at_random_moments(self):
        with open(self.data.torrent, "rb") as f:
            metainfo = base64.b64encode(f.read()).decode()
        reply = self.daemon.call("torrent-add", metainfo=metainfo,
                                 **{"download-dir": self.root.p("/volume1/Download")})
        tid = reply["arguments"]["torrent-added"]["id"]
        self.wait_downloading(tid, 0)
        rng = random.Random(os.environ.get("CRASH_LAB_SEED"))
        downloading_seconds = 0.0
        started = time.monotonic()
        start_have = self.torrent(tid, ["haveValid"])["haveValid"]
        downloaded = 0
        worst = 0.0
        for round_ in range(1, ROUNDS + 1):
            stop_first = round_ % STOP_EVERY == 0
            if round_ % LONG_EVERY == 7:
                time.sleep(rng.uniform(LOSS_SECONDS + 5, LOSS_SECONDS + 10))
            else:
                # A random moment of the download: not stretched on a slow machine, which would
                # only download more of the torrent (the wait above saw it downloading).
                time.sleep(rng.uniform(0.5, 3.5))
            have = self.torrent(tid, ["haveValid"])["haveValid"]
            downloaded += have - start_have
            downloading_seconds += time.monotonic() - started
            if stop_first:
                self.daemon.call("torrent-stop", ids=[tid])
                self.assertTrue(naskit.wait_for(
                    lambda: self.torrent(tid, ["status"])["status"] == STOPPED, timeout=20))
            self.kill()

            right = self.right_on_disk()
            claimed = self.claimed()
            wrong = [p for p, c in enumerate(claimed) if c and not right[p]]
            self.assertEqual(wrong, [], f"round {round_}: claimed pieces wrong on disk")
            unclaimed = [p for p, r in enumerate(right) if r and not claimed[p]]
            rate = downloaded / downloading_seconds
            lost_seconds = len(unclaimed) * self.piece_size / rate
            worst = max(worst, lost_seconds)
            self.assertLessEqual(
                lost_seconds, LOSS_SECONDS,
                f"round {round_}: {len(unclaimed)} pieces right on disk but not claimed, "
                f"{lost_seconds:.1f} s at {rate / 1024:.0f} KiB/s")

            self.daemon.start()
            expected = STOPPED if stop_first else DOWNLOAD
            # Once its check is done, the torrent holds every piece that was right on disk.
            self.assertTrue(naskit.wait_for(
                lambda: self.torrent(tid, ["status"])["status"] not in (CHECK_WAIT, CHECK),
                timeout=60 * SLOWDOWN))
            held = self.held(tid)
            missed = [p for p, r in enumerate(right) if r and not held[p]]
            self.assertEqual(missed, [], f"round {round_}: right on disk, not held")
            self.assertTrue(naskit.wait_for(
                lambda: self.torrent(tid, ["status"])["status"] == expected, timeout=20),
                f"round {round_}: {self.torrent(tid, ['status'])} after the start")
            if stop_first:
                time.sleep(1)
                self.assertEqual(self.torrent(tid, ["status"])["status"], STOPPED)
                self.daemon.call("torrent-start", ids=[tid])
            start_have = self.torrent(tid, ["haveValid"])["haveValid"]
            self.wait_downloading(tid, start_have)
            start_have = self.torrent(tid, ["haveValid"])["haveValid"]
            started = time.monotonic()
        print(f"{ROUNDS} kills; {downloaded >> 10} KiB in {downloading_seconds:.0f} s; "
              f"the most progress a kill left unclaimed: {worst:.1f} s", file=sys.stderr)


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
