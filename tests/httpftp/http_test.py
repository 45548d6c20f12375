"""The download manager against real HTTP servers on 127.0.0.1 in the test's own namespaces:
lighttpd (files, byte ranges, TLS), php -S (crafted replies) and python3 -m http.server (no
byte ranges). The manager runs in httpftp-tool as the service daemon will run it; requests go
through the store as the web API makes them; progress is read from another process."""

import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

import naskit
from httpftp import Lighttpd, Manager, Nas, NoRanges, Php, listing, read, write_random


class HttpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="httpftp.")
        cls.content = os.path.join(cls.work, "content")
        os.makedirs(cls.content)
        # "watched.bin" lasts 24 s at 256 KiB/s: some samples of its progress on a slow machine
        # too, where each sample starts the tool twice.
        cls.sizes = {"one.bin": 1 << 20, "big.bin": 6 << 20, "linked.bin": 4096,
                     "inner-link.bin": 4096, "watched.bin": 6 << 20}
        for i in range(5):
            cls.sizes[f"q{i}.bin"] = 2 << 20
        for i in range(200):
            cls.sizes[f"small{i:03d}.bin"] = 4096 + i
        for seed, (name, size) in enumerate(sorted(cls.sizes.items())):
            write_random(os.path.join(cls.content, name), size, seed)
        cls.web = Lighttpd(cls.work, cls.content).start()
        cls.php = Php(cls.work).start()
        cls.plain = NoRanges(cls.content).start()
        cls.nas = Nas()

    @classmethod
    def tearDownClass(cls):
        for server in (cls.web, cls.php, cls.plain):
            server.stop()
        cls.nas.remove()
        subprocess.run(["rm", "-rf", cls.work], check=False)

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

    def run_manager(self):
        self.manager = Manager(self.nas).start()
        return self.manager

    def source(self, name):
        return read(os.path.join(self.content, name))

    def local(self, name):
        return read(os.path.join(self.dir, name))

    # --------------------------------------------------------------------------- tests

    def test_queue_and_byte_identical_files(self):
        """Five tasks with a queue of 2: never more than two run, all finish byte-identical
        (over http and https); lowering the queue puts the later running tasks back."""
        self.nas.settings(queue_size=2, limit_kib=1024)
        urls = [self.web.url(f"q{i}.bin", tls=i % 2 == 1) for i in range(5)]
        ids = self.nas.add(urls, self.folder)
        self.run_manager()
        most = 0
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            tasks = self.nas.store()
            running = sum(1 for i in ids if tasks[i]["status"] == 1)
            most = max(most, running)
            self.assertLessEqual(running, 2)
            if all(tasks[i]["status"] == 3 for i in ids):
                break
            time.sleep(0.1)
        self.assertEqual(most, 2)
        tasks = self.nas.wait_status(ids, {3})
        for i, task_id in enumerate(ids):
            name = f"q{i}.bin"
            self.assertEqual(tasks[task_id]["file-name"], name)
            self.assertEqual(tasks[task_id]["file-size"], str(self.sizes[name]))
            self.assertEqual(tasks[task_id]["error"], 0)
            self.assertGreater(tasks[task_id]["complete_time"], 0)
            self.assertEqual(self.local(name), self.source(name))

        # Queue 3 with three slow tasks, then 1: the two later ones go back to queued.
        self.nas.settings(queue_size=3, limit_kib=64)
        for name in ("q0.bin", "q1.bin", "q2.bin"):
            os.remove(os.path.join(self.dir, name))
        ids = self.nas.add([self.web.url(f"q{i}.bin") for i in range(3)], self.folder)
        self.nas.wait_status(ids, {1})
        self.nas.settings(queue_size=1, limit_kib=64)
        naskit.wait_for(lambda: [self.nas.store()[i]["status"] for i in ids] == [1, 2, 2], 10)
        self.assertEqual([self.nas.store()[i]["status"] for i in ids], [1, 2, 2])

    def test_stop_and_resume_with_a_range_request(self):
        """A stopped task resumes from its bytes done with a Range request; the bytes it had
        are not written again."""
        self.nas.settings(limit_kib=512)
        [task_id] = self.nas.add([self.web.url("big.bin")], self.folder)
        self.run_manager()
        naskit.wait_for(lambda: (self.nas.segment(task_id) or {}).get("done", 0) > 1 << 20, 30)
        self.nas.tool("stop", task_id)
        self.nas.wait_status([task_id], {0})
        path = os.path.join(self.dir, "big.bin")
        # The manager sees the stop at its next pass, later on a loaded machine: wait until the
        # file stops growing, then it must stay as it is.
        sizes = [os.path.getsize(path)]

        def settled():
            time.sleep(1.5)
            sizes.append(os.path.getsize(path))
            return sizes[-1] == sizes[-2]

        self.assertTrue(naskit.wait_for(settled, 60), "a stopped task keeps writing")
        size = sizes[-1]
        time.sleep(2)
        self.assertEqual(os.path.getsize(path), size, "a stopped task still writes")
        self.assertGreater(size, 1 << 20)
        marker = b"UNTOUCHED-PREFIX"
        with open(path, "r+b") as f:
            f.write(marker)
        # The rest at full speed: the limit only served to stop the task halfway.
        self.nas.settings(limit_kib=0)
        self.nas.tool("start", task_id)
        tasks = self.nas.wait_status([task_id], {3}, timeout=60)
        data = self.local("big.bin")
        source = self.source("big.bin")
        self.assertEqual(len(data), len(source))
        self.assertEqual(data[:len(marker)], marker)
        self.assertEqual(data[len(marker):], source[len(marker):])
        self.assertEqual(tasks[task_id]["download-size"], str(len(source)))
        # lighttpd writes its access log a while after the request.
        def range_requests():
            return [r for r in self.web.requests() if "/big.bin" in r and "range=bytes=" in r]
        self.assertTrue(naskit.wait_for(range_requests, 30), self.web.requests())
        ranges = range_requests()
        start = int(re.search(r"range=bytes=(\d+)-", ranges[-1]).group(1))
        self.assertEqual(start, size)

    def test_resume_from_a_server_without_ranges_fails(self):
        """Resuming from a server that ignores the byte range fails the task; the file keeps
        exactly the bytes it had."""
        prefix = self.source("one.bin")[:1000]
        with open(os.path.join(self.dir, "one.bin"), "wb") as f:
            f.write(prefix)
        # A task of a store without the file's mark: it resumes the file it left as the version
        # that wrote that store left its files (the owner's, mode 0777).
        os.chmod(os.path.join(self.dir, "one.bin"), 0o777)
        self.nas.reset_store([{
            "id": 1, "url": self.plain.url("one.bin"), "auth-user": "", "auth-passwd": "",
            "file-name": "one.bin", "file-size": str(self.sizes["one.bin"]),
            "download-dir": self.folder, "download-size": "1000", "status": 2, "error": 0,
            "owner": "admin"}], seq=1)
        # And a fresh download from the same server works.
        [fresh] = self.nas.add([self.plain.url("linked.bin")], self.folder)
        self.run_manager()
        tasks = self.nas.wait_status([1, fresh], {3, -1})
        self.assertEqual(tasks[1]["status"], -1)
        self.assertEqual(tasks[1]["error"], 5607)
        self.assertEqual(self.local("one.bin"), prefix)
        self.assertEqual(tasks[fresh]["status"], 3)
        self.assertEqual(self.local("linked.bin"), self.source("linked.bin"))

    def test_names_from_outside_and_refused_schemes(self):
        """Names from headers and redirects stay one component inside the folder; a link at the
        target is not followed; file:// is refused, also after a redirect; HTTP failures and an
        empty body fail the task; chunked bodies and credentials work."""
        outside = self.nas.p("/volume1/outside.txt")
        with open(outside, "w", encoding="utf-8") as f:
            f.write("keep me\n")
        os.symlink(outside, os.path.join(self.dir, "linked.bin"))
        inside = self.nas.p("/volume1/Download/inside.txt")
        with open(inside, "w", encoding="utf-8") as f:
            f.write("keep me too\n")
        os.symlink(inside, os.path.join(self.dir, "inner-link.bin"))
        self.nas.settings(queue_size=20)
        cases = [  # url, status, error, file name
            (self.php.url("/disposition"), 3, 0, "evil.txt"),
            (self.php.url("/disposition-plain"), 3, 0, "named by header.txt"),
            (self.php.url("/redirect-absolute"), 3, 0, "absolute.bin"),
            (self.php.url("/redirect-relative"), 3, 0, "relative.bin"),
            (self.php.url("/chunked"), 3, 0, "chunked"),
            # A link at the name, out of the share or inside it, is neither followed nor
            # replaced: the name is taken.
            (self.web.url("linked.bin"), -1, 5028, None),
            (self.web.url("inner-link.bin"), -1, 5028, None),
            ("file:///etc/passwd", -1, 5607, None),
            (self.php.url("/redirect-file"), -1, 5607, None),
            (self.php.url("/status/401"), -1, 5607, None),
            (self.php.url("/status/404"), -1, 5607, None),
            (self.php.url("/status/503"), -1, 5607, None),
            (self.php.url("/empty"), -1, 5607, None),
        ]
        ids = self.nas.add([c[0] for c in cases], self.folder)
        [auth] = self.nas.add([self.php.url("/auth")], self.folder,
                              env={"HTTPFTP_USER": "carol", "HTTPFTP_PASSWD": "s3cret"})
        self.run_manager()
        tasks = self.nas.wait_status(ids + [auth], {3, -1}, timeout=90)
        for task_id, (url, status, error, name) in zip(ids, cases):
            self.assertEqual((tasks[task_id]["status"], tasks[task_id]["error"]), (status, error),
                             url)
            if name:
                self.assertEqual(tasks[task_id]["file-name"], name, url)
        self.assertEqual(self.local("evil.txt"), b"crafted reply for /disposition\n")
        self.assertEqual(self.local("absolute.bin"), b"crafted reply for /final/absolute.bin\n")
        self.assertEqual(self.local("relative.bin"), b"crafted reply for /final/relative.bin\n")
        chunked = self.local("chunked")
        self.assertEqual(len(chunked), sum(1000 + i for i in range(64)))
        self.assertEqual(tasks[ids[4]]["file-size"], str(len(chunked)))
        self.assertEqual(self.local("auth"), b"authorised\n")
        self.assertEqual(tasks[auth]["status"], 3)
        # Nothing was written outside the folder, nor through the link.
        with open(outside, encoding="utf-8") as f:
            self.assertEqual(f.read(), "keep me\n")
        with open(inside, encoding="utf-8") as f:
            self.assertEqual(f.read(), "keep me too\n")
        self.assertTrue(os.path.islink(os.path.join(self.dir, "linked.bin")))
        for parent in (self.nas.p("/volume1"), self.nas.p("/volume1/Download"), self.nas.p("/")):
            self.assertFalse(os.path.exists(os.path.join(parent, "evil.txt")))
        made = sorted(os.listdir(self.dir))
        self.assertEqual(made, sorted(["evil.txt", "named by header.txt", "absolute.bin",
                                       "relative.bin", "chunked", "linked.bin", "inner-link.bin",
                                       "auth"]))

    def test_a_body_that_never_comes_times_out(self):
        [task_id] = self.nas.add([self.php.url("/never")], self.folder)
        self.run_manager()
        tasks = self.nas.wait_status([task_id], {3, -1}, timeout=90)
        self.assertEqual((tasks[task_id]["status"], tasks[task_id]["error"]), (-1, 5608))

    def test_destination_removed_during_download(self):
        self.nas.settings(limit_kib=256)
        [task_id] = self.nas.add([self.web.url("big.bin")], self.folder)
        self.run_manager()
        path = os.path.join(self.dir, "big.bin")
        naskit.wait_for(lambda: self.nas.store()[task_id].get("ftp-dir") == -1, 30)
        os.remove(path)
        tasks = self.nas.wait_status([task_id], {-1, 3})
        self.assertEqual((tasks[task_id]["status"], tasks[task_id]["error"]), (-1, 5028))
        # Started again, it begins anew: its bytes are gone with the file.
        self.nas.settings(limit_kib=0)
        self.nas.tool("start", task_id)
        tasks = self.nas.wait_status([task_id], {-1, 3})
        self.assertEqual((tasks[task_id]["status"], tasks[task_id]["error"]), (3, 0))
        self.assertEqual(self.local("big.bin"), self.source("big.bin"))

    def test_signals_do_not_end_the_thread_and_no_segment_is_left(self):
        """1,000 SIGCONTs to the process during a download: it completes; after the manager's
        cleanup no shared-memory segment is left."""
        self.nas.settings(limit_kib=2048)
        [task_id] = self.nas.add([self.web.url("big.bin")], self.folder)
        manager = self.run_manager()
        naskit.wait_for(lambda: self.nas.segment(task_id) is not None, 20)
        for _ in range(1000):
            os.kill(manager.proc.pid, signal.SIGCONT)
            time.sleep(0.001)
        self.nas.wait_status([task_id], {3}, timeout=60)
        self.assertEqual(self.local("big.bin"), self.source("big.bin"))
        self.assertTrue(self.nas.segments_left())
        last = manager.stop()
        self.manager = None
        continues = int(re.search(r"continues (\d+)", last).group(1))
        self.assertGreater(continues, 0)
        self.assertEqual(self.nas.segments_left(), [])
        # Downloading tasks were written back as queued, finished ones as they are.
        self.assertEqual(self.nas.store()[task_id]["status"], 3)

    def test_parallel_adds_while_downloading_are_all_kept(self):
        """200 tasks added by 20 processes at once while the manager saves its own changes:
        every one is kept, numbered once, and downloaded."""
        self.nas.settings(queue_size=40, limit_kib=0)
        [slow] = self.nas.add([self.web.url("big.bin")], self.folder)
        self.run_manager()
        # Each adder tries again when the store's lock was held past its wait (it prints -37),
        # as the web API's callers may: on two busy CPUs flock lets some wait behind the others.
        adder = ('for u in "$@"; do tries=0; '
                 'while rc=$("$0" add "$HTTPFTP_DIR" admin "$u"); '
                 '[ "$rc" = -37 ] && [ $tries -lt 20 ]; do tries=$((tries + 1)); done; '
                 '[ "$rc" = 0 ] || exit 1; done')
        procs = []
        try:
            for p in range(20):
                urls = [self.web.url(f"small{p * 10 + k:03d}.bin") for k in range(10)]
                procs.append(subprocess.Popen(
                    ["/bin/sh", "-c", adder, naskit.build_path("tests/httpftp/httpftp-tool"),
                     *urls], env=dict(self.nas.env(), HTTPFTP_DIR=self.folder),
                    start_new_session=True))
            # Only a hang: all 200 adds go through the one lock, beside the manager's saves, and
            # on two busy CPUs take minutes.
            deadline = time.monotonic() + naskit.scaled(600)
            for proc in procs:
                self.assertEqual(proc.wait(max(1, deadline - time.monotonic())), 0)
        finally:
            # Adders left by a failure must not hold the store's lock in the next case.
            for proc in procs:
                if proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        tasks = self.nas.store()
        self.assertEqual(len(tasks), 201)
        self.assertEqual(sorted(tasks), list(range(1, 202)))
        tasks = self.nas.wait_status(sorted(tasks), {3}, timeout=600)
        names = sorted(t["file-name"] for t in tasks.values())
        self.assertEqual(names, sorted(["big.bin"] + [f"small{i:03d}.bin" for i in range(200)]))
        for i in range(200):
            name = f"small{i:03d}.bin"
            self.assertEqual(self.local(name), self.source(name))

    def test_requests_are_taken_up_at_once(self):
        """Tasks added one after another, each once the one before has finished: the manager
        starts each at its add, not at its next one-second pass."""
        self.run_manager()
        waits = []
        for i in range(20):
            [task_id] = self.nas.add([self.web.url(f"small{i:03d}.bin")], self.folder)
            added = time.monotonic()

            def finished():
                tasks = self.nas.store()
                return tasks[task_id]["status"] in (-1, 3)
            self.assertTrue(naskit.wait_for(finished, 30, 0.01), f"task {task_id} not done")
            waits.append(time.monotonic() - added)
            self.assertEqual(self.nas.store()[task_id]["status"], 3)
            name = f"small{i:03d}.bin"
            self.assertEqual(self.local(name), self.source(name))
        # Waiting for a one-second pass, half of them would take half a second or more.
        waits.sort()
        self.assertLess(waits[len(waits) // 2], naskit.scaled(0.25), f"adds wait: {waits}")

    def test_progress_as_another_process_reads_it(self):
        """The first 96 bytes of the segment, read from another process, match the bytes on
        disk within one update; percent and speed follow."""
        self.nas.settings(limit_kib=256)
        [task_id] = self.nas.add([self.web.url("watched.bin")], self.folder)
        self.run_manager()
        path = os.path.join(self.dir, "watched.bin")
        naskit.wait_for(lambda: os.path.exists(path), 20)
        total = self.sizes["watched.bin"]
        samples = 0
        chunk = 256 * 1024  # one update: one receive buffer
        while samples < 20:
            before = self.nas.stable_segment(task_id)
            on_disk = os.path.getsize(path)
            after = self.nas.stable_segment(task_id)
            if before["done"] >= total:
                break
            self.assertLessEqual(before["done"], on_disk)
            self.assertLessEqual(on_disk, after["done"] + chunk)
            if after["dltotal"]:  # once libcurl has reported progress
                self.assertEqual(after["dltotal"], total)
            self.assertLessEqual(after["dlnow"], after["done"])
            percent = after["done"] * 100 // total
            self.assertTrue(0 <= percent <= 100)
            self.assertGreaterEqual(after["speed"], 0)
            last = after
            samples += 1
            time.sleep(0.25)
        self.assertGreaterEqual(samples, 3)
        # The limit caps the transfer's average; a two-second sample after a stall on a busy
        # machine may catch up past it, and how fast it goes depends on the CPU it gets. So only
        # the bytes of the whole transfer so far are held to the limit, with a margin.
        limit = 256 * 1024
        self.assertGreater(last["time"], 3)
        self.assertLessEqual(last["dlnow"], limit * last["time"] * 1.25 + chunk)
        tasks = self.nas.wait_status([task_id], {3}, timeout=60)
        final = self.nas.segment(task_id)
        self.assertEqual(final["done"], total)
        self.assertEqual(final["speed"], 0)
        self.assertEqual(tasks[task_id]["download-size"], str(total))

    def test_a_users_task_writes_only_its_own_files_where_the_user_may(self):
        """Tasks of bob and alice in their folders, each other's and through links: a task makes
        only new files, only where its owner could through file sharing; a name that another
        file holds (a link included) is the task's destination error; deleting its data removes
        only the file it made. Nothing else in the folder or outside it changes."""
        sentinel = tempfile.mkdtemp(prefix="httpftp-sentinel.")
        self.addCleanup(subprocess.run, ["rm", "-rf", sentinel], check=False)
        with open(os.path.join(sentinel, "secret"), "w", encoding="utf-8") as f:
            f.write("root only\n")
        os.chmod(os.path.join(sentinel, "secret"), 0o600)
        folders = {"alice": 1001, "bob": 1002}
        for user, uid in folders.items():
            os.makedirs(os.path.join(self.dir, user))
            os.chown(os.path.join(self.dir, user), uid, 100)
            os.chmod(os.path.join(self.dir, user), 0o755)
        for user, name in (("alice", "alice-notes.txt"), ("bob", "mine.bin")):
            path = os.path.join(self.dir, user, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(f"{user}'s own\n")
            os.chown(path, folders[user], 100)
            os.chmod(path, 0o600)
        os.symlink(sentinel, os.path.join(self.dir, "bob", "out"))
        os.symlink(os.path.join(self.dir, "alice"), os.path.join(self.dir, "bob", "in"))
        os.symlink(os.path.join(sentinel, "secret"), os.path.join(self.dir, "bob", "secret"))
        for name in ("alice-notes.txt", "fresh.bin", "mine.bin", "secret", "bobs.bin",
                     "alices.bin"):
            write_random(os.path.join(self.content, name), 5000, len(name))
        before = listing(self.dir) + listing(sentinel, "sentinel")
        cases = [  # owner, folder below the test's, file, status, error
            ("bob", "alice", "alice-notes.txt", -1, 5028),  # another's file
            ("bob", "alice", "fresh.bin", -1, 5028),        # another's folder
            ("bob", "bob/in", "fresh.bin", -1, 5028),       # a link inside the share
            ("bob", "bob/out", "fresh.bin", -1, 5028),      # a link out of it
            ("bob", "bob", "mine.bin", -1, 5028),           # the owner's file, not the task's
            ("bob", "bob", "secret", -1, 5028),             # a link at the name
            ("bob", "bob", "bobs.bin", 3, 0),
            ("alice", "alice", "alices.bin", 3, 0),
        ]
        ids = []
        for owner, folder, name, _, _ in cases:
            ids += self.nas.add([self.web.url(name)], f"{self.folder}/{folder}", owner=owner)
        self.run_manager()
        tasks = self.nas.wait_status(ids, {3, -1})
        for task_id, (owner, folder, name, status, error) in zip(ids, cases):
            self.assertEqual((tasks[task_id]["status"], tasks[task_id]["error"]), (status, error),
                             (owner, folder, name))
        made = {"bob/bobs.bin": 1002, "alice/alices.bin": 1001}
        for rel, uid in made.items():
            st = os.lstat(os.path.join(self.dir, rel))
            self.assertEqual((st.st_uid, st.st_mode & 0o7777), (uid, 0o777), rel)
            self.assertEqual(self.local(rel), self.source(os.path.basename(rel)))
        after = listing(self.dir) + listing(sentinel, "sentinel")
        self.assertEqual([r for r in after if r[0] not in made], before)
        # Deleting with data: only the file the task made goes.
        for task_id in ids:
            self.nas.tool("delete", task_id, 1)
        naskit.wait_for(lambda: not self.nas.store(), 30)
        self.assertEqual(listing(self.dir) + listing(sentinel, "sentinel"), before)

    def test_removal_with_and_without_data(self):
        ids = self.nas.add([self.web.url("one.bin"), self.web.url("linked.bin")], self.folder)
        self.run_manager()
        self.nas.wait_status(ids, {3})
        self.nas.tool("delete", str(ids[0]), 1)
        self.nas.tool("delete", str(ids[1]), 0)
        naskit.wait_for(lambda: not self.nas.store(), 20)
        self.assertEqual(self.nas.store(), {})
        self.assertEqual(os.listdir(self.dir), ["linked.bin"])
        self.assertEqual(self.nas.segments_left(), [])


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
