"""Runs announcer-live-test against opentracker (HTTP and UDP on one port, whitelist mode, as
user nobody) and the hostile tracker of hostile_tracker.py, all on 127.0.0.1 inside the test's
own network namespace."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import hostile_tracker  # noqa: E402
import naskit  # noqa: E402
import opentracker  # noqa: E402

TEST = naskit.build_path("tests/announcer/announcer-live-test")


class TrackerTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder, True)

    def test_announcer_against_real_and_hostile_trackers(self):
        hashes = subprocess.run([TEST, "--print-hashes"], check=True, capture_output=True,
                                text=True).stdout.split()
        port = opentracker.start(self, self.folder, hashes)
        # hostile4 answers with an error, hostile5 with a reply cut short (see the C++ test)
        http_port, udp_port = hostile_tracker.start(bytes.fromhex(hashes[9]),
                                                    bytes.fromhex(hashes[10]))
        env = dict(os.environ, OPENTRACKER_PORT=str(port), HOSTILE_HTTP_PORT=str(http_port),
                   HOSTILE_UDP_PORT=str(udp_port))
        result = subprocess.run([TEST], env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout[-6000:] + result.stderr[-6000:])
        if os.environ.get("PELLORAN_VERBOSE"):
            print(result.stdout)


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
