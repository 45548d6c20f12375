"""The caller's extraction settings through lighttpd: extract-set changes only what it names and
only the caller's own entry, extract-get reads it back, and a bad switch writes nothing."""

import os

import naskit
import webapi

EXTRACT = naskit.APP_DIR + "/etc/extract_setting.conf"


class ExtractTest(webapi.WebApiCase):

    def stored(self):
        path = self.root.p(EXTRACT)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def extract_set(self, user, **params):
        return self.envelope(self.call("extract-set", user, params, post=True))

    def settings(self, user):
        reply = self.act("extract-get", user)
        self.assertTrue(reply.pop("success"), reply)
        return reply

    def test_set_changes_what_it_names_for_the_caller_only(self):
        defaults = {"passwords": "", "enable_auto_extract": False,
                    "enable_auto_remove_after_complete": False}
        self.assertEqual(self.settings("alice"), defaults)
        steps = [  # (parameters of alice's extract-set, her settings read back afterwards)
            ({"passwords": "p1\np2", "enable_auto_extract": "true"},
             ("p1\np2", True, False)),
            ({"enable_auto_remove_after_complete": "1"}, ("p1\np2", True, True)),
            ({"passwords": "", "enable_auto_extract": "false"}, ("", False, True)),
            ({}, ("", False, True)),
        ]
        for params, (passwords, auto_extract, auto_remove) in steps:
            with self.subTest(params=params):
                self.assertEqual(self.extract_set("alice", **params), {"success": True})
                got = self.settings("alice")
                self.assertEqual((got["passwords"], bool(got["enable_auto_extract"]),
                                  bool(got["enable_auto_remove_after_complete"])),
                                 (passwords, auto_extract, auto_remove))
        # Alice's requests made no entry for bob: his read fails until he saves his own.
        self.assertEqual(self.act("extract-get", "bob"),
                         {"success": False, "error_code": 5005, "error_msg": "get setting error"})
        self.assertEqual(self.extract_set("bob", passwords="b"), {"success": True})
        self.assertEqual(self.settings("alice")["passwords"], "")
        self.assertEqual(self.settings("bob")["passwords"], "b")

    def test_a_switch_that_is_not_a_boolean_writes_nothing(self):
        self.assertEqual(self.extract_set("alice", passwords="keep"), {"success": True})
        for name in ("enable_auto_extract", "enable_auto_remove_after_complete"):
            with self.subTest(name=name):
                before = self.stored()
                reply = self.extract_set("alice", passwords="new", **{name: "maybe"})
                self.assertEqual(reply, {"success": False, "error_code": 5302,
                                         "error_msg": name})
                self.assertEqual(self.stored(), before)
        self.assertEqual(self.settings("alice")["passwords"], "keep")


if __name__ == "__main__":
    webapi.run_isolated()
