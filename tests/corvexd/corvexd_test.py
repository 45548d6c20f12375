"""corvexd started by the task library's own command line in a NAS root, driven with curl:
the HTTP front end, the RPC methods, the signals and restarts, and blocklist downloads."""
import base64
import glob
import gzip
import http.client
import http.server
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest
import zlib

import naskit

CREDENTIALS = "rpcoperator1:q7Lm2"
BASE = "http://127.0.0.1:9999"
RPC = BASE + "/corvex/rpc"
PID_FILE = "/var/run/derev.pid"
ACK_FILE = "/tmp/cx_signal.lck"


class Daemon:
    """corvexd in a NAS root, started with the command line the task library uses."""

    def __init__(self, root, settings=None, env=None):
        self.root = root
        self.program = naskit.install_corvexd(root, settings=settings)
        self.env = dict(env or {})
        # Detached, its standard error is /dev/null: sanitizer reports go to files.
        asan = os.environ.get("ASAN_OPTIONS", "")
        self.env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + \
            "log_path=" + root.p("/tmp/corvexd-asan")
        self.session_id = ""

    def start(self):
        naskit.run(self.root, [self.program, "--config-dir", "/usr/local/Vantorium/pelloran/etc",
                               "--no-watch-dir", "--logfile", "/dev/null"],
                   env=self.env, check=True)
        assert naskit.wait_for(lambda: naskit.port_accepts(9999), timeout=20), "no listener"
        assert naskit.wait_for(lambda: os.path.exists(self.root.p(PID_FILE)), timeout=20)
        return self

    def pid(self):
        with open(self.root.p(PID_FILE)) as f:
            return int(f.readline())

    def alive(self, pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().split(")")[1].split()[0] != "Z"
        except (FileNotFoundError, ProcessLookupError):  # gone before or while reading
            return False

    def stop(self, timeout=5):
        """SIGTERM; the seconds it took to end."""
        pid = self.pid()
        began = time.monotonic()
        os.kill(pid, signal.SIGTERM)
        ended = naskit.wait_for(lambda: not self.alive(pid), timeout=timeout + 10)
        assert ended, "corvexd did not end"
        return time.monotonic() - began

    def sanitizer_reports(self):
        return glob.glob(self.root.p("/tmp/corvexd-asan*"))

    def post(self, body, *args, session_id=True):
        headers = []
        if session_id:
            headers = ["-H", f"X-Corvex-Session-Id: {self.session_id}"]
        data = body if isinstance(body, (bytes, str)) else json.dumps(body)
        reply = naskit.curl(RPC, "-u", CREDENTIALS, *headers, "--data-binary", data, *args)
        if reply.status == 409 and session_id:
            self.session_id = reply.headers["x-corvex-session-id"]
            return self.post(body, *args)
        return reply

    def call(self, method, **arguments):
        reply = self.post({"method": method, "arguments": arguments})
        assert reply.status == 200, reply
        return reply.json()


class DaemonCase(unittest.TestCase):
    settings = None
    env = None

    def setUp(self):
        self.root = naskit.temporary_root()
        self.addCleanup(naskit.remove_root, self.root)
        self.daemon = Daemon(self.root, self.settings, self.env).start()
        self.addCleanup(self.check_sanitizers)
        self.addCleanup(self.stop_daemon)

    def stop_daemon(self):
        if os.path.exists(self.root.p(PID_FILE)):
            self.daemon.stop()

    def check_sanitizers(self):
        reports = self.daemon.sanitizer_reports()
        text = "".join(open(r, errors="replace").read() for r in reports)
        self.assertEqual(reports, [], text)

    def make_torrent(self, name="data", files=None, piece_kib=32):
        """Data under the Download share and a .torrent of it by mktorrent; its path."""
        download = self.root.p("/volume1/Download")
        files = files or {"a.bin": 100_000, "b.bin": 70_000, "sub/c.bin": 5}
        for rel, size in files.items():
            path = os.path.join(download, name, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(bytes((i * 7 + len(rel)) % 251 for i in range(size)))
        out = self.root.p(f"/tmp/{name}.torrent")
        subprocess.run(["mktorrent", "-a", "http://127.0.0.1:1/announce", "-l",
                        str(piece_kib.bit_length() + 9), "-o", out,
                        os.path.join(download, name)], check=True, stdout=subprocess.DEVNULL)
        return out

    def add(self, torrent_path, **arguments):
        with open(torrent_path, "rb") as f:
            import base64
            metainfo = base64.b64encode(f.read()).decode()
        return self.daemon.call("torrent-add", metainfo=metainfo, **arguments)


class FrontEndTest(DaemonCase):
    env = None

    def setUp(self):
        web = naskit.temporary_root().path  # any empty folder
        os.makedirs(os.path.join(web, "sub"), exist_ok=True)
        with open(os.path.join(web, "index.html"), "w") as f:
            f.write("<html>" + "corvex " * 200 + "</html>")
        with open(os.path.join(web, "app.JS"), "w") as f:
            f.write("x")
        self.env = {"CORVEX_WEB_HOME": web}
        super().setUp()

    def test_statuses_headers_and_bodies(self):
        # Without credentials: 401 with the realm, before anything else.
        reply = naskit.curl(RPC, "--data-binary", "{}")
        self.assertEqual(reply.status, 401)
        self.assertEqual(reply.headers["www-authenticate"], 'Basic realm="Corvex"')
        self.assertEqual(reply.body, b"<h1>401: Unauthorized</h1>Unauthorized User")
        reply = naskit.curl(RPC, "-u", "rpcoperator1:wrong")
        self.assertEqual(reply.status, 401)
        # Outside the prefix: 301 to the web client, before the session-id check.
        reply = naskit.curl(BASE + "/", "-u", CREDENTIALS)
        self.assertEqual((reply.status, reply.headers["location"]), (301, "/corvex/web/"))
        self.assertEqual(reply.headers["server"], "Corvex")
        # RPC without the id: 409 with the id; the same request with it succeeds.
        reply = naskit.curl(RPC, "-u", CREDENTIALS, "--data-binary", '{"method":"session-get"}')
        self.assertEqual(reply.status, 409)
        session_id = reply.headers["x-corvex-session-id"]
        self.assertRegex(session_id, r"^[0-9a-zA-Z]{48}$")
        self.assertIn(b"<h1>409: Conflict</h1><p>Your request had an invalid session-id",
                      reply.body)
        self.assertIn(f"<p><code>X-Corvex-Session-Id: {session_id}</code></p>".encode(),
                      reply.body)
        reply = naskit.curl(RPC, "-u", CREDENTIALS, "-H", f"X-Corvex-Session-Id: {session_id}",
                            "--data-binary", '{"method":"session-get","tag":12}')
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.headers["content-type"], "application/json; charset=UTF-8")
        self.assertEqual((reply.json()["result"], reply.json()["tag"]), ("success", 12))
        # Credentials that passed once do not open the door to others: a longer, a shorter
        # and another password after them, and the good ones again.
        for password, status in (("q7Lm2x", 401), ("q7Lm", 401), ("Q7Lm2", 401), ("q7Lm2", 200)):
            reply = naskit.curl(RPC, "-u", "rpcoperator1:" + password, "-H",
                                f"X-Corvex-Session-Id: {session_id}",
                                "--data-binary", '{"method":"session-get"}')
            self.assertEqual(reply.status, status, password)
        # An unknown path under the prefix: 409 without the id, 404 with the URI with it.
        reply = naskit.curl(BASE + "/corvex/other", "-u", CREDENTIALS)
        self.assertEqual(reply.status, 409)
        reply = naskit.curl(BASE + "/corvex/other", "-u", CREDENTIALS,
                            "-H", f"X-Corvex-Session-Id: {session_id}")
        self.assertEqual((reply.status, reply.body), (404, b"<h1>404: Not Found</h1>/corvex/other"))
        # Web files: index.html for the bare path, ".." refused, suffixes by exact case.
        reply = naskit.curl(BASE + "/corvex/web/", "-u", CREDENTIALS)
        self.assertEqual((reply.status, reply.headers["content-type"]), (200, "text/html"))
        self.assertIn("expires", reply.headers)
        reply = naskit.curl(BASE + "/corvex/web/../../etc/passwd", "--path-as-is", "-u",
                            CREDENTIALS)
        self.assertEqual((reply.status, reply.body), (404, b"<h1>404: Not Found</h1><p>Tsk, tsk.</p>"))
        reply = naskit.curl(BASE + "/corvex/web/app.JS", "-u", CREDENTIALS)
        self.assertEqual(reply.headers["content-type"], "application/octet-stream")
        reply = naskit.curl(BASE + "/corvex/web/index.html", "-u", CREDENTIALS, "-X", "POST")
        self.assertEqual((reply.status, reply.headers["allow"]), (405, "GET"))

    def test_gzip_only_when_smaller(self):
        big = self.daemon.post({"method": "session-get"}, "--compressed")
        self.assertEqual(big.headers.get("content-encoding"), "gzip")
        self.assertEqual(big.json()["result"], "success")
        small = self.daemon.post({"method": "torrent-get", "arguments": {"fields": []}},
                                 "--compressed")
        self.assertNotIn("content-encoding", small.headers)
        self.assertEqual(small.json()["result"], "success")

    def test_header_names_in_any_case_and_the_first_of_repeated_ones(self):
        self.daemon.call("session-get")  # learns the session id
        basic = "Basic " + base64.b64encode(CREDENTIALS.encode()).decode()
        wrong = "Basic " + base64.b64encode(b"rpcoperator1:wrong").decode()
        sid = self.daemon.session_id
        cases = [
            ("lower case", ["authorization: " + basic, "x-corvex-session-id: " + sid,
                            "accept-encoding: gzip"], 200, "gzip"),
            ("upper case", ["AUTHORIZATION: " + basic, "X-CORVEX-SESSION-ID: " + sid], 200,
             None),
            ("mixed case", ["aUtHoRiZaTiOn: " + basic, "X-Corvex-SESSION-id: " + sid,
                            "Accept-ENCODING: deflate, gzip"], 200, "gzip"),
            ("the first authorization counts", ["Authorization: " + wrong,
                                                "Authorization: " + basic,
                                                "X-Corvex-Session-Id: " + sid], 401, None),
            ("the first session id counts", ["Authorization: " + basic,
                                             "X-Corvex-Session-Id: wrong",
                                             "X-Corvex-Session-Id: " + sid], 409, None),
            ("a name that only starts like one", ["Authorization: " + basic,
                                                  "X-Corvex-Session-Id-Old: " + sid], 409, None),
        ]
        for name, headers, status, encoding in cases:
            with self.subTest(name):
                args = []
                for header in headers:
                    args += ["-H", header]
                reply = naskit.curl(RPC, *args, "--data-binary", '{"method":"session-get"}')
                self.assertEqual(reply.status, status)
                self.assertEqual(reply.headers.get("content-encoding"), encoding)
                if status == 200:
                    body = gzip.decompress(reply.body) if encoding else reply.body
                    self.assertEqual(json.loads(body)["result"], "success")

    def test_a_body_that_is_not_json_has_no_method(self):
        garbage = self.root.p("/tmp/garbage")
        with open(garbage, "wb") as f:
            f.write(b"\x00not json")
        reply = self.daemon.post("@" + garbage)
        self.assertEqual(reply.json(), {"arguments": {}, "result": "no method name"})
        reply = self.daemon.post({"method": "nonsense", "tag": "x"})
        self.assertEqual(reply.json(), {"arguments": {}, "result": "method name not recognized"})

    def test_size_caps(self):
        body = self.root.p("/tmp/big.json")
        with open(body, "wb") as f:
            f.write(b'{"method":"session-get","arguments":{"x":"' + b"a" * (17 << 20) + b'"}}')
        reply = self.daemon.post(b"@" + body.encode())
        self.assertEqual(reply.status, 413)
        reply = naskit.curl(RPC, "-u", CREDENTIALS, "-H", "X-Long: " + "b" * 70000)
        self.assertIn(reply.status, (400, 413))
        # The daemon still serves.
        self.assertEqual(self.daemon.call("session-stats")["result"], "success")

    def read_replies(self, sock, count):
        """count replies read off sock: (status, headers, body) each, split by Content-Length
        (none: the body runs to the close)."""
        data = b""
        replies = []
        closed = False
        while len(replies) < count:
            head_end = data.find(b"\r\n\r\n")
            if head_end >= 0:
                lines = data[:head_end].decode("latin-1").split("\r\n")
                headers = {k.lower(): v.strip() for k, _, v in
                           (line.partition(":") for line in lines[1:])}
                length = headers.get("content-length")
                end = head_end + 4 + int(length) if length else len(data) if closed else -1
                if end >= 0 and len(data) >= end:
                    replies.append((int(lines[0].split()[1]), headers, data[head_end + 4:end]))
                    data = data[end:]
                    continue
            self.assertFalse(closed, f"closed after {len(replies)} of {count} replies")
            chunk = sock.recv(1 << 16)
            closed = chunk == b""
            data += chunk
        return replies, data

    def test_replies_on_kept_alive_pipelined_and_closing_connections(self):
        self.daemon.call("session-get")
        web = self.env["CORVEX_WEB_HOME"]
        big = bytes(i % 251 for i in range(8 << 20))  # far more than a socket buffer holds
        with open(os.path.join(web, "big.png"), "wb") as f:
            f.write(big)
        auth = "Authorization: Basic " + base64.b64encode(CREDENTIALS.encode()).decode()

        def rpc(tag, version="HTTP/1.1", extra=""):
            body = json.dumps({"method": "session-stats", "tag": tag}).encode()
            return (f"POST /corvex/rpc {version}\r\nHost: 127.0.0.1\r\n{auth}\r\n"
                    f"X-Corvex-Session-Id: {self.daemon.session_id}\r\n{extra}"
                    f"Content-Length: {len(body)}\r\n\r\n").encode() + body

        big_get = (f"GET /corvex/web/big.png HTTP/1.1\r\nHost: 127.0.0.1\r\n{auth}\r\n"
                   "\r\n").encode()
        cases = [
            # (what is sent at once, replies expected, whether the daemon closes after them)
            ("three pipelined", rpc(1) + rpc(2) + rpc(3), [1, 2, 3], False),
            ("a large reply read late, then more", big_get + rpc(4), ["big", 4], False),
            ("Connection: close", rpc(5, extra="Connection: close\r\n"), [5], True),
            ("HTTP/1.0 without keep-alive", rpc(6, version="HTTP/1.0"), [6], True),
            ("HTTP/1.0 with keep-alive", rpc(7, "HTTP/1.0", "Connection: keep-alive\r\n"),
             [7], False),
        ]
        for name, request, expected, closes in cases:
            with self.subTest(name), socket.create_connection(("127.0.0.1", 9999),
                                                              timeout=naskit.scaled(60)) as sock:
                sock.sendall(request)
                if "big" in expected:
                    time.sleep(0.5)  # the daemon's first write fills the socket and waits
                replies, rest = self.read_replies(sock, len(expected))
                for (status, headers, body), want in zip(replies, expected):
                    self.assertEqual(status, 200)
                    if want == "big":
                        self.assertEqual(body, big)
                    else:
                        self.assertEqual(json.loads(body)["tag"], want)
                if closes:
                    self.assertEqual(rest + sock.recv(1), b"")
                else:
                    # Nothing more came, and the connection still serves.
                    self.assertEqual(rest, b"")
                    sock.sendall(rpc(99))
                    (status, _, body), = self.read_replies(sock, 1)[0]
                    self.assertEqual((status, json.loads(body)["tag"]), (200, 99))

    def test_request_forms_read_or_refused(self):
        self.daemon.call("session-get")
        auth = "Authorization: Basic " + base64.b64encode(CREDENTIALS.encode()).decode()
        head = (f"POST /corvex/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n{auth}\r\n"
                f"X-Corvex-Session-Id: {self.daemon.session_id}\r\n")
        body = b'{"method":"session-stats","tag":5}'
        chunked = (head + "Transfer-Encoding: chunked\r\n\r\n").encode() + \
            b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 7]), body[i:i + 7])
                     for i in range(0, len(body), 7)) + b"0\r\n\r\n"
        # A chunk one byte longer than the body cap, refused from its size line alone.
        too_long = (head + "Transfer-Encoding: chunked\r\n\r\n").encode() + b"1000001\r\n"
        cases = [
            # (what is sent, the status, the tag in the reply or None, whether the daemon closes)
            ("a chunked body", chunked, 200, 5, False),
            ("a chunk past the body cap", too_long, 413, None, True),
            ("an unknown method", b"FETCH /corvex/rpc HTTP/1.1\r\n\r\n", 400, None, True),
            ("a method not served", (head.replace("POST", "TRACE") + "\r\n").encode(), 501,
             None, False),
            ("PUT on the RPC", (head.replace("POST", "PUT") + "\r\n").encode(), 405, None,
             False),
            ("no version", b"GET /corvex/rpc\r\n\r\n", 400, None, True),
            ("a bad length", (head + "Content-Length: x\r\n\r\n").encode(), 400, None, True),
        ]
        for name, request, status, tag, closes in cases:
            with self.subTest(name), socket.create_connection(("127.0.0.1", 9999),
                                                              timeout=naskit.scaled(60)) as sock:
                try:
                    sock.sendall(request)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # refused before all of it was sent: the reply is still there to read
                (got, headers, reply), = self.read_replies(sock, 1)[0]
                self.assertEqual(got, status)
                if tag is not None:
                    self.assertEqual(json.loads(reply)["tag"], tag)
                self.assertEqual(headers.get("connection") == "close", closes)

    def test_a_body_announced_with_100_continue(self):
        self.daemon.call("session-get")
        auth = "Authorization: Basic " + base64.b64encode(CREDENTIALS.encode()).decode()
        body = b'{"method":"session-stats","tag":8}'
        with socket.create_connection(("127.0.0.1", 9999), timeout=naskit.scaled(60)) as sock:
            sock.sendall((f"POST /corvex/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n{auth}\r\n"
                          f"X-Corvex-Session-Id: {self.daemon.session_id}\r\n"
                          f"Expect: 100-continue\r\nContent-Length: {len(body)}\r\n\r\n").encode())
            interim = b""
            while not interim.endswith(b"\r\n\r\n"):
                chunk = sock.recv(1)
                self.assertNotEqual(chunk, b"", "closed before the interim reply")
                interim += chunk
            self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
            sock.sendall(body)
            (status, _, reply), = self.read_replies(sock, 1)[0]
            self.assertEqual((status, json.loads(reply)["tag"]), (200, 8))

    def test_idle_connections_are_closed(self):
        # Silent from the start, half a head sent, and idle after a reply: each is closed after
        # the daemon's idle time (20 s) and no sooner than a kept-alive client needs.
        auth = "Authorization: Basic " + base64.b64encode(CREDENTIALS.encode()).decode()
        socks = [socket.create_connection(("127.0.0.1", 9999)) for _ in range(3)]
        try:
            socks[1].sendall(b"GET /corvex/web/ HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            socks[2].sendall(f"GET /corvex/web/ HTTP/1.1\r\n{auth}\r\n\r\n".encode())
            began = time.monotonic()
            (status, _, _), = self.read_replies(socks[2], 1)[0]
            self.assertEqual(status, 200)
            time.sleep(2)
            socks[2].sendall(f"GET /corvex/web/ HTTP/1.1\r\n{auth}\r\n\r\n".encode())
            (status, _, _), = self.read_replies(socks[2], 1)[0]
            self.assertEqual(status, 200)
            for sock in socks:
                sock.settimeout(naskit.scaled(90))
                self.assertEqual(sock.recv(1), b"")
            self.assertGreater(time.monotonic() - began, 15)
        finally:
            for sock in socks:
                sock.close()

    def memory_peak_kib(self):
        with open(f"/proc/{self.daemon.pid()}/status") as f:
            return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))

    def test_deeply_nested_bodies_are_refused_at_once(self):
        self.assertEqual(self.daemon.call("session-stats")["result"], "success")
        peak = self.memory_peak_kib()
        # Just below the body cap: the reader stops at the nesting limit.
        body = self.root.p("/tmp/nested.json")
        with open(body, "wb") as f:
            f.write(b"[" * (15 << 20))
        reply = self.daemon.post(b"@" + body.encode())
        self.assertEqual(reply.json(), {"arguments": {}, "result": "no method name"})
        # 100 MB streamed without a length, while another client is answered.
        conn = http.client.HTTPConnection("127.0.0.1", 9999, timeout=120)
        conn.putrequest("POST", "/corvex/rpc")
        conn.putheader("Authorization", "Basic " + base64.b64encode(CREDENTIALS.encode()).decode())
        conn.putheader("X-Corvex-Session-Id", self.daemon.session_id)
        conn.putheader("Transfer-Encoding", "chunked")
        conn.endheaders()
        chunk = b"%x\r\n" % (1 << 20) + b"{\"a\":[" * ((1 << 20) // 6) + b"[" * ((1 << 20) % 6) \
            + b"\r\n"
        sent = 0
        answered_meanwhile = False
        try:
            for _ in range(100):
                conn.send(chunk)
                sent += 1
                if sent == 4:
                    answered_meanwhile = self.daemon.call("session-stats")["result"] == "success"
            conn.send(b"0\r\n\r\n")
        except OSError:
            pass  # the daemon stopped reading: refused
        self.assertTrue(answered_meanwhile)
        try:
            status = conn.getresponse().status
        except (OSError, http.client.HTTPException):
            status = None  # closed without a reply
        self.assertIn(status, (None, 400, 413))
        conn.close()
        self.assertEqual(self.daemon.call("session-stats")["result"], "success")
        # Flat: far below what a tree of millions of levels takes (gigabytes).
        self.assertLess(self.memory_peak_kib() - peak, 256 << 10)

    def test_uploads(self):
        torrent = self.make_torrent()
        with open(torrent, "rb") as f:
            meta = f.read()
        # Binary bytes a careless parser would cut at: NUL, CRLF and a fake boundary.
        tricky = self.root.p("/tmp/tricky.torrent")
        top = self._decode_top(meta)
        with open(tricky, "wb") as f:
            f.write(meta[:-1] + naskit.bencode("x-bytes")
                    + naskit.bencode(b"\x00\r\n\r\n--x\r\n\x00") + b"e")
        self.daemon.call("session-get")
        session_id = self.daemon.session_id
        url = BASE + "/corvex/upload?paused=true"
        reply = naskit.curl(url, "-u", CREDENTIALS, "-F", "X-Corvex-Session-Id=wrong",
                            "-F", f"torrent=@{tricky}")
        self.assertEqual((reply.status, reply.body),
                         (409, b'{ "success": false, "msg": "Bad Session-Id" }'))
        self.assertNotIn("content-type", reply.headers)
        self.assertEqual(self.daemon.call("torrent-get", fields=["id"])["arguments"]["torrents"], [])
        reply = naskit.curl(url, "-u", CREDENTIALS, "-F", f"X-Corvex-Session-Id={session_id}",
                            "-F", f"torrent=@{tricky}")
        self.assertEqual((reply.status, reply.body),
                         (200, b'{ "success": true, "msg": "Torrent Added" }'))
        torrents = self.daemon.call("torrent-get", fields=["name", "status"])["arguments"]["torrents"]
        self.assertEqual(torrents, [{"name": top, "status": 0}])

    @staticmethod
    def _decode_top(meta):
        # The name of a mktorrent file: "4:name<len>:<name>" inside the info dict.
        at = meta.index(b"4:name") + 6
        length, _, rest = meta[at:].partition(b":")
        return rest[:int(length)].decode()


class HostCheckTest(DaemonCase):
    settings = {"rpc-authentication-required": False}

    def test_host_names_are_refused_while_no_password_guards(self):
        self.daemon.call("session-get")
        for host, allowed in [("127.0.0.1:9999", True), ("localhost:9999", True),
                              ("[::1]:9999", True), ("evil.example:9999", False),
                              ("127.0.0.1.nip.example", False)]:
            with self.subTest(host=host):
                reply = naskit.curl(RPC, "-H", f"Host: {host}", "-H",
                                    f"X-Corvex-Session-Id: {self.daemon.session_id}",
                                    "--data-binary", '{"method":"session-stats"}')
                self.assertEqual(reply.status == 200, allowed, reply)


class WhitelistTest(DaemonCase):
    settings = {"rpc-whitelist-enabled": True, "rpc-whitelist": "10.0.0.1,192.168.*.*"}

    def test_an_address_off_the_whitelist_gets_403(self):
        reply = naskit.curl(RPC, "-u", CREDENTIALS)
        self.assertEqual(reply.status, 403)
        self.assertTrue(reply.body.startswith(
            b"<h1>403: Forbidden</h1><p>Unauthorized IP Address.</p>"), reply.body)


class MethodsTest(DaemonCase):
    TYPES = {int: "int", float: "real", str: "string", bool: "bool", list: "list", dict: "dict"}

    def assert_types(self, record, schema):
        self.assertEqual(sorted(record), sorted(schema))
        for key, kind in schema.items():
            value = record[key]
            name = "int" if type(value) is int else self.TYPES[type(value)]
            if kind == "real" and name == "int":
                name = "real"  # a real without a fraction reads as an integer in JSON
            self.assertEqual(name, kind, key)

    FIELDS = {
        "activityDate": "int", "addedDate": "int", "bandwidthPriority": "int", "comment": "string",
        "corruptEver": "int", "creator": "string", "dateCreated": "int",
        "desiredAvailable": "int", "doneDate": "int", "downloadDir": "string",
        "downloadedEver": "int", "downloadLimit": "int", "downloadLimited": "bool",
        "error": "int", "errorString": "string", "eta": "int", "files": "list",
        "fileStats": "list", "hashString": "string", "haveUnchecked": "int",
        "haveValid": "int", "honorsSessionLimits": "bool", "id": "int", "isFinished": "bool",
        "isPrivate": "bool", "isStalled": "bool", "leftUntilDone": "int",
        "magnetLink": "string", "manualAnnounceTime": "int", "maxConnectedPeers": "int",
        "metadataPercentComplete": "real", "name": "string", "peer-limit": "int",
        "peers": "list", "peersConnected": "int", "peersFrom": "dict",
        "peersGettingFromUs": "int", "peersSendingToUs": "int", "percentDone": "real",
        "pieces": "string", "pieceCount": "int", "pieceSize": "int", "priorities": "list",
        "queuePosition": "int", "rateDownload": "int", "rateUpload": "int",
        "recheckProgress": "real", "secondsDownloading": "int", "secondsSeeding": "int",
        "seedIdleLimit": "int", "seedIdleMode": "int", "seedRatioLimit": "real",
        "seedRatioMode": "int", "sizeWhenDone": "int", "startDate": "int", "status": "int",
        "trackers": "list", "trackerStats": "list", "torrentFile": "string",
        "totalSize": "int", "uploadedEver": "int", "uploadLimit": "int",
        "uploadLimited": "bool", "uploadRatio": "real", "wanted": "list", "webseeds": "list",
        "webseedsSendingToUs": "int",
        "user-name": "string", "address": "string", "queuePosition_active": "int",
    }

    def test_torrent_get_serves_every_field_with_its_type(self):
        self.assertEqual(len(self.FIELDS), 70)
        added = self.add(self.make_torrent(), **{"user-name": "alice", "address": "data-a",
                                                 "paused": True})
        self.assertEqual(added["result"], "success")
        self.assertEqual(sorted(added["arguments"]["torrent-added"]), ["hashString", "id", "name"])
        reply = self.daemon.call("torrent-get", fields=list(self.FIELDS) + ["noSuchField", 7])
        torrent, = reply["arguments"]["torrents"]
        self.assert_types(torrent, self.FIELDS)
        self.assertEqual((torrent["user-name"], torrent["address"]), ("alice", "data-a"))
        self.assertEqual([type(w) for w in torrent["wanted"]], [int] * 3)
        self.assertEqual([type(f["wanted"]) for f in torrent["fileStats"]], [bool] * 3)
        self.assertEqual(torrent["totalSize"], 170_005)
        self.assertTrue(torrent["magnetLink"].startswith(
            "magnet:?xt=urn:btih:" + torrent["hashString"]))
        self.assertEqual(sorted(torrent["peersFrom"]), ["fromCache", "fromDht", "fromIncoming",
                                                        "fromLpd", "fromLtep", "fromPex",
                                                        "fromTracker"])
        self.assertEqual(len(torrent["trackerStats"][0]), 26)
        self.assertEqual(sorted(torrent["trackers"][0]), ["announce", "id", "scrape", "tier"])
        reply = self.daemon.call("torrent-get", ids=[torrent["id"]])
        self.assertEqual((reply["result"], reply["arguments"]["torrents"]),
                         ("no fields specified", []))

    def test_ids_forms_and_recently_active(self):
        a = self.add(self.make_torrent("one"), paused=True)["arguments"]["torrent-added"]
        b = self.add(self.make_torrent("two"), paused=True)["arguments"]["torrent-added"]

        def ids(selector):
            args = {"fields": ["id"]}
            if selector is not None:
                args["ids"] = selector
            got = self.daemon.call("torrent-get", **args)["arguments"]["torrents"]
            return [t["id"] for t in got]

        for selector, expected in [
                (None, [a["id"], b["id"]]),
                (b["id"], [b["id"]]),
                ([b["id"], a["hashString"].upper(), 999, 1.5], [b["id"], a["id"]]),
                (a["hashString"], [a["id"]]),
                ("recently-active", [a["id"], b["id"]]),
                ({"id": a["id"]}, []), (True, []), (2.0, []), ("no-such-hash", [])]:
            with self.subTest(ids=selector):
                self.assertEqual(ids(selector), expected)
        # An "ids" of a type not listed selects nothing: never every torrent.
        self.assertEqual(self.daemon.call("torrent-remove", ids={"x": 1})["result"], "success")
        self.assertEqual(len(ids(None)), 2)
        self.daemon.call("torrent-remove", ids=[a["id"]])
        reply = self.daemon.call("torrent-get", ids="recently-active", fields=["id"])
        self.assertEqual(reply["arguments"]["removed"], [a["id"]])

    def test_duplicates_and_removal_by_owner(self):
        path = self.make_torrent()
        first = self.add(path, **{"user-name": "alice", "paused": True})
        again = self.add(path, **{"user-name": "bob"})
        self.assertEqual(again["result"], "success")
        self.assertEqual(again["arguments"], {"torrent-duplicate": {
            "name": first["arguments"]["torrent-added"]["name"]}})
        # A magnet link has no info bytes: the duplicate is found by its hash all the same.
        magnet = "magnet:?xt=urn:btih:" + "ab" * 20 + "&dn=linux"
        for user in ("alice", "bob"):
            added = self.daemon.call("torrent-add", filename=magnet, paused=True,
                                     **{"user-name": user})["arguments"]
        self.assertEqual(added, {"torrent-duplicate": {"name": "linux"}})
        self.daemon.call("torrent-remove", ids=[magnet[20:60]])
        self.add(self.make_torrent("bobs"), **{"user-name": "bob", "paused": True})
        self.assertEqual(self.daemon.call("torrent-remove", **{"user-name": "alice"})["result"],
                         "success")
        owners = [t["user-name"] for t in
                  self.daemon.call("torrent-get", fields=["user-name"])["arguments"]["torrents"]]
        self.assertEqual(owners, ["bob"])
        bad = self.daemon.call("torrent-add", metainfo="bm90IGJlbmNvZGU=")
        self.assertEqual(bad["result"], "invalid or corrupt torrent file")
        self.assertEqual(self.daemon.call("torrent-add")["result"],
                         "no filename or metainfo specified")

    def test_folders_that_are_not_absolute_change_nothing(self):
        path = self.make_torrent()
        tid = self.add(path, paused=True)["arguments"]["torrent-added"]["id"]
        def state():
            session = self.daemon.call("session-get")["arguments"]
            torrents = self.daemon.call("torrent-get", fields=["id", "downloadDir"])
            return (session["download-dir"], session["incomplete-dir"],
                    session["incomplete-dir-enabled"], torrents["arguments"]["torrents"])
        before = state()
        other = self.make_torrent("other")
        for folder in ["", "x", "a/../b", "/", "//", "/a/../b", "/volume1/./Download", "/.."]:
            with self.subTest(folder=folder):
                calls = [
                    ("torrent-set-location", {"ids": [tid], "location": folder, "move": True}),
                    ("session-set", {"download-dir": folder, "speed-limit-down": 7}),
                    ("session-set", {"incomplete-dir": folder, "incomplete-dir-enabled": True}),
                    ("torrent-add", {"filename": other, "download-dir": folder}),
                    ("torrent-add", {"filename": other, "incomplete-dir": folder}),
                ]
                for method, arguments in calls:
                    reply = self.daemon.call(method, **arguments)
                    self.assertEqual(reply["result"], "invalid argument", method)
                    self.assertEqual(reply["arguments"], {}, method)
                self.assertEqual(state(), before)
                self.assertNotEqual(
                    self.daemon.call("session-get")["arguments"]["speed-limit-down"], 7)
        # A sound folder is taken.
        folder = self.root.p("/volume1/Download/moved")
        reply = self.daemon.call("torrent-set-location", ids=[tid], location=folder + "/")
        self.assertEqual(reply["result"], "success")
        self.assertTrue(naskit.wait_for(lambda: self.daemon.call(
            "torrent-get", ids=[tid], fields=["downloadDir"])["arguments"]["torrents"][0][
                "downloadDir"] == folder + "/"))

    def test_a_torrent_whose_data_would_land_on_another_ones_is_refused(self):
        first = self.add(self.make_torrent("shared"), paused=True, **{"user-name": "alice"})
        name = first["arguments"]["torrent-added"]["name"]
        # Another torrent of the same name (other bytes, so another hash) into the same folder,
        # spelled differently, and as a magnet link: answered as a duplicate naming the first.
        os.rename(self.root.p("/tmp/shared.torrent"), self.root.p("/tmp/first.torrent"))
        other = self.make_torrent("shared", files={"other.bin": 1000})
        download = self.root.p("/volume1/Download")
        magnet = "magnet:?xt=urn:btih:" + "cd" * 20 + "&dn=shared"
        for arguments in [{}, {"download-dir": download}, {"download-dir": download + "//"}]:
            with self.subTest(arguments=arguments):
                reply = self.add(other, paused=True, **{"user-name": "bob"}, **arguments)
                self.assertEqual(reply, {"arguments": {"torrent-duplicate": {"name": name}},
                                         "result": "success"})
        reply = self.daemon.call("torrent-add", filename=magnet, paused=True)
        self.assertEqual(reply["arguments"], {"torrent-duplicate": {"name": name}})
        torrents = self.daemon.call("torrent-get", fields=["id"])["arguments"]["torrents"]
        self.assertEqual(len(torrents), 1)
        # Into a folder of its own it is added, and may not be moved onto the first one's data.
        elsewhere = self.root.p("/volume1/Download/bob")
        os.makedirs(elsewhere)
        added = self.add(other, paused=True, **{"download-dir": elsewhere})
        tid = added["arguments"]["torrent-added"]["id"]
        self.daemon.call("torrent-set-location", ids=[tid], location=download, move=True)
        time.sleep(1)  # room for a wrong relocation to show
        got = self.daemon.call("torrent-get", ids=[tid], fields=["downloadDir"])
        self.assertEqual(got["arguments"]["torrents"][0]["downloadDir"], elsewhere)

    def test_torrent_set_and_queue(self):
        ids = [self.add(self.make_torrent(n), paused=True)["arguments"]["torrent-added"]["id"]
               for n in ("q0", "q1", "q2")]
        reply = self.daemon.call("torrent-set", ids=[ids[0]], **{"files-unwanted": [0, 99],
                                                                 "trackerAdd": ["http://x/a"]})
        self.assertEqual(reply["result"], "file index out of range")
        got = self.daemon.call("torrent-get", ids=[ids[0]],
                               fields=["wanted", "trackers"])["arguments"]["torrents"][0]
        self.assertEqual(got["wanted"][0], 0)
        self.assertEqual(len(got["trackers"]), 1)  # the tracker step was skipped
        self.daemon.call("queue-move-top", ids=[ids[2]])
        order = self.daemon.call("torrent-get", fields=["id", "queuePosition"])
        positions = {t["id"]: t["queuePosition"] for t in order["arguments"]["torrents"]}
        self.assertEqual(positions, {ids[2]: 0, ids[0]: 1, ids[1]: 2})
        self.daemon.call("queue-move-bottom", ids=[ids[2]])
        self.daemon.call("queue-move-up", ids=[ids[1]])
        order = self.daemon.call("torrent-get", fields=["id", "queuePosition"])
        positions = {t["id"]: t["queuePosition"] for t in order["arguments"]["torrents"]}
        self.assertEqual(positions, {ids[1]: 0, ids[0]: 1, ids[2]: 2})

    def test_tracker_edits(self):
        tid = self.add(self.make_torrent(), paused=True)["arguments"]["torrent-added"]["id"]

        def trackers():
            got = self.daemon.call("torrent-get", ids=[tid], fields=["trackers"])
            return [(t["announce"], t["tier"]) for t in got["arguments"]["torrents"][0]["trackers"]]

        first = "http://127.0.0.1:1/announce"
        for edit, result, expected in [
                ({"trackerAdd": ["udp://127.0.0.1:2", "ftp://no", first, "http://127.0.0.1:3/a"]},
                 "success", [(first, 0), ("udp://127.0.0.1:2", 1), ("http://127.0.0.1:3/a", 2)]),
                ({"trackerAdd": [first]}, "invalid argument", None),
                ({"trackerReplace": [1, "http://127.0.0.1:4/b", 9, "http://x/", 2]}, "success",
                 [(first, 0), ("http://127.0.0.1:4/b", 1), ("http://127.0.0.1:3/a", 2)]),
                ({"trackerRemove": [2, 0, 2, 7]}, "success", [("http://127.0.0.1:4/b", 0)]),
                ({"trackerRemove": [5]}, "invalid argument", None)]:
            with self.subTest(edit=edit):
                before = trackers()
                self.assertEqual(self.daemon.call("torrent-set", ids=[tid], **edit)["result"],
                                 result)
                self.assertEqual(trackers(), expected if expected is not None else before)

    def test_adds_by_url_and_magnet_link(self):
        with open(self.make_torrent("byurl"), "rb") as f:
            served = f.read()
        server = SlowServer({"/t.torrent": served})
        self.addCleanup(server.close)
        reply = self.daemon.call("torrent-add", filename=server.url("t.torrent"), paused=True)
        self.assertEqual(reply["arguments"]["torrent-added"]["name"], "byurl")
        reply = self.daemon.call("torrent-add", filename=server.url("none.torrent"))
        self.assertEqual(reply["result"], "gotMetadataFromURL: http error 404: Not Found")
        magnet = "magnet:?xt=urn:btih:" + "ab" * 20 + "&dn=linux"
        reply = self.daemon.call("torrent-add", filename=magnet, paused=True)
        self.assertEqual(reply["arguments"]["torrent-added"]["hashString"], "ab" * 20)
        reply = self.daemon.call("torrent-add", filename="  " + magnet + "\n")
        self.assertIn("torrent-duplicate", reply["arguments"])

    def test_session_close_ends_the_daemon(self):
        pid = self.daemon.pid()
        self.assertEqual(self.daemon.call("session-close")["result"], "success")
        self.assertTrue(naskit.wait_for(lambda: not self.daemon.alive(pid), timeout=10))
        self.assertFalse(os.path.exists(self.root.p(PID_FILE)))

    def test_query_form(self):
        self.daemon.call("session-get")
        reply = naskit.curl(RPC + "?method=torrent-start&ids=1,2&tag=3", "-u", CREDENTIALS,
                            "-H", f"X-Corvex-Session-Id: {self.daemon.session_id}")
        self.assertEqual(reply.json(), {"arguments": {}, "result": "success", "tag": 3})

    SESSION_KEYS = {
        "alt-speed-up": "int", "alt-speed-down": "int", "alt-speed-enabled": "bool",
        "alt-speed-time-begin": "int", "alt-speed-time-end": "int", "alt-speed-time-day": "int",
        "alt-speed-time-enabled": "bool", "blocklist-enabled": "bool", "blocklist-url": "string",
        "cache-size-mb": "int", "blocklist-size": "int", "config-dir": "string",
        "download-dir": "string", "download-queue-enabled": "bool",
        "download-queue-size": "int", "download-dir-free-space": "int",
        "piece-temp-dir": "string", "peer-limit-global": "int", "peer-limit-per-torrent": "int",
        "incomplete-dir": "string", "incomplete-dir-enabled": "bool", "pex-enabled": "bool",
        "utp-enabled": "bool", "dht-enabled": "bool", "lpd-enabled": "bool", "peer-port": "int",
        "peer-port-random-on-start": "bool", "port-forwarding-enabled": "bool",
        "rename-partial-files": "bool", "rpc-version": "int", "rpc-version-minimum": "int",
        "seedRatioLimit": "real", "seedRatioLimited": "bool", "idle-seeding-limit": "int",
        "idle-seeding-limit-enabled": "bool", "seed-queue-enabled": "bool",
        "seed-queue-size": "int", "start-added-torrents": "bool",
        "trash-original-torrent-files": "bool", "speed-limit-up": "int",
        "speed-limit-up-enabled": "bool", "speed-limit-down": "int",
        "speed-limit-down-enabled": "bool", "script-torrent-done-filename": "string",
        "script-torrent-done-enabled": "bool", "queue-stalled-minutes": "int",
        "queue-stalled-enabled": "bool", "units": "dict", "version": "string",
        "encryption": "string",
    }
    READ_ONLY = {"blocklist-size", "config-dir", "download-dir-free-space", "rpc-version",
                 "rpc-version-minimum", "units", "version"}

    def test_session_get_and_every_session_set_key_round_trips(self):
        got = self.daemon.call("session-get")["arguments"]
        self.assertEqual(len(self.SESSION_KEYS), 50)
        self.assert_types(got, self.SESSION_KEYS)
        self.assertEqual((got["rpc-version"], got["rpc-version-minimum"], got["version"]),
                         (14, 1, "2.61 (13407)"))
        self.assertEqual(sorted(got["units"]), ["memory-bytes", "memory-units", "size-bytes",
                                                "size-units", "speed-bytes", "speed-units"])
        folder = self.root.p("/volume1/Download/elsewhere")
        os.makedirs(folder)
        changed = {}
        # The schedule, turned on with the rest, holds the alternate speed on only inside its
        # window: every day, the hours around now, past midnight when now is near it (a window
        # cut at 23:59 is over, its end not counted, in the last minute of the day).
        now = time.localtime()
        minute = now.tm_hour * 60 + now.tm_min
        window = ((minute - 60) % 1440, (minute + 60) % 1440)
        for key, kind in self.SESSION_KEYS.items():
            if key in self.READ_ONLY:
                continue
            old = got[key]
            if kind == "bool":
                changed[key] = not old
            elif kind == "int":
                changed[key] = {"alt-speed-time-begin": window[0], "alt-speed-time-end": window[1],
                                "alt-speed-time-day": 127, "peer-port": 51999}.get(key, old + 3)
            elif kind == "real":
                changed[key] = old + 0.5
            elif key == "encryption":
                changed[key] = "required"
            elif key.endswith("-dir"):
                changed[key] = folder
            else:
                changed[key] = old + "-changed" if old else "http://127.0.0.1:1/list"
        self.assertEqual(self.daemon.call("session-set", **changed)["result"], "success")
        now = self.daemon.call("session-get")["arguments"]
        for key, value in changed.items():
            with self.subTest(key=key):
                self.assertEqual(now[key], value)
        # Out-of-range values are ignored, never clamped into something else.
        out_of_range = {"cache-size-mb": -1, "peer-port": 70000, "peer-limit-global": -5,
                        "speed-limit-down": -10, "alt-speed-time-begin": 5000,
                        "alt-speed-time-day": 1000, "download-queue-size": -2,
                        "seedRatioLimit": -1.0, "idle-seeding-limit": 100000}
        self.assertEqual(self.daemon.call("session-set", **out_of_range)["result"], "success")
        after = self.daemon.call("session-get")["arguments"]
        for key in out_of_range:
            with self.subTest(key=key):
                self.assertEqual(after[key], now[key])
        for word, mode in [("tolerated", "tolerated"), ("anything", "preferred")]:
            self.daemon.call("session-set", encryption=word)
            self.assertEqual(self.daemon.call("session-get")["arguments"]["encryption"], mode)
        stats = self.daemon.call("session-stats")["arguments"]
        self.assertIsInstance(stats["downloadSpeed"], (int, float))
        self.assertEqual(sorted(stats["current-stats"]), ["downloadedBytes", "filesAdded",
                                                          "secondsActive", "sessionCount",
                                                          "uploadedBytes"])


class DaemonTest(DaemonCase):
    def test_detaches_and_writes_its_pid_file(self):
        pid = self.daemon.pid()
        with open(f"/proc/{pid}/exe", "rb"):
            pass
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), self.daemon.program)
        self.assertNotEqual(os.getsid(pid), os.getsid(0))

    def test_a_second_start_leaves_the_running_daemon_alone(self):
        pid = self.daemon.pid()
        naskit.run(self.root, [self.daemon.program, "--config-dir",
                               "/usr/local/Vantorium/pelloran/etc", "--foreground"],
                   env=self.daemon.env, check=False, timeout=30)
        self.assertEqual(self.daemon.pid(), pid)
        self.assertEqual(self.daemon.call("session-stats")["result"], "success")

    def test_sigusr1_saves_settings_then_acknowledges(self):
        settings = self.root.p(naskit.DAEMON_SETTINGS)
        self.daemon.call("session-set", **{"download-queue-size": 9})
        with open(settings) as f:
            self.assertEqual(json.load(f)["download-queue-size"], 5)
        ack = self.root.p(ACK_FILE)
        began = time.monotonic()
        os.kill(self.daemon.pid(), signal.SIGUSR1)
        self.assertTrue(naskit.wait_for(lambda: os.path.exists(ack), timeout=5))
        self.assertLess(time.monotonic() - began, naskit.scaled(1.0))
        with open(settings) as f:
            saved = json.load(f)
        self.assertEqual(saved["download-queue-size"], 9)
        self.assertEqual(saved["rpc-username"], "rpcoperator1")

    def test_sigterm_closes_within_seconds_and_a_restart_keeps_owners(self):
        for name, owner in [("x", "alice"), ("y", "bob")]:
            self.add(self.make_torrent(name), **{"user-name": owner, "address": name + "-data",
                                                 "paused": True})
        before = self.daemon.call("torrent-get", fields=["name", "user-name", "address",
                                                         "hashString"])["arguments"]["torrents"]
        self.assertLess(self.daemon.stop(), 5.0)
        self.assertFalse(os.path.exists(self.root.p(PID_FILE)))
        self.daemon.start()
        after = self.daemon.call("torrent-get", fields=["name", "user-name", "address",
                                                        "hashString"])["arguments"]["torrents"]
        key = lambda t: t["hashString"]
        self.assertEqual(sorted(after, key=key), sorted(before, key=key))
        self.assertEqual(len(os.listdir(self.root.p(naskit.APP_DIR + "/etc/resume"))), 2)
        # Ids with a gap (the first torrent removed) and a changed order are kept as they are.
        fields = ["id", "hashString", "queuePosition"]
        z = self.add(self.make_torrent("z"), paused=True)["arguments"]["torrent-added"]
        self.daemon.call("torrent-remove", ids=[1])
        self.daemon.call("queue-move-top", ids=[z["id"]])
        order = self.daemon.call("torrent-get", fields=fields)["arguments"]["torrents"]
        self.daemon.stop()
        self.daemon.start()
        again = self.daemon.call("torrent-get", fields=fields)["arguments"]["torrents"]
        self.assertEqual(sorted(again, key=key), sorted(order, key=key))
        self.assertEqual(sorted(t["id"] for t in again), [2, 3])

    def test_existing_data_verifies_and_a_flipped_byte_loses_one_piece(self):
        torrent = self.make_torrent("milestone", {"a.bin": 200_000, "b.bin": 100_000})
        added = self.add(torrent, **{"download-dir": self.root.p("/volume1/Download")})
        tid = added["arguments"]["torrent-added"]["id"]

        def status():
            return self.daemon.call("torrent-get", ids=[tid], fields=[
                "percentDone", "haveValid", "pieceCount", "pieceSize", "status",
                "totalSize"])["arguments"]["torrents"][0]

        self.daemon.call("torrent-verify", ids=[tid])
        self.assertTrue(naskit.wait_for(lambda: status()["percentDone"] == 1, timeout=10),
                        status())
        with open(self.root.p("/volume1/Download/milestone/b.bin"), "r+b") as f:
            f.seek(50_000)
            byte = f.read(1)
            f.seek(50_000)
            f.write(bytes([byte[0] ^ 0xFF]))
        self.daemon.call("torrent-verify", ids=[tid])
        before = status()
        lost = before["totalSize"] - before["pieceSize"]
        self.assertTrue(naskit.wait_for(lambda: status()["haveValid"] == lost, timeout=10),
                        status())

    def test_many_adds_keep_their_owners_across_a_restart(self):
        import base64
        import hashlib
        for i in range(150):
            info = {"name": f"t{i}", "piece length": 16384,
                    "pieces": hashlib.sha1(b"%d" % i).digest(), "length": 1000}
            meta = base64.b64encode(naskit.bencode({"info": info})).decode()
            reply = self.daemon.call("torrent-add", metainfo=meta, paused=True,
                                     **{"user-name": "alice"})
            self.assertEqual(reply["result"], "success")
        self.daemon.stop()
        self.daemon.start()
        owners = [t["user-name"] for t in self.daemon.call(
            "torrent-get", fields=["user-name"])["arguments"]["torrents"]]
        self.assertEqual(owners, ["alice"] * 150)

    def test_fifty_connections_at_once(self):
        self.daemon.call("session-get")
        script = self.root.p("/tmp/post.lua")
        with open(script, "w") as f:
            f.write('wrk.method = "POST"\nwrk.body = \'{"method":"session-get"}\'\n'
                    'wrk.headers["Authorization"] = "Basic cnBjb3BlcmF0b3IxOnE3TG0y"\n'
                    f'wrk.headers["X-Corvex-Session-Id"] = "{self.daemon.session_id}"\n')
        out = subprocess.run(["wrk", "-t", "2", "-c", "50", "-d", "2s", "-s", script, RPC],
                             check=True, stdout=subprocess.PIPE, text=True).stdout
        self.assertNotIn("Socket errors", out)
        self.assertNotIn("Non-2xx", out)
        self.assertRegex(out, r"\d+ requests in")

    def test_a_client_that_leaves_before_a_deferred_reply(self):
        # torrent-add of a URL that answers late: the client gives up first.
        server = SlowServer()
        self.addCleanup(server.close)
        self.daemon.call("session-get")
        subprocess.run(["curl", "-s", "--max-time", "0.5", "-u", CREDENTIALS, "-H",
                        f"X-Corvex-Session-Id: {self.daemon.session_id}", "--data-binary",
                        json.dumps({"method": "torrent-add",
                                    "arguments": {"filename": server.url("slow")}}), RPC])
        server.release.set()
        time.sleep(1.5)
        self.assertEqual(self.daemon.call("session-stats")["result"], "success")


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/slow":
            self.server.release.wait(10)
        body = self.server.files.get(self.path)
        if body is None:
            self.send_response(404)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class SlowServer:
    """A small HTTP server on the loopback address of the test's namespace."""

    def __init__(self, files=None):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.files = dict(files or {})
        self.httpd.files.setdefault("/slow", b"not a torrent")
        self.release = threading.Event()
        self.httpd.release = self.release
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, name):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}/{name}"

    def close(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


class BlocklistTest(DaemonCase):
    LIST = b"".join(b"rule %d:10.%d.%d.0-10.%d.%d.255\n" % (i, i // 250, i % 250, i // 250,
                                                           i % 250) for i in range(1000))

    def update(self, server, name):
        self.daemon.call("session-set", **{"blocklist-url": server.url(name)})
        return self.daemon.call("blocklist-update")

    def test_plain_gzip_and_zlib_lists_load_and_bad_ones_fail(self):
        bomb = gzip.compress(b"\0" * (300 << 20), compresslevel=1)
        server = SlowServer({"/plain": self.LIST, "/gz": gzip.compress(self.LIST),
                             "/zlib": zlib.compress(self.LIST),
                             "/cut": gzip.compress(self.LIST)[:200], "/bomb": bomb})
        self.addCleanup(server.close)
        for name in ("plain", "gz", "zlib"):
            with self.subTest(name=name):
                reply = self.update(server, name)
                self.assertEqual((reply["result"], reply["arguments"]["blocklist-size"]),
                                 ("success", 1000))
        reply = self.update(server, "cut")
        self.assertEqual(reply["result"], "Error uncompressing blocklist: buffer error (-5)")
        reply = self.update(server, "bomb")
        self.assertTrue(reply["result"].startswith("Error uncompressing blocklist: larger than"),
                        reply)
        reply = self.update(server, "missing")
        self.assertEqual(reply["result"], "gotNewBlocklist: http error 404: Not Found")
        # Failures keep the rules installed before, and leave no temporary file.
        self.assertEqual(self.daemon.call("session-get")["arguments"]["blocklist-size"], 1000)
        self.assertFalse(os.path.exists(self.root.p(
            "/usr/local/Vantorium/pelloran/etc/blocklist.tmp")))


class SwitchesTest(unittest.TestCase):
    """What reaches beyond the machine: the daemon's own defaults are the library's (DHT and port
    mapping on, local peer discovery off), and the first settings the test kit and the run
    script lay out switch all three off, so that nothing leaves."""

    SWITCHES = ("dht-enabled", "lpd-enabled", "port-forwarding-enabled")

    def start(self, daemon):
        self.addCleanup(lambda: os.path.exists(daemon.root.p(PID_FILE)) and daemon.stop())
        return daemon.start()

    def test_without_a_settings_file_the_defaults_are_the_librarys(self):
        # The test's network namespace has only its loopback interface: whatever the DHT and
        # the port mapping try cannot leave it.
        root = naskit.temporary_root()
        self.addCleanup(naskit.remove_root, root)
        daemon = Daemon(root)
        os.remove(root.p(naskit.DAEMON_SETTINGS))
        daemon = self.start(daemon)
        got = daemon.call("session-get")["arguments"]
        self.assertEqual({k: got[k] for k in self.SWITCHES},
                         {"dht-enabled": True, "lpd-enabled": False,
                          "port-forwarding-enabled": True})

    def test_the_kits_first_settings_send_nothing_beyond_the_machine(self):
        root = naskit.temporary_root()
        self.addCleanup(naskit.remove_root, root)
        capture, tcpdump = route_out_with_capture(self, root.p("/tmp/out.pcap"))
        daemon = self.start(Daemon(root))
        got = daemon.call("session-get")["arguments"]
        self.assertEqual({k: got[k] for k in self.SWITCHES},
                         {"dht-enabled": False, "lpd-enabled": False,
                          "port-forwarding-enabled": False})
        # A magnet link without trackers is what the DHT and local discovery would look for.
        added = daemon.call("torrent-add", filename="magnet:?xt=urn:btih:" + "ab" * 20)
        self.assertEqual(added["result"], "success")
        time.sleep(naskit.scaled(12))  # past the first local discovery upkeep and DHT steps
        # The capture sees what goes out: one datagram of ours to the route's far end.
        def captured():
            return subprocess.run(["tcpdump", "-r", capture, "-n", "ip or ip6"],
                                  capture_output=True, text=True).stdout.splitlines()

        def probes(seen):
            return [line for line in seen if f"> {ROUTE_OUT_PEER}.9:" in line]

        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"probe", (ROUTE_OUT_PEER, 9))
        self.assertTrue(naskit.wait_for(lambda: probes(captured()), timeout=naskit.scaled(10)),
                        captured())
        tcpdump.terminate()
        tcpdump.wait()
        seen = captured()
        # The veth pair's own link-local chatter (router solicitations, listener reports) stays
        # on the link.
        others = [line for line in seen if line not in probes(seen) and "> ff02::" not in line]
        self.assertEqual(others, [], "packets meant for beyond the machine")


ROUTE_OUT = "198.18.0.1"
ROUTE_OUT_PEER = "198.18.0.2"


def route_out_with_capture(test, path):
    """Gives the test's namespace a default route out through a veth pair whose far end leads
    nowhere, until the test ends, and captures what takes it: every packet for beyond the
    machine. Returns the capture file and tcpdump."""
    subprocess.run(["ip", "link", "add", "out0", "type", "veth", "peer", "name", "out1"],
                   check=True)
    test.addCleanup(subprocess.run, ["ip", "link", "del", "out0"], check=False)
    for link in ("out0", "out1"):
        subprocess.run(["ip", "link", "set", link, "up"], check=True)
    subprocess.run(["ip", "addr", "add", f"{ROUTE_OUT}/15", "dev", "out0"], check=True)
    mac = subprocess.run(["ip", "-br", "link", "show", "out1"], capture_output=True, text=True,
                         check=True).stdout.split()[2]
    # A fixed neighbour: packets go out at once, with no ARP to wait for.
    subprocess.run(["ip", "neigh", "add", ROUTE_OUT_PEER, "lladdr", mac, "dev", "out0"],
                   check=True)
    subprocess.run(["ip", "route", "add", "default", "via", ROUTE_OUT_PEER], check=True)
    tcpdump = subprocess.Popen(["tcpdump", "-i", "out0", "-n", "-U", "-w", path],
                               stderr=subprocess.PIPE)
    test.addCleanup(tcpdump.stderr.close)
    test.addCleanup(tcpdump.wait)
    test.addCleanup(tcpdump.terminate)
    tcpdump.stderr.readline()  # "listening on out0 ..."
    return path, tcpdump


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
