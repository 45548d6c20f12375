"""opentracker for the tracker tests: started on 127.0.0.1 with HTTP and UDP on one port, in
whitelist mode (Debian's build) and as user nobody (it refuses to run as root), plus what a test
asks of it: scrapes, announces of peers of its own, and the info hash of a .torrent file."""

import hashlib
import http.client
import os
import shutil
import subprocess
import urllib.parse

import naskit


def start(test, folder, hashes, port=None):
    """Starts opentracker for the hex info hashes (its whitelist, kept in folder, which must be
    readable by nobody) and returns its port; skips the test when it is not installed. The test
    stops it at its end."""
    if shutil.which("opentracker") is None:
        test.skipTest("opentracker is not installed")
    os.chmod(folder, 0o755)
    with open(os.path.join(folder, "whitelist"), "w", encoding="ascii") as f:
        f.write("\n".join(hashes) + "\n")
    port = port or naskit.free_port()
    # It changes root to -d and reads the whitelist there.
    tracker = subprocess.Popen(
        ["opentracker", "-i", "127.0.0.1", "-p", str(port), "-P", str(port), "-u", "nobody",
         "-d", folder, "-w", "/whitelist"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    test.addCleanup(tracker.wait)
    test.addCleanup(tracker.kill)
    naskit.wait_for(lambda: naskit.port_accepts(port))
    # It reads the whitelist after it listens, refusing every torrent until then; a "stopped"
    # of nobody is taken once the list is in force, and leaves no peer behind.
    if hashes and not naskit.wait_for(
            lambda: b"failure reason" not in announce(port, hashes[0], 1, 0, event="stopped")):
        raise RuntimeError("opentracker never took its whitelist")
    return port


def _get(port, path, source=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10,
                                      source_address=(source, 0) if source else None)
    try:
        conn.request("GET", path)
        reply = conn.getresponse()
        body = reply.read()
        if reply.status != 200:
            raise RuntimeError(f"opentracker answered {reply.status} to {path}")
        return bdecode(body)
    finally:
        conn.close()


def _quoted_hash(hex_hash):
    return urllib.parse.quote_from_bytes(bytes.fromhex(hex_hash))


def scrape(port, hex_hash):
    """The tracker's counts of the torrent: {"complete", "downloaded", "incomplete"}, zeros for
    a torrent it does not know yet."""
    reply = _get(port, "/scrape?info_hash=" + _quoted_hash(hex_hash))
    row = reply.get(b"files", {}).get(bytes.fromhex(hex_hash), {})
    return {key: row.get(key.encode(), 0) for key in ("complete", "downloaded", "incomplete")}


def announce(port, hex_hash, peer_port, left, source=None, event="started", peer_id=None):
    """Announces a peer of our own, from the local address source (the tracker takes the
    address the request comes from), and returns the decoded reply (a refusal has a "failure
    reason")."""
    peer_id = peer_id or b"-XX0001-" + hashlib.sha1(str(peer_port).encode()).digest()[:12]
    query = (f"info_hash={_quoted_hash(hex_hash)}&peer_id={urllib.parse.quote_from_bytes(peer_id)}"
             f"&port={peer_port}&uploaded=0&downloaded=0&left={left}&compact=1&event={event}")
    return _get(port, "/announce?" + query, source)


def bdecode(data):
    value, end = _decode(data, 0)
    if end != len(data):
        raise ValueError("trailing bytes after the bencoded value")
    return value


def _decode(data, at):
    """The value that starts at offset at, and the offset just past it."""
    kind = data[at:at + 1]
    if kind == b"i":
        end = data.index(b"e", at)
        return int(data[at + 1:end]), end + 1
    if kind in (b"l", b"d"):
        items = []
        at += 1
        while data[at:at + 1] != b"e":
            item, at = _decode(data, at)
            items.append(item)
        if kind == b"l":
            return items, at + 1
        return dict(zip(items[::2], items[1::2])), at + 1
    colon = data.index(b":", at)
    length = int(data[at:colon])
    return data[colon + 1:colon + 1 + length], colon + 1 + length


def info_hash(torrent_path):
    """The hex info hash of a .torrent file: the SHA-1 of its "info" value as the file holds it."""
    with open(torrent_path, "rb") as f:
        data = f.read()
    at = 1  # inside the top dictionary
    while data[at:at + 1] != b"e":
        key, at = _decode(data, at)
        start = at
        _, at = _decode(data, at)
        if key == b"info":
            return hashlib.sha1(data[start:at]).hexdigest()
    raise ValueError(f"{torrent_path} has no info dictionary")
