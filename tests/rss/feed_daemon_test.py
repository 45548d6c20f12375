"""The service daemon's RSS steps against hostile and hanging feed servers, in a NAS root and
namespaces of its own: tvk-daemon keeps its pid through feeds nested thousands of levels deep,
feeds whose names the feed library's namespace handling reads past, entity tricks and huge
bodies, each failing alone; and one user's hanging feeds never hold another user's refresh."""

import json
import os
import socket
import sys
import threading
import time
import unittest

import naskit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "service-daemon"))
import service_test  # noqa: E402
from rss_process_test import feed, item, rss  # noqa: E402

WEB_PORT = 8080
RSS_STORE = service_test.RSS_STORE


def entity_bomb():
    entities = '<!ENTITY a "' + "a" * 100 + '">'
    for i in range(1, 10):
        prev = "a" if i == 1 else f"e{i - 1}"
        entities += f'<!ENTITY e{i} "' + f"&{prev};" * 10 + '">'
    return rss([item("&e9;")], prolog="<!DOCTYPE rss [" + entities + "]>")


# name: body. Each is refused before the feed library parses it, or read without harm.
HOSTILE = {
    "deep": rss([item("deep")]).replace("<title>deep</title>",
                                        "<title>deep</title>" + "<b>" * 6000 + "</b>" * 6000),
    "deep-unclosed": "<rss>" + "<b>" * 100000,
    "empty-local-root": '<r: xmlns:rd=""/>',
    "empty-local-element": rss(['<item><r: xmlns:xy="a"/></item>']),
    "empty-local-attribute": '<r xmlns:rdf=""><a: xmlns:ab="" b:="c"/></r>',
    "unbound-prefix": rss(['<item><media:content url="x"/></item>']),
    "entity-bomb": entity_bomb(),
    "parameter-entity": rss([item("x")], prolog='<!DOCTYPE rss [<!ENTITY % p "x"> %p;]>'),
    "external-entity": rss([item("&x;")],
                           prolog='<!DOCTYPE rss [<!ENTITY x SYSTEM "file:///etc/passwd">]>'),
    "huge": rss([item("h" * (5 << 20))]),
    "many-items": rss(["<item/>"] * 100000),
    "many-attributes": rss(['<item><title a0="0" ' +
                            " ".join(f'a{i}="{i}"' for i in range(1, 50000)) + ">t</title></item>"]),
}


class FeedServiceCase(service_test.ServiceCase):
    def setUp(self):
        super().setUp()
        self.www = self.root.p("/srv/www")
        self.web = service_test.static_web_server(self, self.www, WEB_PORT)

    def rss_store(self):
        with open(self.root.p(RSS_STORE)) as f:
            return json.load(f)

    def refresh(self, fid):
        """A feed's refresh as the web action asks for it."""
        done = naskit.run(self.root, [naskit.build_path("tests/rss/rss-pass"), "feed-update",
                                      str(fid)], capture_output=True, text=True,
                          timeout=naskit.scaled(60))
        return done.stdout


class HostileFeedTest(FeedServiceCase):
    def test_daemon_keeps_its_pid_through_hostile_feeds(self):
        feeds = []
        for n, (name, body) in enumerate(sorted(HOSTILE.items()), start=1):
            with open(os.path.join(self.www, name + ".xml"), "w") as f:
                f.write(body)
            feeds.append(feed(n, f"{self.web}/{name}.xml"))
        with open(os.path.join(self.www, "good.xml"), "w") as f:
            f.write(rss([item("Good one", url=f"{self.web}/1.torrent")]))
        good = len(feeds) + 1
        feeds.append(feed(good, f"{self.web}/good.xml"))
        naskit.write_json(self.root.p(RSS_STORE),
                          {"rss-feeds": feeds, "rss-items": [], "rss-filters": []})
        pid = self.start()

        def all_read():
            store = self.rss_store()
            return not any(f["is-updating"] for f in store["rss-feeds"]) and store
        store = naskit.wait_for(all_read, naskit.scaled(180))
        self.assertTrue(store, self.rss_store())
        self.assertTrue(service_test.alive(pid), self.error_log())
        self.assertIsNone(self.daemon.proc.poll(), "the daemon ended")
        codes = {f["url"].rsplit("/", 1)[1][:-4]: f["error-code"] for f in store["rss-feeds"]}
        # The huge body fails its feed: cut at the cap (-1), or, on a busy machine, its fetch
        # out of time before the cap is reached (-2). Never read (0); the daemon lives on.
        self.assertIn(codes.pop("huge"), (-1, -2), store["rss-feeds"])
        self.assertEqual(codes, dict({name: -1 for name in HOSTILE if name != "huge"}, good=0))
        self.assertEqual([i["title"] for i in store["rss-items"]], ["Good one"])
        self.assertNotIn("stack frames", self.error_log())
        # Asked again, the daemon reads them all again and still runs.
        for f in feeds:
            self.assertIn("refresh 0", self.refresh(f["id"]))
        self.assertTrue(naskit.wait_for(all_read, naskit.scaled(180)), self.rss_store())
        self.assertIsNone(self.daemon.proc.poll(), "the daemon ended")
        self.assertEqual(self.daemon.stop(timeout=60), 0)
        self.daemon = None


class Hang:
    """A server on 127.0.0.1 that accepts connections and never answers: the addresses of
    fetches that hang until their time-out."""

    def __init__(self, test):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.held = []
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()
        test.addCleanup(self.close)

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.held.append(conn)

    def connections(self):
        with self.lock:
            return len(self.held)

    def close(self):
        self.listener.close()
        with self.lock:
            for conn in self.held:
                conn.close()


class HangingFeedTest(FeedServiceCase):
    def test_hanging_feeds_of_one_user_hold_no_other(self):
        hang = Hang(self)
        with open(os.path.join(self.www, "alice.xml"), "w") as f:
            f.write(rss([item("Alice one", url=f"{self.web}/1.torrent")], title="Alice"))
        now = int(time.time())
        # Five of bob's feeds hang; four of them are fetched at once, the fifth waits its turn.
        bob = [feed(n, f"http://127.0.0.1:{hang.port}/{n}.xml", owner="bob") for n in range(1, 6)]
        alice = feed(9, f"{self.web}/alice.xml", owner="alice", updating=False, last_auto=now)
        naskit.write_json(self.root.p(RSS_STORE),
                          {"rss-feeds": bob + [alice], "rss-items": [], "rss-filters": []})
        self.start()
        self.assertTrue(naskit.wait_for(lambda: hang.connections() >= 4, 30))

        self.assertIn("refresh 0", self.refresh(9))

        def alice_read():
            store = self.rss_store()
            mine = next(f for f in store["rss-feeds"] if f["id"] == 9)
            return not mine["is-updating"] and store
        # Only a hang: bob's fetches last 60 s, the assertions below tell the order.
        store = naskit.wait_for(alice_read, 50)
        self.assertTrue(store, self.rss_store())
        mine = next(f for f in store["rss-feeds"] if f["id"] == 9)
        self.assertEqual((mine["error-code"], mine["title"]), (0, "Alice"))
        self.assertEqual([i["title"] for i in store["rss-items"]], ["Alice one"])
        self.assertEqual([f["is-updating"] for f in store["rss-feeds"] if f["owner"] == "bob"],
                         [True] * 5, "bob's fetches were still hanging")
        self.assertEqual(hang.connections(), 4, "at most four fetches of one owner at once")
        self.assertEqual(self.daemon.stop(timeout=60), 0)
        self.daemon = None


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
