"""The RSS actions through lighttpd: the records they store, the filter rules (season ranges,
exact matching, the quality names, save_as), every action's messages, and that a user who is not
an administrator sees and changes only their own feeds and filters."""

import naskit
import webapi

RSS_STORE = naskit.APP_DIR + "/etc/plugin.conf.d/rss.json"
QUALITIES = ["1080p", "1080i", "720p", "WebRip", "TVRip", "SVCD", "SatRip", "PDTV", "HR_PDTV",
             "HR_HDTV", "HDTV", "DVDScr", "DVDRip", "DVDR", "DVBRip", "DSRip"]


def filter_params(feed, **changes):
    """A complete rss-filter-add request (only HR_HDTV and 720p switched on)."""
    params = {"feed_id": feed, "name": "show", "include": "Some  Show", "exclude": "cam ts",
              "tv_series_enabled": "true", "season_start": 1, "season_end": 2,
              "episode_start": 1, "episode_end": 9, "update_interval_enabled": "false",
              "update_interval": 3, "save_as_enabled": "true", "save_as": "/Download"}
    params.update({q: "true" if q in ("HR_HDTV", "720p") else "false" for q in QUALITIES})
    params.update(changes)
    return {k: v for k, v in params.items() if v is not None}


class RssTest(webapi.WebApiCase):

    def store(self):
        return naskit.read_json(self.root.p(RSS_STORE), {})

    def feeds(self):
        return {f["id"]: f for f in self.store().get("rss-feeds", [])}

    def filters(self):
        return {f["id"]: f for f in self.store().get("rss-filters", [])}

    def ok(self, act, user, **params):
        self.assertEqual(self.act(act, user, **params), {"success": True}, (act, user, params))

    def add_feed(self, user, url):
        before = set(self.feeds())
        self.ok("rss-feed-add", user, url=url, update_interval="2")
        (added,) = set(self.feeds()) - before
        return added

    def add_filter(self, user, feed_id, **changes):
        before = set(self.filters())
        self.ok("rss-filter-add", user, **filter_params(feed_id, **changes))
        (added,) = set(self.filters()) - before
        return added

    def test_feeds_are_kept_per_owner(self):
        a = self.add_feed("alice", "http://127.0.0.1:1/a.xml")
        b = self.add_feed("bob", "http://127.0.0.1:1/b.xml")
        feed = self.feeds()[a]
        self.assertEqual({k: feed[k] for k in ("title", "owner", "url", "update-interval",
                                                "last-auto-update")},
                         {"title": "http://127.0.0.1:1/a.xml", "owner": "alice",
                          "url": "http://127.0.0.1:1/a.xml", "update-interval": "2",
                          "last-auto-update": 0})
        listed = self.act("rss-feed-list", "alice")
        self.assertEqual([f["id"] for f in listed["items"]], [-1, a])

        # Another user's feed counts as absent: edits, refreshes and deletes change nothing.
        self.set_refreshed(a)
        before = self.store()
        for act, params in [("rss-feed-edit", {"id": a, "url": "http://x/", "update_interval": "1"}),
                            ("rss-feed-update", {"id": a}), ("rss-feed-delete", {"id": a})]:
            self.ok(act, "bob", **params)
            self.assertEqual(self.store(), before, act)

        self.ok("rss-feed-update", "alice", id=a)
        self.assertTrue(self.feeds()[a]["is-updating"])
        self.ok("rss-feed-edit", "alice", id=a, url="http://127.0.0.1:1/c.xml", update_interval="5")
        self.assertEqual(self.feeds()[a]["url"], "http://127.0.0.1:1/c.xml")
        self.assertEqual(self.feeds()[a]["update-interval"], "5")
        # An administrator's edit leaves the feed with its owner.
        self.ok("rss-feed-edit", "admin", id=b, url="http://127.0.0.1:1/d.xml", update_interval="1")
        self.assertEqual(self.feeds()[b]["owner"], "bob")
        self.assertEqual(self.feeds()[b]["title"], "http://127.0.0.1:1/d.xml")
        self.ok("rss-feed-delete", "alice", id=a)
        self.assertEqual(set(self.feeds()), {b})

    def set_refreshed(self, feed_id):
        doc = self.store()
        for feed in doc["rss-feeds"]:
            if feed["id"] == feed_id:
                feed["is-updating"] = False
        naskit.write_json(self.root.p(RSS_STORE), doc)

    def test_messages(self):
        a = self.add_feed("alice", "http://127.0.0.1:1/a.xml")
        cases = [
            ("rss-feed-add", {"update_interval": "1"}, 5303, "url"),
            ("rss-feed-add", {"url": "http://127.0.0.1:1/b"}, 5303, "update_interval"),
            # The same title twice for one owner.
            ("rss-feed-add", {"url": "HTTP://127.0.0.1:1/A.XML", "update_interval": "1"},
             5401, "add rss feed error"),
            ("rss-feed-edit", {"url": "u", "update_interval": "1"}, 5303, "id"),
            ("rss-feed-edit", {"id": "x", "url": "u", "update_interval": "1"}, 5303, "id"),
            ("rss-feed-edit", {"id": a, "update_interval": "1"}, 5303, "url"),
            ("rss-feed-delete", {}, 5303, "id"),
            ("rss-feed-update", {"id": "1a"}, 5303, "id"),
            ("rss-filter-delete", {}, 5303, "id"),
            ("rss-filter-add", filter_params(a, feed_id=None), 5303, "feed_id"),
            ("rss-filter-add", filter_params(a, name=None), 5303, "name"),
            ("rss-filter-add", filter_params(a, exclude=None), 5303, "exclude"),
            ("rss-filter-add", filter_params(a, HR_PDTV=None), 5303, "HR_PDTV"),
            ("rss-filter-add", filter_params(a, DSRip="maybe"), 5303, "DSRip"),
            ("rss-filter-add", filter_params(a, episode_end=None), 5303, "episode_end"),
            ("rss-filter-add", filter_params(a, save_as=None), 5303, "save_as"),
            ("rss-filter-add", filter_params(a, save_as="/Download/none"), 5302, "save_as"),
            ("rss-filter-add", filter_params(a, save_as="/Nothing"), 5302, "save_as"),
            ("rss-filter-add", filter_params(a, save_as="/Download/../Public"), 5302, "save_as"),
            ("rss-filter-edit", filter_params(a), 5303, "id"),
            # The edit takes feed_id after name.
            ("rss-filter-edit", filter_params(None, id=1, name=None), 5303, "name"),
            ("rss-filter-edit", filter_params(None, id=1), 5303, "feed_id"),
        ]
        for act, params, code, message in cases:
            self.assertEqual(self.act(act, "alice", **params),
                             {"success": False, "error_code": code, "error_msg": message},
                             (act, params))
        self.assertEqual(set(self.feeds()), {a})
        self.assertEqual(self.filters(), {})
        # A folder bob may only read, and a feed that is not his.
        self.assertEqual(self.act("rss-filter-add", "bob", **filter_params(0, save_as="/Public")),
                         {"success": False, "error_code": 5302, "error_msg": "save_as"})
        self.assertEqual(self.act("rss-filter-add", "bob", **filter_params(a)),
                         {"success": False, "error_code": 5401,
                          "error_msg": "add rss filter error"})
        self.assertEqual(self.filters(), {})

    def test_filter_rules(self):
        a = self.add_feed("alice", "http://127.0.0.1:1/a.xml")
        cases = [  # (changes, include, exclude, seasons and episodes)
            ({"season_start": 3, "season_end": 1, "episode_start": 5, "episode_end": 2},
             ["Some", "Show"], [1, 3, 2, 5]),
            ({"season_start": 2, "season_end": 2, "episode_start": 7, "episode_end": 3},
             ["Some", "Show"], [2, 2, 3, 7]),
            ({"season_start": 1, "season_end": 4, "episode_start": 8, "episode_end": 2},
             ["Some", "Show"], [1, 4, 8, 2]),
            ({"enable_exactly_match": 1, "include": " Some  Show S01 "},
             [" Some  Show S01 "], [1, 2, 1, 9]),
        ]
        for changes, include, series in cases:
            added = self.add_filter("alice", a, **changes)
            record = self.filters()[added]
            self.assertEqual(record["include"], include, changes)
            self.assertEqual(record["exclude"], ["cam", "ts"])
            self.assertEqual([record["tv-series"][k] for k in ("season-start", "season-end",
                                                               "episode-start", "episode-end")],
                             series, changes)
        self.assertEqual(record["owner"], "alice")
        self.assertEqual(record["feed-id"], a)
        self.assertEqual(record["enable_exactly_match"], 1)
        self.assertEqual(record["quality"], {q.replace("_", "."): q in ("HR_HDTV", "720p")
                                             for q in QUALITIES})
        self.assertEqual(record["tv-series"]["enabled"], True)
        self.assertEqual(record["check-interval"], {"enabled": False, "update-interval": 3})
        self.assertEqual(record["save-as"], {"enabled": True, "download-dir": "/Download"})

    def test_filters_are_kept_per_owner(self):
        a = self.add_feed("alice", "http://127.0.0.1:1/a.xml")
        b = self.add_feed("bob", "http://127.0.0.1:1/b.xml")
        fa = self.add_filter("alice", a)
        fb = self.add_filter("bob", b)
        self.add_filter("bob", 0, name="off")  # watching no feed
        listed = self.act("rss-filter-list", "alice")
        self.assertEqual([f["id"] for f in listed["items"]], [fa])
        self.assertEqual(listed["total"], 1)
        self.assertEqual(self.act("rss-filter-list", "bob")["total"], 2)

        before = self.store()
        self.ok("rss-filter-edit", "bob", **filter_params(b, id=fa, name="stolen"))
        self.ok("rss-filter-delete", "bob", id=fa)
        self.assertEqual(self.store(), before)
        # Alice may not point her filter at bob's feed.
        self.assertEqual(self.act("rss-filter-edit", "alice", **filter_params(b, id=fa)),
                         {"success": False, "error_code": 5401,
                          "error_msg": "edit rss filter error"})
        self.assertEqual(self.store(), before)

        self.ok("rss-filter-edit", "alice", **filter_params(a, id=fa, name="renamed",
                                                            DVDRip="true"))
        record = self.filters()[fa]
        self.assertEqual((record["name"], record["owner"], record["quality"]["DVDRip"]),
                         ("renamed", "alice", True))
        self.ok("rss-filter-edit", "admin", **filter_params(b, id=fb, name="by admin"))
        self.assertEqual((self.filters()[fb]["name"], self.filters()[fb]["owner"]),
                         ("by admin", "bob"))
        self.ok("rss-filter-delete", "alice", id=fa)
        self.assertNotIn(fa, self.filters())
        # Deleting a feed takes its filters along.
        self.ok("rss-feed-delete", "bob", id=b)
        self.assertEqual([f["name"] for f in self.filters().values()], ["off"])

    def test_items_of_own_feeds_only(self):
        a = self.add_feed("alice", "http://127.0.0.1:1/a.xml")
        b = self.add_feed("bob", "http://127.0.0.1:1/b.xml")
        doc = self.store()
        doc["rss-items"] = [
            {"id": n, "feed-id": feed, "title": f"item {n}", "link": "", "url": f"http://x/{n}",
             "size": "0", "pubdate": 0, "age": "0"}
            for n, feed in [(1, a), (2, b), (3, a), (4, a)]]
        naskit.write_json(self.root.p(RSS_STORE), doc)
        cases = [  # (user, params, ids, total)
            ("alice", {}, [1, 3, 4], 3),
            ("alice", {"feed_id": a, "orderby": "desc", "start": 1, "limit": 1}, [3], 3),
            ("alice", {"feed_id": b}, [], 0),
            ("bob", {}, [2], 1),
            ("admin", {}, [1, 2, 3, 4], 4),
        ]
        for user, params, ids, total in cases:
            reply = self.act("rss-item-list", user, **params)
            self.assertEqual(([i["id"] for i in reply["items"]], reply["total"]), (ids, total),
                             (user, params))


if __name__ == "__main__":
    webapi.run_isolated()
