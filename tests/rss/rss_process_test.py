"""The RSS engine's passes against real servers, in a NAS root and namespaces of their own:
lighttpd serves static feeds (a 200 KiB one, a gzip one, an entity bomb, 100,000 items) and
.torrent files, `php -S` serves feeds that change between fetches, fail, are no feed, redirect
to a local file or answer slowly. The refresh pass records each feed's outcome and items; a web
edit made during a slow fetch survives the merge. The filter pass hands the matching items to
the real torrent daemon as the filter owner's tasks in the filter's folder, and never a local
path or an item the owner already has as an HTTP/FTP task."""

import email.utils
import json
import os
import signal
import subprocess
import time
import unittest

import naskit

APP = naskit.APP_DIR
STORE = APP + "/etc/plugin.conf.d/rss.json"
CURL_STORE = APP + "/etc/plugin.conf.d/curl-download.json"
COMPLETE = APP + "/tmp/complete.conf"
WEB_PORT = 8080
PHP_PORT = 8081
WEB = f"http://127.0.0.1:{WEB_PORT}"
PHP = f"http://127.0.0.1:{PHP_PORT}"
SLOWDOWN = float(os.environ.get("PELLORAN_TEST_SLOWDOWN", "1"))


def rss(items, title="Channel", prolog=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n' + prolog +
            '<rss version="2.0"><channel><title>' + title + '</title><link>http://x/</link>'
            '<description>d</description>' + "".join(items) + '</channel></rss>')


def item(title, url=None, magnet=None, link="http://site/page",
         date="Sun, 06 Nov 1994 08:49:37 GMT"):
    out = f"<item><title>{title}</title><link>{link}</link>"
    if date is not None:
        out += f"<pubDate>{date}</pubDate>"
    if url is not None:
        out += f'<enclosure url="{url}" length="1000" type="application/x-bittorrent"/>'
    if magnet is not None:
        out += ('<torrent xmlns="http://xmlns.ezrss.it/0.1/"><magnetURI><![CDATA[' + magnet +
                ']]></magnetURI></torrent>')
    return out + "</item>"


def torrent_bytes(name, size=40000):
    piece = 16384
    pieces = (size + piece - 1) // piece
    return naskit.bencode({"announce": "http://127.0.0.1:1/announce",
                           "info": {"name": name, "length": size, "piece length": piece,
                                    "pieces": bytes(20 * pieces)}})


def feed(fid, url, owner="alice", updating=True, interval="3", last_auto=0, **extra):
    doc = {"id": fid, "title": url, "url": url, "owner": owner, "update-interval": interval,
           "last-auto-update": last_auto, "last-update": 0, "is-updating": updating,
           "error-code": 0}
    doc.update(extra)
    return doc


class RssCase(unittest.TestCase):
    def setUp(self):
        self.root = naskit.temporary_root()
        self.addCleanup(naskit.remove_root, self.root)
        self.reports = self.root.p("/tmp/asan-reports")
        os.makedirs(self.reports)
        asan = os.environ.get("ASAN_OPTIONS", "")
        self.env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "log_path=" +
                    os.path.join(self.reports, "asan")}
        self.www = self.root.p("/srv/www")
        os.makedirs(self.www)
        self.php_root = self.root.p("/srv/php")
        os.makedirs(self.php_root)
        self.rss_pass = naskit.build_path("tests/rss/rss-pass")
        self.addCleanup(self.check_reports)

    def check_reports(self):
        reports = os.listdir(self.reports)
        text = "".join(open(os.path.join(self.reports, r), errors="replace").read()
                       for r in reports)
        self.assertEqual(reports, [], text)

    def serve(self):
        conf = self.root.p("/srv/lighttpd.conf")
        with open(conf, "w") as f:
            f.write(f'server.document-root = "{self.www}"\nserver.port = {WEB_PORT}\n'
                    'server.bind = "127.0.0.1"\nserver.modules = ("mod_cgi")\n'
                    'cgi.assign = (".sh" => "/bin/sh")\n'
                    f'server.errorlog = "{self.root.p("/srv/lighttpd.log")}"\n'
                    'mimetype.assign = (".xml" => "application/rss+xml", '
                    '".torrent" => "application/x-bittorrent", "" => "text/html")\n')
        web = naskit.Program(self.root, ["/usr/sbin/lighttpd", "-D", "-f", conf],
                             stdin=subprocess.DEVNULL).start()
        self.addCleanup(web.stop)
        php = naskit.Program(self.root, ["/usr/bin/php", "-S", f"127.0.0.1:{PHP_PORT}", "-t",
                                         self.php_root], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).start()
        self.addCleanup(php.stop)
        self.assertTrue(naskit.wait_for(lambda: naskit.port_accepts(WEB_PORT)))
        self.assertTrue(naskit.wait_for(lambda: naskit.port_accepts(PHP_PORT)))

    def put(self, folder, name, data):
        mode = "wb" if isinstance(data, bytes) else "w"
        with open(os.path.join(folder, name), mode) as f:
            f.write(data)

    def write_store(self, feeds, items=(), filters=()):
        naskit.write_json(self.root.p(STORE), {"rss-feeds": list(feeds),
                                               "rss-items": list(items),
                                               "rss-filters": list(filters)})

    def store(self):
        with open(self.root.p(STORE)) as f:
            return json.load(f)

    def feed_of(self, store, fid):
        return next(f for f in store["rss-feeds"] if f["id"] == fid)

    def items_of(self, store, fid):
        return [i for i in store["rss-items"] if i["feed-id"] == fid]

    def run_pass(self, *args, timeout=120, env=None):
        done = naskit.run(self.root, [self.rss_pass, *args], env=env or self.env,
                          capture_output=True,
                          text=True, timeout=timeout * SLOWDOWN)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout


class UpdateTest(RssCase):
    def setUp(self):
        super().setUp()
        big = [item(f"Big.Show.S01E{i:03d}.720p", url=f"{WEB}/t{i}.torrent",
                    link=f"http://site/{i}/" + "p" * 200) for i in range(600)]
        self.big = rss(big, title="Big Channel")
        self.assertGreater(len(self.big), 200 * 1024)
        self.put(self.www, "big.xml", self.big)
        small = rss([item("Gz One", url=f"{WEB}/1.torrent"), item("Gz Two", url=f"{WEB}/2.torrent"),
                     item("Gz Three", magnet="magnet:?xt=urn:btih:abc&amp;dn=a%20b")],
                    title="Gzip Channel")
        with open(os.path.join(self.www, "small.xml.gz"), "wb") as gz:
            subprocess.run(["gzip", "-c"], input=small.encode(), check=True, stdout=gz)
        self.put(self.www, "gz.sh",
                 "printf 'Content-Type: application/rss+xml\\r\\nContent-Encoding: gzip\\r\\n"
                 f"\\r\\n'\ncat '{self.www}/small.xml.gz'\n")
        entities = '<!ENTITY a "' + "a" * 100 + '">'
        for i in range(1, 10):
            prev = "a" if i == 1 else f"e{i - 1}"
            entities += f'<!ENTITY e{i} "' + f"&{prev};" * 10 + '">'
        self.put(self.www, "bomb.xml",
                 rss([item("&e9;")], prolog="<!DOCTYPE rss [" + entities + "]>"))
        self.put(self.www, "huge.xml", rss(item(f"t{i}", url=f"{WEB}/{i}") for i in range(100000)))
        self.put(self.www, "many.xml", rss(["<item/>"] * 100000))
        self.put(self.php_root, "fail.php", "<?php http_response_code(500); echo 'oops';\n")
        self.put(self.php_root, "html.php", "<?php echo '<html><body>no feed</body></html>';\n")
        self.put(self.php_root, "redir.php",
                 "<?php header('Location: file:///etc/passwd'); http_response_code(302);\n")
        # A feed whose items change with each fetch.
        self.put(self.php_root, "changing.php", """<?php
$n = (int)@file_get_contents(__DIR__ . '/count') + 1;
file_put_contents(__DIR__ . '/count', $n);
header('Content-Type: application/rss+xml');
echo '<rss version="2.0"><channel><title>Changing ' . $n . '</title>';
echo '<item><title>Episode ' . $n . '</title><link>http://site/' . $n . '.torrent</link></item>';
echo '</channel></rss>';
""")
        # A feed that answers only once the test lets it (or after 120 seconds).
        self.put(self.php_root, "slow.php", """<?php
touch(__DIR__ . '/slow-started');
for ($i = 0; $i < 1200 && !file_exists(__DIR__ . '/release'); $i++) usleep(100000);
header('Content-Type: application/rss+xml');
echo '<rss version="2.0"><channel><title>Slow Channel</title>';
echo '<item><title>Slow item</title><link>http://site/slow.torrent</link></item>';
echo '</channel></rss>';
""")
        self.serve()

    def test_outcomes_of_a_refresh_pass(self):
        now = int(time.time())
        old = [{"id": 1, "feed-id": fid, "title": "old", "url": "http://site/old", "size": "0",
                "age": "0"} for fid in (3, 8)]
        cases = [  # id, feed, expected error-code, expected items (None: untouched)
            (1, feed(1, f"{WEB}/big.xml"), 0, 600),
            (2, feed(2, f"{WEB}/gz.sh"), 0, 3),
            (3, feed(3, f"{WEB}/missing.xml"), -2, 0),
            (4, feed(4, f"{PHP}/fail.php"), -2, 0),
            (5, feed(5, f"{PHP}/html.php"), -1, 0),
            (6, feed(6, "file:///etc/passwd"), -2, 0),
            (7, feed(7, f"{PHP}/redir.php"), -2, 0),
            (8, feed(8, f"{WEB}/big.xml", updating=False, last_auto=now), None, 1),
            (9, feed(9, f"{WEB}/gz.sh", last_auto=now - 100), 0, 3),
            (10, feed(10, f"{WEB}/bomb.xml"), -1, 0),
            (11, feed(11, f"{WEB}/huge.xml"), -1, 0),
            (12, feed(12, f"{WEB}/many.xml"), -1, 0),
            # intervals outside the table are held to its ends (30 days, 3 hours)
            (13, feed(13, f"{WEB}/gz.sh", updating=False, interval="99",
                      last_auto=now - 40 * 86400), 0, 3),
            (14, feed(14, f"{WEB}/gz.sh", updating=False, interval="-5", last_auto=now - 100),
             None, 0),
        ]
        self.write_store([c[1] for c in cases], old)
        self.run_pass("update")
        store = self.store()
        for fid, before, code, count in cases:
            with self.subTest(feed=fid, url=before["url"]):
                after = self.feed_of(store, fid)
                self.assertEqual(len(self.items_of(store, fid)), count)
                if code is None:
                    self.assertEqual(after, before)
                    continue
                self.assertEqual(after["error-code"], code)
                self.assertFalse(after["is-updating"])
                self.assertGreaterEqual(after["last-update"], now)
                timed_due = fid != 9
                self.assertEqual(after["last-auto-update"] >= now, timed_due)
        self.assertEqual(self.feed_of(store, 1)["title"], "Big Channel")
        self.assertEqual(self.feed_of(store, 3)["title"], f"{WEB}/missing.xml")
        gz = self.items_of(store, 2)
        self.assertEqual([i["title"] for i in gz], ["Gz One", "Gz Two", "Gz Three"])
        self.assertEqual(gz[2]["url"], "magnet:?xt=urn:btih:abc&dn=a b")
        self.assertEqual(gz[0]["pubdate"], 784111777)
        self.assertEqual(gz[0]["size"], "1000")
        big = self.items_of(store, 1)
        self.assertEqual([i["id"] for i in big], list(range(1, 601)))
        self.assertEqual(big[5]["url"], f"{WEB}/t5.torrent")

    def test_hostile_feeds_end_with_memory_bounded(self):
        for name in ("bomb.xml", "huge.xml", "many.xml"):
            with self.subTest(feed=name):
                self.write_store([feed(1, f"{WEB}/{name}")])
                # Freed memory is given back at once, so that the peak is what the pass holds.
                out = self.run_pass("update", env={"ASAN_OPTIONS": self.env["ASAN_OPTIONS"] +
                                                   ":quarantine_size_mb=0"})
                self.assertEqual(self.feed_of(self.store(), 1)["error-code"], -1)
                self.assertLess(int(out.split()[1]), 64 * 1024, "peak KiB of the pass")

    def test_items_follow_a_changing_feed(self):
        self.write_store([feed(1, f"{PHP}/changing.php")])
        for n in (1, 2):
            self.run_pass("update")
            store = self.store()
            self.assertEqual(self.feed_of(store, 1)["title"], f"Changing {n}")
            self.assertEqual([i["title"] for i in self.items_of(store, 1)], [f"Episode {n}"])
            self.assertIn("refresh 0", self.run_pass("feed-update", "1"))
        # Without a refresh request the interval has not passed: no fetch.
        self.run_pass("update")
        self.run_pass("update")
        self.assertEqual(self.feed_of(self.store(), 1)["title"], "Changing 3")

    def test_web_edit_during_a_slow_fetch_survives(self):
        old = {"id": 1, "feed-id": 2, "title": "old", "url": "http://site/old", "size": "0",
               "age": "0"}
        self.write_store([feed(1, f"{PHP}/slow.php"), feed(2, f"{WEB}/gz.sh", updating=False,
                                                           last_auto=int(time.time())),
                          feed(3, f"{WEB}/gz.sh")], [old])
        update = subprocess.Popen([self.rss_pass, "update"], stdout=subprocess.PIPE,
                                  env=naskit.program_env(self.root, extra=self.env))
        self.addCleanup(lambda: update.poll() is None and update.kill())
        self.assertTrue(naskit.wait_for(
            lambda: os.path.exists(os.path.join(self.php_root, "slow-started")), timeout=30))
        edit = {"id": 1, "title": f"{WEB}/big.xml", "url": f"{WEB}/big.xml", "owner": "alice",
                "update-interval": "2"}
        # The web actions do not wait for the fetch (the store is not locked meanwhile: a wait
        # would end in -37 after 15 seconds, while the fetch goes on until released).
        self.assertIn("edit 0", self.run_pass("feed-edit", json.dumps(edit)))
        self.assertIn("delete 0", self.run_pass("feed-delete", "2"))
        self.assertIsNone(update.poll(), "the fetch was expected to be still running")
        open(os.path.join(self.php_root, "release"), "w").close()
        self.assertEqual(update.wait(timeout=180 * SLOWDOWN), 0)
        store = self.store()
        edited = self.feed_of(store, 1)
        self.assertEqual((edited["url"], edited["title"], edited["update-interval"]),
                         (f"{WEB}/big.xml", f"{WEB}/big.xml", "2"))
        self.assertTrue(edited["is-updating"], "the edited feed is fetched again")
        self.assertEqual(self.items_of(store, 1), [], "no items of the old address")
        self.assertEqual([f["id"] for f in store["rss-feeds"]], [1, 3])
        self.assertEqual(self.items_of(store, 2), [], "the deleted feed left items behind")
        self.assertEqual(self.feed_of(store, 3)["error-code"], 0)
        self.assertEqual(len(self.items_of(store, 3)), 3)
        # The next pass fetches the edited feed from its new address.
        out = self.run_pass("update")
        store = self.store()
        self.assertEqual(self.feed_of(store, 1)["title"], "Big Channel",
                         (self.feed_of(store, 1), out))
        self.assertEqual(len(self.items_of(store, 1)), 600)


class FilterTest(RssCase):
    def setUp(self):
        super().setUp()
        self.root.make_folder("/volume1/Download/.incomplete")
        self.root.make_folder("/volume1/Download/tv")
        naskit.write_json(self.root.p(APP + "/etc/tvk_user.json"), {
            user: {"download-dir": "/Download", "incomplete-dir": "/Download/.incomplete",
                   "watch-dir": "/Download", "watch-dir-enabled": False,
                   "enable_auto_remove": False, "ignore_other_user": False}
            for user in ("alice", "bob")})
        naskit.install_app_files(self.root)
        naskit.install_corvexd(self.root)
        self.addCleanup(self.stop_corvexd)
        for n in (5, 6, 9, 12):
            self.put(self.www, f"show-s02e{n:02d}.torrent", torrent_bytes(f"Show.S02E{n:02d}"))
        today = email.utils.formatdate(usegmt=True)
        self.put(self.www, "page.html", "<html>a page</html>")
        self.magnet = "magnet:?xt=urn:btih:" + "ab" * 20 + "&amp;dn=Show.S03E01"
        items = [
            item("Show.S02E05.720p.HDTV", url=f"{WEB}/show-s02e05.torrent", date=today),
            item("Show.S02E06.1080p.HDTV", url=f"{WEB}/show-s02e06.torrent"),   # quality
            item("Show.S01E09.720p.HDTV", url=f"{WEB}/show-s02e09.torrent"),    # season
            item("Other.S02E05.720p", url=f"{WEB}/show-s02e09.torrent"),        # words
            item("Show.S03E01.720p.HDTV", magnet=self.magnet, date=None),
            item("Show.S02E12.720p.HDTV", url=f"{WEB}/show-s02e12.torrent"),  # too old
            item("Show.S02E07.720p.HDTV", url="/etc/passwd"),
            item("Show.S02E08.720p.HDTV", url="file:///etc/passwd"),
            item("Show.S02E09.720p.HDTV", url=f"{WEB}/page.html"),  # alice's HTTP task already
            item("Show.S02E10.720p.HDTV", link="/etc/shadow"),
        ]
        self.put(self.www, "feed.xml", rss(items))
        naskit.write_json(self.root.p(CURL_STORE), {
            "max-download-per-task-enabled": False, "max-download-per-task": 0,
            "download-id-seq": 1,
            "download-tasks": [{"id": 1, "url": f"{WEB}/page.html", "owner": "alice",
                                "status": 0, "error": 0, "download-dir": "/Download"}]})
        self.serve()

    def stop_corvexd(self):
        pid_file = self.root.p("/var/run/derev.pid")
        if not os.path.exists(pid_file):
            return
        with open(pid_file) as f:
            pid = int(f.readline())
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        naskit.wait_for(lambda: not os.path.exists(f"/proc/{pid}"), timeout=20)

    def rpc(self, method, **arguments):
        body = json.dumps({"method": method, "arguments": arguments})
        session = ""
        for _ in range(3):
            reply = naskit.curl("http://127.0.0.1:9999/corvex/rpc/", "-u", "rpcoperator1:q7Lm2",
                                "-H", f"X-Corvex-Session-Id: {session}", "--data-binary", body)
            if reply.status != 409:
                break
            session = reply.headers["x-corvex-session-id"]
        self.assertEqual(reply.status, 200)
        return reply.json()

    def test_matching_items_reach_the_torrent_daemon(self):
        series = {"enabled": True, "season-start": 2, "season-end": 3, "episode-start": 1,
                  "episode-end": 99}
        quality = {name: False for name in ("1080p", "1080i", "720p", "WebRip", "TVRip", "SVCD",
                                            "SatRip", "PDTV", "HR.PDTV", "HR.HDTV", "HDTV",
                                            "DVDScr", "DVDRip", "DVDR", "DVBRip", "DSRip")}
        quality["720p"] = True
        flt = {"id": 50, "feed-id": 1, "owner": "alice", "name": "show",
               "enable_exactly_match": 0, "time-limit": 30 * 86400, "include": ["show"],
               "exclude": [],
               "quality": quality, "tv-series": series,
               "check-interval": {"enabled": False, "update-interval": 0},
               "save-as": {"enabled": True, "download-dir": "/Download/tv"}, "last-check": -1}
        off = dict(flt, id=51, **{"feed-id": 0})  # switched off: never applied
        self.write_store([feed(1, f"{WEB}/feed.xml")], filters=[flt, off])
        self.run_pass("update")
        self.assertEqual(len(self.items_of(self.store(), 1)), 10)
        began = int(time.time())
        self.assertIn("filter 0", self.run_pass("filter"))

        torrents = self.rpc("torrent-get", fields=["name", "user-name", "downloadDir",
                                                   "hashString"])["arguments"]["torrents"]
        self.assertEqual(sorted(t["name"] for t in torrents), ["Show.S02E05", "Show.S03E01"])
        for t in torrents:
            self.assertEqual(t["user-name"], "alice")
            self.assertEqual(t["downloadDir"], self.root.p("/volume1/Download/.incomplete"))
        with open(self.root.p(COMPLETE)) as f:
            complete = f.read()
        self.assertEqual(complete.count("/Download/tv"), 2, complete)
        # Nothing else became a task: the local paths, the other scheme, alice's HTTP task.
        with open(self.root.p(CURL_STORE)) as f:
            self.assertEqual(len(json.load(f)["download-tasks"]), 1)

        filters = {f["id"]: f for f in self.store()["rss-filters"]}
        self.assertGreaterEqual(filters[50]["last-check"], began)
        self.assertEqual(filters[51]["last-check"], -1)
        # Its check interval off, the filter was applied once and stays idle now.
        self.assertIn("filter -1", self.run_pass("filter"))


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
