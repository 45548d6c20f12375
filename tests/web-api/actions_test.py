"""The torrent actions that change torrents (start, stop, remove, wanted files, queue moves,
trackers) through lighttpd: what reaches the torrent daemon (the scripted server's log), what
they answer when it fails, and that a user who is not an administrator changes only their own
torrents."""

import os

import naskit
import webapi
from webapi import torrent

ALICE_1, BOB_2, ALICE_3 = 1, 2, 3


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
            ("torrent-stop", {"id": "all"}, "torrent-stop", {}),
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


if __name__ == "__main__":
    webapi.run_isolated()
