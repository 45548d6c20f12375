"""The whole system started as the run command starts it (tools/serve.sh: regsetup, the
file-handling daemon, the service daemon with the watch-folder daemon, lighttpd with taskcgi;
corvexd on demand), with seeds in the peer lab (opentracker and python3-libtorrent, as the main
road has them) and a web server on 127.0.0.1 for a feed, .torrent files and an HTTP download.
Each way in ends as finished data in the user's folder, moved out of the incomplete folder: a
.torrent file dropped into a watch folder, an RSS feed with a matching filter, an HTTP task, a
torrent added through the web API by a user whose automatic removal then takes it off the list
(its data stays). Then the printed stop command ends everything and no process of the NAS root
is left."""

import os
import re
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
for folder in ("rss", "service-daemon", "file-handling"):
    sys.path.insert(0, os.path.join(TOP, "tests", folder))

import naskit  # noqa: E402
import swarm  # noqa: E402
from daemon_test import processes_of_root  # noqa: E402
from rss_process_test import feed, item, rss  # noqa: E402
from service_test import static_web_server  # noqa: E402

APP = naskit.APP_DIR
USER_SETTINGS = APP + "/etc/tvk_user.json"
RSS_STORE = APP + "/etc/plugin.conf.d/rss.json"
SEED_RATE = 1 << 19
WEB_PORT = 8081
UIDS = {"alice": 1001, "bob": 1002}  # the kit's users


class WholeSystemTest(unittest.TestCase):
    def setUp(self):
        self.lab, self.tmp = swarm.open_lab(self.addCleanup, 256, "whole-system-")
        self.address = swarm.join_lab(self.lab)
        self.root = naskit.temporary_root()
        self.addCleanup(naskit.remove_root, self.root)
        self.reports = self.root.p("/tmp/asan-reports")
        os.makedirs(self.reports)
        self.env = dict(os.environ)
        self.env["ASAN_OPTIONS"] = (os.environ.get("ASAN_OPTIONS", "") + ":log_path=" +
                                    os.path.join(self.reports, "asan")).lstrip(":")
        self.stop_command = None
        self.addCleanup(self.check_reports)
        self.addCleanup(self.kill_leftovers)
        # Outside the NAS root: what the outside serves is not the system's.
        self.www = os.path.join(self.tmp, "www")

    # --- the system, as the run command starts it

    def serve(self):
        self.port = naskit.free_port()
        out = subprocess.run(["bash", os.path.join(TOP, "tools", "serve.sh"),
                              naskit.build_dir(), self.root.path, str(self.port)],
                             check=True, env=self.env, capture_output=True, text=True,
                             timeout=300).stdout
        print(out)
        self.cookie = {"admin": re.search(r"NAS_SID=(\w+)", out).group(1)}
        self.stop_command = re.search(r"^Stop everything: (.*)$", out, re.M).group(1)
        self.assertTrue(naskit.wait_for(lambda: naskit.port_accepts(self.port)))

    def stop(self):
        command, self.stop_command = self.stop_command, None
        subprocess.run(["bash", "-c", command], check=True, env=self.env, timeout=300,
                       stdout=subprocess.DEVNULL)

    def kill_leftovers(self):
        if self.stop_command:
            self.stop()
        for pid in processes_of_root(self.root.path):
            try:
                os.kill(pid, 9)
            except OSError:
                pass

    def check_reports(self):
        found = sorted(os.listdir(self.reports))
        text = "".join(open(os.path.join(self.reports, n), errors="replace").read()
                       for n in found)
        self.assertEqual(found, [], text)

    def users(self, settings):
        """Each user's folders under "/Download/<user>" (a watch folder "watch" in it when
        asked for), then the watch-folder daemon's reload hand-shake, as a settings change
        through the web API ends."""
        doc = {}
        for user, (auto_remove, watch) in settings.items():
            folder = f"/Download/{user}"
            for own in ("", "/.incomplete") + (("/watch",) if watch else ()):
                self.root.make_folder(f"/volume1{folder}{own}", user)
            doc[user] = {"download-dir": folder, "incomplete-dir": folder + "/.incomplete",
                         "watch-dir": folder + "/watch" if watch else folder,
                         "watch-dir-enabled": watch, "auth_type": UIDS[user],
                         "enable_auto_remove": auto_remove, "ignore_other_user": False}
            self.cookie[user] = self.root.add_session(user, app="pelloran")
        naskit.write_json(self.root.p(USER_SETTINGS), doc)
        self.assertTrue(naskit.wait_for(lambda: self.watch_pid(), 30), "no watch-folder daemon")
        ack = self.root.p("/tmp/tvk_watch.up_exit")
        if os.path.exists(ack):
            os.remove(ack)
        os.kill(self.watch_pid(), signal.SIGHUP)
        self.assertTrue(naskit.wait_for(lambda: os.path.exists(ack), 15))

    def watch_pid(self):
        try:
            with open(self.root.p("/var/run/tvk_watch.pid")) as f:
                pid = int(f.readline())
            os.kill(pid, 0)
            return pid
        except (OSError, ValueError):
            return None

    def web(self, user, act, *curl_args, **params):
        url = f"http://127.0.0.1:{self.port}/taskcgi"
        query = "&".join(f"{k}={v}" for k, v in {"act": act, **params}.items())
        reply = naskit.curl(f"{url}?{query}", *curl_args, cookie=self.cookie[user])
        self.assertEqual(reply.status, 200, reply)
        return reply.json()

    def listed(self, user, kind):
        return [r for r in self.web(user, "torrent-list")["files"] if r["type"] == kind]

    # --- what the outside provides

    def seeded(self, names):
        """opentracker and one python3-libtorrent seed a torrent each, in the lab."""
        tracker = swarm.Tracker(self.lab.add_peer("tracker"), os.path.join(self.tmp, "tracker"),
                                [])
        found = []
        for n, name in enumerate(names):
            data = swarm.make_data(os.path.join(self.tmp, f"data{n}"), name,
                                   files=[(f"{name}.part1", 700000), (f"{name}.part2", 300000)],
                                   piece_kib=64, trackers=[tracker.http_url])
            found.append(data)
        tracker.hashes = [d.info_hash for d in found]
        tracker.start()
        for n, data in enumerate(found):
            seed = swarm.Libtorrent(self.lab.add_peer(f"seed{n}"), data, seed=True,
                                    upload_limit=SEED_RATE)
            self.addCleanup(seed.stop)
            seed.start()
            self.assertTrue(naskit.wait_for(
                lambda: tracker.peers(data.info_hash) == {seed.endpoint}, 30))
        return found

    def moved_home(self, data, user):
        """The data in the user's folder, every file whole, none left in the incomplete one."""
        folder = self.root.p(f"/volume1/Download/{user}")
        return not data.mismatches(folder) and not os.path.exists(
            os.path.join(folder, ".incomplete", data.name))

    # --- the road

    def test_every_way_in_ends_in_the_user_s_folder(self):
        web = static_web_server(self, self.www, WEB_PORT)
        by_feed, by_upload, by_watch = self.seeded(["Show.S01E05.720p", "Album", "Watched"])
        self.serve()
        self.users({"bob": (False, True), "alice": (True, False)})

        # bob: a .torrent dropped into his watch folder (written as bob, as a share would). It is
        # written beside the folder and moved in whole: the watch daemon takes every file written
        # into the folder, a partly written one under another name too.
        dropped = self.root.p("/volume1/Download/bob/watch/watched.torrent")
        staged = self.root.p("/volume1/Download/bob/watched.torrent.part")
        with open(by_watch.torrent, "rb") as f, open(staged, "wb") as g:
            g.write(f.read())
        os.chown(staged, UIDS["bob"], 100)
        os.rename(staged, dropped)

        # bob: an RSS feed with a filter that matches one of its items.
        with open(by_feed.torrent, "rb") as f, \
                open(os.path.join(self.www, "show.torrent"), "wb") as g:
            g.write(f.read())
        today = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime())
        with open(os.path.join(self.www, "feed.xml"), "w") as f:
            f.write(rss([item("Show.S01E05.720p.HDTV", url=f"{web}/show.torrent", date=today),
                         item("Other.S01E05.720p.HDTV", url=f"{web}/other.torrent",
                              date=today)]))
        flt = {"id": 7, "feed-id": 1, "owner": "bob", "name": "show",
               "enable_exactly_match": 0, "time-limit": 30 * 86400, "include": ["show"],
               "exclude": [], "quality": {"720p": True, "1080p": False},
               "tv-series": {"enabled": True, "season-start": 1, "season-end": 1,
                             "episode-start": 1, "episode-end": 99},
               "check-interval": {"enabled": False, "update-interval": 0},
               "save-as": {"enabled": False, "download-dir": "/Download/bob"},
               "last-check": -1}
        naskit.write_json(self.root.p(RSS_STORE), {
            "rss-feeds": [feed(1, f"{web}/feed.xml", owner="bob")], "rss-items": [],
            "rss-filters": [flt]})

        # bob: an HTTP task through the web API.
        with open(os.path.join(self.www, "manual.pdf"), "wb") as f:
            f.write(os.urandom(600000))
        reply = self.web("bob", "download-add", url=f"{web}/manual.pdf", auth_account="",
                         auth_password="", save_to="/Download/bob", show_dialog_enabled=0)
        self.assertTrue(reply.get("success"), reply)

        # alice, whose automatic removal is on: a torrent through the web API.
        reply = self.web("alice", "torrent-add", "--form-string",
                         "download_dir=/Download/alice", "--form-string", "enable_top_queue=0",
                         "--form-string", "file_unwanted=", "-F", f"torrent=@{by_upload.torrent}")
        self.assertTrue(reply.get("success"), reply)

        self.assertTrue(naskit.wait_for(lambda: self.moved_home(by_feed, "bob"), 300),
                        (self.listed("bob", "BT"), by_feed.mismatches(
                            self.root.p("/volume1/Download/bob"))))
        self.assertTrue(naskit.wait_for(lambda: self.moved_home(by_watch, "bob"), 300),
                        (self.listed("bob", "BT"), os.listdir(os.path.dirname(dropped))))
        # The watch daemon removes the file once the torrent daemon's answer is back, which on a
        # busy machine may come after a small download has already finished.
        self.assertTrue(naskit.wait_for(lambda: not os.path.exists(dropped), 30),
                        "the dropped file is removed once added")
        names = sorted(r["name"] for r in self.listed("bob", "BT"))
        self.assertEqual(names, sorted([by_feed.name, by_watch.name]),
                         "bob's own finished torrents stay listed")

        manual = self.root.p("/volume1/Download/bob/manual.pdf")
        with open(os.path.join(self.www, "manual.pdf"), "rb") as f:
            expected = f.read()
        def downloaded():
            try:
                with open(manual, "rb") as f:
                    return f.read() == expected
            except FileNotFoundError:
                return False
        self.assertTrue(naskit.wait_for(downloaded, 120))
        self.assertTrue(naskit.wait_for(
            lambda: [r["status"] for r in self.listed("bob", "HTTP/FTP")] == ["Finished"], 60),
            self.listed("bob", "HTTP/FTP"))

        self.assertTrue(naskit.wait_for(lambda: self.moved_home(by_upload, "alice"), 300))
        self.assertTrue(naskit.wait_for(lambda: self.listed("alice", "BT") == [], 60),
                        self.listed("alice", "BT"))
        self.assertTrue(self.moved_home(by_upload, "alice"), "the data stays")

        # The printed command stops everything.
        self.stop()
        time.sleep(1)
        self.assertEqual(processes_of_root(self.root.path), [])


class RestartTest(unittest.TestCase):
    """A second run of the run command stops the first one's processes by their pid files
    before it starts its own; the stop command then leaves nothing of the NAS root running."""

    def setUp(self):
        self.root = naskit.temporary_root()
        self.addCleanup(naskit.remove_root, self.root)
        self.addCleanup(self.kill_leftovers)

    def kill_leftovers(self):
        for pid in processes_of_root(self.root.path):
            try:
                os.kill(pid, 9)
            except OSError:
                pass

    def serve(self):
        out = subprocess.run(["bash", os.path.join(TOP, "tools", "serve.sh"),
                              naskit.build_dir(), self.root.path, str(naskit.free_port())],
                             check=True, capture_output=True, text=True, timeout=300).stdout
        return re.search(r"^Stop everything: (.*)$", out, re.M).group(1)

    def daemons(self):
        """The pids of the system's daemons, by program, once all run."""
        bin_folder = self.root.p(APP + "/bin")
        wanted = ("tvk-daemon", "tvk-file-handle-d", "dropscout")

        def found():
            pids = {}
            for entry in os.listdir("/proc"):
                try:
                    exe = os.readlink(f"/proc/{entry}/exe")
                    with open(f"/proc/{entry}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except (OSError, ValueError):
                    continue
                name = os.path.basename(exe)
                # Forked workers share the program; the daemon leads its session.
                if os.path.dirname(exe) == bin_folder and name in wanted and \
                        fields[0] != "Z" and (name == "dropscout" or fields[3] == entry):
                    pids[name] = int(entry)
            return pids if len(pids) == len(wanted) else None
        pids = naskit.wait_for(found, 60)
        self.assertTrue(pids, "not every daemon runs")
        return pids

    def test_a_second_run_replaces_the_first(self):
        self.serve()
        first = self.daemons()
        stop = self.serve()
        second = self.daemons()
        for name, pid in first.items():
            self.assertFalse(os.path.exists(f"/proc/{pid}") and pid not in second.values(),
                             f"the first run's {name} still runs")
        subprocess.run(["bash", "-c", stop], check=True, timeout=300, stdout=subprocess.DEVNULL)
        self.assertTrue(naskit.wait_for(lambda: processes_of_root(self.root.path) == [], 30),
                        processes_of_root(self.root.path))


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
