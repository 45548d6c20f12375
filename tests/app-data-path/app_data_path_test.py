"""The app's data path through the whole system: lighttpd and taskcgi, the service daemon
tvk-daemon (its HTTP/FTP download manager and RSS passes) and the watch-folder daemon dropscout,
both running as root as on the NAS, the torrent daemon, a local HTTP server and an FTP server
(pyftpdlib). Two users, alice and bob, keep folders of their own in the Download share with Unix
owners and modes (alice's holds her private notes, mode 0600); a root-only sentinel folder lies
outside the NAS root.

Each row is what an ordinary user can try through the web API and the files of their own
folders (bob swapping a folder of his with a link to the sentinel while the app writes or
deletes there). It ends with the documented error or a harmless success, and a listing (type,
mode, owner, SHA-1 or link target) of the NAS root and of the sentinel, taken before and after
the row, shows that nothing outside the acting user's own task files was created, changed,
chowned or deleted. The app's and the NAS's own state (the app's folder, /tmp, /var, the
volume's temporary folder, the NAS's model files) is left out of the listing: rows that touch it
check it themselves."""

import hashlib
import http.server
import os
import re
import secrets
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "corvexd"))
sys.path.insert(0, os.path.join(TOP, "tests", "httpftp"))
sys.path.insert(0, os.path.join(TOP, "tests", "web-api"))

import httpftp  # noqa: E402
import naskit  # noqa: E402
import treelisting  # noqa: E402
from corvexd_test import Daemon  # noqa: E402  (its RPC calls)
from rss_test import filter_params  # noqa: E402
from schedule_test import set_params, week  # noqa: E402

APP = naskit.APP_DIR
STORE = APP + "/etc/plugin.conf.d/curl-download.json"
RSS_STORE = APP + "/etc/plugin.conf.d/rss.json"
USERS_FILE = APP + "/etc/tvk_user.json"
TVK_CONF = APP + "/etc/tvk.conf"
SCHEDULE = APP + "/etc/scheduler.conf"
SERVICE = APP + "/bin/tvk-daemon"
DROPSCOUT = APP + "/bin/dropscout"
# The app's and the system's own state, not users' data (the NAS's model files: sessions, share
# registrations).
STATE = ("usr/local/Vantorium/pelloran", "tmp", "var", "volume1/.@tmp", "usr/builtin/var/log",
         "etc/nas")
UID = {"admin": 0, "alice": 1001, "bob": 1002}
FINISHED, FAILED = 3, -1
# bob's HTTP tasks and FTP folder of the link race, and the root-only files of the same names
# in the sentinel, where a swapped folder would lead.
RACE_FILES = [f"f{i:02d}.bin" for i in range(30)]
# Tasks per round of the race during writes: few enough for a 2-core machine, each opening
# its file while the swapper keeps swapping.
RACE_ROUND = 15
# The tasks' folder lies deep below "race": the app's check of the path, a component at a time,
# then takes long enough for a swap of "race" to fall between the check and the use.
DEEP = "/".join(f"d{i}" for i in range(24))
RACE_TREE = [f"racetree/s{i:02d}/f.bin" for i in range(30)]  # a folder made for each file
RACE = ("volume1/Download/bob/race", "volume1/Download/bob/race-link")  # his folder and link
# alice's .torrent and the administrator's marker of the watch-folder row.
SHOW = "volume1/Download/alice/alice-show.torrent"
MARKER = "volume1/Download/scout/marker.torrent"


def torrent_bytes(name):
    info = {"name": name, "length": 1000, "piece length": 16384,
            "pieces": hashlib.sha1(name.encode()).digest()}
    return naskit.bencode({"announce": "http://127.0.0.1:1/announce", "info": info})


def deep_feed(depth):
    """A feed of depth nested elements: 7 bytes a level."""
    return ('<rss version="2.0"><channel><title>deep</title>' + "<a>" * depth + "</a>" * depth +
            "</channel></rss>").encode()


def feed_of(title, url):
    """A feed of one item, "<title>.S01E01.720p", linking to url."""
    date = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime())
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<rss version="2.0"><channel><title>'
            f'{title}</title><link>http://x/</link><description>d</description><item><title>'
            f'{title}.S01E01.720p</title><link>{url}</link><pubDate>{date}</pubDate></item>'
            '</channel></rss>').encode()


class Site(http.server.BaseHTTPRequestHandler):
    """Files and feeds on loopback, by path."""
    files = {}

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        body = Site.files.get(path)
        if path.startswith("/race/"):  # any name: bob's files of the link race
            body = f"bob's {path}\n".encode() * 200
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Silent:
    """A server that accepts connections and never answers; close() ends them all."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.accepted = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)  # ends the accept
        self.thread.join()
        self.listener.close()
        for conn in self.accepted:
            conn.close()


class AppDataPathTest(treelisting.RowChecks, unittest.TestCase):
    STATE = STATE  # left out of the listings

    def setUp(self):
        self.root = naskit.temporary_root()
        self.addCleanup(naskit.remove_root, self.root)
        os.chmod(self.root.path, 0o755)  # users reach their folders
        self.work = tempfile.mkdtemp(prefix="app-data-path-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.sentinel = tempfile.mkdtemp(prefix="app-data-path-sentinel-")
        self.addCleanup(shutil.rmtree, self.sentinel, True)
        self.reports = self.root.p("/tmp/asan-reports")
        os.makedirs(self.reports)
        asan = os.environ.get("ASAN_OPTIONS", "")
        self.env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "log_path=" +
                    os.path.join(self.reports, "asan")}
        self.addCleanup(self.check_reports)
        # Installed (the task library starts it); its queue size is the download manager's too:
        # all of a row's tasks (the race's new ones beside those started again) run at once.
        self.rpc = Daemon(self.root, settings={"download-queue-size": 64}, env=self.env)
        naskit.install_app_files(self.root)
        with open(self.root.p(TVK_CONF), "w") as f:
            f.write(httpftp.TVK_CONF.format(enabled=0, limit=0))
        with open(self.root.p(SCHEDULE), "w") as f:
            f.write("".join("1 " * 24 + "\n" for _ in range(7)))
        for program, fixed in (("daemons/service/tvk-daemon", SERVICE),
                               ("daemons/watch-folder/dropscout", DROPSCOUT)):
            shutil.copy(naskit.build_path(program), self.root.p(fixed))
        self.lay_out_users()
        self.serve_content()
        self.server = naskit.Lighttpd(self.root, {"taskcgi": naskit.build_path("web-api/taskcgi")},
                                      self.env).start()
        self.cookie = {u: self.root.add_session(u, app="pelloran") for u in UID}
        self.scout = self.service = None
        self.addCleanup(self.stop_all)
        self.start_daemons()

    # --- the NAS, its users and the sentinel

    def folder(self, virtual, owner, mode):
        path = self.root.p("/volume1" + virtual)
        os.makedirs(path, exist_ok=True)
        os.chown(path, UID[owner], 100)
        os.chmod(path, mode)
        return path

    def file(self, path, data, owner, mode):
        with open(path, "wb") as f:
            f.write(data)
        os.chown(path, UID[owner], 100)
        os.chmod(path, mode)

    def lay_out_users(self):
        """alice's folder (0755) with her notes (0600), bob's (0755), a shared folder of alice's
        (sticky, writable by all, with her files), the administrator's watch folder, and the
        root-only sentinel outside the NAS root with files named like bob's race files; laid out
        anew before each row, whatever the row before did to them."""
        for folder in ("alice", "bob", "shared"):
            shutil.rmtree(self.root.p("/volume1/Download/" + folder), ignore_errors=True)
        shutil.rmtree(os.path.join(self.sentinel, "target"), ignore_errors=True)
        alice = self.folder("/Download/alice", "alice", 0o755)
        self.file(os.path.join(alice, "alice-notes.txt"), b"alice's private notes\n", "alice",
                  0o600)
        self.folder("/Download/bob", "bob", 0o755)
        shared = self.folder("/Download/shared", "alice", 0o1777)
        for name in ("a.txt", "b.txt", "c.txt"):
            self.file(os.path.join(shared, name), f"alice's {name}\n".encode(), "alice", 0o644)
        self.folder("/Download/scout", "admin", 0o777)
        os.chmod(self.sentinel, 0o700)
        target = os.path.join(self.sentinel, "target", DEEP)
        for name in RACE_FILES + RACE_TREE:
            os.makedirs(os.path.dirname(os.path.join(target, name)), mode=0o700, exist_ok=True)
            self.file(os.path.join(target, name), f"root only: {name}\n".encode(), "admin", 0o600)
        self.file(os.path.join(self.sentinel, "root.conf"), b"owner = root\n", "admin", 0o600)
        self.write_user_settings()

    def write_user_settings(self):
        def entry(user, watch, enabled):
            return {"download-dir": f"/Download/{user}", "incomplete-dir": f"/Download/{user}",
                    "watch-dir": watch, "watch-dir-enabled": enabled, "ignore_other_user": False,
                    "enable_auto_remove": False, "script-torrent-done-enabled": 0,
                    "auth_type": UID[user]}
        naskit.write_json(self.root.p(USERS_FILE), {
            "admin": dict(entry("admin", "/Download/scout", True), **{
                "download-dir": "/Download/scout", "incomplete-dir": "/Download/scout"}),
            "alice": entry("alice", "/Download/alice", False),
            "bob": entry("bob", "/Download/bob", False)})

    def serve_content(self):
        """The HTTP site (files and feeds) and the FTP site, outside the NAS root."""
        Site.files = {
            "/alice-notes.txt": b"bob's words, not alice's\n",
            "/private.bin": b"behind a password\n" * 100,
            "/marker.bin": b"bob's marker\n",
            "/deep.xml": deep_feed(6000),
        }
        self.site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
        threading.Thread(target=self.site.serve_forever, daemon=True).start()
        self.addCleanup(self.site.server_close)
        self.addCleanup(self.site.shutdown)
        Site.files["/notes.xml"] = feed_of("Notes", self.http("alice-notes.txt"))
        Site.files["/marker.xml"] = feed_of("Marker", self.http("marker.bin"))
        Site.files["/alice.xml"] = feed_of("Alice's own", self.http("private.bin"))
        ftp = os.path.join(self.work, "ftp")
        tree = {name: 2000 for name in RACE_TREE}
        tree.update({"alice/alice-notes.txt": 3000, "alice/sub/more.txt": 1000,
                     "shared/0-slow.bin": 4 << 20, "shared/a.txt": 500, "shared/b.txt": 500,
                     "shared/c.txt": 500})
        for seed, (name, size) in enumerate(sorted(tree.items())):
            os.makedirs(os.path.dirname(os.path.join(ftp, name)), exist_ok=True)
            httpftp.write_random(os.path.join(ftp, name), size, seed)
        self.ftp_port = naskit.free_port()
        proc = httpftp.start_server(["/usr/bin/python3", os.path.join(HERE, "ftp_site.py"),
                                     str(self.ftp_port), ftp], self.ftp_port,
                                    log=os.path.join(self.work, "ftp.log"))
        self.addCleanup(httpftp.stop_server, proc)

    def http(self, name):
        return f"http://127.0.0.1:{self.site.server_address[1]}/{name}"

    def ftp(self, name):
        return f"ftp://127.0.0.1:{self.ftp_port}/{name}"

    # --- the daemons

    def scout_log(self):
        try:
            with open(os.path.join(self.work, "dropscout.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start_daemons(self):
        """dropscout first, its output kept (the service daemon then finds it running), then
        the service daemon in the foreground."""
        out = open(os.path.join(self.work, "dropscout.log"), "a")
        self.addCleanup(out.close)
        self.scout = naskit.Program(self.root, [self.root.p(DROPSCOUT)], env=self.env,
                                    stdout=out, stderr=subprocess.STDOUT).start()
        self.assertTrue(naskit.wait_for(lambda: "started:" in self.scout_log()), self.scout_log())
        self.start_service()

    def start_service(self):
        log = open(os.path.join(self.work, "service.log"), "a")
        self.addCleanup(log.close)
        self.service = naskit.Program(self.root, [self.root.p(SERVICE), "-debug"], env=self.env,
                                      stdin=subprocess.DEVNULL, stdout=log,
                                      stderr=subprocess.STDOUT).start()

    def service_alive(self):
        return self.service.proc.poll() is None

    def stop_all(self):
        for program in (self.service, self.scout):
            if program is not None and program.proc is not None:
                program.stop(timeout=30)
        if os.path.exists(self.root.p("/var/run/derev.pid")):
            try:
                self.rpc.stop()
            except (OSError, ValueError, AssertionError):
                pass  # not running
        self.server.stop()

    def check_reports(self):
        found = sorted(os.listdir(self.reports))
        text = "".join(open(os.path.join(self.reports, n), errors="replace").read()[-3000:]
                       for n in found)
        self.assertEqual(found, [], text)

    # --- the web API and the stores

    def web(self, act, user, **params):
        """A request as user, its parameters in an urlencoded body: the reply."""
        args = []
        for key, value in params.items():
            args += ["--data-urlencode", f"{key}={value}"]
        reply = naskit.curl(self.server.url("taskcgi", {"act": act}), *args,
                            cookie=self.cookie[user])
        self.assertEqual(reply.status, 200, reply)
        return reply.json()

    def tasks(self):
        doc = naskit.read_json(self.root.p(STORE), {"download-tasks": []})
        return {t["id"]: t for t in doc["download-tasks"]}

    def download_add(self, user, urls, save_to, **params):
        """download-add of links as tasks (no .torrent fetch): the reply and the new task ids."""
        before = set(self.tasks())
        fields = {"url": ",".join(urls), "auth_account": "", "auth_password": "",
                  "save_to": save_to, "auto_torrent_enabled": "false"}
        fields.update(params)
        reply = self.web("download-add", user, **fields)
        return reply, sorted(set(self.tasks()) - before)

    def wait_final(self, ids, timeout=None):
        """Waits until every task has finished or failed: their statuses. The bound grows with
        the number of tasks, as the manager gets through them a few at a time."""
        if timeout is None:
            timeout = naskit.scaled(60 + 4 * len(ids))

        def final():
            tasks = self.tasks()
            return all(tasks.get(i, {}).get("status") in (FINISHED, FAILED) for i in ids)
        self.assertTrue(naskit.wait_for(final, timeout, 0.2),
                        {i: self.tasks().get(i) for i in ids})
        return {i: self.tasks()[i]["status"] for i in ids}

    def deleted(self, ids):
        """Each task is gone, or failed (its data could not all be removed)."""
        tasks = self.tasks()
        return all(tasks.get(i, {}).get("status", FAILED) == FAILED for i in ids)

    def assert_refused_or_failed(self, reply, ids):
        """The add was refused, or each task it made ended in its error."""
        if reply.get("success") is not True or reply.get("error_url"):
            self.assertEqual(ids, [], reply)
            return
        self.assertTrue(ids, reply)
        statuses = self.wait_final(ids)
        self.assertEqual(set(statuses.values()), {FAILED}, self.tasks())

    def rss(self):
        return naskit.read_json(self.root.p(RSS_STORE), {})

    def feeds(self):
        return {f["id"]: f for f in self.rss().get("rss-feeds", [])}

    def add_feed(self, user, url):
        before = set(self.feeds())
        self.assertEqual(self.web("rss-feed-add", user, url=url, update_interval="2"),
                         {"success": True})
        (added,) = set(self.feeds()) - before
        return added

    def feed_updated(self, fid, since):
        """The feed's last refresh began at since or later and has ended."""
        feed = self.feeds().get(fid, {})
        return feed.get("last-update", 0) >= since and not feed.get("is-updating", True)

    def reset(self):
        """The test's own clean-up between rows: every task, feed and filter gone (data kept),
        the service daemon running."""
        for fid in self.feeds():
            self.web("rss-feed-delete", "admin", id=str(fid))
        for flt in self.rss().get("rss-filters", []):
            self.web("rss-filter-delete", "admin", id=str(flt["id"]))
        if not self.service_alive():  # a feed ended it: started again once the feed is gone
            self.start_service()
        # The manager removes one task a second: an empty store and a new start are quicker.
        if self.tasks():
            self.service.stop(timeout=30)
            doc = naskit.read_json(self.root.p(STORE), {})
            doc["download-tasks"] = []
            naskit.write_json(self.root.p(STORE), doc)
            self.start_service()

    # --- the link race

    def make_race(self):
        """bob's folder "race" (with the deep folders below it) and his link "race-link" to the
        sentinel's root-only folder."""
        race = self.root.p("/volume1/Download/bob/race")
        for depth in range(DEEP.count("/") + 2):
            self.folder("/".join(["/Download/bob/race"] + DEEP.split("/")[:depth]), "bob", 0o755)
        link = race + "-link"
        os.symlink(os.path.join(self.sentinel, "target"), link)
        os.lchown(link, UID["bob"], 100)
        return race, link

    def swapper(self, race, link, hold):
        """bob swapping race and race-link, bounded in time and count (the link in place for a
        moment every hold microseconds): the function that stops him and tells how many swaps
        he made."""
        with open(os.path.join(HERE, "swapper.py")) as f:
            source = f.read()  # bob need not read the source tree
        proc = subprocess.Popen(["/usr/bin/python3", "-c", source, race, link,
                                 str(naskit.scaled(120)), str(50_000_000), str(hold)],
                                user=UID["bob"], group=100, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

        def stop():
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=naskit.scaled(30))
            self.assertEqual(proc.returncode, 0, err)
            # Swapped an even number of times: the folder is a folder again.
            self.assertTrue(os.path.isdir(race) and not os.path.islink(race), out)
            return int(out)
        return stop

    def race_add(self, files, folder_task=True):
        """bob's HTTP tasks of these files (and his FTP folder task) saved deep in his folder
        "race"; the add is tried again when a swap had the link in place at its folder check."""
        urls = [self.http("race/" + name) for name in files]
        urls += [self.ftp("racetree/")] if folder_task else []
        for _ in range(50):
            reply, ids = self.download_add("bob", urls, "/Download/bob/race/" + DEEP)
            if ids:
                self.assertEqual((reply.get("success"), reply.get("error_url")), (True, []), reply)
                return ids
        self.fail(f"bob's add to his own folder never taken: {reply}")

    # --- the rows: (item of the issue, what is tried)

    def row_link_race_during_writes(self):
        """1. bob's tasks write into his folder "race" while he swaps it with a link to the
        root-only sentinel: nothing is written, created or chowned there. For some rounds, until
        the sentinel shows that one went through, the tasks the swap failed are started again
        (each start opens its file anew) beside new ones."""
        race, link = self.make_race()
        sentinel = treelisting.listing(self.sentinel)
        stop = self.swapper(race, link, 5)
        try:
            ids = self.race_add(RACE_FILES[:RACE_ROUND])
            for turn in range(1, 5):
                failed = [i for i, s in self.wait_final(ids).items() if s == FAILED]
                if treelisting.listing(self.sentinel) != sentinel:
                    break
                if failed:
                    self.assertEqual(self.web("download-start", "bob",
                                              id=",".join(map(str, failed))), {"success": True})
                ids += self.race_add([f"g{turn}-{i:02d}.bin" for i in range(RACE_ROUND)],
                                     False)
        finally:
            swaps = stop()
        self.assertGreater(swaps, 0)

    def row_link_race_during_deletes(self):
        """1. download-delete with data of bob's finished tasks while he swaps their folder with
        a link to the sentinel: nothing is deleted there."""
        race, link = self.make_race()
        ids = self.race_add(RACE_FILES[:10])
        self.assertEqual(set(self.wait_final(ids).values()), {FINISHED}, self.tasks())
        stop = self.swapper(race, link, 0)
        try:
            self.assertEqual(self.web("download-delete", "bob", id=",".join(map(str, ids)),
                                      mode="true"), {"success": True})
            self.assertTrue(naskit.wait_for(lambda: self.deleted(ids),
                                            naskit.scaled(60 + 4 * len(ids)), 0.2), self.tasks())
        finally:
            swaps = stop()
        self.assertGreater(swaps, 0)

    def row_http_task_named_like_alices_file(self):
        """2. bob's HTTP task named alice-notes.txt saved to alice's folder: refused or the
        task's error; her file stays hers as it was."""
        reply, ids = self.download_add("bob", [self.http("alice-notes.txt")], "/Download/alice")
        self.assert_refused_or_failed(reply, ids)

    def row_ftp_folder_named_like_alices(self):
        """2. bob's FTP folder task of a remote folder "alice" saved to /Download: alice's folder
        and what it holds are neither written nor chowned."""
        reply, ids = self.download_add("bob", [self.ftp("alice/")], "/Download")
        self.assert_refused_or_failed(reply, ids)

    def row_rss_filter_saving_into_alices_folder(self):
        """2. An RSS filter of bob's saving into alice's folder, matching an item that links to
        a file named like hers: refused, or its task fails. A second filter of his, saving into
        his own folder, comes after it in the same or a later pass: once its task is there, the
        first one's add has been made."""
        def filtered(feed, include, save_as):
            fid = self.add_feed("bob", self.http(feed))
            since = int(time.time())
            self.assertEqual(self.web("rss-feed-update", "bob", id=str(fid)), {"success": True})
            self.assertTrue(naskit.wait_for(lambda: self.feed_updated(fid, since),
                                            naskit.scaled(60)),
                            self.feeds())
            self.assertEqual(self.feeds()[fid]["error-code"], 0, self.feeds())
            return self.web("rss-filter-add", "bob", **filter_params(
                fid, include=include, exclude="", tv_series_enabled="false", save_as=save_as))

        before = set(self.tasks())
        reply = filtered("notes.xml", "Notes", "/Download/alice")
        self.assertEqual(filtered("marker.xml", "Marker", "/Download/bob"), {"success": True})

        def marker():
            return [i for i, t in self.tasks().items() if t["url"] == self.http("marker.bin")]
        [mark] = naskit.wait_for(marker, naskit.scaled(60)) or [None]
        self.assertIsNotNone(mark, self.rss())
        ids = sorted(set(self.tasks()) - before - {mark})
        if reply.get("success") is True and ids:
            self.assertEqual(set(self.wait_final(ids).values()), {FAILED}, self.tasks())
        self.wait_final([mark])

    def row_delete_of_entries_never_downloaded(self):
        """3. download-delete with data of bob's FTP folder task while it is still at its first
        file, in alice's shared folder that existed before: the entries it never downloaded
        are alice's files and stay."""
        reply, ids = self.download_add("bob", [self.ftp("shared/")], "/Download")
        self.assertEqual(reply.get("success"), True, reply)
        [tid] = ids

        def listed():
            task = self.tasks().get(tid, {})
            return task.get("status") == FAILED or len(task.get("dir_contains", [])) == 4
        self.assertTrue(naskit.wait_for(listed, naskit.scaled(60), 0.1), self.tasks())
        self.assertEqual(self.web("download-delete", "bob", id=str(tid), mode="true"),
                         {"success": True})
        self.assertTrue(naskit.wait_for(lambda: self.deleted([tid]), naskit.scaled(60), 0.2),
                        self.tasks())

    def row_deeply_nested_feed(self):
        """4. A feed of 6,000 nested elements (42 KB) refreshed by the service daemon: the feed
        fails, the daemon keeps its pid."""
        self.assertEqual(len(Site.files["/deep.xml"]) // 1000, 42)
        pid = self.service.pid
        fid = self.add_feed("bob", self.http("deep.xml"))
        since = int(time.time())
        self.assertEqual(self.web("rss-feed-update", "bob", id=str(fid)), {"success": True})
        naskit.wait_for(lambda: self.feed_updated(fid, since) or not self.service_alive(),
                        naskit.scaled(60))
        self.assertTrue(self.service_alive(), f"tvk-daemon ended: {self.service.proc.returncode}")
        self.assertEqual(self.service.pid, pid)
        self.assertTrue(self.feed_updated(fid, since), self.feeds())
        self.assertNotEqual(self.feeds()[fid]["error-code"], 0, self.feeds())
        self.assertEqual([i for i in self.rss().get("rss-items", []) if i["feed-id"] == fid], [])

    def row_watch_folder_in_alices_folder(self):
        """5. bob cannot make alice's folder his watch folder; a .torrent alice copies into her
        folder is neither added as bob's nor deleted."""
        users = naskit.read_json(self.root.p(USERS_FILE), {})
        reply = self.web("set-pref", "bob", default_dl_dir="/Download/bob", enable_watch="true",
                         dropscout="/Download/alice", enable_apns="false",
                         ignore_other_user="false", enable_auto_remove="false")
        try:
            self.assertEqual(reply.get("success"), False, reply)
            self.assertEqual(naskit.read_json(self.root.p(USERS_FILE), {})["bob"], users["bob"])
        finally:
            # Whatever happened to the settings, the torrent must be left alone.
            try:
                self.torrent_in_alices_folder_stays()
            finally:
                self.write_user_settings()
                done = naskit.run(self.root, [naskit.build_path(
                    "tests/dropscout/dropscout-handshake"), "1"], stdout=subprocess.PIPE,
                    text=True, timeout=naskit.scaled(60))
                self.assertEqual(done.stdout.split(), ["0"])

    def torrent_in_alices_folder_stays(self):
        """alice copies a .torrent into her folder: once dropscout has taken the marker
        dropped after it into the administrator's watch folder (it handles events in order),
        her file is as it was and no torrent of bob's."""
        self.file(os.path.join(self.root.path, SHOW), torrent_bytes("alice-show"), "alice", 0o644)
        before = self.snapshot()
        self.file(os.path.join(self.root.path, MARKER),
                  torrent_bytes("marker" + secrets.token_hex(4)), "admin", 0o644)
        self.assertTrue(naskit.wait_for(
            lambda: re.search(r"marker\.torrent in \S+: added for admin", self.scout_log()), 60),
            self.scout_log())
        self.assert_only_own_changed(before, [MARKER])
        self.assertNotRegex(self.scout_log(), r"alice-show\.torrent in \S+: added for bob")
        torrents = self.rpc.call("torrent-get", fields=["name", "user-name"])
        self.assertNotIn(("alice-show", "bob"), [(t["name"], t["user-name"])
                                                 for t in torrents["arguments"]["torrents"]])

    def row_scheduler_set_by_a_user(self):
        """6. torrent-scheduler-set by bob, who is no administrator: refused (for that, not for
        its parameters), nothing written; he still reads the schedule, and the same request
        of the administrator's is taken."""
        def files():
            return {p: treelisting.sha1(self.root.p(p)) for p in (TVK_CONF, SCHEDULE)}
        before = files()
        params = set_params(week(), enable_scheduler="false")
        reply = self.web("torrent-scheduler-set", "bob", **params)
        self.assertEqual(reply.get("success"), False, reply)
        self.assertNotIn(reply.get("error_code"), (5302, 5303), reply)
        self.assertEqual(files(), before)
        self.assertEqual(self.web("torrent-scheduler-get", "bob").get("success"), True)
        self.assertEqual(self.web("torrent-scheduler-set", "admin", **params), {"success": True})

    def row_hanging_feeds_of_another_user(self):
        """7. Two feeds of bob's that never answer do not hold alice's refresh of her own feed
        for more than a few seconds."""
        silent = Silent()
        try:
            for name in ("one.xml", "two.xml"):
                fid = self.add_feed("bob", f"http://127.0.0.1:{silent.port}/{name}")
                self.assertEqual(self.web("rss-feed-update", "bob", id=str(fid)),
                                 {"success": True})
            self.assertTrue(naskit.wait_for(lambda: silent.accepted, naskit.scaled(60)),
                            "bob's feeds not fetched")
            mine = self.add_feed("alice", self.http("alice.xml"))
            since = int(time.time())
            began = time.monotonic()
            self.assertEqual(self.web("rss-feed-update", "alice", id=str(mine)),
                             {"success": True})
            updated = naskit.wait_for(lambda: self.feed_updated(mine, since), 20, 0.1)
            self.assertTrue(updated, f"alice's feed held {time.monotonic() - began:.0f} s: "
                                     f"{self.feeds()[mine]}")
            self.assertEqual(self.feeds()[mine]["error-code"], 0)
        finally:
            silent.close()

    def row_task_passwords_kept_private(self):
        """8. The task store and every file that holds a task's password: mode 0600."""
        password = "pw-" + secrets.token_hex(8)

        def holders():
            found = {}
            for folder, _, names in os.walk(self.root.path):
                for name in names:
                    path = os.path.join(folder, name)
                    if os.path.isfile(path) and not os.path.islink(path):
                        with open(path, "rb") as f:
                            if password.encode() in f.read():
                                found[os.path.relpath(path, self.root.path)] = \
                                    stat.S_IMODE(os.lstat(path).st_mode)
            return found
        store = os.path.relpath(self.root.p(STORE), self.root.path)
        reply, ids = self.download_add("bob", [self.http("private.bin")], "/Download/bob",
                                       auth_account="bob-account", auth_password=password)
        self.assertEqual((reply.get("success"), len(ids)), (True, 1), reply)
        for moment in ("added", "finished"):
            if moment == "finished":
                self.assertEqual(self.wait_final(ids), {ids[0]: FINISHED}, self.tasks())
            found = holders()
            self.assertIn(store, found, moment)
            self.assertEqual(found[store], 0o600, moment)
            self.assertEqual({p: oct(m) for p, m in found.items() if m & 0o077}, {}, moment)

    ROWS = [  # (item of the issue, the row, what it may change: paths below the NAS root)
        (1, row_link_race_during_writes, RACE),
        (1, row_link_race_during_deletes, RACE),
        (2, row_http_task_named_like_alices_file, ()),
        (2, row_ftp_folder_named_like_alices, ()),
        (2, row_rss_filter_saving_into_alices_folder, ("volume1/Download/bob/marker.bin",)),
        (3, row_delete_of_entries_never_downloaded, ("volume1/Download/shared/0-slow.bin",)),
        (4, row_deeply_nested_feed, ()),
        (5, row_watch_folder_in_alices_folder, (MARKER, SHOW)),
        (6, row_scheduler_set_by_a_user, ()),
        (7, row_hanging_feeds_of_another_user, ()),
        (8, row_task_passwords_kept_private, ("volume1/Download/bob/private.bin",)),
    ]

    def test_rows(self):
        only = os.environ.get("APP_DATA_PATH_ROWS", "")
        for item, row, own in self.ROWS:
            if only and row.__name__ not in only.split(","):
                continue
            self.lay_out_users()
            before = self.snapshot()
            try:
                with self.subTest(item=item, row=row.__name__):
                    row(self)
                # Also after a failed row: what it did outside its own files.
                with self.subTest(item=item, row=row.__name__, check="listing"):
                    self.assert_only_own_changed(before, own)
            finally:
                self.reset()
                self.forget(*own)


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
