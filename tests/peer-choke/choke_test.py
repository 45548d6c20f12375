"""Choking, idle closing and peer flag strings of our session (choke-driver) against
python3-libtorrent peers, each in a namespace of its own in the peer lab, data on tmpfs.

- SlotsTest: we seed to 20 rate-limited leechers (half dial us, half are dialed, RC4 and plain)
  through CHOKE_RECHOKES (3) rechokes once all are interested: never more unchoked than the
  upload slots plus the optimistic one, the slots filled, one optimistic unchoke; each peer's
  flags and flag string match what libtorrent holds of the same connection.
- IdleTest: peers that share nothing are kept until the idle limit (300 - 240 x strictness
  seconds: 277 with 5 peers of 60, 60 with 5 of 5) and closed after it, on the peer manager's
  clock, which the test moves.
- SeedsTest: we download from two libtorrent seeds (a third never unchokes us); once we are
  complete, they are closed 30 seconds after they connected while peer exchange is allowed, at
  once when it is not; the flags while downloading and while seeding match libtorrent's.
"""

import collections
import json
import os
import queue
import subprocess
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import naskit
import peerlab
import swarm

OUR_PORT = 51413
# Where an address was first learnt, as the peer manager numbers it.
FROM_DHT, FROM_PEX = 3, 4


class Driver:
    """choke-driver in a lab peer: its samples as they arrive, each with the test's monotonic
    time of arrival, and the clock it moves on command."""

    def __init__(self, peer, args):
        self.peer = peer
        self.samples = []
        self.acks = queue.Queue()
        self.lock = threading.Lock()
        self.proc = peer.popen([naskit.build_path("tests/peer-choke/choke-driver"), *args,
                                "--port", str(OUR_PORT)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().strip()
        if first != "ready":
            raise RuntimeError(f"choke-driver did not start: {first!r}")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    @property
    def endpoint(self):
        return f"{self.peer.address}:{OUR_PORT}"

    def _read(self):
        for line in self.proc.stdout:
            doc = json.loads(line)
            if "advanced" in doc:
                self.acks.put(doc)
                continue
            doc["at"] = time.monotonic()
            with self.lock:
                self.samples.append(doc)

    def latest(self):
        with self.lock:
            return self.samples[-1] if self.samples else None

    def since(self, at):
        """The samples that arrived at or after the monotonic time at."""
        with self.lock:
            return [s for s in self.samples if s["at"] >= at]

    def wait(self, condition, timeout, what):
        """Waits for a sample for which condition(sample) holds; returns it."""
        found = naskit.wait_for(lambda: (s := self.latest()) is not None and condition(s) and s,
                                timeout=timeout)
        if not found:
            raise AssertionError(f"never {what} in {timeout} s; last sample: {self.latest()}")
        return found

    def advance(self, seconds):
        """Moves the peer manager's clock seconds ahead; returns the clock then."""
        self.proc.stdin.write(f"advance {int(seconds)}\n")
        self.proc.stdin.flush()
        return self.acks.get(timeout=10)["clock"]

    def advance_to(self, clock):
        now = self.latest()["clock"]
        return self.advance(clock - now) if clock > now else now

    def stop(self):
        """Ends it; returns its exit status (0 unless a sanitizer reported)."""
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(10)
        self.proc.stdout.close()
        return self.proc.returncode


def ip_of(endpoint):
    return endpoint.rsplit(":", 1)[0]


def rows_by_ip(sample):
    return {ip_of(p["addr"]): p for p in sample["peers"]}


def expected_flags(view, optimistic, source):
    """The flag string of a connection from libtorrent's view of it (T, the uTP letter, never
    applies: these connections run over TCP). Our side: we are "client", libtorrent "peer"."""
    client_interested = view["remote_interested"]
    client_choked = view["choked"]
    peer_interested = view["interesting"]
    peer_choked = view["remote_choked"]
    s = "O" if optimistic else ""
    if client_interested and not client_choked:
        s += "D"
    elif client_interested:
        s += "d"
    if peer_interested and not peer_choked:
        s += "U"
    elif peer_interested:
        s += "u"
    if not client_choked and not client_interested:
        s += "K"
    if not peer_choked and not peer_interested:
        s += "?"
    if view["rc4"]:
        s += "E"
    if source == FROM_DHT:
        s += "H"
    elif source == FROM_PEX:
        s += "X"
    if view["outgoing"]:
        s += "I"
    return s


# Seconds a change of our state may take to reach the peer: interest is sent in batches of up
# to 2 seconds, looked at every half-second pulse.
SETTLE = 3.0
STATE_KEYS = ("flags", "peerIsChoked", "peerIsInterested", "clientIsChoked",
              "clientIsInterested", "isIncoming", "isEncrypted")


class LabCase(unittest.TestCase):
    """One lab for the class: our driver's peer and the libtorrent peers; a tmpfs for data."""

    PEERS = 0

    @classmethod
    def setUpClass(cls):
        swarm.require_programs()
        cls.lab = peerlab.PeerLab()
        cls.addClassCleanup(cls.lab.close)
        cls.ours = cls.lab.add_peer("ours")
        cls.lt_peers = [cls.lab.add_peer(f"lt{i:02d}") for i in range(1, cls.PEERS + 1)]
        cls.tmp = swarm.temporary_tmpfs(512, cls.addClassCleanup, prefix="peer-choke-")
        cls.runs = 0

    def folder(self, name):
        type(self).runs += 1
        path = os.path.join(self.tmp, f"{name}-{self.runs}")
        os.makedirs(path)
        return path

    def start_libtorrent(self, peers, data, options):
        """One libtorrent client a lab peer (options(i): its keyword arguments), started side
        by side; stopped at the test's end."""
        clients = [swarm.Libtorrent(p, data, folder=self.folder(p.name), **options(i))
                   for i, p in enumerate(peers)]
        for client in clients:
            self.addCleanup(client.stop)
        with ThreadPoolExecutor(len(clients)) as pool:
            list(pool.map(lambda c: c.start(timeout=120), clients))
        return clients

    def start_driver(self, data, download_dir, *args):
        driver = Driver(self.ours, ["--config", self.folder("config"), "--torrent",
                                    data.torrent, "--download-dir", download_dir, *args])
        self.addCleanup(lambda: self.assertEqual(driver.stop(), 0, "choke-driver failed"))
        return driver

    def check_flags(self, driver, clients, at_least, must=(), tries=10):
        """Asks every client for its view of its connection to us and compares it with our
        rows that stayed the same from SETTLE seconds before the question to just after the
        answers (a change in flight is not a disagreement); asks again until at_least
        connections, among them those of the clients must, were compared. Returns the flag
        strings compared, by client."""
        compared = {}
        for _ in range(tries):
            self.compare_views(driver, clients, compared)
            if len(compared) >= at_least and all(c.peer.name in compared for c in must):
                return compared
        self.fail(f"only {sorted(compared)} held still long enough to compare")

    def compare_views(self, driver, clients, compared):
        asked = time.monotonic()
        with ThreadPoolExecutor(len(clients)) as pool:
            views = list(pool.map(lambda c: c.view(), clients))
        answered = time.monotonic()
        naskit.wait_for(lambda: time.monotonic() > answered + 0.6, timeout=5)
        samples = [s for s in driver.since(asked - SETTLE) if s["at"] <= answered + 0.5]
        self.assertTrue(samples, "no sample while the clients were asked")
        for client, view in zip(clients, views):
            theirs = [v for ep, v in view.items() if ip_of(ep) == driver.peer.address]
            rows = [rows_by_ip(s).get(client.peer.address) for s in samples]
            if len(theirs) != 1 or None in rows or any(
                    {k: r[k] for k in STATE_KEYS} != {k: rows[0][k] for k in STATE_KEYS}
                    for r in rows):
                continue
            row, lt = rows[0], theirs[0]
            with self.subTest(peer=client.peer.name, ours=row, libtorrent=lt):
                self.assertEqual(bool(row["peerIsChoked"]), lt["remote_choked"])
                self.assertEqual(bool(row["peerIsInterested"]), lt["interesting"])
                self.assertEqual(bool(row["clientIsChoked"]), lt["choked"])
                self.assertEqual(bool(row["clientIsInterested"]), lt["remote_interested"])
                self.assertEqual(bool(row["isIncoming"]), lt["outgoing"])
                self.assertEqual(bool(row["isEncrypted"]), lt["rc4"])
                self.assertEqual(row["flags"],
                                 expected_flags(lt, "O" in row["flags"], row["from"]))
            compared.setdefault(client.peer.name, set()).add(row["flags"])

    def assert_kept(self, driver, ips, before, seconds=1.5):
        """Every peer of ips stays connected for seconds from now."""
        start = time.monotonic()
        naskit.wait_for(lambda: time.monotonic() > start + seconds, timeout=seconds + 5)
        samples = [s for s in driver.since(start) if s["at"] <= start + seconds]
        self.assertGreater(len(samples), 3)
        for s in samples:
            self.assertEqual(set(rows_by_ip(s)) & ips, ips, f"closed before {before}: {s}")

    def assert_closed(self, driver, ips, after, since=None, seconds=1.5):
        """Every peer of ips is closed (gone from at least one sample) within seconds from
        since (the test's monotonic time, now by default)."""
        start = time.monotonic() if since is None else since
        naskit.wait_for(lambda: time.monotonic() > start + seconds, timeout=seconds + 5)
        gone = set()
        for s in driver.since(start):
            if s["at"] <= start + seconds:
                gone |= ips - set(rows_by_ip(s))
        self.assertEqual(gone, ips, f"not closed within {seconds} s after {after}")


def optimistic_terms(samples):
    """[(peer, seconds)] of each optimistic unchoke seen whole, from the sample it appeared in
    to the one its successor did."""
    terms = []
    holder, since = None, None
    for s in samples:
        now = next((r["addr"] for r in s["peers"] if "O" in r["flags"]), None)
        if now == holder:
            continue
        if holder is not None and since is not None:
            terms.append((holder, s["at"] - since))
        # One under way in the first sample was not seen from its start.
        holder, since = now, (s["at"] if s is not samples[0] else None)
    return terms


class SlotsTest(LabCase):
    """We seed to 20 libtorrent leechers, each slowed to LEECH_BPS, with SLOTS upload slots."""

    PEERS = 20
    SLOTS = 4
    LEECH_BPS = 40_000
    RECHOKES = int(os.environ.get("CHOKE_RECHOKES", "3"))

    def test_unchoked_never_exceed_slots_and_optimistic(self):
        data = swarm.make_data(self.folder("data"), "blob.bin", 16, piece_kib=64)
        # Even ones require RC4, odd ones speak plaintext; the first half dials us.
        half = self.PEERS // 2

        def options(i):
            if i % 2 == 0:
                return {"policy": "forced", "level": "rc4", "download_limit": self.LEECH_BPS}
            return {"policy": "disabled" if i < half else "enabled", "level": "plaintext",
                    "download_limit": self.LEECH_BPS}

        leechers = self.start_libtorrent(self.lt_peers, data, options)
        driver = self.start_driver(
            data, data.folder, "--upload-slots", str(self.SLOTS),
            *[a for c in leechers[half:] for a in ("--peer", c.endpoint)])
        for client in leechers[:half]:
            client.connect(driver.endpoint)

        def all_interested(sample):
            rows = sample["peers"]
            return len(rows) == self.PEERS and all(r["peerIsInterested"] for r in rows)

        started = driver.wait(all_interested, 90, f"{self.PEERS} interested leechers")["at"]
        # From one whole rechoke on: a peer unchoked while it was not yet interested (which
        # takes no slot) has been ranked again by then.
        steady = started + 10.5
        confirmed = collections.Counter()
        for n in range(self.RECHOKES):
            naskit.wait_for(lambda: time.monotonic() >= steady + 10 * n + 2, timeout=60)
            for flags in self.check_flags(driver, leechers, at_least=self.PEERS // 2).values():
                confirmed.update(flags)
        naskit.wait_for(lambda: time.monotonic() >= steady + 10 * self.RECHOKES, timeout=60)
        samples = driver.since(steady)
        everything = driver.since(0)
        early = [s for s in everything if s["at"] < steady]
        driver.stop()

        cap = self.SLOTS + 1
        unchoked = [[r["addr"] for r in s["peers"] if not r["peerIsChoked"]] for s in samples]
        optimistic = [[r for r in s["peers"] if "O" in r["flags"]] for s in samples]
        for s, up, opt in zip(samples, unchoked, optimistic):
            self.assertLessEqual(len(up), cap, s)
            self.assertEqual(len(s["peers"]), self.PEERS, s)
            self.assertLessEqual(len(opt), 1, s)
            self.assertTrue(all(not r["peerIsChoked"] and r["peerIsInterested"] for r in opt), s)
        full = sum(len(up) == cap and len(opt) == 1 for up, opt in zip(unchoked, optimistic))
        self.assertGreaterEqual(full, 0.9 * len(samples), "the slots were not kept filled")
        self.assertTrue(all(r["client"].startswith("libtorrent")
                            for s in samples for r in s["peers"]))
        distinct = {a for up in unchoked for a in up}
        # An optimistic unchoke holds through the rechoke that picks it and 4 more, 50 s (or
        # a multiple, when the draw picks the same peer again).
        held = optimistic_terms(everything)
        for addr, seconds in held:
            self.assertLessEqual(abs(seconds - 50 * max(1, round(seconds / 50))), 2.5,
                                 (addr, seconds))
        if self.RECHOKES >= 8:
            self.assertTrue(held, "the optimistic unchoke never moved on")
        picked = {r["addr"] for opt in optimistic for r in opt}
        seen = collections.Counter(r["flags"] for s in samples for r in s["peers"])
        peak_early = max((sum(not r["peerIsChoked"] for r in s["peers"]) for s in early),
                         default=0)
        print(f"{len(samples)} samples over {self.RECHOKES} rechokes: at most "
              f"{max(map(len, unchoked))} unchoked (cap {cap}), filled in {full}; "
              f"{len(distinct)} peers unchoked in turn, {len(picked)} optimistic "
              f"(held {[round(t, 1) for _, t in held]} s); "
              f"confirmed by libtorrent: {dict(confirmed)}; before the first full rechoke at most "
              f"{peak_early} unchoked; flag strings seen: {dict(seen)}", flush=True)


class IdleTest(LabCase):
    """Our empty leecher with five empty libtorrent leechers: nothing to share, so each peer
    is idle from the moment it connects."""

    PEERS = 5

    def run_idle(self, peer_limit, limit, after_rechoke=False):
        data = swarm.make_data(self.folder("data"), "blob.bin", 1, piece_kib=64)
        # Two dial us with RC4 forced, three are dialed: RC4, plaintext, either.
        modes = [("forced", "rc4"), ("forced", "rc4"), ("forced", "rc4"),
                 ("enabled", "plaintext"), ("enabled", "both")]
        clients = self.start_libtorrent(
            self.lt_peers, data, lambda i: {"policy": modes[i][0], "level": modes[i][1]})
        driver = self.start_driver(data, self.folder("ours"), "--peer-limit", str(peer_limit),
                                   *[a for c in clients[2:] for a in ("--peer", c.endpoint)])
        for client in clients[:2]:
            client.connect(driver.endpoint)
        driver.wait(lambda s: len(s["peers"]) == self.PEERS, 60, f"{self.PEERS} peers")
        if after_rechoke:
            # No one is interested: the rechoke unchokes them all without using a slot.
            driver.wait(lambda s: all("?" in r["flags"] for r in s["peers"]), 20,
                        "every peer unchoked")
        # The clock when each peer was first seen connected: its atom's time, to a second.
        connected = {}
        for s in driver.since(0):
            for ip in rows_by_ip(s):
                connected.setdefault(ip, s["clock"])
        flags = self.check_flags(driver, clients, at_least=self.PEERS - 1)
        if after_rechoke:
            self.assertTrue(all("?" in f for seen in flags.values() for f in seen), flags)

        # Idle limit - 3 seconds at most, and for 1.5 s more: all stay.
        driver.advance_to(min(connected.values()) + limit - 3)
        self.assert_kept(driver, set(connected), f"the idle limit of {limit} s")
        # Idle limit + 1 second at least: all go at the next upkeep.
        driver.advance_to(max(connected.values()) + limit + 1)
        self.assert_closed(driver, set(connected), f"an idle time of {limit + 1} s")

    def test_few_peers_are_kept_longer(self):
        # 5 peers of 60: relax below 54, strictness 5/54, limit 300 - 240 x 5/54 = 277.
        self.run_idle(peer_limit=60, limit=277, after_rechoke=True)

    def test_full_torrent_closes_idle_peers_after_a_minute(self):
        # 5 peers of 5: at least 90 % of the limit, strictness 1, limit 60.
        self.run_idle(peer_limit=5, limit=60)


class SeedsTest(LabCase):
    """We download from two libtorrent seeds (one dials us with RC4, one is dialed in
    plaintext), each slowed to SEED_BPS so that the download can be watched; a third seed,
    dialed, never unchokes anyone."""

    PEERS = 3
    SEED_BPS = 250_000
    GRACE = 30

    def download(self, pex):
        data = swarm.make_data(self.folder("data"), "blob.bin", 2, piece_kib=64)
        settings = {"upload_rate_limit": self.SEED_BPS, "close_redundant_connections": False}
        modes = [{"policy": "forced", "level": "rc4"},
                 {"policy": "disabled", "level": "plaintext"},
                 {"policy": "enabled", "level": "both",
                  "settings": dict(settings, unchoke_slots_limit=0)}]
        seeds = self.start_libtorrent(
            self.lt_peers, data,
            lambda i: {"seed": True, "settings": settings, **modes[i]})
        target = self.folder("ours")
        driver = self.start_driver(data, target, "--pex", "1" if pex else "0",
                                   *[a for c in seeds[1:] for a in ("--peer", c.endpoint)])
        seeds[0].connect(driver.endpoint)

        def downloading(sample):
            rows = rows_by_ip(sample)
            wanted = {seeds[0].peer.address: "D", seeds[1].peer.address: "D",
                      seeds[2].peer.address: "d"}
            return all(ip in rows and letter in rows[ip]["flags"]
                       for ip, letter in wanted.items())

        driver.wait(downloading, 60, "downloading from two seeds, choked by the third")
        connected = {}
        for s in driver.since(0):
            for ip in rows_by_ip(s):
                connected.setdefault(ip, s["clock"])
        flags = self.check_flags(driver, seeds, at_least=2, must=seeds[2:])
        self.assertIn("d", "".join(flags[seeds[2].peer.name]))
        print(f"downloading: {flags}", flush=True)

        done = driver.wait(lambda s: s["percentDone"] >= 1.0, 120, "complete")
        # Without peer exchange the pulse that sees the download complete closes the seeds, which
        # may come before any sample shows them beside 100 %: the peers at the end are those of
        # the last sample that had any, up to the first complete one.
        samples = driver.since(0)
        first_done = next(s for s in samples if s["percentDone"] >= 1.0)
        with_peers = [s for s in samples if s["peers"] and s["at"] <= first_done["at"]]
        end = with_peers[-1] if with_peers else first_done
        self.assertEqual(len(end["peers"]), self.PEERS, end)
        self.assertTrue(all(r["isSeed"] for r in end["peers"]), end)
        self.assertEqual(data.mismatches(target), {})
        self.seeds = seeds

        return driver, connected, done

    def test_seeds_kept_for_pex_then_closed(self):
        driver, connected, done = self.download(pex=True)
        self.assertLess(done["clock"], min(connected.values()) + self.GRACE - 5,
                        "the download took too long to see the grace period")
        # No longer interested in anyone.
        print(f"seeding: {self.check_flags(driver, self.seeds, at_least=2)}", flush=True)
        driver.advance_to(min(connected.values()) + self.GRACE - 4)
        self.assert_kept(driver, set(connected), f"{self.GRACE} s after they connected")
        driver.advance_to(max(connected.values()) + self.GRACE)
        self.assert_closed(driver, set(connected), f"{self.GRACE} s after they connected")

    def test_seeds_closed_at_once_without_pex(self):
        driver, connected, done = self.download(pex=False)
        # Completeness is looked at, and the seeds closed, in the next half-second pulse.
        self.assert_closed(driver, set(connected), "we are a seed",
                           since=done["at"], seconds=2)


if __name__ == "__main__":
    naskit.isolate()
    unittest.main(verbosity=2)
