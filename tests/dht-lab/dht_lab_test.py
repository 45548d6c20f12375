"""The DHT against twelve python3-libtorrent DHT nodes in the peer lab (black boxes, everything but
the DHT off, no bootstrap host): our session bootstraps from the node its "dht.bootstrap" file
names, finds the seed of a torrent that has no tracker through the DHT alone and downloads it,
the libtorrent nodes then find our announce, and we serve the seed's own announce on the port it
meant. Every peer's default route leads to the test's
own namespace, which forwards nothing; a capture on the lab's bridge shows that no packet was
meant for anywhere outside the lab and that no name was looked up."""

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

HERE = os.path.dirname(os.path.abspath(__file__))
SLOWDOWN = float(os.environ.get("PELLORAN_TEST_SLOWDOWN") or 1)
# Our DHT counts itself ready to announce with more than eight nodes known: a few nodes over that,
# so that one node slow to answer on a busy machine does not hold the test at the threshold.
NODES = 12
LT_PORT = 6881
OUR_PORT = 51413
SEED = 5  # the libtorrent node that also seeds the torrent


def require_programs():
    missing = [p for p in ("mktorrent", "tcpdump") if shutil.which(p) is None]
    try:
        import libtorrent  # noqa: F401
    except ImportError:
        missing.append("python3-libtorrent")
    if missing:
        raise unittest.SkipTest(f"not installed: {' '.join(missing)}")


def start_lab(test, folder):
    """The lab: NODES libtorrent peers, ours, the test's own namespace as the route out that
    forwards nothing, and a capture on the bridge. Returns (lab, nodes, ours, capture file)."""
    lab = peerlab.PeerLab()
    test.addCleanup(lab.close)
    nodes = [lab.add_peer(f"lt{i}") for i in range(NODES)]
    ours = lab.add_peer("ours")
    host = swarm.join_lab(lab)
    with open("/proc/sys/net/ipv4/ip_forward", "w") as f:
        f.write("0\n")
    for peer in nodes + [ours]:
        subprocess.run(["ip", "-n", peer.name, "route", "add", "default", "via", host],
                       check=True)
    capture = os.path.join(folder, "bridge.pcap")
    return lab, nodes, ours, capture, lab.capture(capture)


def start_node(test, peer, others, seed=None, save=None):
    argv = ["/usr/bin/python3", os.path.join(HERE, "ltnode.py"),
            "--listen", f"{peer.address}:{LT_PORT}"]
    for other in others:
        argv += ["--node", f"{other.address}:{LT_PORT}"]
    if seed is not None:
        argv += ["--seed", seed, "--save", save]
    proc = peer.popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    lines = naskit.Lines(proc)
    test.assertIsNotNone(lines.wait_for(lambda d: isinstance(d, dict) and d.get("ready"), 30))
    return proc, lines


def start_ours(test, peer, folder, data, bootstrap):
    config = os.path.join(folder, "ours-config")
    download = os.path.join(folder, "ours-download")
    os.makedirs(config)
    os.makedirs(download)
    # Our node id is the torrent's hash: the closest node there is, so the seed's announces
    # reach us.
    with open(os.path.join(config, "dht.dat"), "wb") as f:
        f.write(b"d2:id20:" + bytes.fromhex(data.info_hash) + b"e")
    with open(os.path.join(config, "dht.bootstrap"), "w") as f:
        f.write(f"{bootstrap.address} {LT_PORT}\n")
    proc = peer.popen([naskit.build_path("tests/dht-lab/dht-driver"), "--config", config,
                       "--torrent", data.torrent, "--download-dir", download,
                       "--port", str(OUR_PORT)],
                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                      env={**os.environ, "CX_DEBUG_FD": ""})
    lines = naskit.Lines(proc)
    test.assertIsNotNone(lines.wait_for(lambda d: d == "ready", 60), "our session did not start")
    return proc, lines, config, download


def outside_packets(capture):
    """Packets of the capture meant for anywhere outside the lab, and name lookups. Link-local
    multicast (the kernel's own IGMP reports to 224.0.0.22 when an interface joins a group) never
    leaves the link."""
    outside = subprocess.run(
        ["tcpdump", "-r", capture, "-n", "not arp and not dst net 198.18.0.0/15 and not "
         "(ip6 and (dst net fe80::/10 or dst net ff00::/8)) and not (ip and dst host "
         "255.255.255.255) and not (ip and dst net 224.0.0.0/24)"], capture_output=True,
        text=True, check=True).stdout
    lookups = subprocess.run(["tcpdump", "-r", capture, "-n", "port 53 or port 5353"],
                             capture_output=True, text=True, check=True).stdout
    dht = subprocess.run(["tcpdump", "-r", capture, "-n", f"udp and host {'198.18.0.11'}"],
                         capture_output=True, text=True, check=True).stdout
    return outside, lookups, dht


def node_counts(seen):
    """When our session's count of DHT nodes changed: [(seconds, nodes), ...]."""
    changes = []
    for d in seen:
        if isinstance(d, dict) and "nodes" in d and (not changes or changes[-1][1] != d["nodes"]):
            changes.append((d.get("seconds"), d["nodes"]))
    return changes


class DhtLabTest(unittest.TestCase):
    def setUp(self):
        require_programs()
        self.folder = tempfile.mkdtemp(prefix="dht-lab-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        swarm.tmpfs(self.folder, 64)

    def test_peers_found_through_the_dht_alone(self):
        data = swarm.make_data(os.path.join(self.folder, "data"), "blob.bin", 4, piece_kib=256,
                               trackers=())
        lab, nodes, ours, capture, tcpdump = start_lab(self, self.folder)
        procs = []
        for i, peer in enumerate(nodes):
            first = [nodes[1]] if i == 0 else [nodes[0]]
            seed = (data.torrent, data.folder) if i == SEED else (None, None)
            procs.append(start_node(self, peer, first, *seed))
        proc, lines, config, download = start_ours(self, ours, self.folder, data, nodes[0])

        found = lines.wait_for(lambda d: isinstance(d, dict) and d.get("dhtPeers", 0) > 0, 300)
        self.assertIsNotNone(found, f"no peer through the DHT: {lines.seen[-3:]}; nodes known "
                             f"(seconds, count): {node_counts(lines.seen)}")
        done = lines.wait_for(lambda d: isinstance(d, dict) and d["percentDone"] >= 1.0, 120)
        self.assertIsNotNone(done, f"not downloaded: {lines.seen[-3:]}")
        for path, digest in data.files.items():
            self.assertEqual(swarm.file_sha1(os.path.join(download, path)), digest)

        # A libtorrent node other than the seed finds us through the DHT.
        asker, asker_lines = procs[NODES - 1]
        ours_endpoint = f"{ours.address}:{OUR_PORT}"
        end = time.monotonic() + 240 * SLOWDOWN
        seen = None
        while seen is None and time.monotonic() < end:
            asker.stdin.write(f"get_peers {data.info_hash}\n")
            asker.stdin.flush()
            seen = asker_lines.wait_for(
                lambda d: isinstance(d, dict) and ours_endpoint in d.get("peers", []), 5)
        self.assertIsNotNone(seen, f"libtorrent never found our announce: {asker_lines.seen[-3:]}")

        # The seed's own announce reached us: we serve it on the port it announced (libtorrent
        # sends "implied_port", whose bytes end like those of "port").
        seed_endpoint = f"{nodes[SEED].address}:{LT_PORT}"
        end = time.monotonic() + 240 * SLOWDOWN
        served = []
        while seed_endpoint not in served and time.monotonic() < end:
            served = json.loads(nodes[NODES - 1].run(
                ["/usr/bin/python3", os.path.join(HERE, "krpc_ask.py"), ours.address,
                 str(OUR_PORT), data.info_hash], capture_output=True, text=True,
                check=True).stdout)
            if seed_endpoint not in served:
                time.sleep(1)
        self.assertIn(seed_endpoint, served, "we never served the seed's announce")
        self.assertEqual([p for p in served if p.startswith(nodes[SEED].address + ":")],
                         [seed_endpoint])

        proc.stdin.close()
        self.assertEqual(proc.wait(30), 0)
        for p, _ in procs:
            p.stdin.close()
        time.sleep(0.5)
        tcpdump.terminate()
        tcpdump.wait()
        outside, lookups, dht = outside_packets(capture)
        self.assertEqual(outside, "", "packets meant for outside the lab")
        self.assertEqual(lookups, "", "name lookups")
        self.assertNotEqual(dht, "", "the capture saw none of our DHT traffic")


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
