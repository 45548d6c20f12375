"""FTP folder tasks against pyftpdlib on 127.0.0.1 in the test's own namespaces: the tree listed
depth first and downloaded one file at a time, Big5 listings written as UTF-8 names, wrong
credentials, links, empty folders, hostile listing names, and deletion with data."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

import naskit
from httpftp import HERE, Manager, Nas, listing, read, start_server, stop_server, write_random

TREE = {  # path under the server root: size (None: folder)
    "tree/a.txt": 300_000, "tree/b.txt": 200_000, "tree/sub": None, "tree/sub/c.txt": 100_000,
    "empty": None,
    "withlink/f.txt": 50_000,
    "hostile/;touch pwned": 10, "hostile/$(touch pwned2)": 11, "hostile/x;rm -rf ..": 12,
    "exists/k.txt": 1000, "exists/sub/m.txt": 2000, "exists/newsub/n.txt": 3000,
    "single.bin": 400_000,
}
BIG5_TREE = {"big5tree/中文.txt": 1234, "big5tree/資料": None, "big5tree/資料/檔案.txt": 4321}


class FtpServer:
    def __init__(self, work, name, encoding, tree):
        self.root = os.path.join(work, name)
        self.log = os.path.join(work, name + ".commands")
        self.encoding = encoding
        self.port = naskit.free_port()
        for seed, (path, size) in enumerate(sorted(tree.items())):
            full = os.path.join(self.root, path)
            if size is None:
                os.makedirs(full, exist_ok=True)
            else:
                os.makedirs(os.path.dirname(full), exist_ok=True)
                write_random(full, size, seed + 100)
        self.proc = None

    def start(self):
        self.proc = start_server(["/usr/bin/python3", os.path.join(HERE, "ftp_server.py"),
                                  str(self.port), self.root, self.encoding, self.log], self.port,
                                 log=self.log + ".err")
        return self

    def url(self, path, user="ftpuser", password="ftppw"):
        quoted = urllib.parse.quote(path.encode(self.encoding), safe="/")
        return f"ftp://{user}:{password}@127.0.0.1:{self.port}/{quoted}"

    def commands(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def stop(self):
        stop_server(self.proc)


def snapshot(top):
    """Every path under top (links not followed), relative, with a file's bytes."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, top)
            if os.path.isfile(full) and not os.path.islink(full):
                found[rel] = read(full)
            else:
                found[rel] = None
    return found


class FtpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="httpftp-ftp.")
        cls.utf8 = FtpServer(cls.work, "utf8", "utf8", TREE)
        os.symlink("f.txt", os.path.join(cls.utf8.root, "withlink", "l"))
        cls.utf8.start()
        cls.big5 = FtpServer(cls.work, "big5", "big5", BIG5_TREE).start()
        cls.nas = Nas()

    @classmethod
    def tearDownClass(cls):
        cls.utf8.stop()
        cls.big5.stop()
        cls.nas.remove()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.folder = "/Download/" + self._testMethodName
        self.dir = self.nas.p("/volume1" + self.folder)
        os.makedirs(self.dir)
        self.nas.reset_store()
        self.nas.settings(queue_size=5, limit_kib=0)
        self.manager = None

    def tearDown(self):
        if self.manager is not None:
            self.manager.stop()
        self.assertEqual([n for n in os.listdir(self.nas.p("/volume1/.@tmp"))
                          if n.startswith("List.")], [], "listing files left behind")

    def run_manager(self):
        self.manager = Manager(self.nas).start()

    def server_file(self, server, path):
        return read(os.path.join(server.root, path))

    def entries(self, task):
        """(name, status, kind) of each entry; a file's kind is 0 whether or not a pass has
        seen it on disk yet (-1)."""
        return [(e["file-name"], e["status"], max(e["ftp-dir"], 0))
                for e in task["dir_contains"]]

    # --------------------------------------------------------------------------- tests

    def test_tree_listed_depth_first_and_downloaded_one_file_at_a_time(self):
        self.nas.settings(limit_kib=256)
        [task_id] = self.nas.add([self.utf8.url("tree/")], self.folder)
        self.run_manager()
        most = 0
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            task = self.nas.store()[task_id]
            running = sum(1 for e in task.get("dir_contains", []) if e["status"] == 1)
            most = max(most, running)
            if task["status"] in (3, -1):
                break
            time.sleep(0.1)
        self.assertEqual(most, 1)
        task = self.nas.wait_status([task_id], {3})[task_id]
        self.assertEqual(self.entries(task), [("a.txt", 3, 0), ("b.txt", 3, 0), ("sub", 3, 1),
                                              ("c.txt", 3, 0)])
        self.assertEqual(task["file-name"], "tree")
        self.assertEqual(task["ftp-dir"], 1)
        self.assertEqual(task["file-size"], str(600_000))
        self.assertEqual(task["error"], 0)
        for rel in ("a.txt", "b.txt", "sub/c.txt"):
            self.assertEqual(read(os.path.join(self.dir, "tree", rel)),
                             self.server_file(self.utf8, "tree/" + rel))
        retrs = [c.split(" ", 1)[1] for c in self.utf8.commands() if c.startswith("RETR")]
        self.assertEqual([r.rsplit("/", 1)[-1] for r in retrs[-3:]], ["a.txt", "b.txt", "c.txt"])
        self.assertIn("OPTS UTF8 ON", self.utf8.commands())

    def test_big5_listing_gives_utf8_names_on_disk(self):
        before = len([c for c in self.big5.commands() if c == "OPTS UTF8 ON"]) \
            if os.path.exists(self.big5.log) else 0
        [task_id] = self.nas.add([self.big5.url("big5tree/")], self.folder)
        self.run_manager()
        task = self.nas.wait_status([task_id], {3, -1})[task_id]
        self.assertEqual(task["status"], 3, task)
        self.assertEqual([e[0] for e in self.entries(task)], ["中文.txt", "資料", "檔案.txt"])
        local = os.path.join(self.dir, "big5tree")
        self.assertEqual(sorted(os.listdir(local)), sorted(["中文.txt", "資料"]))
        self.assertEqual(read(os.path.join(local, "資料", "檔案.txt")),
                         self.server_file(self.big5, "big5tree/資料/檔案.txt"))
        self.assertEqual(read(os.path.join(local, "中文.txt")),
                         self.server_file(self.big5, "big5tree/中文.txt"))
        # The server refused "OPTS UTF8 ON" at the probe and never saw it again.
        after = len([c for c in self.big5.commands() if c == "OPTS UTF8 ON"])
        self.assertEqual(after - before, 1)

    def test_wrong_password(self):
        ids = self.nas.add([self.utf8.url("tree/", password="wrong"),
                            self.utf8.url("single.bin", password="wrong")], self.folder)
        self.run_manager()
        tasks = self.nas.wait_status(ids, {3, -1})
        for task_id in ids:
            self.assertEqual((tasks[task_id]["status"], tasks[task_id]["error"]), (-1, 5001))
        self.assertEqual(os.listdir(self.dir), [])

    def test_plain_file_links_and_empty_folder(self):
        ids = self.nas.add([self.utf8.url("single.bin"), self.utf8.url("withlink/"),
                            self.utf8.url("empty/")], self.folder)
        self.run_manager()
        tasks = self.nas.wait_status(ids, {3, -1})
        single, link, empty = (tasks[i] for i in ids)
        self.assertEqual(single["status"], 3)
        self.assertEqual(read(os.path.join(self.dir, "single.bin")),
                         self.server_file(self.utf8, "single.bin"))
        self.assertEqual((link["status"], link["error"]), (3, 5009))
        self.assertEqual(link["file-size"], str(2 * 50_000))
        self.assertEqual(read(os.path.join(self.dir, "withlink", "l")),
                         self.server_file(self.utf8, "withlink/f.txt"))
        self.assertEqual(empty["status"], 3)
        self.assertTrue(os.path.isdir(os.path.join(self.dir, "empty")))

    def test_hostile_listing_stays_inside_and_delete_removes_only_the_folder(self):
        volume = self.nas.p("/volume1")
        before = snapshot(volume)
        [task_id] = self.nas.add([self.utf8.url("hostile/")], self.folder)
        self.run_manager()
        task = self.nas.wait_status([task_id], {3, -1})[task_id]
        self.assertEqual(task["status"], 3, task)
        names = [e[0] for e in self.entries(task)]
        self.assertEqual(sorted(names), sorted(["$(touch pwned2)", ";touch pwned", "escape.txt",
                                                "passwd", "x;rm -rf .."]))
        after = snapshot(volume)
        added = {k: v for k, v in after.items() if k not in before}
        prefix = os.path.relpath(os.path.join(self.dir, "hostile"), volume)
        for path in added:
            self.assertTrue(path == prefix or path.startswith(prefix + "/"), path)
        for name in ("$(touch pwned2)", ";touch pwned", "x;rm -rf .."):
            self.assertEqual(added[os.path.join(prefix, name)],
                             self.server_file(self.utf8, "hostile/" + name))
        for stray in ("pwned", "pwned2", "escape.txt"):
            self.assertFalse(os.path.exists(os.path.join(volume, stray)))
            self.assertFalse(os.path.exists(self.nas.p("/" + stray)))
        self.nas.tool("delete", task_id, 1)
        naskit.wait_for(lambda: task_id not in self.nas.store(), 20)
        self.assertEqual(snapshot(volume), before)

    def test_delete_with_data_of_a_folder_that_existed(self):
        local = os.path.join(self.dir, "exists")
        os.makedirs(os.path.join(local, "sub"))
        with open(os.path.join(local, "mine.txt"), "w", encoding="utf-8") as f:
            f.write("mine\n")
        with open(os.path.join(local, "sub", "mine2.txt"), "w", encoding="utf-8") as f:
            f.write("mine too\n")
        kept = snapshot(self.dir)
        [task_id] = self.nas.add([self.utf8.url("exists/")], self.folder)
        self.run_manager()
        task = self.nas.wait_status([task_id], {3, -1})[task_id]
        self.assertEqual(task["status"], 3)
        self.assertEqual(task["ftp-dir"], 2)
        self.assertEqual(self.entries(task), [("k.txt", 3, 0), ("newsub", 3, 1), ("n.txt", 3, 0),
                                              ("sub", 3, 2), ("m.txt", 3, 0)])
        self.assertEqual(read(os.path.join(local, "newsub", "n.txt")),
                         self.server_file(self.utf8, "exists/newsub/n.txt"))
        self.nas.tool("delete", task_id, 1)
        naskit.wait_for(lambda: task_id not in self.nas.store(), 20)
        self.assertEqual(snapshot(self.dir), kept)

    def test_a_users_folder_task_leaves_other_users_folders_and_files_alone(self):
        """bob's folder task of "exists/" into a folder of alice's (bob may not create there),
        and into a folder bob may write that holds alice's files under the listed names: both
        fail with the destination error; deleting their data touches nothing, neither alice's
        files nor entries never downloaded."""
        def own(path, uid, mode):
            os.chown(path, uid, 100)
            os.chmod(path, mode)

        for top, mode in (("alices", 0o755), ("shared", 0o777)):
            local = os.path.join(self.dir, top, "exists")
            os.makedirs(os.path.join(local, "sub"))
            own(os.path.join(self.dir, top), 0, 0o777)
            own(local, 1001 if mode == 0o755 else 0, mode)
            own(os.path.join(local, "sub"), 1001, 0o755)
            for rel in ("k.txt", "sub/m.txt"):
                with open(os.path.join(local, rel), "w", encoding="utf-8") as f:
                    f.write("alice's " + rel)
                own(os.path.join(local, rel), 1001, 0o600)
        before = listing(self.dir)
        ids = []
        for top in ("alices", "shared"):
            ids += self.nas.add([self.utf8.url("exists/")], f"{self.folder}/{top}", owner="bob")
        self.run_manager()
        tasks = self.nas.wait_status(ids, {3, -1})
        for task_id in ids:
            self.assertEqual((tasks[task_id]["status"], tasks[task_id]["error"]), (-1, 5028))
            self.assertEqual(tasks[task_id]["ftp-dir"], 2)
            self.assertEqual([e[2] for e in self.entries(tasks[task_id]) if e[0] == "k.txt"], [0])
        self.assertEqual(listing(self.dir), before)
        for task_id in ids:
            self.nas.tool("delete", task_id, 1)
        naskit.wait_for(lambda: not self.nas.store(), 20)
        self.assertEqual(listing(self.dir), before)


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
