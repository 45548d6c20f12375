"""Our session over uTP against black-box peers in the lab: the cells of tests/peer-interop
with peer-driver's --utp. python3-libtorrent, its TCP switched off both ways, is a lone seed we
download from (we dial it) and a lone leecher that downloads from us (it dials us), in
plaintext and encrypted: only uTP can carry the data, the SHA-1 must match and our peer list
must show the uTP flag "T". aria2c, which speaks TCP only, is a lone seed we dial with uTP on:
the attempt over uTP is refused (the port-unreachable error its SYN draws) and the same
handshake is made over TCP (no "T"). The torrent is
PEER_INTEROP_MIB MiB (4 by default; 256 by hand)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peer-interop"))

import interop_test  # noqa: E402
import naskit  # noqa: E402
import swarm  # noqa: E402

# libtorrent over uTP only.
UTP_ONLY = {"enable_incoming_tcp": False, "enable_outgoing_tcp": False,
            "enable_incoming_utp": True, "enable_outgoing_utp": True}

OUR_PORT = interop_test.OUR_PORT

# The cells of the interop run, of which the modes in which both sides may talk.
InteropCase = interop_test.LibtorrentTest.__mro__[1]
MODES = ("clear", "preferred")


class UtpCase(InteropCase):
    driver_options = ("--utp",)
    utp = True  # whether the connections must run over uTP

    def client(self, role, **options):
        if self.kind == "libtorrent":
            options["settings"] = UTP_ONLY
        return super().client(role, **options)

    def check_peers(self, peers, encrypted, incoming):
        super().check_peers(peers, encrypted, incoming)
        for peer in peers:
            self.assertEqual("T" in peer["flags"], self.utp, peers)

    def check_bytewise_handshake(self, mode, endpoint, encrypted):
        """The handshake driver dials over TCP only; over uTP the transfer is the check."""

    def each_mode(self, cell):
        for mode in MODES:
            with self.subTest(mode=mode):
                cell(mode)
            self.doCleanups()


class LibtorrentUtpTest(UtpCase):
    kind = "libtorrent"


class Aria2UtpTest(UtpCase):
    kind = "aria2"
    utp = False
    test_upload_to_client = None  # it dials us over TCP: nothing of uTP


MOVED_PORT = OUR_PORT + 1


def udp_ports(peer):
    """The local ports of the UDP sockets in the peer's namespace (/proc/net/udp and udp6)."""
    out = peer.run(["cat", "/proc/net/udp", "/proc/net/udp6"], capture_output=True, text=True,
                   check=True).stdout
    return {int(line.split()[1].rsplit(":", 1)[1], 16) for line in out.splitlines()
            if ":" in line.split()[1]} if out else set()


class LibtorrentMovedPortUtpTest(UtpCase):
    """Our peer port moved once the torrent runs: the UDP socket moves with it, and libtorrent,
    over uTP only, dials the new port and downloads from us."""
    kind = "libtorrent"
    driver_options = ("--utp", "--move-port", str(MOVED_PORT))
    test_download_from_client = None

    def test_upload_to_client(self):
        mode = "preferred"
        folder = swarm.copy_data(self.data, self.folder("ours"))
        driver = self.start_driver(mode, folder, interop_test.TIMEOUT + 60)
        with self.keeping_log(driver, "moved-port"):
            ports = udp_ports(self.ours)
            self.assertIn(MOVED_PORT, ports)
            self.assertNotIn(OUR_PORT, ports)
            leech = self.client("l")
            leech.start()
            leech.connect(f"{self.ours.address}:{MOVED_PORT}")
            leech.wait_complete(timeout=interop_test.TIMEOUT)  # raises unless the SHA-1 match
            leech.stop()
            self.assertEqual(driver.stop(), 0)
            self.check_peers(driver.peers(),
                             interop_test.expected_encryption(self.kind, mode, "incoming"),
                             incoming=True)


del UtpCase, InteropCase

if __name__ == "__main__":
    naskit.isolate()
    unittest.main(verbosity=2)
