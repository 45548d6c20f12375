"""download-add fetches every auto-torrent link at once: 20 links to a lighttpd CGI that takes
seconds to answer each, whose access log must show all 20 requests in flight together."""

import os
import time

import naskit
import webapi
from add_test import AddCase

LINKS = 20
DELAY = 3  # seconds each fetch takes


class ParallelFetchTest(AddCase):

    def slow_server(self, torrent):
        """A second lighttpd whose /slow.py answers with torrent after DELAY seconds, and the
        path of its access log (each line: end time in seconds, duration in microseconds, path, query)."""
        www = os.path.join(self.work, "www")
        os.makedirs(www)
        with open(os.path.join(www, "data.torrent"), "wb") as f:
            f.write(torrent)
        with open(os.path.join(www, "slow.py"), "w", encoding="utf-8") as f:
            f.write("import sys, time\n"
                    f"time.sleep({DELAY})\n"
                    "sys.stdout.write('Content-Type: application/x-bittorrent\\r\\n\\r\\n')\n"
                    "sys.stdout.flush()\n"
                    f"sys.stdout.buffer.write(open({os.path.join(www, 'data.torrent')!r}, 'rb')"
                    ".read())\n")
        log = os.path.join(self.work, "access.log")
        port = naskit.free_port()
        conf = os.path.join(self.work, "slow.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write('server.modules = ("mod_cgi", "mod_accesslog")\n'
                    f'server.bind = "127.0.0.1"\nserver.port = {port}\n'
                    f'server.document-root = "{www}"\n'
                    f'server.errorlog = "{self.work}/error.log"\n'
                    'cgi.assign = (".py" => "/usr/bin/python3")\n'
                    f'accesslog.filename = "{log}"\n'
                    'accesslog.format = "%{%s}t %D %U %q"\n')
        server = naskit.Program(self.root, ["lighttpd", "-D", "-f", conf]).start()
        self.addCleanup(server.stop)
        self.assertTrue(naskit.wait_for(lambda: naskit.port_accepts(port)))
        return server, port, log

    def test_links_are_fetched_in_parallel(self):
        _, data = self.torrent_file("slow", [("a.bin", 100)])
        server, port, log = self.slow_server(data)
        links = [f"http://127.0.0.1:{port}/slow.py?n={n}" for n in range(LINKS)]
        started = time.monotonic()
        reply = self.call("download-add", "alice",
                          {"url": ",".join(links), "auth_account": "", "auth_password": "",
                           "save_to": "/Download"}, post=True)
        took = time.monotonic() - started
        reply = self.envelope(reply)
        self.assertEqual(reply["error_url"], [])
        self.assertEqual([t["name"] for t in reply["torrent_list"]], ["slow"] * LINKS)
        server.stop()  # lighttpd writes its access log out when it ends
        with open(log, encoding="utf-8") as f:
            lines = [line.split() for line in f if "slow.py" in line]
        self.assertEqual(sorted(line[3] for line in lines), sorted(f"n={n}" for n in range(LINKS)))
        ends = [int(line[0]) for line in lines]
        starts = [end - int(line[1]) / 1e6 for end, line in zip(ends, lines)]
        # Every request began before any of them ended: all were in flight together. (The end
        # times are whole seconds, so the margin is one second.)
        self.assertLess(max(starts), min(ends) - 1 + DELAY / 2, (starts, ends))
        print(f"{LINKS} fetches of {DELAY} s each took {took:.1f} s "
              f"(first to last start {max(starts) - min(starts):.1f} s)")


if __name__ == "__main__":
    webapi.run_isolated()
