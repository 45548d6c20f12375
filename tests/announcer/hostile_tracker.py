"""A tracker of our own with the replies a sound client must survive, over HTTP and UDP on
127.0.0.1. HTTP behaviour is chosen by the first path component; UDP behaviour by the info hash
of the announce (the hashes come from the test)."""

import http.server
import socket
import struct
import threading
import urllib.parse

import naskit


def query_of(path):
    parsed = urllib.parse.urlsplit(path)
    # latin-1 keeps the 20 raw bytes of each info_hash
    return parsed.path, urllib.parse.parse_qs(parsed.query, encoding="latin-1")


class HttpHandler(http.server.BaseHTTPRequestHandler):
    trackerid_announces = 0

    def log_message(self, *args):
        pass

    def send(self, code, body):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path, query = query_of(self.path)
        kind = path.strip("/").split("/")[0]
        if kind == "e404":
            self.send(404, b"no such tracker")
        elif kind == "html":
            self.send(200, b"<html><body>tracker is busy</body></html>")
        elif kind == "badpeers":
            peers = [
                {"ip": "198.18.0.5", "port": 6881},
                {"ip": "198.18.0.6", "port": 70000},
                {"ip": "not an address", "port": 6881},
                {"ip": "127.0.0.1", "port": 6881},
                {"ip": "198.18.0.7", "port": 0},
                {"port": 6881},
                5,
            ]
            self.send(200, naskit.bencode({"interval": 1800, "peers": peers}))
        elif kind == "negative":
            self.send(200, naskit.bencode({"interval": -1, "min interval": -5, "peers": b""}))
        elif kind == "trackerid":
            ids = query.get("trackerid")
            if ids is None or (ids == ["a&b=c"] and "b" not in query):
                # "complete" counts the good announces, so a test sees each one arrive
                if path.endswith("/announce"):
                    HttpHandler.trackerid_announces += 1
                self.send(200, naskit.bencode({"interval": 1800, "tracker id": "a&b=c",
                                               "complete": HttpHandler.trackerid_announces,
                                               "peers": b""}))
            else:
                self.send(200, naskit.bencode({"failure reason": "tracker id mangled: %r" % ids}))
        elif kind == "shortkey":
            hashes = [h.encode("latin-1") for h in query.get("info_hash", [])]
            files = {}
            if hashes:
                files[hashes[0]] = {"complete": 7, "incomplete": 0, "downloaded": 0}
            if len(hashes) > 1:
                files[hashes[1][:5]] = {"complete": 9, "incomplete": 0, "downloaded": 0}
            self.send(200, naskit.bencode({"files": files}))
        else:
            self.send(200, naskit.bencode({"failure reason": "unknown test"}))


class UdpTracker(threading.Thread):
    """Connects everyone; answers announces of the 'error' hash with an error reply and of the
    'truncated' hash with a reply cut short, then an error reply; never answers the others."""

    def __init__(self, error_hash, truncated_hash):
        super().__init__(daemon=True)
        self.error_hash = error_hash
        self.truncated_hash = truncated_hash
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def run(self):
        while True:
            data, peer = self.sock.recvfrom(65536)
            if len(data) == 16 and data[:8] == struct.pack(">Q", 0x41727101980):
                tid = data[12:16]
                self.sock.sendto(struct.pack(">I", 0) + tid + struct.pack(">Q", 77), peer)
            elif len(data) == 98 and struct.unpack(">I", data[8:12])[0] == 1:
                tid = data[12:16]
                info_hash = data[16:36]
                error = struct.pack(">I", 3) + tid
                if info_hash == self.error_hash:
                    self.sock.sendto(error + b"go away", peer)
                elif info_hash == self.truncated_hash:
                    self.sock.sendto(struct.pack(">I", 1) + tid + b"\x00\x00\x07\x08", peer)
                    self.sock.sendto(error + b"after the short one", peer)


def start(error_hash, truncated_hash):
    """Starts both; returns (http_port, udp_port)."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), HttpHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    udp = UdpTracker(error_hash, truncated_hash)
    udp.start()
    return server.server_address[1], udp.port
