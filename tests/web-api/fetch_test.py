"""download-add fetches every auto-torrent link at once: 20 links to a lighttpd CGI that takes
seconds to answer each, whose access log must show all 20 requests in flight together; and when
the wait on those fetches fails, the action still answers with exactly one failure envelope."""

import os
import subprocess
import threading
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
        return self.cgi_server(www)

    def cgi_server(self, www):
        """A second lighttpd running the Python CGI scripts of www; it, its port and its access
        log."""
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

    def test_a_failed_wait_answers_once(self):
        """The wait on the fetches' descriptors fails (their process's descriptor limit is
        lowered below their number while they wait, so that poll refuses them): download-add
        answers with exactly one failure envelope and leaves no fetched file and no task."""
        www = os.path.join(self.work, "www")
        arrived = os.path.join(self.work, "arrived")
        release = os.path.join(self.work, "release")
        os.makedirs(www)
        os.makedirs(arrived)
        with open(os.path.join(www, "held.py"), "w", encoding="utf-8") as f:
            f.write("import os, sys, time\n"
                    f"open(os.path.join({arrived!r}, os.environ['QUERY_STRING']), 'w').close()\n"
                    "end = time.monotonic() + 300\n"
                    f"while not os.path.exists({release!r}) and time.monotonic() < end:\n"
                    "    time.sleep(0.05)\n"
                    "sys.stdout.write('Content-Type: text/html\\r\\n\\r\\n<html></html>')\n")
        server, port, _ = self.cgi_server(www)
        links = [f"http://127.0.0.1:{port}/held.py?n={n}" for n in range(LINKS)]
        replies = []
        request = threading.Thread(target=lambda: replies.append(self.call(
            "download-add", "alice", {"url": ",".join(links), "auth_account": "",
                                      "auth_password": "", "save_to": "/Download"}, post=True)))
        request.start()
        self.addCleanup(request.join)
        # Cleanups run last first: the held scripts end before the request is awaited and the
        # server stops.
        self.addCleanup(lambda: open(release, "w").close())
        self.assertTrue(naskit.wait_for(lambda: len(os.listdir(arrived)) == LINKS, 60),
                        os.listdir(arrived))
        (pid,) = taskcgi_pids()
        subprocess.run(["prlimit", f"--pid={pid}", "--nofile=8"], check=True)
        request.join(naskit.scaled(120))
        self.assertFalse(request.is_alive())
        (reply,) = replies
        self.assertEqual((reply.status, reply.headers.get("content-type")),
                         (200, 'application/json; charset="UTF-8"'), reply)
        # The body is that one envelope and nothing else.
        self.assertEqual(self.envelope(reply), {"success": False, "error_code": 5040,
                                                "error_msg": "torrent download error"})
        self.assertEqual(self.uploads(), [])
        self.assertEqual(naskit.read_json(self.root.p(webapi.CURL_STORE), {})["download-tasks"],
                         [])
        self.assertTrue(self.daemon_untouched())


def taskcgi_pids():
    """The running taskcgi processes of this test's namespace."""
    program = os.path.realpath(naskit.build_path("web-api/taskcgi"))
    pids = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink(f"/proc/{entry}/exe") == program:
                pids.append(int(entry))
        except OSError:  # ended meanwhile
            pass
    return pids


if __name__ == "__main__":
    webapi.run_isolated()
