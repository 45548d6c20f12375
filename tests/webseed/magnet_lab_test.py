"""A magnet link with a web seed ("ws="), in the peer lab: the torrent daemon gets the link; a
python3-libtorrent seed, the only peer, dials it and hands over the metadata, and is stopped as
soon as the metadata is in. The rest can only come from lighttpd, the link's web seed, in the
same run: the download completes with every file's SHA-1, lighttpd served ranges of each file,
and the torrent was never stopped or started again meanwhile (its start date is the one it had
when the metadata arrived). A torrent of several files whose link names its folder without the
final "/" (only the metadata says it is a folder), and a single file whose link names it. (A
link without "ws=" has no web seed to use: the metadata a peer sends is the info dictionary
alone, and the web seed list is not part of it.)"""

import os
import subprocess
import sys
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "corvexd"))

import naskit  # noqa: E402
import swarm  # noqa: E402
from corvexd_test import Daemon  # noqa: E402
from webseed_test import lighttpd_conf  # noqa: E402

PEER_PORT = 51413  # the daemon's, from the kit's settings
STOPPED = 0
# Slow, so that little beyond the metadata leaves the seed before it is stopped.
SEED_RATE = 16 << 10


class MagnetWebseedLabTest(unittest.TestCase):
    def setUp(self):
        self.lab, self.tmp = swarm.open_lab(self.addCleanup, 64, "webseed-magnet-")
        self.address = swarm.join_lab(self.lab)
        self.root = naskit.temporary_root()
        self.addCleanup(naskit.remove_root, self.root)
        self.daemon = Daemon(self.root).start()
        self.addCleanup(self.check_sanitizers)
        self.addCleanup(self.daemon.stop)
        self.docroot = os.path.join(self.tmp, "web")
        web = self.lab.add_peer("web")
        self.web_base = f"http://{web.address}:8080/"
        conf = lighttpd_conf(self.tmp, self.docroot, 8080, web.address)
        os.makedirs(self.docroot)
        server = web.popen(["lighttpd", "-D", "-f", conf], stdin=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)

    def check_sanitizers(self):
        reports = self.daemon.sanitizer_reports()
        text = "".join(open(r, errors="replace").read() for r in reports)
        self.assertEqual(reports, [], text)

    def torrent(self, tid, fields):
        found = self.daemon.call("torrent-get", ids=[tid], fields=fields)["arguments"]["torrents"]
        return found[0] if found else None

    def access_log(self):
        with open(os.path.join(self.tmp, "access.log"), encoding="utf-8") as f:
            return f.read()

    def ranged_paths(self):
        """The paths lighttpd answered with 206 (partial content)."""
        return {urllib.parse.unquote(line.split('"')[1].split()[1])
                for line in self.access_log().splitlines() if '" 206 ' in line}

    def download(self, name, files, size, ws):
        data = swarm.make_data(os.path.join(self.docroot, name), name, files=files, size=size,
                               piece_kib=32)
        seed = swarm.Libtorrent(self.lab.add_peer(f"seed-{name}"), data, seed=True,
                                upload_limit=SEED_RATE)
        self.addCleanup(seed.stop)
        seed.start()
        link = (f"magnet:?xt=urn:btih:{data.info_hash}&ws=" +
                urllib.parse.quote(self.web_base + ws, safe=""))
        download = self.root.p(f"/volume1/Download/{name}")
        os.makedirs(download)
        reply = self.daemon.call("torrent-add", filename=link, **{"download-dir": download})
        self.assertEqual(reply["result"], "success", reply)
        tid = reply["arguments"]["torrent-added"]["id"]

        def metadata_in():
            seed.connect(f"{self.address}:{PEER_PORT}")  # again, until it took
            return self.torrent(tid, ["metadataPercentComplete"])["metadataPercentComplete"] == 1

        self.assertTrue(naskit.wait_for(metadata_in, timeout=60, interval=1),
                        seed.log_tail())
        seed.stop()
        started = self.torrent(tid, ["startDate", "name"])
        self.assertEqual(started["name"], name)
        seen = []

        def complete():
            now = self.torrent(tid, ["percentDone", "status", "startDate", "errorString"])
            seen.append(now)
            return now["percentDone"] == 1

        self.assertTrue(naskit.wait_for(complete, timeout=120, interval=0.5),
                        f"{seen[-1]}\n{self.access_log()[-2000:]}")
        self.assertFalse(data.mismatches(download))
        self.assertTrue(all(s["status"] != STOPPED and s["startDate"] == started["startDate"]
                            for s in seen), seen)
        # No peer was left: lighttpd sent every file, by ranges (its log is written in the
        # background).
        expected = {f"/{name}/{p}" for p in data.files}
        self.assertTrue(naskit.wait_for(
            lambda: expected <= {p for p in self.ranged_paths() if p.startswith(f"/{name}/")},
            timeout=30), self.access_log()[-3000:])

    def test_the_links_web_seed_serves_once_the_metadata_is_in(self):
        rows = [
            # name, files, size, the link's web seed (under the web server's root): the folder
            # that holds the torrent's folder, and the single file itself
            ("album", [("disc 1/one.bin", (1 << 20) + 333), ("two.bin", 300_000)], None,
             "album"),
            ("single", None, (1 << 20) + 4321, "single/single"),
        ]
        for name, files, size, ws in rows:
            with self.subTest(name):
                self.download(name, files, size, ws)


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
