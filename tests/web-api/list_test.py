"""torrent-list, torrent-info and torrent-get through lighttpd: torrents of two users and
HTTP/FTP tasks with progress in System V shared memory, sorted, paged, searched and filtered
by class under the schedule's display modes; who sees what; the .torrent file sent as it is."""

import ctypes
import os
import shutil
import struct
import tempfile
import urllib.parse

import naskit
import webapi
from webapi import task, torrent

IPC_CREAT = 0o1000
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
libc.shmdt.argtypes = [ctypes.c_void_p]


def publish_progress(task_id, done, down_rate, up_rate):
    """Writes an HTTP/FTP task's progress segment as the download manager does (key 7000 + id,
    256 bytes: done, entry done, then libcurl's counters with the two rates); returns its id."""
    shmid = libc.shmget(7000 + task_id, 256, IPC_CREAT | 0o644)
    assert shmid >= 0, os.strerror(ctypes.get_errno())
    record = struct.pack("=qq", done, 0) + struct.pack(
        "=ddddiidddiid", 0.0, 0.0, 0.0, float(done), down_rate, 0, 0.0, 0.0, 0.0, up_rate, 0,
        0.0)
    assert len(record) == 96
    address = libc.shmat(shmid, None, 0)
    ctypes.memmove(address, record, len(record))
    libc.shmdt(ctypes.c_void_p(address))
    return shmid


DOWNLOADING, SEEDING, STOPPED = 4, 6, 0


class ListTest(webapi.WebApiCase):
    torrents = [
        torrent(1, "alice", "Ubuntu ISO", status=DOWNLOADING, percentDone=0.25, totalSize=4000,
                rateDownload=3000),
        torrent(2, "bob", "Arch", status=STOPPED, percentDone=0.5),
        torrent(3, "alice", "Debian", status=SEEDING, percentDone=1.0, rateUpload=100),
    ]

    def setUp(self):
        super().setUp()
        shmid = publish_progress(1, 5000, 2048, 0)
        self.addCleanup(libc.shmctl, shmid, 0, None)  # IPC_RMID
        self.set_tasks([
            task(1, "alice", "big.iso", **{"file-size": "10000", "status": 1,
                                           "share-memory": shmid}),
            task(2, "bob", "notes.txt", url="ftp://127.0.0.1/notes.txt",
                 **{"file-size": "400", "download-size": "100"})])

    def names(self, user="admin", **params):
        return [r["name"] for r in self.act("torrent-list", user, **params)["files"]]

    def test_who_sees_what_and_the_shared_memory_progress(self):
        reply = self.act("torrent-list", sortby="position")
        self.assertEqual([(r["type"], r["name"]) for r in reply["files"]],
                         [("HTTP/FTP", "big.iso"), ("HTTP/FTP", "notes.txt"),
                          ("BT", "Ubuntu ISO"), ("BT", "Arch"), ("BT", "Debian")])
        self.assertEqual([reply[k] for k in ("all", "downloading", "completed", "active",
                                             "inactive")], [5, 2, 1, 3, 2])
        big = reply["files"][0]
        self.assertEqual((big["percent"], big["download"], big["owner"]),
                         ("50.0%", "2 KB/s", "alice"))
        self.assertEqual(sorted(self.names("alice")), ["Debian", "Ubuntu ISO", "big.iso"])
        self.assertEqual(sorted(self.names("bob")), ["Arch", "notes.txt"])

    def test_sort_paging_search_and_classes(self):
        everything = self.names(sortby="name")
        self.assertEqual(everything, ["Arch", "big.iso", "Debian", "notes.txt", "Ubuntu ISO"])
        self.assertEqual(self.names(sortby="name", orderby="DESC"), everything[::-1])
        self.assertEqual(self.names(sortby="size", orderby="desc")[0], "big.iso")
        self.assertEqual(self.names(sortby="name", start=1, limit=2), everything[1:3])
        self.assertEqual(self.names(sortby="name", start=4, limit=10), everything[4:])
        # The counters cover the records walked until the page was full.
        page = self.act("torrent-list", sortby="name", start=1, limit=2)
        self.assertEqual((page["all"], page["downloading"], page["inactive"]), (3, 1, 1))
        self.assertEqual(self.names(sortby="name", start=-5, limit=3), [])
        self.assertEqual(self.names(filter="UBUNTU"), ["Ubuntu ISO"])
        self.assertEqual(self.names(filter="nothing like it"), [])
        for cls, expected in ((1, ["big.iso", "Ubuntu ISO"]), (2, ["Debian"]),
                              (3, ["big.iso", "Debian", "Ubuntu ISO"]),
                              (4, ["Arch", "notes.txt"]), (9, [])):
            with self.subTest(type=cls):
                reply = self.act("torrent-list", sortby="name", type=cls)
                self.assertEqual([r["name"] for r in reply["files"]], expected)
                self.assertEqual(reply["all"], 5)
        self.assertEqual(self.act("torrent-list", sortby="no-such-key"),
                         {"success": False, "error_code": 5401,
                          "error_msg": "get torrent list error"})

    def test_schedule_display_modes(self):
        def statuses(alt_up, alt_down, enabled=True):
            self.control({"replies": {"session-get": {
                "alt-speed-time-enabled": enabled, "alt-speed-enabled": True,
                "alt-speed-up": alt_up, "alt-speed-down": alt_down}}})
            reply = self.act("torrent-list", sortby="name")
            return {r["name"]: r["status"] for r in reply["files"]}, reply["downloading"]

        shown, downloading = statuses(0, 50)  # stopped
        self.assertEqual(set(shown.values()), {"Stopped"})
        self.assertEqual(downloading, 0)
        shown, _ = statuses(10, 50)  # limited
        self.assertEqual((shown["Ubuntu ISO"], shown["Debian"], shown["big.iso"]),
                         ("Limited", "Limited", "Limited"))
        shown, _ = statuses(10, 0)  # seeding
        self.assertEqual((shown["Ubuntu ISO"], shown["big.iso"]), ("Seeding", "Seeding"))
        shown, _ = statuses(0, 0, enabled=False)  # the schedule is off: no display mode
        self.assertEqual(shown["Ubuntu ISO"], "Downloading")


def sized(size):
    """A torrent's files: one wanted file of size bytes."""
    return {"files": [{"name": "f", "length": size, "bytesCompleted": 0}],
            "fileStats": [{"wanted": True, "priority": 0, "bytesCompleted": 0}]}


# Three torrents and two HTTP/FTP tasks whose values differ under every numeric key, so that
# each order is fixed: name to the value each key sorts by.
SORT_VALUES = {
    #            id, position, size, complete_time, upload, download, eta, active, percent
    "Alpha":     (13, 5, 3000, 3000, 30, 3000, 500, 5, 0.25),
    "bravo":     (11, 4, 1000, 1000, 50, 5000, 300, 4, 0.75),
    "Charlie":   (12, 6, 2000, 2000, 20, 2000, 100, 6, 0.5),
    "delta.iso": (1, -1, 10000, 0, 7, 1000, 9, 1, 0.1),    # queued, progress in shared memory
    "Echo.bin":  (2, 0, 20000, 5000, 0, 0, -1, -1, 1.0),  # finished, no progress segment
}
NUMERIC_KEYS = ["id", "position", "size", "complete_time", "upload", "download", "eta",
                "queuePosition_active", "percent"]
TEXT_KEYS = ["name", "owner", "status", "download_dir"]


class SortTest(webapi.WebApiCase):
    torrents = [
        torrent(13, "alice", "Alpha", queuePosition=4, status=DOWNLOADING, percentDone=0.25,
                rateDownload=3000, rateUpload=30, eta=500, doneDate=3000,
                downloadDir="/volume1/Download/a", **sized(3000)),
        torrent(11, "Bob", "bravo", queuePosition=3, status=SEEDING, percentDone=0.75,
                rateDownload=5000, rateUpload=50, eta=300, doneDate=1000,
                downloadDir="/volume1/Download/b", **sized(1000)),
        torrent(12, "carol", "Charlie", queuePosition=5, status=STOPPED, percentDone=0.5,
                rateDownload=2000, rateUpload=20, eta=100, doneDate=2000,
                downloadDir="/volume1/Download/c", **sized(2000)),
    ]

    def setUp(self):
        super().setUp()
        shmid = publish_progress(1, 1000, 1000, 7)
        self.addCleanup(libc.shmctl, shmid, 0, None)  # IPC_RMID
        self.set_tasks([
            task(1, "Dave", "delta.iso", **{"file-size": "10000", "download-dir": "/Download/d",
                                            "share-memory": shmid}),
            task(2, "erin", "Echo.bin", url="ftp://127.0.0.1/Echo.bin", status=3,
                 complete_time=5000, **{"file-size": "20000", "download-size": "20000",
                                        "download-dir": "/Download/e"})])

    def listed(self, sortby, orderby):
        reply = self.act("torrent-list", sortby=sortby, orderby=orderby)
        self.assertTrue(reply["success"], reply)
        return reply["files"]

    def test_every_key_sorts_both_ways(self):
        for column, key in enumerate(NUMERIC_KEYS):
            values = [v[column] for v in SORT_VALUES.values()]
            self.assertEqual(len(set(values)), len(values), key)  # no ties
            ascending = sorted(SORT_VALUES, key=lambda name: SORT_VALUES[name][column])
            for orderby, expected in (("asc", ascending), ("DESC", ascending[::-1])):
                with self.subTest(sortby=key, orderby=orderby):
                    self.assertEqual([r["name"] for r in self.listed(key, orderby)], expected)
        # Texts in any letter case; the shown values are the ones sorted.
        for key in TEXT_KEYS:
            for orderby in ("asc", "desc"):
                with self.subTest(sortby=key, orderby=orderby):
                    shown = [r[key] for r in self.listed(key, orderby)]
                    self.assertEqual(len(set(shown)), len(SORT_VALUES), shown)
                    self.assertEqual(shown, sorted(shown, key=str.lower,
                                                   reverse=orderby == "desc"))
        self.assertEqual([r["type"] for r in self.listed("type", "asc")], ["BT"] * 3 +
                         ["HTTP/FTP"] * 2)
        self.assertEqual([r["type"] for r in self.listed("type", "desc")], ["HTTP/FTP"] * 2 +
                         ["BT"] * 3)
        # A key whose values are not of its kind (a real sorted as text) fails the list.
        self.assertEqual(self.act("torrent-list", sortby="share_ratio"),
                         {"success": False, "error_code": 5401,
                          "error_msg": "get torrent list error"})


class DetailTest(webapi.WebApiCase):
    def setUp(self):
        # A folder of its own: in the test's PID namespace every run has the same pid, so a
        # name made from it meets another run's (or a killed run's) folder.
        folder = tempfile.mkdtemp(prefix="pelloran-detail-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.data = webapi.make_torrent(folder, "Ubuntu ISO", [("a.iso", 3000), ("b.txt", 5)])
        self.file = os.path.join(folder, "Ubuntu ISO.torrent")
        self.torrents = [torrent(1, "alice", "Ubuntu ISO", torrentFile=self.file,
                                 files=[{"name": "Ubuntu ISO/b.txt", "length": 5,
                                         "bytesCompleted": 5},
                                        {"name": "Ubuntu ISO/a.iso", "length": 3000,
                                         "bytesCompleted": 0}],
                                 fileStats=[{"wanted": True}, {"wanted": False}]),
                         torrent(2, "bob", "No File", torrentFile="/nonexistent.torrent")]
        super().setUp()

    def test_info_names_the_torrent_by_id_and_its_destination(self):
        reply = self.act("torrent-info", id="1", sortby="file_name")
        self.assertTrue(reply["success"], reply)
        self.assertEqual(reply["torrentFile"], "1")
        self.assertEqual([f["file_name"] for f in reply["files"]], ["a.iso", "b.txt"])
        self.assertEqual(reply["download_dir"], "/Download")
        naskit.write_json(self.root.p(webapi.COMPLETE_FILE), {"files": [
            {"id": "1", "title": "", "filename": "", "file_unwanted": "", "tar_dir": "/Public/iso",
             "save_path": "", "incomplete-dir": "", "status": "Downloading",
             "is_move_to_tar_dir": False}]})
        self.assertEqual(self.act("torrent-info", id="1")["download_dir"], "/Public/iso")
        self.assertTrue(self.act("torrent-info", "alice", id="1")["success"])
        self.assertFalse(self.act("torrent-info", "bob", id="1")["success"])

    def test_get_sends_the_file_as_it_is(self):
        reply = self.call("torrent-get", "alice", {"torrentFile": "1"})
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.body, self.data)
        self.assertEqual(reply.headers["content-disposition"],
                         'attachment;filename="%s.torrent"' % urllib.parse.quote("Ubuntu ISO",
                                                                                  safe=""))
        self.assertEqual(reply.headers["content-length"], str(len(self.data)))
        # No file, another user's torrent, or no such torrent: the HTML header and a failure.
        for user, torrent_id, code in (("admin", "2", 5028), ("bob", "1", None),
                                       ("admin", "99", None)):
            with self.subTest(user=user, id=torrent_id):
                reply = self.call("torrent-get", user, {"torrentFile": torrent_id})
                self.assertEqual(reply.headers["content-type"], 'text/html; charset="UTF-8"')
                self.assertNotIn("content-disposition", reply.headers)
                got = reply.json()
                self.assertFalse(got["success"])
                if code:
                    self.assertEqual(got, {"success": False, "error_code": code,
                                           "error_msg": torrent_id})


if __name__ == "__main__":
    webapi.run_isolated()
