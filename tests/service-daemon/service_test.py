"""The service daemon tvk-daemon as a process in the test's own namespaces: its options, the
detach, the one-second pass (HTTP/FTP tasks, the RSS refresh and filter passes, the "utility"
tool), the signals that steer it, the upkeep of the watch-folder daemon (also one that dies at
once), the stop on SIGTERM and on a read-only volume (also under a NAS root whose path holds a
blank and quotes), and a crash. Stand-ins at the fixed paths of "utility" and "dropscout" record
each time they are run."""

import email.utils
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

import naskit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "httpftp"))
sys.path.insert(0, os.path.join(HERE, "..", "rss"))
import httpftp  # noqa: E402
import rss_process_test  # noqa: E402
from rss_process_test import feed, item, rss, torrent_bytes  # noqa: E402

APP = naskit.APP_DIR
DAEMON = APP + "/bin/tvk-daemon"
UTILITY = APP + "/bin/utility"
DROPSCOUT = APP + "/bin/dropscout"
CORVEXD = APP + "/bin/corvexd"
ERROR_LOG = "/usr/builtin/var/log/tvk_daemon.error"
WATCH_PID = "/var/run/tvk_watch.pid"
RSS_STORE = APP + "/etc/plugin.conf.d/rss.json"
WEB_PORT = 8080

# Records each run with the time it began: "<seconds> <command>".
UTILITY_STAND_IN = """#!/bin/sh
echo "$(date +%s.%N) $1" >> "$NAS_ROOT/tmp/utility.log"
"""
# A watch-folder daemon that runs until it is killed; its pid file as the real one writes it.
# Its log line goes before its pid file: a test that sees the pid finds the line too.
DROPSCOUT_STAND_IN = """#!/bin/sh
echo "start $$" >> "$NAS_ROOT/tmp/dropscout.log"
echo $$ > "$NAS_ROOT/var/run/tvk_watch.pid"
exec sleep 100000
"""
# One that dies at once, before its pid file is written.
DROPSCOUT_DYING = """#!/bin/sh
echo "died $$" >> "$NAS_ROOT/tmp/dropscout.log"
exit 1
"""


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def alive(pid):
    state = process_state(pid)
    return state is not None and state[0] != "Z"


def pids_of(path):
    """The live processes running the program at path."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == path and alive(int(entry)):
                    found.append(int(entry))
            except OSError:
                pass
    return found


def static_web_server(test, folder, port):
    """lighttpd serving the files of folder (feeds, .torrent files, downloads) on 127.0.0.1,
    stopped at the test's end: its address."""
    conf = os.path.join(os.path.dirname(folder), f"lighttpd-{port}.conf")
    os.makedirs(folder, exist_ok=True)
    with open(conf, "w") as f:
        f.write(f'server.document-root = "{folder}"\nserver.port = {port}\n'
                'server.bind = "127.0.0.1"\n'
                'mimetype.assign = (".xml" => "application/rss+xml", '
                '".torrent" => "application/x-bittorrent", "" => "application/octet-stream")\n')
    web = naskit.Program(test.root, ["/usr/sbin/lighttpd", "-D", "-f", conf],
                         stdin=subprocess.DEVNULL).start()
    test.addCleanup(web.stop)
    test.assertTrue(naskit.wait_for(lambda: naskit.port_accepts(port)))
    return f"http://127.0.0.1:{port}"


class ServiceCase(unittest.TestCase):
    root_prefix = None  # the NAS root's folder name begins so (None: the kit's own)

    def setUp(self):
        if self.root_prefix is None:
            self.root = naskit.temporary_root()
        else:
            self.root = naskit.NasRoot(tempfile.mkdtemp(prefix=self.root_prefix)).layout()
        self.addCleanup(naskit.remove_root, self.root)
        os.makedirs(self.root.p("/usr/builtin/var/log"), exist_ok=True)
        shutil.copy(naskit.build_path("daemons/service/tvk-daemon"), self.root.p(DAEMON))
        self.script(UTILITY, UTILITY_STAND_IN)
        self.script(DROPSCOUT, DROPSCOUT_STAND_IN)
        naskit.install_app_files(self.root)
        with open(self.root.p(APP + "/etc/tvk.conf"), "w") as f:
            f.write(httpftp.TVK_CONF.format(enabled=0, limit=0))
        self.daemon = None
        self.addCleanup(self.stop_all)

    def script(self, fixed, text):
        path = self.root.p(fixed)
        tmp = path + ".new"
        with open(tmp, "w") as f:
            f.write(text)
        os.chmod(tmp, 0o755)
        os.replace(tmp, path)

    def start(self, *args, env=None):
        """Starts the daemon in the foreground (-debug) as a child of the test: its pid."""
        self.daemon = naskit.Program(self.root, [self.root.p(DAEMON), "-debug", *args], env=env,
                                     stdin=subprocess.DEVNULL).start()
        return self.daemon.pid

    def stop_all(self):
        if self.daemon is not None:
            self.daemon.stop(timeout=30)
        for program in (DROPSCOUT, CORVEXD):
            for pid in pids_of(self.root.p(program)):
                os.kill(pid, signal.SIGKILL)
        for pid in self.stand_in_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def stand_in_pids(self):
        """The watch-folder stand-ins still running (sleep processes of this root's script)."""
        found = []
        for line in self.lines("/tmp/dropscout.log"):
            word, pid = line.split()
            if word == "start" and alive(int(pid)):
                found.append(int(pid))
        return found

    def lines(self, fixed):
        try:
            with open(self.root.p(fixed)) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def utility_runs(self):
        """(time, command) of each run of the utility tool so far."""
        return [(float(t), c) for t, c in (line.split() for line in self.lines("/tmp/utility.log"))]

    def wait_runs(self, count, timeout=20):
        self.assertTrue(naskit.wait_for(lambda: len(self.utility_runs()) >= count, timeout),
                        f"fewer than {count} utility runs: {self.utility_runs()}")

    def error_log(self):
        return "\n".join(self.lines(ERROR_LOG))

    def watch_pid(self):
        lines = self.lines(WATCH_PID)
        return int(lines[0]) if lines and lines[0].isdigit() else None


class OptionsTest(ServiceCase):
    def test_version_and_usage_end_at_once(self):
        cases = [
            (["-v"], "Pelloran daemon Ver. 0.10.0\n"),
            (["-debug", "-V"], "Pelloran daemon Ver. 0.10.0\n"),
            (["-h"], "Usage:\n\ttvkmand -h | -v\n"),
            (["other", "-HELP", "-v"], "Usage:\n\ttvkmand -h | -v\n"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                out = naskit.run(self.root, [self.root.p(DAEMON), *args], stdout=subprocess.PIPE,
                                 text=True, timeout=30)
                self.assertEqual((out.returncode, out.stdout), (0, expected))
        self.assertEqual(pids_of(self.root.p(DAEMON)), [], "nothing stays behind")

    def test_detaches_with_null_standard_descriptors(self):
        out = naskit.run(self.root, [self.root.p(DAEMON)], timeout=30)
        self.assertEqual(out.returncode, 0)
        # A child the daemon forks to run a program shows the daemon's program until its exec:
        # the daemon is alone once such a child has gone on.
        def alone():
            found = pids_of(self.root.p(DAEMON))
            return found if len(found) == 1 else None
        pids = naskit.wait_for(alone) or pids_of(self.root.p(DAEMON))
        self.assertEqual(len(pids), 1, pids)
        pid = pids[0]
        try:
            self.assertEqual(int(process_state(pid)[3]), pid, "a session of its own")
            for fd in (0, 1, 2):
                self.assertEqual(os.readlink(f"/proc/{pid}/fd/{fd}"), "/dev/null")
            self.wait_runs(2)
        finally:
            os.kill(pid, signal.SIGTERM)
            self.assertTrue(naskit.wait_for(lambda: not alive(pid), 30))


class SearchSitesTest(ServiceCase):
    def test_start_keeps_custom_sites_and_the_built_in_ones(self):
        setting = self.root.p(APP + "/etc/plugin/search/setting.conf")
        os.makedirs(os.path.dirname(setting), exist_ok=True)
        with open(setting, "w") as f:
            f.write("[mine]\nCustom = Yes\nEnable = No\nUrl = http://127.0.0.1:1/s\n"
                    "Version = 2.0\n\n[stray]\nEnable = Yes\nUrl = http://127.0.0.1:1/t\n")
        self.start()
        self.wait_runs(2)
        with open(setting) as f:
            text = f.read()
        sections = [line.strip("[]") for line in text.splitlines() if line.startswith("[")]
        self.assertIn("mine", sections)
        self.assertNotIn("stray", sections)
        self.assertEqual(len(sections), 4, text)
        self.assertIn("Url = http://127.0.0.1:1/s", text)


class SignalTest(ServiceCase):
    def test_sigill_and_sigcont_switch_the_utility_tool(self):
        pid = self.start()
        self.wait_runs(4)
        # Each pass runs the two commands in order.
        commands = [c for _, c in self.utility_runs()]
        self.assertEqual(commands[:4], ["auto_remove_task", "set_schedule"] * 2)

        os.kill(pid, signal.SIGILL)
        time.sleep(naskit.scaled(1.5))  # a pass under way may still finish
        off = len(self.utility_runs())
        time.sleep(3)
        self.assertEqual(len(self.utility_runs()), off, "the tool ran while switched off")
        self.assertTrue(alive(pid))

        os.kill(pid, signal.SIGCONT)
        self.wait_runs(off + 2)
        self.assertEqual(self.daemon.stop(timeout=30), 0)

    def test_sigusr1_starts_the_next_pass_at_once(self):
        """SIGUSR1 sent while the daemon sleeps between passes ends the sleep: the next pass
        follows at once instead of after the rest of the second. What a pass itself takes
        before the tool runs (its RSS steps, the shell's start) is measured on the passes
        without a signal and taken off; medians of several rounds."""
        pid = self.start()
        self.wait_runs(2)

        def after_a_pass(count):
            return naskit.wait_for(lambda: len(self.utility_runs()) > count
                                   and self.utility_runs()[-1][1] == "set_schedule", 10, 0.005)
        # Passes without a signal: the gap from one pass's last tool run to the next one's first
        # is the second of sleep plus the pass's own work.
        self.wait_runs(len(self.utility_runs()) + 10)
        runs = self.utility_runs()
        work = [b[0] - a[0] - 1.0 for a, b in zip(runs, runs[1:])
                if a[1] == "set_schedule" and b[1] == "auto_remove_task"]
        delays = []
        for _ in range(7):
            self.assertTrue(after_a_pass(len(self.utility_runs())))
            time.sleep(0.05)
            count = len(self.utility_runs())
            sent = time.time()
            os.kill(pid, signal.SIGUSR1)
            self.wait_runs(count + 1)
            delays.append(self.utility_runs()[count][0] - sent)
        wake = statistics.median(delays) - max(0.0, statistics.median(work))
        print("pass work without a signal (s):", ", ".join(f"{w:.3f}" for w in work))
        print("delays after SIGUSR1 (s):", ", ".join(f"{d:.3f}" for d in delays))
        print(f"wake-up: {wake:.3f} s")
        # Without the wake-up the next pass would come after the rest of the sleep (some
        # 0.95 s or more): the bound lies halfway and grows on a slower machine, but stays
        # short of that (0.2 s failed once beside the other tests, with pass work that varied
        # by as much).
        self.assertLess(wake, min(0.7, max(0.5, naskit.scaled(0.2))), (delays, work))
        self.assertGreater(statistics.median(work), -0.1, "a pass without a signal sleeps")

    def test_crash_leaves_a_backtrace_and_ends_by_the_signal(self):
        pid = self.start()
        self.wait_runs(2)
        os.kill(pid, signal.SIGSEGV)
        status = self.daemon.proc.wait(timeout=naskit.scaled(30))
        self.daemon = None
        self.assertEqual(status, -signal.SIGSEGV, "a crash is not reported as success")
        log = self.lines(ERROR_LOG)
        heads = [i for i, line in enumerate(log) if "Obtained" in line]
        self.assertEqual(len(heads), 1, log)
        head = log[heads[0]]
        self.assertRegex(head, r"^\[ \d{4}/\d\d/\d\d \d\d:\d\d:\d\d \] Obtained \d+ stack frames\.$")
        frames = int(head.split("Obtained ")[1].split()[0])
        self.assertTrue(1 <= frames <= 10, head)
        self.assertEqual(len(log) - heads[0] - 1, frames, log)
        for line in log[heads[0] + 1:]:
            self.assertRegex(line, r"^\[ \d{4}/\d\d/\d\d \d\d:\d\d:\d\d \] \S")


class WatchFolderTest(ServiceCase):
    def test_a_killed_watch_folder_daemon_is_started_again(self):
        self.start()
        first = naskit.wait_for(lambda: self.watch_pid() if alive(self.watch_pid() or 0) else None)
        self.assertTrue(first, "the watch-folder daemon was not started")
        os.kill(first, signal.SIGKILL)
        second = naskit.wait_for(
            lambda: self.watch_pid() if self.watch_pid() not in (None, first)
            and alive(self.watch_pid()) else None, 20)
        self.assertTrue(second, self.lines("/tmp/dropscout.log"))
        self.assertEqual(len(self.stand_in_pids()), 1, "one watch-folder daemon at a time")
        # The exit status is the last check's answer: 0 once a pass has found it running.
        self.wait_runs(len(self.utility_runs()) + 2)
        self.assertEqual(self.daemon.stop(timeout=30), 0)

    def test_one_that_dies_at_once_is_tried_again_later_and_the_service_goes_on(self):
        self.script(DROPSCOUT, DROPSCOUT_DYING)
        pid = self.start()
        # Each failed start takes the starter's 11 one-second checks; then a later pass tries
        # again, each time after a longer pause.
        self.assertTrue(naskit.wait_for(
            lambda: self.error_log().count("dropscout did not start") >= 2, 60), self.error_log())
        log = self.error_log()
        self.assertIn("next try in 1 s", log)
        self.assertIn("next try in 2 s", log)
        self.assertTrue(alive(pid), "the service daemon ended")
        # The passes went on between the tries.
        runs = len(self.utility_runs())
        self.wait_runs(runs + 2, 30)
        # Once the watch-folder daemon can run again, it is started.
        self.script(DROPSCOUT, DROPSCOUT_STAND_IN)
        self.assertTrue(naskit.wait_for(lambda: self.stand_in_pids(), 60),
                        self.lines("/tmp/dropscout.log"))
        self.assertTrue(alive(pid))


class StopTest(ServiceCase):
    def test_read_only_volume_stops_the_torrent_daemon_and_ends_the_service(self):
        # A stand-in torrent daemon: a copy of sleep at its program path, found by that path.
        shutil.copy("/bin/sleep", self.root.p(CORVEXD))
        corvexd = naskit.Program(self.root, [self.root.p(CORVEXD), "100000"]).start()
        self.addCleanup(corvexd.stop)
        # The kit's environment holds no STOP_TIMEOUT: the stop command has a default.
        self.start()
        self.wait_runs(2)
        self.root.set_volume_readonly(1)
        status = self.daemon.proc.wait(timeout=naskit.scaled(60))
        self.daemon = None
        self.assertEqual(status, 0, "the stop command's result")
        self.assertIsNotNone(corvexd.proc.wait(timeout=naskit.scaled(10)))
        self.assertIn("read-only", self.error_log())


class QuotedRootTest(ServiceCase):
    """The commands the daemon hands to the shell under a NAS root whose path holds a blank and
    single quotes: the utility tool and the stop of the torrent daemon still find their
    programs."""
    root_prefix = "pelloran nas 'quoted' "

    def test_the_utility_tool_runs_each_pass(self):
        self.assertIn(" '", self.root.path)
        self.start()
        self.wait_runs(4)
        self.assertEqual([c for _, c in self.utility_runs()][:4],
                         ["auto_remove_task", "set_schedule"] * 2)
        self.assertEqual(self.daemon.stop(timeout=30), 0)

    test_read_only_volume_stops_the_torrent_daemon_and_ends_the_service = \
        StopTest.test_read_only_volume_stops_the_torrent_daemon_and_ends_the_service


class WorkTest(ServiceCase):
    """The download manager and the RSS passes in the daemon's loop, with lighttpd serving
    files, a feed and .torrent files, and the real torrent daemon."""

    def setUp(self):
        super().setUp()
        self.www = self.root.p("/srv/www")
        self.web = static_web_server(self, self.www, WEB_PORT)

    def add_task(self, url, folder="/Download", owner="alice"):
        before = set(self.store())
        out = subprocess.run([httpftp.tool(), "add", folder, owner, url],
                             env=naskit.program_env(self.root), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        [task_id] = sorted(set(self.store()) - before)
        return task_id

    def store(self):
        with open(self.root.p(httpftp.STORE)) as f:
            return {t["id"]: t for t in json.load(f)["download-tasks"]}

    def segments(self):
        with open("/proc/sysvipc/shm") as f:
            return [line.split() for line in f.read().splitlines()[1:] if line.strip()]

    def test_http_tasks_run_and_sigterm_saves_them_as_queued(self):
        httpftp.write_random(os.path.join(self.www, "small.bin"), 300000, 1)
        httpftp.write_random(os.path.join(self.www, "big.bin"), 8 << 20, 2)
        with open(self.root.p(APP + "/etc/tvk.conf"), "w") as f:
            f.write(httpftp.TVK_CONF.format(enabled=1, limit=256))  # KB/s: big.bin takes a while
        small = self.add_task(f"{self.web}/small.bin")
        self.start()
        self.assertTrue(naskit.wait_for(lambda: self.store()[small]["status"] == 3, 60),
                        self.store())
        with open(self.root.p("/volume1/Download/small.bin"), "rb") as f, \
                open(os.path.join(self.www, "small.bin"), "rb") as g:
            self.assertEqual(f.read(), g.read())

        big = self.add_task(f"{self.web}/big.bin")
        self.assertTrue(naskit.wait_for(lambda: self.store()[big]["status"] == 1, 60))
        self.assertTrue(naskit.wait_for(lambda: self.segments(), 20), "no progress segment")
        # A pass after the watch-folder daemon's start: the exit status is that check's 0.
        self.wait_runs(len(self.utility_runs()) + 2)
        self.assertEqual(self.daemon.stop(timeout=60), 0)
        self.daemon = None
        self.assertEqual(self.store()[big]["status"], 2, "saved as queued")
        self.assertEqual(self.store()[small]["status"], 3)
        self.assertEqual(self.segments(), [], "no shared-memory segment left")

    def test_rss_refresh_and_filter_passes(self):
        naskit.install_corvexd(self.root)
        self.addCleanup(self.stop_corvexd)
        os.makedirs(self.root.p("/volume1/Download/.incomplete"))
        naskit.write_json(self.root.p(APP + "/etc/tvk_user.json"), {
            "alice": {"download-dir": "/Download", "incomplete-dir": "/Download/.incomplete",
                      "watch-dir": "/Download", "watch-dir-enabled": False,
                      "enable_auto_remove": False, "ignore_other_user": False}})
        for n in (5, 6):
            with open(os.path.join(self.www, f"show-s01e{n:02d}.torrent"), "wb") as f:
                f.write(torrent_bytes(f"Show.S01E{n:02d}"))
        today = email.utils.formatdate(usegmt=True)
        with open(os.path.join(self.www, "feed.xml"), "w") as f:
            f.write(rss([item("Show.S01E05.720p.HDTV", url=f"{self.web}/show-s01e05.torrent",
                              date=today),
                         item("Other.S01E06.720p.HDTV", url=f"{self.web}/show-s01e06.torrent",
                              date=today)]))
        quality = {name: name == "720p" for name in ("1080p", "720p", "HDTV")}
        flt = {"id": 7, "feed-id": 1, "owner": "alice", "name": "show",
               "enable_exactly_match": 0, "time-limit": 30 * 86400, "include": ["show"],
               "exclude": [], "quality": quality,
               "tv-series": {"enabled": True, "season-start": 1, "season-end": 1,
                             "episode-start": 1, "episode-end": 99},
               "check-interval": {"enabled": False, "update-interval": 0},
               "save-as": {"enabled": False, "download-dir": "/Download"}, "last-check": -1}
        naskit.write_json(self.root.p(RSS_STORE), {
            "rss-feeds": [feed(1, f"{self.web}/feed.xml")], "rss-items": [],
            "rss-filters": [flt]})
        self.start()

        def rss_store():
            with open(self.root.p(RSS_STORE)) as f:
                return json.load(f)
        self.assertTrue(naskit.wait_for(
            lambda: rss_store()["rss-filters"][0]["last-check"] > 0, 60), rss_store())
        store = rss_store()
        self.assertEqual(sorted(i["title"] for i in store["rss-items"]),
                         ["Other.S01E06.720p.HDTV", "Show.S01E05.720p.HDTV"])
        self.assertGreater(store["rss-feeds"][0]["last-update"], 0)
        # The match became alice's torrent in the torrent daemon, and only the match.
        def torrents():
            try:
                reply = rss_process_test.FilterTest.rpc(self, "torrent-get", fields=["name", "user-name"])
                return reply["arguments"]["torrents"]
            except subprocess.CalledProcessError:
                return []  # not listening yet
        self.assertTrue(naskit.wait_for(lambda: torrents(), 30))
        self.assertEqual([(t["name"], t["user-name"]) for t in torrents()],
                         [("Show.S01E05", "alice")])

    def stop_corvexd(self):
        for pid in pids_of(self.root.p(CORVEXD)):
            os.kill(pid, signal.SIGTERM)
            naskit.wait_for(lambda: not alive(pid), 20)


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
