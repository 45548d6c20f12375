"""The CGI agent in its real setting: the echo CGI under lighttpd, requests made with curl, in a
NAS root laid out by the test kit, inside the test's own namespaces."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

import naskit

MB = 1024 * 1024


def echo_cgi():
    return naskit.build_path("tools/echo-cgi/echo-cgi")


def params_of(reply):
    """The echo's parameters by name."""
    return {p["name"]: p for p in reply["params"]}


class EchoCase(unittest.TestCase):
    """A NAS root and lighttpd serving the echo CGI, fresh for every test."""

    env = {}

    def setUp(self):
        self.root = naskit.temporary_root()
        self.addCleanup(naskit.remove_root, self.root)
        self.programs = {"echo": echo_cgi()}
        self.server = naskit.Lighttpd(self.root, self.programs, self.env).start()
        self.addCleanup(lambda: self.server.stop())

    def echo(self, *args, query=None, cookie=None):
        reply = naskit.curl(self.server.url("echo", query), *args, cookie=cookie)
        self.assertEqual(reply.status, 200, reply)
        self.assertTrue(reply.headers["content-type"].startswith("application/json"), reply)
        return reply.json()

    def temp_files(self, volume=1):
        return sorted(os.listdir(self.root.p(f"/volume{volume}/.@tmp")))


class ParameterTest(EchoCase):
    def test_query_urlencoded_and_multipart_parameters_arrive(self):
        got = self.echo(query="act=torrent-list&name=a+b%26c&empty=")
        self.assertEqual(got["method"], "GET")
        p = params_of(got)
        self.assertEqual(p["act"]["text"], "torrent-list")
        self.assertEqual(p["name"]["text"], "a b&c")
        self.assertEqual(p["empty"]["text"], "")

        got = self.echo("--data-urlencode", "path=/Download/été & co", "--data", "id=1,2-4",
                        query="act=torrent-start")
        self.assertEqual(got["method"], "POST")
        self.assertEqual(got["status"], 0)
        p = params_of(got)
        self.assertEqual(p["act"]["text"], "torrent-start")
        self.assertEqual(p["path"]["text"], "/Download/été & co")
        self.assertEqual(p["id"]["text"], "1,2-4")

        got = self.echo("-F", "act=torrent-add", "-F", "download_dir=/Download",
                        "-F", "enable_top_queue=true")
        self.assertEqual(got["status"], 0)
        p = params_of(got)
        self.assertEqual(p["download_dir"]["text"], "/Download")
        self.assertIs(p["enable_top_queue"]["boolean"], True)

    def test_typed_getters_refuse_texts_of_another_type(self):
        # Through the real request path: the query string as lighttpd hands it over.
        got = params_of(self.echo(query="n=12&neg=-7&a=12a&e=&d=1.5&q=yes%3F&t=true&z=0"))
        self.assertEqual((got["n"]["integer_rc"], got["n"]["integer"]), (0, 12))
        self.assertEqual(got["neg"]["integer"], -7)
        for name in ("a", "e", "d", "q", "t"):
            self.assertNotEqual(got[name]["integer_rc"], 0, name)
            self.assertNotIn("integer", got[name], name)
        for name in ("a", "e", "d", "q", "n"):
            self.assertNotEqual(got[name]["boolean_rc"], 0, name)
            self.assertNotIn("boolean", got[name], name)
        self.assertIs(got["t"]["boolean"], True)
        self.assertIs(got["z"]["boolean"], False)


class UploadTest(EchoCase):
    env = {"ECHO_KEEP_UPLOADS": "1"}

    def upload(self, path, *extra):
        return self.echo("-F", "act=torrent-add", "-F", f"torrent=@{path};filename=up.torrent",
                         *extra)

    def test_uploaded_file_arrives_byte_identical(self):
        with tempfile.NamedTemporaryFile(dir=self.root.p("/tmp"), delete=False) as f:
            # NULs, CRLFs, bare CR and LF, and lines that look like curl's boundary and its
            # closing form, around random bytes that cross the agent's read chunks.
            f.write(b"\0\0\r\n\r\n\n\r" + b"-" * 24 + b"\r\n")
            f.write(b"\r\n--------------------------" + b"0123456789abcdef\r\n")
            f.write(b"\r\n------------------------0123456789abcdef--\r\n")
            f.write(os.urandom(300 * 1024))
            f.write(b"\r\n--\r\n\0")
            sample = f.name
        got = self.upload(sample)
        self.assertEqual(got["status"], 0)
        p = params_of(got)
        self.assertEqual(p["act"]["text"], "torrent-add")
        up = p["torrent"]
        self.assertEqual(up["size"], os.path.getsize(sample))
        self.assertEqual(up["filename"], "up.torrent")
        self.assertTrue(up["file"].startswith(self.root.p("/volume1/.@tmp/")), up)
        subprocess.run(["cmp", sample, up["kept"]], check=True)
        # The agent removed its own copy when the request ended; only the test's link is left.
        self.assertEqual(self.temp_files(), [os.path.basename(up["kept"])])

    def test_lines_like_the_real_boundary_arrive_byte_identical(self):
        # A body of our own, so that the file holds the request's actual boundary: after CRLF
        # with a byte that ends no delimiter, and after a bare LF in its plain and closing forms.
        boundary = "PelloranBoundary7"
        data = (b"\0\r\n--" + boundary.encode() + b"x\r\n"
                + b"\n--" + boundary.encode() + b"\r\n"
                + b"\r\n--" + boundary.encode() + b"-\r\n"
                + b"\n--" + boundary.encode() + b"--\r\n"
                + b"\r\n--" + boundary[:-1].encode() + b"\r\n\0" + os.urandom(70 * 1024))
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"act\"\r\n\r\n"
                f"torrent-add\r\n--{boundary}\r\nContent-Disposition: form-data; "
                f"name=\"torrent\"; filename=\"up.torrent\"\r\n"
                f"Content-Type: application/octet-stream\r\n\r\n").encode()
        body += data + f"\r\n--{boundary}--\r\n".encode()
        sample = self.root.p("/tmp/boundary-sample")
        request = self.root.p("/tmp/boundary-body")
        with open(sample, "wb") as f:
            f.write(data)
        with open(request, "wb") as f:
            f.write(body)
        got = self.echo("--data-binary", f"@{request}", "-H",
                        f"Content-Type: multipart/form-data; boundary={boundary}")
        self.assertEqual(got["status"], 0)
        p = params_of(got)
        self.assertEqual(p["act"]["text"], "torrent-add")
        self.assertEqual(p["torrent"]["size"], len(data))
        subprocess.run(["cmp", sample, p["torrent"]["kept"]], check=True)

    def test_large_upload_leaves_peak_memory_flat(self):
        wrapper = self.root.p("/tmp/echo-timed")
        log = self.root.p("/tmp/echo-time.log")
        with open(wrapper, "w", encoding="utf-8") as f:
            f.write(f'#!/bin/sh\nexec /usr/bin/time -v -o "{log}" "{echo_cgi()}"\n')
        os.chmod(wrapper, 0o755)
        self.server.stop()
        self.server = naskit.Lighttpd(self.root, {"echo": wrapper}, self.env).start()

        def peak_kb(size):
            sample = self.root.p(f"/tmp/sample-{size}")
            with open(sample, "wb") as f:
                f.truncate(size)
            got = self.upload(sample)
            self.assertEqual(params_of(got)["torrent"]["size"], size)
            os.remove(params_of(got)["torrent"]["kept"])
            with open(log, encoding="utf-8") as f:
                return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)",
                                     f.read()).group(1))

        small = peak_kb(1024)
        large = peak_kb(50 * MB)
        print(f"echo CGI peak RSS: 1 KB upload {small} KB, 50 MB upload {large} KB",
              file=sys.stderr)
        self.assertLess(large - small, 8 * 1024, "the upload is held in memory")
        self.assertLess(large, 40 * 1024)

    def test_oversized_upload_is_refused_without_a_trace(self):
        sample = self.root.p("/tmp/too-big")
        with open(sample, "wb") as f:
            f.truncate(65 * MB)
        got = self.echo("-F", f"torrent=@{sample}", query="act=torrent-add")
        self.assertEqual(got["status"], -27)
        self.assertEqual(list(params_of(got)), ["act"])
        self.assertEqual(self.temp_files(), [])

    def test_full_volume_fails_the_upload_and_frees_its_space(self):
        self.root.add_volume(1, size_mb=4)  # a tmpfs over volume 1
        sample = self.root.p("/tmp/bigger-than-the-volume")
        with open(sample, "wb") as f:
            f.write(os.urandom(6 * MB))
        got = self.echo("-F", f"torrent=@{sample}", query="act=torrent-add")
        self.assertEqual(got["status"], -28)  # ENOSPC
        self.assertEqual(list(params_of(got)), ["act"])
        self.assertEqual(self.temp_files(), [])
        st = os.statvfs(self.root.p("/volume1"))
        self.assertGreater(st.f_bavail * st.f_frsize, 3 * MB)


class SessionTest(EchoCase):
    def test_revive_session_by_cookie(self):
        cases = [
            ("valid", self.root.add_session("alice"), 0),
            ("valid for this app", self.root.add_session("bob", app="pelloran"), 0),
            ("expired", self.root.add_session("alice", expires_in=-5), None),
            ("for another app", self.root.add_session("alice", app="photos"), None),
            ("unknown", "0123456789abcdef0123456789abcdef", None),
            ("none", None, None),
        ]
        for what, cookie, rc in cases:
            got = self.echo(query="act=torrent-list", cookie=cookie)
            if rc == 0:
                self.assertEqual(got["revive"], 0, what)
                self.assertIn(got["user"], ("alice", "bob"), what)
                self.assertIsInstance(got["uid"], int, what)
            else:
                self.assertNotEqual(got["revive"], 0, what)
                self.assertIsNone(got["user"], what)
        # A session whose user was removed from the NAS dies with the user.
        cookie = self.root.add_session("carol")
        self.root.add_user("carol", 1003)
        self.assertEqual(self.echo(cookie=cookie)["user"], "carol")
        naskit.write_json(self.root.p("/etc/nas/users.json"),
                          {"users": [{"name": "alice", "uid": 1001, "gid": 100}],
                           "administrators": []})
        self.assertNotEqual(self.echo(cookie=cookie)["revive"], 0)


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
