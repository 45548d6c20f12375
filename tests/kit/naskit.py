"""Test kit of the process tests: lays out a NAS root in a folder, serves CGI programs with
lighttpd on a free loopback port, and runs a test inside its own network, IPC, PID and mount
namespaces. Python 3 standard library only; run with /usr/bin/python3. See README.md.

Command line (used by tools/run.sh):
    naskit.py layout ROOT [--session USER]       lay out ROOT; print a session cookie for USER
    naskit.py lighttpd-conf ROOT --port N --program NAME=PATH... [--lib-dir DIR...]
                                                 write ROOT/etc/lighttpd.conf; print its path
    naskit.py corvexd ROOT --program PATH        install the torrent daemon and its first
                                                 settings.json in ROOT
"""

import argparse
import json
import os
import queue
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ISOLATED_ENV = "PELLORAN_ISOLATED"
SESSION_COOKIE = "NAS_SID"
CGI_DIR = "/usr/local/Vantorium/pelloran/cgi"
APP_DIR = "/usr/local/Vantorium/pelloran"

# Folders every NAS root has; the system's fixed paths live under them.
FOLDERS = [
    "/etc/nas", "/tmp", "/var/run", "/var/lock", "/share", "/usr/builtin/var/log",
    "/usr/builtin/bin", "/usr/local/bin", APP_DIR + "/bin", APP_DIR + "/etc",
    APP_DIR + "/tmp", CGI_DIR,
]

# Outside programs the system calls by a fixed path, linked to Debian's.
PROGRAM_LINKS = {"/usr/builtin/bin/7z": "/usr/bin/7z", "/usr/local/bin/php": "/usr/bin/php"}

# The ports the kernel picks in a test's namespace: below the ports tests fix. The shell
# command sets them in the namespace it runs in.
EPHEMERAL_PORTS = "32768 50999"
SET_EPHEMERAL_PORTS = f'echo "{EPHEMERAL_PORTS}" >/proc/sys/net/ipv4/ip_local_port_range'

# Sanitizer reports a CGI program writes to lighttpd's error log.
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error:")


# ----------------------------------------------------------------------------- isolation

def isolate():
    """Re-runs this program inside new net, IPC, PID and mount namespaces with lo up, so that
    fixed ports, shared memory, pid files and mounts never touch the host or another test.
    Returns at once when already inside; otherwise never returns (the exit status passes
    through)."""
    if os.environ.get(ISOLATED_ENV) == "1":
        return
    os.environ[ISOLATED_ENV] = "1"
    # The shell stays as the namespace's first process, so that it reaps the daemons the test
    # orphans; --kill-child ends the whole namespace when unshare is killed (a CTest timeout).
    # Ports the kernel picks stay below the ones tests fix (51413, ...), so that no outgoing
    # connection or played peer takes the port a daemon is about to listen on.
    argv = ["unshare", "--net", "--ipc", "--pid", "--fork", "--mount-proc", "--kill-child", "--",
            "/bin/sh", "-c", f'ip link set lo up && {SET_EPHEMERAL_PORTS} && "$@"', "isolate",
            sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]]
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvp(argv[0], argv)


def require_isolated(what):
    if os.environ.get(ISOLATED_ENV) != "1":
        raise RuntimeError(f"{what} needs the test's own namespaces: call naskit.isolate() first")


# ----------------------------------------------------------------------------- build tree

def build_dir():
    """The CMake build folder the test runs from (CTest sets PELLORAN_BUILD_DIR)."""
    path = os.environ.get("PELLORAN_BUILD_DIR")
    if not path:
        raise RuntimeError("PELLORAN_BUILD_DIR is not set (run the test through ctest)")
    return os.path.abspath(path)


def build_path(relative):
    """A program or library of the build, e.g. build_path("tools/echo-cgi/echo-cgi")."""
    path = os.path.join(build_dir(), relative)
    if not os.path.exists(path):
        raise FileNotFoundError(path)
    return path


def library_dirs():
    """The build's shared-library folders, for LD_LIBRARY_PATH."""
    return [os.path.join(build_dir(), d) for d in ("nas", "task-library")]


# ----------------------------------------------------------------------------- files

def bencode(value):
    """Canonical bencoding: dictionary keys (texts or bytes) sorted as bytes, texts as UTF-8."""
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    if isinstance(value, dict):
        items = sorted((k.encode() if isinstance(k, str) else k, v) for k, v in value.items())
        return b"d" + b"".join(bencode(k) + bencode(v) for k, v in items) + b"e"
    raise TypeError(value)


def write_json(path, doc):
    """Writes a JSON file atomically, so a program reading it meanwhile sees old or new."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = f"{path}.kit-{os.getpid()}"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


def read_json(path, default):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return default


# ----------------------------------------------------------------------------- NAS root

class NasRoot:
    """A NAS laid out in a folder: the model files of nas/README.md, the fixed folders, the
    volumes and shares. Every method rewrites the model files at once, so a running program
    sees the change on its next call."""

    def __init__(self, path):
        self.path = os.path.abspath(path)
        self._mounts = []

    def p(self, fixed):
        """A fixed absolute path ("/etc/nas.conf") under the root."""
        return self.path + fixed

    def _model(self, name):
        return self.p("/etc/nas/" + name)

    # --- the whole layout

    def layout(self, users=(("admin", 0, 0), ("alice", 1001, 100), ("bob", 1002, 100)),
               administrators=("admin",)):
        """The standard NAS: the users (name, uid, gid) with the administrators, volume 1 with
        the shares "Download" (everyone rw), "Public" (alice rw, bob ro, others none) and the
        home share "homes", the app's folders, "/etc/nas.conf" and the reserved ports."""
        for folder in FOLDERS:
            os.makedirs(self.p(folder), exist_ok=True)
        for link, target in PROGRAM_LINKS.items():
            if os.path.exists(target) and not os.path.lexists(self.p(link)):
                os.symlink(target, self.p(link))
        with open(self.p("/etc/nas.conf"), "w", encoding="utf-8") as f:
            f.write("[Basic]\nCodePage = UTF-8\n")
        write_json(self._model("users.json"), {
            "users": [{"name": n, "uid": u, "gid": g} for n, u, g in users],
            "administrators": list(administrators),
        })
        write_json(self._model("sessions.json"), {"sessions": []})
        write_json(self._model("volumes.json"), {"volumes": [], "home_volume": 1})
        write_json(self._model("shares.json"), {"shares": []})
        write_json(self._model("ports.json"), {"reserved": [22, 80, 443, 8080], "registered": []})
        write_json(self._model("registered-shares.json"), {"registered": []})
        self.add_volume(1)
        self.add_share("Download", 1, {"*": "rw"})
        self.add_share("Public", 1, {"alice": "rw", "bob": "ro", "*": "no"})
        self.add_share("homes", 1, {"*": "rw"}, home=True)
        return self

    # --- volumes

    def add_volume(self, number, readonly=False, size_mb=None):
        """Volume N at "/volumeN" with its temporary folder. With size_mb it is a tmpfs of that
        size, so that free space runs out for real; that needs isolate() (the mount lives and
        dies with the test's mount namespace)."""
        mount_point = self.p(f"/volume{number}")
        os.makedirs(mount_point, exist_ok=True)
        if size_mb is not None:
            require_isolated("a fixed-size volume")
            subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={int(size_mb)}m,mode=0755",
                            "tmpfs", mount_point], check=True)
            self._mounts.append(mount_point)
        # Sticky and writable by all, as the NAS makes it.
        os.makedirs(os.path.join(mount_point, ".@tmp"), exist_ok=True)
        os.chmod(os.path.join(mount_point, ".@tmp"), 0o1777)
        doc = read_json(self._model("volumes.json"), {"volumes": [], "home_volume": 1})
        doc["volumes"] = [v for v in doc["volumes"] if v["id"] != number]
        doc["volumes"].append({"id": number, "readonly": bool(readonly)})
        doc["volumes"].sort(key=lambda v: v["id"])
        write_json(self._model("volumes.json"), doc)
        return mount_point

    def set_volume_readonly(self, number, readonly=True):
        doc = read_json(self._model("volumes.json"), {"volumes": []})
        for v in doc["volumes"]:
            if v["id"] == number:
                v["readonly"] = bool(readonly)
        write_json(self._model("volumes.json"), doc)

    # --- shares

    def add_share(self, name, volume, permissions, home=False, folder=None):
        """A share on volume N (folder "/volumeN/<folder or name>"), created on disk.
        permissions: user name (or "*") to "rw", "ro" or "no"."""
        path = f"/volume{volume}/{folder or name}"
        os.makedirs(self.p(path), exist_ok=True)
        # As the NAS makes a share's folder: its users write there through file sharing as their
        # own uids, and the share's permissions say who may.
        os.chmod(self.p(path), 0o777)
        share = {"name": name, "volume": volume, "path": path, "comment": "",
                 "permissions": dict(permissions)}
        if home:
            share["home"] = True
        doc = read_json(self._model("shares.json"), {"shares": []})
        doc["shares"] = [s for s in doc["shares"] if s["name"] != name] + [share]
        write_json(self._model("shares.json"), doc)
        return self.p(path)

    def make_folder(self, fixed, owner=None):
        """A folder under the root (its parents made as they are) as file sharing leaves it: a
        user's own (owner: the user's name), 0755; with no owner, one all users share: root's,
        0777. Root processes write there only for users these let."""
        path = self.p(fixed)
        os.makedirs(path, exist_ok=True)
        if owner is not None:
            user = next(u for u in read_json(self._model("users.json"), {"users": []})["users"]
                        if u["name"] == owner)
            os.chown(path, user["uid"], user["gid"])
        os.chmod(path, 0o755 if owner is not None else 0o777)
        return path

    # --- users and sessions

    def add_user(self, name, uid, gid=100, administrator=False):
        doc = read_json(self._model("users.json"), {"users": [], "administrators": []})
        doc["users"] = [u for u in doc["users"] if u["name"] != name]
        doc["users"].append({"name": name, "uid": uid, "gid": gid})
        admins = [a for a in doc["administrators"] if a != name]
        doc["administrators"] = admins + ([name] if administrator else [])
        write_json(self._model("users.json"), doc)

    def add_session(self, user, expires_in=3600, app=""):
        """A web session of user, valid for expires_in seconds from now (negative: already
        expired), for app ("" for the desktop, valid for every app). Returns the cookie value."""
        cookie = secrets.token_hex(16)
        entry = {"cookie": cookie, "user": user, "expiry": int(time.time()) + int(expires_in)}
        if app:
            entry["app"] = app
        doc = read_json(self._model("sessions.json"), {"sessions": []})
        doc["sessions"].append(entry)
        write_json(self._model("sessions.json"), doc)
        return cookie

    # --- clean-up

    def unmount(self):
        for mount_point in reversed(self._mounts):
            subprocess.run(["umount", "-l", mount_point], check=False)
        self._mounts.clear()


def temporary_root():
    """A new, laid-out NAS root in a temporary folder; remove it with remove_root()."""
    return NasRoot(tempfile.mkdtemp(prefix="pelloran-nas.")).layout()


def remove_root(root):
    root.unmount()
    if os.environ.get("PELLORAN_KEEP") == "1":
        print(f"naskit: kept {root.path}", file=sys.stderr)
        return
    shutil.rmtree(root.path, ignore_errors=True)


# ----------------------------------------------------------------------------- programs

def program_env(root, lib_dirs=None, extra=None):
    """What a program of the system needs in its environment to run in this NAS root:
    NAS_ROOT, a PATH, LD_LIBRARY_PATH for the build's shared libraries, the test's sanitizer
    options, then extra."""
    if lib_dirs is None:
        lib_dirs = library_dirs()
    env = {"NAS_ROOT": root.path,
           "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
           "LD_LIBRARY_PATH": ":".join(lib_dirs)}
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    env.update(extra or {})
    return env


def run(root, argv, env=None, **kwargs):
    """Runs a program to its end in the NAS root (subprocess.run; kwargs pass through)."""
    return subprocess.run(argv, env=program_env(root, extra=env), **kwargs)


class Program:
    """A program started in the NAS root and stopped by its pid: with SIGTERM, then SIGKILL
    when it has not ended after `timeout` seconds. Use as a context manager, or start()/stop()."""

    def __init__(self, root, argv, env=None, **popen_kwargs):
        self.root = root
        self.argv = list(argv)
        self.env = env
        self.popen_kwargs = popen_kwargs
        self.proc = None

    @property
    def pid(self):
        return self.proc.pid

    def start(self):
        self.proc = subprocess.Popen(self.argv, env=program_env(self.root, extra=self.env),
                                     **self.popen_kwargs)
        return self

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Ends the program and returns its exit status (negative: the signal that ended it)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=scaled(timeout))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        status = self.proc.returncode
        self.proc = None
        return status

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def slowdown():
    """How many times slower than a quiet machine of eight CPUs this one may run the tests:
    PELLORAN_TEST_SLOWDOWN (tools/test.sh sets it from the number of CPUs), at least 1."""
    try:
        return max(1.0, float(os.environ.get("PELLORAN_TEST_SLOWDOWN", "1")))
    except ValueError:
        return 1.0


def scaled(seconds):
    """A time bound that only catches a hang, stretched for a slow or busy machine."""
    return seconds * slowdown()


def wait_for(condition, timeout=10.0, interval=0.05):
    """Polls condition() until it is true; returns its last value (false after the timeout,
    which is scaled by slowdown())."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class Lines:
    """A process's standard output (opened as text), one JSON document (or a word) a line, read
    in a thread of its own; seen holds every line wait_for has taken."""

    def __init__(self, proc):
        self.proc = proc
        self.queue = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            try:
                self.queue.put(json.loads(line))
            except ValueError:
                self.queue.put(line)
        self.queue.put(None)

    def wait_for(self, condition, timeout):
        """The first line from here on for which condition holds, or None once the output ends
        or after timeout seconds (scaled by slowdown())."""
        end = time.monotonic() + scaled(timeout)
        while time.monotonic() < end:
            try:
                doc = self.queue.get(timeout=0.2)
            except queue.Empty:
                continue
            if doc is None:
                return None
            self.seen.append(doc)
            if condition(doc):
                return doc
        return None


# ----------------------------------------------------------------------------- corvexd

DAEMON_PROGRAM = APP_DIR + "/bin/corvexd"
DAEMON_SETTINGS = APP_DIR + "/etc/settings.json"


def corvexd_settings(root):
    """The torrent daemon's first settings.json for this NAS root: data on the Download share,
    RPC on 127.0.0.1:9999 with the task library's credentials, and nothing that reaches beyond
    the machine (no DHT, local peer discovery, port mapping or blocklist address)."""
    download = root.p("/volume1/Download")
    return {
        "download-dir": download, "incomplete-dir": download, "incomplete-dir-enabled": False,
        "watch-dir": download, "watch-dir-enabled": False,
        "download-queue-enabled": True, "download-queue-size": 5,
        "dht-enabled": False, "dht-bootstrap-host": "", "lpd-enabled": False,
        "port-forwarding-enabled": False,
        "utp-enabled": False,  # the lab's peers are dialled over TCP; uTP has tests of its own
        "blocklist-enabled": False, "blocklist-url": "", "peer-port": 51413,
        "rpc-enabled": True, "rpc-port": 9999, "rpc-bind-address": "127.0.0.1",
        "rpc-url": "/corvex/", "rpc-authentication-required": True,
        "rpc-username": "rpcoperator1", "rpc-password": "q7Lm2",
        "rpc-whitelist-enabled": False, "message-level": 2,
    }


def install_corvexd(root, program=None, settings=None):
    """Puts the torrent daemon at its fixed path in the NAS root (a copy, so that the process
    runs that very path) with its first settings.json, unless one is there already."""
    program = program or build_path("corvexd/corvexd")
    target = root.p(DAEMON_PROGRAM)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if os.path.lexists(target):
        os.remove(target)
    shutil.copy2(program, target)
    path = root.p(DAEMON_SETTINGS)
    if not os.path.exists(path):
        doc = corvexd_settings(root)
        doc.update(settings or {})
        write_json(path, doc)
    return target


def install_app_files(root):
    """The files the app's package installs beside its programs, unless they are there already:
    the empty HTTP/FTP task store, without which the task list cannot be read."""
    store = root.p(APP_DIR + "/etc/plugin.conf.d/curl-download.json")
    if not os.path.exists(store):
        os.makedirs(os.path.dirname(store), exist_ok=True)
        write_json(store, {"max-download-per-task-enabled": False, "max-download-per-task": 0,
                           "download-id-seq": 0, "download-tasks": []})


# ----------------------------------------------------------------------------- lighttpd

def lighttpd_conf(root, port, programs, env=None, lib_dirs=None, foreground_pid=True):
    """Writes the lighttpd configuration that serves each program (name to path) as a CGI
    program at "/<name>" on 127.0.0.1:port, with program_env() in the programs' environment.
    Returns the file's path."""
    cgi_dir = root.p(CGI_DIR)
    os.makedirs(cgi_dir, exist_ok=True)
    for name, path in programs.items():
        link = os.path.join(cgi_dir, name)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(os.path.abspath(path), link)
    environment = program_env(root, lib_dirs, env)

    def quote(text):
        return '"' + str(text).replace("\\", "\\\\").replace('"', '\\"') + '"'

    assign = ", ".join(f"{quote('/' + name)} => {quote('')}" for name in programs)
    setenv = ", ".join(f"{quote(k)} => {quote(v)}" for k, v in environment.items())
    os.makedirs(root.p("/tmp/lighttpd"), exist_ok=True)
    lines = [
        'server.modules = ("mod_cgi", "mod_setenv")',
        'server.bind = "127.0.0.1"',
        f"server.port = {int(port)}",
        f"server.document-root = {quote(cgi_dir)}",
        f"server.errorlog = {quote(root.p('/tmp/lighttpd/error.log'))}",
        # The programs' standard error, where sanitizers report.
        f"server.breakagelog = {quote(root.p('/tmp/lighttpd/cgi-stderr.log'))}",
        f"server.upload-dirs = ({quote(root.p('/tmp/lighttpd'))})",
        'server.max-request-size = 0',
        f"cgi.assign = ({assign})",
        f"setenv.add-environment = ({setenv})",
    ]
    if not foreground_pid:
        lines.append(f"server.pid-file = {quote(root.p('/var/run/lighttpd.pid'))}")
    conf = root.p("/etc/lighttpd.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return conf


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class Lighttpd:
    """lighttpd in the foreground, serving CGI programs on a free loopback port. Use as a
    context manager, or call start() and stop(); stop() ends it by its pid and fails when a
    program left a sanitizer report on its standard error."""

    def __init__(self, root, programs, env=None):
        self.root = root
        self.programs = dict(programs)
        self.env = dict(env or {})
        self.port = None
        self.server = None

    def start(self):
        for _ in range(5):
            self.port = free_port()
            conf = lighttpd_conf(self.root, self.port, self.programs, self.env)
            self.server = Program(self.root, ["lighttpd", "-D", "-f", conf],
                                  stdin=subprocess.DEVNULL).start()
            started = wait_for(lambda: port_accepts(self.port)
                               or self.server.proc.poll() is not None)
            if started and self.server.proc.poll() is None:
                return self
            self.server.stop()
        raise RuntimeError("lighttpd did not start; see " + self.error_log())

    def url(self, program, query=None):
        """The address of a program; query: a dict or a ready query string."""
        url = f"http://127.0.0.1:{self.port}/{program}"
        if query:
            url += "?" + (query if isinstance(query, str) else urllib.parse.urlencode(query))
        return url

    def error_log(self):
        return self.root.p("/tmp/lighttpd/error.log")

    def program_log(self):
        """The CGI programs' standard error."""
        return self.root.p("/tmp/lighttpd/cgi-stderr.log")

    def stop(self):
        if self.server is not None:
            self.server.stop()
            self.server = None
        log = ""
        for path in (self.error_log(), self.program_log()):
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    log += f.read()
            except FileNotFoundError:
                pass
        if SANITIZER_REPORT.search(log):
            raise AssertionError("a CGI program reported a sanitizer error:\n" + log)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# ----------------------------------------------------------------------------- HTTP

class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case names
        self.body = body        # bytes

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return f"Reply({self.status}, {self.headers}, {self.body[:200]!r})"


def curl(url, *args, cookie=None, timeout=120):
    """Runs curl (never through a proxy) and returns the reply. args are curl's own options,
    e.g. "-F", "torrent=@file", or "--data-binary", "@file"."""
    command = ["curl", "-sS", "--noproxy", "*", "--max-time", str(scaled(timeout)), "-i"]
    if cookie is not None:
        command += ["-b", f"{SESSION_COOKIE}={cookie}"]
    out = subprocess.run(command + list(args) + [url], check=True, stdout=subprocess.PIPE).stdout
    # A "100 Continue" head comes before the real one.
    while out.startswith(b"HTTP/1.1 100"):
        out = out.split(b"\r\n\r\n", 1)[1]
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("iso-8859-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return Reply(status, headers, body)


# ----------------------------------------------------------------------------- command line

def main(argv=None):
    parser = argparse.ArgumentParser(description="Lay out a NAS root or write its lighttpd.conf.")
    sub = parser.add_subparsers(dest="command", required=True)
    lay = sub.add_parser("layout")
    lay.add_argument("root")
    lay.add_argument("--session", metavar="USER", help="print a new session cookie for USER")
    conf = sub.add_parser("lighttpd-conf")
    conf.add_argument("root")
    conf.add_argument("--port", type=int, required=True)
    conf.add_argument("--program", action="append", default=[], metavar="NAME=PATH")
    conf.add_argument("--lib-dir", action="append", default=[])
    daemon = sub.add_parser("corvexd")
    daemon.add_argument("root")
    daemon.add_argument("--program", required=True)
    args = parser.parse_args(argv)
    root = NasRoot(args.root)
    if args.command == "layout":
        os.makedirs(root.path, exist_ok=True)
        root.layout()
        install_app_files(root)
        if args.session:
            print(root.add_session(args.session, expires_in=7 * 24 * 3600))
    elif args.command == "corvexd":
        print(install_corvexd(root, args.program))
    else:
        programs = dict(p.split("=", 1) for p in args.program)
        print(lighttpd_conf(root, args.port, programs, lib_dirs=args.lib_dir,
                            foreground_pid=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
