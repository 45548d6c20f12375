"""The failure replies of the preference, schedule, extraction, RSS and HTTP/FTP actions through
lighttpd and taskcgi, one table: each failure provoked for real (the scripted torrent daemon
failing, a store or model file that is not JSON, a file that can be read but not replaced, a
store's lock held by another process, a watch-folder daemon that never acknowledges), each
answering its exact code and message."""

import contextlib
import fcntl
import os
import shutil
import subprocess

import naskit
import webapi

APP = naskit.APP_DIR
CONF = APP + "/etc/tvk.conf"
SCHEDULE = APP + "/etc/scheduler.conf"
USERS = APP + "/etc/tvk_user.json"
EXTRACT = APP + "/etc/extract_setting.conf"
RSS_STORE = APP + "/etc/plugin.conf.d/rss.json"
PORTS = "/etc/nas/ports.json"
SHARES_REGISTERED = "/etc/nas/registered-shares.json"
WATCH_DAEMON = APP + "/bin/dropscout"
PEER_PORT = 51413
CONF_TEXT = ("[Pelloran]\nBtPort = {port}\nBtRpcPort = 9999\nEnableAutoRemove = FALSE\n"
             "EnableSchedule = 0\nEnableGuide = TRUE\nEnableHttpFtpSpeedLimit = FALSE\n"
             "HttpFtpSpeedLimit = 0\nScheduleDownSpeed = 50\nScheduleUpSpeed = 50\n")
DAYS = ["sun", "mon", "tue", "wed", "thu", "fri", "sat"]


def user_params(**changes):
    params = {"default_dl_dir": "/Download", "dropscout": "/Download",
              "enable_auto_remove": "false"}
    params.update(changes)
    return params


def admin_params(**changes):
    """set-pref with the administrator's part; DHT off."""
    params = user_params(max_dl_number=5, enable_share_ratio="false", share_ratio=100,
                         enable_guide="false", port=PEER_PORT, enable_dht="false",
                         enable_max_dl_rate="false", max_dl_rate=0, enable_max_up_rate="false",
                         max_up_rate=0, max_conn=100, max_conn_per_peer=20,
                         enable_http_ftp_speed_limit="false", http_ftp_speed_limit=0)
    params.update(changes)
    return params


SCHEDULE_PARAMS = dict({"enable_scheduler": "true", "max_download_speed": 10,
                        "max_upload_speed": 5}, **{day: "1,2" for day in DAYS})


class FailureRepliesTest(webapi.WebApiCase):
    """admin, alice and bob; the scripted torrent daemon; a stand-in watch-folder daemon that
    acknowledges reloads; alice's feed 1 with her filter 2, and her HTTP task 1."""

    def setUp(self):
        super().setUp()
        self.write(CONF, CONF_TEXT.format(port=PEER_PORT))
        self.write(SCHEDULE, "1 " * 24 + "\n" * 7)
        naskit.write_json(self.root.p(PORTS), {
            "reserved": [22], "registered": [{"key": "app#pelloran", "port": PEER_PORT}]})
        os.makedirs(self.root.p("/tmp/standin"), exist_ok=True)
        shutil.copy(naskit.build_path("tests/task-library/task-standin-daemon"),
                    self.root.p(WATCH_DAEMON))
        self.addCleanup(self.stop_watch_daemon)
        # "/home/x" and "/User Homes/x" name one watch folder: alice's own, so that the check
        # that she may write it passes and each row reaches the failure it names.
        self.root.add_share("home", 1, {"*": "rw"})
        self.root.make_folder("/volume1/home/watch", owner="alice")
        naskit.write_json(self.root.p(RSS_STORE), {
            "rss-feeds": [{"id": 1, "title": "f", "owner": "alice", "url": "http://127.0.0.1/f",
                           "update-interval": "60", "last-auto-update": 0, "is-updating": 0}],
            "rss-items": [],
            "rss-filters": [{"id": 2, "feed-id": 1, "owner": "alice", "name": "x"}]})
        self.set_tasks([webapi.task(1, "alice", "a", status=0)])
        # The extraction settings file, made as a user's first settings make it.
        self.assertEqual(self.act("extract-set", "bob"), {"success": True})

    def stop_watch_daemon(self):
        try:
            with open(self.root.p("/var/run/tvk_watch.pid")) as f:
                os.kill(int(f.readline()), 15)
        except (FileNotFoundError, ValueError, ProcessLookupError):
            pass

    def write(self, fixed, text):
        with open(self.root.p(fixed), "w", encoding="utf-8") as f:
            f.write(text)

    # --- the ways of failing, each undone when the row ends

    @contextlib.contextmanager
    def not_json(self, fixed):
        path = self.root.p(fixed)
        with open(path, "rb") as f:
            before = f.read()
        self.write(fixed, "{ not json")
        try:
            yield
        finally:
            with open(path, "wb") as f:
                f.write(before)

    @contextlib.contextmanager
    def not_replaceable(self, fixed):
        """The file mounted over itself: read as before, but a save's rename onto it fails."""
        path = self.root.p(fixed)
        subprocess.run(["mount", "--bind", path, path], check=True)
        try:
            yield
        finally:
            subprocess.run(["umount", path], check=True)

    @contextlib.contextmanager
    def lock_held(self, fixed):
        """The file's lock taken by this process, as libnas names it; the action waits its 15 s
        for it, then fails."""
        path = self.root.p(fixed)
        name = os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))
        name = name.replace("%", "%25").replace("/", "%2F")
        self.assertLessEqual(len(name), 200)
        folder = self.root.p("/var/lock/nas")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "a") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            yield

    @contextlib.contextmanager
    def daemon_failing(self):
        self.control({"status": 500})
        try:
            yield
        finally:
            self.control({})

    @contextlib.contextmanager
    def conf(self, text):
        self.write(CONF, text)
        try:
            yield
        finally:
            self.write(CONF, CONF_TEXT.format(port=PEER_PORT))

    @contextlib.contextmanager
    def watch_daemon_mute(self):
        """A watch-folder daemon that never acknowledges: the reload waits its 11 s."""
        self.write("/tmp/standin/dropscout.mute", "")
        try:
            yield
        finally:
            os.remove(self.root.p("/tmp/standin/dropscout.mute"))

    @contextlib.contextmanager
    def bob_watching(self, entry):
        """bob's per-user entry changed so (his folders kept)."""
        doc = naskit.read_json(self.root.p(USERS), {})
        before = dict(doc["bob"])
        doc["bob"].update(entry)
        for key in [k for k, v in entry.items() if v is None]:
            del doc["bob"][key]
        naskit.write_json(self.root.p(USERS), doc)
        try:
            yield
        finally:
            doc = naskit.read_json(self.root.p(USERS), {})
            doc["bob"] = before
            naskit.write_json(self.root.p(USERS), doc)

    def test_each_failure_answers_its_code_and_message(self):
        watch = {"enable_watch": "true", "dropscout": "/home/watch"}
        cases = [  # (what fails, user, act, params, provoked by, code, message)
            ("port registration not JSON", "admin", "set-pref", admin_params(port=51414),
             lambda: self.not_json(PORTS), 5401, "Fail to set port (-61)"),
            ("old port out of range", "admin", "set-pref", admin_params(port=51414),
             lambda: self.conf(CONF_TEXT.format(port=0)), 5302, "The parameters are invalid"),
            ("tvk.conf not replaceable", "admin", "set-pref", admin_params(),
             lambda: self.not_replaceable(CONF), 5401, "set setting error"),
            ("daemon fails get-pref", "admin", "get-pref", {},
             self.daemon_failing, 5006, "get preference error"),
            ("daemon fails the schedule", "alice", "torrent-scheduler-get", {},
             self.daemon_failing, 5006, "get torrent scheduler error"),
            ("tvk.conf not replaceable", "admin", "torrent-scheduler-set", SCHEDULE_PARAMS,
             lambda: self.not_replaceable(CONF), 5401, "set setting error"),
            ("scheduler.conf not replaceable", "admin", "torrent-scheduler-set",
             SCHEDULE_PARAMS, lambda: self.not_replaceable(SCHEDULE), 5401,
             "set scheduler setting error"),
            ("extraction settings locked", "alice", "extract-set",
             {"enable_auto_extract": "true"}, lambda: self.lock_held(EXTRACT), 5005,
             "Set setting error"),
            ("extraction settings not replaceable", "alice", "set-user-initial-pref",
             {"default_dl_dir": "/Download"}, lambda: self.not_replaceable(EXTRACT), 5005,
             "Set setting error"),
            ("another user's entry lacks its watch folder", "alice", "set-pref",
             user_params(**watch),
             lambda: self.bob_watching({"watch-dir-enabled": True, "watch-dir": None}),
             5006, "read conf fail!"),
            ("watch folder taken", "alice", "set-pref", user_params(**watch),
             lambda: self.bob_watching({"watch-dir-enabled": True,
                                        "watch-dir": "/User Homes/watch"}),
             5044, "set preference error"),
            ("watch-folder daemon mute", "alice", "set-pref", user_params(),
             self.watch_daemon_mute, 5401, "set watch dir settings error (-110)"),
            ("share registration not JSON", "alice", "set-pref", user_params(),
             lambda: self.not_json(SHARES_REGISTERED), 5401, "regist folder error (-61)"),
            ("RSS store not replaceable", "alice", "rss-feed-delete", {"id": 1},
             lambda: self.not_replaceable(RSS_STORE), 5401, "delete rss feed error"),
            ("RSS store locked", "alice", "rss-feed-update", {"id": 1},
             lambda: self.lock_held(RSS_STORE), 5401, "update rss feed error"),
            ("RSS store not replaceable", "alice", "rss-filter-delete", {"id": 2},
             lambda: self.not_replaceable(RSS_STORE), 5401, "delete rss filter error"),
            ("task store not replaceable", "alice", "download-start", {"id": "1"},
             lambda: self.not_replaceable(webapi.CURL_STORE), 5401, "download start error"),
            ("task store not replaceable", "alice", "download-stop", {"id": "1"},
             lambda: self.not_replaceable(webapi.CURL_STORE), 5401, "download top error"),
            ("task store not replaceable", "alice", "download-delete",
             {"id": "1", "mode": "false"},
             lambda: self.not_replaceable(webapi.CURL_STORE), 5401, "download top error"),
            ("task store not replaceable", "alice", "download-add",
             {"url": "http://127.0.0.1:1/file.iso", "auth_account": "", "auth_password": "",
              "save_to": "/Download", "auto_torrent_enabled": "false"},
             lambda: self.not_replaceable(webapi.CURL_STORE), 5401,
             "add http/ftp download error"),
        ]
        for what, user, act, params, provoked_by, code, message in cases:
            with self.subTest(act=act, what=what):
                with provoked_by():
                    reply = self.envelope(self.call(act, user, params, post=True))
                self.assertEqual(reply, {"success": False, "error_code": code,
                                         "error_msg": message})


if __name__ == "__main__":
    webapi.run_isolated()
