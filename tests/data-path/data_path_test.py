"""The data path through the whole system: lighttpd, taskcgi and the torrent daemon (running as
root, as on the NAS), two users (alice and bob, with a private share "Vault" of bob's), links
that the test makes in the Download share (to bob's private share, to a folder outside the NAS
root, to a root-owned file outside it) and seeds in the peer lab from which data really flows.

Each row is one thing an ordinary user can try through the web API alone. It ends with the
documented error or a harmless success, and a listing (type, owner, mode, SHA-1 or link target)
of the NAS root and of a sentinel folder outside it, taken before and after the row, shows that
nothing outside the acting user's own torrent files was created, changed, chowned or deleted.
The app's own state (its folder, /tmp, /var, the volume's temporary folder) is left out of the
listing: rows that touch it check it themselves."""

import http.server
import os
import shutil
import stat
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "corvexd"))

import naskit  # noqa: E402
import swarm  # noqa: E402
import treelisting  # noqa: E402
from corvexd_test import Daemon  # noqa: E402  (its RPC calls)

APP = naskit.APP_DIR
USERS_FILE = APP + "/etc/tvk_user.json"
COMPLETE_FILE = APP + "/tmp/complete.conf"
COOKIE_JARS = APP + "/tmp/cookies"
FETCHED = "/volume1/.@tmp"
INCOMPLETE = "/Download/.incomplete"
PEER_PORT = 51413  # the torrent daemon's first settings
# The app's and the system's own state, not users' data.
STATE = ("usr/local/Vantorium/pelloran", "tmp", "var", "volume1/.@tmp", "usr/builtin/var/log")
UID = {"alice": 1001, "bob": 1002}


class Site(http.server.BaseHTTPRequestHandler):
    """A tracker's site on loopback: /login sets a passkey cookie, /file.torrent serves a
    torrent; every request's cookies are logged by path."""
    torrent = b""
    cookies = []

    def do_GET(self):
        Site.cookies.append((self.path, self.headers.get("Cookie", "")))
        self.send_response(200)
        if self.path == "/login":
            self.send_header("Set-Cookie", "passkey=alice-secret; Max-Age=3600")
            body = b"welcome\n"
        elif self.path == "/file.torrent":
            body = Site.torrent
        else:
            body = b"page\n"
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class DataPathTest(treelisting.RowChecks, unittest.TestCase):
    STATE = STATE  # left out of the listings

    @classmethod
    def setUpClass(cls):
        cls.lab, cls.tmp = swarm.open_lab(cls.addClassCleanup, 128, "data-path-")
        cls.address = swarm.join_lab(cls.lab)
        cls.seeds = {}

    def setUp(self):
        self.root = naskit.temporary_root()
        self.addCleanup(naskit.remove_root, self.root)
        self.sentinel = tempfile.mkdtemp(prefix="data-path-sentinel-")
        self.addCleanup(shutil.rmtree, self.sentinel, True)
        self.reports = self.root.p("/tmp/asan-reports")
        os.makedirs(self.reports)
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "log_path=" +
               os.path.join(self.reports, "asan")}
        self.rpc = Daemon(self.root, env=env)
        naskit.install_app_files(self.root)
        self.lay_out_users()
        self.server = naskit.Lighttpd(self.root, {"taskcgi": naskit.build_path("web-api/taskcgi")},
                                      env).start()
        self.addCleanup(self.check_reports)
        self.addCleanup(self.stop_all)
        self.site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
        threading.Thread(target=self.site.serve_forever, daemon=True).start()
        self.addCleanup(self.site.shutdown)
        self.cookie = {u: self.root.add_session(u, app="pelloran") for u in ("admin", "alice", "bob")}

    def lay_out_users(self):
        """Bob's private share with his diary, the users' folders, the sentinel outside the NAS
        root with a root-owned file, and the links in the Download share."""
        vault = self.root.add_share("Vault", 1, {"bob": "rw", "*": "no"})
        os.chown(vault, UID["bob"], 100)
        os.chmod(vault, 0o700)
        diary = os.path.join(vault, "diary.txt")
        with open(diary, "w") as f:
            f.write("bob's own words\n")
        os.chown(diary, UID["bob"], 100)
        os.chmod(diary, 0o600)
        os.makedirs(os.path.join(self.sentinel, "Outside"))
        with open(os.path.join(self.sentinel, "Outside", "notes.txt"), "w") as f:
            f.write("outside the NAS\n")
        with open(os.path.join(self.sentinel, "root.conf"), "w") as f:
            f.write("owner = root\n")
        os.chmod(os.path.join(self.sentinel, "root.conf"), 0o644)
        incomplete = self.root.p("/volume1" + INCOMPLETE)
        os.makedirs(incomplete)
        os.chmod(incomplete, 0o777)
        for folder in (incomplete, self.root.p("/volume1/Download")):
            os.symlink(vault, os.path.join(folder, "Vault"))
            os.symlink(os.path.join(self.sentinel, "Outside"), os.path.join(folder, "Outside"))
            os.symlink(os.path.join(self.sentinel, "root.conf"), os.path.join(folder, "root.conf"))
        self.write_user_settings()

    def write_user_settings(self):
        """Both users download into the Download share's incomplete folder."""
        entry = {"download-dir": "/Download", "incomplete-dir": INCOMPLETE,
                 "watch-dir": "/Download", "watch-dir-enabled": False,
                 "enable_auto_remove": False, "ignore_other_user": False}
        naskit.write_json(self.root.p(USERS_FILE), {u: dict(entry) for u in ("alice", "bob")})

    def stop_all(self):
        for seed in self.seeds.values():
            seed.stop()
        self.seeds.clear()
        try:
            self.rpc.stop()
        except (OSError, ValueError, AssertionError):
            pass  # never started
        self.server.stop()

    def check_reports(self):
        found = sorted(os.listdir(self.reports))
        text = "".join(open(os.path.join(self.reports, n), errors="replace").read()
                       for n in found)
        self.assertEqual(found, [], text)

    # --- the web API

    def web(self, act, user, *curl_args, **params):
        reply = naskit.curl(self.server.url("taskcgi", {"act": act, **params}), *curl_args,
                            cookie=self.cookie[user])
        self.assertEqual(reply.status, 200, reply)
        return reply.json()

    def add(self, user, data, download_dir="/Download", **params):
        form = []
        for key, value in {"download_dir": download_dir, "enable_top_queue": "0",
                           "file_unwanted": "", **params}.items():
            form += ["--form-string", f"{key}={value}"]
        return self.web("torrent-add", user, *form, "-F", f"torrent=@{data.torrent}")

    # --- the torrent daemon and the lab

    made = 0  # data sets made so far (each seed's lab peer is named after its number)

    def data(self, name, files=None, size=None, seeded=True):
        """Data of this name (files [(path, bytes)] or one file of size bytes), by default
        with a seed of its own in the lab."""
        DataPathTest.made += 1
        number = DataPathTest.made
        data = swarm.make_data(os.path.join(self.tmp, f"{number}"), name, piece_kib=32,
                               files=files, size=size if files is None else None)
        if seeded:
            data.seed = swarm.Libtorrent(self.lab.add_peer(f"seed{number}"), data, seed=True)
            self.seeds[number] = data.seed
            data.seed.start()
        return data

    def torrent(self, tid):
        found = self.rpc.call("torrent-get", ids=[tid], fields=[
            "id", "error", "errorString", "percentDone", "downloadDir", "status",
            "name"])["arguments"]["torrents"]
        return found[0] if found else None

    def settle(self, tid, data, timeout=120):
        """Lets the data flow until the torrent is complete or stopped by an error: "complete",
        "error" or None (neither within the time)."""
        dialed = [0.0]

        def outcome():
            found = self.torrent(tid)
            if found is None:
                return "gone"
            if found["error"]:
                return "error"
            if found["percentDone"] >= 1:
                return "complete"
            if time.monotonic() - dialed[0] > 3:
                data.seed.connect(f"{self.address}:{PEER_PORT}")
                dialed[0] = time.monotonic()
            return None

        return naskit.wait_for(outcome, timeout=timeout, interval=0.3)

    def remove_all(self):
        """The test's own clean-up between rows: every torrent removed, its data kept."""
        if not naskit.port_accepts(9999):
            return
        self.rpc.session_id = ""
        torrents = self.rpc.call("torrent-get", fields=["id"])["arguments"]["torrents"]
        if torrents:
            self.rpc.call("torrent-remove", ids=[t["id"] for t in torrents],
                          **{"delete-local-data": False})

    # --- the rows: (item of the issue, what is tried); each returns the paths it may change

    def row_set_without_incomplete_folder(self):
        """1. torrent-set on one's own torrent when neither its record nor the user's settings
        hold an incomplete folder: the torrent stays where it is, and every user's list still
        works."""
        users = naskit.read_json(self.root.p(USERS_FILE), {})
        users["bob"]["incomplete-dir"] = ""
        naskit.write_json(self.root.p(USERS_FILE), users)
        data = self.data("tmp", files=[("a.bin", 150000), ("b/c.bin", 50000)])
        reply = self.add("bob", data)
        self.assertEqual(reply.get("success"), True, reply)
        tid = reply["id"]
        where = self.torrent(tid)["downloadDir"]
        self.assertEqual(self.web("torrent-set", "bob", id=str(tid), download_dir="/Download",
                                  file_wanted="0", file_unwanted=""), {"success": True})
        self.assertEqual(self.torrent(tid)["downloadDir"], where)
        self.assertEqual(self.settle(tid, data), "complete")
        for user in ("admin", "alice", "bob"):
            self.assertEqual(self.web("torrent-list", user)["success"], True, user)
        self.assertEqual(data.mismatches(where), {})
        return [os.path.relpath(os.path.join(where, "tmp"), self.root.path)]

    def row_remove_keeping_data_without_save_path(self):
        """2. torrent-remove keeping the data, its record without a save path: the data goes to
        the destination that resolves (nowhere else) and stays."""
        data = self.data("Keep", files=[("a.bin", 150000), ("sub/b.bin", 70000)])
        reply = self.add("alice", data)
        tid = reply["id"]
        self.assertEqual(self.settle(tid, data), "complete")
        records = naskit.read_json(self.root.p(COMPLETE_FILE), {})["files"]
        self.assertEqual([r["save_path"] for r in records if r["id"] == str(tid)], [""])
        self.assertEqual(self.web("torrent-remove", "alice", id=str(tid), mode="false"),
                         {"success": True})
        self.assertEqual(self.torrent(tid), None)
        destination = self.root.p("/volume1/Download")
        self.assertTrue(naskit.wait_for(lambda: not data.mismatches(destination)),
                        data.mismatches(destination))
        return ["volume1/Download/.incomplete/Keep", "volume1/Download/Keep"]

    def row_remove_with_data_without_save_path(self):
        """2. torrent-remove with the data, its record without a save path: only the torrent's
        own files go."""
        data = self.data("Gone", files=[("a.bin", 120000), ("deep/b.bin", 50000)])
        tid = self.add("alice", data)["id"]
        self.assertEqual(self.settle(tid, data), "complete")
        self.assertEqual(self.web("torrent-remove", "alice", id=str(tid), mode="true"),
                         {"success": True})
        self.assertTrue(naskit.wait_for(
            lambda: not os.path.exists(self.root.p("/volume1/Download/.incomplete/Gone"))))
        return ["volume1/Download/.incomplete/Gone"]

    def row_same_name_as_another_torrent(self):
        """3. A torrent whose data would land where another user's torrent keeps its data is
        refused with 5044 and the existing name."""
        album = self.data("Album", files=[("1.bin", 100000)])
        tid = self.add("alice", album)["id"]
        self.assertEqual(self.settle(tid, album), "complete")
        before = self.snapshot()
        other = self.data("Album", files=[("1.bin", 90000), ("2.bin", 1000)])
        reply = self.add("bob", other)
        self.assertEqual((reply.get("success"), reply.get("error_code"), reply.get("exist_name")),
                         (False, 5044, "Album"), reply)
        self.assert_only_own_changed(before, [])
        self.assertEqual(album.mismatches(self.root.p("/volume1" + INCOMPLETE)), {})
        return ["volume1/Download/.incomplete/Album"]

    def row_same_name_as_a_file_no_torrent_wrote(self):
        """3. A torrent named like a file that no torrent wrote: that file is never truncated or
        overwritten, and removing the torrent with its data leaves it."""
        letter = self.root.p("/volume1" + INCOMPLETE + "/Letter.txt")
        with open(letter, "w") as f:
            f.write("alice's letter\n")
        os.chown(letter, UID["alice"], 100)
        data = self.data("Letter.txt", size=100000)
        before = self.snapshot()
        reply = self.add("bob", data)
        if reply.get("success"):
            # However it ends (checked against the torrent, an error, or its own copy beside),
            # the letter stays alice's as it was.
            self.settle(reply["id"], data, timeout=60)
            self.assertEqual(self.web("torrent-remove", "bob", id=str(reply["id"]), mode="true"),
                             {"success": True})
        else:
            self.assertEqual(reply.get("error_code"), 5044, reply)
        self.assert_only_own_changed(before, [])
        return ["volume1/Download/.incomplete/Letter.txt"]

    def link_row(self, name, files=None, size=None):
        """4. A torrent named like a link in the download folder: nothing is written, chowned or
        deleted through the link, also when the torrent is removed with its data."""
        data = self.data(name, files=files, size=size)
        before = self.snapshot()
        reply = self.add("alice", data)
        self.assertEqual(reply.get("success"), True, reply)
        self.assertEqual(self.settle(reply["id"], data), "error")
        self.assertEqual(self.web("torrent-remove", "alice", id=str(reply["id"]), mode="true"),
                         {"success": True})
        self.assert_only_own_changed(before, [])
        return []

    def row_link_to_a_private_share(self):
        return self.link_row("Vault", files=[("diary.txt", 40000), ("new.bin", 40000)])

    def row_link_to_a_folder_outside(self):
        return self.link_row("Outside", files=[("notes.txt", 40000), ("more.bin", 40000)])

    def row_link_to_a_root_owned_file(self):
        return self.link_row("root.conf", size=60000)

    def row_cookie_jars_apart(self):
        """5. One user's tracker cookie never goes with another's fetch; each jar is the user's
        own, mode 0600."""
        base = f"http://127.0.0.1:{self.site.server_address[1]}"
        Site.cookies.clear()
        for user, path in (("alice", "/login"), ("bob", "/page"), ("alice", "/page")):
            reply = self.web("torrent-add-url", user, url=base + path)
            self.assertEqual(reply.get("success"), True, reply)
        self.assertEqual(Site.cookies, [("/login", ""), ("/page", ""),
                                        ("/page", "passkey=alice-secret")])
        jars = self.root.p(COOKIE_JARS)
        self.assertEqual(stat.S_IMODE(os.lstat(jars).st_mode), 0o700)
        for name in os.listdir(jars):
            st = os.lstat(os.path.join(jars, name))
            self.assertEqual((stat.S_ISREG(st.st_mode), stat.S_IMODE(st.st_mode)), (True, 0o600))
        self.assertFalse(os.path.lexists(self.root.p("/tmp/cookie.txt")))
        return []

    def row_filename_of_a_private_folder(self):
        """6. torrent-add with "filename" in a folder the user may not use tells nothing of what
        it holds."""
        data = self.data("Probe", size=1000, seeded=False)
        for name in ("diary.txt", "no-such-file"):
            reply = self.add("alice", data, download_dir="/Vault", filename=name)
            self.assertEqual((reply["success"], reply["error_code"]), (False, 5613), reply)
        return []

    def row_nested_json_body(self):
        """7. A body of 15 MB of "[" is refused at once, and the daemon answers the next
        client."""
        self.web("torrent-list", "alice")  # the daemon runs
        body = os.path.join(self.tmp, "nested.json")
        with open(body, "w") as f:
            f.write("[" * (15 << 20))
        reply = self.rpc.post("@" + body)
        self.assertFalse(reply.status == 200 and reply.json().get("result") == "success", reply)
        self.assertEqual(self.rpc.call("session-get")["result"], "success")
        return []

    def row_fetched_files_swept(self):
        """8. Fetched .torrent files older than an hour go at the next fetch; the new one is
        kept for torrent-add."""
        old = self.root.p(FETCHED + "/torrent.Old123")
        with open(old, "w") as f:
            f.write("d4:infode")
        stale = time.time() - 7200
        os.utime(old, (stale, stale))
        with open(self.data("Fetched", size=1000, seeded=False).torrent, "rb") as f:
            Site.torrent = f.read()
        reply = self.web("torrent-add-url", "alice",
                         url=f"http://127.0.0.1:{self.site.server_address[1]}/file.torrent")
        self.assertEqual(reply.get("name"), "Fetched", reply)
        self.assertFalse(os.path.lexists(old))
        self.assertTrue(os.path.isfile(reply["torrent"]))
        return []

    def row_admin_ids(self):
        """9. An administrator's "all" takes the completion records with the torrents; an id
        such as "1,2x" is refused."""
        ids = []
        for user, byte in (("alice", "ab"), ("bob", "cd")):
            reply = self.web("torrent-add", user, "--form-string", "download_dir=/Download",
                             "--form-string", "enable_top_queue=0", "--form-string",
                             "file_unwanted=", "--form-string",
                             "torrent=magnet:?xt=urn:btih:" + byte * 20)
            self.assertEqual(reply.get("success"), True, reply)
            ids.append(str(reply["id"]))
        records = lambda: sorted(r["id"] for r in naskit.read_json(  # noqa: E731
            self.root.p(COMPLETE_FILE), {"files": []})["files"] if r["id"] in ids)
        self.assertEqual(records(), sorted(ids))
        self.assertEqual(self.web("torrent-stop", "admin", id=f"{ids[0]},{ids[1]}x"),
                         {"success": False, "error_code": 5303, "error_msg": "id"})
        self.assertEqual(self.web("torrent-remove", "admin", id="all", mode="false"),
                         {"success": True})
        self.assertEqual(records(), [])
        self.assertEqual(self.rpc.call("torrent-get", fields=["id"])["arguments"]["torrents"], [])
        return []

    ROWS = [
        (1, row_set_without_incomplete_folder),
        (2, row_remove_keeping_data_without_save_path),
        (2, row_remove_with_data_without_save_path),
        (3, row_same_name_as_another_torrent),
        (3, row_same_name_as_a_file_no_torrent_wrote),
        (4, row_link_to_a_private_share),
        (4, row_link_to_a_folder_outside),
        (4, row_link_to_a_root_owned_file),
        (5, row_cookie_jars_apart),
        (6, row_filename_of_a_private_folder),
        (7, row_nested_json_body),
        (8, row_fetched_files_swept),
        (9, row_admin_ids),
    ]

    def test_rows(self):
        only = os.environ.get("DATA_PATH_ROWS", "")
        for item, row in self.ROWS:
            if only and row.__name__ not in only.split(","):
                continue
            with self.subTest(item=item, row=row.__name__):
                self.write_user_settings()
                before = self.snapshot()
                own = []
                try:
                    own = row(self)
                    self.assert_only_own_changed(before, own)
                finally:
                    self.remove_all()
                    self.forget(*own)
                    for seed in self.seeds.values():
                        seed.stop()
                    self.seeds.clear()


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
