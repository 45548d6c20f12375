#!/usr/bin/python3
"""Makes .torrent files with mktorrent and python3-libtorrent, and writes what libtorrent's
torrent_info reports for each of them to oracle.json. Used as an independent reference by the
metadata parser's differential test and benchmark.

usage: make_torrents.py OUTDIR [--only big]
"""
import hashlib
import json
import os
import subprocess
import sys

import libtorrent as lt


def bencode(value):
    """Bencode with the keys in the order given, so that non-canonical files can be made."""
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    if isinstance(value, dict):
        return b"d" + b"".join(bencode(k) + bencode(v) for k, v in value.items()) + b"e"
    raise TypeError(value)


def write_data(path, size, seed):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    block = hashlib.sha256(seed.encode()).digest() * 2048
    with open(path, "wb") as f:
        while size > 0:
            f.write(block[:size])
            size -= min(size, len(block))


def mktorrent(out, name, target, *args):
    path = os.path.join(out, name + ".torrent")
    subprocess.run(["mktorrent", "-o", path, *args, target], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def lt_torrent(out, name, files, piece_size, trackers=(), seeds=(), private=False,
               comment=None, creator=None):
    fs = lt.file_storage()
    for path, size in files:
        fs.add_file(path, size)
    t = lt.create_torrent(fs, piece_size, flags=lt.create_torrent.v1_only)
    digest = hashlib.sha1(name.encode()).digest()
    for i in range(t.num_pieces()):
        t.set_hash(i, digest)
    for url, tier in trackers:
        t.add_tracker(url, tier)
    for url in seeds:
        t.add_url_seed(url)
    t.set_priv(private)
    if comment:
        t.set_comment(comment)
    if creator:
        t.set_creator(creator)
    with open(os.path.join(out, name + ".torrent"), "wb") as f:
        f.write(lt.bencode(t.generate()))


def raw_torrent(out, name, top):
    with open(os.path.join(out, name + ".torrent"), "wb") as f:
        f.write(bencode(top))


def make_mktorrent_set(out, data):
    one = os.path.join(data, "one.bin")
    write_data(one, 100000, "one")
    odd = os.path.join(data, "Rapport été 2024 – ünï.txt")
    write_data(odd, 70001, "odd")
    big = os.path.join(data, "three-megabytes.iso")
    write_data(big, 3 * 1024 * 1024 + 17, "big")
    tree = os.path.join(data, "tree")
    for i in range(12):
        write_data(os.path.join(tree, "sub%d" % (i % 3), "deeper", "file %02d.dat" % i),
                   5000 + 977 * i, "tree%d" % i)
    write_data(os.path.join(tree, "top.txt"), 1, "top")
    names = os.path.join(data, "Fotos 写真 Ölmühle")
    for i, n in enumerate(["日本語 ファイル.jpg", "Ça va bien.png", "space name .txt",
                           "ελληνικά/αρχείο.doc"]):
        write_data(os.path.join(names, n), 30000 + i, "names%d" % i)
    empty = os.path.join(data, "with-empty")
    write_data(os.path.join(empty, "a.bin"), 40000, "a")
    write_data(os.path.join(empty, "zero.bin"), 0, "zero")
    write_data(os.path.join(empty, "z.bin"), 123, "z")
    many = os.path.join(data, "many")
    for i in range(500):
        write_data(os.path.join(many, "d%02d" % (i % 20), "f%03d" % i), 100 + i, "m%d" % i)

    tr = "http://tracker.example.org:6969/announce"
    mktorrent(out, "mk-single", one, "-a", tr, "-l", "15")
    mktorrent(out, "mk-single-private", one, "-a", tr, "-p", "-l", "16")
    mktorrent(out, "mk-single-nonascii", odd, "-a", tr, "-l", "15")
    mktorrent(out, "mk-single-bigpiece", big, "-a", tr, "-l", "20")
    mktorrent(out, "mk-no-tracker", one, "-l", "15")
    mktorrent(out, "mk-tiers", tree, "-a", tr + ",udp://open.example.net:1337/announce",
              "-a", "https://backup.example.com/announce?passkey=abc", "-l", "15")
    mktorrent(out, "mk-webseed", tree, "-a", tr, "-w", "http://seed.example.org/files",
              "-l", "15")
    mktorrent(out, "mk-webseeds-single", one, "-a", tr, "-w",
              "http://a.example.org/one.bin,ftp://b.example.org/one.bin", "-l", "15")
    mktorrent(out, "mk-names", names, "-a", tr, "-l", "15")
    mktorrent(out, "mk-renamed-comment", tree, "-a", tr, "-n", "Other Name", "-c",
              "a comment with ü", "-l", "17")
    mktorrent(out, "mk-empty-file", empty, "-a", tr, "-l", "15")
    mktorrent(out, "mk-many", many, "-a", tr, "-l", "15")
    mktorrent(out, "mk-source", one, "-a", tr, "-s", "NASDL", "-l", "15")
    mktorrent(out, "mk-no-date-seeds", names, "-d", "-a", tr, "-w",
              "http://s1.example.org/a,https://s2.example.org/b/", "-l", "16")
    tiny = os.path.join(data, "tiny")
    write_data(tiny, 1, "tiny")
    mktorrent(out, "mk-tiny", tiny, "-a", tr, "-l", "15")
    mktorrent(out, "mk-private-webseed", tree, "-p", "-a", tr, "-w",
              "http://seed.example.org/tree/", "-l", "16")
    mktorrent(out, "mk-private-tiers", names, "-p", "-a", tr, "-a",
              "udp://two.example.net:80", "-a", "http://three.example.com/x/announce.php",
              "-l", "18")


def make_libtorrent_set(out):
    trackers = [("http://t1.example.org/announce", 0), ("http://t2.example.org/announce", 0),
                ("udp://t3.example.org:6969", 1), ("https://t4.example.org/a/announce", 2)]
    lt_torrent(out, "lt-single", [("single.mkv", 123456789)], 4 * 1024 * 1024,
               trackers=trackers[:1])
    lt_torrent(out, "lt-tiers-seeds", [("pack/a.txt", 10), ("pack/b/c.txt", 70000)], 16384,
               trackers=trackers, seeds=["http://ws.example.org/pack",
                                         "https://ws2.example.org/x/"],
               private=True, comment="made for the test", creator="lt")
    lt_torrent(out, "lt-names", [("Ordner ä/ß € 1.txt", 999), ("Ordner ä/日本/二.txt", 5000),
                                 ("Ordner ä/ two  spaces ", 1)], 32768, trackers=trackers[2:3])
    lt_torrent(out, "lt-16m-pieces", [("disk image.img", 3 * 1024 * 1024 * 1024 + 1)],
               16 * 1024 * 1024, trackers=trackers[3:], comment="big pieces")
    lt_torrent(out, "lt-deep", [("deep/" + "/".join("level%d" % d for d in range(40)) + "/f", 9),
                                ("deep/top", 16384)], 16384, private=True)
    lt_torrent(out, "lt-empty-files", [("e/zero", 0), ("e/one", 1), ("e/zero2", 0)], 16384)
    lt_torrent(out, "lt-100k-files",
               [("hundred-thousand/d%03d/file-%06d.bin" % (i % 997, i), 1 + (i * 7919) % 4096)
                for i in range(100000)], 65536, trackers=trackers[:2])
    lt_torrent(out, "lt-million-pieces", [("million.img", 1000000 * 16384 - 5)], 16384,
               trackers=trackers[:1])

    # Info keys in reverse order: the hash is over the bytes as they are.
    raw_torrent(out, "raw-unsorted-info", {
        "announce": "http://t1.example.org/announce",
        "info": {"pieces": b"\x01" * 40, "piece length": 32768, "name": "unsorted",
                 "length": 40000, "private": 1},
    })
    # Top-level keys unsorted too, with a multi-file info dictionary.
    raw_torrent(out, "raw-unsorted-multi", {
        "info": {"name": "multi", "piece length": 16384, "pieces": b"\x02" * 40,
                 "files": [{"path": ["b.txt"], "length": 20000},
                           {"length": 100, "path": ["a", "a.txt"]}]},
        "creation date": 1700000000,
        "announce-list": [["http://z.example.org/announce"], ["udp://y.example.org:1"]],
        "announce": "http://ignored.example.org/announce",
    })
    lt_torrent(out, "lt-exact-pieces", [("exact/a", 16384), ("exact/b", 3 * 16384)], 16384,
               trackers=trackers[:1])
    # Unsorted keys inside a nested dictionary of info, which libtorrent does not read.
    raw_torrent(out, "raw-unsorted-nested", {
        "info": {"x-custom": {"zeta": 1, "alpha": {"b": "1", "a": "2"}}, "name": "nested",
                 "pieces": b"\x04" * 20, "piece length": 65536, "length": 65536},
        "announce": "udp://t.example.org:80/announce",
    })
    # name.utf-8 wins over name.
    raw_torrent(out, "raw-name-utf8", {
        "announce": "http://t1.example.org/announce",
        "info": {"length": 5, "name": "plain", "name.utf-8": "ünïcödé",
                 "piece length": 16384, "pieces": b"\x03" * 20},
    })


# libtorrent's default limits refuse the largest test files.
LIMITS = {"max_buffer_size": 1 << 30, "max_pieces": 1 << 24, "max_decode_tokens": 1 << 26,
          "max_decode_depth": 100}


def oracle(out):
    result = {}
    for name in sorted(os.listdir(out)):
        if not name.endswith(".torrent"):
            continue
        ti = lt.torrent_info(os.path.join(out, name), LIMITS)
        fs = ti.files()
        result[name] = {
            "info_hash": str(ti.info_hashes().v1),
            "name": ti.name(),
            "total_size": ti.total_size(),
            "num_pieces": ti.num_pieces(),
            "piece_length": ti.piece_length(),
            "private": bool(ti.priv()),
            "files": [[fs.file_path(i), fs.file_size(i)] for i in range(fs.num_files())],
            "trackers": [[t.url, t.tier] for t in ti.trackers()],
            "webseeds": [w["url"] for w in ti.web_seeds()],
        }
    with open(os.path.join(out, "oracle.json"), "w", encoding="utf-8") as f:
        json.dump(result, f, ensure_ascii=False)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    if sys.argv[2:] == ["--only", "big"]:
        files = [("bench/d%03d/file-%06d.bin" % (i % 997, i), 147456) for i in range(100000)]
        files.append(("bench/tail.bin", 1000000 * 16384 - 100000 * 147456 - 3))
        lt_torrent(out, "bench-million-100k", files, 16384,
                   trackers=[("http://t1.example.org/announce", 0)])
        return
    data = os.path.join(out, "data")
    make_mktorrent_set(out, data)
    make_libtorrent_set(out)
    oracle(out)


if __name__ == "__main__":
    main()
