"""A python3-libtorrent DHT node for the lab (black box): DHT on, everything else off, no
bootstrap host; its first nodes are given. Optionally seeds a torrent, announcing it to the DHT.

    ltnode.py --listen ADDR:PORT [--node ADDR:PORT]... [--seed|--leech TORRENT --save DIR]

Prints {"ready": true} once listening, then reads lines on its standard input:
    get_peers HEX      asks the DHT for the hash's peers; prints {"peers": [...]} for each reply
    search HEX         as a fresh node would: prints {"first_peers": SECONDS} on the first reply
                       with peers
    nodes              prints {"nodes": N} (the size of its routing table)
and ends when its standard input closes. A leecher prints {"first_peer": SECONDS} (since its
start) once it is connected to a peer."""

import argparse
import json
import queue
import sys
import threading
import time

import libtorrent as lt


def say(doc):
    print(json.dumps(doc), flush=True)


def main(argv):
    parser = argparse.ArgumentParser(prog="ltnode.py")
    parser.add_argument("--listen", required=True)
    parser.add_argument("--node", action="append", default=[])
    parser.add_argument("--seed")
    parser.add_argument("--leech")
    parser.add_argument("--save")
    args = parser.parse_args(argv)
    started = time.monotonic()
    session = lt.session({
        "listen_interfaces": args.listen, "enable_dht": True, "dht_bootstrap_nodes": "",
        "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "enable_incoming_utp": False, "enable_outgoing_utp": False,
        # Every node of the lab shares one /24 of an unusual range.
        "dht_restrict_routing_ips": False, "dht_restrict_search_ips": False,
        "dht_ignore_dark_internet": False, "dht_prefer_verified_node_ids": False,
        "allow_multiple_connections_per_ip": True,
        "alert_mask": lt.alert.category_t.dht_notification
        | lt.alert.category_t.dht_operation_notification | lt.alert.category_t.status_notification,
    })
    for node in args.node:
        host, port = node.rsplit(":", 1)
        session.add_dht_node((host, int(port)))
    handle = None
    if args.seed or args.leech:
        handle = session.add_torrent({"ti": lt.torrent_info(args.seed or args.leech),
                                      "save_path": args.save})
    first_peer = args.leech is None
    while not session.is_listening():
        time.sleep(0.05)
    say({"ready": True})
    commands = queue.Queue()

    def read_commands():
        for line in sys.stdin:
            commands.put(line)
        commands.put(None)

    threading.Thread(target=read_commands, daemon=True).start()
    searches = {}
    last_announce = 0
    while True:
        try:
            line = commands.get(timeout=0.1)
        except queue.Empty:
            line = ""
        if line is None:
            return 0
        words = line.split()
        if words[:1] == ["get_peers"] or words[:1] == ["search"]:
            digest = lt.sha1_hash(bytes.fromhex(words[1]))
            searches.setdefault(str(digest), (words[0], time.monotonic()))
            session.dht_get_peers(digest)
        elif words[:1] == ["nodes"]:
            say({"nodes": session.status().dht_nodes})
        if not first_peer and handle.status().num_peers > 0:
            say({"first_peer": round(time.monotonic() - started, 3)})
            first_peer = True
        if handle is not None and time.monotonic() - last_announce > 5:
            handle.force_dht_announce()
            last_announce = time.monotonic()
        for alert in session.pop_alerts():
            if isinstance(alert, lt.dht_get_peers_reply_alert):
                peers = [f"{ip}:{port}" for ip, port in alert.peers()]
                kind, started = searches.get(str(alert.info_hash), ("get_peers", 0))
                if kind == "search" and peers:
                    say({"first_peers": round(time.monotonic() - started, 3)})
                    searches.pop(str(alert.info_hash), None)
                elif kind == "get_peers":
                    say({"peers": peers})


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
