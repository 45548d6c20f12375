"""The reference of the web API's actions (web-api/REFERENCE.md) kept true to the code: the
actions it describes are the ones taskcgi dispatches, each with a curl example of its own, and
every error code and quoted message it names is one the web API's code (or the task library's,
whose failures it passes on) can answer."""

import os
import re
import unittest

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
REFERENCE = os.path.join(TOP, "web-api", "REFERENCE.md")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def sources(folder):
    """The text of every C++ source and header of the folder."""
    texts = []
    for name in sorted(os.listdir(os.path.join(TOP, folder))):
        if name.endswith((".cc", ".h")):
            texts.append(read(os.path.join(TOP, folder, name)))
    return "\n".join(texts)


def dispatched_actions():
    """The action names of taskcgi: its table and torrent-get, which runs before it."""
    text = read(os.path.join(TOP, "web-api", "derev.cc"))
    table = re.search(r"kActions\[\] = \{(.*?)\n\};", text, re.S)
    names = set(re.findall(r'\{"([a-z-]+)",', table.group(1)))
    names.update(re.findall(r'strcmp\(act, "([a-z-]+)"\)', text))
    return names


def sections(text):
    """(the names of its heading, its text) of each action's section."""
    parts = re.split(r"^### (.+)$", text, flags=re.M)
    return [(re.findall(r"`([a-z-]+)`", heading), body)
            for heading, body in zip(parts[1::2], parts[2::2])]


def error_rows(text):
    """(code, message column) of every row of the error tables."""
    return re.findall(r"^\| (\d{4}) \| (.*) \|$", text, flags=re.M)


class ReferenceTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.text = read(REFERENCE)
        cls.sections = sections(cls.text)
        cls.web_api = sources("web-api")
        cls.literals = set(re.findall(r'"((?:[^"\\\n]|\\.)*)"',
                                      cls.web_api + sources("task-library")))

    def test_the_reference_names_every_dispatched_action_and_no_other(self):
        described = [name for names, _ in self.sections for name in names]
        self.assertEqual(len(described), len(set(described)), "an action described twice")
        dispatched = dispatched_actions()
        self.assertEqual(sorted(dispatched - set(described)), [], "actions not described")
        self.assertEqual(sorted(set(described) - dispatched), [], "actions taskcgi lacks")

    def test_every_action_has_an_example_and_an_error_table(self):
        for names, body in self.sections:
            with self.subTest(action=names):
                examples = re.findall(r"[?&]act=([a-z-]+)", "\n".join(
                    line for line in body.splitlines() if "curl " in line))
                self.assertTrue(set(examples) & set(names), "no curl example of its own")
                self.assertTrue(set(examples) <= set(names), "an example of another action")
                self.assertTrue(error_rows(body), "no error table")

    def test_every_error_code_and_message_is_one_the_code_answers(self):
        rows = error_rows(self.text) + re.findall(r"^\| (\d{4}) \| ()[^|]*\|$", self.text,
                                                  flags=re.M)
        self.assertTrue(rows)
        for code, messages in rows:
            with self.subTest(code=code, messages=messages):
                self.assertRegex(self.web_api, r"\b%s\b" % code, "a code the web API never uses")
                for message in re.findall(r'"([^"]+)"', messages):
                    # "(N)": the failing call's result, appended when the reply is made.
                    self.assertTrue(re.sub(r" \(N\)$", "", message) in self.literals,
                                    f"a message no code answers: {message}")


if __name__ == "__main__":
    unittest.main()
