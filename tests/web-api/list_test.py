"""torrent-list, torrent-info and torrent-get through lighttpd: torrents of two users and
HTTP/FTP tasks with progress in System V shared memory, sorted, paged, searched and filtered
by class under the schedule's display modes; who sees what; the .torrent file sent as it is."""

import ctypes
import os
import struct
import urllib.parse

import naskit
import webapi
from webapi import torrent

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
        naskit.write_json(self.root.p(webapi.CURL_STORE), {
            "max-download-per-task-enabled": False, "max-download-per-task": 0,
            "download-id-seq": 2, "download-tasks": [
                {"id": 1, "owner": "alice", "url": "http://127.0.0.1/big.iso",
                 "file-name": "big.iso", "file-size": "10000", "download-size": "0",
                 "status": 1, "error": 0, "download-dir": "/Download", "complete_time": 0,
                 "share-memory": shmid},
                {"id": 2, "owner": "bob", "url": "ftp://127.0.0.1/notes.txt",
                 "file-name": "notes.txt", "file-size": "400", "download-size": "100",
                 "status": 2, "error": 0, "download-dir": "/Download", "complete_time": 0}]})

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


class DetailTest(webapi.WebApiCase):
    def setUp(self):
        folder = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"pelloran-detail-{os.getpid()}")
        os.makedirs(folder, exist_ok=True)
        self.data = webapi.make_torrent(folder, "Ubuntu ISO", [("a.iso", 3000), ("b.txt", 5)])
        self.file = os.path.join(folder, "Ubuntu ISO.torrent")
        self.addCleanup(os.remove, self.file)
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
