"""The watch-folder daemon dropscout as a process in the test's own namespaces: files written
(only once closed) or moved into a user's watch folder become torrents of the right user through
the task library's add (the scripted RPC server of tests/rpc/ stands in for the torrent daemon and
logs each add), the owner rules of shared folders, links and foreign files left alone, the reload
hand-shake of the task library (also 200 of them during 1,000 dropped files), its signals and
standard descriptors; and with the real corvexd, the dropped torrent in the user's task list."""

import hashlib
import itertools
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

import naskit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "file-handling"))
from daemon_test import DaemonCase, catches, pids_of, processes_of_root  # noqa: E402

APP = "/usr/local/Vantorium/pelloran"
DROPSCOUT = APP + "/bin/dropscout"
CORVEXD = APP + "/bin/corvexd"
USERS_FILE = APP + "/etc/tvk_user.json"
PID_FILE = "/var/run/tvk_watch.pid"
STATE = "/tmp/scripted-rpc/"
UIDS = {"admin": 0, "alice": 1001, "bob": 1002, "carol": 1003}


def torrent_bytes(name, length=1000):
    info = {"name": name, "length": length, "piece length": 16384,
            "pieces": hashlib.sha1(name.encode()).digest() * ((length + 16383) // 16384)}
    return naskit.bencode({"announce": "http://198.18.0.9:6969/announce", "info": info})


def user_entry(user, watch, download=None, incomplete=None, enabled=True, ignore=False):
    entry = {"download-dir": download or f"/Download/{user}", "watch-dir": watch,
             "watch-dir-enabled": enabled, "ignore_other_user": ignore,
             "enable_auto_remove": False, "script-torrent-done-enabled": 0,
             "auth_type": UIDS[user]}
    entry["incomplete-dir"] = incomplete or f"/Download/{user}/.incomplete"
    return entry


class DropscoutCase(unittest.TestCase):
    scripted = True

    def setUp(self):
        self.root = naskit.temporary_root()
        self.addCleanup(naskit.remove_root, self.root)
        self.root.add_user("carol", UIDS["carol"])
        os.chmod(self.root.path, 0o755)
        naskit.install_app_files(self.root)
        shutil.copy(naskit.build_path("daemons/watch-folder/dropscout"), self.root.p(DROPSCOUT))
        os.chmod(self.root.p(DROPSCOUT), 0o755)
        if self.scripted:
            shutil.copy(naskit.build_path("tests/rpc/rpc-scripted-server"), self.root.p(CORVEXD))
            os.chmod(self.root.p(CORVEXD), 0o755)
            os.makedirs(self.root.p(STATE), exist_ok=True)
            naskit.write_json(self.root.p(STATE + "torrents.json"), [])
            self.start_scripted_server()
        else:
            naskit.install_corvexd(self.root)
        for user in ("alice", "bob", "carol"):
            self.root.make_folder(f"/volume1/Download/{user}", user)
            self.folder(f"/Download/{user}/.incomplete")
        self.daemon = None
        self.sentinels = itertools.count()
        self.addCleanup(self.stop_all)

    # --- helpers

    def folder(self, virtual, mode=0o777):
        path = self.root.p("/volume1" + virtual)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)
        return path

    def users(self, entries):
        naskit.write_json(self.root.p(USERS_FILE), entries)

    def start_scripted_server(self):
        """Starts the stand-in torrent daemon as the task library would and waits until it
        listens: on a busy machine the add's own start may give up waiting for it, and a
        failed add leaves the file until it is written again."""
        naskit.run(self.root, [self.root.p(CORVEXD), "--config-dir", self.root.p(APP + "/etc"),
                               "--no-watch-dir", "--logfile", "/dev/null"],
                   check=True, timeout=naskit.scaled(30))
        self.assertTrue(naskit.wait_for(lambda: naskit.port_accepts(9999), timeout=60))

    def log_path(self):
        return self.root.p("/tmp/dropscout.log")

    def log(self):
        try:
            with open(self.log_path()) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start(self, wait=True):
        """Starts dropscout in the foreground of the test (it does not fork) and waits until it
        has read its watch list and handled the files already there (from then on it handles
        files in the order they come)."""
        starts = self.log().count("started:")
        out = open(self.log_path(), "a")
        self.addCleanup(out.close)
        self.daemon = naskit.Program(self.root, [self.root.p(DROPSCOUT)], stdout=out,
                                     stderr=subprocess.STDOUT).start()
        if wait:
            self.assertTrue(naskit.wait_for(lambda: self.log().count("started:") > starts),
                            self.log())
        return self.daemon.pid

    def stop_all(self):
        if self.daemon is not None:
            status = self.daemon.stop()
            self.assertEqual(status, 0, self.log())
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            found = processes_of_root(self.root.path)
            if not found:
                break
            for pid in found:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.1)

    def handshake(self, count=1):
        """Runs the task library's reload hand-shake count times: the answers."""
        done = naskit.run(self.root, [naskit.build_path("tests/dropscout/dropscout-handshake"),
                                      str(count)], stdout=subprocess.PIPE, text=True,
                          timeout=naskit.scaled(60 + 15 * count))
        return [int(line) for line in done.stdout.split()]

    def drop(self, virtual_folder, name, owner, mode=0o644, data=None):
        """Writes a file into a folder as a copy would, owned by owner."""
        path = os.path.join(self.root.p("/volume1" + virtual_folder), name)
        with open(path, "wb") as f:
            os.fchown(f.fileno(), UIDS[owner], 100)
            os.fchmod(f.fileno(), mode)
            f.write(torrent_bytes(name) if data is None else data)
        return path

    # The scripted server's request log, as the file-handling daemon's tests read it.
    requests = DaemonCase.requests

    def adds(self):
        """The torrent-add arguments the torrent daemon took (answered, not sent back for a
        session id), in order."""
        return [r["request"]["arguments"] for r in self.requests()
                if (r.get("request") or {}).get("method") == "torrent-add" and r["status"] == 200]

    def added(self):
        """(file name, user) of each file dropscout added, from its log, in order; the
        torrent-add requests the torrent daemon received come in the same order."""
        return re.findall(r"\] (\S+) in \S+: added for (\S+)$", self.log(), re.M)

    def added_names(self):
        return [name for name, _ in self.added() if not name.startswith("sentinel")]

    def owners_of_adds(self):
        return [user for name, user in self.added() if not name.startswith("sentinel")]

    def quiet(self, folder, owner):
        """Waits until dropscout has handled every file that arrived before now: it handles
        them in the order they came, so once a sentinel dropped now is added, they are done."""
        name = f"sentinel{next(self.sentinels)}.torrent"
        self.drop(folder, name, owner)
        # A backlog (a storm of files on a busy machine) may take longer than one time-out to
        # work through: only a daemon that stops adding anything for a whole time-out hangs.
        seen = -1
        while True:
            added = [n for n, _ in self.added()]
            if name in added:
                return
            self.assertNotEqual(len(added), seen, self.log())
            seen = len(added)
            naskit.wait_for(lambda: len(self.added()) > seen)


class DaemonTest(DropscoutCase):
    def setUp(self):
        super().setUp()
        self.watch = "/Download/watch-alice"
        self.folder(self.watch)
        self.users({"alice": user_entry("alice", self.watch)})

    def test_slow_copy_is_added_once_when_closed(self):
        self.start()
        path = os.path.join(self.root.p("/volume1" + self.watch), "slow.torrent")
        data = torrent_bytes("slow")
        with open(path, "wb") as f:
            os.fchown(f.fileno(), UIDS["alice"], 100)
            for i in range(0, len(data), 40):
                f.write(data[i:i + 40])
                f.flush()
                time.sleep(0.02)
            self.quiet(self.watch, "alice")
            self.assertEqual(self.added_names(), [], "added before the copy was closed\n" + self.log())
        self.assertTrue(naskit.wait_for(lambda: self.added_names()), self.log())
        self.assertFalse(os.path.exists(path))
        self.quiet(self.watch, "alice")
        self.assertEqual(self.added_names(), ["slow.torrent"], self.log())
        adds = self.adds()
        self.assertEqual(len(adds), 3, adds)  # with the two sentinels
        adds = adds[1:2]
        # The incomplete folder of the user holds the data until it is finished.
        self.assertEqual(adds[0]["user-name"], "alice")
        self.assertEqual(adds[0]["download-dir"],
                         self.root.p("/volume1/Download/alice/.incomplete"))
        self.assertTrue(adds[0]["incomplete-dir-enabled"])
        # The add read the app's own copy, never the path in the user's folder.
        self.assertNotIn("watch-alice", adds[0]["filename"])
        with open(self.root.p(APP + "/tmp/complete.conf")) as f:
            self.assertIn("/Download/alice", f.read())

    def test_move_into_the_folder_is_added(self):
        self.start()
        staging = self.folder("/Download/staging")
        for name, owner in (("moved.torrent", "alice"), ("second.torrent", "alice")):
            path = os.path.join(staging, name)
            with open(path, "wb") as f:
                f.write(torrent_bytes(name))
            os.chown(path, UIDS[owner], 100)
            os.rename(path, os.path.join(self.root.p("/volume1" + self.watch), name))
        self.assertTrue(naskit.wait_for(lambda: len(self.added_names()) == 2), self.log())
        self.assertEqual(sorted(self.added_names()), ["moved.torrent", "second.torrent"])
        self.assertEqual(len(self.adds()), 2)
        self.assertEqual(os.listdir(self.root.p("/volume1" + self.watch)), [])

    def test_files_present_at_start_are_added(self):
        """Files dropped while no dropscout ran are added once it starts; a hand-shake meanwhile
        is answered between them."""
        names = [f"early{i:02d}.torrent" for i in range(20)]
        for name in names:
            self.drop(self.watch, name, "alice")
        self.start(wait=False)
        self.assertTrue(naskit.wait_for(lambda: os.path.exists(self.root.p(PID_FILE))))
        self.assertEqual(self.handshake(), [0])
        self.assertTrue(naskit.wait_for(lambda: sorted(self.added_names()) == names, 60),
                        self.log())

    def test_a_failed_add_leaves_the_file(self):
        """Not a torrent, or a duplicate: the file stays where it is."""
        self.start()
        junk = self.drop(self.watch, "notes.txt", "alice", data=b"not a torrent")
        self.drop(self.watch, "one.torrent", "alice")
        self.quiet(self.watch, "alice")
        self.assertEqual(self.added_names(), ["one.torrent"], self.log())
        self.assertTrue(os.path.exists(junk))

    def test_reload_follows_the_settings(self):
        """A changed incomplete folder is used for files dropped after the reload; a watch
        folder switched off adds nothing more; the hand-shake answers each time."""
        self.start()
        self.folder("/Download/alice/.other")
        self.users({"alice": user_entry("alice", self.watch,
                                        incomplete="/Download/alice/.other")})
        self.assertEqual(self.handshake(), [0])
        self.drop(self.watch, "after.torrent", "alice")
        self.assertTrue(naskit.wait_for(lambda: self.added_names() == ["after.torrent"]),
                        self.log())
        self.assertEqual(self.adds()[0]["download-dir"],
                         self.root.p("/volume1/Download/alice/.other"))
        self.users({"alice": user_entry("alice", self.watch, enabled=False)})
        self.assertEqual(self.handshake(), [0])
        self.assertIn("reloaded (0): 0 watch entries", self.log())
        left = self.drop(self.watch, "off.torrent", "alice")
        # A folder still watched shows that the file's event has been passed over.
        self.folder("/Download/watch-bob")
        self.users({"bob": user_entry("bob", "/Download/watch-bob")})
        self.assertEqual(self.handshake(), [0])
        self.quiet("/Download/watch-bob", "bob")
        self.assertEqual(self.added_names(), ["after.torrent"], self.log())
        self.assertTrue(os.path.exists(left))

    def test_handshake_starts_a_missing_daemon(self):
        self.assertEqual(self.handshake(), [0])
        self.assertTrue(naskit.wait_for(lambda: pids_of(self.root.p(DROPSCOUT))))
        with open(self.root.p(PID_FILE)) as f:
            pid = int(f.readline())
        self.assertEqual(pids_of(self.root.p(DROPSCOUT)), [pid])
        # Started by the task library, its standard descriptors are /dev/null.
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink(f"/proc/{pid}/fd/{fd}"), "/dev/null")
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(naskit.wait_for(lambda: not pids_of(self.root.p(DROPSCOUT))))

    def test_a_hangup_as_soon_as_the_pid_file_is_there(self):
        """Whoever finds the pid file may send SIGHUP at once: dropscout answers it and lives
        (a signal before its handlers were in place would end it)."""
        for round in range(10):
            with self.subTest(round=round):
                if os.path.exists(self.root.p(PID_FILE)):
                    os.remove(self.root.p(PID_FILE))
                ack = self.root.p("/tmp/tvk_watch.up_exit")
                if os.path.exists(ack):
                    os.remove(ack)
                proc = subprocess.Popen([self.root.p(DROPSCOUT)], stdout=subprocess.DEVNULL,
                                        env=naskit.program_env(self.root))
                try:
                    deadline = time.monotonic() + naskit.scaled(30)
                    while not os.path.exists(self.root.p(PID_FILE)):
                        self.assertLess(time.monotonic(), deadline)
                    os.kill(proc.pid, signal.SIGHUP)
                    self.assertTrue(naskit.wait_for(lambda: os.path.exists(ack)))
                    self.assertIsNone(proc.poll())
                finally:
                    proc.send_signal(signal.SIGTERM)
                    self.assertEqual(proc.wait(timeout=naskit.scaled(10)), 0)

    def test_standard_descriptors_closed_by_the_starter(self):
        """Started with descriptors 0 to 2 closed, it puts /dev/null there, so that neither its
        inotify descriptor nor a log line ever lands on them."""
        close_std = "exec 0<&- 1>&- 2>&-; exec \"$0\""
        proc = subprocess.Popen(["/bin/sh", "-c", close_std, self.root.p(DROPSCOUT)],
                                env=naskit.program_env(self.root))
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.assertTrue(naskit.wait_for(lambda: catches(proc.pid, signal.SIGHUP)))
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink(f"/proc/{proc.pid}/fd/{fd}"), "/dev/null")
        self.assertEqual(self.handshake(), [0])
        self.drop(self.watch, "quiet.torrent", "alice")
        self.assertTrue(naskit.wait_for(lambda: len(self.adds()) == 1))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=naskit.scaled(10)), 0)

    def test_stop_signals_and_pid_file(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGUSR1):
            with self.subTest(sig=sig):
                pid = self.start()
                with open(self.root.p(PID_FILE)) as f:
                    self.assertEqual(f.read().split("\n")[:2], [str(pid), self.root.p(DROPSCOUT)])
                self.assertEqual(self.daemon.stop(sig), 0)
                self.daemon = None
                # The pid file stays; the pid check tells a dead daemon by the process.
                self.assertTrue(os.path.exists(self.root.p(PID_FILE)))

    def test_a_second_copy_leaves_the_first_alone(self):
        pid = self.start()
        done = naskit.run(self.root, [self.root.p(DROPSCOUT)], timeout=naskit.scaled(30),
                          stdout=subprocess.PIPE, text=True)
        self.assertEqual(done.returncode, 0)
        with open(self.root.p(PID_FILE)) as f:
            self.assertEqual(int(f.readline()), pid)
        self.assertIn("another dropscout runs", done.stdout)
        self.drop(self.watch, "once.torrent", "alice")
        self.quiet(self.watch, "alice")
        self.assertEqual(self.added_names(), ["once.torrent"], self.log())
        self.assertEqual(len(self.adds()), 2)


class OwnerTest(DropscoutCase):
    """Who a file in a watch folder is added for."""

    def setUp(self):
        super().setUp()
        self.shared = "/Download/shared"
        self.folder(self.shared)
        self.folder("/Download/watch-bob")

    def test_shared_folder_owner_rules(self):
        # (ignore_other_user of alice and bob, file owner, expected user or None)
        cases = [
            (False, False, "bob", "bob"),      # left by alice's entry for bob's own
            (False, False, "alice", "alice"),
            (False, False, "carol", "alice"),  # no entry of her own: the first that takes it
            (True, False, "carol", "bob"),
            (True, True, "carol", None),       # every entry ignores other users
            (True, True, "bob", "bob"),
        ]
        self.start()
        for number, (alice_ignores, bob_ignores, owner, expected) in enumerate(cases):
            with self.subTest(alice_ignores=alice_ignores, bob_ignores=bob_ignores, owner=owner):
                self.users({"alice": user_entry("alice", self.shared, ignore=alice_ignores),
                            "bob": user_entry("bob", self.shared, ignore=bob_ignores)})
                self.assertEqual(self.handshake(), [0])
                before = len(self.added())
                name = f"case{number}.torrent"
                path = self.drop(self.shared, name, owner)
                self.quiet(self.shared, "bob")
                self.assertEqual([a for a in self.added()[before:] if a[0] == name],
                                 [(name, expected)] if expected else [])
                self.assertEqual(os.path.exists(path), expected is None)
                if expected:
                    # Into the user's own folders.
                    self.assertEqual(self.adds()[before]["user-name"], expected)
                    self.assertEqual(self.adds()[before]["download-dir"],
                                     self.root.p(f"/volume1/Download/{expected}/.incomplete"))

    def test_only_plain_files_the_user_may_read(self):
        """Links, second names, folders and files the entry's user cannot read are left alone;
        what a link points to is never touched."""
        self.users({"alice": user_entry("alice", self.shared)})
        self.start()
        outside = self.root.p("/volume1/Download/bob/private.torrent")
        with open(outside, "wb") as f:
            f.write(torrent_bytes("private"))
        os.chown(outside, UIDS["bob"], 100)
        folder = self.root.p("/volume1" + self.shared)
        link = os.path.join(folder, "link.torrent")
        os.symlink(outside, link)
        os.lchown(link, UIDS["alice"], 100)
        os.rename(link, link + ".moved")  # a link moved in arrives as IN_MOVED_TO
        # A second name of bob's file, and a folder, moved in.
        staging = self.folder("/Download/staging")
        os.link(outside, os.path.join(staging, "hard.torrent"))
        os.rename(os.path.join(staging, "hard.torrent"), os.path.join(folder, "hard.torrent"))
        os.mkdir(os.path.join(staging, "folder.torrent"))
        os.rename(os.path.join(staging, "folder.torrent"), os.path.join(folder, "folder.torrent"))
        hidden = self.drop(self.shared, "hidden.torrent", "carol", mode=0o600)
        self.drop(self.shared, "plain.torrent", "alice")
        self.quiet(self.shared, "alice")
        self.assertEqual(self.added_names(), ["plain.torrent"], self.log())
        for left in (link + ".moved", os.path.join(folder, "hard.torrent"), hidden, outside,
                     os.path.join(folder, "folder.torrent")):
            self.assertTrue(os.path.lexists(left), left)
        self.assertIn("hard.torrent: not a plain file", self.log())
        self.assertIn("hidden.torrent in /Download/shared: not read (-13)", self.log())

    def test_a_watch_shared_by_two_users_stays_while_one_uses_it(self):
        self.users({"alice": user_entry("alice", self.shared),
                    "bob": user_entry("bob", self.shared)})
        self.start()
        # bob switches his off, then watches a folder of his own: alice's watch stays.
        self.users({"alice": user_entry("alice", self.shared),
                    "bob": user_entry("bob", self.shared, enabled=False)})
        self.assertEqual(self.handshake(), [0])
        self.drop(self.shared, "a1.torrent", "alice")
        self.assertTrue(naskit.wait_for(lambda: self.added() == [("a1.torrent", "alice")]),
                        self.log())
        self.users({"alice": user_entry("alice", self.shared),
                    "bob": user_entry("bob", "/Download/watch-bob")})
        self.assertEqual(self.handshake(), [0])
        self.drop(self.shared, "a2.torrent", "alice")
        self.drop("/Download/watch-bob", "b1.torrent", "bob")
        self.assertTrue(naskit.wait_for(lambda: len(self.added()) == 3), self.log())
        self.assertEqual(sorted(self.added()), [("a1.torrent", "alice"), ("a2.torrent", "alice"),
                                                ("b1.torrent", "bob")])
        # alice leaves too: nothing is watched there any more.
        self.users({"bob": user_entry("bob", "/Download/watch-bob")})
        self.assertEqual(self.handshake(), [0])
        left = self.drop(self.shared, "a3.torrent", "alice")
        self.quiet("/Download/watch-bob", "bob")
        self.assertNotIn("a3.torrent", self.added_names())
        self.assertTrue(os.path.exists(left))


class FolderRightsTest(DropscoutCase):
    """A watch entry acts only where its user could write through file sharing: no folder of
    another user is watched for it, and what it adds is removed with its user's rights."""

    def test_another_users_folder_is_not_watched(self):
        """bob's entry names alice's folder (hers, 0755): her torrents there, present at start
        or copied in later, are neither added as bob's nor deleted. A folder bob could write
        when it was watched but no longer can adds nothing either."""
        alice = "/Download/alice"
        present = self.drop(alice, "present.torrent", "alice")
        self.folder("/Download/watch-carol")
        self.folder("/Download/watch-bob")
        self.users({"bob": user_entry("bob", alice),
                    "carol": user_entry("carol", "/Download/watch-carol", ignore=True)})
        self.start()
        self.assertIn("watch folder /Download/alice of bob: not a folder the user may write, "
                      "ignored", self.log())
        copied = self.drop(alice, "copied.torrent", "alice")
        self.quiet("/Download/watch-carol", "carol")
        self.assertEqual(self.added_names(), [], self.log())
        for left in (present, copied):
            self.assertTrue(os.path.exists(left), left)

        self.users({"bob": user_entry("bob", "/Download/watch-bob"),
                    "carol": user_entry("carol", "/Download/watch-carol", ignore=True)})
        self.assertEqual(self.handshake(), [0])
        os.chmod(self.root.p("/volume1/Download/watch-bob"), 0o755)
        late = self.drop("/Download/watch-bob", "late.torrent", "bob")
        self.quiet("/Download/watch-carol", "carol")
        self.assertEqual(self.added_names(), [], self.log())
        self.assertTrue(os.path.exists(late))
        self.assertIn("late.torrent in /Download/watch-bob: bob may not write the folder (-13)",
                      self.log())

    def test_added_files_are_removed_with_the_users_rights(self):
        """In a sticky folder anyone may create in, bob's entry takes carol's file (she has no
        entry of her own), but bob could not remove it through file sharing: it stays. His
        own file goes once added."""
        sticky = "/Download/sticky"
        self.folder(sticky, mode=0o1777)
        self.users({"bob": user_entry("bob", sticky)})
        self.start()
        carols = self.drop(sticky, "carols.torrent", "carol")
        bobs = self.drop(sticky, "bobs.torrent", "bob")
        self.quiet(sticky, "bob")
        self.assertEqual(sorted(self.added()[:2]),
                         [("bobs.torrent", "bob"), ("carols.torrent", "bob")], self.log())
        self.assertTrue(os.path.exists(carols))
        self.assertFalse(os.path.exists(bobs))
        self.assertIn("carols.torrent in /Download/sticky: left in place, not bob's to remove "
                      "(-1)", self.log())


class ReloadStormTest(DropscoutCase):
    FILES = 1000
    HANDSHAKES = 200
    BATCH = 10  # hand-shakes a run of the hand-shake program

    def test_handshakes_during_dropped_files(self):
        """200 reload hand-shakes while 1,000 files arrive (written in place or moved in):
        every hand-shake answers 0 and every file is added once. Between runs of hand-shakes
        bob switches his watch of the same folder on and off, so that the watch alice shares
        with him is kept while his entry comes and goes."""
        watch = "/Download/shared"
        folder = self.folder(watch)
        staging = self.folder("/Download/staging")
        alice = user_entry("alice", watch)
        self.users({"alice": alice})
        self.start()
        errors = []

        def drop_files():
            try:
                for i in range(self.FILES):
                    name = f"t{i:04d}.torrent"
                    if i % 2:
                        self.drop(watch, name, "alice")
                    else:
                        path = os.path.join(staging, name)
                        with open(path, "wb") as f:
                            f.write(torrent_bytes(name))
                        os.chown(path, UIDS["alice"], 100)
                        os.rename(path, os.path.join(folder, name))
                    # Spread over the hand-shakes; once they are done, the rest come at once.
                    handshakes_done.wait(0.15)
            except Exception as e:  # noqa: BLE001 (reported by the main thread)
                errors.append(e)

        handshakes_done = threading.Event()
        dropper = threading.Thread(target=drop_files)
        dropper.start()
        answers = []
        try:
            for i in range(self.HANDSHAKES // self.BATCH):
                users = {"alice": alice}
                if i % 2 == 0:
                    users["bob"] = user_entry("bob", watch)
                self.users(users)
                answers += self.handshake(self.BATCH)
        finally:
            handshakes_done.set()
            dropper.join()
        self.assertEqual(errors, [])
        self.assertEqual(answers, [0] * self.HANDSHAKES)
        self.quiet(watch, "alice")
        names = self.added_names()
        self.assertEqual(len(names), self.FILES, self.log()[-2000:])
        self.assertEqual(len(set(names)), self.FILES, "a file was added twice")
        self.assertEqual(set(self.owners_of_adds()), {"alice"})
        self.assertEqual(len(self.adds()), self.FILES + 1)
        self.assertEqual(os.listdir(folder), [])


class OnCorvexdTest(DropscoutCase):
    scripted = False

    def test_dropped_torrent_becomes_the_users_task(self):
        watch = "/Download/watch-alice"
        self.folder(watch)
        self.users({"alice": user_entry("alice", watch)})
        self.start()
        self.drop(watch, "real.torrent", "alice")
        self.assertTrue(naskit.wait_for(
            lambda: not os.path.exists(self.root.p("/volume1" + watch + "/real.torrent")),
            timeout=60), self.log())
        # The file goes just before the daemon logs the add.
        self.assertTrue(naskit.wait_for(lambda: "added for alice" in self.log()), self.log())
        # The same torrent again is a duplicate: the file stays.
        again = self.drop(watch, "again.torrent", "alice", data=torrent_bytes("real.torrent"))
        self.quiet(watch, "alice")
        self.assertEqual(self.added_names(), ["real.torrent"], self.log())
        self.assertTrue(os.path.exists(again))
        with naskit.Lighttpd(self.root, {"taskcgi": naskit.build_path("web-api/taskcgi")}) as web:
            for user, count in (("alice", 1), ("bob", 0)):
                cookie = self.root.add_session(user)
                reply = naskit.curl(web.url("taskcgi", {"act": "torrent-list"}), cookie=cookie)
                listed = reply.json()
                self.assertEqual(listed.get("success"), True, listed)
                names = [t["name"] for t in listed["files"] if t["type"] == "BT"]
                self.assertEqual(sorted(names), ["real.torrent", "sentinel0.torrent"][:count * 2],
                                 listed)


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
