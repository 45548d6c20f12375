"""torrent-add and torrent-add-url through lighttpd: an upload, a URL lighttpd serves, a magnet
link, a duplicate, an existing target, the free-space rule at its edge, an http URL whose body
is no torrent (an HTTP task) and an ftp one (refused); the upload folder is empty after every
path, and no local file but the app's own uploads is ever read or removed."""

import os
import subprocess
import tempfile

import naskit
import webapi

MAGNET = "magnet:?xt=urn:btih:" + "ab" * 20 + "&dn=linux"


class AddCase(webapi.WebApiCase):
    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="pelloran-add.")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.work])
        self.served = self.root.p(naskit.CGI_DIR)  # lighttpd's document root

    def torrent_file(self, name, files):
        data = webapi.make_torrent(self.work, name, files)
        path = os.path.join(self.work, name + ".torrent")
        return path, data

    def add(self, user="admin", files=(), **params):
        """torrent-add as a multipart POST; files: (field, path) uploads."""
        fields = {"download_dir": "/Download", "enable_top_queue": "0", "file_unwanted": ""}
        fields.update(params)
        args = []
        for key, value in fields.items():
            if value is not None:
                args += ["--form-string", f"{key}={value}"]
        for field, path in files:
            args += ["-F", f"{field}=@{path}"]
        reply = self.call("torrent-add", user, None, *args)
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(self.uploads(), [], "the upload folder is left empty")
        return self.envelope(reply)

    def sent_adds(self):
        return [r["arguments"] for r in self.requests("torrent-add")]

    def added(self):
        """The names of the torrents the daemon holds, as the web API lists them."""
        return sorted(r["name"] for r in self.act("torrent-list")["files"] if r["type"] == "BT")


class AddTest(AddCase):
    def test_upload_url_and_magnet_are_added_for_the_user(self):
        path, _ = self.torrent_file("up", [("a.bin", 1000), ("b.bin", 2000)])
        reply = self.add("alice", files=[("torrent", path)], file_unwanted="1")
        self.assertEqual((reply["success"], reply["duplicate"]), (True, False), reply)
        sent = self.sent_adds()
        self.assertEqual(len(sent), 1)
        self.assertEqual(sent[0]["user-name"], "alice")
        self.assertEqual(sent[0]["files-unwanted"], [1])
        self.assertEqual(sent[0]["incomplete-dir"], self.root.p("/volume1/Download/.incomplete"))
        self.assertTrue(sent[0]["filename"].startswith(self.root.p(webapi.UPLOADS)))
        record = naskit.read_json(self.root.p(webapi.COMPLETE_FILE), {})["files"]
        self.assertEqual([(r["id"], r["tar_dir"]) for r in record],
                         [(str(reply["id"]), "/Download")])

        # By URL: fetched from lighttpd into a temporary file, added, and the file removed.
        self.clear_requests()
        _, data = self.torrent_file("byurl", [("c.bin", 500)])
        with open(os.path.join(self.served, "byurl.torrent"), "wb") as f:
            f.write(data)
        reply = self.add("bob", torrent=self.server.url("byurl.torrent"), enable_top_queue="1")
        self.assertTrue(reply["success"], reply)
        self.assertEqual(self.sent_adds()[0]["user-name"], "bob")
        self.assertEqual([r["arguments"]["ids"] for r in self.requests("queue-move-top")],
                         [[reply["id"]]])

        # A magnet link: no parse, no free-space check, no files-unwanted.
        self.clear_requests()
        reply = self.add(torrent=MAGNET, file_unwanted="0")
        self.assertTrue(reply["success"], reply)
        sent = self.sent_adds()[0]
        self.assertEqual(sent["filename"], MAGNET)
        self.assertNotIn("files-unwanted", sent)

        # The same magnet again: a duplicate, answered with the existing name.
        added = reply["id"]
        reply = self.add(torrent=MAGNET)
        self.assertEqual((reply["success"], reply["duplicate"], reply["error_code"]),
                         (False, True, 5044), reply)
        existing = [r["name"] for r in self.act("torrent-list")["files"] if r["id"] == added]
        self.assertEqual([reply["exist_name"]], existing)

    def test_add_url_hands_back_a_file_that_torrent_add_takes(self):
        _, data = self.torrent_file("two-step", [("x/y.bin", 4096), ("a.bin", 10)])
        with open(os.path.join(self.served, "two-step.torrent"), "wb") as f:
            f.write(data)
        parsed = self.act("torrent-add-url", url=self.server.url("two-step.torrent"),
                          title="T")
        self.assertEqual(parsed["name"], "two-step")
        self.assertEqual(sorted(f["file_name"] for f in parsed["files"]),
                         ["two-step/a.bin", "two-step/x/y.bin"])
        self.assertTrue(os.path.isfile(parsed["torrent"]))
        reply = self.add(torrent=parsed["torrent"])
        self.assertTrue(reply["success"], reply)
        self.assertFalse(os.path.exists(parsed["torrent"]))
        # Not a torrent, a magnet link, or no URL at all.
        with open(os.path.join(self.served, "page.html"), "w") as f:
            f.write("<html>not a torrent</html>")
        page = self.server.url("page.html")
        self.assertEqual(self.act("torrent-add-url", url=page, title="P"),
                         {"success": True, "url": page, "title": "P"})
        self.assertEqual(self.act("torrent-add-url", url=MAGNET),
                         {"success": True, "url": MAGNET, "title": ""})
        self.assertEqual(self.act("torrent-add-url", url="/etc/passwd"),
                         {"success": False, "error_code": 5401,
                          "error_msg": "invalid torrent url"})
        self.assertEqual(self.act("torrent-add-url", url=self.server.url("missing.torrent")),
                         {"success": False, "error_code": 5009,
                          "error_msg": "torrent is not available now"})
        self.assertEqual(self.uploads(), [])

    def test_an_existing_target_name_is_refused_before_anything_is_sent(self):
        os.makedirs(self.root.p("/volume1/Download/taken"))
        path, _ = self.torrent_file("named", [("a.bin", 10)])
        self.assertEqual(self.add(files=[("torrent", path)], filename="taken"),
                         {"success": False, "error_code": 5008,
                          "error_msg": "filename already exist"})
        reply = self.add(files=[("torrent", path)], filename="fresh")
        self.assertTrue(reply["success"], reply)
        self.assertEqual([a.get("address") for a in self.sent_adds()], ["fresh"])
        record = naskit.read_json(self.root.p(webapi.COMPLETE_FILE), {})["files"][0]
        self.assertEqual(record["save_path"], self.root.p("/volume1/Download"))

    def test_a_bad_filename_or_a_foreign_local_path_is_refused_and_left_alone(self):
        path, _ = self.torrent_file("bad", [("a.bin", 10)])
        for name in ("", ".", "..", "a/b", "../x", "x" * 256):
            with self.subTest(filename=name):
                self.assertEqual(self.add(files=[("torrent", path)], filename=name),
                                 {"success": False, "error_code": 5303,
                                  "error_msg": "The parameters(filename) are invalid."})
        # Local files that are not this app's uploads: never read, never removed.
        uploads = self.root.p(webapi.UPLOADS)
        with open(self.root.p("/etc/hostname"), "w") as f:
            f.write("nas\n")
        with open(os.path.join(uploads, "other.abcdef"), "wb") as f:
            f.write(open(path, "rb").read())
        with open(os.path.join(self.work, "outside.torrent"), "wb") as f:
            f.write(open(path, "rb").read())
        os.symlink(os.path.join(self.work, "outside.torrent"),
                   os.path.join(uploads, "torrent.LINK01"))
        os.mkdir(os.path.join(uploads, "cgi-upload.DIR001"))
        foreign = ["/etc/hostname", self.root.p("/etc/hostname"),
                   os.path.join(uploads, "other.abcdef"), os.path.join(uploads, "torrent.LINK01"),
                   os.path.join(uploads, "cgi-upload.DIR001"),
                   os.path.join(uploads, "..", ".@tmp", "torrent.LINK01"),
                   os.path.join(self.work, "outside.torrent"), "relative.torrent"]
        before = {p: os.path.lexists(p) for p in foreign}
        for source in foreign:
            with self.subTest(torrent=source):
                reply = self.call("torrent-add", "admin",
                                  {"torrent": source, "download_dir": "/Download",
                                   "enable_top_queue": "0", "file_unwanted": ""}).json()
                self.assertEqual(reply, {"success": False, "error_code": 5303,
                                         "error_msg": "torrent"})
        self.assertEqual({p: os.path.lexists(p) for p in foreign}, before)
        with open(self.root.p("/etc/hostname")) as f:
            self.assertEqual(f.read(), "nas\n")
        self.assertTrue(os.path.exists("/etc/hostname") or not before["/etc/hostname"])
        self.assertEqual(self.sent_adds(), [])
        self.assertEqual(self.added(), [])


class FallbackTest(AddCase):
    def test_an_http_body_that_is_no_torrent_becomes_an_http_task(self):
        with open(os.path.join(self.served, "file.iso"), "w") as f:
            f.write("plain data, not bencode")
        url = self.server.url("file.iso")
        self.assertEqual(self.add("alice", torrent=url, auth_account="u", auth_password="p"),
                         {"success": True})
        tasks = naskit.read_json(self.root.p(webapi.CURL_STORE), {})["download-tasks"]
        self.assertEqual([(t["url"], t["owner"], t["download-dir"], t["status"]) for t in tasks],
                         [(url, "alice", "/Download", 2)])
        self.assertEqual((tasks[0]["auth-user"], tasks[0]["auth-passwd"]), ("u", "p"))
        self.assertEqual(self.sent_adds(), [])
        self.assertEqual([r["type"] for r in self.act("torrent-list")["files"]], ["HTTP/FTP"])

    def test_an_ftp_body_that_is_no_torrent_is_refused(self):
        ftp_root = os.path.join(self.work, "ftp")
        os.makedirs(ftp_root)
        with open(os.path.join(ftp_root, "notes.torrent"), "w") as f:
            f.write("just text")
        port = naskit.free_port()
        server = naskit.Program(self.root, ["/usr/bin/python3", "-m", "pyftpdlib", "-i",
                                            "127.0.0.1", "-p", str(port), "-d", ftp_root],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).start()
        self.addCleanup(server.stop)
        self.assertTrue(naskit.wait_for(lambda: naskit.port_accepts(port)))
        self.assertEqual(self.add(torrent=f"ftp://127.0.0.1:{port}/notes.torrent"),
                         {"success": False, "error_code": 5041,
                          "error_msg": "torrent parse error"})
        self.assertEqual(naskit.read_json(self.root.p(webapi.CURL_STORE), {})["download-tasks"],
                         [])


class FreeSpaceTest(AddCase):
    def test_wanted_files_may_fill_the_volume_to_the_last_byte(self):
        self.root.add_volume(2, size_mb=4)
        self.root.add_share("Small", 2, {"*": "rw"})
        st = os.statvfs(self.root.p("/volume2/Small"))
        free = st.f_bavail * st.f_frsize
        fits, _ = self.torrent_file("fits", [("a.bin", free - 100), ("b.bin", 100)])
        over, _ = self.torrent_file("over", [("a.bin", free - 100), ("b.bin", 101)])
        self.assertEqual(self.add(files=[("torrent", over)], download_dir="/Small"),
                         {"success": False, "error_code": 5605,
                          "error_msg": "file size of torrent exceed available size of volume"})
        self.assertEqual(self.sent_adds(), [])
        self.assertEqual(self.added(), [])
        # One byte less, or the extra byte's file unwanted: accepted.
        self.assertTrue(self.add(files=[("torrent", fits)], download_dir="/Small")["success"])
        self.assertTrue(self.add(files=[("torrent", over)], download_dir="/Small",
                                 file_unwanted="1")["success"])
        self.assertEqual(len(self.added()), 2)


if __name__ == "__main__":
    webapi.run_isolated()
