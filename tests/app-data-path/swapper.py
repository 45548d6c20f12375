"""What a user can do in a folder of their own while the app works there: swap two names (a
folder and a symbolic link) with renameat2(RENAME_EXCHANGE), over and over.

    swapper.py A B SECONDS MAX_SWAPS HOLD

Swaps twice in a row (B in A's place for a moment), then holds A in place for HOLD
microseconds, over and over, until SIGTERM, SECONDS or MAX_SWAPS, whichever comes first. Ends
with A and B as they were. Prints the number of swaps."""

import ctypes
import os
import signal
import sys
import time

AT_FDCWD = -100
RENAME_EXCHANGE = 2

stop = False


def on_term(*_):
    global stop
    stop = True


def main():
    a, b = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2])
    deadline = time.perf_counter() + float(sys.argv[3])
    most = int(sys.argv[4])
    hold = float(sys.argv[5]) / 1e6
    signal.signal(signal.SIGTERM, on_term)
    libc = ctypes.CDLL(None, use_errno=True)
    renameat2 = libc.renameat2
    renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                          ctypes.c_uint]
    clock = time.perf_counter
    swaps = 0
    while not stop and swaps < most and clock() < deadline:
        for _ in range(2):
            if renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0:
                print("renameat2:", os.strerror(ctypes.get_errno()), file=sys.stderr)
                return 1
            swaps += 1
        until = clock() + hold
        while clock() < until:
            pass
    print(swaps, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
