"""The "utility" tool the service daemon runs each pass, as a process in the test's own
namespaces: "auto_remove_task" against the scripted RPC server of tests/rpc/ (which logs every
request) and the HTTP/FTP task store, "set_schedule" against the scripted server (what it sends,
and only when something changed) and against the real corvexd (the state it leaves)."""

import json
import os
import shutil
import signal
import subprocess
import sys
import unittest

import naskit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "corvexd"))
from corvexd_test import Daemon  # noqa: E402
from service_test import pids_of  # noqa: E402

APP = naskit.APP_DIR
UTILITY = APP + "/bin/utility"
CORVEXD = APP + "/bin/corvexd"
COMPLETE = APP + "/tmp/complete.conf"
EXTRACT_LIST = APP + "/etc/extract_file.json"
USERS = APP + "/etc/tvk_user.json"
CURL_STORE = APP + "/etc/plugin.conf.d/curl-download.json"
STATE = "/tmp/scripted-rpc/"
TVK_CONF = """[Pelloran]
BtPort = 55555
BtRpcPort = 9999
EnableAutoRemove = 0
EnableGuide = 1
EnableHttpFtpSpeedLimit = 0
HttpFtpSpeedLimit = 0
ScheduleDownSpeed = {down}
ScheduleUpSpeed = {up}
EnableSchedule = {enabled}
"""


class UtilityCase(unittest.TestCase):
    def setUp(self):
        self.root = naskit.temporary_root()
        self.addCleanup(naskit.remove_root, self.root)
        shutil.copy(naskit.build_path("daemons/utility/utility"), self.root.p(UTILITY))
        naskit.install_app_files(self.root)
        self.addCleanup(self.stop_torrent_daemon)

    def stop_torrent_daemon(self):
        for pid in pids_of(self.root.p(CORVEXD)):
            os.kill(pid, signal.SIGTERM)
            naskit.wait_for(lambda: not pids_of(self.root.p(CORVEXD)), 20)

    def utility(self, command):
        out = naskit.run(self.root, [self.root.p(UTILITY), command], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, timeout=120)
        self.assertNotRegex(out.stderr, naskit.SANITIZER_REPORT)
        return out.returncode

    def scripted_server(self, torrents=(), settings=None):
        shutil.copy(naskit.build_path("tests/rpc/rpc-scripted-server"), self.root.p(CORVEXD))
        os.makedirs(self.root.p(STATE), exist_ok=True)
        naskit.write_json(self.root.p(STATE + "torrents.json"), list(torrents))
        naskit.write_json(self.root.p(APP + "/etc/settings.json"), settings or {})
        naskit.run(self.root, [self.root.p(CORVEXD), "--config-dir", APP + "/etc",
                               "--no-watch-dir", "--logfile", "/dev/null"], check=True,
                   timeout=60)
        self.assertTrue(naskit.wait_for(lambda: naskit.port_accepts(9999), 20))

    def schedule(self, enabled, cell, down=30, up=20):
        with open(self.root.p(APP + "/etc/tvk.conf"), "w") as f:
            f.write(TVK_CONF.format(enabled=int(enabled), down=down, up=up))
        with open(self.root.p(APP + "/etc/scheduler.conf"), "w") as f:
            f.write(("".join(f"{cell} " for _ in range(24)) + "\n") * 7)

    def requests(self, method=None):
        try:
            with open(self.root.p(STATE + "requests.log")) as f:
                found = [json.loads(line)["request"] for line in f.read().splitlines()]
        except FileNotFoundError:
            return []
        return [r for r in found if r and (method is None or r.get("method") == method)]


class AutoRemoveTest(UtilityCase):
    @staticmethod
    def torrent(tid, owner, percent=1.0):
        folder = "/volume1/Download"
        return {"id": tid, "name": f"T{tid}", "status": 6, "percentDone": percent,
                "downloadDir": folder, "user-name": owner, "queuePosition": tid,
                "doneDate": 0, "address": f"T{tid}", "hashString": f"{tid:040x}",
                "files": [{"name": f"T{tid}", "length": 10, "bytesCompleted": 10}],
                "fileStats": [{"wanted": True, "bytesCompleted": 10, "priority": 0}]}

    @staticmethod
    def record(tid, moved, hash_text=None):
        return {"title": f"T{tid}", "filename": f"T{tid}", "file_unwanted": "",
                "tar_dir": "/Download", "save_path": "/volume1/Download",
                "incomplete-dir": "/Download/.incomplete", "id": str(tid),
                "is_move_to_tar_dir": moved, "hash": hash_text or f"{tid:040x}"}

    @staticmethod
    def task(tid, owner, status):
        return {"id": tid, "url": f"http://127.0.0.1:1/f{tid}", "owner": owner,
                "status": status, "error": 0, "download-dir": "/Download",
                "file-name": f"f{tid}", "file-size": "10", "download-size": "10"}

    def setUp(self):
        super().setUp()
        naskit.write_json(self.root.p(USERS), {
            user: {"download-dir": "/Download", "incomplete-dir": "/Download/.incomplete",
                   "watch-dir": "/Download", "watch-dir-enabled": False,
                   "enable_auto_remove": user == "alice", "ignore_other_user": False}
            for user in ("alice", "bob")})
        naskit.write_json(self.root.p(CURL_STORE), {
            "max-download-per-task-enabled": False, "max-download-per-task": 0,
            "download-id-seq": 3,
            "download-tasks": [self.task(1, "alice", 3), self.task(2, "alice", 1),
                               self.task(3, "bob", 3)]})

    def store(self):
        with open(self.root.p(CURL_STORE)) as f:
            return {t["id"]: (t["status"], t.get("delete-mode")) for t in
                    json.load(f)["download-tasks"]}

    def test_removes_only_finished_tasks_of_users_who_switched_it_on(self):
        cases = {  # id: (torrent, completion record, why it stays or goes)
            1: (self.torrent(1, "alice"), self.record(1, True), "removed"),
            2: (self.torrent(2, "alice"), self.record(2, False), "not moved yet"),
            3: (self.torrent(3, "alice"), self.record(3, True), "extraction to come"),
            4: (self.torrent(4, "bob"), self.record(4, True), "owner has it off"),
            5: (self.torrent(5, "alice", 0.5), self.record(5, True), "not complete"),
            6: (self.torrent(6, "alice"), self.record(6, True, "ff" * 20), "record of another"),
            7: (self.torrent(7, "alice"), None, "no record"),
            8: (self.torrent(8, "alice"), self.record(8, True), "removed"),
        }
        naskit.write_json(self.root.p(COMPLETE), {
            "files": [record for _, record, _ in cases.values() if record]})
        naskit.write_json(self.root.p(EXTRACT_LIST), {"files": [
            {"id": 3, "title": "T3", "enable_auto_extract": 1, "is_done": 0},
            {"id": 8, "title": "T8", "enable_auto_extract": 1, "is_done": 1}]})
        self.scripted_server([torrent for torrent, _, _ in cases.values()])

        self.assertEqual(self.utility("auto_remove_task"), 0)
        removed = self.requests("torrent-remove")
        self.assertEqual(sorted(i for r in removed for i in r["arguments"]["ids"]), [1, 8],
                         removed)
        for request in removed:
            self.assertFalse(request["arguments"].get("delete-local-data", False), request)
        # The removed torrents' records are gone, the others' stay.
        with open(self.root.p(COMPLETE)) as f:
            left = sorted(int(r["id"]) for r in json.load(f)["files"])
        self.assertEqual(left, [2, 3, 4, 5, 6])
        # HTTP/FTP: alice's finished task goes to the manager for removal, data kept.
        self.assertEqual(self.store(), {1: (4, 0), 2: (1, None), 3: (3, None)})

        # Nothing left to do: a second run asks for no removal.
        count = len(removed)
        self.assertEqual(self.utility("auto_remove_task"), 0)
        self.assertEqual(len(self.requests("torrent-remove")), count)

    def test_never_starts_the_torrent_daemon(self):
        shutil.copy(naskit.build_path("tests/rpc/rpc-scripted-server"), self.root.p(CORVEXD))
        self.schedule(True, 2)
        self.assertEqual(self.utility("auto_remove_task"), 0)
        self.assertEqual(self.utility("set_schedule"), 0)
        self.assertEqual(pids_of(self.root.p(CORVEXD)), [])
        self.assertFalse(os.path.exists(self.root.p(STATE + "starts.log")))
        # The HTTP/FTP side needs no torrent daemon.
        self.assertEqual(self.store()[1], (4, 0))


class ScheduleTest(UtilityCase):
    def test_sends_the_hour_s_mode_only_when_it_changes(self):
        self.scripted_server()
        cases = [  # (EnableSchedule, cell), what the daemon holds afterwards
            ((True, 2), {"alt-speed-time-enabled": True, "alt-speed-time-day": 0,
                         "alt-speed-enabled": True, "alt-speed-up": 20, "alt-speed-down": 30}),
            ((True, 0), {"alt-speed-enabled": True, "alt-speed-up": 0, "alt-speed-down": 0}),
            ((True, 1), {"alt-speed-time-enabled": True, "alt-speed-enabled": False}),
            ((False, 2), {"alt-speed-time-enabled": False, "alt-speed-enabled": False}),
        ]
        for (enabled, cell), expected in cases:
            with self.subTest(enabled=enabled, cell=cell):
                self.schedule(enabled, cell)
                before = len(self.requests("session-set"))
                self.assertEqual(self.utility("set_schedule"), 0)
                sets = self.requests("session-set")[before:]
                self.assertTrue(sets, "nothing sent")
                state = {}
                for request in sets:
                    state.update(request["arguments"])
                for key, value in expected.items():
                    self.assertEqual(state.get(key, value), value, sets)
                # Unchanged: nothing more is sent.
                count = len(self.requests("session-set"))
                self.assertEqual(self.utility("set_schedule"), 0)
                self.assertEqual(len(self.requests("session-set")), count)

    def test_unreadable_settings_send_nothing(self):
        self.scripted_server()
        self.assertFalse(os.path.exists(self.root.p(APP + "/etc/tvk.conf")))
        self.assertNotEqual(self.utility("set_schedule"), 0)
        self.assertEqual(self.requests("session-set"), [])


class ScheduleOnCorvexdTest(UtilityCase):
    def test_the_torrent_daemon_takes_the_limits(self):
        daemon = Daemon(self.root).start()

        def state():
            reply = daemon.call("session-get")["arguments"]
            return {k: reply[k] for k in ("alt-speed-time-enabled", "alt-speed-time-day",
                                          "alt-speed-enabled", "alt-speed-up",
                                          "alt-speed-down")}
        self.schedule(True, 2, down=30, up=20)
        self.assertEqual(self.utility("set_schedule"), 0)
        self.assertEqual(state(), {"alt-speed-time-enabled": True, "alt-speed-time-day": 0,
                                   "alt-speed-enabled": True, "alt-speed-up": 20,
                                   "alt-speed-down": 30})
        self.schedule(True, 1)
        self.assertEqual(self.utility("set_schedule"), 0)
        self.assertFalse(state()["alt-speed-enabled"])
        self.assertTrue(state()["alt-speed-time-enabled"])
        self.schedule(False, 2)
        self.assertEqual(self.utility("set_schedule"), 0)
        self.assertFalse(state()["alt-speed-enabled"])
        self.assertFalse(state()["alt-speed-time-enabled"])
        self.assertEqual(daemon.sanitizer_reports(), [])


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
