"""The file-handling daemon tvk-file-handle-d as a process in the test's own namespaces: it
detaches, waits on its lock, answers its signals, keeps its in-use clock (moved ahead through the
test build's clock file), stops and restarts the torrent daemon (the scripted RPC server of
tests/rpc/ installed at its program path), and never leaves an archive tool behind; and with
the real corvexd, moves finished data once and stops the idle torrent daemon."""

import fcntl
import json
import os
import shutil
import signal
import subprocess
import time
import sys
import unittest

import naskit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corvexd"))
from corvexd_test import Daemon  # noqa: E402

APP = "/usr/local/Vantorium/pelloran"
DAEMON = APP + "/bin/tvk-file-handle-d"
CORVEXD = APP + "/bin/corvexd"
COMPLETE = APP + "/tmp/complete.conf"
EXTRACT_LIST = APP + "/etc/extract_file.json"
STATE = "/tmp/scripted-rpc/"


def pids_of(path):
    """The pids of the processes running the program at path, oldest first."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") == path:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
                if stat.rsplit(")", 1)[1].split()[0] != "Z":
                    found.append((int(stat.rsplit(")", 1)[1].split()[19]), int(entry)))
        except OSError:
            pass
    return [pid for _, pid in sorted(found)]


def processes_of_root(root):
    """The processes (but this one) whose program or command line lies under root."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().decode(errors="replace")
        except OSError:
            continue
        if exe.startswith(root + "/") or root + "/" in cmdline:
            found.append(int(entry))
    return found


def processes_named(name):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/comm") as f:
                    if f.read().strip() == name:
                        found.append(int(entry))
            except OSError:
                pass
    return found


def catches(pid, sig):
    """True once the process has its own handler for sig (a process still starting does not)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) >> (sig - 1) & 1)
    except OSError:
        pass
    return False


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class DaemonCase(unittest.TestCase):
    def setUp(self):
        self.root = naskit.temporary_root()
        self.addCleanup(naskit.remove_root, self.root)
        os.chmod(self.root.path, 0o755)
        os.chmod(self.root.p("/volume1/Download"), 0o777)
        for program, built in ((DAEMON, "tests/file-handling/tvk-file-handle-d-testclock"),
                               (CORVEXD, "tests/rpc/rpc-scripted-server")):
            shutil.copy(naskit.build_path(built), self.root.p(program))
            os.chmod(self.root.p(program), 0o755)
        os.makedirs(self.root.p(STATE), exist_ok=True)
        self.torrents([])
        self.addCleanup(self.stop_all)

    # --- helpers

    def torrents(self, torrents):
        naskit.write_json(self.root.p(STATE + "torrents.json"), torrents)

    def clock(self, offset):
        with open(self.root.p("/tmp/tvk-file-handle-d.clock"), "w") as f:
            f.write(str(offset))

    def start(self, *args):
        """Starts the daemon, which detaches; returns its pid."""
        naskit.run(self.root, [self.root.p(DAEMON), *args], check=True, timeout=30)
        pids = naskit.wait_for(lambda: pids_of(self.root.p(DAEMON)))
        self.assertTrue(pids, "the daemon did not start")
        return pids[0]

    def stop_all(self):
        """Kills every process of this root: its programs, and also a shell a killed worker
        left on its way to starting the torrent daemon, or a daemon halfway through detaching.
        A survivor would keep 127.0.0.1:9999 and answer the next test in place of its own."""
        quiet_scans = 0
        deadline = time.monotonic() + 10
        while quiet_scans < 3 and time.monotonic() < deadline:
            found = processes_of_root(self.root.path)
            for pid in found:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            quiet_scans = 0 if found else quiet_scans + 1
            time.sleep(0.1)

    def corvexd_running(self):
        return bool(pids_of(self.root.p(CORVEXD)))

    def starts(self):
        try:
            with open(self.root.p(STATE + "starts.log")) as f:
                return len(f.read().splitlines())
        except FileNotFoundError:
            return 0

    def requests(self):
        try:
            with open(self.root.p(STATE + "requests.log")) as f:
                return [json.loads(line) for line in f.read().splitlines()]
        except FileNotFoundError:
            return []

    def moves(self):
        return [r for r in self.requests()
                if (r.get("request") or {}).get("method") == "torrent-set-location"]

    def finished_torrent(self, tid=1, name="Film"):
        incomplete = self.root.p("/volume1/Download/.incomplete")
        os.makedirs(incomplete, exist_ok=True)
        return {"id": tid, "name": name, "status": 0, "percentDone": 1.0,
                "downloadDir": incomplete, "user-name": "alice", "queuePosition": 0,
                "doneDate": 0, "address": name,
                "files": [{"name": name, "length": 10, "bytesCompleted": 10}],
                "fileStats": [{"wanted": True, "bytesCompleted": 10, "priority": 0}]}

    def record(self, tid, title, moved=False):
        return {"title": title, "filename": title, "file_unwanted": "", "tar_dir": "/Download",
                "save_path": self.root.p("/volume1/Download"),
                "incomplete-dir": "/Download/.incomplete", "id": str(tid),
                "is_move_to_tar_dir": moved}


class DaemonTest(DaemonCase):
    def test_detaches_with_null_standard_descriptors(self):
        pid = self.start()
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        self.assertEqual(int(fields[3]), pid, "a session of its own")
        listing = subprocess.run(["ls", "-l", f"/proc/{pid}/fd"], stdout=subprocess.PIPE,
                                 text=True).stdout
        print(listing)
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink(f"/proc/{pid}/fd/{fd}"), "/dev/null")
        # The files it needs exist from its start, as empty lists.
        for path in (COMPLETE, EXTRACT_LIST):
            self.assertTrue(naskit.wait_for(lambda: os.path.exists(self.root.p(path))))
            with open(self.root.p(path)) as f:
                self.assertEqual(json.load(f), {"files": []})
        self.assertEqual(os.stat(self.root.p(COMPLETE)).st_mode & 0o777, 0o755)

    def test_waits_on_its_lock(self):
        lock_path = self.root.p("/var/lock/nas/tvk_file_handle_d.lck")
        os.makedirs(os.path.dirname(lock_path), exist_ok=True)
        with open(lock_path, "a") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            pid = self.start()
            time.sleep(2)
            self.assertTrue(alive(pid))
            self.assertFalse(os.path.exists(self.root.p(COMPLETE)), "started without the lock")
            second = naskit.Program(self.root, [self.root.p(DAEMON), "-DEBUG"]).start()
            # A loaded machine can take seconds to bring a sanitized program to its main.
            self.assertTrue(naskit.wait_for(lambda: catches(second.pid, signal.SIGTERM), 60))
            time.sleep(1)
            self.assertIsNone(second.proc.poll(), "the second copy waits")
            fcntl.flock(held, fcntl.LOCK_UN)
        self.assertTrue(naskit.wait_for(lambda: os.path.exists(self.root.p(COMPLETE))))
        self.assertEqual(second.stop(timeout=30), 0)

    def test_sigterm_ends_it(self):
        daemon = naskit.Program(self.root, [self.root.p(DAEMON), "-debug"]).start()
        self.assertTrue(naskit.wait_for(lambda: os.path.exists(self.root.p(COMPLETE))))
        self.assertEqual(daemon.stop(signal.SIGTERM, timeout=20), 0)

    def test_idle_clock_stops_and_signals_wake(self):
        """With no torrents, the torrent daemon is stopped once the in-use clock has run out
        (3/3: no worker runs); SIGINT, SIGUSR1 and SIGILL each bring the workers back."""
        self.clock(0)
        pid = self.start()
        self.assertTrue(naskit.wait_for(self.corvexd_running, timeout=20))
        time.sleep(3)
        self.assertTrue(self.corvexd_running(), "stopped while in use")
        self.clock(181)
        self.assertTrue(naskit.wait_for(lambda: not self.corvexd_running(), timeout=30))
        idle_requests = len(self.requests())
        time.sleep(3)
        self.assertEqual(len(self.requests()), idle_requests, "workers ran while stopped")
        # SIGINT: in use again; the workers come back and the torrent daemon stays.
        before = self.starts()
        os.kill(pid, signal.SIGINT)
        self.assertTrue(naskit.wait_for(lambda: self.starts() > before, timeout=20))
        time.sleep(4)
        self.assertTrue(self.corvexd_running())
        # SIGUSR1 once the clock has run out again: it may be stopped.
        self.clock(400)
        os.kill(pid, signal.SIGUSR1)
        self.assertTrue(naskit.wait_for(lambda: not self.corvexd_running(), timeout=30))
        # From 3/3, SIGILL and SIGUSR1 each bring the workers back (which start the torrent
        # daemon with their first query); with the clock run out it is stopped again.
        for sig in (signal.SIGILL, signal.SIGUSR1):
            time.sleep(1)
            before = self.starts()
            os.kill(pid, sig)
            self.assertTrue(naskit.wait_for(lambda: self.starts() > before, timeout=20),
                            f"{sig!r} did not bring the workers back")
            self.assertTrue(naskit.wait_for(lambda: not self.corvexd_running(), timeout=30))
        self.assertTrue(alive(pid))

    def test_many_sigints_leave_it_running(self):
        pid = self.start()
        for _ in range(10000):
            os.kill(pid, signal.SIGINT)
        time.sleep(2)
        self.assertTrue(alive(pid))
        served = len(self.requests())
        self.assertTrue(naskit.wait_for(lambda: len(self.requests()) > served, timeout=20),
                        "passes stopped")

    def test_moves_once_and_reload_takes_the_file(self):
        """A finished torrent moves once; SIGHUP makes the next pass take the move mark from
        the file. The worker that starts the torrent daemon does not hang the daemon."""
        self.torrents([self.finished_torrent()])
        naskit.write_json(self.root.p(COMPLETE), {"files": [self.record(1, "Film")]})
        pid = self.start()
        self.assertTrue(naskit.wait_for(lambda: len(self.moves()) == 1, timeout=20))
        time.sleep(3)
        self.assertEqual(len(self.moves()), 1)
        with open(self.root.p(COMPLETE)) as f:
            doc = json.load(f)
        self.assertTrue(doc["files"][0]["is_move_to_tar_dir"])
        doc["files"][0]["is_move_to_tar_dir"] = False
        naskit.write_json(self.root.p(COMPLETE), doc)
        time.sleep(2)
        self.assertEqual(len(self.moves()), 1, "the file is read only on SIGHUP")
        os.kill(pid, signal.SIGHUP)
        self.assertTrue(naskit.wait_for(lambda: len(self.moves()) == 2, timeout=20))

    def test_no_archive_tool_left_behind(self):
        """An extraction blocked on its archive: a killed worker leaves the daemon running;
        SIGTERM leaves no 7z process."""
        fifo = self.root.p("/volume1/Download/stuck.zip")
        os.mkfifo(fifo, 0o666)
        torrent = self.finished_torrent(1, "stuck.zip")
        self.torrents([torrent])
        naskit.write_json(self.root.p(COMPLETE),
                          {"files": [self.record(1, "stuck.zip", moved=True)]})
        naskit.write_json(self.root.p(APP + "/etc/extract_setting.conf"),
                          {"alice": [{"passwords": "", "enable_auto_extract": 1,
                                      "enable_auto_remove_after_complete": 0}]})
        pid = self.start()
        self.assertTrue(naskit.wait_for(lambda: processes_named("7z"), timeout=30))
        first = processes_named("7z")
        # Kill the worker in the middle of its pass.
        workers = [p for p in pids_of(self.root.p(DAEMON)) if p != pid]
        self.assertTrue(workers)
        for worker in workers:
            os.kill(worker, signal.SIGKILL)
        self.assertTrue(naskit.wait_for(
            lambda: processes_named("7z") and processes_named("7z") != first, timeout=30))
        self.assertTrue(alive(pid))
        with open(self.root.p(EXTRACT_LIST)) as f:
            records = json.load(f)["files"]
        self.assertEqual(records[0]["is_done"], 0)
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(naskit.wait_for(lambda: not alive(pid), timeout=20))
        self.assertTrue(naskit.wait_for(lambda: not processes_named("7z"), timeout=10),
                        "a 7z process was left behind")


class OnCorvexdTest(DaemonCase):
    """The same daemon with the real torrent daemon: a torrent added on complete data verifies,
    the completion worker moves it to its destination once (the data really moves and corvexd
    reports the new folder), and with no torrent left the idle torrent daemon is stopped."""

    def setUp(self):
        super().setUp()
        # Every program started from here on writes its sanitizer reports to files.
        self.reports = self.root.p("/tmp/asan-reports")
        os.makedirs(self.reports)
        saved = os.environ.get("ASAN_OPTIONS")
        os.environ["ASAN_OPTIONS"] = (saved + ":" if saved else "") + \
            "log_path=" + os.path.join(self.reports, "asan")
        self.addCleanup(self.restore_asan, saved)
        self.corvexd = Daemon(self.root)  # installs it over the scripted server
        self.addCleanup(self.check_reports)

    def restore_asan(self, saved):
        if saved is None:
            os.environ.pop("ASAN_OPTIONS", None)
        else:
            os.environ["ASAN_OPTIONS"] = saved

    def check_reports(self):
        found = sorted(os.listdir(self.reports))
        text = "".join(open(os.path.join(self.reports, name), errors="replace").read()
                       for name in found)
        self.assertEqual(found, [], text)

    def stop_all(self):
        # The torrent daemon ends with SIGTERM (its resume files saved), then the rest.
        for pid in pids_of(self.root.p(CORVEXD)):
            os.kill(pid, signal.SIGTERM)
        naskit.wait_for(lambda: not self.corvexd_running(), timeout=15)
        super().stop_all()

    def location(self, tid):
        reply = self.corvexd.call("torrent-get", ids=[tid], fields=["downloadDir", "percentDone"])
        found = reply["arguments"]["torrents"]
        return (found[0]["downloadDir"], found[0]["percentDone"]) if found else None

    def test_moves_real_data_once_then_stops_the_idle_daemon(self):
        incomplete = self.root.p("/volume1/Download/.incomplete")
        download = self.root.p("/volume1/Download")
        os.makedirs(os.path.join(incomplete, "Film"))
        content = bytes((i * 13) % 251 for i in range(90_000))
        with open(os.path.join(incomplete, "Film", "a.bin"), "wb") as f:
            f.write(content)
        torrent = self.root.p("/tmp/Film.torrent")
        subprocess.run(["mktorrent", "-a", "http://127.0.0.1:1/announce", "-l", "15", "-o",
                        torrent, os.path.join(incomplete, "Film")], check=True,
                       stdout=subprocess.DEVNULL)
        self.corvexd.start()
        added = self.corvexd.call("torrent-add", filename=torrent, **{
            "download-dir": incomplete, "user-name": "alice"})
        tid = added["arguments"]["torrent-added"]["id"]
        self.assertTrue(naskit.wait_for(lambda: self.location(tid) == (incomplete, 1)))
        naskit.write_json(self.root.p(COMPLETE), {"files": [self.record(tid, "Film")]})

        self.clock(0)
        pid = self.start()
        self.assertTrue(naskit.wait_for(
            lambda: os.path.exists(os.path.join(download, "Film", "a.bin")), timeout=20))
        self.assertTrue(naskit.wait_for(lambda: self.location(tid) == (download, 1) and
                                        not os.path.exists(os.path.join(incomplete, "Film"))))
        with open(os.path.join(download, "Film", "a.bin"), "rb") as f:
            self.assertEqual(f.read(), content)
        # The record is saved once the daemon has seen the move done: a moment after the data.
        self.assertTrue(naskit.wait_for(
            lambda: naskit.read_json(self.root.p(COMPLETE), {"files": [{}]})["files"][0].get(
                "is_move_to_tar_dir")))
        # Elsewhere by hand: a further set-location of the worker would bring it back.
        public = self.root.p("/volume1/Public")
        self.corvexd.call("torrent-set-location", ids=[tid], location=public, move=True)
        self.assertTrue(naskit.wait_for(lambda: self.location(tid) == (public, 1) and
                                        not os.path.exists(os.path.join(download, "Film"))))
        time.sleep(3)  # three passes
        self.assertEqual(self.location(tid), (public, 1))
        self.assertTrue(os.path.exists(os.path.join(public, "Film", "a.bin")))

        # A seeding torrent keeps the torrent daemon, however long unused (each pass that sees
        # it active counts as a use); without torrents, the run-out clock stops it.
        self.clock(400)
        time.sleep(3)
        self.assertTrue(self.corvexd_running())
        self.corvexd.call("torrent-remove", ids=[tid])
        time.sleep(2)
        self.clock(800)
        self.assertTrue(naskit.wait_for(lambda: not self.corvexd_running(), timeout=30))
        self.assertTrue(alive(pid))
        self.assertTrue(os.path.exists(os.path.join(public, "Film", "a.bin")))


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
