"""The web API end to end on the real torrent daemon: taskcgi under lighttpd starts corvexd on
demand with the task library's command line, passes the session-id hand-shake, adds uploads
for their owners, answers a duplicate with the existing name, and starts, stops, queues and
removes torrents. The suites of tests/web-api whose checks do not read the scripted server's
request log or its canned torrents run here again with corvexd in its place."""
import glob
import os
import shutil
import signal
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "web-api"))

import actions_test  # noqa: E402
import add_test  # noqa: E402
import naskit  # noqa: E402
import startup_test  # noqa: E402
import webapi  # noqa: E402


class OnCorvexd:
    """Put before a web API case: corvexd installed as the torrent daemon (not running until an
    action starts it), sanitizer reports of every program checked."""

    def setUp(self):
        # Detached daemons write to /dev/null: sanitizer reports of every program go to files.
        self.reports = tempfile.mkdtemp(prefix="pelloran-asan.")
        saved = os.environ.get("ASAN_OPTIONS")
        os.environ["ASAN_OPTIONS"] = (saved + ":" if saved else "") + \
            "log_path=" + os.path.join(self.reports, "asan")
        self.addCleanup(self.restore_env, saved)
        super().setUp()
        self.addCleanup(self.check_reports)

    @staticmethod
    def restore_env(saved):
        if saved is None:
            os.environ.pop("ASAN_OPTIONS", None)
        else:
            os.environ["ASAN_OPTIONS"] = saved

    def check_reports(self):
        found = glob.glob(os.path.join(self.reports, "asan*"))
        text = "".join(open(p, errors="replace").read() for p in found)
        self.assertEqual(found, [], text)

    def install_daemon(self):
        naskit.install_corvexd(self.root)

    def stop_daemon(self):
        try:
            with open(self.root.p("/var/run/derev.pid")) as f:
                pid = int(f.readline())
        except (FileNotFoundError, ValueError):
            return
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        self.assertTrue(naskit.wait_for(lambda: webapi.gone(pid), timeout=15))

    def requests(self, method=None):
        return []  # the real daemon keeps no log of requests

    def daemon_untouched(self):
        # Any request would have started it.
        return not os.path.exists(self.root.p("/var/run/derev.pid"))


class CorvexdCase(OnCorvexd, add_test.AddCase):
    def added_id(self, user, **params):
        """The id of an add that must succeed; the reply is shown when it did not."""
        reply = self.add(user, **params)
        self.assertTrue(reply.get("success"), reply)
        return reply["id"]

    def listed(self, user="admin"):
        files = self.act("torrent-list", user, sortby="id")["files"]
        return [(r["name"], r["owner"]) for r in files if r["type"] == "BT"]


class WebApiOnCorvexdTest(CorvexdCase):
    def test_add_list_duplicate_queue_and_remove(self):
        self.assertFalse(os.path.exists(self.root.p("/var/run/derev.pid")))
        path, _ = self.torrent_file("first", [("a.bin", 40000), ("b.bin", 3000)])
        reply = self.add("alice", files=[("torrent", path)])
        self.assertEqual((reply["success"], reply["duplicate"]), (True, False), reply)
        first = reply["id"]
        # The first action started the daemon, which wrote its pid file.
        self.assertTrue(os.path.exists(self.root.p("/var/run/derev.pid")))
        self.assertEqual(self.listed(), [("first", "alice")])

        again = self.add("bob", files=[("torrent", path)])
        self.assertEqual((again["success"], again["duplicate"], again["error_code"]),
                         (False, True, 5044), again)
        self.assertEqual(again["exist_name"], "first")

        path2, _ = self.torrent_file("second", [("c.bin", 5000)])
        second = self.added_id("bob", files=[("torrent", path2)])
        self.assertEqual(self.listed(), [("first", "alice"), ("second", "bob")])

        for act, params in [("torrent-stop", {"id": f"{first},{second}"}),
                            ("torrent-start", {"id": str(first)}),
                            ("torrent-queue", {"id": str(second), "direction": "top"})]:
            with self.subTest(act=act):
                self.assertEqual(self.act(act, **params), {"success": True})
        positions = {r["name"]: r["position"] for r in
                     self.act("torrent-list", sortby="id")["files"] if r["type"] == "BT"}
        self.assertEqual(positions, {"second": 1, "first": 2})

        self.assertEqual(self.act("torrent-remove", id=str(first), mode="false"),
                         {"success": True})
        self.assertTrue(naskit.wait_for(lambda: self.listed() == [("second", "bob")]))

    def test_a_restarted_daemon_is_started_again_on_demand(self):
        path, _ = self.torrent_file("kept", [("a.bin", 1000)])
        self.assertTrue(self.add("alice", files=[("torrent", path)])["success"])
        self.stop_daemon()
        self.assertEqual(self.listed(), [("kept", "alice")])

    def test_url_magnet_wanted_files_detail_and_owners(self):
        path, data = self.torrent_file("byurl", [("c.bin", 5000), ("d.bin", 7000)])
        first = self.added_id("alice", files=[("torrent", path)], file_unwanted="1")
        # By URL for bob, to the top of the queue.
        _, data2 = self.torrent_file("second", [("e.bin", 100)])
        with open(os.path.join(self.served, "second.torrent"), "wb") as f:
            f.write(data2)
        top = self.add("bob", torrent=self.server.url("second.torrent"), enable_top_queue="1")
        self.assertTrue(top["success"], top)
        positions = {r["name"]: (r["position"], r["owner"]) for r in
                     self.act("torrent-list", sortby="id")["files"] if r["type"] == "BT"}
        self.assertEqual(positions, {"second": (1, "bob"), "byurl": (2, "alice")})

        # The unwanted file of the upload, and the .torrent sent back byte for byte.
        info = self.act("torrent-info", "alice", id=str(first), sortby="file_name")
        self.assertEqual([(f["file_name"], f["file_wanted"]) for f in info["files"]],
                         [("c.bin", True), ("d.bin", False)])
        got = self.call("torrent-get", "alice", {"torrentFile": str(first)})
        self.assertEqual((got.status, got.body), (200, data))

        # A magnet link, and the same again: a duplicate with the existing name.
        reply = self.add(torrent=add_test.MAGNET, file_unwanted="")
        self.assertTrue(reply["success"], reply)
        again = self.add("alice", torrent=add_test.MAGNET)
        self.assertEqual((again["success"], again["duplicate"], again["error_code"]),
                         (False, True, 5044), again)
        names = [r["name"] for r in self.act("torrent-list")["files"] if r["id"] == reply["id"]]
        self.assertEqual([again["exist_name"]], names)

        # Bob acts only on his own: alice's torrent is absent to him, and "all" is his.
        for act, params in [("torrent-stop", {"id": str(first)}),
                            ("torrent-remove", {"id": str(first), "mode": "true"})]:
            with self.subTest(act=act):
                self.assertEqual(self.act(act, "bob", **params), {"success": True})
        self.assertFalse(self.act("torrent-info", "bob", id=str(first))["success"])
        self.assertEqual(self.act("torrent-remove", "bob", id="all", mode="false"),
                         {"success": True})
        self.assertTrue(naskit.wait_for(
            lambda: [n for n, _ in self.listed()] == ["byurl", "linux"]), self.listed())
        # Her own removal goes through.
        self.assertEqual(self.act("torrent-remove", "alice", id=str(first), mode="true"),
                         {"success": True})
        self.assertTrue(naskit.wait_for(lambda: [n for n, _ in self.listed()] == ["linux"]))


# The suites of tests/web-api on corvexd. Left to the scripted server: checks of the arguments
# on the wire (its request log), canned torrents with chosen rates, states and owners, and
# injected failures.
class StartupOnCorvexdTest(OnCorvexd, startup_test.StartupTest):
    pass


class AddOnCorvexdTest(OnCorvexd, add_test.AddTest):
    test_upload_url_and_magnet_are_added_for_the_user = None  # the arguments sent
    test_an_existing_target_name_is_refused_before_anything_is_sent = None  # "address" sent


class FallbackOnCorvexdTest(OnCorvexd, add_test.FallbackTest):
    pass


class FreeSpaceOnCorvexdTest(OnCorvexd, add_test.FreeSpaceTest):
    pass


class SignalOnCorvexdTest(OnCorvexd, actions_test.SignalTest):
    """The signals of each action with torrents 1 (alice's) and 2 (bob's) added to corvexd."""

    def setUp(self):
        super().setUp()
        work = tempfile.mkdtemp(prefix="pelloran-signal.")
        self.addCleanup(shutil.rmtree, work)
        for number, owner in ((1, "alice"), (2, "bob")):
            webapi.make_torrent(work, f"t{number}", [("a.bin", 1000)])
            reply = self.call("torrent-add", owner, None, "--form-string",
                              "download_dir=/Download", "--form-string", "enable_top_queue=0",
                              "--form-string", "file_unwanted=", "-F",
                              f"torrent=@{work}/t{number}.torrent").json()
            self.assertEqual((reply["success"], reply["id"]), (True, number), reply)


if __name__ == "__main__":
    webapi.run_isolated()
