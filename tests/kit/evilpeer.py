"""A hostile BitTorrent peer of our own for the hostile-input tests (Python standard library
only): it connects or accepts, does the handshake plain or with message-stream encryption
(Diffie-Hellman on the protocol's 768-bit prime, RC4 with the first 1024 bytes discarded), then
sends scripted raw bytes and messages, reads or ignores what comes back, and tells whether and
when the other side closed the connection.

    peer = evilpeer.connect("198.18.0.1", 6881, info_hash, crypto="rc4")
    print(peer.remote.peer_id)                      # the other side's handshake
    peer.send(evilpeer.message(evilpeer.HAVE, (10**6).to_bytes(4, "big")))
    peer.send((1 << 28).to_bytes(4, "big") + b"\\x07")   # a length nobody may buffer
    closed = peer.wait_closed(1.0)                  # seconds until closed, or None

Command line (inside a lab peer's namespace; one JSON line of results):

    evilpeer.py connect ADDR:PORT --info-hash HEX [--crypto plain|plaintext|rc4|both]
                [--steps JSON] [--wait-close SECONDS]
    evilpeer.py accept ADDR:PORT --info-hash HEX [--timeout SECONDS] [--wait-close SECONDS]
                [--tries N]
    evilpeer.py seed ADDR:PORT --info-hash HEX --data FILE --piece-length BYTES
                [--bad-pieces N] [--reconnect ADDR:PORT] [--reconnect-every SECONDS]
                [--timeout SECONDS]

Steps: a JSON list of ["raw", HEX], ["message", ID, HEX], ["sleep", SECONDS] and
["flood", HEX, SECONDS] (sends HEX over and over, never reading; "closed_after" then tells
when the other side hung up during the flood). --tries N (accept): takes up to N connections
until a handshake succeeds, printing an error line with "again" for each failed one.
--reserved HEX: the handshake's reserved bytes (default: extension protocol and Fast
extension). --key-first-byte 0x13: a public key that
begins like a plain handshake. --zero-secret: go on with a shared secret that begins with a
zero byte (by default such a handshake starts over with a new key).

The seed mode serves the file to whoever connects (one JSON line an event: "corrupted" piece,
"incoming", "closed", "reconnect") with wrong bytes for the first N pieces it is asked for,
and, with --reconnect, keeps dialling that address once its first connection has ended.
"""

import argparse
import hashlib
import json
import secrets
import select
import socket
import sys
import threading
import time

PROTOCOL = b"\x13BitTorrent protocol"
# Extension protocol and Fast extension bits, as real clients set them.
RESERVED = bytes([0, 0, 0, 0, 0, 0x10, 0, 0x04])
PEER_ID_PREFIX = b"-EV0001-"

CHOKE, UNCHOKE, INTERESTED, NOT_INTERESTED, HAVE, BITFIELD, REQUEST, PIECE, CANCEL = range(9)
PORT = 9
SUGGEST, HAVE_ALL, HAVE_NONE, REJECT, ALLOWED_FAST = 13, 14, 15, 16, 17
EXTENDED = 20

# Message-stream encryption.
DH_PRIME = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E"
    "3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000"
    "000000090563", 16)
DH_GENERATOR = 2
KEY_BYTES = 96
VC = bytes(8)
CRYPTO_PLAINTEXT = 0x01
CRYPTO_RC4 = 0x02
MAX_PAD = 512
CRYPTO_PROVIDE = {"plaintext": CRYPTO_PLAINTEXT, "rc4": CRYPTO_RC4,
                  "both": CRYPTO_PLAINTEXT | CRYPTO_RC4}


class Closed(Exception):
    """The other side closed the connection (or reset it)."""


class RC4:
    """RC4 keystream; enough for the few kilobytes of a hostile test."""

    def __init__(self, key, discard=1024):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 0xFF
            s[i], s[j] = s[j], s[i]
        self.s, self.i, self.j = s, 0, 0
        self.crypt(bytes(discard))

    def crypt(self, data):
        s, i, j = self.s, self.i, self.j
        out = bytearray(len(data))
        for n, byte in enumerate(data):
            i = (i + 1) & 0xFF
            j = (j + s[i]) & 0xFF
            s[i], s[j] = s[j], s[i]
            out[n] = byte ^ s[(s[i] + s[j]) & 0xFF]
        self.i, self.j = i, j
        return bytes(out)


def sha1(*parts):
    return hashlib.sha1(b"".join(parts)).digest()


def message(msg_id, payload=b""):
    """A wire message: length, id, payload."""
    return (1 + len(payload)).to_bytes(4, "big") + bytes([msg_id]) + payload


class Handshake:
    def __init__(self, raw):
        if raw[:20] != PROTOCOL:
            raise ValueError(f"not a BitTorrent handshake: {raw[:20]!r}")
        self.reserved = raw[20:28]
        self.info_hash = raw[28:48]
        self.peer_id = raw[48:68]


class Peer:
    """One connection: the socket, the RC4 streams once encryption is on, bytes received but
    not deciphered yet (raw) and bytes deciphered but not taken yet (pending). Bytes are
    deciphered only as they are taken, so that a switch to plaintext leaves the rest as it
    came."""

    def __init__(self, sock):
        self.sock = sock
        self.encryptor = None
        self.decryptor = None
        self.raw = b""
        self.pending = b""
        self.remote = None
        self.crypto = "plain"  # or "plaintext" (negotiated, then plain) or "rc4"
        self.send_timeout = 10.0

    # --- bytes

    def send(self, data):
        """Sends raw bytes (enciphered when RC4 is on). Raises Closed when the other side is
        gone, TimeoutError when it takes nothing for send_timeout seconds."""
        if self.encryptor:
            data = self.encryptor.crypt(data)
        try:
            # Reads leave their own short time-outs on the socket.
            self.sock.settimeout(self.send_timeout)
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError) as e:
            raise Closed() from e

    def send_message(self, msg_id, payload=b""):
        self.send(message(msg_id, payload))

    def _recv(self, timeout):
        """Whatever arrives within timeout (b"" for nothing); raises Closed at its end."""
        self.sock.settimeout(max(timeout, 0.001))
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return b""
        except ConnectionResetError as e:
            raise Closed() from e
        if not data:
            raise Closed()
        return data

    def fill_raw(self, count, deadline):
        """Receives until count undeciphered bytes are there."""
        while len(self.raw) < count:
            if time.monotonic() >= deadline:
                raise TimeoutError("the other side sent too little in time")
            self.raw += self._recv(deadline - time.monotonic())

    def _take(self, count):
        chunk, self.raw = self.raw[:count], self.raw[count:]
        self.pending += self.decryptor.crypt(chunk) if self.decryptor else chunk

    def read_exact(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        if len(self.pending) < count:
            self.fill_raw(count - len(self.pending), deadline)
            self._take(count - len(self.pending))
        out, self.pending = self.pending[:count], self.pending[count:]
        return out

    def read_messages(self, timeout=0.5, limit=1 << 20):
        """The messages that arrive within timeout, as (id, payload) (id None for a
        keep-alive); up to limit bytes of them."""
        out = []
        deadline = time.monotonic() + timeout
        taken = 0
        while taken < limit:
            self._take(len(self.raw))
            while len(self.pending) >= 4:
                length = int.from_bytes(self.pending[:4], "big")
                if len(self.pending) < 4 + length:
                    break
                body = self.pending[4:4 + length]
                self.pending = self.pending[4 + length:]
                taken += 4 + length
                out.append((body[0], body[1:]) if body else (None, b""))
            if time.monotonic() >= deadline:
                break
            self.raw += self._recv(deadline - time.monotonic())
        return out

    def wait_closed(self, timeout):
        """Reads and ignores what comes until the other side closes: the seconds that took, or
        None when it still holds the connection after timeout."""
        start = time.monotonic()
        deadline = start + timeout
        try:
            while time.monotonic() < deadline:
                self._recv(deadline - time.monotonic())
        except Closed:
            return time.monotonic() - start
        return None

    def flood(self, data, seconds):
        """Sends data over and over for seconds, never reading what comes back (a peer that
        does not read its answers): the seconds until the other side closed, or None."""
        start = time.monotonic()
        out = b""
        self.sock.setblocking(False)
        try:
            while time.monotonic() - start < seconds:
                if len(out) < len(data) + 65536:
                    out += self.encryptor.crypt(data) if self.encryptor else data
                try:
                    out = out[self.sock.send(out):]
                except BlockingIOError:
                    select.select([], [self.sock], [], 0.05)
                except (BrokenPipeError, ConnectionResetError):
                    return time.monotonic() - start
        finally:
            self.sock.setblocking(True)
        return None

    def close(self):
        self.sock.close()

    # --- the BitTorrent handshake

    def send_handshake(self, info_hash, peer_id=None, reserved=RESERVED):
        self.send(handshake_bytes(info_hash, peer_id, reserved))

    def read_handshake(self, timeout=5.0):
        self.remote = Handshake(self.read_exact(68, timeout))
        return self.remote


def handshake_bytes(info_hash, peer_id=None, reserved=RESERVED):
    peer_id = peer_id or PEER_ID_PREFIX + secrets.token_bytes(12)
    return PROTOCOL + reserved + info_hash + peer_id


# ----------------------------------------------------------------------------- encryption

class ZeroSecret(Exception):
    """The shared secret begins with a zero byte."""


def _dh_keys(first_byte=None):
    """A private key and its public key; with first_byte, one whose public key begins with
    that byte (0x13 looks like the start of a plain handshake)."""
    while True:
        private = secrets.randbits(160)
        public = pow(DH_GENERATOR, private, DH_PRIME).to_bytes(KEY_BYTES, "big")
        if first_byte is None or public[0] == first_byte:
            return private, public


def _secret(private, their_public):
    return pow(int.from_bytes(their_public, "big"), private, DH_PRIME).to_bytes(KEY_BYTES, "big")


def _pad():
    return secrets.token_bytes(secrets.randbelow(MAX_PAD + 1))


def _find(peer, marker, window, timeout):
    """Receives until marker shows up within window undeciphered bytes; drops it and what
    comes before it."""
    deadline = time.monotonic() + timeout
    while True:
        at = peer.raw.find(marker)
        if at >= 0:
            peer.raw = peer.raw[at + len(marker):]
            return
        if len(peer.raw) >= window:
            raise ValueError("no synchronisation marker within its window")
        peer.fill_raw(len(peer.raw) + 1, deadline)


def _selected_name(select):
    return {CRYPTO_PLAINTEXT: "plaintext", CRYPTO_RC4: "rc4"}.get(select)


def encrypt_outgoing(peer, info_hash, provide, initial_payload, timeout=5.0,
                     key_first_byte=None, zero_secret=True):
    """The initiator's side of message-stream encryption; initial_payload goes as IA. Sets
    peer.crypto to the method the other side selected. Without zero_secret, raises ZeroSecret
    before going on with a secret that begins with a zero byte."""
    private, public = _dh_keys(key_first_byte)
    peer.send(public + _pad())
    their_public = peer.read_exact(KEY_BYTES, timeout)
    secret = _secret(private, their_public)
    if secret[0] == 0 and not zero_secret:
        raise ZeroSecret()
    encryptor = RC4(sha1(b"keyA", secret, info_hash))
    decryptor = RC4(sha1(b"keyB", secret, info_hash))
    pad_c = b""
    skey_hash = bytes(a ^ b for a, b in zip(sha1(b"req2", info_hash), sha1(b"req3", secret)))
    header = (VC + provide.to_bytes(4, "big") + len(pad_c).to_bytes(2, "big") + pad_c +
              len(initial_payload).to_bytes(2, "big"))
    peer.send(sha1(b"req1", secret) + skey_hash +
              encryptor.crypt(header) + encryptor.crypt(initial_payload))
    # PadB, then VC enciphered by the other side's stream.
    _find(peer, decryptor.crypt(VC), MAX_PAD + len(VC), timeout)
    peer.decryptor = decryptor
    select = int.from_bytes(peer.read_exact(4, timeout), "big")
    pad_d = int.from_bytes(peer.read_exact(2, timeout), "big")
    if pad_d > MAX_PAD:
        raise ValueError(f"PadD of {pad_d} bytes")
    peer.read_exact(pad_d, timeout)
    if select not in (CRYPTO_PLAINTEXT, CRYPTO_RC4) or not select & provide:
        raise ValueError(f"crypto_select {select:#x} for an offer of {provide:#x}")
    if select == CRYPTO_RC4:
        peer.encryptor = encryptor
    else:
        peer.decryptor = None
    peer.crypto = _selected_name(select)


def encrypt_incoming(peer, info_hashes, accept, timeout=5.0):
    """The receiver's side. Returns the info hash the initiator asked for, with its initial
    payload (deciphered) left in peer.pending."""
    their_public = peer.read_exact(KEY_BYTES, timeout)
    private, public = _dh_keys()
    peer.send(public + _pad())
    secret = _secret(private, their_public)
    _find(peer, sha1(b"req1", secret), MAX_PAD + 20, timeout)
    skey_hash = peer.read_exact(20, timeout)
    req3 = sha1(b"req3", secret)
    found = [h for h in info_hashes
             if bytes(a ^ b for a, b in zip(sha1(b"req2", h), req3)) == skey_hash]
    if not found:
        raise ValueError("the initiator asked for a torrent we do not have")
    info_hash = found[0]
    decryptor = RC4(sha1(b"keyA", secret, info_hash))
    encryptor = RC4(sha1(b"keyB", secret, info_hash))
    peer.decryptor = decryptor
    if peer.read_exact(8, timeout) != VC:
        raise ValueError("wrong verification constant")
    provide = int.from_bytes(peer.read_exact(4, timeout), "big")
    pad_c = int.from_bytes(peer.read_exact(2, timeout), "big")
    if pad_c > MAX_PAD:
        raise ValueError(f"PadC of {pad_c} bytes")
    peer.read_exact(pad_c, timeout)
    ia_length = int.from_bytes(peer.read_exact(2, timeout), "big")
    initial_payload = peer.read_exact(ia_length, timeout)
    select = CRYPTO_RC4 if provide & accept & CRYPTO_RC4 else provide & accept & CRYPTO_PLAINTEXT
    if not select:
        raise ValueError(f"no method of {provide:#x} is acceptable")
    peer.send(encryptor.crypt(VC + select.to_bytes(4, "big") + (0).to_bytes(2, "big")))
    if select == CRYPTO_RC4:
        peer.encryptor = encryptor
    else:
        peer.decryptor = None  # what follows IA comes as it is
    peer.pending = initial_payload + peer.pending
    peer.crypto = _selected_name(select)
    return info_hash


# ----------------------------------------------------------------------------- connecting

def connect(address, port, info_hash, crypto="plain", peer_id=None, reserved=RESERVED,
            timeout=5.0, key_first_byte=None, zero_secret=False, source=None, rcvbuf=None):
    """Connects and handshakes: crypto "plain" (no encryption), or the methods offered in an
    encrypted handshake: "plaintext", "rc4" or "both" (key_first_byte: the first byte our
    public key must have). Returns the Peer with .remote the other side's handshake; raises
    Closed when it hangs up first. source: the local address to connect from; rcvbuf: a
    receive buffer size in bytes (small, so that a peer that does not read soon stops the
    other side's sending).

    python3-libtorrent hangs up on a shared secret that begins with a zero byte (about one
    handshake in 256): unless zero_secret, such a handshake starts over with a new key."""
    ours = handshake_bytes(info_hash, peer_id, reserved)
    for _ in range(8):
        peer = Peer(_dial(address, port, timeout, source, rcvbuf))
        try:
            if crypto == "plain":
                peer.send(ours)
            else:
                encrypt_outgoing(peer, info_hash, CRYPTO_PROVIDE[crypto], ours, timeout,
                                 key_first_byte, zero_secret)
            peer.read_handshake(timeout)
            return peer
        except ZeroSecret:
            peer.close()
    raise RuntimeError("eight shared secrets in a row began with a zero byte")


def _dial(address, port, timeout, source=None, rcvbuf=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if rcvbuf is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if source is not None:
            sock.bind((source, 0))
        sock.settimeout(timeout)
        sock.connect((address, port))
    except OSError:
        sock.close()
        raise
    return sock


def listen(address, port):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, port))
    server.listen(16)
    return server


def accept(server, info_hashes, accept_crypto="both", peer_id=None, timeout=10.0):
    """Takes one incoming connection and answers its handshake, plain or encrypted (the
    methods of accept_crypto). Returns the Peer with .remote set."""
    server.settimeout(timeout)
    sock, _ = server.accept()
    return accept_socket(sock, info_hashes, accept_crypto, peer_id, timeout)


def accept_socket(sock, info_hashes, accept_crypto="both", peer_id=None, timeout=10.0):
    """Answers the handshake on a connection taken from a listening socket."""
    sock.settimeout(timeout)
    peer = Peer(sock)
    peer.fill_raw(len(PROTOCOL), time.monotonic() + timeout)
    info_hash = None
    if peer.raw[:len(PROTOCOL)] != PROTOCOL:
        info_hash = encrypt_incoming(peer, info_hashes, CRYPTO_PROVIDE[accept_crypto], timeout)
    remote = peer.read_handshake(timeout)
    if remote.info_hash not in info_hashes or (info_hash and remote.info_hash != info_hash):
        raise ValueError("handshake for a torrent we do not have")
    peer.send_handshake(remote.info_hash, peer_id)
    return peer


# ----------------------------------------------------------------------------- a corrupt seed

class CorruptSeed:
    """Serves a torrent's data (one file, read whole) as a seed that has every piece, but sends
    wrong bytes in the first block it serves of each of the first `bad` pieces it is asked
    for, once each, so that exactly those pieces fail their check when they are complete.
    say(doc) reports what it does ("corrupted" with the piece)."""

    def __init__(self, data_path, piece_length, bad, say):
        with open(data_path, "rb") as f:
            self.data = f.read()
        self.piece_length = piece_length
        self.piece_count = (len(self.data) + piece_length - 1) // piece_length
        self.bad = bad
        self.corrupted = []
        self.say = say
        self.lock = threading.Lock()

    def block(self, index, offset, length):
        """The bytes that answer a request, or None for one outside the data."""
        start = index * self.piece_length + offset
        if (index >= self.piece_count or not 0 < length <= 1 << 17 or
                offset + length > self.piece_length or start + length > len(self.data)):
            return None
        data = self.data[start:start + length]
        with self.lock:
            if index in self.corrupted or len(self.corrupted) >= self.bad:
                return data
            self.corrupted.append(index)
        self.say({"event": "corrupted", "piece": index})
        return bytes(b ^ 0xFF for b in data)

    def have_set(self, peer):
        if peer.remote.reserved[7] & 0x04 and RESERVED[7] & 0x04:
            peer.send_message(HAVE_ALL)
            return
        bits = bytearray((self.piece_count + 7) // 8)
        for i in range(self.piece_count):
            bits[i // 8] |= 0x80 >> (i % 8)
        peer.send_message(BITFIELD, bytes(bits))

    def serve(self, peer):
        """Answers one connection until the other side ends it: unchokes whoever is
        interested and answers every request. Returns the number of blocks sent."""
        sent = 0
        try:
            self.have_set(peer)
            while True:
                for msg_id, payload in peer.read_messages(0.2):
                    if msg_id == INTERESTED:
                        peer.send_message(UNCHOKE)
                    elif msg_id == REQUEST and len(payload) == 12:
                        index, offset, length = (int.from_bytes(payload[i:i + 4], "big")
                                                 for i in (0, 4, 8))
                        data = self.block(index, offset, length)
                        if data is not None:
                            peer.send_message(PIECE, payload[:8] + data)
                            sent += 1
        except Closed:
            return sent


def run_seed(args, say):
    """The seed mode of the command line: serves every connection it takes; with --reconnect,
    once the first one has ended, it dials that address again and again until --timeout."""
    seed = CorruptSeed(args.data, args.piece_length, args.bad_pieces, say)
    info_hash = bytes.fromhex(args.info_hash)
    host, port = args.where.rsplit(":", 1)
    server = listen(host, int(port))
    first_ended = threading.Event()
    say({"listening": True})

    def take_connections():
        while True:
            try:
                sock, address = server.accept()
            except OSError:
                return
            say({"event": "incoming", "from": address[0]})
            threading.Thread(target=answer, args=(sock,), daemon=True).start()

    def answer(sock):
        started = time.monotonic()
        try:
            peer = accept_socket(sock, [info_hash], "both", timeout=10.0)
            blocks = seed.serve(peer)
        except (Closed, TimeoutError, ValueError, OSError) as e:
            say({"event": "closed", "error": f"{type(e).__name__}: {e}"})
        else:
            say({"event": "closed", "blocks": blocks, "crypto": peer.crypto,
                 "after": round(time.monotonic() - started, 3)})
        finally:
            sock.close()
            first_ended.set()

    threading.Thread(target=take_connections, daemon=True).start()
    deadline = time.monotonic() + args.timeout
    if args.reconnect:
        first_ended.wait(args.timeout)
        to_host, to_port = args.reconnect.rsplit(":", 1)
        while time.monotonic() < deadline:
            say(reconnect_once(seed, to_host, int(to_port), info_hash))
            time.sleep(args.reconnect_every)
    time.sleep(max(0.0, deadline - time.monotonic()))
    server.close()


def reconnect_once(seed, host, port, info_hash):
    """One more try of a peer that was sent away: whether the other side answered the
    handshake, how long it kept the connection and how many blocks it asked for."""
    started = time.monotonic()
    out = {"event": "reconnect", "handshake": False, "blocks": 0}
    try:
        peer = connect(host, port, info_hash, "plain", timeout=5.0)
    except (Closed, TimeoutError, ValueError, OSError) as e:
        out["error"] = f"{type(e).__name__}: {e}"
    else:
        out["handshake"] = True
        out["blocks"] = seed.serve(peer)
        peer.close()
    out["lasted"] = round(time.monotonic() - started, 3)
    return out


# ----------------------------------------------------------------------------- command line

def run_steps(peer, steps):
    """Runs the steps; the seconds a flood ran until the other side closed (None: it did not
    close during one)."""
    for step in steps:
        kind = step[0]
        if kind == "flood":
            closed = peer.flood(bytes.fromhex(step[1]), float(step[2]))
            if closed is not None:
                return closed
        elif kind == "raw":
            peer.send(bytes.fromhex(step[1]))
        elif kind == "message":
            peer.send_message(int(step[1]), bytes.fromhex(step[2] if len(step) > 2 else ""))
        elif kind == "sleep":
            time.sleep(float(step[1]))
        else:
            raise ValueError(f"unknown step {step!r}")


def report(peer, steps, wait_close):
    out = {"peer_id": peer.remote.peer_id.hex(), "reserved": peer.remote.reserved.hex(),
           "crypto": peer.crypto}
    try:
        flooded = run_steps(peer, steps)
        out["closed_after"] = flooded if flooded is not None else peer.wait_closed(wait_close)
    except Closed:
        out["closed_after"] = 0.0
    return out


def main(argv):
    parser = argparse.ArgumentParser(prog="evilpeer.py")
    parser.add_argument("mode", choices=["connect", "accept", "seed"])
    parser.add_argument("where", help="ADDR:PORT to connect to or listen on")
    parser.add_argument("--info-hash", required=True, help="hex")
    parser.add_argument("--crypto", default="plain", choices=["plain", *CRYPTO_PROVIDE])
    parser.add_argument("--steps", default="[]", help="JSON list of steps")
    parser.add_argument("--reserved", default=RESERVED.hex(), help="hex, 8 bytes")
    parser.add_argument("--key-first-byte", type=lambda v: int(v, 0), default=None,
                        help="the first byte of our public key, e.g. 0x13")
    parser.add_argument("--zero-secret", action="store_true",
                        help="go on with a shared secret that begins with a zero byte")
    parser.add_argument("--wait-close", type=float, default=0.0)
    parser.add_argument("--timeout", type=float, default=10.0)
    parser.add_argument("--tries", type=int, default=1, help="accept: connections to take")
    parser.add_argument("--data", help="seed: the torrent's one file")
    parser.add_argument("--piece-length", type=int, default=0, help="seed: bytes")
    parser.add_argument("--bad-pieces", type=int, default=5, help="seed: pieces to corrupt")
    parser.add_argument("--reconnect", help="seed: ADDR:PORT to dial again once sent away")
    parser.add_argument("--reconnect-every", type=float, default=0.5, help="seed: seconds")
    args = parser.parse_args(argv)
    if args.mode == "seed":
        if not args.data or args.piece_length <= 0:
            parser.error("seed needs --data and --piece-length")
        lock = threading.Lock()

        def say(doc):
            with lock:
                print(json.dumps(doc), flush=True)

        run_seed(args, say)
        return 0
    host, port = args.where.rsplit(":", 1)
    info_hash = bytes.fromhex(args.info_hash)
    steps = json.loads(args.steps)
    failures = (Closed, TimeoutError, ValueError, OSError, RuntimeError)
    try:
        if args.mode == "connect":
            peer = connect(host, int(port), info_hash, args.crypto,
                           reserved=bytes.fromhex(args.reserved), timeout=args.timeout,
                           key_first_byte=args.key_first_byte, zero_secret=args.zero_secret)
        else:
            peer = accept_tries(host, int(port), info_hash, args, failures)
        out = report(peer, steps, args.wait_close)
        peer.close()
    except failures as e:
        out = {"error": f"{type(e).__name__}: {e}"}
    print(json.dumps(out), flush=True)
    return 0 if "error" not in out else 1


def accept_tries(host, port, info_hash, args, failures):
    """Accepts up to args.tries connections until one handshake succeeds, printing an error
    line for each that fails (a dialer that hangs up on a secret with a leading zero byte
    may be asked to dial again)."""
    server = listen(host, port)
    print(json.dumps({"listening": True}), flush=True)
    try:
        for attempt in range(args.tries):
            try:
                # "plain" accepts either: a plain handshake is always taken.
                return accept(server, [info_hash],
                              "both" if args.crypto == "plain" else args.crypto,
                              timeout=args.timeout)
            except failures as e:
                if attempt + 1 == args.tries:
                    raise
                print(json.dumps({"error": f"{type(e).__name__}: {e}", "again": True}),
                      flush=True)
    finally:
        server.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
