"""taskcgi's start-up under lighttpd: the order of its checks (action, session, volumes), the
header it prints for each outcome byte for byte, and the dispatch of the 36 actions."""

import subprocess

import naskit
import webapi
from webapi import HTML_HEADER, JSON_HEADER

ACTIONS = [
    "torrent-get", "torrent-list", "torrent-info", "torrent-add-url", "torrent-add",
    "torrent-set", "torrent-remove", "torrent-start", "torrent-stop", "torrent-queue",
    "torrent-scheduler-get", "torrent-scheduler-set", "rss-feed-list", "rss-feed-add",
    "rss-feed-edit", "rss-feed-delete", "rss-feed-update", "rss-item-list", "rss-filter-list",
    "rss-filter-add", "rss-filter-edit", "rss-filter-delete", "download-list", "download-info",
    "download-add", "download-start", "download-stop", "download-delete", "get-pref",
    "set-pref", "get-user-pref", "extract-set", "extract-get", "set-user-initial-pref",
    "tracker-add", "tracker-remove",
]


# Header lines lighttpd adds of its own to a CGI program's reply.
SERVER_HEADERS = ("accept-ranges", "content-length", "date", "server")


class StartupTest(webapi.WebApiCase):
    def raw(self, query, cookie=None):
        """The status line, the header lines and the body exactly as lighttpd passed them on
        (curl -D -)."""
        command = ["curl", "-sS", "--noproxy", "*", "--max-time", "60", "-D", "-", "-o", "-"]
        if cookie is not None:
            command += ["-b", f"NAS_SID={cookie}"]
        url = self.server.url("taskcgi") + ("?" + query if query else "")
        out = subprocess.run(command + [url], check=True, stdout=subprocess.PIPE).stdout
        head, _, body = out.partition(b"\r\n\r\n")
        lines = head.decode("iso-8859-1").split("\r\n")
        return lines[0], lines[1:], body

    def assert_reply(self, query, cookie, header, body):
        """The program's only header line is header, byte for byte, and body follows it."""
        status, headers, got = self.raw(query, cookie)
        self.assertEqual(status, "HTTP/1.1 200 OK", query)
        own = [h for h in headers if h.split(":", 1)[0].lower() not in SERVER_HEADERS]
        self.assertEqual(own, [header], (query, headers))
        self.assertIn(f"Content-Length: {len(body)}", headers, query)
        self.assertEqual(got, body, query)

    def test_order_of_the_checks_and_the_header_of_each(self):
        admin = self.cookie["admin"]
        # No act: the agent's own header and 5301, before any session check.
        self.assert_reply("", None, JSON_HEADER, b'{ "success": false, "error_code": 5301 }\n')
        self.assert_reply("id=1", "nonsense", JSON_HEADER,
                          b'{ "success": false, "error_code": 5301 }\n')
        # A session that cannot be revived: the HTML header and 5000, whatever the act.
        expired = self.root.add_session("alice", expires_in=-10, app="pelloran")
        other_app = self.root.add_session("alice", app="another-app")
        for cookie in (None, "0" * 32, expired, other_app):
            for act in ("no-such-act", "torrent-list", "torrent-get"):
                self.assert_reply(f"act={act}", cookie, HTML_HEADER,
                                  b'{ "success": false, "error_code": 5000 }\n')
        # An unknown or empty act after a good session: the JSON header and 5301.
        for act in ("no-such-act", "", "TORRENT-LIST", "torrent-list%20"):
            self.assert_reply(f"act={act}", admin, JSON_HEADER,
                              b'{ "success": false, "error_code": 5301 }\n')
        for act in ("download-list", "download-info"):
            self.assert_reply(f"act={act}", admin, JSON_HEADER,
                              b'{ "success": false, "error_code": 3202 }\n')

    def test_a_read_only_volume_stops_every_action(self):
        migrating = (b'{ "success": false, "error_code": 5026, '
                     b'"error_msg": "System is migrating" }\n')
        self.root.add_volume(11, readonly=True)  # never looked at
        self.assertEqual(self.act("download-list"), {"success": False, "error_code": 3202})
        self.root.add_volume(3, readonly=True)
        for act in ACTIONS + ["no-such-act"]:
            self.assert_reply(f"act={act}&id=1&torrentFile=1", self.cookie["bob"], JSON_HEADER,
                              migrating)
        # Nothing reached the torrent daemon.
        self.assertTrue(self.daemon_untouched(), self.requests())
        # The action and the session checks still come first.
        self.assert_reply("", None, JSON_HEADER, b'{ "success": false, "error_code": 5301 }\n')
        self.assert_reply("act=torrent-get", "0" * 32, HTML_HEADER,
                          b'{ "success": false, "error_code": 5000 }\n')

    def test_missing_parameters_are_named(self):
        cases = [
            ("torrent-info", {}, 5303, "id"),
            ("torrent-info", {"id": "12a"}, 5303, "position"),
            ("torrent-info", {"id": ""}, 5303, "position"),
            ("torrent-add-url", {}, 5303, "url"),
            ("torrent-add", {"download_dir": "/Download", "enable_top_queue": "0",
                             "file_unwanted": ""}, 5303, "torrent"),
            ("torrent-add", {"torrent": "magnet:?xt=urn:btih:" + "a" * 40,
                             "download_dir": "/Download", "enable_top_queue": "yes",
                             "file_unwanted": ""}, 5303, "enable_top_queue"),
            ("torrent-add", {"torrent": "magnet:?xt=urn:btih:" + "a" * 40,
                             "download_dir": "/Download", "enable_top_queue": "0"},
             5303, "file_unwanted"),
            ("torrent-set", {"id": "1", "file_wanted": "", "file_unwanted": ""}, 5303,
             "download_dir"),
            ("torrent-start", {}, 5303, "id"),
            ("torrent-stop", {}, 5303, "id"),
            ("torrent-remove", {"id": "1"}, 5303, "mode"),
            ("torrent-remove", {"id": "1", "mode": "maybe"}, 5303, "mode"),
            ("torrent-queue", {"id": "1"}, 5303, "direction"),
            ("torrent-queue", {"id": "1", "direction": "sideways"}, 5302, "direction"),
            ("tracker-add", {"id": "1"}, 5303, "tracker"),
            ("tracker-add", {"id": "1", "tracker": "http://a/announce,,http://b/"}, 5041,
             "tracker"),
            ("tracker-add", {"id": "1", "tracker": ""}, 5041, "tracker"),
            ("tracker-remove", {"id": "1", "tracker_id": "1,x"}, 5041, "tracker"),
            ("tracker-remove", {"tracker_id": "1"}, 5303, "id"),
        ]
        for act, params, code, message in cases:
            with self.subTest(act=act, params=params):
                self.assertEqual(self.act(act, **params),
                                 {"success": False, "error_code": code, "error_msg": message})
        self.assertTrue(self.daemon_untouched(), self.requests())
        # torrent-get fails with the HTML header.
        for value in ("", "12a", None):
            query = "act=torrent-get" + ("" if value is None else f"&torrentFile={value}")
            self.assert_reply(query, self.cookie["admin"], HTML_HEADER,
                              b'{ "success": false, "error_code": 5303, '
                              b'"error_msg": "position" }\n')


if __name__ == "__main__":
    webapi.run_isolated()
