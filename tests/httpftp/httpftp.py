"""Helpers of the HTTP/FTP process tests: the servers (lighttpd with byte ranges and TLS, php -S
with crafted replies, python3 -m http.server without ranges, pyftpdlib), the download manager
run by httpftp-tool, and the store and progress segments as other processes see them."""

import json
import os
import signal
import stat
import subprocess
import sys
import time

import naskit

HERE = os.path.dirname(os.path.abspath(__file__))
APP_ETC = "/usr/local/Vantorium/pelloran/etc"
STORE = APP_ETC + "/plugin.conf.d/curl-download.json"

TVK_CONF = """[Pelloran]
BtPort = 55555
BtRpcPort = 9999
EnableAutoRemove = 0
EnableGuide = 1
EnableHttpFtpSpeedLimit = {enabled}
HttpFtpSpeedLimit = {limit}
ScheduleDownSpeed = 50
ScheduleUpSpeed = 50
EnableSchedule = 0
"""


def tool():
    return naskit.build_path("tests/httpftp/httpftp-tool")


def start_server(argv, port, cwd=None, env=None, log=None):
    out = open(log, "ab") if log else subprocess.DEVNULL
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                            stderr=subprocess.STDOUT)
    if log:
        out.close()  # the server has its own copy
    if not naskit.wait_for(lambda: naskit.port_accepts(port) or proc.poll() is not None, 15):
        proc.kill()
        raise RuntimeError(f"{argv[0]} did not start")
    if proc.poll() is not None:
        raise RuntimeError(f"{argv[0]} ended at once")
    return proc


def stop_server(proc):
    if proc is not None and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Lighttpd:
    """Static files of `content` over http and https (a self-signed certificate), with an access
    log that shows each request's Range header."""

    def __init__(self, workdir, content):
        self.workdir = workdir
        self.content = content
        self.port = naskit.free_port()
        self.tls_port = naskit.free_port()
        self.log = os.path.join(workdir, "access.log")
        self.proc = None

    def start(self):
        key = os.path.join(self.workdir, "key.pem")
        cert = os.path.join(self.workdir, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        conf = os.path.join(self.workdir, "lighttpd.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(f"""server.modules = ("mod_accesslog", "mod_openssl")
server.document-root = "{self.content}"
server.bind = "127.0.0.1"
server.port = {self.port}
server.errorlog = "{self.workdir}/error.log"
accesslog.filename = "{self.log}"
accesslog.format = "%r %>s range=%{{Range}}i"
mimetype.assign = ("" => "application/octet-stream")
$SERVER["socket"] == "127.0.0.1:{self.tls_port}" {{
    ssl.engine = "enable"
    ssl.pemfile = "{cert}"
    ssl.privkey = "{key}"
}}
""")
        self.proc = start_server(["lighttpd", "-D", "-f", conf], self.port)
        naskit.wait_for(lambda: naskit.port_accepts(self.tls_port))
        return self

    def url(self, name, tls=False):
        return (f"https://127.0.0.1:{self.tls_port}/{name}" if tls
                else f"http://127.0.0.1:{self.port}/{name}")

    def requests(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stop(self):
        stop_server(self.proc)


class Php:
    """php -S with the crafted replies of router.php (several workers, so that a reply that
    never ends does not hold up the others)."""

    def __init__(self, workdir):
        self.port = naskit.free_port()
        self.workdir = workdir
        self.proc = None

    def start(self):
        env = dict(os.environ, PHP_CLI_SERVER_WORKERS="8")
        self.proc = start_server(["php", "-S", f"127.0.0.1:{self.port}",
                                  os.path.join(HERE, "router.php")], self.port, cwd=self.workdir,
                                 env=env, log=os.path.join(self.workdir, "php.log"))
        return self

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        stop_server(self.proc)


class NoRanges:
    """python3 -m http.server: files without byte ranges."""

    def __init__(self, content):
        self.port = naskit.free_port()
        self.content = content
        self.proc = None

    def start(self):
        self.proc = start_server(["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                  str(self.port)], self.port, cwd=self.content)
        return self

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def stop(self):
        stop_server(self.proc)


def write_random(path, size, seed):
    """A file of pseudo-random bytes (reproducible, fast to make)."""
    import random
    rnd = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 1 << 20)
            f.write(rnd.randbytes(n))
            left -= n


def read(path):
    with open(path, "rb") as f:
        return f.read()


def listing(top, label=""):
    """(path, type, owner, mode, bytes or link target) of everything under top, links not
    followed; paths relative to top, after label."""
    rows = []
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                what = os.readlink(full)
            elif stat.S_ISREG(st.st_mode):
                what = read(full)
            else:
                what = None
            rows.append((os.path.join(label, os.path.relpath(full, top)), stat.S_IFMT(st.st_mode),
                         st.st_uid, stat.S_IMODE(st.st_mode), what))
    return sorted(rows)


class Nas:
    """The NAS root of a test class, with the app's settings and the store."""

    def __init__(self):
        self.root = naskit.temporary_root()

    def p(self, fixed):
        return self.root.p(fixed)

    def env(self):
        return naskit.program_env(self.root)

    def settings(self, queue_size=None, limit_kib=None):
        if queue_size is not None:
            naskit.write_json(self.p(APP_ETC + "/settings.json"),
                              {"download-queue-size": queue_size})
        with open(self.p(APP_ETC + "/tvk.conf"), "w", encoding="utf-8") as f:
            f.write(TVK_CONF.format(enabled=1 if limit_kib else 0, limit=limit_kib or 0))

    def reset_store(self, tasks=None, seq=0):
        naskit.write_json(self.p(STORE), {"max-download-per-task-enabled": False,
                                          "max-download-per-task": 0, "download-id-seq": seq,
                                          "download-tasks": tasks or []})

    def store(self):
        """The tasks by id, as the task list reads the file (no lock: saves are atomic)."""
        with open(self.p(STORE), encoding="utf-8") as f:
            doc = json.load(f)
        return {t["id"]: t for t in doc["download-tasks"]}

    def tool(self, *args, env=None, check=True):
        out = subprocess.run([tool(), *map(str, args)], env=dict(self.env(), **(env or {})),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        if check and out.returncode != 0:
            raise AssertionError(f"httpftp-tool {args}: {out.returncode} {out.stderr!r}")
        return out

    def add(self, urls, folder="/Download", owner="admin", env=None):
        before = set(self.store())
        self.tool("add", folder, owner, *urls, env=env)
        return sorted(set(self.store()) - before)

    def segment(self, task_id):
        out = self.tool("shm", task_id, check=False)
        return json.loads(out.stdout) if out.returncode == 0 else None

    def stable_segment(self, task_id):
        """A segment read alike twice in a row (the tool reads it until it is)."""
        return self.segment(task_id)

    def segments_left(self):
        """System V segments of this IPC namespace (the test's own)."""
        with open("/proc/sysvipc/shm", encoding="utf-8") as f:
            return [line.split() for line in f.read().splitlines()[1:] if line.strip()]

    def wait_status(self, ids, statuses, timeout=60):
        statuses = set(statuses)

        def done():
            tasks = self.store()
            return all(i in tasks and tasks[i]["status"] in statuses for i in ids)
        if not naskit.wait_for(done, timeout, 0.2):
            raise AssertionError(f"tasks {ids} not in {statuses}: "
                                 + json.dumps({i: self.store().get(i) for i in ids})[:3000])
        return self.store()

    def remove(self):
        naskit.remove_root(self.root)


class Manager:
    """The download manager's thread in a process of its own (httpftp-tool run)."""

    def __init__(self, nas):
        self.nas = nas
        self.proc = None
        self.stderr = None

    def start(self):
        self.stderr = open(self.nas.p("/tmp/manager.err"), "ab")
        self.proc = subprocess.Popen([tool(), "run"], env=self.nas.env(),
                                     stdout=subprocess.PIPE, stderr=self.stderr,
                                     stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline()
        if line.strip() != b"ready":
            raise AssertionError(f"manager did not start: {line!r}")
        return self

    def stop(self):
        """Ends the manager (its cleanup runs); returns its last output line."""
        if self.proc is None:
            return ""
        self.proc.send_signal(signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=60)
        status = self.proc.returncode
        self.proc = None
        self.stderr.close()
        with open(self.nas.p("/tmp/manager.err"), encoding="utf-8", errors="replace") as f:
            log = f.read()
        if naskit.SANITIZER_REPORT.search(log) or status != 0:
            raise AssertionError(f"manager ended with {status}:\n{log[-5000:]}")
        return out.decode().strip()
