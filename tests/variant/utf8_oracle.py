#!/usr/bin/python3
"""Checks the JSON writer and the UTF-8 validator against Python's own UTF-8 codec on random
byte strings: the writer must keep exactly what decode('utf-8', 'ignore') keeps, and the
validator must agree with a strict decode, down to the offset of the first bad byte."""
import json
import random
import struct
import subprocess
import sys

COUNT = 100000


def random_piece(rng):
    kind = rng.randrange(8)
    if kind == 0:
        return bytes([rng.randrange(0x20, 0x7F)])
    if kind == 1:
        return bytes([rng.randrange(0x00, 0x20)]) if rng.random() < 0.3 else b'"\\/'[rng.randrange(3):][:1]
    if kind == 2:  # a well-formed character anywhere in Unicode
        cp = rng.choice([rng.randrange(0x80, 0x800), rng.randrange(0x800, 0xD800),
                         rng.randrange(0xE000, 0x10000), rng.randrange(0x10000, 0x110000)])
        return chr(cp).encode("utf-8")
    if kind == 3:  # an encoded surrogate, or beyond U+10FFFF, or overlong
        return rng.choice([bytes([0xED, rng.randrange(0xA0, 0xC0), rng.randrange(0x80, 0xC0)]),
                           bytes([0xF4, rng.randrange(0x90, 0xC0), 0x80, 0x80]),
                           bytes([0xC0 | rng.randrange(2), rng.randrange(0x80, 0xC0)]),
                           bytes([0xE0, rng.randrange(0x80, 0xA0), 0x80]),
                           bytes([0xF0, rng.randrange(0x80, 0x90), 0x80, 0x80])])
    if kind == 4:  # a character cut short
        full = chr(rng.randrange(0x800, 0x110000)).encode("utf-8", "surrogatepass")
        return full[:rng.randrange(1, len(full))]
    if kind == 5:
        return bytes([rng.randrange(0x80, 0x100)])
    if kind == 6:
        return bytes([rng.randrange(0xF5, 0x100), rng.randrange(0x80, 0xC0)])
    return bytes([rng.randrange(256) for _ in range(rng.randrange(1, 4))])


def main():
    driver = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else random.SystemRandom().randrange(1 << 30)
    rng = random.Random(seed)
    samples = [b"".join(random_piece(rng) for _ in range(rng.randrange(0, 12)))
               for _ in range(COUNT)]
    stdin = b"".join(struct.pack("<I", len(s)) + s for s in samples)
    out = subprocess.run([driver, "utf8"], input=stdin, stdout=subprocess.PIPE, check=True).stdout
    lines = out.split(b"\n")
    assert lines[-1] == b"" and len(lines) == COUNT + 1, "driver wrote %d lines" % (len(lines) - 1)
    failures = 0
    for sample, line in zip(samples, lines):
        valid, end, text = line.split(b" ", 2)
        try:
            sample.decode("utf-8")
            want_valid, want_end = True, len(sample)
        except UnicodeDecodeError as e:
            want_valid, want_end = False, e.start
        got = json.loads(text.decode("ascii"))
        want = sample.decode("utf-8", "ignore")
        if (valid == b"1") != want_valid or int(end) != want_end or got != want:
            failures += 1
            if failures <= 10:
                print("mismatch for %r: driver %r, python valid=%s end=%d text=%r"
                      % (sample, line, want_valid, want_end, want))
    print("seed %d: %d strings, %d mismatches" % (seed, COUNT, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
