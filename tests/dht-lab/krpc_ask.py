"""Asks one DHT node directly for a hash's peers, as a bare KRPC get_peers over UDP, and prints
the peers of its answer as a JSON list of "ADDRESS:PORT" (empty when it has none or is silent).

    krpc_ask.py NODE_ADDR NODE_PORT INFO_HASH_HEX"""

import json
import socket
import sys


def bstring(data):
    return str(len(data)).encode() + b":" + data


def values(reply):
    """The compact IPv4 peers of a reply's "values" list (the list follows its key)."""
    at = reply.find(b"6:valuesl")
    if at < 0:
        return []
    at += len(b"6:valuesl")
    peers = []
    while reply[at:at + 1].isdigit():
        colon = reply.index(b":", at)
        n = int(reply[at:colon])
        item = reply[colon + 1:colon + 1 + n]
        if n == 6:
            peers.append(f"{socket.inet_ntoa(item[:4])}:{int.from_bytes(item[4:], 'big')}")
        at = colon + 1 + n
    return peers


def main(argv):
    host, port, digest = argv[0], int(argv[1]), bytes.fromhex(argv[2])
    query = (b"d1:ad2:id" + bstring(b"ASKER-ASKER-ASKER-AS") + b"9:info_hash" + bstring(digest)
             + b"e1:q9:get_peers1:t2:ka1:y1:qe")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        s.sendto(query, (host, port))
        try:
            reply, _ = s.recvfrom(4096)
        except socket.timeout:
            reply = b""
    print(json.dumps(values(reply)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
