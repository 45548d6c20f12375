"""The preferences through lighttpd and taskcgi against the real torrent daemon (started on
demand by the first action that needs it): what get-pref and get-user-pref answer, what set-pref
and set-user-initial-pref store where (the daemon's settings, tvk.conf, the port registration,
the per-user file), and that a refused request writes nothing anywhere."""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "corvexd"))

import corvexd_test  # noqa: E402
import naskit  # noqa: E402
import webapi  # noqa: E402
from webapi_test import OnCorvexd  # noqa: E402

APP = naskit.APP_DIR
CONF = APP + "/etc/tvk.conf"
SCHEDULE = APP + "/etc/scheduler.conf"
USERS = APP + "/etc/tvk_user.json"
EXTRACT = APP + "/etc/extract_setting.conf"
DAEMON_SETTINGS = naskit.DAEMON_SETTINGS
PID_FILE = "/var/run/derev.pid"
PORTS = "/etc/nas/ports.json"
SHARES_REGISTERED = "/etc/nas/registered-shares.json"
# Every file a preference action may write.
WRITTEN = [CONF, SCHEDULE, USERS, EXTRACT, DAEMON_SETTINGS, PORTS, SHARES_REGISTERED]

PEER_PORT = 51413  # the torrent daemon's first settings and tvk.conf's BtPort
CONF_TEXT = ("[First]\nkeep = me  \n"
             "[Pelloran]\nBtPort = 51413\nBtRpcPort = 9999\nEnableAutoRemove = {auto}\n"
             "EnableSchedule = 0\nEnableGuide = TRUE\nEnableHttpFtpSpeedLimit = {limit_on}\n"
             "HttpFtpSpeedLimit = {limit}\nScheduleDownSpeed = 50\nScheduleUpSpeed = 50\n"
             "Extra = kept too\n"
             "[Last]\nx = 1\n")


def conf_text(auto="FALSE", limit_on="FALSE", limit=0):
    return CONF_TEXT.format(auto=auto, limit_on=limit_on, limit=limit)


def user_params(**changes):
    """set-pref's per-user parameters."""
    params = {"default_dl_dir": "/Download", "enable_watch": "false", "enable_apns": "false",
              "ignore_other_user": "false", "dropscout": "/Download",
              "enable_auto_remove": "false"}
    params.update(changes)
    return {k: v for k, v in params.items() if v is not None}


def admin_params(**changes):
    """set-pref's parameters with the administrator's part (DHT stays off: nothing may leave
    the test's namespace)."""
    params = user_params()
    params.update({"max_dl_number": 8, "enable_share_ratio": "true", "share_ratio": 150,
                   "enable_guide": "false", "port": PEER_PORT, "enable_encryption": 1,
                   "enable_dht": "false", "enable_max_dl_rate": "true", "max_dl_rate": 300,
                   "enable_max_up_rate": "true", "max_up_rate": 40, "max_conn": 120,
                   "max_conn_per_peer": 30, "enable_http_ftp_speed_limit": "false",
                   "http_ftp_speed_limit": 0})
    params.update(changes)
    return {k: v for k, v in params.items() if v is not None}


class PrefCase(OnCorvexd, webapi.WebApiCase):
    """corvexd as the torrent daemon, tvk.conf with sections around the app's, the peer port
    registered for the app, another app's port, and a stand-in watch-folder daemon that
    acknowledges every reload."""

    def setUp(self):
        super().setUp()
        self.write(CONF, conf_text())
        self.write(SCHEDULE, "".join("1 " * 24 + "\n" for _ in range(7)))
        naskit.write_json(self.root.p(PORTS), {
            "reserved": [22, 80, 443, 8080],
            "registered": [{"key": "app#pelloran", "port": PEER_PORT},
                           {"key": "app#other", "port": 6000}]})
        os.makedirs(self.root.p("/tmp/standin"), exist_ok=True)
        watch_daemon = self.root.p(APP + "/bin/dropscout")
        shutil.copy(naskit.build_path("tests/task-library/task-standin-daemon"), watch_daemon)
        self.addCleanup(self.stop_watch_daemon)

    def stop_watch_daemon(self):
        try:
            with open(self.root.p("/var/run/tvk_watch.pid")) as f:
                os.kill(int(f.readline()), signal.SIGTERM)
        except (FileNotFoundError, ValueError, ProcessLookupError):
            pass

    def write(self, path, text):
        with open(self.root.p(path), "w", encoding="utf-8") as f:
            f.write(text)

    def read(self, path):
        try:
            with open(self.root.p(path), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def snapshot(self):
        return {path: self.read(path) for path in WRITTEN}

    def users(self):
        return json.loads(self.read(USERS))

    def daemon_settings(self):
        return json.loads(self.read(DAEMON_SETTINGS))

    def registered_port(self):
        doc = json.loads(self.read(PORTS))
        return [r["port"] for r in doc["registered"] if r["key"] == "app#pelloran"]

    def set_pref(self, user="admin", **params):
        return self.envelope(self.call("set-pref", user, params, post=True))

    def kill_daemon(self):
        """SIGKILL: only what the daemon saved before survives."""
        with open(self.root.p(PID_FILE)) as f:
            pid = int(f.readline())
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(naskit.wait_for(lambda: webapi.gone(pid), timeout=15))
        os.remove(self.root.p(PID_FILE))


class PreferencesTest(PrefCase):
    """What users see and save; the torrent daemon untouched by them."""

    def test_a_user_saves_only_their_own_settings_and_sends_nothing(self):
        before = self.snapshot()
        # Every administrator's value differs from what is set, and none is looked at.
        params = admin_params(max_dl_number=1001, port=0, share_ratio=20, enable_apns="true",
                              default_dl_dir="/Public", incomplete_dir="/Download/.incomplete",
                              enable_auto_remove="true")
        self.assertEqual(self.set_pref("alice", **params), {"success": True})
        # Any request would have started the torrent daemon.
        self.assertTrue(self.daemon_untouched())
        after = self.snapshot()
        for path in (CONF, DAEMON_SETTINGS, PORTS, SCHEDULE, EXTRACT):
            self.assertEqual(after[path], before[path], path)
        users = self.users()
        old = json.loads(before[USERS])
        self.assertEqual({u: users[u] for u in ("admin", "bob")},
                         {u: old[u] for u in ("admin", "bob")})
        self.assertEqual(users["alice"], {
            "download-dir": "/Public", "incomplete-dir": "/Download/.incomplete",
            "watch-dir": "/Download", "watch-dir-enabled": False, "ignore_other_user": False,
            "enable_auto_remove": True, "script-torrent-done-enabled": 1, "auth_type": 1001})
        reply = self.act("get-user-pref", "alice")
        self.assertEqual(reply, {"success": True, "default_dl_dir": "/Public",
                                 "incomplete_dir": "/Download/.incomplete",
                                 "dropscout": "/Download", "enable_watch": False,
                                 "enable_apns": True, "ignore_other_user": False,
                                 "enable_auto_remove": True})
        self.assertTrue(self.daemon_untouched())

    def test_folders_must_be_a_share_the_user_may_write(self):
        self.root.make_folder("/volume1/Download/alice", "alice")
        refused = (5613, "the user can't access downlaod/watch dir")
        unknown = (5401, "set preference error")
        cases = [  # (user, folder parameters, reply)
            ("bob", {"default_dl_dir": "/Public"}, refused),  # read only
            ("bob", {"default_dl_dir": "/Download/../Public"}, refused),
            ("alice", {"default_dl_dir": "/Download/./alice"}, refused),
            ("alice", {"incomplete_dir": "/Download/.."}, refused),
            ("bob", {"incomplete_dir": "/Public"}, refused),
            ("alice", {"enable_watch": "true", "dropscout": "/Download/alice/.."}, refused),
            # A watch folder that is off is still registered: it must name a share's folder.
            ("alice", {"dropscout": "/Download/.."}, refused),
            ("alice", {"dropscout": "/NoShare/w"}, unknown),
            ("alice", {"default_dl_dir": "/NoShare"}, unknown),
            ("alice", {"default_dl_dir": "Download"}, unknown),
            ("alice", {"default_dl_dir": ""}, unknown),
            ("alice", {"default_dl_dir": "/"}, unknown),
            ("alice", {"default_dl_dir": "/Download/missing"}, unknown),
            ("admin", {"default_dl_dir": "/Download/../Public", "port": 52000}, refused),
        ]
        for user, folders, outcome in cases:
            for act in ("set-pref", "set-user-initial-pref"):
                with self.subTest(user=user, folders=folders, act=act):
                    before = self.snapshot()
                    params = admin_params(**folders) if user == "admin" else user_params(**folders)
                    reply = self.envelope(self.call(act, user, params, post=True))
                    self.assertEqual(reply, {"success": False, "error_code": outcome[0],
                                             "error_msg": outcome[1]})
                    self.assertEqual(self.snapshot(), before)
        self.assertTrue(self.daemon_untouched())

    def test_a_new_user_always_gets_an_incomplete_folder(self):
        self.root.add_user("carol", 1003)
        self.root.add_user("dave", 1004)
        self.root.add_user("erin", 1005)
        self.cookie.update({u: self.root.add_session(u, app="pelloran")
                            for u in ("carol", "dave", "erin")})
        self.root.make_folder("/volume1/Download/dave")  # erin's too
        # The global automatic removal is a new user's default.
        self.write(CONF, conf_text(auto="TRUE"))
        self.assertEqual(self.envelope(self.call("set-user-initial-pref", "carol",
                                                 {"default_dl_dir": "/Download"}, post=True)),
                         {"success": True})
        self.assertEqual(self.envelope(self.call("set-user-initial-pref", "dave", {
            "default_dl_dir": "/Download/dave", "dropscout": "/Download/dave",
            "enable_watch": "true", "enable_auto_remove": "false"}, post=True)),
            {"success": True})
        # set-pref without an incomplete folder: a new user gets the download folder, a user
        # who has one keeps it.
        self.assertEqual(self.set_pref("erin", **user_params(default_dl_dir="/Download/dave")),
                         {"success": True})
        self.assertEqual(self.set_pref("alice", **user_params(default_dl_dir="/Download")),
                         {"success": True})
        users = self.users()
        self.assertEqual(users["carol"], {
            "download-dir": "/Download", "incomplete-dir": "/Download", "watch-dir": "/Download",
            "watch-dir-enabled": False, "ignore_other_user": False, "enable_auto_remove": True,
            "script-torrent-done-enabled": 0, "auth_type": 1003})
        self.assertEqual((users["dave"]["incomplete-dir"], users["dave"]["watch-dir"],
                          users["dave"]["watch-dir-enabled"], users["dave"]["enable_auto_remove"]),
                         ("/Download/dave", "/Download/dave", True, False))
        self.assertEqual(users["erin"]["incomplete-dir"], "/Download/dave")
        self.assertEqual(users["alice"]["incomplete-dir"], "/Download/.incomplete")
        extract = json.loads(self.read(EXTRACT))
        self.assertEqual(extract["carol"], [{"passwords": "", "enable_auto_extract": 0,
                                             "enable_auto_remove_after_complete": 0}])
        self.assertNotIn("erin", extract)
        # Each save made the watch-folder daemon reload and registered the users' share.
        self.assertEqual(json.loads(self.read(SHARES_REGISTERED))["registered"],
                         [{"key": "app#pelloran", "shares": ["Download"]}])
        self.assertTrue(self.daemon_untouched())

    def test_get_pref_and_get_user_pref(self):
        self.write(CONF, conf_text(limit_on="TRUE", limit=25))
        admin = self.act("get-user-pref")
        for key, value in [("success", True), ("port", PEER_PORT), ("enable_guide", True),
                           ("enable_auto_remove", False), ("enable_http_ftp_speed_limit", True),
                           ("http_ftp_speed_limit", 25), ("dropscout_error", False),
                           ("max_dl_number", 5), ("enable_watch", False),
                           # the user's own keys over the daemon's
                           ("default_dl_dir", "/Download"),
                           ("incomplete_dir", "/Download/.incomplete"), ("dropscout", "/Download")]:
            with self.subTest(key=key):
                self.assertEqual(admin[key], value)
        self.assertEqual(self.act("get-pref", "alice")["port"], PEER_PORT)
        self.assertEqual(set(self.act("get-user-pref", "bob")),
                         {"success", "default_dl_dir", "incomplete_dir", "dropscout",
                          "enable_watch", "enable_apns", "ignore_other_user",
                          "enable_auto_remove"})
        self.root.add_user("carol", 1003)
        self.cookie["carol"] = self.root.add_session("carol", app="pelloran")
        self.assertEqual(self.act("get-user-pref", "carol"),
                         {"success": False, "error_code": 5005, "error_msg": "get setting error"})
        # tvk.conf without a key it needs.
        self.write(CONF, conf_text().replace("BtRpcPort = 9999\n", ""))
        self.assertEqual(self.act("get-pref"),
                         {"success": False, "error_code": 5009, "error_msg": "get setting error"})
        self.assertEqual(self.act("get-user-pref"),
                         {"success": False, "error_code": 5006, "error_msg": "get setting error"})
        for act in ("set-pref", "set-user-initial-pref"):
            self.assertEqual(self.envelope(self.call(act, "alice", user_params(), post=True)),
                             {"success": False, "error_code": 5006,
                              "error_msg": "get setting error"})

    def test_a_missing_watch_folder_of_the_daemon_is_told(self):
        self.stop_daemon()
        settings = self.daemon_settings()
        settings.update({"watch-dir": self.root.p("/volume1/Download/gone"),
                         "watch-dir-enabled": True})
        naskit.write_json(self.root.p(DAEMON_SETTINGS), settings)
        reply = self.act("get-pref")
        self.assertEqual((reply["success"], reply["dropscout_error"], reply["dropscout"],
                          reply["enable_watch"]), (True, True, "/Download/gone", True))


class AdministratorPreferencesTest(PrefCase):
    """The administrator's part of set-pref: the daemon, tvk.conf, the port, the HTTP/FTP
    queue."""

    def test_an_administrators_preferences_reach_the_daemon_and_survive_its_end(self):
        self.assertEqual(self.set_pref(**admin_params(
            max_dl_number=1000, share_ratio=150, port=52000, enable_encryption=2,
            max_dl_rate=300, max_up_rate=40, max_conn=120, max_conn_per_peer=30,
            enable_apns="true", enable_guide="false", enable_http_ftp_speed_limit="true",
            http_ftp_speed_limit=70)), {"success": True})
        expected = {"max_dl_number": 1000, "enable_share_ratio": True, "share_ratio": 150,
                    "enable_encryption": 2, "enable_dht": False, "enable_max_dl_rate": True,
                    "max_dl_rate": 300, "enable_max_up_rate": True, "max_up_rate": 40,
                    "max_conn": 120, "max_conn_per_peer": 30, "enable_apns": True,
                    "default_dl_dir": "/Download", "port": 52000, "enable_guide": False,
                    "enable_http_ftp_speed_limit": True, "http_ftp_speed_limit": 70,
                    "dropscout_error": False}
        saved = self.daemon_settings()  # written by the daemon on the save signal
        self.assertEqual((saved["download-queue-size"], saved["ratio-limit"],
                          saved["peer-port"], saved["encryption"],
                          saved["queue-stalled-enabled"]), (1000, 1.5, 52000, 2, False))
        self.assertEqual(self.registered_port(), [52000])
        self.assertIn("BtPort = 52000\n", self.read(CONF).decode())
        for stage in ("running", "after SIGKILL, started again on demand"):
            with self.subTest(stage=stage):
                reply = self.act("get-pref")
                self.assertEqual({k: reply.get(k) for k in expected}, expected)
                self.assertTrue(reply["success"])
            self.kill_daemon()

    def test_bounds_and_refusals(self):
        cases = [  # (changes, reply, the daemon's settings expected after it)
            ({"max_dl_number": 1000}, True, {"download-queue-size": 1000}),
            ({"max_dl_number": 1001}, (5303, "max_dl_number"), None),
            ({"max_dl_number": -1}, (5303, "max_dl_number"), None),
            ({"port": 0}, (5303, "port"), None),
            ({"port": 65536}, (5303, "port"), None),
            ({"port": "51413x"}, (5303, "port"), None),
            ({"share_ratio": 150}, True, {"ratio-limit": 1.5}),
            ({"share_ratio": 5}, True, {"ratio-limit": 0.05}),
            ({"enable_encryption": 0}, True, {"encryption": 0}),  # tolerated
            # Absent: the daemon keeps what it had, whatever that was.
            ({"enable_encryption": None}, True, {"encryption": 0}),
            ({"enable_encryption": 7}, True, {"encryption": 2}),  # required
            ({"enable_encryption": None}, True, {"encryption": 2}),
            ({"enable_encryption": "yes"}, (5302, "enable_encryption"), None),
            ({"port": 443}, (5048, "Port is reserved."), None),
            ({"port": 6000}, (5032, "Port in use."), None),
            ({"enable_dht": None}, (5303, "enable_dht"), None),
            ({"enable_watch": "maybe"}, (5302, "enable_watch"), None),
            ({"dropscout": None}, (5303, "dropscout"), None),
            ({"enable_auto_remove": None}, (5303, "enable_auto_remove"), None),
        ]
        self.assertEqual(self.set_pref(**admin_params()), {"success": True})
        for changes, outcome, settings in cases:
            with self.subTest(changes=changes):
                before = self.snapshot()
                reply = self.set_pref(**admin_params(**changes))
                if outcome is True:
                    self.assertEqual(reply, {"success": True})
                    got = self.daemon_settings()
                    self.assertEqual({k: got[k] for k in settings}, settings)
                else:
                    self.assertEqual(reply, {"success": False, "error_code": outcome[0],
                                             "error_msg": outcome[1]})
                    self.assertEqual(self.snapshot(), before)
        self.assertEqual(self.registered_port(), [PEER_PORT])

    def test_requeue_of_the_http_ftp_tasks(self):
        cases = [  # (switch and limit in tvk.conf, switch and limit set, tasks queued again)
            (("FALSE", 0), ("false", 0), False),
            (("FALSE", 100), ("false", 500), False),  # only the limit, while off
            (("FALSE", 100), ("true", 100), True),
            (("TRUE", 100), ("false", 100), True),  # switched off
            (("TRUE", 100), ("true", 200), True),
            (("TRUE", 100), ("true", 100), False),
        ]
        for (old_on, old_limit), (new_on, new_limit), requeued in cases:
            with self.subTest(old=(old_on, old_limit), new=(new_on, new_limit)):
                self.write(CONF, conf_text(limit_on=old_on, limit=old_limit))
                self.set_tasks([webapi.task(1, "alice", "a.bin", status=1, error=5001),
                                webapi.task(2, "bob", "b.bin", status=0)])
                self.assertEqual(self.set_pref(**admin_params(
                    enable_http_ftp_speed_limit=new_on, http_ftp_speed_limit=new_limit)),
                    {"success": True})
                tasks = json.loads(self.read(webapi.CURL_STORE))["download-tasks"]
                expected = [(2, 0) if requeued else (1, 5001), (0, 0)]
                self.assertEqual([(t["status"], t["error"]) for t in tasks], expected)


class ScheduleOnCorvexdTest(PrefCase):
    """The weekly schedule set through the web API drives the torrent daemon's alternative
    speeds at the hour it names, once the service daemon's "utility set_schedule" has run."""

    def alt_speed(self):
        """The torrent daemon's alternative-speed state (session-get over its RPC)."""
        args = ["-u", corvexd_test.CREDENTIALS, "--data-binary", '{"method":"session-get"}']
        reply = naskit.curl(corvexd_test.RPC, *args)
        if reply.status == 409:
            reply = naskit.curl(corvexd_test.RPC, "-H", "X-Corvex-Session-Id: " +
                                reply.headers["x-corvex-session-id"], *args)
        self.assertEqual(reply.status, 200, reply)
        got = reply.json()["arguments"]
        return {k: got[k] for k in ("alt-speed-enabled", "alt-speed-down", "alt-speed-up")}

    def set_schedule(self, enabled, mode, others):
        """This hour and the next in mode, every other hour of the week in others."""
        week = [[others] * 24 for _ in range(7)]
        now = time.time()
        for moment in (now, now + 3600):
            local = time.localtime(moment)
            week[(local.tm_wday + 1) % 7][local.tm_hour] = mode  # the file's week starts on Sunday
        days = ("sun", "mon", "tue", "wed", "thu", "fri", "sat")
        params = {day: ",".join(map(str, week[i])) for i, day in enumerate(days)}
        params.update(enable_scheduler=enabled, max_download_speed=70, max_upload_speed=30)
        self.assertEqual(self.envelope(self.call("torrent-scheduler-set", "admin", params,
                                                 post=True)), {"success": True})

    def run_utility(self):
        env = {"TZ": os.environ["TZ"]} if "TZ" in os.environ else None
        done = naskit.run(self.root, [naskit.build_path("daemons/utility/utility"),
                                      "set_schedule"], env=env, timeout=naskit.scaled(120),
                          stderr=subprocess.PIPE, text=True)
        self.assertNotRegex(done.stderr, naskit.SANITIZER_REPORT)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_the_hour_s_mode_reaches_the_daemon(self):
        self.assertTrue(self.act("get-pref")["success"])  # the daemon runs from here on
        cases = [  # (schedule on, this hour's mode, the other hours' mode, the daemon's state)
            ("true", 2, 1, {"alt-speed-enabled": True, "alt-speed-down": 70, "alt-speed-up": 30}),
            ("true", 1, 2, {"alt-speed-enabled": False}),
            ("true", 0, 2, {"alt-speed-enabled": True, "alt-speed-down": 0, "alt-speed-up": 0}),
            ("false", 2, 2, {"alt-speed-enabled": False}),
        ]
        for enabled, mode, others, expected in cases:
            with self.subTest(enabled=enabled, mode=mode):
                self.set_schedule(enabled, mode, others)
                self.run_utility()
                state = self.alt_speed()
                self.assertEqual({k: state[k] for k in expected}, expected)


class ParallelInitialPrefTest(PrefCase):
    """Many users' first settings at once."""

    def test_fifty_new_users_at_once(self):
        names = [f"user{i:02d}" for i in range(50)]
        for i, name in enumerate(names):
            self.root.add_user(name, 2000 + i)
            self.cookie[name] = self.root.add_session(name, app="pelloran")
            self.root.make_folder(f"/volume1/Download/{name}", name)
        replies = {}
        # All fifty at once on a quiet machine of eight CPUs; on a slower or busier one, as many
        # as it runs in the same time, so that the last in line is not starved past the 15 s the
        # settings locks are waited for.
        in_flight = threading.Semaphore(max(8, int(len(names) / naskit.slowdown())))

        def first_settings(name):
            with in_flight:
                replies[name] = self.call("set-user-initial-pref", name,
                                          {"default_dl_dir": f"/Download/{name}"}, post=True)

        threads = [threading.Thread(target=first_settings, args=(n,)) for n in names]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for name in names:
            self.assertEqual(self.envelope(replies[name]), {"success": True}, name)
        users = self.users()
        self.assertEqual(sorted(users), sorted(names + ["admin", "alice", "bob"]))
        for name in names:
            self.assertEqual((users[name]["download-dir"], users[name]["incomplete-dir"]),
                             (f"/Download/{name}", f"/Download/{name}"))
        self.assertEqual(sorted(json.loads(self.read(EXTRACT))), sorted(names))


class KillSoakTest(PrefCase):
    """taskcgi killed with SIGKILL at random moments of its requests: every settings file always
    parses and holds the values it had or the values of one of the requests, and the conf
    file's other sections and keys stay byte for byte."""

    ROUNDS = int(os.environ.get("PREFS_SOAK_ROUNDS", "200"))
    # Two sets of values the requests alternate between.
    VARIANTS = [
        {"dl": "/Download/a", "watch": "/Download/a", "incomplete": "/Download/b", "on": "true",
         "port": PEER_PORT, "queue": 7, "limit_on": "true", "limit": 30, "speed": 60},
        {"dl": "/Download/b", "watch": "/Download", "incomplete": "/Download/a", "on": "false",
         "port": 52000, "queue": 9, "limit_on": "false", "limit": 0, "speed": 80},
    ]

    def setUp(self):
        super().setUp()
        for folder in ("a", "b"):
            self.root.make_folder(f"/volume1/Download/{folder}")
        self.taskcgi = os.path.realpath(naskit.build_path("web-api/taskcgi"))
        self.conf_before = self.read(CONF).decode()
        self.initial_users = self.users()

    def request(self, kind, user, v):
        """(user, act, params) of one request of the kind with the variant's values."""
        folders = {"default_dl_dir": v["dl"], "dropscout": v["watch"],
                   "incomplete_dir": v["incomplete"], "enable_watch": v["on"],
                   "enable_apns": v["on"], "ignore_other_user": v["on"],
                   "enable_auto_remove": v["on"]}
        if kind == "set-pref" and user == "admin":
            return user, kind, admin_params(
                **folders, max_dl_number=v["queue"], port=v["port"],
                enable_http_ftp_speed_limit=v["limit_on"], http_ftp_speed_limit=v["limit"])
        if kind == "torrent-scheduler-set":
            week = {day: ",".join(str((h + v["queue"]) % 3) for h in range(24))
                    for day in ("sun", "mon", "tue", "wed", "thu", "fri", "sat")}
            return "admin", kind, dict(week, enable_scheduler=v["on"],
                                       max_download_speed=v["speed"], max_upload_speed=v["speed"])
        return user, kind, folders

    def user_entry(self, user, v):
        on = v["on"] == "true"
        return {"download-dir": v["dl"], "incomplete-dir": v["incomplete"],
                "watch-dir": v["watch"], "watch-dir-enabled": on, "ignore_other_user": on,
                "enable_auto_remove": on, "script-torrent-done-enabled": int(on),
                "auth_type": {"admin": 0, "alice": 1001, "bob": 1002}[user]}

    def schedule_text(self, v):
        return "".join(" ".join(str((h + v["queue"]) % 3) for h in range(24)) + " \n"
                       for _ in range(7))

    def allowed_conf_values(self):
        flags = {"TRUE", "FALSE"}
        return {"BtPort": {str(v["port"]) for v in self.VARIANTS}, "BtRpcPort": {"9999"},
                "EnableAutoRemove": flags, "EnableSchedule": flags | {"0"},
                "EnableGuide": flags, "EnableHttpFtpSpeedLimit": flags,
                "HttpFtpSpeedLimit": {"0", "30"},
                "ScheduleDownSpeed": {"50", "60", "80"}, "ScheduleUpSpeed": {"50", "60", "80"},
                "Extra": {"kept too"}}

    def check_files(self):
        # tvk.conf: the same lines, but for the app's values, each one it had or was given.
        before, after = self.conf_before.splitlines(True), self.read(CONF).decode().splitlines(True)
        self.assertEqual(len(after), len(before), after)
        allowed = self.allowed_conf_values()
        section = None
        for old, new in zip(before, after):
            if old.startswith("["):
                section = old
            if section != "[Pelloran]\n" or old.startswith("["):
                self.assertEqual(new, old)
                continue
            key = old.split(" = ")[0]
            self.assertTrue(new.startswith(key + " = ") and new.endswith("\n"), new)
            self.assertIn(new[len(key) + 3:-1], allowed[key], new)
        self.assertIn(self.read(SCHEDULE).decode(),
                      ["".join("1 " * 24 + "\n" for _ in range(7))] +
                      [self.schedule_text(v) for v in self.VARIANTS])
        users = self.users()
        self.assertEqual(sorted(users), ["admin", "alice", "bob"])
        for user, entry in users.items():
            self.assertIn(entry, [self.initial_users[user]] +
                          [self.user_entry(user, v) for v in self.VARIANTS], user)
        extract = self.read(EXTRACT)
        if extract is not None:
            for user, entry in json.loads(extract).items():
                self.assertEqual(entry, [{"passwords": "", "enable_auto_extract": 0,
                                          "enable_auto_remove_after_complete": 0}], user)

    def kill_taskcgi(self):
        killed = 0
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink(f"/proc/{pid}/exe") != self.taskcgi:
                    continue
                os.kill(int(pid), signal.SIGKILL)
                killed += 1
            except (FileNotFoundError, ProcessLookupError, PermissionError):
                pass  # gone meanwhile
        return killed

    def test_killed_requests_leave_old_or_new_settings(self):
        seed = int(os.environ.get("PREFS_SOAK_SEED", str(time.time_ns() % 100000)))
        print(f"PREFS_SOAK_SEED={seed}", file=sys.stderr)
        rng = random.Random(seed)
        kinds = [("set-pref", "admin"), ("set-pref", "alice"), ("set-user-initial-pref", "bob"),
                 ("set-user-initial-pref", "alice"), ("torrent-scheduler-set", "admin")]
        outcomes = {"killed": 0, "success": 0, "other": 0}
        for round in range(self.ROUNDS):
            kind, user = rng.choice(kinds)
            user, act, params = self.request(kind, user, rng.choice(self.VARIANTS))
            command = ["curl", "-sS", "--noproxy", "*", "--max-time", str(naskit.scaled(120)),
                       "-b", f"NAS_SID={self.cookie[user]}"]
            for key, value in params.items():
                command += ["--data-urlencode", f"{key}={value}"]
            client = subprocess.Popen(command + [self.server.url("taskcgi", {"act": act})],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            # A request takes from tens of milliseconds to over a second (the daemon's save):
            # some are cut short, some run to their end. One that ends before its moment has
            # nothing left to cut, so the round goes on at once.
            try:
                client.wait(rng.uniform(0, 1.5))
            except subprocess.TimeoutExpired:
                pass
            killed = self.kill_taskcgi()
            body, _ = client.communicate()
            if killed:
                outcomes["killed"] += 1
            elif body == b'{ "success": true }\n':
                outcomes["success"] += 1
            else:
                outcomes["other"] += 1
                print(f"round {round}: {act} as {user} answered {body!r}", file=sys.stderr)
            with self.subTest(round=round, act=act, user=user):
                self.check_files()
        print(f"outcomes: {outcomes}", file=sys.stderr)
        self.assertEqual(outcomes["other"], 0)
        self.assertGreater(outcomes["killed"], 0)
        self.assertGreater(outcomes["success"], 0)


if __name__ == "__main__":
    webapi.run_isolated()
