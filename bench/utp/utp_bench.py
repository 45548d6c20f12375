"""uTP's speed in the peer lab, beside its reference in the same run: our leecher (peer-driver
with --utp) and a python3-libtorrent leecher, one after the other, each downloading --gib GiB
(0.25 by default) from one python3-libtorrent seed whose TCP is switched off, so that only uTP
carries the data; first on the bare lab link, then with the seed's datagrams held 50 ms (its
link shaped by `tc netem delay 50ms`, or where the kernel has no netem qdisc, through
utp-delay-relay in a namespace of its own). Several runs of each (alternating ours and the reference), medians and
the ratio (mark: ours at least 0.8 of libtorrent's), with the load average meanwhile.

Run by hand, never in CTest (root, for the namespaces, tmpfs and tc), with a Release build
(`cmake --build build/bench --target utp-bench`):

    PELLORAN_BUILD_DIR=build/bench /usr/bin/python3 bench/utp/utp_bench.py \\
        [--runs 3] [--gib 0.25] [--only bare,delay50]
"""

import os
import resource
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peer-wire"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "kit"))

import naskit  # noqa: E402
import peer_wire_bench as wire  # noqa: E402
import swarm  # noqa: E402

RELAY_PORT = 6881

# python3-libtorrent over uTP only.
UTP_ONLY = {"enable_incoming_tcp": False, "enable_outgoing_tcp": False,
            "enable_incoming_utp": True, "enable_outgoing_utp": True}


class UtpBench(wire.Bench):
    driver_options = ("--utp",)
    lt_settings = UTP_ONLY

    def from_one_seed(self, name, delay_ms):
        seed_peer = self.lab.add_peer(f"utpseed{delay_ms}")
        seed = wire.linked_seed(swarm.Libtorrent, seed_peer, self.data, settings=UTP_ONLY,
                                folder=self.fresh(f"ltseed-{name}")).start()
        seed.wait_listening()
        endpoint = seed.endpoint
        if delay_ms:
            endpoint = self.delayed(seed_peer, seed.endpoint, delay_ms, name)
        f = self.figures
        for run in range(self.args.runs):
            seconds, cpu, final, (first, peak) = self.our_download([endpoint], "clear")
            flags = [p["flags"] for p in final["peers"]]
            if not all("T" in flag for flag in flags):
                raise AssertionError(f"our download did not run over uTP: {flags}")
            f.add(f"{name} ours", self.mib_s(seconds))
            f.add(f"{name} load", wire.load())
            lt_seconds, _ = self.lt_download([endpoint], policy="enabled", level="both")
            f.add(f"{name} lt", self.mib_s(lt_seconds))
            f.add(f"{name} load", wire.load())
            self.say(f"  {name} run {run + 1}: ours {seconds:.1f} s ({cpu:.1f} CPU s, first data "
                     f"by {first} s, best second {peak:.1f} MiB/s), libtorrent "
                     f"{lt_seconds:.1f} s; load {wire.load():.1f}")
        seed.stop()
        ratio = f.median(f"{name} ours") / f.median(f"{name} lt")
        self.say(f"uTP from one libtorrent seed, {name}: ours {f.show(f'{name} ours', 'MiB/s')}; "
                 f"libtorrent leecher {f.show(f'{name} lt', 'MiB/s')}; ratio {ratio:.2f} "
                 f"(mark 0.8); load {f.show(f'{name} load', '')}")

    def delayed(self, seed_peer, endpoint, delay_ms, name):
        """The endpoint through which the seed's datagrams to its leechers are held delay_ms:
        its link shaped with `tc netem delay`, or where the kernel has no netem qdisc, a relay
        in a namespace of its own (utp-delay-relay) that holds each datagram from the seed."""
        shaped = seed_peer.run(["tc", "qdisc", "add", "dev", "eth0", "root", "netem", "delay",
                                f"{delay_ms}ms"], capture_output=True, text=True)
        if shaped.returncode == 0:
            self.say(f"{name}: the seed's link is shaped with tc netem delay {delay_ms}ms")
            return endpoint
        relay_peer = self.lab.add_peer(f"relay{delay_ms}")
        relay = relay_peer.popen([naskit.build_path("bench/utp/utp-delay-relay"), "--listen",
                                  str(RELAY_PORT), "--to", endpoint, "--delay-ms", str(delay_ms)],
                                 stdout=subprocess.PIPE, text=True)
        if relay.stdout.readline().strip() != "ready":
            raise RuntimeError("utp-delay-relay did not get ready")
        self.say(f"{name}: no netem qdisc here ({shaped.stderr.strip()}); the seed's datagrams "
                 f"are held {delay_ms} ms by utp-delay-relay at {relay_peer.address}")
        return f"{relay_peer.address}:{RELAY_PORT}"

    def bare(self):
        self.from_one_seed("bare", 0)

    def delay50(self):
        self.from_one_seed("delay50", 50)


if __name__ == "__main__":
    naskit.isolate()
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
    wire.main(UtpBench, gib=0.25, only="bare,delay50")
