"""Reads magnet links, one a line, and prints what python3-libtorrent's parse_magnet_uri makes
of each: "none" when it refuses the link, else the tab-separated hex of the v1 info-hash, the
name, the trackers and the web seeds (lists joined with ","). Used only as a black-box oracle."""
import sys

import libtorrent as lt


def hexed(text):
    return text.encode("utf-8", "surrogateescape").hex()


def main():
    with open(sys.argv[1], encoding="utf-8") as links:
        for line in links:
            link = line.rstrip("\n")
            if not link or link.startswith("#"):
                continue
            try:
                params = lt.parse_magnet_uri(link)
            except RuntimeError:
                print("none")
                continue
            print("\t".join([
                str(params.info_hashes.v1),
                hexed(params.name),
                ",".join(hexed(t) for t in params.trackers),
                ",".join(hexed(u) for u in params.url_seeds),
            ]))


main()
