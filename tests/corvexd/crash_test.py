"""corvexd killed with SIGKILL, as a power cut would, and started again on the same folder:
every torrent does what it did before (downloading, waiting in the queue, stopped on purpose),
also right after a check; and data the resume files did not claim yet is found again by a
check of the unclaimed pieces after an unclean start, but not after a clean stop."""
import os
import signal
import time
import unittest

import naskit
from corvexd_test import ACK_FILE, DaemonCase

STOPPED, CHECK_WAIT, CHECK, DOWNLOAD_WAIT, DOWNLOAD, SEED_WAIT, SEED = range(7)
SLOWDOWN = float(os.environ.get("PELLORAN_TEST_SLOWDOWN", "1"))
DOWNLOAD_DIR = "/volume1/Download"


class CrashCase(DaemonCase):
    def kill(self):
        """SIGKILL, then waits until the process is gone."""
        pid = self.daemon.pid()
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(naskit.wait_for(lambda: not self.daemon.alive(pid), timeout=20))

    def torrents(self, fields):
        reply = self.daemon.call("torrent-get", fields=["id"] + fields)
        return {t["id"]: t for t in reply["arguments"]["torrents"]}

    def statuses(self):
        return {tid: t["status"] for tid, t in self.torrents(["status"]).items()}

    def wait_statuses(self, expected, timeout=20):
        ok = naskit.wait_for(lambda: self.statuses() == expected, timeout=timeout * SLOWDOWN)
        self.assertTrue(ok, f"{self.statuses()} != {expected}")

    def add_partial(self, name):
        """A torrent of two files of which only the second is on disk; its id."""
        torrent = self.make_torrent(name, {"a.bin": 200_000, "b.bin": 100_000})
        os.remove(self.root.p(f"{DOWNLOAD_DIR}/{name}/a.bin"))
        added = self.add(torrent, **{"download-dir": self.root.p(DOWNLOAD_DIR)})
        return added["arguments"]["torrent-added"]["id"]


class StateAfterCrashTest(CrashCase):
    def restart_after_kill(self):
        self.kill()
        self.daemon.start()

    def save_settings(self):
        """The hand-shake that follows every settings change, as the task library does it."""
        ack = self.root.p(ACK_FILE)
        if os.path.exists(ack):
            os.remove(ack)
        os.kill(self.daemon.pid(), signal.SIGUSR1)
        self.assertTrue(naskit.wait_for(lambda: os.path.exists(ack), timeout=10))

    def test_each_torrent_does_what_it_did_before_the_kill(self):
        # A check of a downloading torrent stops it on the way and starts it again.
        verified = self.add_partial("verified")
        self.wait_statuses({verified: DOWNLOAD})
        self.daemon.call("torrent-verify", ids=[verified])
        self.wait_statuses({verified: DOWNLOAD})
        self.restart_after_kill()
        self.wait_statuses({verified: DOWNLOAD})
        # Stopped and started again: the start is what a crash keeps.
        self.daemon.call("torrent-stop", ids=[verified])
        self.wait_statuses({verified: STOPPED})
        self.daemon.call("torrent-start", ids=[verified])
        self.wait_statuses({verified: DOWNLOAD})
        self.restart_after_kill()
        self.wait_statuses({verified: DOWNLOAD})

        # Stopped on purpose, once also checked while stopped; and waiting for the one download
        # slot, which the first torrent holds.
        stopped = self.add_partial("stopped")
        stopped_checked = self.add_partial("stopped-checked")
        self.daemon.call("torrent-stop", ids=[stopped, stopped_checked])
        self.daemon.call("torrent-verify", ids=[stopped_checked])
        self.daemon.call("session-set", **{"download-queue-enabled": True,
                                           "download-queue-size": 1})
        self.save_settings()
        queued = self.add_partial("queued")
        before = {verified: DOWNLOAD, queued: DOWNLOAD_WAIT, stopped: STOPPED,
                  stopped_checked: STOPPED}
        self.wait_statuses(before)
        have = {tid: t["haveValid"] for tid, t in self.torrents(["haveValid"]).items()}
        self.assertTrue(all(v > 0 for v in have.values()), have)

        def settled():
            now = self.statuses()
            # The two that want to run share the slot as before; which of them holds it
            # after the start may differ, as their checks end in either order.
            pair = sorted([now[verified], now[queued]])
            return pair == [DOWNLOAD_WAIT, DOWNLOAD] and now[stopped] == STOPPED and \
                now[stopped_checked] == STOPPED

        for round_ in range(2):
            with self.subTest(round=round_):
                self.restart_after_kill()
                self.assertTrue(naskit.wait_for(settled, timeout=20 * SLOWDOWN),
                                self.statuses())
                # And so it stays: a stopped torrent does not start a moment later.
                time.sleep(2)
                self.assertTrue(settled(), self.statuses())
                self.assertEqual({tid: t["haveValid"] for tid, t in
                                  self.torrents(["haveValid"]).items()}, have)


class UncleanStartTest(CrashCase):
    def write_a(self, name):
        """a.bin of the torrent, whole, as make_torrent made it."""
        with open(self.root.p(f"{DOWNLOAD_DIR}/{name}/a.bin"), "wb") as f:
            f.write(bytes((i * 7 + len("a.bin")) % 251 for i in range(200_000)))

    def test_unclaimed_data_is_checked_after_a_kill_only(self):
        # The data that arrived while the resume file claimed only b.bin: a.bin written behind
        # the daemon's back stands for pieces written just before the end.
        for stop, found in (("kill", True), ("sigterm", False)):
            with self.subTest(stop=stop):
                name = "after-" + stop
                tid = self.add_partial(name)
                self.assertTrue(naskit.wait_for(lambda: self.statuses()[tid] == DOWNLOAD,
                                                timeout=20 * SLOWDOWN))
                before = self.torrents(["haveValid", "totalSize"])[tid]
                self.write_a(name)
                if stop == "kill":
                    self.kill()
                else:
                    self.daemon.stop()
                self.daemon.start()
                self.assertTrue(naskit.wait_for(
                    lambda: self.statuses()[tid] == DOWNLOAD or
                    self.statuses()[tid] == SEED, timeout=20 * SLOWDOWN), self.statuses())
                after = self.torrents(["haveValid"])[tid]["haveValid"]
                if found:
                    self.assertTrue(naskit.wait_for(
                        lambda: self.torrents(["haveValid"])[tid]["haveValid"] ==
                        before["totalSize"], timeout=20 * SLOWDOWN))
                else:
                    self.assertEqual(after, before["haveValid"])

    def test_the_check_reads_only_the_unclaimed_pieces(self):
        # A claimed piece spoiled on disk stays claimed: the quick check does not read it
        # (a full check would drop it), while the unclaimed pieces written meanwhile are found.
        tid = self.add_partial("quick")
        self.wait_statuses({tid: DOWNLOAD})
        info = self.torrents(["totalSize"])[tid]
        with open(self.root.p(f"{DOWNLOAD_DIR}/quick/b.bin"), "r+b") as f:
            f.seek(90_000)
            byte = f.read(1)
            f.seek(90_000)
            f.write(bytes([byte[0] ^ 0xFF]))
        self.write_a("quick")
        self.kill()
        self.daemon.start()
        self.assertTrue(naskit.wait_for(
            lambda: self.torrents(["haveValid"])[tid]["haveValid"] == info["totalSize"],
            timeout=20 * SLOWDOWN), self.torrents(["haveValid", "status"]))
        # A full check finds the spoiled piece.
        self.daemon.call("torrent-verify", ids=[tid])
        self.assertTrue(naskit.wait_for(
            lambda: self.torrents(["haveValid"])[tid]["haveValid"] < info["totalSize"],
            timeout=20 * SLOWDOWN))


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
