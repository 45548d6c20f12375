"""A python3-libtorrent peer for the transfer tests (run with /usr/bin/python3 inside a peer lab
namespace): serves one torrent on the given address with the given encryption policy (seeding
when the data is in the save folder, else downloading), connects to a peer when asked, prints
"ready" once listening, then one JSON line a half second with its progress and peers, and ends
when its standard input closes."""

import argparse
import json
import select
import sys
import time

import libtorrent as lt

POLICIES = {"forced": 0, "enabled": 1, "disabled": 2}
LEVELS = {"plaintext": 1, "rc4": 2, "both": 3}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True, help="ADDR:PORT")
    parser.add_argument("--torrent", required=True)
    parser.add_argument("--save", required=True)
    parser.add_argument("--policy", choices=POLICIES, default="enabled")
    parser.add_argument("--level", choices=LEVELS, default="both")
    parser.add_argument("--connect", help="ADDR:PORT to connect to")
    args = parser.parse_args()

    session = lt.session({
        "listen_interfaces": args.listen,
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "enable_incoming_utp": False, "enable_outgoing_utp": False,
        "in_enc_policy": POLICIES[args.policy], "out_enc_policy": POLICIES[args.policy],
        "allowed_enc_level": LEVELS[args.level], "prefer_rc4": args.level == "rc4",
        "allow_multiple_connections_per_ip": True,
        "alert_mask": 0,
    })
    handle = session.add_torrent({"ti": lt.torrent_info(args.torrent), "save_path": args.save})
    ready_states = (lt.torrent_status.seeding, lt.torrent_status.downloading,
                    lt.torrent_status.finished)
    while not session.is_listening() or handle.status().state not in ready_states:
        time.sleep(0.05)
    print("ready", flush=True)

    start = time.monotonic()
    next_connect = 0.0
    while True:
        readable, _, _ = select.select([sys.stdin], [], [], 0.5)
        if readable and not sys.stdin.readline():
            return 0
        peers = handle.get_peer_info()
        if args.connect and not peers and time.monotonic() >= next_connect:
            host, port = args.connect.rsplit(":", 1)
            handle.connect_peer((host, int(port)))
            next_connect = time.monotonic() + 1.0
        status = handle.status()
        print(json.dumps({
            "seconds": round(time.monotonic() - start, 2),
            "progress": status.progress,
            "seeding": status.is_seeding,
            "peers": [{
                "client": peer.client.decode("utf-8", "replace")
                if isinstance(peer.client, bytes) else peer.client,
                "rc4": bool(peer.flags & lt.peer_info.rc4_encrypted),
            } for peer in peers],
        }), flush=True)


if __name__ == "__main__":
    sys.exit(main())
