"""The serving step of tools/run.sh (tools/serve.sh) on this build: it lays out a NAS root,
starts lighttpd with the web API (taskcgi) on 127.0.0.1, prints the address and a session, and
replaces its own earlier server when run again."""

import os
import re
import subprocess
import tempfile
import unittest

import naskit

SERVE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tools/serve.sh")


def serve(root):
    out = subprocess.run(["bash", SERVE, naskit.build_dir(), root, "8480"], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    address = re.search(r"served at (http://127\.0\.0\.1:8480/\w+)", out)
    cookie = re.search(r"NAS_SID=([0-9a-f]+)", out)
    if not address or not cookie or "Try: curl" not in out:
        raise AssertionError("serve.sh printed no address, session or request:\n" + out)
    return address.group(1), cookie.group(1)


class ServeTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="pelloran-serve.")
        self.pidfile = os.path.join(self.root, "var/run/lighttpd.pid")
        self.addCleanup(self.stop_server)

    def stop_server(self):
        if os.path.exists(self.pidfile):
            with open(self.pidfile, encoding="utf-8") as f:
                pid = int(f.read())
            os.kill(pid, 15)
            naskit.wait_for(lambda: not os.path.exists(f"/proc/{pid}"))
        naskit.remove_root(naskit.NasRoot(self.root))

    def test_serves_the_web_api_with_a_first_session(self):
        address, cookie = serve(self.root)
        self.assertTrue(address.endswith("/taskcgi"), address)
        # An action that needs no torrent daemon: the session printed is accepted...
        got = naskit.curl(address + "?act=download-list", cookie=cookie)
        self.assertEqual(got.status, 200, got)
        self.assertEqual(got.json(), {"success": False, "error_code": 3202})
        # ...and one that is not is refused.
        got = naskit.curl(address + "?act=download-list", cookie="0" * 32)
        self.assertEqual(got.json(), {"success": False, "error_code": 5000})

        with open(self.pidfile, encoding="utf-8") as f:
            first = int(f.read())
        address, cookie = serve(self.root)  # again: the earlier server makes way
        self.assertTrue(naskit.wait_for(lambda: not os.path.exists(f"/proc/{first}")))
        got = naskit.curl(address + "?act=download-info", cookie=cookie)
        self.assertEqual(got.json()["error_code"], 3202)


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
