"""Our session (tests/peer-mgr's peer-driver) against each black-box client of the peer lab, in
each of our encryption modes: a torrent of PEER_INTEROP_MIB MiB (4 by default; 256 by hand) is
downloaded by us from a lone seed of the client (we dial it) and downloaded from us by a lone
leecher of the client (it dials us: libtorrent told our address, the others having found us
through opentracker in the lab). Each side
must end with data of the original SHA-1; the connections must be enciphered as the modes of
both sides allow; ctorrent, which speaks plaintext only, must find no way in or out when we
require encryption. Each client kind is a test class of its own, so CTest runs them side by
side. Every cell prints its time and the client name our side showed."""

import contextlib
import itertools
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

import naskit
import peerlab
import swarm

SIZE_MIB = int(os.environ.get("PEER_INTEROP_MIB", "4"))
# Seconds a transfer may take: generous, the sanitized build is slow, and ctorrent leeching
# from us keeps so few requests queued that it gets about half a MiB a second.
TIMEOUT = int(naskit.scaled(60 + 3 * SIZE_MIB))
# How long a refused cell is watched for a connection that must not come.
REFUSED_SECONDS = 5
# How long a byte-wise handshake that the client reset before answering is tried again.
HANDSHAKE_RETRY_SECONDS = 60
OUR_PORT = swarm.DRIVER_PORT

# What a failed cell prints of its driver's log (the whole log is kept): the last lines of these
# sources, the handshakes and the dials.
LOG_TAIL_LINES = 15
LOG_TAIL_SOURCES = ("(handshake.cc:", "(peer-mgr-connections.cc:")

# Our session's "encryption" setting, as peer-driver names it.
MODES = ("clear", "preferred", "required")

# Each client set to take plaintext and RC4 both ways, as far as it can.
CLIENT_OPTIONS = {
    "libtorrent": {"policy": "enabled", "level": "both"},
    "aria2": {},
    "rtorrent": {"encryption": ["allow_incoming", "try_outgoing", "enable_retry"]},
    "ctorrent": {},
}

# The start of the name our side shows for each client (from its peer id).
CLIENT_NAMES = {
    "libtorrent": "libtorrent (Rasterbar) ",
    "aria2": "aria2 ",
    "rtorrent": "libTorrent (Rakshasa) ",
    "ctorrent": "Enhanced CTorrent ",
}


def expected_encryption(kind, mode, direction):
    """Whether the connection is enciphered (None: no connection at all). We dial with the
    plaintext handshake in "clear" and with the encrypted one otherwise; a client that dials us
    offers both methods, and we pick plaintext in "clear" and RC4 otherwise."""
    del direction  # the same both ways with these clients
    if kind == "ctorrent":
        return None if mode == "required" else False
    return mode != "clear"


def without_tracker(torrent, url, folder):
    """A copy of the .torrent whose tracker is one nobody answers (same info hash): our side
    then learns of no peer, so that a leecher's connection is the only one and comes in."""
    with open(torrent, "rb") as f:
        raw = f.read()
    old = b"%d:%s" % (len(url), url.encode())
    new = b"%d:%s" % (len(swarm.NOWHERE), swarm.NOWHERE.encode())
    if old not in raw:
        raise ValueError(f"{url} is not the tracker of {torrent}")
    path = os.path.join(folder, "ours.torrent")
    with open(path, "wb") as f:
        f.write(raw.replace(old, new))
    return path


def keep_log(log, name):
    """A copy of a driver's log in the build folder, where it outlives the test's folders; its
    path and the last lines of its handshakes and dials go to standard error."""
    kept = os.path.join(naskit.build_dir(), "Testing", "Temporary", f"peer-driver-{name}.log")
    try:
        os.makedirs(os.path.dirname(kept), exist_ok=True)
        shutil.copyfile(log, kept)
        with open(kept, errors="replace") as f:
            tail = [line for line in f if any(source in line for source in LOG_TAIL_SOURCES)]
        tail = tail[-LOG_TAIL_LINES:]
    except OSError as e:
        print(f"peer-driver's log {log} not kept: {e}", file=sys.stderr)
        return
    print(f"\npeer-driver's log kept in {kept}; its last handshakes and dials:",
          file=sys.stderr)
    sys.stderr.writelines("  " + line for line in tail)


class Driver:
    """peer-driver in our lab peer; its state lines are read by a thread of their own (it
    prints one a second and one when peers come or go, so an unread pipe would stall it). Given
    a log, the session's trace goes to that file."""

    def __init__(self, peer, argv, log=None):
        self.log = log
        if log is not None:
            argv = argv + ["--log", log]
        self.proc = peer.popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().strip()
        if first != "ready":
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError(f"peer-driver did not get ready: {first!r}")
        self.states = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("{"):
                self.states.append(json.loads(line))

    def wait(self, timeout):
        """Its exit status once it ended by itself."""
        status = self.proc.wait(timeout)
        self.reader.join(10)
        return status

    def stop(self):
        """Closes its standard input (it then ends) and returns its exit status."""
        self.proc.stdin.close()
        return self.wait(60)

    def end(self):
        """Kills it if it still runs and waits until it is gone, so that its port and
        connections are free for the next cell's driver in the same namespace."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait(60)

    def peers(self):
        """Every peer it listed, once an address."""
        return list({p["address"]: p for s in self.states for p in s["peers"]}.values())


class InteropCase(unittest.TestCase):
    kind = None
    cells = []
    driver_options = ()  # more options of peer-driver

    @classmethod
    def setUpClass(cls):
        swarm.require_programs()
        cls.lab = peerlab.PeerLab()
        cls.addClassCleanup(cls.lab.close)
        # The data, its .torrent and a seed's copy, ours and a leecher's at most at a time.
        cls.tmp = swarm.temporary_tmpfs(4 * SIZE_MIB + 64, cls.addClassCleanup,
                                        prefix="peer-interop-")
        tracker_peer = cls.lab.add_peer("tracker")
        folder = os.path.join(cls.tmp, "tracker")
        url = swarm.Tracker(tracker_peer, folder, []).http_url
        # Off a piece and a block boundary, so that the short last piece and block are used.
        cls.data = swarm.make_data(os.path.join(cls.tmp, "data"), "blob.bin", piece_kib=256,
                                   trackers=[url], size=(SIZE_MIB << 20) + 12345)
        cls.tracker = swarm.Tracker(tracker_peer, folder, [cls.data.info_hash]).start()
        cls.our_torrent = without_tracker(cls.data.torrent, url, cls.tmp)
        cls.ours = cls.lab.add_peer("ours")
        cls.driver = naskit.build_path("tests/peer-mgr/peer-driver")
        cls.cells = []
        cls.runs = 0

    @classmethod
    def tearDownClass(cls):
        print(f"\n{cls.kind}, {SIZE_MIB} MiB:", file=sys.stderr)
        for cell in cls.cells:
            print("  " + cell, file=sys.stderr)

    def folder(self, name):
        type(self).runs += 1
        path = os.path.join(self.tmp, f"{name}-{self.runs}")
        os.makedirs(path)
        self.addCleanup(subprocess.run, ["rm", "-rf", path], check=False)
        return path

    def client(self, role, **options):
        peer = self.lab.add_peer(f"{self.kind[:3]}{role}{len(self.lab.peers)}")
        client = swarm.CLIENTS[self.kind](peer, self.data, folder=self.folder(self.kind),
                                          **CLIENT_OPTIONS[self.kind], **options)
        self.addCleanup(client.stop)
        return client

    def start_driver(self, mode, download_dir, seconds, peers=(), exit_when_complete=False):
        argv = [self.driver, "--config", self.folder("config"), "--torrent", self.our_torrent,
                "--download-dir", download_dir, "--mode", mode, "--port", str(OUR_PORT),
                "--seconds", str(seconds)]
        for peer in peers:
            argv += ["--peer", peer]
        if exit_when_complete:
            argv.append("--exit-when-complete")
        argv += self.driver_options
        log = os.path.join(self.folder("log"), "peer-driver.log")
        driver = Driver(self.ours, argv, log)
        self.addCleanup(driver.end)
        return driver

    def check_peers(self, peers, encrypted, incoming):
        self.assertTrue(peers, "never connected")
        for peer in peers:
            self.assertEqual(peer["encrypted"], encrypted, peers)
            self.assertEqual(peer["incoming"], incoming, peers)
            self.assertTrue(peer["client"].startswith(CLIENT_NAMES[self.kind]), peers)

    def record(self, direction, mode, seconds, peers):
        clients = sorted({p["client"] for p in peers}) or ["-"]
        rate = f"{SIZE_MIB / seconds:.1f} MiB/s" if peers else "refused"
        type(self).cells.append(f"{direction:8} {mode:9} {seconds:7.1f} s  {rate:13} "
                                f"client {', '.join(clients)}")

    @contextlib.contextmanager
    def keeping_log(self, driver, cell):
        """The driver's log is kept when what runs inside fails."""
        try:
            yield
        except BaseException:
            keep_log(driver.log, f"{type(self).__name__}-{cell}")
            raise

    def download(self, mode):
        """We download from a lone seed of the client, dialing it."""
        encrypted = expected_encryption(self.kind, mode, "outgoing")
        seed = self.client("s", seed=True).start().wait_listening()
        target = self.folder("ours")
        seconds = TIMEOUT if encrypted is not None else REFUSED_SECONDS
        driver = self.start_driver(mode, target, seconds, peers=[seed.endpoint],
                                   exit_when_complete=True)
        with self.keeping_log(driver, f"download-{mode}"):
            status = driver.wait(seconds + 60)
            final = driver.states[-1]
            if encrypted is None:
                self.assertEqual(status, 3, "ended before its time")
                self.assertEqual((driver.peers(), final["haveValid"]), ([], 0))
            else:
                self.assertEqual(status, 0, driver.states[-2:])
                self.assertEqual(final["percentDone"], 1.0)
                self.assertEqual(final["corruptEver"], 0)
                self.assertEqual(self.data.mismatches(target), {})
                self.check_peers(driver.peers(), encrypted, incoming=False)
        self.record("download", mode, final["seconds"], driver.peers())
        self.check_bytewise_handshake(mode, seed.endpoint, encrypted)

    def check_bytewise_handshake(self, mode, endpoint, encrypted):
        """One more handshake with the seed, our side reading one byte at a time. ctorrent
        resets a connection that comes while it still holds one from our address (our
        plaintext retry after it answered our public key can be that quick, and on a busy
        machine it lets go of our last connection only seconds later), so a handshake that it
        reset before answering is tried again, waiting longer each time, until a bound that
        only catches a hang; where no connection may come, three tries show it."""
        argv = [naskit.build_path("tests/handshake/handshake-driver"), "--config",
                self.folder("config"), "--torrent", self.our_torrent, "--mode", mode,
                "--connect", endpoint, "--read-size", "1"]
        deadline = time.monotonic() + naskit.scaled(HANDSHAKE_RETRY_SECONDS)
        pause = 1
        for attempt in itertools.count(1):
            done = self.ours.run(argv, stdout=subprocess.PIPE, text=True, timeout=60)
            self.assertEqual(done.returncode, 0)
            ended = [json.loads(line) for line in done.stdout.splitlines()][:-1]
            if ended and (ended[0]["connected"] or ended[0]["read_anything"]):
                break
            if (encrypted is None and attempt >= 3) or time.monotonic() + pause > deadline:
                break
            time.sleep(pause)
            pause = min(2 * pause, 8)
        self.assertEqual(len(ended), 1, ended)
        self.assertEqual(ended[0]["connected"], encrypted is not None, ended)
        if encrypted is not None:
            self.assertEqual(ended[0]["encrypted"], encrypted, ended)

    def upload(self, mode):
        """A lone leecher of the client downloads from us; it finds us through the tracker."""
        encrypted = expected_encryption(self.kind, mode, "incoming")
        folder = swarm.copy_data(self.data, self.folder("ours"))
        driver = self.start_driver(mode, folder, TIMEOUT + 60)
        with self.keeping_log(driver, f"upload-{mode}"):
            # libtorrent dials a tracker's peer in plaintext first and tries RC4 only a minute
            # later; told our address, it tries RC4 first. The others learn it from the tracker.
            dials = self.kind == "libtorrent"
            if not dials:
                self.assertTrue(naskit.wait_for(
                    lambda: self.tracker.announce_seed(self.ours, OUR_PORT, self.data.info_hash)))
            leech = self.client("l")
            started = time.monotonic()
            leech.start()
            if dials:
                leech.connect(f"{self.ours.address}:{OUR_PORT}")
            if encrypted is None:
                time.sleep(REFUSED_SECONDS)  # a connection that must not come, so no condition
                self.assertFalse(leech.complete())
            else:
                leech.wait_complete(timeout=TIMEOUT)  # raises unless the SHA-1 match
            seconds = time.monotonic() - started
            leech.stop()
            self.assertEqual(driver.stop(), 0)
            if encrypted is None:
                self.assertEqual(driver.peers(), [])
            else:
                self.check_peers(driver.peers(), encrypted, incoming=True)
                self.assertGreaterEqual(max(s["uploadedEver"] for s in driver.states),
                                        self.data.size)
        self.record("upload", mode, seconds, driver.peers())

    def each_mode(self, cell):
        """Runs the cell in each mode, each alone: the programs and copies of one are gone
        before the next starts."""
        for mode in MODES:
            with self.subTest(mode=mode):
                cell(mode)
            self.doCleanups()

    def test_download_from_client(self):
        self.each_mode(self.download)

    def test_upload_to_client(self):
        self.each_mode(self.upload)


class LibtorrentTest(InteropCase):
    kind = "libtorrent"


class Aria2Test(InteropCase):
    kind = "aria2"


class RtorrentTest(InteropCase):
    kind = "rtorrent"


class CtorrentTest(InteropCase):
    kind = "ctorrent"


del InteropCase  # the base runs no cells of its own

if __name__ == "__main__":
    naskit.isolate()
    unittest.main(verbosity=2)
