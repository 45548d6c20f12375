"""download-add and the HTTP/FTP task requests end to end: taskcgi under lighttpd starts the real
torrent daemon (corvexd) on demand, the service daemon (tvk-daemon) runs the HTTP/FTP tasks with
its download manager, and the links point at lighttpd and at an FTP server (pyftpdlib) with an
anonymous and a private folder. Checked are what corvexd holds (torrent-get), the task store and
the files the manager wrote, not only the replies."""

import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "corvexd"))
sys.path.insert(0, os.path.join(HERE, "..", "httpftp"))

import corvexd_test  # noqa: E402
import httpftp  # noqa: E402
import naskit  # noqa: E402
import webapi  # noqa: E402
from add_test import MAGNET  # noqa: E402
from download_test import B64, DownloadCase  # noqa: E402
from webapi_test import OnCorvexd  # noqa: E402

DOWNLOAD = "/volume1/Download"
SERVICE = naskit.APP_DIR + "/bin/tvk-daemon"


class Rpc(corvexd_test.Daemon):
    """RPC calls to the running corvexd (it was started by taskcgi, not by this object)."""

    def __init__(self):  # pylint: disable=super-init-not-called
        self.session_id = ""


class RootStore(httpftp.Nas):
    """The HTTP/FTP store and the app settings of an existing root."""

    def __init__(self, root):  # pylint: disable=super-init-not-called
        self.root = root


class DownloadRoadTest(OnCorvexd, DownloadCase):

    def setUp(self):
        super().setUp()
        self.nas = RootStore(self.root)
        self.nas.settings(limit_kib=0)
        self.public = os.path.join(self.work, "ftp-public")
        self.private = os.path.join(self.work, "ftp-private")
        os.makedirs(self.public)
        os.makedirs(self.private)
        self.ftp_log = os.path.join(self.work, "ftp-commands.log")
        self.ftp_port = naskit.free_port()
        ftp = httpftp.start_server(
            ["/usr/bin/python3", os.path.join(HERE, "ftp_site.py"), str(self.ftp_port),
             self.public, self.private, self.ftp_log], self.ftp_port)
        self.addCleanup(httpftp.stop_server, ftp)

    def run_service(self):
        """The service daemon in the foreground: its one-second pass runs the download manager.
        (No watch-folder daemon is installed: it logs that and goes on.)"""
        program = self.root.p(SERVICE)
        shutil.copy(naskit.build_path("daemons/service/tvk-daemon"), program)
        service = naskit.Program(self.root, [program, "-debug"], stdin=subprocess.DEVNULL)
        service.start()
        # It ends by itself on SIGTERM, not by a signal (a crash, or the kill after the bound).
        self.addCleanup(lambda: self.assertGreaterEqual(service.stop(timeout=60), 0))

    def serve(self, folder, name, size, seed):
        """A file of random bytes under folder; its content."""
        httpftp.write_random(os.path.join(folder, name), size, seed)
        return httpftp.read(os.path.join(folder, name))

    def held(self):
        """What corvexd holds: name to (owner, data folder)."""
        torrents = Rpc().call("torrent-get", fields=["name", "user-name", "downloadDir"])
        return {t["name"]: (t["user-name"], t["downloadDir"])
                for t in torrents["arguments"]["torrents"]}

    def downloaded(self, name):
        path = self.root.p(DOWNLOAD + "/" + name)
        return httpftp.read(path), os.stat(path).st_uid

    def test_links_reach_corvexd_the_store_and_the_manager(self):
        url = self.server.url
        ftp = f"ftp://127.0.0.1:{self.ftp_port}"
        web = {name: self.serve(self.served, name, 40_000 + n, n) for n, name in enumerate(
            ["page.bin", "thunder.bin", "flashget.bin", "qqdl.bin", "ed2k.bin"])}
        anonymous = self.serve(self.public, "anon.bin", 30_000, 10)
        private = self.serve(self.private, "private.bin", 20_000, 11)
        _, data = self.torrent_file("road", [("a.bin", 1000), ("b.bin", 30)])
        with open(os.path.join(self.served, "road.torrent"), "wb") as f:
            f.write(data)
        with open(os.path.join(self.served, "page.html"), "w", encoding="utf-8") as f:
            f.write("<html><body>no torrent</body></html>")

        # Alice, links of every kind, each fetched as a possible .torrent and added at once.
        # The ftp link's fetch logs in as "acc" and is refused: it becomes a task, anonymous.
        cases = [  # (link, what the store holds for it: url and credentials, or the error)
            (url("page.bin"), (url("page.bin"), "acc", "pw")),
            (f"{ftp}/anon.bin", (f"{ftp}/anon.bin", "anonymous", "anonymous")),
            # Not fetched (ftps is no scheme of torrent-add): a task with the given account.
            (f"ftps://127.0.0.1:{self.ftp_port}/anon.bin",
             (f"ftps://127.0.0.1:{self.ftp_port}/anon.bin", "acc", "pw")),
            ("thunder://" + B64("AA" + url("thunder.bin") + "ZZ"),
             (url("thunder.bin"), "acc", "pw")),
            ("Flashget://" + B64("[FLASHGET]" + url("flashget.bin") + "[FLASHGET]"),
             (url("flashget.bin"), "acc", "pw")),
            ("qqdl://" + B64(url("qqdl.bin")), (url("qqdl.bin"), "acc", "pw")),
            (f"ed2k://|file|e.bin|40004|0123456789abcdef|s={url('ed2k.bin')}|/",
             (url("ed2k.bin"), "acc", "pw")),
            ("ed2k://|file|e.bin|40004|0123456789abcdef|/", 5041),
            ("thunder://" + B64("ZZ" + url("thunder.bin") + "ZZ"), 5041),
            ("qqdl://" + B64("file:///etc/passwd"), 5041),
            (MAGNET, None),
            (url("road.torrent"), None),
        ]
        reply = self.download_add("alice", [link for link, _ in cases],
                                  show_dialog_enabled="false")
        self.assertEqual(reply, {"torrent_list": [], "success": True, "error_url": [
            {"name": link, "error": want} for link, want in cases if isinstance(want, int)]})
        alice_tasks = [want + ("alice", "/Download", 2) for _, want in cases
                       if isinstance(want, tuple)]
        # Fetches end in any order, and so their tasks are stored.
        self.assertEqual(sorted(self.stored()), sorted(alice_tasks))
        folder = self.root.p(DOWNLOAD)
        self.assertEqual(self.held(), {"linux": ("alice", folder), "road": ("alice", folder)})
        self.assertEqual(self.uploads(), [], "the fetched .torrent is removed once added")

        # Bob, with the dialog: the magnet link and the parsed torrent are offered, nothing is
        # added; the HTML page becomes his task.
        reply = self.download_add("bob", [MAGNET, url("road.torrent"), url("page.html")])
        self.assertEqual(reply["error_url"], [])
        self.assertEqual(reply["torrent_list"][0], {"url": MAGNET})
        offered = reply["torrent_list"][1]
        self.assertEqual((offered["name"], offered["total_size"],
                          sorted(f["file_name"] for f in offered["files"])),
                         ("road", "1.01 KB", ["road/a.bin", "road/b.bin"]))
        self.assertEqual(len(reply["torrent_list"]), 2)
        self.assertEqual([os.path.join(self.root.p(webapi.UPLOADS), name)
                          for name in self.uploads()], [offered["torrent"]])
        self.assertEqual(self.held(), {"linux": ("alice", folder), "road": ("alice", folder)})

        # Bob again without the dialog: both are duplicates, named as corvexd names them.
        reply = self.download_add("bob", [MAGNET, url("road.torrent")],
                                  show_dialog_enabled="false")
        self.assertEqual(reply, {"torrent_list": [], "success": True, "error_url": [
            {"name": MAGNET, "exist_name": "linux", "error": 5044},
            {"name": url("road.torrent"), "exist_name": "road", "error": 5044}]})
        self.assertEqual(self.held(), {"linux": ("alice", folder), "road": ("alice", folder)})

        # Alice's private ftp link with her credentials (auth_enabled), not fetched.
        reply = self.download_add("alice", [f"{ftp}/private.bin"], auth_account="ftpuser",
                                  auth_password="ftppw", auth_enabled="true",
                                  auto_torrent_enabled="false")
        self.assertEqual(reply, {"torrent_list": [], "error_url": [], "success": True})
        self.assertEqual(sorted(self.stored()), sorted(alice_tasks + [
            (url("page.html"), "acc", "pw", "bob", "/Download", 2),
            (f"{ftp}/private.bin", "ftpuser", "ftppw", "alice", "/Download", 2)]))

        # The manager runs every task: each file arrives whole, owned by the task's owner.
        # anon.bin is only in the anonymous folder, private.bin only in ftpuser's. The ftps
        # task reaches it too, and fails: the FTP server speaks no TLS.
        store = self.nas.store()
        secure = [i for i, t in store.items() if t["url"].startswith("ftps://")]
        self.run_service()
        self.nas.wait_status([i for i in store if i not in secure], {3}, timeout=120)
        self.nas.wait_status(secure, {-1})
        alice, bob = 1001, 1002
        for name, content in web.items():
            self.assertEqual(self.downloaded(name), (content, alice), name)
        self.assertEqual(self.downloaded("anon.bin"), (anonymous, alice))
        self.assertEqual(self.downloaded("private.bin"), (private, alice))
        self.assertEqual(self.downloaded("page.html")[1], bob)
        with open(self.ftp_log, encoding="utf-8") as f:
            logins = {line.strip() for line in f if line.startswith("USER ")}
        self.assertEqual(logins, {"USER acc", "USER anonymous", "USER ftpuser"})

    def test_start_stop_and_delete_reach_the_manager(self):
        big = self.serve(self.served, "big.bin", 2 << 20, 1)
        small = self.serve(self.served, "small.bin", 5000, 2)
        self.nas.settings(limit_kib=32)  # slow enough to stop half way
        reply = self.download_add("alice", [self.server.url("big.bin"),
                                            self.server.url("small.bin")],
                                  auto_torrent_enabled="false")
        self.assertEqual(reply, {"torrent_list": [], "error_url": [], "success": True})
        ids = {t["url"].rsplit("/", 1)[1]: i for i, t in self.nas.store().items()}
        self.run_service()
        self.nas.wait_status([ids["small.bin"]], {3})
        big_file = self.root.p(DOWNLOAD + "/big.bin")
        self.assertTrue(naskit.wait_for(lambda: os.path.exists(big_file)
                                        and os.path.getsize(big_file) > 0, 60))

        # Bob's requests name a task that is not his: nothing changes.
        for act, params in [("download-stop", {"id": str(ids["big.bin"])}),
                            ("download-delete", {"id": str(ids["small.bin"]), "mode": "true"})]:
            self.assertEqual(self.act(act, "bob", **params), {"success": True})
        self.assertEqual({i: t["status"] for i, t in self.nas.store().items()},
                         {ids["big.bin"]: 1, ids["small.bin"]: 3})

        # Alice stops it: the manager drops the transfer and the file stops growing.
        self.assertEqual(self.act("download-stop", "alice", id=str(ids["big.bin"])),
                         {"success": True})
        sizes = []

        def settled():
            sizes.append(os.path.getsize(big_file))
            return len(sizes) > 1 and sizes[-1] == sizes[-2]
        self.assertTrue(naskit.wait_for(settled, 60, interval=1.5), sizes)
        self.assertEqual(self.nas.store()[ids["big.bin"]]["status"], 0)
        self.assertLess(sizes[-1], len(big))

        # Started again without the speed cap, it goes on where it stopped and ends whole.
        self.nas.settings(limit_kib=0)
        self.assertEqual(self.act("download-start", "alice", id=str(ids["big.bin"])),
                         {"success": True})
        self.nas.wait_status([ids["big.bin"]], {3}, timeout=120)
        self.assertEqual(httpftp.read(big_file), big)

        # Deleting with "mode" true takes the file along, with false it is kept.
        self.assertEqual(self.act("download-delete", "alice", id=str(ids["big.bin"]),
                                  mode="true"), {"success": True})
        self.assertEqual(self.act("download-delete", "alice", id=str(ids["small.bin"]),
                                  mode="false"), {"success": True})
        self.assertTrue(naskit.wait_for(lambda: self.nas.store() == {}, 60), self.nas.store())
        self.assertFalse(os.path.exists(big_file))
        self.assertEqual(self.downloaded("small.bin"), (small, 1001))
        # HTTP/FTP tasks never reach the torrent daemon: it was never started.
        self.assertTrue(self.daemon_untouched())


if __name__ == "__main__":
    webapi.run_isolated()
