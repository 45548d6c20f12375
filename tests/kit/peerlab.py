"""The peer lab: peers that talk over real addresses without reaching any network.

Each peer gets a network namespace of its own with one address in 198.18.0.0/15 on a veth pair
whose other end joins a bridge (and, when asked for, an IPv6 address in the documentation prefix
2001:db8::/64 beside it); there is no route out. The lab lives inside the test's own
namespaces (naskit.isolate(), which gives new net, PID and mount namespaces), so the bridge,
the peers' namespaces and every process in them are gone when the test ends, also when it is
killed. The torrent library treats loopback as martian, so transfers between peers run here.

    import naskit, peerlab
    naskit.isolate()
    with peerlab.PeerLab() as lab:
        seed = lab.add_peer("seed")          # 198.18.0.1
        ours = lab.add_peer("ours")          # 198.18.0.2
        proc = seed.popen(["/usr/bin/python3", "peer.py", ...], stdout=subprocess.PIPE)

Command line (inside the test's namespaces, for a look around by hand):

    /usr/bin/python3 tests/kit/peerlab.py PEER... -- COMMAND...   # runs COMMAND in the lab
"""

import os
import subprocess
import sys

import naskit

NETWORK_PREFIX = "198.18.0."
PREFIX_LENGTH = 15
# IPv6 peers: 2001:db8::N beside 198.18.0.N. The documentation prefix is never routed anywhere,
# and lies inside 2000::/3, where an engine looks for a global address of its own.
NETWORK6_PREFIX = "2001:db8::"
PREFIX6_LENGTH = 64
BRIDGE = "peerlab0"
NETNS_DIR = "/run/netns"


def _ip(*args):
    subprocess.run(["ip", *args], check=True)


class Peer:
    """One peer's namespace: its name and address (address6: its IPv6 address, or None);
    programs started in it."""

    def __init__(self, name, address, address6=None):
        self.name = name
        self.address = address
        self.address6 = address6
        self.processes = []

    def argv(self, argv):
        return ["ip", "netns", "exec", self.name, *argv]

    def popen(self, argv, **popen_options):
        """Starts a program in the peer's namespace; the lab ends it when it closes."""
        proc = subprocess.Popen(self.argv(argv), **popen_options)
        self.processes.append(proc)
        return proc

    def run(self, argv, **run_options):
        return subprocess.run(self.argv(argv), **run_options)

    def stop_all(self, timeout=10):
        for proc in self.processes:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.processes = []


class PeerLab:
    """A bridge and the peers on it. Needs naskit.isolate()."""

    def __init__(self):
        naskit.require_isolated("the peer lab")
        self.peers = []
        self.captures = []
        # Namespace names live in a folder of our own mount namespace only.
        os.makedirs(NETNS_DIR, exist_ok=True)
        _ip("link", "add", BRIDGE, "type", "bridge")
        _ip("link", "set", BRIDGE, "up")
        subprocess.run(["mount", "-t", "tmpfs", "peerlab", NETNS_DIR], check=True)

    def add_peer(self, name, ipv6=False):
        """A new peer with the next address (198.18.0.1, .2, ...); with ipv6, also 2001:db8::1,
        ::2, ... (taken at once: no duplicate address detection)."""
        number = len(self.peers) + 1
        if number > 250:
            raise RuntimeError("the peer lab holds at most 250 peers")
        peer = Peer(name, f"{NETWORK_PREFIX}{number}",
                    f"{NETWORK6_PREFIX}{number}" if ipv6 else None)
        veth = f"plab{number}"
        _ip("netns", "add", name)
        _ip("link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", name)
        _ip("link", "set", veth, "master", BRIDGE, "up")
        _ip("-n", name, "addr", "add", f"{peer.address}/{PREFIX_LENGTH}", "dev", "eth0")
        if ipv6:
            _ip("-n", name, "addr", "add", f"{peer.address6}/{PREFIX6_LENGTH}", "dev", "eth0",
                "nodad")
        _ip("-n", name, "link", "set", "eth0", "up")
        _ip("-n", name, "link", "set", "lo", "up")
        _ip("netns", "exec", name, "sh", "-c", naskit.SET_EPHEMERAL_PORTS)
        self.peers.append(peer)
        return peer

    def capture(self, path):
        """Starts tcpdump on the bridge, writing every packet of the lab to path, and returns
        it once the capture runs; stop it before reading path (the lab ends it at close)."""
        tcpdump = subprocess.Popen(["tcpdump", "-i", BRIDGE, "-n", "-U", "-Z", "root", "-w",
                                    path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.captures.append(tcpdump)
        # tcpdump says "listening on" once the capture runs.
        tcpdump.stderr.readline()
        return tcpdump

    def close(self):
        for tcpdump in self.captures:
            if tcpdump.poll() is None:
                tcpdump.terminate()
                tcpdump.wait()
            tcpdump.stderr.close()
        self.captures = []
        for peer in self.peers:
            peer.stop_all()
        for peer in self.peers:
            subprocess.run(["ip", "netns", "del", peer.name], check=False)
        # A namespace goes, with the veth ends in it, after its last user: wait for the lab's
        # ends here, so that a lab made next in this test can take their names.
        naskit.wait_for(lambda: not any(
            subprocess.run(["ip", "link", "show", f"plab{n}"], capture_output=True).returncode == 0
            for n in range(1, len(self.peers) + 1)), timeout=10)
        subprocess.run(["ip", "link", "del", BRIDGE], check=False)
        subprocess.run(["umount", NETNS_DIR], check=False)
        self.peers = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main(argv):
    if "--" not in argv:
        print("usage: peerlab.py PEER... -- COMMAND...", file=sys.stderr)
        return 2
    split = argv.index("--")
    names, command = argv[:split], argv[split + 1:]
    naskit.isolate()
    with PeerLab() as lab:
        for name in names:
            peer = lab.add_peer(name)
            print(f"{peer.name} {peer.address}", flush=True)
        return subprocess.run(command).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
