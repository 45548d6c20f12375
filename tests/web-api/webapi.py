"""What the web API's process tests share: a NAS root with the users' settings, the scripted
RPC server installed as the torrent daemon, taskcgi served by lighttpd, requests made with curl,
and the requests the torrent daemon received."""

import json
import os
import shutil
import signal
import subprocess
import unittest

import naskit

APP = naskit.APP_DIR
DAEMON = APP + "/bin/corvexd"
RPC_STATE = "/tmp/scripted-rpc"
COMPLETE_FILE = APP + "/tmp/complete.conf"
CURL_STORE = APP + "/etc/plugin.conf.d/curl-download.json"
UPLOADS = "/volume1/.@tmp"

JSON_HEADER = 'Content-type: application/json; charset="UTF-8"'
HTML_HEADER = 'Content-type: text/html; charset="UTF-8"'


# ----------------------------------------------------------------------------- torrents

def make_torrent(folder, name, files):
    """A .torrent (bytes) made by mktorrent of a folder name holding files, a list of
    (relative path, length); the data is sparse, so sizes cost nothing."""
    top = os.path.join(folder, name)
    for path, length in files:
        full = os.path.join(top, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.truncate(length)
    out = os.path.join(folder, name + ".torrent")
    subprocess.run(["mktorrent", "-d", "-t", "1", "-l", "15", "-a",
                    "http://127.0.0.1:1/announce", "-o", out, top],
                   check=True, stdout=subprocess.DEVNULL)
    with open(out, "rb") as f:
        return f.read()


# ----------------------------------------------------------------------------- the case

class WebApiCase(unittest.TestCase):
    """A NAS root with admin, alice and bob (their sessions in self.cookie), their per-user
    settings, the scripted RPC server as the torrent daemon (started by taskcgi on demand) and
    lighttpd serving taskcgi."""

    torrents = []  # the torrents the daemon holds at its start (torrent-get fields)

    def setUp(self):
        self.root = naskit.temporary_root()
        self.addCleanup(naskit.remove_root, self.root)
        self.install_daemon()
        self.write_user_settings()
        self.set_tasks([])
        self.cookie = {user: self.root.add_session(user, app="pelloran")
                       for user in ("admin", "alice", "bob")}
        self.server = naskit.Lighttpd(self.root, {"taskcgi": naskit.build_path("web-api/taskcgi")})
        self.server.start()
        self.addCleanup(self.stop_all)

    def install_daemon(self):
        os.makedirs(self.root.p(RPC_STATE), exist_ok=True)
        shutil.copy(naskit.build_path("tests/rpc/rpc-scripted-server"), self.root.p(DAEMON))
        os.chmod(self.root.p(DAEMON), 0o755)
        self.set_torrents(self.torrents)

    def set_torrents(self, torrents):
        naskit.write_json(self.root.p(RPC_STATE + "/torrents.json"), list(torrents))

    def set_tasks(self, tasks):
        """The HTTP/FTP task store with these tasks."""
        naskit.write_json(self.root.p(CURL_STORE), {
            "max-download-per-task-enabled": False, "max-download-per-task": 0,
            "download-id-seq": max([t["id"] for t in tasks], default=0),
            "download-tasks": list(tasks)})

    def control(self, doc):
        naskit.write_json(self.root.p(RPC_STATE + "/control.json"), doc)

    def write_user_settings(self):
        self.root.make_folder("/volume1/Download/.incomplete")
        entry = {"download-dir": "/Download", "incomplete-dir": "/Download/.incomplete",
                 "watch-dir": "/Download", "watch-dir-enabled": False,
                 "enable_auto_remove": False, "ignore_other_user": False}
        naskit.write_json(self.root.p(APP + "/etc/tvk_user.json"),
                          {user: dict(entry) for user in ("admin", "alice", "bob")})

    def stop_daemon(self):
        """Ends every scripted server started in this root (by the pids it logged)."""
        try:
            with open(self.root.p(RPC_STATE + "/starts.log"), encoding="utf-8") as f:
                pids = [int(line.split()[1]) for line in f if line.startswith("start ")]
        except FileNotFoundError:
            pids = []
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in pids:
            naskit.wait_for(lambda: gone(pid))

    def stop_all(self):
        self.stop_daemon()
        self.server.stop()  # fails the test on a sanitizer report of taskcgi

    # --- requests

    def call(self, act=None, user="admin", params=None, *curl_args, post=False):
        """One request to taskcgi as user (None: no cookie); params go in the query string, or
        in an urlencoded body with post."""
        query = {} if act is None else {"act": act}
        args = list(curl_args)
        if post:
            for key, value in (params or {}).items():
                args += ["--data-urlencode", f"{key}={value}"]
        else:
            query.update(params or {})
        cookie = self.cookie.get(user) if user is not None else None
        return naskit.curl(self.server.url("taskcgi", query), *args, cookie=cookie)

    def act(self, act, user="admin", **params):
        """A JSON action's reply as a dict (checks the JSON header and the envelope)."""
        reply = self.call(act, user, params)
        self.assertEqual(reply.status, 200, f"{reply}\n{self.server_logs()}")
        self.assertEqual(reply.headers.get("content-type"), 'application/json; charset="UTF-8"',
                         reply)
        return self.envelope(reply)

    def server_logs(self):
        """The end of lighttpd's error log and of the CGI programs' standard error: why a
        request got lighttpd's own error page (the program could not run, or died)."""
        text = ""
        for path in (self.server.error_log(), self.server.program_log()):
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    text += f"--- {os.path.basename(path)}:\n" + f.read()[-3000:]
            except FileNotFoundError:
                pass
        return text

    def envelope(self, reply):
        """The reply as a dict; a bare success or failure must be in its envelope's exact
        bytes."""
        doc = reply.json()
        if doc == {"success": True}:
            self.assertEqual(reply.body, b'{ "success": true }\n')
        elif set(doc) == {"success", "error_code"} and doc["success"] is False:
            self.assertEqual(reply.body, b'{ "success": false, "error_code": %d }\n'
                             % doc["error_code"])
        elif set(doc) == {"success", "error_code", "error_msg"} and doc["success"] is False:
            form = b'{ "success": false, "error_code": %d, "error_msg": %s }\n'
            self.assertEqual(reply.body,
                             form % (doc["error_code"], json.dumps(doc["error_msg"]).encode()))
        return doc

    def requests(self, method=None):
        """The requests the torrent daemon answered (method and arguments), oldest first."""
        try:
            with open(self.root.p(RPC_STATE + "/requests.log"), encoding="utf-8") as f:
                lines = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        out = [line["request"] for line in lines
               if line.get("status") == 200 and line.get("request")]
        return [r for r in out if method is None or r.get("method") == method]

    def daemon_untouched(self):
        """Whether nothing has reached the torrent daemon yet."""
        return self.requests() == []

    def clear_requests(self):
        path = self.root.p(RPC_STATE + "/requests.log")
        if os.path.exists(path):
            os.remove(path)

    def uploads(self):
        return sorted(os.listdir(self.root.p(UPLOADS)))


def gone(pid):
    """Whether the process has ended (a zombie counts: the namespace's first process reaps it)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone before or while reading
        return True


def hash_of(id):
    return "c0ffee%034x" % id


def torrent(id, owner, name=None, **fields):
    """A torrent record of the scripted server."""
    record = {"id": id, "name": name or f"t{id}", "user-name": owner,
              "hashString": hash_of(id), "downloadDir": "/volume1/Download",
              "queuePosition": id - 1, "totalSize": 1000, "percentDone": 0.5,
              "rateDownload": 0, "rateUpload": 0, "uploadRatio": 0.0, "eta": -1, "status": 4,
              "error": 0, "doneDate": 0, "files": [{"name": f"t{id}/a", "length": 1000,
                                                   "bytesCompleted": 500}],
              "fileStats": [{"wanted": True, "priority": 0, "bytesCompleted": 500}]}
    record.update(fields)
    return record


def task(id, owner, name, **fields):
    """An HTTP/FTP task of the store."""
    record = {"id": id, "owner": owner, "url": f"http://127.0.0.1/{name}", "file-name": name,
              "file-size": "1000", "download-size": "0", "status": 2, "error": 0,
              "download-dir": "/Download", "complete_time": 0}
    record.update(fields)
    return record


def run_isolated():
    naskit.isolate()
    unittest.main()
