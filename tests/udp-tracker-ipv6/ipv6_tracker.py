"""A UDP tracker (the connect, announce, scrape and error messages of BEP 15) that listens on one
IPv6 address, for the IPv6 lab: Debian's opentracker is built for IPv4 only.

    ipv6_tracker.py ADDR PORT [--interval SECONDS]

Prints {"listening": true} once bound, then one JSON line a request it answered:
{"action": "announce", "from": "[addr]:port", "info_hash", "event", "left", "port",
"sent": ["[addr]:port", ...]} or {"action": "scrape", ...}; a request it refused gives
{"refused": why}. Peers are taken at the address a request came from and the port it names;
each is handed the others of its torrent as 18-byte entries (address and port), as trackers
reached over IPv6 do. Runs until killed."""

import json
import os
import socket
import struct
import sys

PROTOCOL_ID = 0x41727101980
CONNECT, ANNOUNCE, SCRAPE, ERROR = 0, 1, 2, 3
EVENTS = {0: "none", 1: "completed", 2: "started", 3: "stopped"}
ANNOUNCE_LENGTH = 98
MAX_PEERS = 50
MAX_SCRAPE_HASHES = 74


def say(doc):
    print(json.dumps(doc), flush=True)


def endpoint(address, port):
    return f"[{address}]:{port}"


class Tracker:
    def __init__(self, interval):
        self.interval = interval
        self.connections = set()
        self.swarms = {}  # info hash -> {(address, port): bytes left}

    def answer(self, request, source):
        """The reply to one datagram from source (an IPv6 address), or None to drop it."""
        if len(request) < 16:
            return self.refuse("short datagram")
        connection, action, transaction = struct.unpack_from("!QII", request)
        if action == CONNECT:
            if connection != PROTOCOL_ID:
                return self.refuse("not the protocol id")
            connection = int.from_bytes(os.urandom(8), "big")
            self.connections.add(connection)
            return struct.pack("!IIQ", CONNECT, transaction, connection)
        if connection not in self.connections:
            return self.error(transaction, "unknown connection id")
        if action == ANNOUNCE and len(request) >= ANNOUNCE_LENGTH:
            return self.announce(request, transaction, source)
        if action == SCRAPE and 36 <= len(request) <= 16 + 20 * MAX_SCRAPE_HASHES:
            return self.scrape(request, transaction)
        return self.error(transaction, "bad request")

    def announce(self, request, transaction, source):
        info_hash = request[16:36]
        _, left, _, event, _, _, wanted, port = struct.unpack_from("!QQQIIIiH", request, 56)
        swarm = self.swarms.setdefault(info_hash, {})
        me = (source, port)
        others = [peer for peer in swarm if peer != me]
        if EVENTS.get(event) == "stopped":
            swarm.pop(me, None)
        else:
            swarm[me] = left
        wanted = MAX_PEERS if wanted < 0 else min(wanted, MAX_PEERS)
        sent = others[:wanted]
        seeders = sum(1 for left in swarm.values() if left == 0)
        reply = struct.pack("!IIIII", ANNOUNCE, transaction, self.interval,
                            len(swarm) - seeders, seeders)
        reply += b"".join(socket.inet_pton(socket.AF_INET6, a) + struct.pack("!H", p)
                          for a, p in sent)
        say({"action": "announce", "from": endpoint(*me), "info_hash": info_hash.hex(),
             "event": EVENTS.get(event, event), "left": left, "port": port,
             "sent": [endpoint(*peer) for peer in sent], "reply_bytes": len(reply)})
        return reply

    def scrape(self, request, transaction):
        reply = struct.pack("!II", SCRAPE, transaction)
        hashes = [request[at:at + 20] for at in range(16, len(request) - 19, 20)]
        for info_hash in hashes:
            swarm = self.swarms.get(info_hash, {})
            seeders = sum(1 for left in swarm.values() if left == 0)
            reply += struct.pack("!III", seeders, 0, len(swarm) - seeders)
        say({"action": "scrape", "info_hashes": [h.hex() for h in hashes]})
        return reply

    def error(self, transaction, text):
        say({"refused": text})
        return struct.pack("!II", ERROR, transaction) + text.encode()

    def refuse(self, text):
        say({"refused": text})
        return None


def main(argv):
    if len(argv) not in (2, 4) or (len(argv) == 4 and argv[2] != "--interval"):
        print(__doc__, file=sys.stderr)
        return 2
    tracker = Tracker(int(argv[3]) if len(argv) == 4 else 1800)
    sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    sock.bind((argv[0], int(argv[1])))
    say({"listening": True})
    while True:
        request, (address, port, _, _) = sock.recvfrom(2048)
        reply = tracker.answer(request, address)
        if reply is not None:
            sock.sendto(reply, (address, port))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
