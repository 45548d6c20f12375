"""The torrent actions that change torrents (start, stop, remove, wanted files, queue moves,
trackers) through lighttpd: what reaches the torrent daemon (the scripted server's log), what
they answer when it fails, that a user who is not an administrator changes only their own
torrents, and the signals each action sends to the file-handling and service daemons (stand-ins
that log them)."""

import os
import shutil
import signal

import naskit
import webapi
from webapi import torrent

ALICE_1, BOB_2, ALICE_3 = 1, 2, 3
APP_USERS = naskit.APP_DIR + "/etc/tvk_user.json"


def ids_of(request):
    """The ids a request names as a list ("all" when it names none)."""
    ids = request["arguments"].get("ids", "all")
    return ids if isinstance(ids, list) else [ids]


class ActionsTest(webapi.WebApiCase):
    torrents = [torrent(ALICE_1, "alice"), torrent(BOB_2, "bob"), torrent(ALICE_3, "alice")]

    def only(self, method):
        got = self.requests(method)
        self.assertEqual(len(got), 1, self.requests())
        return got[0]

    def remaining(self):
        self.clear_requests()
        reply = self.act("torrent-list", sortby="id")
        return sorted(r["id"] for r in reply["files"] if r["type"] == "BT")

    def test_what_each_action_sends(self):
        ok = {"success": True}
        cases = [
            ("torrent-start", {"id": "1"}, "torrent-start", {"ids": [1]}),
            ("torrent-stop", {"id": "1,3"}, "torrent-stop", {"ids": [1, 3]}),
            # Expanded, so that the completion records go with the very torrents it names.
            ("torrent-stop", {"id": "all"}, "torrent-stop", {"ids": [1, 2, 3]}),
            ("torrent-queue", {"id": "3", "direction": "top"}, "queue-move-top", {"ids": [3]}),
            ("torrent-queue", {"id": "3", "direction": "up"}, "queue-move-up", {"ids": [3]}),
            ("torrent-queue", {"id": "1", "direction": "down"}, "queue-move-down", {"ids": [1]}),
            ("torrent-queue", {"id": "1-2", "direction": "bottom"}, "queue-move-bottom",
             {"ids": [1, 2]}),
            ("tracker-add", {"id": "1", "tracker": "http://a.test/announce,udp://b.test:80"},
             "torrent-set", {"ids": [1], "trackerAdd": ["http://a.test/announce",
                                                         "udp://b.test:80"]}),
            ("tracker-remove", {"id": "1", "tracker_id": "3,15"}, "torrent-set",
             {"ids": [1], "trackerRemove": [3, 15]}),
            ("torrent-remove", {"id": "2", "mode": "true"}, "torrent-remove",
             {"ids": [2], "delete-local-data": True}),
            ("torrent-remove", {"id": "3", "mode": "false"}, "torrent-remove",
             {"ids": [3], "delete-local-data": False}),
        ]
        for act, params, method, arguments in cases:
            with self.subTest(act=act, params=params):
                self.clear_requests()
                self.assertEqual(self.act(act, **params), ok)
                sent = self.only(method)["arguments"]
                sent.pop("tag", None)
                self.assertEqual(sent, arguments)
        self.assertEqual(self.remaining(), [ALICE_1])

    def test_wanted_files_go_back_to_the_incomplete_folder(self):
        record = {"id": "1", "title": "t1", "filename": "t1", "file_unwanted": "",
                  "tar_dir": "/Download", "save_path": "",
                  "incomplete-dir": self.root.p("/volume1/Download/inc-1"),
                  "status": "Finished", "is_move_to_tar_dir": True}
        naskit.write_json(self.root.p(webapi.COMPLETE_FILE), {"files": [record]})
        for torrent_id, location in ((1, self.root.p("/volume1/Download/inc-1")),
                                     (3, self.root.p("/volume1/Download/.incomplete"))):
            self.clear_requests()
            self.assertEqual(self.act("torrent-set", id=str(torrent_id), download_dir="/x",
                                      file_wanted="0,2", file_unwanted="1"), {"success": True})
            moved = self.only("torrent-set-location")["arguments"]
            self.assertEqual((moved["ids"], moved["location"], moved["move"]),
                             ([torrent_id], location, False))
            wanted = [r for r in self.requests("torrent-set")
                      if "files-wanted" in r["arguments"]]
            self.assertEqual(len(wanted), 1)
            self.assertEqual(wanted[0]["arguments"]["files-wanted"], [0, 2])
            self.assertEqual(wanted[0]["arguments"]["files-unwanted"], [1])
            methods = [r["method"] for r in self.requests()]
            self.assertLess(methods.index("torrent-set-location"), methods.index("torrent-set"))
        doc = naskit.read_json(self.root.p(webapi.COMPLETE_FILE), {})
        kept = [r for r in doc["files"] if r["id"] == "1"]
        self.assertEqual(kept[0]["is_move_to_tar_dir"], False)

    def test_start_of_moved_data_points_the_daemon_there_and_back(self):
        destination = self.root.p("/volume1/Download/done")
        incomplete = self.root.p("/volume1/Download/.incomplete")
        os.makedirs(os.path.join(destination, "t1"))
        records = [{"id": str(i), "title": "t1", "filename": "t1", "file_unwanted": "",
                    "tar_dir": "/Download/done", "save_path": destination,
                    "incomplete-dir": incomplete, "status": status,
                    "is_move_to_tar_dir": True}
                   for i, status in ((1, "Finished"), (3, "Downloading"))]
        naskit.write_json(self.root.p(webapi.COMPLETE_FILE), {"files": records})
        self.assertEqual(self.act("torrent-start", id="1"), {"success": True})
        sent = [(r["method"], r["arguments"].get("location")) for r in self.requests()
                if r["method"] in ("torrent-set-location", "torrent-start")]
        self.assertEqual(sent, [("torrent-set-location", destination), ("torrent-start", None),
                                ("torrent-set-location", incomplete)])
        # Still downloading: started where it is.
        self.clear_requests()
        self.assertEqual(self.act("torrent-start", id="3"), {"success": True})
        self.assertEqual([r["method"] for r in self.requests()
                          if r["method"].startswith("torrent-s")], ["torrent-start"])

    def test_a_failing_daemon_is_reported_with_the_action_message(self):
        self.act("torrent-stop", id="1")  # the daemon runs
        self.control({"result": "scripted failure"})
        cases = [
            ("torrent-start", {"id": "1"}, "torrent start error"),
            ("torrent-stop", {"id": "1"}, "torrent stop error"),
            ("torrent-remove", {"id": "1", "mode": "0"}, "torrent remove error"),
            ("torrent-queue", {"id": "1", "direction": "up"}, "torrent queue-up error"),
            ("tracker-add", {"id": "1", "tracker": "http://a.test/"}, "torrent set error"),
            ("torrent-set", {"id": "1", "download_dir": "/Download", "file_wanted": "0",
                             "file_unwanted": ""}, "torrent set location error"),
            ("torrent-info", {"id": "1"}, "get torrent info error"),
        ]
        for act, params, message in cases:
            with self.subTest(act=act):
                self.assertEqual(self.act(act, **params),
                                 {"success": False, "error_code": 5401, "error_msg": message})

    def test_a_user_acts_only_on_their_own_torrents(self):
        changing = ["torrent-start", "torrent-stop", "torrent-set-location", "torrent-set",
                    "torrent-remove", "queue-move-top"]

        def named():
            """The torrent ids that changing requests named (all: every id)."""
            out = set()
            for r in self.requests():
                if r["method"] in changing:
                    ids = ids_of(r)
                    out |= {ALICE_1, BOB_2, ALICE_3} if ids == ["all"] else set(ids)
            return out

        records = [{"id": str(i), "title": f"t{i}", "filename": f"t{i}", "file_unwanted": "",
                    "tar_dir": "/Download", "save_path": "", "incomplete-dir": "",
                    "status": "Downloading", "is_move_to_tar_dir": True} for i in (ALICE_1,
                                                                                  ALICE_3)]
        naskit.write_json(self.root.p(webapi.COMPLETE_FILE), {"files": records})

        def completion_records():
            doc = naskit.read_json(self.root.p(webapi.COMPLETE_FILE), {"files": []})
            return {r["id"]: r["is_move_to_tar_dir"] for r in doc["files"]}

        # Bob's own torrent is all that is ever named; with none of his, nothing is sent.
        for act, params, expected in [
            ("torrent-start", {"id": "1"}, set()),
            ("torrent-stop", {"id": "1,3"}, set()),
            ("torrent-stop", {"id": "all"}, {BOB_2}),
            ("torrent-queue", {"id": "1-3", "direction": "top"}, {BOB_2}),
            ("tracker-add", {"id": "1", "tracker": "http://evil.test/"}, set()),
            ("tracker-remove", {"id": "all", "tracker_id": "0"}, {BOB_2}),
            ("torrent-set", {"id": "3", "download_dir": "/Download", "file_wanted": "",
                             "file_unwanted": "0"}, set()),
            ("torrent-remove", {"id": "1", "mode": "true"}, set()),
            ("torrent-remove", {"id": webapi.hash_of(ALICE_3), "mode": "true"}, set()),
        ]:
            with self.subTest(act=act, params=params):
                self.clear_requests()
                self.assertEqual(self.act(act, user="bob", **params), {"success": True})
                self.assertEqual(named(), expected, self.requests())
        # Looking is refused as for an absent torrent.
        self.assertEqual(self.act("torrent-info", user="bob", id="1")["success"], False)
        self.assertEqual(self.call("torrent-get", "bob", {"torrentFile": "1"}).json()["success"],
                         False)
        self.assertEqual(self.remaining(), [ALICE_1, BOB_2, ALICE_3])
        self.assertEqual(completion_records(), {"1": True, "3": True})
        # "all" is bob's own.
        self.assertEqual(self.act("torrent-remove", user="bob", id="all", mode="false"),
                         {"success": True})
        self.assertEqual(self.remaining(), [ALICE_1, ALICE_3])
        # Alice's own act on her torrent goes through.
        self.assertEqual(self.act("torrent-remove", user="alice", id="3", mode="0"),
                         {"success": True})
        self.assertEqual(self.remaining(), [ALICE_1])
        self.assertEqual(completion_records(), {"1": True})


class DataPathTest(webapi.WebApiCase):
    """No empty or unresolved folder ever reaches the torrent daemon, and one stray torrent
    fails nobody's list."""
    STRAY = 4
    torrents = [torrent(ALICE_1, "alice"), torrent(BOB_2, "bob"), torrent(ALICE_3, "alice"),
                torrent(STRAY, "alice", downloadDir="")]

    def record(self, id, tar_dir, incomplete=""):
        return {"id": str(id), "title": f"t{id}", "filename": f"t{id}", "file_unwanted": "",
                "tar_dir": tar_dir, "save_path": "", "incomplete-dir": incomplete,
                "status": "Finished", "is_move_to_tar_dir": False}

    def records(self):
        doc = naskit.read_json(self.root.p(webapi.COMPLETE_FILE), {"files": []})
        return sorted(r["id"] for r in doc["files"])

    def locations(self):
        return [(r["arguments"]["ids"], r["arguments"]["location"], r["arguments"]["move"])
                for r in self.requests("torrent-set-location")]

    def test_folders_that_do_not_resolve_are_never_sent(self):
        users = naskit.read_json(self.root.p(APP_USERS), {})
        users["alice"]["incomplete-dir"] = ""  # a new user's: no incomplete folder
        naskit.write_json(self.root.p(APP_USERS), users)
        done = self.root.p("/volume1/Download/done")
        os.makedirs(done)
        set_args = {"download_dir": "/Download", "file_wanted": "0", "file_unwanted": ""}
        every = ["1", "2", "3", "4"]  # torrent-set refreshes the records of all torrents
        # (records, user, action, parameters, set-location requests, records left)
        rows = [
            ([self.record(1, "/Download")], "alice", "torrent-set", {"id": "1", **set_args},
             [], every),
            ([self.record(1, "/Download", "/NoShare/x")], "alice", "torrent-set",
             {"id": "1", **set_args}, [], every),
            ([self.record(1, "/Download", "/volume1/../etc")], "alice", "torrent-set",
             {"id": "1", **set_args}, [], every),
            ([self.record(1, "/Download", "/Download/done")], "alice", "torrent-set",
             {"id": "1", **set_args}, [([1], done, False)], every),
            ([self.record(1, ""), self.record(3, "/NoShare")], "alice", "torrent-remove",
             {"id": "1,3", "mode": "false"}, [], []),
            ([self.record(1, "/Download/done")], "alice", "torrent-remove",
             {"id": "1", "mode": "false"}, [([1], done, True)], []),
            # Data that is deleted is not moved first.
            ([self.record(1, "/Download/done")], "alice", "torrent-remove",
             {"id": "1", "mode": "true"}, [], []),
            # An administrator's "all" and ranges take the records of the torrents with them.
            ([self.record(i, "") for i in (1, 2, 3)], "admin", "torrent-remove",
             {"id": "all", "mode": "false"}, [], []),
            ([self.record(i, "") for i in (1, 2, 3)], "admin", "torrent-remove",
             {"id": "2-3", "mode": "false"}, [], ["1"]),
        ]
        for records, user, act, params, moves, left in rows:
            with self.subTest(act=act, user=user, params=params, records=records):
                self.stop_daemon()
                self.set_torrents(self.torrents)
                naskit.write_json(self.root.p(webapi.COMPLETE_FILE), {"files": records})
                self.clear_requests()
                self.assertEqual(self.act(act, user, **params), {"success": True})
                self.assertEqual(self.locations(), moves)
                self.assertEqual(self.records(), left)

    def test_a_stray_torrent_is_listed_with_its_folder_as_stored(self):
        for user in ("admin", "alice"):
            with self.subTest(user=user):
                reply = self.act("torrent-list", user)
                self.assertTrue(reply["success"], reply)
                stray = [r for r in reply["files"] if r["id"] == self.STRAY]
                self.assertEqual([r["download_dir"] for r in stray], [""])
        self.assertEqual(self.act("torrent-list", "bob")["success"], True)
        info = self.act("torrent-info", "alice", id=str(self.STRAY))
        self.assertEqual((info["success"], info["download_dir"]), (True, ""))

    def test_an_id_section_with_trailing_characters_is_refused(self):
        acts = [("torrent-start", {}), ("torrent-stop", {}), ("torrent-remove", {"mode": "1"}),
                ("torrent-queue", {"direction": "up"}),
                ("tracker-add", {"tracker": "http://a.test/"}),
                ("tracker-remove", {"tracker_id": "1"}),
                ("torrent-set", {"download_dir": "/Download", "file_wanted": "0",
                                 "file_unwanted": ""})]
        for bad in ("2x", "1,2x", "1-2x", "x1", "1,", ",1", "1 ", "1--2", "abc", "a" * 39):
            for act, params in acts:
                with self.subTest(id=bad, act=act):
                    self.clear_requests()
                    self.assertEqual(self.act(act, "admin", id=bad, **params),
                                     {"success": False, "error_code": 5303, "error_msg": "id"})
                    self.assertEqual(self.requests(), [])
        # What the actions take: numbers, lists, ranges, "all" and an info-hash.
        for good in ("1", "1,3", "1-3", "all", webapi.hash_of(ALICE_3).upper()):
            with self.subTest(id=good):
                self.assertEqual(self.act("torrent-stop", "admin", id=good), {"success": True})


FILE_HANDLER, SERVICE = "tvk-file-handle-d", "tvk-daemon"


class SignalTest(webapi.WebApiCase):
    """The signals each action sends to the file-handling and the service daemon, received by
    stand-ins that log them ("parent SIGINT" a line)."""
    torrents = [torrent(ALICE_1, "alice"), torrent(BOB_2, "bob")]
    # Signals the actions never send to that daemon: the test's own marks that all before them
    # has been logged (the stand-in logs pending signals in a fixed order, CONT after the rest).
    BARRIER = {FILE_HANDLER: signal.SIGCONT, SERVICE: signal.SIGHUP}

    def setUp(self):
        super().setUp()
        os.makedirs(self.root.p("/tmp/standin"), exist_ok=True)
        self.pids = {}
        for name in (FILE_HANDLER, SERVICE):
            program = self.root.p(f"{naskit.APP_DIR}/bin/{name}")
            shutil.copy(naskit.build_path("tests/task-library/task-standin-daemon"), program)
            daemon = naskit.Program(self.root, [program]).start()
            self.addCleanup(daemon.stop)
            self.pids[name] = daemon.pid
            self.assertTrue(naskit.wait_for(
                lambda: os.path.exists(self.root.p(f"/tmp/standin/{name}.ready"))))

    def log(self, name):
        try:
            with open(self.root.p(f"/tmp/standin/{name}.log"), encoding="utf-8") as f:
                return f.read().split()[1::2]  # the signal names
        except FileNotFoundError:
            return []

    def mark(self, name):
        """Sends the barrier signal and waits until the stand-in has logged it."""
        barrier = self.BARRIER[name].name
        before = self.log(name).count(barrier)
        os.kill(self.pids[name], self.BARRIER[name])
        self.assertTrue(naskit.wait_for(lambda: self.log(name).count(barrier) > before))

    def received(self, act, user, params):
        """The signals each daemon got while the action ran."""
        for name in self.pids:
            self.mark(name)
        seen = {name: len(self.log(name)) for name in self.pids}
        self.assertTrue(self.act(act, user, **params)["success"])
        out = {}
        for name in self.pids:
            # Twice: a barrier logged first in its round may precede the action's signals.
            self.mark(name)
            self.mark(name)
            barrier = self.BARRIER[name].name
            out[name] = {s for s in self.log(name)[seen[name]:] if s != barrier}
        return out

    def test_each_action_tells_the_daemons_what_it_does(self):
        watching = {"SIGINT", "SIGILL"}  # in use, do not close the torrent daemon
        cases = [
            ("torrent-list", "admin", {}, watching, set()),
            ("torrent-info", "admin", {"id": "1"}, watching, set()),
            ("torrent-start", "admin", {"id": "1"}, watching | {"SIGUSR1"}, {"SIGCONT"}),
            ("torrent-stop", "admin", {"id": "1"}, watching, set()),
            ("torrent-queue", "admin", {"id": "1", "direction": "down"}, watching, set()),
            ("tracker-add", "admin", {"id": "1", "tracker": "http://a.test/"}, watching, set()),
            ("torrent-set", "admin", {"id": "1", "download_dir": "/Download", "file_wanted": "0",
                                      "file_unwanted": ""}, watching | {"SIGHUP"}, set()),
            ("torrent-add", "alice", {"torrent": "magnet:?xt=urn:btih:" + "cd" * 20,
                                      "download_dir": "/Download", "enable_top_queue": "0",
                                      "file_unwanted": ""}, watching | {"SIGUSR1"}, {"SIGCONT"}),
            ("torrent-remove", "admin", {"id": "1", "mode": "false"}, watching | {"SIGUSR1"},
             set()),
            # Another user's torrent: nothing is done, nobody is told.
            ("torrent-start", "bob", {"id": "1"}, set(), set()),
            ("torrent-remove", "bob", {"id": "1", "mode": "true"}, set(), set()),
        ]
        for act, user, params, file_handler, service in cases:
            with self.subTest(act=act, user=user):
                self.assertEqual(self.received(act, user, params),
                                 {FILE_HANDLER: file_handler, SERVICE: service})


if __name__ == "__main__":
    webapi.run_isolated()
