"""The swarm kit with the black-box clients against each other in the peer lab: a
python3-libtorrent seed to each other client, each other client's seed to a python3-libtorrent
leecher, and a swarm found through opentracker in the lab over HTTP and UDP. Small data, so
that it runs in seconds."""

import os
import unittest

import naskit
import swarm

SIZE_MIB = 4


class SwarmCase(unittest.TestCase):
    """One lab for all tests (peers are never reused), and a tmpfs folder a test."""

    @classmethod
    def setUpClass(cls):
        cls.lab, _ = swarm.open_lab(cls.addClassCleanup)

    def setUp(self):
        self.tmp = swarm.temporary_tmpfs(256, self.addCleanup)

    def data(self, trackers=(swarm.NOWHERE,), **options):
        return swarm.make_data(os.path.join(self.tmp, "data"), "blob.bin", SIZE_MIB,
                               piece_kib=64, trackers=trackers, **options)

    def peer(self, name):
        return self.lab.add_peer(f"{name}{len(self.lab.peers) + 1}")

    def client(self, kind, name, data, **options):
        client = swarm.CLIENTS[kind](self.peer(name), data, **options)
        self.addCleanup(client.stop)
        return client.start()


class DirectTest(SwarmCase):
    """Peers given by address: only libtorrent dials a given address, so it is the seed that
    connects to each leecher, or the leecher that connects to each seed."""

    def test_libtorrent_seed_to_each_other_client(self):
        data = self.data()
        seed = self.client("libtorrent", "seed", data, seed=True, policy="enabled")
        leechers = [
            self.client("aria2", "aria2", data, crypto="require"),
            self.client("rtorrent", "rtorrent", data),
            self.client("ctorrent", "ctorrent", data),
        ]
        # Each is dialed once it listens: libtorrent, refused, tries an address again only a
        # minute later, and a leecher takes a while to set up its files on a busy machine.
        for leecher in leechers:
            seed.connect(leecher.wait_listening().endpoint)
        # aria2c that requires encryption completes only over RC4.
        for leecher in leechers:
            with self.subTest(leecher=leecher.kind):
                leecher.wait_complete(timeout=120)

    def test_each_other_client_seeds_to_libtorrent(self):
        data = self.data()
        for kind, options in [("aria2", {}), ("rtorrent", {}), ("ctorrent", {}),
                              ("rtorrent", {"encryption": ["require", "require_RC4",
                                                           "allow_incoming"]})]:
            with self.subTest(seed=kind, **options):
                seed = self.client(kind, kind, data, seed=True, **options)
                # Slowed to a second, so that it lists the seed before both hang up.
                leech = self.client("libtorrent", "lt", data,
                                    policy="forced" if options else "disabled",
                                    level="rc4" if options else "both",
                                    download_limit=SIZE_MIB << 20)
                seed.wait_listening()
                leech.connect(seed.endpoint)
                leech.wait_complete(timeout=60)
                self.assertGreater(leech.cpu_seconds(), 0)  # it hashed what it got
                seen = leech.peers()
                self.assertEqual(len(seen), 1, seen)
                self.assertEqual(seen[0]["rc4"], bool(options), seen)
                seed.stop()
                leech.stop()


class BadSeedTest(SwarmCase):
    def test_bad_pieces_fail_and_the_honest_seed_completes_the_download(self):
        data = self.data()
        bad = self.client("aria2", "bad", data, seed=True, bad_pieces=[1, 5, 9]).wait_listening()
        honest = self.client("rtorrent", "honest", data, seed=True).wait_listening()
        leech = self.client("libtorrent", "leech", data)
        leech.connect(bad.endpoint)
        self.assertTrue(naskit.wait_for(lambda: leech.status().get("failed", 0) > 0, timeout=30),
                        leech.status())
        leech.connect(honest.endpoint)
        leech.wait_complete(timeout=60)


class TrackerTest(SwarmCase):
    """Two seeds announce to opentracker in the lab; leechers of the other clients find them
    there; the tracker counts them."""

    def run_swarm(self, scheme):
        tracker_peer = self.peer("tracker")
        probe = swarm.Tracker(tracker_peer, os.path.join(self.tmp, "tracker"), [])
        url = probe.http_url if scheme == "http" else probe.udp_url
        data = self.data(trackers=[url])
        tracker = swarm.Tracker(tracker_peer, probe.folder, [data.info_hash]).start()
        seeds = [self.client("libtorrent", "ltseed", data, seed=True),
                 self.client("aria2", "a2seed", data, seed=True)]
        self.assertTrue(naskit.wait_for(
            lambda: tracker.peers(data.info_hash) == {s.endpoint for s in seeds}, timeout=30),
            tracker.peers(data.info_hash))
        leechers = [self.client("rtorrent", "rtleech", data),
                    self.client("ctorrent", "ctleech", data),
                    self.client("libtorrent", "ltleech", data)]
        for leecher in leechers:
            with self.subTest(leecher=leecher.kind):
                leecher.wait_complete(timeout=90)
        self.assertTrue(naskit.wait_for(
            lambda: tracker.scrape(data.info_hash)["complete"] >= 3, timeout=30),
            tracker.scrape(data.info_hash))

    def test_http_tracker(self):
        self.run_swarm("http")

    def test_udp_tracker(self):
        self.run_swarm("udp")


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
