"""download-add and the HTTP/FTP task requests through lighttpd: a table of links of every kind
(http, ftp with the anonymous rule, ftps, magnet with and without the dialog, Thunder, Flashget,
qqdl, ed2k, and decoded forms that must never reach the stores) with the exact torrent_list,
error_url and store contents; start, stop and delete with "mode", and that a user who is not an
administrator only reaches their own tasks; the store, holding passwords, is its owner's alone."""

import base64
import os
import stat

import naskit
import webapi
from add_test import AddCase, MAGNET
from webapi import task

B64 = lambda text: base64.b64encode(text.encode()).decode()


class DownloadCase(AddCase):
    """download-add requests and the task store they fill."""

    defaults = {}  # parameters every download-add of the class sends unless told otherwise

    def stored(self):
        """The store's tasks as (url, user, password, owner, folder, status), in its order."""
        doc = naskit.read_json(self.root.p(webapi.CURL_STORE), {})
        return [(t["url"], t["auth-user"], t["auth-passwd"], t["owner"], t["download-dir"],
                 t["status"]) for t in doc["download-tasks"]]

    def download_add(self, user, urls, **params):
        fields = {"url": ",".join(urls), "auth_account": "acc", "auth_password": "pw",
                  "save_to": "/Download", **self.defaults}
        fields.update(params)
        reply = self.call("download-add", user, fields, post=True)
        self.assertEqual(reply.status, 200, f"{reply}\n{self.server_logs()}")
        return self.envelope(reply)


class DownloadAddTest(DownloadCase):
    defaults = {"auto_torrent_enabled": "false"}

    def test_links_without_fetching(self):
        page = "http://127.0.0.1:1/dir/file.iso"
        cases = [  # (link, what reaches the store: url and credentials, or the error code)
            (page, (page, "acc", "pw")),
            ("ftp://127.0.0.1:1/pub/a.bin", ("ftp://127.0.0.1:1/pub/a.bin", "anonymous",
                                             "anonymous")),
            ("FTP://127.0.0.1:1/pub/b.bin", ("FTP://127.0.0.1:1/pub/b.bin", "anonymous",
                                             "anonymous")),
            ("https://127.0.0.1:1/c.zip   ", ("https://127.0.0.1:1/c.zip", "acc", "pw")),
            # The anonymous rule is for ftp:// links; an ftps link keeps what was given.
            ("ftps://127.0.0.1:1/pub/s.bin", ("ftps://127.0.0.1:1/pub/s.bin", "acc", "pw")),
            ("thunder://" + B64("AA" + page + "ZZ"), (page, "acc", "pw")),
            ("Thunder://" + B64("AAhttp://127.0.0.1:1/t.bin?x=1ZZ") + "&junk",
             ("http://127.0.0.1:1/t.bin?x=1", "acc", "pw")),
            ("thunder://" + B64("ABhttp://127.0.0.1:1/x.binZZ"), 5041),
            ("thunder://" + B64("AAZ"), 5041),
            ("Flashget://" + B64("[FLASHGET]" + page + "[FLASHGET]") + "&abc",
             (page, "acc", "pw")),
            ("flashget://" + B64("[FLASHGET]short"), 5041),
            ("qqdl://" + B64("http://127.0.0.1:1/q.rar"), ("http://127.0.0.1:1/q.rar", "acc",
                                                             "pw")),
            ("ed2k://|file|name.avi|1000|0123456789abcdef|s=http://127.0.0.1:1/e.avi|/",
             ("http://127.0.0.1:1/e.avi", "acc", "pw")),
            ("ed2k://|file|name.avi|1000|0123456789abcdef|/", 5041),
            # Decoded forms are links like any other: no local paths, no other schemes.
            ("qqdl://" + B64("file:///etc/passwd"), 5041),
            ("qqdl://" + B64("/etc/shadow"), 5041),
            ("thunder://" + B64("AAfile:///etc/passwdZZ"), 5041),
            ("qqdl://" + B64("gopher://127.0.0.1:1/x"), 5041),
            ("qqdl://" + B64("http://127.0.0.1:1/a\nb"), 5041),
            ("qqdl://" + B64("http://127.0.0.1:1/..%2f"), 5041),
            ("ed2k://|file|n|1|h|s=file:///etc/passwd|/", 5041),
            ("/volume1/Download/x", 5041),
            ("http://", 5041),
        ]
        for user in ("alice", "admin"):
            self.set_tasks([])
            reply = self.download_add(user, [link for link, _ in cases])
            self.assertEqual(reply["success"], True, reply)
            self.assertEqual(reply["torrent_list"], [])
            self.assertEqual(reply["error_url"],
                             [{"name": link, "error": want} for link, want in cases
                              if isinstance(want, int)])
            self.assertEqual(self.stored(), [want + (user, "/Download", 2) for _, want in cases
                                             if not isinstance(want, int)])
        # With auth_enabled the given credentials go with ftp links too.
        self.set_tasks([])
        self.download_add("bob", ["ftp://127.0.0.1:1/a.bin"], auth_enabled="true")
        self.assertEqual(self.stored(), [("ftp://127.0.0.1:1/a.bin", "acc", "pw", "bob",
                                          "/Download", 2)])
        self.assertTrue(self.daemon_untouched())

    def test_magnets_and_fetched_torrents(self):
        _, data = self.torrent_file("fetched", [("a.bin", 1000), ("b.bin", 30)])
        with open(os.path.join(self.served, "fetched.torrent"), "wb") as f:
            f.write(data)
        with open(os.path.join(self.served, "page.html"), "w") as f:
            f.write("<html><body>no torrent</body></html>")
        torrent_url = self.server.url("fetched.torrent")
        page_url = self.server.url("page.html")
        missing = self.server.url("missing.torrent")

        # With the dialog: nothing is added, the user gets the links and parsed torrents.
        reply = self.download_add("alice", [MAGNET, torrent_url, page_url, missing],
                                  auto_torrent_enabled="true")
        self.assertTrue(self.daemon_untouched(), self.requests())
        self.assertEqual(reply["error_url"], [])
        self.assertEqual(reply["torrent_list"][0], {"url": MAGNET})
        offered = reply["torrent_list"][1]
        self.assertEqual((offered["name"], sorted(f["file_name"] for f in offered["files"])),
                         ("fetched", ["fetched/a.bin", "fetched/b.bin"]))
        self.assertTrue(os.path.isfile(offered["torrent"]))
        self.assertEqual(len(reply["torrent_list"]), 2)
        # The HTML page and the 404 became HTTP tasks.
        self.assertEqual(sorted(t[0] for t in self.stored()), sorted([page_url, missing]))

        # Without the dialog: added at once for the caller; the second time as duplicates.
        self.set_tasks([])
        for attempt in range(2):
            self.clear_requests()
            reply = self.download_add("bob", [MAGNET, torrent_url], auto_torrent_enabled="true",
                                      show_dialog_enabled="false")
            sent = [r["arguments"] for r in self.requests("torrent-add")]
            self.assertEqual([s["user-name"] for s in sent], ["bob", "bob"], reply)
            self.assertEqual(sent[0]["filename"], MAGNET)
            self.assertEqual(sent[0]["incomplete-dir"],
                             self.root.p("/volume1/Download/.incomplete"))
            self.assertEqual(sent[0]["download-dir"], self.root.p("/volume1/Download"))
            self.assertFalse(os.path.exists(sent[1]["filename"]), "the fetched file is removed")
            self.assertEqual(reply["torrent_list"], [])
            if attempt == 0:
                self.assertEqual(reply["error_url"], [])
            else:
                # The daemon knows the magnet link's torrent already.
                duplicate = reply["error_url"][0]
                self.assertEqual((duplicate["name"], duplicate["error"]), (MAGNET, 5044))
                self.assertTrue(duplicate["exist_name"])
        self.assertEqual(self.stored(), [])

    def test_folder_and_parameters(self):
        cases = [
            ({"save_to": "/Download/none"}, 5005, "dir not exist"),
            ({"save_to": "/Public"}, 5613, "can't access folder"),
            ({"url": None}, 5303, "url"),
            ({"auth_account": None}, 5303, "auth_account"),
            ({"auth_password": None}, 5303, "auth_password"),
            ({"save_to": None}, 5303, "save_to"),
        ]
        for params, code, message in cases:
            fields = {"url": "http://127.0.0.1:1/a.iso", "auth_account": "", "auth_password": "",
                      "save_to": "/Download"}
            fields.update(params)
            fields = {k: v for k, v in fields.items() if v is not None}
            reply = self.envelope(self.call("download-add", "bob", fields, post=True))
            self.assertEqual(reply, {"success": False, "error_code": code,
                                     "error_msg": message}, params)
        self.assertEqual(self.stored(), [])


class DownloadRequestTest(webapi.WebApiCase):

    def states(self):
        doc = naskit.read_json(self.root.p(webapi.CURL_STORE), {})
        return {t["id"]: (t["status"], t.get("delete-mode")) for t in doc["download-tasks"]}

    def test_start_stop_delete(self):
        tasks = [task(1, "alice", "a", status=0), task(2, "bob", "b", status=0),
                 task(3, "alice", "c", status=1)]
        cases = [  # (user, act, params, states after)
            ("alice", "download-start", {"id": "1,2"},
             {1: (2, None), 2: (0, None), 3: (1, None)}),
            ("alice", "download-stop", {"id": "2,3"},
             {1: (0, None), 2: (0, None), 3: (0, None)}),
            ("bob", "download-delete", {"id": "1,3", "mode": "true"},
             {1: (0, None), 2: (0, None), 3: (1, None)}),
            ("alice", "download-delete", {"id": "3", "mode": "true"},
             {1: (0, None), 2: (0, None), 3: (4, 1)}),
            ("admin", "download-delete", {"id": "1,2", "mode": "false"},
             {1: (4, 0), 2: (4, 0), 3: (1, None)}),
            ("admin", "download-start", {"id": "2,9"},
             {1: (0, None), 2: (2, None), 3: (1, None)}),
        ]
        for user, act, params, after in cases:
            self.set_tasks([dict(t) for t in tasks])
            self.assertEqual(self.act(act, user, **params), {"success": True}, (user, act))
            self.assertEqual(self.states(), after, (user, act, params))
        self.set_tasks([dict(t) for t in tasks])
        failures = [
            ("download-delete", {"id": "1"}, 5302, "mode"),
            ("download-delete", {"id": "1", "mode": "perhaps"}, 5302, "mode"),
            ("download-start", {}, 5303, "id"),
            ("download-stop", {"id": "1;2"}, 5303, "id"),
            ("download-delete", {"mode": "true"}, 5303, "id"),
        ]
        for act, params, code, message in failures:
            self.assertEqual(self.act(act, "alice", **params),
                             {"success": False, "error_code": code, "error_msg": message}, act)
        self.assertEqual(self.states(), {1: (0, None), 2: (0, None), 3: (1, None)})

    def test_the_store_is_its_owners_alone(self):
        # The store holds the tasks' passwords: one left readable by everyone is made the
        # owner's alone by the next request that saves it, its tasks kept.
        store = self.root.p(webapi.CURL_STORE)
        for act, params in [("download-start", {"id": "1"}), ("download-stop", {"id": "1"}),
                            ("download-delete", {"id": "1", "mode": "false"})]:
            with self.subTest(act=act):
                self.set_tasks([task(1, "alice", "a", status=0, **{"auth-passwd": "secret"})])
                os.chmod(store, 0o644)
                self.assertEqual(self.act(act, "alice", **params), {"success": True})
                self.assertEqual(stat.S_IMODE(os.stat(store).st_mode), 0o600)
                tasks = naskit.read_json(store, {})["download-tasks"]
                self.assertEqual([t["auth-passwd"] for t in tasks], ["secret"])


if __name__ == "__main__":
    webapi.run_isolated()
