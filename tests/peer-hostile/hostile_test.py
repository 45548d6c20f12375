"""Hostile peers against our engine (hostile-driver, a session in a lab peer's namespace, built
with the sanitizers of the build) in the peer lab.

HostileInputTest: one table of hostile wire input, each row over a plain and an RC4 connection
of the hostile peer (evilpeer.py), each row with its expected end: the peer is dropped within a
second, or the input is ignored and the connection kept (and the stream stays in step: an
INTERESTED sent after it is still understood). The engine's heap (live bytes, so that the
sanitizer's quarantine does not count) may grow by less than 16 MB over the rows, sampled
throughout the floods of requests whose answers the peer never reads.

CorruptSeedTest: a seed that sends wrong bytes for five pieces gets its address banned (never
connected again, taken no more when it dials in, not handed out), the corrupt counter holds
exactly those five pieces, and the download completes from an honest python3-libtorrent seed
with matching SHA-1."""

import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

import evilpeer
import naskit
import peerlab
import swarm

EVILPEER = os.path.join(os.path.dirname(os.path.abspath(evilpeer.__file__)), "evilpeer.py")
OUR_PORT = 51413
CRYPTOS = ("plain", "rc4")
# The extension protocol only: a peer without the Fast extension.
NO_FAST = bytes([0, 0, 0, 0, 0, 0x10, 0, 0])
MIB = 1 << 20
MEMORY_BOUND = 16 * MIB
# A hostile peer is dropped at once; the bound only tells that from one kept until some later
# time-out, and is stretched on a slow or busy machine.
DROP_BOUND = naskit.scaled(5.0)
# The sources of the hostile connections, one address a row, beside the lab's peers.
SOURCE_PREFIX = "198.18.2."
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def u32(*numbers):
    return b"".join(n.to_bytes(4, "big") for n in numbers)


def header(length, msg_id):
    """A message's length and id, without its payload."""
    return u32(length) + bytes([msg_id])


def msg(msg_id, payload=b""):
    return evilpeer.message(msg_id, payload)


def bitfield(piece_count, pieces):
    bits = bytearray((piece_count + 7) // 8)
    for i in pieces:
        bits[i // 8] |= 0x80 >> (i % 8)
    return bytes(bits)


class Driver:
    """hostile-driver in a lab peer: one JSON line for each command."""

    def __init__(self, peer, folder):
        os.makedirs(os.path.join(folder, "config"))
        self.stderr_path = os.path.join(folder, "driver.stderr")
        with open(self.stderr_path, "wb") as err:
            self.proc = peer.popen(
                [naskit.build_path("tests/peer-hostile/hostile-driver"), "--config",
                 os.path.join(folder, "config"), "--port", str(OUR_PORT)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, text=True)
        self.address = f"{peer.address}:{OUR_PORT}"
        self.lock = threading.Lock()
        ready = self.proc.stdout.readline()
        if json.loads(ready or "{}") != {"ready": True}:
            raise RuntimeError(f"hostile-driver did not start: {ready!r}\n{self.stderr()}")

    def command(self, line):
        with self.lock:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
            answer = self.proc.stdout.readline()
        if not answer:
            raise RuntimeError(f"hostile-driver ended\n{self.stderr()}")
        doc = json.loads(answer)
        if "failed" in doc:
            raise RuntimeError(doc["failed"])
        return doc

    def add(self, kind, source, folder):
        """Adds a torrent ("add" a .torrent file, "magnet" a link); its id."""
        return self.command(f"{kind} {source} {folder}")["id"]

    def state(self):
        return self.command("state")

    def torrent(self, torrent_id, state=None):
        state = state or self.state()
        return next(t for t in state["torrents"] if t["id"] == torrent_id)

    def peer_row(self, torrent_id, address, state=None):
        """The connected peer of that address, or None."""
        rows = self.torrent(torrent_id, state)["peers"]
        return next((p for p in rows if p["address"] == address), None)

    def stderr(self):
        try:
            with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        """Closes the session; its exit status and what it wrote on its standard error."""
        self.proc.stdin.close()
        try:
            status = self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self.proc.stdout.close()
        return status, self.stderr()


class LabCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("mktorrent") is None:
            raise unittest.SkipTest("mktorrent is not installed")
        cls.tmp = swarm.temporary_tmpfs(64, cls.addClassCleanup, "peer-hostile-")
        cls.lab = peerlab.PeerLab()
        cls.addClassCleanup(cls.lab.close)
        cls.ours = cls.lab.add_peer("ours")

    @classmethod
    def start_driver(cls):
        cls.driver = Driver(cls.ours, os.path.join(cls.tmp, "driver"))
        cls.addClassCleanup(cls.check_driver_ends_cleanly)

    @classmethod
    def check_driver_ends_cleanly(cls):
        status, stderr = cls.driver.stop()
        reports = [line for line in stderr.splitlines()
                   if any(mark in line for mark in SANITIZER_REPORTS)]
        if status != 0 or reports:
            raise AssertionError(f"hostile-driver ended with status {status}:\n{stderr[-6000:]}")


DROPPED, KEPT = "dropped", "kept"
# A progress short of a seed's.
BELOW_ONE = "below 1"


class Row:
    """One hostile input: the torrent it is sent on, whether the hostile peer announces the
    Fast extension, the bytes (made from the torrents' piece counts), the expected end
    ("dropped" or "kept") and, for kept rows, what the peer's row must show afterwards."""

    def __init__(self, name, torrent, data, end, fast=True, progress=None):
        self.name, self.torrent, self.data, self.end = name, torrent, data, end
        self.fast, self.progress = fast, progress


class Answer(Row):
    """A row that first offers every piece and unchokes, then answers the first block the
    engine asks for with the bytes answer(index, offset, length) makes."""

    def __init__(self, name, answer, end=KEPT):
        super().__init__(name, "wanted", None, end)
        self.answer = answer


BLOCK = 16384


def hostile_rows(pieces, piece_length):
    """The table. pieces: the piece counts of the "wanted" torrent (metadata, nothing local)
    and of the "seeded" one; "magnet" has no metadata."""
    w = pieces["wanted"]
    half = bitfield(w, range(0, w, 2))
    return [
        # Lengths that break their id's rule end the connection before a payload is read.
        Row("oversized block message (256 MiB)", "wanted", header(1 << 28, evilpeer.PIECE),
            DROPPED),
        Row("oversized extension message (16 MiB)", "wanted",
            header(1 << 24, evilpeer.EXTENDED), DROPPED),
        Row("oversized block (16 KiB + 1)", "wanted",
            header(9 + BLOCK + 1, evilpeer.PIECE) + u32(0, 0), DROPPED),
        Row("block message without a block", "wanted", header(9, evilpeer.PIECE) + u32(0, 0),
            DROPPED),
        Row("have of length 6", "wanted", header(6, evilpeer.HAVE) + u32(0) + b"\0", DROPPED),
        Row("choke of length 2", "wanted", header(2, evilpeer.CHOKE) + b"\0", DROPPED),
        Row("request of length 12", "wanted", header(12, evilpeer.REQUEST) + bytes(11),
            DROPPED),
        Row("bitfield one byte too long", "wanted",
            msg(evilpeer.BITFIELD, bitfield(w, range(w)) + b"\0"), DROPPED),
        Row("bitfield one byte too short", "wanted",
            msg(evilpeer.BITFIELD, bitfield(w, range(w))[:-1]), DROPPED),
        Row("unknown id 10", "wanted", msg(10), DROPPED),
        Row("unknown id 255 with a payload", "wanted", msg(255, bytes(64)), DROPPED),
        # Fast messages count as malformed from a peer that did not announce the extension.
        Row("have-all without Fast", "wanted", msg(evilpeer.HAVE_ALL), DROPPED, fast=False),
        Row("reject without Fast", "wanted", msg(evilpeer.REJECT, u32(0, 0, BLOCK)), DROPPED,
            fast=False),
        Row("allowed-fast without Fast", "wanted", msg(evilpeer.ALLOWED_FAST, u32(0)), DROPPED,
            fast=False),
        Row("suggest without Fast", "wanted", msg(evilpeer.SUGGEST, u32(0)), DROPPED,
            fast=False),
        Row("have of the piece after the last", "wanted", msg(evilpeer.HAVE, u32(w)), DROPPED),
        Row("have of piece 2^32-1 before metadata", "magnet",
            msg(evilpeer.HAVE, u32(0xFFFFFFFF)), DROPPED),
        # Taken, or ignored; the connection stays and what follows is read in step.
        Row("have of piece 100000 before metadata", "magnet", msg(evilpeer.HAVE, u32(100000)),
            KEPT),
        # Before metadata only a have-all makes a seed, not a full bitfield.
        Row("full bitfield before metadata", "magnet", msg(evilpeer.BITFIELD, b"\xff" * 8),
            KEPT, progress=BELOW_ONE),
        Row("have-all before metadata", "magnet", msg(evilpeer.HAVE_ALL), KEPT, progress=1.0),
        Row("a hundred keep-alives", "wanted", u32(0) * 100, KEPT),
        Row("have-all with Fast", "wanted", msg(evilpeer.HAVE_ALL), KEPT, progress=1.0),
        Row("misaligned block (offset 1)", "wanted",
            msg(evilpeer.PIECE, u32(0, 1) + bytes(BLOCK)), KEPT),
        Row("block past its piece's end", "wanted",
            msg(evilpeer.PIECE, u32(0, piece_length) + bytes(BLOCK)), KEPT),
        Row("block at offset 4 GiB - 16 KiB", "wanted",
            msg(evilpeer.PIECE, u32(0, (1 << 32) - BLOCK) + bytes(BLOCK)), KEPT),
        Row("block of 100 bytes", "wanted", msg(evilpeer.PIECE, u32(0, 0) + bytes(100)), KEPT),
        Row("block of the piece after the last", "wanted",
            msg(evilpeer.PIECE, u32(w, 0) + bytes(BLOCK)), KEPT),
        Row("block we never asked for", "wanted", msg(evilpeer.PIECE, u32(0, 0) + bytes(BLOCK)),
            KEPT),
        Row("block sent byte by byte", "wanted",
            [bytes([b]) for b in msg(evilpeer.PIECE, u32(1, 0) + bytes(64))[:40]] +
            [msg(evilpeer.PIECE, u32(1, 0) + bytes(64))[40:]], KEPT),
        # Answers to blocks the engine did ask this peer for: only one whole block at its
        # place is taken.
        Answer("misaligned answer to a request",
               lambda i, o, n: msg(evilpeer.PIECE, u32(i, o + 1) + bytes(n))),
        Answer("short answer to a request",
               lambda i, o, n: msg(evilpeer.PIECE, u32(i, o) + bytes(n // 2))),
        # A second have-set replaces the first.
        Row("second have-set: bitfield, then have-all", "wanted",
            msg(evilpeer.BITFIELD, half) + msg(evilpeer.HAVE_ALL), KEPT, progress=1.0),
        Row("second have-set: have-all, then bitfield", "wanted",
            msg(evilpeer.HAVE_ALL) + msg(evilpeer.BITFIELD, half), KEPT,
            progress=len(range(0, w, 2)) / w),
        Row("second have-set: full bitfield, then have-none", "wanted",
            msg(evilpeer.BITFIELD, bitfield(w, range(w))) + msg(evilpeer.HAVE_NONE), KEPT,
            progress=0.0),
        Row("second have-set: two bitfields, without Fast", "wanted",
            msg(evilpeer.BITFIELD, bitfield(w, range(w))) + msg(evilpeer.BITFIELD,
                                                                bitfield(w, [0])),
            KEPT, fast=False, progress=1 / w),
        Row("unknown extension message", "wanted", msg(evilpeer.EXTENDED, b"\x63junk"), KEPT),
        Row("extension handshake that is no bencode", "wanted",
            msg(evilpeer.EXTENDED, b"\x00d4:reqqi-5e1:mi"), KEPT),
        Row("requests out of range and oversized", "seeded",
            msg(evilpeer.REQUEST, u32(pieces["seeded"], 0, BLOCK)) +
            msg(evilpeer.REQUEST, u32(0, 0, 1 << 20)) +
            msg(evilpeer.REQUEST, u32(0, (1 << 32) - BLOCK, BLOCK)), KEPT),
        Row("cancel of nothing asked", "seeded", msg(evilpeer.CANCEL, u32(0, 0, BLOCK)), KEPT),
        Row("DHT port 0", "wanted", msg(evilpeer.PORT, b"\0\0"), KEPT),
    ]


class HostileInputTest(LabCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.piece_length = 32 * 1024
        cls.seeded = swarm.make_data(os.path.join(cls.tmp, "seeded"), "seeded.bin",
                                     size=MIB, piece_kib=32)
        # Not a whole number of pieces, so that the last piece and block are short.
        cls.wanted = swarm.make_data(os.path.join(cls.tmp, "wanted"), "wanted.bin",
                                     size=17 * cls.piece_length - 1000, piece_kib=32)
        cls.magnet_hash = os.urandom(20).hex()
        cls.start_driver()
        empty = os.path.join(cls.tmp, "wanted-download")
        os.makedirs(empty)
        cls.ids = {
            "seeded": cls.driver.add("add", cls.seeded.torrent, cls.seeded.folder),
            "wanted": cls.driver.add("add", cls.wanted.torrent, empty),
            "magnet": cls.driver.add("magnet", f"magnet:?xt=urn:btih:{cls.magnet_hash}&dn=m",
                                     os.path.join(cls.tmp, "magnet-download")),
        }
        cls.hashes = {"seeded": cls.seeded.info_hash, "wanted": cls.wanted.info_hash,
                      "magnet": cls.magnet_hash}
        cls.pieces = {"seeded": MIB // cls.piece_length, "wanted": 17}
        cls.sources = []

    @classmethod
    def source(cls):
        """A new address of the test's own namespace on the lab's bridge, for one row."""
        number = len(cls.sources) + 1
        address = f"{SOURCE_PREFIX}{number}"
        subprocess.run(["ip", "addr", "add", f"{address}/{peerlab.PREFIX_LENGTH}", "dev",
                        peerlab.BRIDGE], check=True)
        cls.sources.append(address)
        return address

    def connect(self, row_torrent, crypto, fast, source, rcvbuf=None):
        host, port = self.driver.address.rsplit(":", 1)
        return evilpeer.connect(host, int(port), bytes.fromhex(self.hashes[row_torrent]),
                                crypto, reserved=evilpeer.RESERVED if fast else NO_FAST,
                                timeout=naskit.scaled(10.0), source=source, rcvbuf=rcvbuf)

    def wait_gone(self, torrent, address, timeout):
        """Seconds until the driver lists no peer of that address, or None."""
        started = time.monotonic()
        gone = naskit.wait_for(
            lambda: self.driver.peer_row(self.ids[torrent], address) is None,
            timeout=timeout, interval=0.05)
        return time.monotonic() - started if gone else None

    def wait_interested(self, torrent, address, timeout):
        """The peer's row once it shows the peer interested, or None."""
        def interested():
            row = self.driver.peer_row(self.ids[torrent], address)
            return row if row is not None and row["interested"] else None
        return naskit.wait_for(interested, timeout=timeout, interval=0.05)

    @staticmethod
    def first_request(peer, timeout=10.0):
        """Offers every piece, unchokes, and waits for the first request: (index, offset,
        length), or None."""
        peer.send_message(evilpeer.HAVE_ALL)
        peer.send_message(evilpeer.UNCHOKE)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for msg_id, payload in peer.read_messages(0.2):
                if msg_id == evilpeer.REQUEST:
                    return tuple(int.from_bytes(payload[i:i + 4], "big") for i in (0, 4, 8))
        return None

    def run_row(self, row, crypto, source):
        """Sends the row's bytes on a new connection; what became of it."""
        out = {"row": row.name, "crypto": crypto}
        peer = self.connect(row.torrent, crypto, row.fast, source)
        try:
            out["crypto_used"] = peer.crypto
            data = row.data
            if isinstance(row, Answer):
                request = self.first_request(peer)
                if request is None:
                    out["end"] = "never asked for a block"
                    return out
                data = row.answer(*request)
            sent = time.monotonic()
            try:
                for chunk in data if isinstance(data, list) else [data]:
                    peer.send(chunk)
                    if isinstance(data, list):
                        time.sleep(0.005)
                if row.end == KEPT:
                    peer.send_message(evilpeer.INTERESTED)
            except evilpeer.Closed:
                out["end"], out["after"] = DROPPED, 0.0
                return out
            if row.end == DROPPED:
                # Counted from the first hostile byte.
                closed = peer.wait_closed(DROP_BOUND)
                out["end"] = DROPPED if closed is not None else KEPT
                out["after"] = None if closed is None else round(time.monotonic() - sent, 3)
                return out
            # Kept: the INTERESTED after the hostile bytes must be understood (the engine
            # may be slow to show it on a busy machine), and the connection must still stand
            # a second after them.
            seen = self.wait_interested(row.torrent, source, 3.0)
            closed = peer.wait_closed(max(0.0, 1.0 - (time.monotonic() - sent)))
            still = self.driver.peer_row(self.ids[row.torrent], source)
            out["end"] = KEPT if seen and closed is None and still else DROPPED
            out["interested_seen"] = bool(seen)
            if still is not None:
                out["progress"] = still["progress"]
            return out
        finally:
            peer.close()

    def test_hostile_input_table(self):
        rows = hostile_rows(self.pieces, self.piece_length)
        work = [(row, crypto, self.source()) for row in rows for crypto in CRYPTOS]
        before = self.driver.state()
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(lambda w: self.run_row(*w), work))
        for source in [w[2] for w in work]:
            for torrent in self.ids:
                self.wait_gone(torrent, source, 5.0)
        after = self.driver.state()
        print_table(results, rows)
        # Every hostile peer hung up or was dropped: none is left behind.
        self.assertEqual([p for t in after["torrents"] for p in t["peers"]], [])
        for (row, crypto, _), result in zip(work, results):
            with self.subTest(row=row.name, crypto=crypto):
                self.assertEqual(result["crypto_used"], "plain" if crypto == "plain" else "rc4")
                self.assertEqual(result["end"], row.end, result)
                if row.end == DROPPED:
                    self.assertLess(result["after"], DROP_BOUND, result)
                if row.progress == BELOW_ONE:
                    self.assertLess(result["progress"], 1.0, result)
                elif row.progress is not None:
                    self.assertAlmostEqual(result["progress"], row.progress, places=3)
        wanted = self.driver.torrent(self.ids["wanted"], after)
        # No stray or misplaced block reached the torrent's data.
        self.assertEqual((wanted["haveValid"], wanted["haveUnchecked"], wanted["corruptEver"]),
                         (0, 0, 0), wanted)
        self.assertEqual(self.driver.torrent(self.ids["seeded"], after)["percentDone"], 1.0)
        growth = after["heap"] - before["heap"]
        print(f"heap over the table: {before['heap']} -> {after['heap']} bytes "
              f"({growth / MIB:+.2f} MiB); resident {before['rss'] / MIB:.1f} -> "
              f"{after['rss'] / MIB:.1f} MiB", file=sys.stderr)
        self.assertLess(growth, MEMORY_BOUND)

    # ---- floods of requests whose answers are never read

    def flood(self, crypto, fast, source, results):
        """Interested, waits to be unchoked, then asks for blocks of the seeded torrent again
        and again without ever reading: without Fast the extra requests are dropped and the
        peer kept; with Fast each one would be answered with a reject, so the unread output
        grows until the peer is dropped."""
        name = f"requests never read, {'with' if fast else 'without'} Fast"
        out = {"row": name, "crypto": crypto, "end": None, "expected": DROPPED if fast else KEPT}
        results.append(out)
        # A small receive window, so that the engine's output soon stays with it.
        peer = self.connect("seeded", crypto, fast, source, rcvbuf=4096)
        try:
            out["crypto_used"] = peer.crypto
            peer.send_message(evilpeer.INTERESTED)
            deadline = time.monotonic() + 30
            while not any(m == evilpeer.UNCHOKE for m, _ in peer.read_messages(0.5)):
                if time.monotonic() > deadline:
                    out["end"] = "never unchoked"
                    return
            blocks = self.pieces["seeded"] * (self.piece_length // BLOCK)
            chunk = b"".join(msg(evilpeer.REQUEST, u32(b // 2, (b % 2) * BLOCK, BLOCK))
                             for b in range(blocks)) * 64
            budget = (2 if fast else 1) * MIB
            out["requests"] = 0
            try:
                while out["requests"] * 17 < budget:
                    peer.send(chunk)
                    out["requests"] += 64 * blocks
            except evilpeer.Closed:
                out["end"], out["after"] = DROPPED, 0.0
                return
            gone = self.wait_gone("seeded", source, 3.0)
            row = self.driver.peer_row(self.ids["seeded"], source)
            out["end"] = DROPPED if gone is not None else KEPT
            out["after"] = None if gone is None else round(gone, 3)
            if row is not None:
                out["pendingReqsToClient"] = row["pendingReqsToClient"]
        finally:
            peer.close()

    def test_request_floods(self):
        cases = [(crypto, fast) for fast in (False, True) for crypto in CRYPTOS]
        before = self.driver.state()
        peak = {"heap": before["heap"], "rss": before["rss"]}
        done = threading.Event()

        def sample():
            while not done.wait(0.2):
                state = self.driver.state()
                for key in peak:
                    peak[key] = max(peak[key], state[key])

        sampler = threading.Thread(target=sample)
        sampler.start()
        results = []
        sources = [self.source() for _ in cases]
        threads = [threading.Thread(target=self.flood, args=(crypto, fast, source, results))
                   for (crypto, fast), source in zip(cases, sources)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        for source in sources:
            self.wait_gone("seeded", source, 5.0)
        done.set()
        sampler.join()
        after = self.driver.state()
        print_table(results)
        print(f"heap around the floods: {before['heap']} -> peak {peak['heap']} -> "
              f"{after['heap']} bytes (peak {(peak['heap'] - before['heap']) / MIB:+.2f} MiB); "
              f"resident {before['rss'] / MIB:.1f} -> peak {peak['rss'] / MIB:.1f} MiB",
              file=sys.stderr)
        self.assertEqual(len(results), len(cases))
        for result in results:
            with self.subTest(row=result["row"], crypto=result["crypto"]):
                self.assertEqual(result["crypto_used"],
                                 "plain" if result["crypto"] == "plain" else "rc4")
                self.assertEqual(result["end"], result["expected"], result)
                if result["expected"] == DROPPED:
                    self.assertLess(result["after"], DROP_BOUND, result)
                else:
                    # The queue of its requests is bounded by the "reqq" we announce (512);
                    # the rest were dropped.
                    self.assertLessEqual(result["pendingReqsToClient"], 512, result)
                    self.assertGreater(result["requests"], 10000, result)
        self.assertLess(peak["heap"] - before["heap"], MEMORY_BOUND)
        self.assertEqual(self.driver.torrent(self.ids["seeded"], after)["peers"], [])


def print_table(results, rows=None):
    expected = {row.name: row.end for row in rows or []}
    for r in results:
        after = "" if r.get("after") is None else f" after {r['after']:.3f} s"
        if "pendingReqsToClient" in r:
            after += f", {r['requests']} requests sent, {r['pendingReqsToClient']} kept"
        want = expected.get(r["row"], r.get("expected", "-"))
        print(f"  {r['row']:<48} {r['crypto']:<5} expected {want:<7} "
              f"got {r.get('end')}{after}", file=sys.stderr)


class CorruptSeedTest(LabCase):
    PIECE_LENGTH = 64 * 1024
    BAD = 5

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if subprocess.run(["/usr/bin/python3", "-c", "import libtorrent"],
                          capture_output=True).returncode != 0:
            raise unittest.SkipTest("python3-libtorrent is not installed")
        cls.data = swarm.make_data(os.path.join(cls.tmp, "data"), "blob.bin", 2,
                                   piece_kib=cls.PIECE_LENGTH // 1024)
        cls.evil = cls.lab.add_peer("evil")
        cls.honest = swarm.Libtorrent(cls.lab.add_peer("honest"), cls.data, seed=True)
        cls.addClassCleanup(cls.honest.stop)
        cls.honest.start().wait_listening()
        cls.start_driver()

    def start_evil_seed(self):
        argv = ["/usr/bin/python3", EVILPEER, "seed", f"{self.evil.address}:6881",
                "--info-hash", self.data.info_hash,
                "--data", os.path.join(self.data.folder, "blob.bin"),
                "--piece-length", str(self.PIECE_LENGTH), "--bad-pieces", str(self.BAD),
                "--reconnect", self.driver.address, "--reconnect-every", "0.5",
                "--timeout", "120"]
        proc = self.evil.popen(argv, stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(proc.terminate)
        self.assertEqual(json.loads(proc.stdout.readline()), {"listening": True})
        events = []

        def read():
            for line in proc.stdout:
                doc = json.loads(line)
                doc["at"] = time.monotonic()
                events.append(doc)

        threading.Thread(target=read, daemon=True).start()
        return events

    def test_corrupt_seed_is_banned_and_honest_seed_completes(self):
        download = os.path.join(self.tmp, "download")
        os.makedirs(download)
        tid = self.driver.add("add", self.data.torrent, download)
        events = self.start_evil_seed()
        evil_address = self.evil.address
        self.driver.command(f"peer {tid} {evil_address}:6881")

        # The evil seed alone: its corrupt pieces fail their check until it is banned.
        def banned():
            return any(e["event"] == "closed" for e in events if "event" in e)
        self.assertTrue(naskit.wait_for(banned, timeout=60, interval=0.1),
                        f"the corrupt seed was never sent away: {events}")
        banned_at = time.monotonic()
        corrupted = [e["piece"] for e in events if e.get("event") == "corrupted"]
        self.assertEqual(len(corrupted), self.BAD, events)
        state = self.driver.torrent(tid)
        self.assertIsNone(self.driver.peer_row(tid, evil_address, {"torrents": [state]}))
        self.assertEqual(state["corruptEver"], self.BAD * self.PIECE_LENGTH, state)
        self.assertNotIn(evil_address, state["known"])

        # The honest seed finishes the download; the banned one never gets back in.
        self.driver.command(f"peer {tid} {self.honest.endpoint}")
        seen_again, honest_seen = [], []

        def complete():
            now = self.driver.torrent(tid)
            if self.driver.peer_row(tid, evil_address, {"torrents": [now]}) is not None:
                seen_again.append(now)
            if self.driver.peer_row(tid, self.honest.peer.address, {"torrents": [now]}):
                honest_seen.append(now)
            return now if now["percentDone"] >= 1.0 else None
        final = naskit.wait_for(complete, timeout=90, interval=0.2)
        self.assertTrue(final, f"the download did not complete: {self.driver.torrent(tid)}")
        # Its reconnects go on for a few seconds more.
        time.sleep(2.0)
        final = self.driver.torrent(tid)

        self.assertEqual(self.data.mismatches(download), {})
        self.assertEqual(final["corruptEver"], self.BAD * self.PIECE_LENGTH, final)
        self.assertEqual(seen_again, [])
        self.assertNotIn(evil_address, final["known"])
        self.assertTrue(honest_seen)
        after_ban = [e for e in events if e["at"] > banned_at]
        reconnects = [e for e in after_ban if e.get("event") == "reconnect"]
        self.assertGreaterEqual(len(reconnects), 3, events)
        for attempt in reconnects:
            self.assertEqual(attempt["blocks"], 0, attempt)
            self.assertLess(attempt["lasted"], DROP_BOUND, attempt)
        # We never dial a banned address again.
        self.assertEqual([e for e in after_ban if e.get("event") == "incoming"], [])
        first = next(e for e in events if e.get("event") == "closed")
        print(f"the corrupt seed: {first}", file=sys.stderr)
        print(f"corrupt pieces {sorted(corrupted)}, corruptEver {final['corruptEver']}, "
              f"{len(reconnects)} reconnects refused, e.g. {reconnects[0]}", file=sys.stderr)


if __name__ == "__main__":
    naskit.isolate()
    unittest.main(verbosity=2)
