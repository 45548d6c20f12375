"""Runs web-client-test against lighttpd (files, ranges, a gzip bomb, HTTPS with a CA made
here) and a scripted HTTP server (echo, redirects, a stalled and a delayed reply), all on
127.0.0.1 inside the test's own network namespace."""

import http.server
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

import naskit

CAP = 32 * 1024 * 1024


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_certificates(folder):
    """A test CA that signs a certificate for 127.0.0.1, and a second CA that signs nothing."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for ca in ("ca", "wrong-ca"):
        openssl("req", "-x509", *ec, "-keyout", f"{ca}.key", "-out", f"{ca}.pem", "-days", "2",
                "-subj", f"/CN=Web test {ca}", cwd=folder)
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1",
            cwd=folder)
    with open(os.path.join(folder, "san.ext"), "w", encoding="ascii") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.ext",
            cwd=folder)


def make_documents(docroot):
    os.makedirs(docroot)
    for i in range(200):
        # Sizes from 20 bytes to about 64 KiB, each file its own bytes.
        size = 20 + (i * 7919) % 65536
        with open(os.path.join(docroot, f"f{i:03d}"), "wb") as f:
            f.write(os.urandom(size))
    with open(os.path.join(docroot, "big.bin"), "wb") as f:
        f.truncate(100_000_000)
    with open(os.path.join(docroot, "cap.bin"), "wb") as f:
        f.truncate(CAP)
    # 256 MiB of zeros as a gzip stream of a few hundred KiB.
    gzip = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(1 << 20)
    with open(os.path.join(docroot, "bomb"), "wb") as f:
        for _ in range(256):
            f.write(gzip.compress(zeros))
        f.write(gzip.flush())


def lighttpd_conf(folder, docroot, port, tls_port):
    def quote(text):
        return '"' + str(text).replace("\\", "\\\\").replace('"', '\\"') + '"'

    lines = [
        'server.modules = ("mod_setenv", "mod_openssl")',
        'server.bind = "127.0.0.1"',
        f"server.port = {port}",
        f"server.document-root = {quote(docroot)}",
        f"server.errorlog = {quote(os.path.join(folder, 'lighttpd-error.log'))}",
        'mimetype.assign = ("" => "application/octet-stream")',
        f'$SERVER["socket"] == "127.0.0.1:{tls_port}" {{',
        '    ssl.engine = "enable"',
        f"    ssl.pemfile = {quote(os.path.join(folder, 'server.pem'))}",
        f"    ssl.privkey = {quote(os.path.join(folder, 'server.key'))}",
        "}",
        '$HTTP["url"] == "/bomb" {',
        '    setenv.set-response-header = ("Content-Encoding" => "gzip")',
        "}",
    ]
    conf = os.path.join(folder, "lighttpd.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return conf


class Scripted(http.server.BaseHTTPRequestHandler):
    """/echo/...: the request line, headers and client address as the body; /redirect and
    /redirect-file: redirects; /setcookie: sets a cookie; /stall/...: never answers;
    /slow/...: answers once the release file exists. Every request path is logged first."""

    protocol_version = "HTTP/1.1"
    requests_log = None
    release_file = None
    stopping = threading.Event()

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with open(self.requests_log, "a", encoding="utf-8") as f:
            f.write(self.path + "\n")
        if self.path.startswith("/echo"):
            text = self.requestline + "\n"
            text += "".join(f"{k}: {v}\n" for k, v in self.headers.items())
            text += f"client: {self.client_address[0]}\n"
            self.reply(200, text.encode())
        elif self.path == "/redirect":
            self.reply(302, headers=[("Location", "/echo/redirected")])
        elif self.path == "/redirect-file":
            self.reply(302, headers=[("Location", "file:///etc/hostname")])
        elif self.path == "/setcookie":
            self.reply(200, b"ok", [("Set-Cookie", "fresh=1; Path=/")])
        elif self.path.startswith("/stall"):
            self.stopping.wait()
        elif self.path.startswith("/slow"):
            while not os.path.exists(self.release_file) and not self.stopping.is_set():
                time.sleep(0.05)
            self.reply(200, b"late reply")
        else:
            self.reply(404, b"no such path")


class WebClientTest(unittest.TestCase):
    extra = []

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="web-client-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        docroot = os.path.join(self.folder, "docs")
        make_documents(docroot)
        make_certificates(self.folder)

        port, tls_port = naskit.free_port(), naskit.free_port()
        conf = lighttpd_conf(self.folder, docroot, port, tls_port)
        server = subprocess.Popen(["lighttpd", "-D", "-f", conf], stdin=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)
        self.assertTrue(naskit.wait_for(lambda: naskit.port_accepts(port)
                                        and naskit.port_accepts(tls_port)), "lighttpd")

        Scripted.requests_log = os.path.join(self.folder, "requests.log")
        Scripted.release_file = os.path.join(self.folder, "release")
        open(Scripted.requests_log, "w").close()
        scripted = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Scripted)
        scripted.daemon_threads = True
        threading.Thread(target=scripted.serve_forever, daemon=True).start()
        self.addCleanup(scripted.server_close)
        self.addCleanup(scripted.shutdown)
        self.addCleanup(Scripted.stopping.set)

        with socket.socket() as s:  # a port nobody listens on
            s.bind(("127.0.0.1", 0))
            refused = s.getsockname()[1]
        self.env = dict(os.environ,
                        WEB_TEST_HTTP=f"http://127.0.0.1:{port}",
                        WEB_TEST_HTTPS=f"https://127.0.0.1:{tls_port}",
                        WEB_TEST_HELPER=f"http://127.0.0.1:{scripted.server_address[1]}",
                        WEB_TEST_REFUSED=f"http://127.0.0.1:{refused}/",
                        WEB_TEST_DOCROOT=docroot,
                        WEB_TEST_CA=os.path.join(self.folder, "ca.pem"),
                        WEB_TEST_WRONG_CA=os.path.join(self.folder, "wrong-ca.pem"),
                        WEB_TEST_REQUESTS=Scripted.requests_log,
                        WEB_TEST_RELEASE=Scripted.release_file,
                        HOME=self.folder)
        for key in ("CX_CURL_SSL_VERIFY", "CURL_CA_BUNDLE", "CX_CURL_VERBOSE"):
            self.env.pop(key, None)

    def test_client(self):
        program = naskit.build_path("tests/web/web-client-test")
        result = subprocess.run([program, *self.extra], env=self.env)
        self.assertEqual(0, result.returncode)


if __name__ == "__main__":
    naskit.isolate()
    # Arguments after "--" go to the test program (a --gtest_filter, say).
    if "--" in sys.argv:
        cut = sys.argv.index("--")
        sys.argv, extra = sys.argv[:cut], sys.argv[cut + 1:]
    else:
        extra = []
    WebClientTest.extra = extra
    unittest.main()
