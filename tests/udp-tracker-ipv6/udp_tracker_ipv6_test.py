"""A UDP tracker reached over IPv6 hands us an IPv6 peer, and we download from it.

In the peer lab with IPv6 addresses (2001:db8::/64): a UDP tracker on 2001:db8::1
(ipv6_tracker.py beside this file: Debian's opentracker is built for IPv4 only), a
python3-libtorrent seed that listens and announces on 2001:db8::2 only, and our session (the
lab's peer driver) on 2001:db8::3 with nothing but the tracker to learn peers from. The tracker's
name resolves, through the hosts file, to its IPv6 address alone, so every announce goes over
IPv6. Our engine uses IPv6 only where the host has a global address (one inside 2000::/3, found
by the route towards a public address): our namespace's default IPv6 route leads onto the lab's
bridge, where nothing answers, and a capture on the bridge shows that nothing was meant for
anywhere outside the lab."""

import os
import shutil
import subprocess
import tempfile
import unittest

import naskit
import peerlab
import swarm

HERE = os.path.dirname(os.path.abspath(__file__))
TRACKER_NAME = "tracker6.test"
TRACKER_PORT = 6969
SEED_PORT = 6881
OUR_PORT = 51413


class Libtorrent6(swarm.Libtorrent):
    """The kit's libtorrent peer, listening on its peer's IPv6 address only."""

    @property
    def endpoint(self):
        return f"[{self.peer.address6}]:{self.port}"


def resolve_tracker_name(test, folder, address):
    """The test's hosts file (in its own mount namespace, seen by every lab peer) names the
    tracker by its IPv6 address alone."""
    hosts = os.path.join(folder, "hosts")
    with open(hosts, "w", encoding="ascii") as f:
        f.write(f"127.0.0.1 localhost\n{address} {TRACKER_NAME}\n")
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
    test.addCleanup(subprocess.run, ["umount", "/etc/hosts"], check=False)


def outside_traffic(capture):
    """Packets of the capture meant for anywhere outside the lab, and neighbour solicitations
    for addresses outside it (what a packet to such an address would first send). Link-local
    multicast (neighbour discovery, the kernel's group reports) never leaves the link."""
    lab = (f"dst net {peerlab.NETWORK_PREFIX}0/{peerlab.PREFIX_LENGTH} or "
           f"dst net {peerlab.NETWORK6_PREFIX}/{peerlab.PREFIX6_LENGTH} or dst net ff02::/16 "
           "or dst net fe80::/10 or dst net 224.0.0.0/24")
    outside = subprocess.run(["tcpdump", "-r", capture, "-n", f"not arp and not ({lab})"],
                             capture_output=True, text=True).stdout
    solicited = subprocess.run(["tcpdump", "-r", capture, "-n", "icmp6"], capture_output=True,
                               text=True).stdout
    strays = [line for line in solicited.splitlines() if "who has" in line and not any(
        f"who has {prefix}" in line for prefix in (peerlab.NETWORK6_PREFIX, "fe80:"))]
    return outside + "".join(line + "\n" for line in strays)


class UdpTrackerIPv6Test(unittest.TestCase):
    def setUp(self):
        swarm.require_programs()
        if shutil.which("tcpdump") is None:
            self.skipTest("not installed: tcpdump")
        self.folder = swarm.temporary_tmpfs(64, self.addCleanup, "udp-tracker-ipv6-")
        self.lab = peerlab.PeerLab()
        self.addCleanup(self.lab.close)
        self.tracker, self.seed, self.ours = (self.lab.add_peer(name, ipv6=True)
                                              for name in ("tracker", "seed", "ours"))
        subprocess.run(["ip", "-n", self.ours.name, "-6", "route", "add", "default", "dev",
                        "eth0"], check=True)
        resolve_tracker_name(self, self.folder, self.tracker.address6)
        self.data = swarm.make_data(
            os.path.join(self.folder, "data"), "blob.bin", 2, piece_kib=64,
            trackers=[f"udp://{TRACKER_NAME}:{TRACKER_PORT}/announce"])

    def start_tracker(self):
        proc = self.tracker.popen(
            ["/usr/bin/python3", os.path.join(HERE, "ipv6_tracker.py"), self.tracker.address6,
             str(TRACKER_PORT)], stdout=subprocess.PIPE, text=True)
        lines = naskit.Lines(proc)
        self.assertIsNotNone(lines.wait_for(lambda d: d == {"listening": True}, 10))
        return lines

    def start_driver(self, target):
        driver = self.ours.popen(
            [naskit.build_path("tests/peer-mgr/peer-driver"), "--config",
             tempfile.mkdtemp(dir=self.folder), "--torrent", self.data.torrent,
             "--download-dir", target, "--port", str(OUR_PORT), "--seconds", "300"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: driver.poll() is None and driver.communicate(input="",
                                                                             timeout=30))
        lines = naskit.Lines(driver)
        self.assertIsNotNone(lines.wait_for(lambda d: d == "ready", 60), "no session")
        return lines

    def test_ipv6_peer_from_the_tracker_is_dialed_and_downloaded_from(self):
        capture = os.path.join(self.folder, "bridge.pcap")
        tcpdump = self.lab.capture(capture)
        tracker = self.start_tracker()
        # Slowed down, so that the connection shows in our driver's lines for some seconds
        # (two seeds part at once).
        seed = Libtorrent6(self.seed, self.data, seed=True, port=SEED_PORT,
                           folder=self.data.folder, upload_limit=500_000)
        self.addCleanup(seed.stop)
        seed.start()
        seed_endpoint = f"[{self.seed.address6}]:{SEED_PORT}"
        announced = tracker.wait_for(
            lambda d: d.get("action") == "announce" and d["from"] == seed_endpoint, 60)
        self.assertIsNotNone(announced, (tracker.seen, seed.log_tail()))

        target = os.path.join(self.folder, "ours")
        os.makedirs(target)
        driver = self.start_driver(target)
        ours = f"[{self.ours.address6}]:{OUR_PORT}"
        ours_announced = tracker.wait_for(
            lambda d: d.get("action") == "announce" and d["from"] == ours and
            d["event"] == "started", 60)
        # Our announce came over IPv6 with our peer port, and the reply held the seed as one
        # 18-byte entry (20 bytes of header before it).
        self.assertIsNotNone(ours_announced, tracker.seen)
        self.assertEqual((ours_announced["event"], ours_announced["left"] > 0,
                          ours_announced["sent"], ours_announced["reply_bytes"]),
                         ("started", True, [seed_endpoint], 20 + 18))

        done = driver.wait_for(lambda d: isinstance(d, dict) and d["percentDone"] >= 1.0, 120)
        self.assertIsNotNone(done, driver.seen[-3:])
        self.assertEqual(self.data.mismatches(target), {})
        # The seed never learns our address (its next announce is half an hour away), so the
        # only connection is ours: dialed to the IPv6 address the tracker gave.
        connections = {(p["address"], p["incoming"]) for d in driver.seen
                       if isinstance(d, dict) for p in d["peers"]}
        self.assertEqual(connections, {(self.seed.address6, False)}, driver.seen[-3:])
        # The tracker hears of the completion over IPv6 too.
        self.assertIsNotNone(tracker.wait_for(
            lambda d: d.get("action") == "announce" and d["from"] == ours and
            (d["event"], d["left"]) == ("completed", 0), 60), tracker.seen)

        tcpdump.terminate()
        tcpdump.wait()
        self.assertEqual(outside_traffic(capture), "", "packets meant for outside the lab")


if __name__ == "__main__":
    naskit.isolate()
    unittest.main(verbosity=2)
