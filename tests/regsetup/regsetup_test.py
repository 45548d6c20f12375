"""regsetup in a laid-out NAS root: the calls it makes of the registry (read from the
registry's log), the conf file's peer port afterwards, and its exit status."""

import json
import os
import unittest

import naskit

APP = "/usr/local/Vantorium/pelloran"
CONF = APP + "/etc/tvk.conf"
SETTINGS = APP + "/etc/settings.json"
LOG = "/etc/nas/registry.log"
KEY = "app#pelloran"


def port_check(port, result=0):
    return {"call": "Is_Port_Registered", "key": KEY, "port": port, "result": result}


def port_change(old, new, result=0):
    return {"call": "Change_Registered_Port_Number", "key": KEY, "changes": [[old, new]],
            "result": result}


def share_register(kept, added, result=0):
    return {"call": "Set_Share_Register", "key": KEY, "kept": kept, "added": added,
            "result": result}


class RegsetupTest(unittest.TestCase):
    def setUp(self):
        self.root = naskit.temporary_root()
        self.addCleanup(naskit.remove_root, self.root)
        self.program = naskit.build_path("registration/regsetup")

    # --- helpers

    def conf(self, port):
        text = f"# the app's settings\n[Pelloran]\nBtPort = {port}\nBtRpcPort = 9999\n"
        with open(self.root.p(CONF), "w") as f:
            f.write(text)
        return text

    def conf_text(self):
        with open(self.root.p(CONF)) as f:
            return f.read()

    def settings(self, download="/volume1/Download", watch="/volume1/Download/watch"):
        doc = {"peer-port": 51413}
        if download is not None:
            doc["download-dir"] = self.root.p(download)
        if watch is not None:
            doc["watch-dir"] = self.root.p(watch) if watch else ""
        naskit.write_json(self.root.p(SETTINGS), doc)

    def ports(self, registered):
        naskit.write_json(self.root.p("/etc/nas/ports.json"),
                          {"reserved": [22, 80, 443, 8080],
                           "registered": [{"key": k, "port": p} for k, p in registered]})

    def run_regsetup(self):
        done = naskit.run(self.root, [self.program], timeout=naskit.scaled(60))
        try:
            with open(self.root.p(LOG)) as f:
                calls = [json.loads(line) for line in f]
            os.remove(self.root.p(LOG))  # the next run's calls alone
        except FileNotFoundError:
            calls = []
        return done.returncode, calls

    def registered_ports(self):
        with open(self.root.p("/etc/nas/ports.json")) as f:
            return sorted(e["port"] for e in json.load(f)["registered"] if e["key"] == KEY)

    def registered_shares(self):
        with open(self.root.p("/etc/nas/registered-shares.json")) as f:
            for entry in json.load(f)["registered"]:
                if entry["key"] == KEY:
                    return entry["shares"]
        return []

    # --- the port steps

    def test_free_port_is_registered_and_conf_left_alone(self):
        """BtPort 55555 that the registry answers zero for: the registration is changed from
        55555 to 55555, then from 51417 to 55555, and the conf file is not written."""
        before = self.conf(55555)
        inode = os.stat(self.root.p(CONF)).st_ino
        self.settings()
        status, calls = self.run_regsetup()
        self.assertEqual(status, 0)
        self.assertEqual(calls[:4], [port_check(55555), port_change(55555, 55555),
                                     port_check(55555), port_change(51417, 55555)])
        self.assertEqual(self.conf_text(), before)
        self.assertEqual(os.stat(self.root.p(CONF)).st_ino, inode, "the conf was rewritten")
        self.assertEqual(self.registered_ports(), [55555])

    def test_taken_port_falls_back(self):
        """A BtPort the NAS or another app holds becomes 55555, or 51417 when 55555 is taken
        too; the conf keeps its other lines."""
        cases = [
            # (BtPort, ports others hold, the calls of the port steps, BtPort afterwards)
            (6881, [("app#other", 6881)],
             [port_check(6881, 1), port_change(55555, 55555),
              port_check(55555), port_change(51417, 55555)], 55555),
            (8080, [("app#other", 55555)],  # 8080 is reserved by the NAS
             [port_check(8080, 1), port_change(55555, 55555, -318),
              port_check(55555, 1), port_change(51417, 51417)], 51417),
        ]
        for port, others, expected, final in cases:
            with self.subTest(port=port):
                self.conf(port)
                self.ports(others)
                self.settings()
                status, calls = self.run_regsetup()
                self.assertEqual(status, 0)
                self.assertEqual(calls[:4], expected)
                self.assertEqual(self.conf_text(),
                                 f"# the app's settings\n[Pelloran]\nBtPort = {final}\n"
                                 "BtRpcPort = 9999\n")
                self.assertEqual(self.registered_ports(), [final])

    def test_port_steps_never_stop_the_shares(self):
        """No conf file, no BtPort, or a registry that cannot answer: no port is changed and
        the conf's port stays, but the shares are registered all the same."""
        for case in ("no conf", "no key", "registry unreadable"):
            with self.subTest(case=case):
                self.ports([])
                if case == "no conf":
                    if os.path.exists(self.root.p(CONF)):
                        os.remove(self.root.p(CONF))
                elif case == "no key":
                    with open(self.root.p(CONF), "w") as f:
                        f.write("[Pelloran]\nBtRpcPort = 9999\n")
                else:
                    self.conf(6881)
                    with open(self.root.p("/etc/nas/ports.json"), "w") as f:
                        f.write("{ not json")
                before = os.path.exists(self.root.p(CONF)) and self.conf_text()
                self.settings()
                status, calls = self.run_regsetup()
                self.assertEqual(status, 0)
                self.assertEqual([c for c in calls if c["call"] == "Change_Registered_Port_Number"],
                                 [])
                self.assertEqual(calls[-1], share_register([], ["Download"]))
                self.assertEqual(os.path.exists(self.root.p(CONF)) and self.conf_text(), before)

    # --- the share step

    def test_shares(self):
        cases = [
            # (download folder, watch folder, share calls, exit status)
            ("/volume1/Download", "/volume1/Download/watch",
             [share_register([], ["Download"])], 0),
            ("/volume1/Download/films", "/volume1/Public/drop",
             [share_register([], ["Download"]), share_register(["Download"], ["Public"])], 0),
            ("/volume1/Public", "",  # an empty watch folder stands for "/volume1/Download"
             [share_register([], ["Public"])], 0),
            ("/volume1/Public", "/volume1/Public/w",
             [share_register([], ["Public"]), share_register(["Download"], ["Public"])], 0),
            # A share the NAS does not have: the registry's answer is the exit status.
            ("/volume1/Nowhere", "/volume1/Download",
             [share_register([], ["Nowhere"], -2)], 256 - 2),
            ("/volume1/Download", "/volume1/Gone/w",
             [share_register([], ["Download"]), share_register(["Download"], ["Gone"], -2)],
             256 - 2),
            # Without the settings file's folders nothing is registered, and that is no failure.
            (None, "/volume1/Public/w", [], 0),
            ("/volume1/Public", None, [], 0),
        ]
        for download, watch, expected, status in cases:
            with self.subTest(download=download, watch=watch):
                self.conf(55555)
                self.settings(download, watch)
                rc, calls = self.run_regsetup()
                self.assertEqual(rc, status)
                self.assertEqual([c for c in calls if c["call"] == "Set_Share_Register"],
                                 expected)

    def test_no_settings_file(self):
        self.conf(55555)
        status, calls = self.run_regsetup()
        self.assertEqual(status, 0)
        self.assertEqual([c["call"] for c in calls], ["Is_Port_Registered",
                                                      "Change_Registered_Port_Number"] * 2)
        self.assertEqual(self.registered_shares(), [])

    def test_shares_add_to_those_registered(self):
        """The registration program's form adds to what the app registered before."""
        naskit.write_json(self.root.p("/etc/nas/registered-shares.json"),
                          {"registered": [{"key": KEY, "shares": ["homes"]}]})
        self.conf(55555)
        self.settings("/volume1/Download", "/volume1/Public/w")
        status, _ = self.run_regsetup()
        self.assertEqual(status, 0)
        self.assertEqual(self.registered_shares(), ["homes", "Download", "Public"])


if __name__ == "__main__":
    naskit.isolate()
    unittest.main()
