"""Web seeds: our session (tests/peer-mgr's peer-driver) downloads a torrent from its "url-list"
alone, with no peer. lighttpd serves the data with byte ranges: a single-file torrent (the URL
names the file), a multi-file one whose names hold spaces (the URL is the folder, ending in
"/"), and one behind a redirect. Each must complete with every file's SHA-1. Two servers of
the test's own misbehave: one ignores ranges and answers 200 with the whole file (the web seed
must stop asking after 5 such failures, and nothing completes); one answers 206 with more bytes
than the range (nothing beyond the range may be written: the download still completes with the
right SHA-1)."""

import http.server
import json
import os
import re
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

import naskit
import swarm
import opentracker  # noqa: E402  (on the path swarm sets)

SLOWDOWN = float(os.environ.get("PELLORAN_TEST_SLOWDOWN", "1"))
FILES = [("disc 1/track one.bin", (1 << 20) + 5000), ("cover art.jpg", 70000)]


def bencode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, str):
        return bencode(value.encode())
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    return b"d" + b"".join(bencode(k) + bencode(value[k]) for k in sorted(value)) + b"e"


def with_webseed(data, url, folder):
    """A copy of the data's .torrent with url as its only web seed (the same info-hash)."""
    with open(data.torrent, "rb") as f:
        meta = opentracker.bdecode(f.read())
    meta[b"url-list"] = [url.encode()]
    path = os.path.join(folder, f"webseed-{abs(hash(url))}.torrent")
    with open(path, "wb") as f:
        f.write(bencode(meta))
    if opentracker.info_hash(path) != data.info_hash:
        raise AssertionError("the info-hash changed")
    return path


def lighttpd_conf(folder, docroot, port, address="127.0.0.1"):
    lines = [
        'server.modules = ("mod_redirect", "mod_accesslog")',
        f'server.bind = "{address}"',
        f'accesslog.filename = "{os.path.join(folder, "access.log")}"',
        f"server.port = {port}",
        f'server.document-root = "{docroot}"',
        f'server.errorlog = "{os.path.join(folder, "lighttpd-error.log")}"',
        'mimetype.assign = ("" => "application/octet-stream")',
        'url.redirect = ("^/moved/(.*)$" => "/$1")',
    ]
    conf = os.path.join(folder, "lighttpd.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return conf


class Misbehaving(http.server.BaseHTTPRequestHandler):
    """Serves files of docroot wrongly: mode "whole" ignores the range (200, the whole file);
    mode "overlong" answers 206 with the range and 4000 bytes more. Counts the requests."""

    protocol_version = "HTTP/1.1"
    docroot = None
    mode = None
    requests = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        Misbehaving.requests.append((time.monotonic(), self.headers.get("Range")))
        path = os.path.join(self.docroot, urllib.parse.unquote(self.path.lstrip("/")))
        with open(path, "rb") as f:
            body = f.read()
        match = re.match(r"bytes=(\d+)-(\d+)", self.headers.get("Range") or "")
        if self.mode == "whole" or not match:
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        first, last = int(match.group(1)), int(match.group(2))
        part = body[first:last + 1] + os.urandom(4000)
        self.send_response(206)
        self.send_header("Content-Range", f"bytes {first}-{last}/{len(body)}")
        self.send_header("Content-Length", str(len(part)))
        self.end_headers()
        self.wfile.write(part)


class WebseedTest(unittest.TestCase):
    def setUp(self):
        swarm.require_programs()
        self.tmp = swarm.temporary_tmpfs(64, self.addCleanup, "webseed-")
        self.single = swarm.make_data(os.path.join(self.tmp, "single"), "blob file.bin",
                                      size=(2 << 20) + 777, piece_kib=64)
        self.multi = swarm.make_data(os.path.join(self.tmp, "multi"), "My Album", files=FILES,
                                     piece_kib=32)
        self.port = naskit.free_port()
        docroot = self.tmp
        conf = lighttpd_conf(self.tmp, docroot, self.port)
        self.lighttpd = subprocess.Popen(["lighttpd", "-D", "-f", conf],
                                         stdin=subprocess.DEVNULL)
        self.addCleanup(self.stop_lighttpd)
        self.assertTrue(naskit.wait_for(lambda: naskit.port_accepts(self.port)))

    def stop_lighttpd(self):
        self.lighttpd.terminate()
        self.lighttpd.wait(10)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}/{path}"

    def drive(self, data, url, seconds, name):
        """peer-driver on the torrent with url as its web seed; its exit status."""
        folder = os.path.join(self.tmp, "run-" + name)
        os.makedirs(os.path.join(folder, "config"))
        os.makedirs(os.path.join(folder, "downloads"))
        torrent = with_webseed(data, url, folder)
        # It runs while its standard input stays open.
        keep_open, write_end = os.pipe()
        with open(os.path.join(folder, "out"), "w+") as out, \
                open(os.path.join(folder, "err"), "w+") as err:
            proc = subprocess.Popen(
                [naskit.build_path("tests/peer-mgr/peer-driver"), "--config",
                 os.path.join(folder, "config"), "--torrent", torrent, "--download-dir",
                 os.path.join(folder, "downloads"), "--exit-when-complete", "--seconds",
                 str(int(seconds))], stdin=keep_open, stdout=out, stderr=err, text=True)
            os.close(keep_open)
            try:
                proc.wait(timeout=seconds + 60)
            finally:
                os.close(write_end)
                proc.wait()
            out.seek(0)
            err.seek(0)
            driver = subprocess.CompletedProcess(proc.args, proc.returncode, out.read(),
                                                 err.read())
        return driver, os.path.join(folder, "downloads")

    def test_downloads_from_lighttpd(self):
        rows = [
            ("single file, the URL names it", self.single,
             self.url("single/blob%20file.bin")),
            ("multi-file, the URL is the folder", self.multi, self.url("multi/")),
            ("behind a redirect", self.multi, self.url("moved/multi/")),
        ]
        for i, (name, data, url) in enumerate(rows):
            with self.subTest(name):
                driver, downloads = self.drive(data, url, 90 * SLOWDOWN, str(i))
                self.assertEqual(driver.returncode, 0, driver.stdout[-2000:] +
                                 driver.stderr[-3000:])
                self.assertFalse(data.mismatches(downloads))
                self.assertNotIn("Sanitizer", driver.stderr)

    def misbehaving(self, mode):
        handler = type("Handler", (Misbehaving,), {"docroot": self.tmp, "mode": mode})
        Misbehaving.requests = []
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(server.shutdown)
        return f"http://127.0.0.1:{server.server_address[1]}/"

    def test_a_server_that_ignores_ranges_is_backed_off(self):
        base = self.misbehaving("whole")
        seconds = 20 * SLOWDOWN
        driver, downloads = self.drive(self.multi, base + "multi/", seconds, "whole")
        self.assertEqual(driver.returncode, 3, driver.stderr[-3000:])  # not complete in time
        self.assertNotIn("Sanitizer", driver.stderr)
        times = [t for t, _ in Misbehaving.requests]
        print(f"  {len(times)} requests, over {times[-1] - times[0]:.1f} s" if times else
              "  no request", file=sys.stderr)
        # At most 4 at a time until 5 have failed, then none for 300 seconds.
        self.assertGreaterEqual(len(times), 5)
        self.assertLessEqual(len(times), 5 + 3, Misbehaving.requests)
        self.assertLess(times[-1] - times[0], seconds / 2, Misbehaving.requests)

    def test_an_overlong_206_writes_nothing_beyond_its_range(self):
        base = self.misbehaving("overlong")
        driver, downloads = self.drive(self.multi, base + "multi/", 90 * SLOWDOWN, "overlong")
        self.assertEqual(driver.returncode, 0, driver.stderr[-3000:])
        self.assertFalse(self.multi.mismatches(downloads))
        self.assertNotIn("Sanitizer", driver.stderr)


class BesidePeersTest(unittest.TestCase):
    def test_web_seed_and_a_peer_together(self):
        lab, tmp = swarm.open_lab(self.addCleanup, 128, "webseed-lab-")
        data = swarm.make_data(os.path.join(tmp, "data"), "both.bin", 16, piece_kib=64)
        # Slowed, so that neither source alone brings everything first.
        seed = swarm.Libtorrent(lab.add_peer("seed"), data, seed=True, upload_limit=1 << 20)
        self.addCleanup(seed.stop)
        seed.start()
        web = lab.add_peer("web")
        conf = lighttpd_conf(tmp, os.path.join(tmp, "data"), 8080, web.address)
        server = web.popen(["lighttpd", "-D", "-f", conf], stdin=subprocess.DEVNULL)
        self.addCleanup(server.kill)
        ours = lab.add_peer("ours")
        folder = os.path.join(tmp, "ours")
        os.makedirs(os.path.join(folder, "config"))
        os.makedirs(os.path.join(folder, "downloads"))
        torrent = with_webseed(data, f"http://{web.address}:8080/both.bin", folder)
        keep_open, write_end = os.pipe()
        proc = ours.popen([naskit.build_path("tests/peer-mgr/peer-driver"), "--config",
                           os.path.join(folder, "config"), "--torrent", torrent,
                           "--download-dir", os.path.join(folder, "downloads"),
                           "--peer", seed.endpoint, "--exit-when-complete", "--seconds",
                           str(int(120 * SLOWDOWN))], stdin=keep_open,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        os.close(keep_open)
        try:
            out, err = proc.communicate(timeout=180 * SLOWDOWN)
        finally:
            os.close(write_end)
        self.assertEqual(proc.returncode, 0, err[-3000:])
        self.assertFalse(data.mismatches(os.path.join(folder, "downloads")))
        with open(os.path.join(tmp, "access.log"), encoding="utf-8") as f:
            ranged = [line for line in f if '" 206 ' in line]
        self.assertTrue(ranged)
        # The seed sent to us too: our state lines show it sending at some second.
        states = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
        self.assertTrue(any(p["address"] == seed.peer.address and p["rateToClient"] > 0
                            for s in states for p in s["peers"]), states[-1:])


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
