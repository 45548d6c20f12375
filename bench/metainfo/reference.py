#!/usr/bin/python3
"""Prints the median seconds of libtorrent's torrent_info on a .torrent file, then those of
the first run.

usage: reference.py FILE REPETITIONS
"""
import statistics
import sys
import time

import libtorrent as lt

# libtorrent's default limits refuse a file this large.
LIMITS = {"max_buffer_size": 1 << 30, "max_pieces": 1 << 24, "max_decode_tokens": 1 << 26,
          "max_decode_depth": 100}

path, reps = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(reps):
    start = time.perf_counter()
    info = lt.torrent_info(path, LIMITS)
    times.append(time.perf_counter() - start)
    del info
print(statistics.median(times), times[0])
