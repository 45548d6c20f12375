"""Swarms of black-box BitTorrent clients in the peer lab: data of known SHA-1 with its .torrent,
seeds and leechers of python3-libtorrent, aria2c, rtorrent and ctorrent, each in a lab peer's
namespace, given their peers directly or through opentracker in the lab, and a check of what a
leecher wrote. Needs naskit.isolate() (the lab, tmpfs mounts). See README.md.

    with peerlab.PeerLab() as lab:
        data = swarm.make_data(swarm.tmpfs(folder, 64), "blob", 16)
        seed = swarm.Libtorrent(lab.add_peer("seed"), data, seed=True).start()
        leech = swarm.Aria2(lab.add_peer("leech"), data).start()
        seed.connect(leech.endpoint)           # only libtorrent connects to a given address
        leech.wait_complete()                  # raises unless the data's SHA-1 match

Command line (used by the kit itself; a libtorrent peer inside a lab namespace):

    /usr/bin/python3 swarm.py libtorrent --listen ADDR:PORT --torrent T --save DIR ...
"""

import argparse
import hashlib
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import naskit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "announcer"))
import opentracker  # noqa: E402

MIB = 1 << 20
# The lab peer number the test's own namespace takes on the bridge (join_lab).
HOST_NUMBER = 254
# The announce URL of data made without trackers (some clients refuse a torrent without
# one): an address of the lab that no peer has, so announces fail inside the lab.
NOWHERE = "http://198.18.1.254:6969/announce"

# The port our own sessions (peer-driver) listen on in a lab peer. It lies below the range the
# kernel takes local ports from (naskit.EPHEMERAL_PORTS): an earlier outgoing connection in the
# same namespace, from a socket bound to port 0, can leave a TIME_WAIT on any port of that
# range, and that keeps a new listener off the port for a minute.
DRIVER_PORT = 7881

# python3-libtorrent's encryption settings (its numbers), by name.
LT_POLICIES = {"forced": 0, "enabled": 1, "disabled": 2}
LT_LEVELS = {"plaintext": 1, "rc4": 2, "both": 3}


# ----------------------------------------------------------------------------- data

class Data:
    """Files of known SHA-1 and their .torrent: name is the torrent's name (the file of a
    single-file torrent, the folder of a multi-file one), files maps each path relative to
    the folder the torrent's data lives in to its SHA-1."""

    def __init__(self, folder, name, files, torrent, trackers=()):
        self.folder = folder
        self.trackers = list(trackers)
        self.name = name
        self.files = files
        self.torrent = torrent
        self.info_hash = opentracker.info_hash(torrent)
        self.size = sum(os.path.getsize(os.path.join(folder, p)) for p in files)

    def layout(self):
        """The piece length, and the files in the torrent's order as [(path, length)], paths
        relative to the folder the data lives in."""
        with open(self.torrent, "rb") as f:
            info = opentracker.bdecode(f.read())[b"info"]
        name = info[b"name"].decode()
        if b"files" not in info:
            return info[b"piece length"], [(name, info[b"length"])]
        return info[b"piece length"], [
            (os.path.join(name, *(part.decode() for part in entry[b"path"])), entry[b"length"])
            for entry in info[b"files"]]

    def corrupt(self, folder, pieces):
        """Changes one byte at the start of each of these pieces in the copy under folder."""
        piece_length, files = self.layout()
        for piece in pieces:
            offset = piece * piece_length
            for path, length in files:
                if offset < length:
                    with open(os.path.join(folder, path), "r+b") as f:
                        f.seek(offset)
                        byte = f.read(1)
                        f.seek(offset)
                        f.write(bytes([byte[0] ^ 0xFF]))
                    break
                offset -= length
            else:
                raise ValueError(f"piece {piece} lies past the data's end")

    def mismatches(self, folder):
        """The files under folder (where a leecher saved the torrent) that are missing or
        differ, as {path: found SHA-1 or None}."""
        out = {}
        for path, digest in self.files.items():
            found = file_sha1(os.path.join(folder, path))
            if found != digest:
                out[path] = found
        return out


def file_sha1(path):
    try:
        with open(path, "rb") as f:
            return hashlib.file_digest(f, "sha1").hexdigest()
    except FileNotFoundError:
        return None


def _write_random(path, size):
    """size random bytes at path; returns their SHA-1."""
    digest = hashlib.sha1()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = os.urandom(min(left, 4 * MIB))
            digest.update(chunk)
            f.write(chunk)
            left -= len(chunk)
    return digest.hexdigest()


def make_data(folder, name, size_mib=0, piece_kib=256, trackers=(NOWHERE,), files=None,
              size=None):
    """Random data in folder and its .torrent made by mktorrent (folder/name.torrent): one file
    name of size_mib MiB (or size bytes), or, with files [(relative path, bytes)], a folder
    name holding them. trackers: announce URLs (one tier each; by default one that nobody
    answers). piece_kib: a power of two from 32 (mktorrent's least) to 262144."""
    piece_log = (piece_kib * 1024).bit_length() - 1
    if not 15 <= piece_log <= 28 or 1 << piece_log != piece_kib * 1024:
        raise ValueError(f"piece size of {piece_kib} KiB: mktorrent takes a power of two "
                         "from 32 KiB to 256 MiB")
    if files is None:
        target = os.path.join(folder, name)
        digests = {name: _write_random(target, size if size is not None else size_mib * MIB)}
    else:
        target = os.path.join(folder, name)
        digests = {os.path.join(name, rel): _write_random(os.path.join(target, rel), length)
                   for rel, length in files}
    torrent = os.path.join(folder, name + ".torrent")
    argv = ["mktorrent", "-d", "-l", str(piece_log), "-o", torrent]
    for url in trackers:
        argv += ["-a", url]
    subprocess.run(argv + [target], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return Data(folder, name, digests, torrent, trackers)


def copy_data(data, folder):
    """The data's files copied into folder (a seed's own copy); returns folder."""
    for path in data.files:
        dest = os.path.join(folder, path)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copyfile(os.path.join(data.folder, path), dest)
    return folder


def tmpfs(folder, size_mib):
    """folder (made if missing) with a tmpfs of size_mib MiB over it, so that data and its
    copies cost no disk; gone with the test's mount namespace."""
    naskit.require_isolated("a tmpfs")
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size_mib}m", "swarm", folder],
                   check=True)
    return folder


def temporary_tmpfs(size_mib, add_cleanup, prefix="swarm-"):
    """A new temporary folder with a tmpfs of size_mib MiB over it; add_cleanup (a test's
    addCleanup or addClassCleanup) gets its removal."""
    folder = tempfile.mkdtemp(prefix=prefix)
    add_cleanup(shutil.rmtree, folder, True)
    tmpfs(folder, size_mib)
    add_cleanup(subprocess.run, ["umount", "-l", folder], check=False)
    return folder


def open_lab(add_cleanup, tmpfs_mib=0, prefix="swarm-"):
    """For a test: skips it without the kit's programs; else a peer lab and, with tmpfs_mib, a
    temporary tmpfs folder (else None), both removed through add_cleanup."""
    import peerlab
    require_programs()
    lab = peerlab.PeerLab()
    add_cleanup(lab.close)
    return lab, temporary_tmpfs(tmpfs_mib, add_cleanup, prefix) if tmpfs_mib else None


def join_lab(lab, number=HOST_NUMBER):
    """Gives the test's own namespace the lab address 198.18.0.<number> on the bridge, so that
    programs started by the test itself (the NAS's daemons) reach the peers. Returns it."""
    import peerlab
    address = f"{peerlab.NETWORK_PREFIX}{number}"
    subprocess.run(["ip", "addr", "add", f"{address}/{peerlab.PREFIX_LENGTH}", "dev",
                    peerlab.BRIDGE], check=True)
    return address


# ----------------------------------------------------------------------------- tracker

class Tracker:
    """opentracker inside a lab peer's namespace, HTTP and UDP on one port, in whitelist mode
    (Debian's build) with the given info hashes, as user nobody."""

    def __init__(self, peer, folder, hashes, port=6969):
        self.peer = peer
        self.port = port
        self.folder = folder
        self.hashes = list(hashes)
        self.proc = None

    @property
    def http_url(self):
        return f"http://{self.peer.address}:{self.port}/announce"

    @property
    def udp_url(self):
        return f"udp://{self.peer.address}:{self.port}/announce"

    def start(self, timeout=10):
        os.makedirs(self.folder, exist_ok=True)
        os.chmod(self.folder, 0o755)
        with open(os.path.join(self.folder, "whitelist"), "w", encoding="ascii") as f:
            f.write("".join(h + "\n" for h in self.hashes))
        # It changes root to -d and reads the whitelist there, after it listens.
        self.proc = self.peer.popen(
            ["opentracker", "-i", self.peer.address, "-p", str(self.port), "-P",
             str(self.port), "-u", "nobody", "-d", self.folder, "-w", "/whitelist"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.hashes and not naskit.wait_for(self._whitelist_in_force, timeout=timeout):
            raise RuntimeError("opentracker in the lab never took its whitelist")
        return self

    def _get(self, path, source=None):
        """The body of the tracker's reply to a request sent from the source peer's namespace
        (the tracker takes the address a request comes from), by default its own."""
        source = source or self.peer
        done = source.run(["curl", "-s", "--noproxy", "*", "-m", "5",
                           f"http://{self.peer.address}:{self.port}{path}"],
                          capture_output=True)
        return done.stdout if done.returncode == 0 else None

    def announce(self, hex_hash, source, port, left=0, event="started",
                 peer_id=b"-XX0001-swarmkitpeer"):
        """Announces a peer of the test's own (one that is no client of the kit, such as the
        hostile peer) at the source peer's address and port; returns the decoded reply."""
        body = self._get(f"/announce?info_hash={_quoted(hex_hash)}"
                         f"&peer_id={urllib.parse.quote_from_bytes(peer_id)}&port={port}"
                         f"&uploaded=0&downloaded=0&left={left}&compact=1&numwant=200"
                         f"&event={event}", source)
        if body is None:
            raise RuntimeError("opentracker in the lab did not answer an announce")
        return opentracker.bdecode(body)

    def announce_seed(self, peer, port, hex_hash):
        """Announces a complete peer at peer's address and port, for a program that does not
        announce itself; True once taken."""
        try:
            reply = self.announce(hex_hash, peer, port, left=0, event="completed",
                                  peer_id=f"-XX0001-seed{port:08d}".encode())
        except (RuntimeError, ValueError):
            return False
        return b"failure reason" not in reply

    def _whitelist_in_force(self):
        body = self._get("/scrape?info_hash=" + _quoted(self.hashes[0]))
        return body is not None and b"failure reason" not in body

    def scrape(self, hex_hash):
        """The tracker's counts of the torrent: {"complete", "downloaded", "incomplete"}."""
        body = self._get("/scrape?info_hash=" + _quoted(hex_hash))
        if body is None:
            raise RuntimeError("opentracker in the lab did not answer a scrape")
        row = opentracker.bdecode(body).get(b"files", {}).get(bytes.fromhex(hex_hash), {})
        return {k: row.get(k.encode(), 0) for k in ("complete", "downloaded", "incomplete")}

    def peers(self, hex_hash):
        """The addresses ("ip:port") the tracker hands out for the torrent, read by an
        announce of a probe that leaves the swarm again at once."""
        probe = {"hex_hash": hex_hash, "source": self.peer, "port": 1,
                 "peer_id": b"-XX0001-swarmprobe00"}
        compact = self.announce(**probe).get(b"peers", b"")
        self.announce(**probe, event="stopped")
        found = set()
        for at in range(0, len(compact) - 5, 6):
            ip = ".".join(str(b) for b in compact[at:at + 4])
            found.add(f"{ip}:{int.from_bytes(compact[at + 4:at + 6], 'big')}")
        return found - {f"{self.peer.address}:1"}


def _quoted(hex_hash):
    return urllib.parse.quote_from_bytes(bytes.fromhex(hex_hash))


# ----------------------------------------------------------------------------- clients

class Client:
    """One black-box client in a lab peer's namespace, seeding data (from its own copy in
    folder, or from the original when folder is data.folder) or leeching it into folder.
    endpoint is "ip:port" where it listens."""

    kind = "client"

    def __init__(self, peer, data, seed=False, port=6881, folder=None):
        self.peer = peer
        self.data = data
        self.seed = seed
        self.port = port
        self.folder = folder or os.path.join(os.path.dirname(data.folder.rstrip("/")),
                                             f"{self.kind}-{peer.name}")
        self.proc = None
        self.log_path = os.path.join(self.folder, "..", f"{self.kind}-{peer.name}.log")
        os.makedirs(self.folder, exist_ok=True)
        # A seed given the data's own folder serves the original (big data, no copy).
        if seed and os.path.realpath(self.folder) != os.path.realpath(data.folder):
            copy_data(data, self.folder)

    @property
    def endpoint(self):
        return f"{self.peer.address}:{self.port}"

    def start(self):
        raise NotImplementedError

    def wait_listening(self, timeout=30):
        """Waits until its port takes connections (a seed listens once it checked its data)."""
        probe = ["bash", "-c", f"exec 3<>/dev/tcp/{self.peer.address}/{self.port}"]
        if not naskit.wait_for(lambda: self.peer.run(probe, capture_output=True).returncode == 0,
                               timeout=timeout, interval=0.1):
            raise TimeoutError(f"{self.kind} in {self.peer.name} does not listen on "
                               f"{self.endpoint}\n{self.log_tail()}")
        return self

    def connect(self, endpoint):
        raise NotImplementedError(f"{self.kind} takes no peer address: let the other side "
                                  "connect, or use a tracker")

    def complete(self):
        raise NotImplementedError

    def wait_complete(self, timeout=120):
        """Waits until the client reports the download complete, then checks the SHA-1 of the
        files it wrote; raises with what differs."""
        if not naskit.wait_for(self.complete, timeout=timeout, interval=0.2):
            raise TimeoutError(f"{self.kind} in {self.peer.name} did not complete in "
                               f"{timeout} s\n{self.log_tail()}")
        wrong = self.data.mismatches(self.folder)
        if wrong:
            raise AssertionError(f"{self.kind} in {self.peer.name} wrote wrong data: {wrong}")

    def cpu_seconds(self):
        """The CPU time (user and system) the client has used so far; it must still run (the
        lab's `ip netns exec` becomes the client itself)."""
        with open(f"/proc/{self.proc.pid}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def log_tail(self, size=3000):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()[-size:].decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def _popen(self, argv, **options):
        log = open(self.log_path, "ab")
        try:
            self.proc = self.peer.popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, **options)
        finally:
            log.close()
        return self.proc

    def stop(self, timeout=10):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Libtorrent(Client):
    """python3-libtorrent (run with /usr/bin/python3 by this module's command line): policy
    "disabled", "enabled" or "forced" and level "plaintext", "rc4" or "both"; download_limit
    and upload_limit in bytes a second (0: none); settings: more of its session settings by
    their names ({"upload_rate_limit": 100000, "close_redundant_connections": False}).
    status() holds what it last reported: "progress", "seeding" and "failed" (bytes that
    failed their hash check)."""

    kind = "libtorrent"

    def __init__(self, peer, data, seed=False, port=6881, folder=None, policy="enabled",
                 level="both", prefer_rc4=False, download_limit=0, upload_limit=0,
                 settings=None):
        super().__init__(peer, data, seed, port, folder)
        self.options = ["--policy", policy, "--level", level,
                        "--download-limit", str(download_limit),
                        "--upload-limit", str(upload_limit),
                        "--settings", json.dumps(settings or {})] + \
            (["--prefer-rc4"] if prefer_rc4 else [])
        self.state = {}
        self.peer_lines = []
        self.lock = threading.Lock()
        self.views = queue.Queue()

    def start(self, timeout=60):
        with open(self.log_path, "ab") as log:
            self.proc = self.peer.popen(
                ["/usr/bin/python3", os.path.abspath(__file__), "libtorrent", "--listen",
                 self.endpoint, "--torrent", self.data.torrent, "--save", self.folder,
                 *self.options], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                stderr=log)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not naskit.wait_for(lambda: self.state.get("ready") or self.proc.poll() is not None,
                               timeout=timeout) or not self.state.get("ready"):
            raise RuntimeError(f"libtorrent in {self.peer.name} never got ready\n"
                               f"{self.log_tail()}")
        return self

    def _read(self):
        """Takes in every line it prints (a thread of its own)."""
        for line in self.proc.stdout:
            doc = json.loads(line)
            with self.lock:
                if "pid" in doc:
                    self.peer_lines.append(doc)
                elif "view" in doc:
                    self.views.put(doc["view"])
                else:
                    self.state.update(doc)

    def connect(self, endpoint):
        self.proc.stdin.write(f"connect {endpoint}\n")
        self.proc.stdin.flush()

    def complete(self):
        with self.lock:
            return bool(self.state.get("seeding"))

    def status(self):
        with self.lock:
            return dict(self.state)

    def view(self, timeout=10):
        """Its connections as it sees them now, by the other side's "ip:port": {"interesting"
        (it wants the other's data), "choked" (it chokes the other), "remote_interested" (the
        other wants its data), "remote_choked" (the other chokes it), "outgoing" (it dialed),
        "rc4", "seed" (the other is one)}."""
        self.proc.stdin.write("view\n")
        self.proc.stdin.flush()
        return self.views.get(timeout=timeout)

    def peers(self):
        """The peers it saw connected: {"pid", "client", "rc4", "plaintext_encrypted"}."""
        with self.lock:
            return list(self.peer_lines)

    def stop(self, timeout=10):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                pass
        super().stop(timeout)
        if self.proc is not None:
            self.reader.join(timeout)
            self.proc.stdout.close()


class Aria2(Client):
    """aria2c: crypto None (its defaults), "plain" (no encryption required) or "require"
    (arc4 required both ways); bad_pieces: a seed that serves these pieces wrong. A leecher
    ends on completion (its exit status tells)."""

    kind = "aria2"

    def __init__(self, peer, data, seed=False, port=6881, folder=None, crypto=None, extra=(),
                 bad_pieces=()):
        super().__init__(peer, data, seed, port, folder)
        self.crypto = crypto
        self.extra = list(extra)
        self.bad = bool(bad_pieces)
        if bad_pieces:
            # A seed that serves these pieces wrong: its copy is changed, and it seeds it
            # unverified.
            if not seed or os.path.realpath(self.folder) == os.path.realpath(data.folder):
                raise ValueError("bad pieces need a seed with a copy of its own")
            data.corrupt(self.folder, bad_pieces)

    def start(self):
        # It announces to UDP trackers through its DHT socket only. Without an entry point or
        # a saved table, and with no route out of the lab, it reaches no one else.
        udp = any(url.startswith("udp://") for url in self.data.trackers)
        argv = ["aria2c", "--dir", self.folder, "--listen-port", str(self.port),
                f"--enable-dht={str(udp).lower()}", "--enable-dht6=false", "--bt-enable-lpd=false",
                "--enable-peer-exchange=false", "--check-certificate=false", "--no-conf",
                "--summary-interval=0", "--console-log-level=notice", "--file-allocation=none",
                "--bt-tracker-interval=5", "--bt-stop-timeout=0", "--allow-overwrite=true",
                "--auto-file-renaming=false", "--bt-max-peers=0", "--all-proxy="]
        if self.crypto == "require":
            argv += ["--bt-require-crypto=true", "--bt-min-crypto-level=arc4",
                     "--bt-force-encryption=true"]
        elif self.crypto == "plain":
            argv += ["--bt-require-crypto=false", "--bt-min-crypto-level=plain"]
        if udp:
            argv += [f"--dht-listen-port={self.port + 1}",
                     "--dht-file-path=" + os.path.join(self.folder, "..",
                                                       f"aria2-{self.peer.name}.dht")]
        if self.bad:
            argv += ["--bt-seed-unverified=true", "--seed-ratio=0.0"]
        elif self.seed:
            argv += ["--check-integrity=true", "--seed-ratio=0.0"]
        else:
            argv += ["--seed-time=0"]
        self._popen(argv + self.extra + [self.data.torrent])
        return self

    def complete(self):
        if self.seed:
            raise ValueError("a seed does not complete")
        status = self.proc.poll()
        if status not in (None, 0):
            raise RuntimeError(f"aria2c ended with status {status}\n{self.log_tail()}")
        return status == 0


class Rtorrent(Client):
    """rtorrent in daemon mode with a configuration file and session folder of its own.
    encryption: its protocol.encryption flags (default: plaintext only)."""

    kind = "rtorrent"

    def __init__(self, peer, data, seed=False, port=6881, folder=None, encryption=()):
        super().__init__(peer, data, seed, port, folder)
        self.encryption = list(encryption) or ["none"]
        self.done_marker = os.path.join(self.folder, "..", f"rtorrent-{peer.name}.done")

    def config(self):
        session = self.folder + ".session"
        os.makedirs(session, exist_ok=True)
        lines = [
            f"directory.default.set = {self.folder}",
            f"session.path.set = {session}",
            f"network.port_range.set = {self.port}-{self.port}",
            "network.port_random.set = no",
            f"network.bind_address.set = {self.peer.address}",
            "dht.mode.set = disable",
            "protocol.pex.set = no",
            "trackers.use_udp.set = yes",
            "throttle.min_peers.normal.set = 1",
            "throttle.max_uploads.set = 100",
            f"protocol.encryption.set = {','.join(self.encryption)}",
            # It closes its torrents within seconds when its disk has less than 500 MiB free,
            # which a small tmpfs has.
            "schedule_remove2 = low_diskspace",
            "system.daemon.set = true",
            f"method.set_key = event.download.finished, swarm_done, "
            f"\"execute.nothrow = touch, {self.done_marker}\"",
            f"load.start = {self.data.torrent}",
        ]
        path = os.path.join(session, "rtorrent.rc")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def start(self):
        # A terminal type and a home of its own; daemon mode needs no terminal.
        env = dict(os.environ, TERM="dumb", HOME=self.folder + ".session")
        self._popen(["rtorrent", "-n", "-o", f"import={self.config()}"], env=env)
        return self

    def complete(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"rtorrent ended with status {self.proc.returncode}\n"
                               f"{self.log_tail()}")
        return os.path.exists(self.done_marker)


class Ctorrent(Client):
    """Enhanced CTorrent (plaintext only), in the foreground."""

    kind = "ctorrent"

    def __init__(self, peer, data, seed=False, port=6881, folder=None):
        super().__init__(peer, data, seed, port, folder)
        self.done_marker = os.path.join(self.folder, "..", f"ctorrent-{peer.name}.done")

    def start(self):
        argv = ["ctorrent", "-p", str(self.port), "-i", self.peer.address,
                "-s", os.path.join(self.folder, self.data.name),
                "-b", os.path.join(self.folder, "..", f"ctorrent-{self.peer.name}.bf"),
                "-e", "24" if self.seed else "0", "-M", "200",
                "-X", f"touch {self.done_marker}", self.data.torrent]
        self._popen(argv)
        return self

    def complete(self):
        return os.path.exists(self.done_marker)


CLIENTS = {c.kind: c for c in (Libtorrent, Aria2, Rtorrent, Ctorrent)}
# The programs behind them.
PROGRAMS = ["mktorrent", "aria2c", "rtorrent", "ctorrent", "opentracker"]


def require_programs():
    """Skips the test (unittest.SkipTest) when a program of the kit is not installed
    (tools/setup.sh installs them)."""
    import unittest
    missing = [p for p in PROGRAMS if shutil.which(p) is None]
    if subprocess.run(["/usr/bin/python3", "-c", "import libtorrent"],
                      capture_output=True).returncode != 0:
        missing.append("python3-libtorrent")
    if missing:
        raise unittest.SkipTest(f"not installed: {' '.join(missing)}")


# ----------------------------------------------------------------------------- libtorrent peer

def libtorrent_main(argv):
    """The libtorrent side of Libtorrent: prints one JSON line when ready, then a line on each
    state change and for every peer it sees connected; reads "connect ADDR:PORT" and "view"
    (answered by one line with its connections' states) lines on its standard input and ends
    when that closes."""
    import libtorrent as lt

    parser = argparse.ArgumentParser(prog="swarm.py libtorrent")
    parser.add_argument("--listen", required=True, help="ADDR:PORT")
    parser.add_argument("--torrent", required=True)
    parser.add_argument("--save", required=True)
    parser.add_argument("--policy", choices=LT_POLICIES, default="enabled")
    parser.add_argument("--level", choices=LT_LEVELS, default="both")
    parser.add_argument("--prefer-rc4", action="store_true")
    parser.add_argument("--download-limit", type=int, default=0, help="bytes/s, 0: none")
    parser.add_argument("--upload-limit", type=int, default=0, help="bytes/s, 0: none")
    parser.add_argument("--settings", default="{}", help="more session settings, JSON")
    args = parser.parse_args(argv)

    session = lt.session({
        "listen_interfaces": args.listen, "enable_dht": False, "enable_lsd": False,
        "enable_upnp": False, "enable_natpmp": False, "enable_incoming_utp": False,
        "enable_outgoing_utp": False, "in_enc_policy": LT_POLICIES[args.policy],
        "out_enc_policy": LT_POLICIES[args.policy],
        "allowed_enc_level": LT_LEVELS[args.level], "prefer_rc4": args.prefer_rc4,
        "allow_multiple_connections_per_ip": True, "alert_mask": 0,
        "download_rate_limit": args.download_limit, "upload_rate_limit": args.upload_limit,
        # Peers in the lab are all on one private network.
        "announce_to_all_trackers": True, "announce_to_all_tiers": True,
        **json.loads(args.settings),
    })
    handle = session.add_torrent({"ti": lt.torrent_info(args.torrent), "save_path": args.save})
    ready_states = (lt.torrent_status.seeding, lt.torrent_status.downloading,
                    lt.torrent_status.finished)

    def say(doc):
        print(json.dumps(doc), flush=True)

    while not session.is_listening() or handle.status().state not in ready_states:
        time.sleep(0.05)
    say({"ready": True})
    commands = queue.Queue()

    def read_commands():
        for line in sys.stdin:
            commands.put(line)
        commands.put(None)

    threading.Thread(target=read_commands, daemon=True).start()
    seen = set()
    last = None
    while True:
        try:
            line = commands.get(timeout=0.1)
        except queue.Empty:
            line = ""
        if line is None:
            return 0
        if line.startswith("connect "):
            host, port = line.split()[1].rsplit(":", 1)
            handle.connect_peer((host, int(port)))
        elif line.strip() == "view":
            say({"view": {f"{p.ip[0]}:{p.ip[1]}": _peer_view(lt, p)
                          for p in handle.get_peer_info()}})
        status = handle.status()
        now = {"seeding": status.is_seeding, "progress": round(status.progress, 4),
               "failed": status.total_failed_bytes}
        if now != last:
            say(now)
            last = now
        for peer in handle.get_peer_info():
            pid = str(peer.pid)
            if pid in seen or not pid.strip("0"):  # no id before its handshake
                continue
            seen.add(pid)
            client = peer.client
            say({"pid": pid, "ip": f"{peer.ip[0]}:{peer.ip[1]}",
                 "client": client.decode("utf-8", "replace") if isinstance(client, bytes)
                 else client,
                 "rc4": bool(peer.flags & lt.peer_info.rc4_encrypted),
                 "plaintext_encrypted": bool(peer.flags & lt.peer_info.plaintext_encrypted)})


def _peer_view(lt, peer):
    """One connection's state as libtorrent holds it."""
    info = lt.peer_info
    names = {"interesting": info.interesting, "choked": info.choked,
             "remote_interested": info.remote_interested, "remote_choked": info.remote_choked,
             "outgoing": info.outgoing_connection, "rc4": info.rc4_encrypted, "seed": info.seed}
    return {name: bool(peer.flags & flag) for name, flag in names.items()}


def main(argv):
    if argv[:1] == ["libtorrent"]:
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        return libtorrent_main(argv[1:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
