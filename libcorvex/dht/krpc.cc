/*
 * Turns the node's DHT messages into bencoded datagrams and received datagrams back into a
 * dht_message. Each builder runs a Writer over the caller's buffer: opening starts the message and
 * its inner dictionary, the builder adds its keys, and closing appends the transaction id, version
 * and kind. Parsing goes the other way in two passes, first over the outer dictionary to learn the
 * kind and where the body lies, then over that body to fill the fields. Nothing is allocated and
 * no state outlives a call. Builders return the length or -1 with ENOSPC, the parser a message
 * kind or -1.
 */
#include "libcorvex/dht/krpc.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "libcorvex/dht/dht.h"

namespace {

// Appends to a fixed buffer; once something did not fit, everything after is refused too.
struct Writer {
    char* buf;
    int size;
    int len = 0;
    // Once false it stays false, so a short piece cannot land after a long one that was refused
    // and leave a gap inside the message. Builders can therefore append without checking and ask
    // finish once.
    bool ok = true;

    Writer(char* b, int s) : buf(b), size(s) {}

    void raw(const void* p, int n) {
        // Compares with the room left rather than adding n to len, which could overflow. With size
        // 10 and len 8, two bytes still fit and three are refused. A negative length fails the
        // whole message.
        if (!ok || n < 0 || n > size - len) {
            ok = false;
            return;
        }
        // A zero length may come with a null pointer, which memcpy must not be given.
        if (n > 0)
            memcpy(buf + len, p, static_cast<size_t>(n));
        len += n;
    }
    void text(const char* s) { raw(s, static_cast<int>(strlen(s))); }
    void format(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (!ok)
            return;
        // Holds one formatted piece, not the message; longer data goes through raw or string.
        char piece[64];
        va_list args;
        va_start(args, fmt);
        const int n = vsnprintf(piece, sizeof(piece), fmt, args);
        va_end(args);
        // vsnprintf returns the length it needed, so 64 or more means the piece was cut. Sending
        // it cut would corrupt the bencoding, so the message is refused.
        if (n < 0 || n >= static_cast<int>(sizeof(piece))) {
            ok = false;
            return;
        }
        raw(piece, n);
    }
    // A bencoded string: "%d:" and the bytes.
    void string(const void* p, int n) {
        format("%d:", n);
        raw(p, n);
    }
    // The length of the message, which gets no terminating zero. After a failure the buffer may
    // hold the beginning of a message that must not be sent.
    int finish() {
        if (ok)
            return len;
        errno = ENOSPC;
        return -1;
    }
};

// Opens two dictionaries, the message and its body: kind "d1:a" gives "d1:ad2:id20:" and the id.
// Both are left open; the body's "e" comes from query or the builder, the message's from closing.
// Bencode wants keys in sorted order, so whatever a builder adds next must sort after "id".
void opening(Writer* w, const char* kind, const unsigned char* myid) {
    w->text(kind);
    w->text("d2:id20:");
    w->raw(myid, 20);
}

// Zero or a negative value leaves the key out altogether. Both flags give "4:wantl2:n42:n6e".
void want(Writer* w, int want) {
    if (want <= 0)
        return;
    w->text("4:wantl");
    if (want & WANT4)
        w->text("2:n4");
    if (want & WANT6)
        w->text("2:n6");
    w->text("e");
}

// "1:t" with the transaction id, the version when there is one, and the message kind.
void closing(Writer* w, const unsigned char* tid, int tid_len, const unsigned char* v, char kind) {
    w->text("1:t");
    w->string(tid, tid_len);
    if (v != nullptr) {
        w->text("1:v4:");
        w->raw(v, 4);
    }
    // An array rather than a string literal, so that kind can be put in and sizeof counts exactly
    // seven bytes with no terminator. The last 'e' ends the message dictionary.
    const char end[] = {'1', ':', 'y', '1', ':', kind, 'e'};
    w->raw(end, sizeof(end));
}

// Its first "e" ends the arguments that opening began, so arguments have to be written before this
// call. For ping the result goes on as "e1:q4:ping1:t".
void query(Writer* w, const char* method, const unsigned char* tid, int tid_len,
           const unsigned char* v) {
    w->text("e1:q");
    w->string(method, static_cast<int>(strlen(method)));
    closing(w, tid, tid_len, v, 'q');
}

// ---- reading -----------------------------------------------------------------------------------

// Reads the datagram as bencode without building a tree: a field is the value of its key in the
// dictionary where the protocol puts it, never a byte pattern found anywhere (a key such as
// "implied_port" ends in the bytes of "port").
struct Reader {
    const unsigned char* buf;
    int len;
    // Set when a string claims more bytes than the datagram has left, and never cleared, so
    // parse_message can tell a cut message from other malformed input in the debug output.
    bool truncated = false;

    // Bounds the recursion of skip, so a datagram made of nothing but "l" bytes cannot exhaust the
    // stack.
    static constexpr int kMaxDepth = 16;

    bool digit(int i) const { return i < len && buf[i] >= '0' && buf[i] <= '9'; }

    // A string at pos: its length, with *body where its bytes begin; -1 when none is there.
    long string(int pos, int* body) {
        // At most nine digits are taken, so n stays below 1,000,000,000 and fits a 32-bit long as
        // well as the casts to int made by callers. For "12:" at pos, n is 12 and *body is pos +
        // 3.
        long n = 0;
        int i = pos;
        while (digit(i)) {
            if (i - pos >= 9) {  // longer than any datagram
                truncated = true;
                return -1;
            }
            n = n * 10 + (buf[i] - '0');
            ++i;
        }
        if (i == pos || i >= len || buf[i] != ':')
            return -1;
        // Measured against the bytes after the colon, so a returned length guarantees that the
        // whole string lies inside the buffer. Callers copy from *body without another bounds
        // check.
        if (n > len - (i + 1)) {
            truncated = true;
            return -1;
        }
        *body = i + 1;
        return n;
    }
    // An integer at pos: true with its value (saturated far out of any range we accept) and the
    // position after it.
    bool integer(int pos, long long* value, int* next) const {
        if (pos >= len || buf[pos] != 'i')
            return false;
        int i = pos + 1;
        const bool negative = i < len && buf[i] == '-';
        if (negative)
            ++i;
        const int first = i;
        long long v = 0;
        while (digit(i)) {
            // Once v has reached 10^12 further digits are passed over but not added, so v cannot
            // overflow and stays above the port range however long the number is.
            if (v < 1000000000000LL)
                v = v * 10 + (buf[i] - '0');
            ++i;
        }
        if (i == first || i >= len || buf[i] != 'e')
            return false;
        *value = negative ? -v : v;
        *next = i + 1;
        return true;
    }
    // Where the value at pos ends; -1 when it is malformed.
    int skip(int pos, int depth) {
        if (pos >= len || depth > kMaxDepth)
            return -1;
        if (buf[pos] == 'i') {
            long long v = 0;
            int next = -1;
            return integer(pos, &v, &next) ? next : -1;
        }
        if (buf[pos] == 'l' || buf[pos] == 'd') {
            const bool dict = buf[pos] == 'd';
            int i = pos + 1;
            while (i < len && buf[i] != 'e') {
                if (dict) {
                    int body = 0;
                    const long n = string(i, &body);
                    if (n < 0)
                        return -1;
                    i = body + static_cast<int>(n);
                }
                // A dictionary that ends right after a key brings i to len, and the recursive call
                // then returns -1.
                i = skip(i, depth + 1);
                if (i < 0)
                    return -1;
            }
            return i < len ? i + 1 : -1;
        }
        int body = 0;
        const long n = string(pos, &body);
        return n < 0 ? -1 : body + static_cast<int>(n);
    }
    // Calls visit(key, key length, value position) for each entry of the dictionary at pos;
    // false when it is no well-formed dictionary.
    template <typename Visit>
    bool entries(int pos, Visit visit) {
        if (pos >= len || buf[pos] != 'd')
            return false;
        int i = pos + 1;
        while (i < len && buf[i] != 'e') {
            int key = 0;
            const long n = string(i, &key);
            if (n < 0)
                return false;
            const int value = key + static_cast<int>(n);
            // The visitor runs before the value has been checked, so it must do its own bounds and
            // type checks, and what it stored counts only if entries returns true in the end. Key
            // order and duplicates are not checked: a repeated key is visited again.
            visit(reinterpret_cast<const char*>(buf + key), static_cast<int>(n), value);
            i = skip(value, 1);
            if (i < 0)
                return false;
        }
        // Reaching len means the closing 'e' was absent. Bytes after that 'e' are not looked at.
        return i < len;
    }
};

// Keys in the datagram have no terminator, so the length is compared first. This also keeps
// "nodes" apart from "nodes6".
bool isKey(const char* key, int key_len, const char* name) {
    return static_cast<size_t>(key_len) == strlen(name) && memcmp(key, name, strlen(name)) == 0;
}

// A string value whose length is at least 1 and below limit; anything else leaves the field
// empty.
void stringField(Reader* r, int pos, int limit, unsigned char* out, int* out_len) {
    int body = 0;
    const long n = r->string(pos, &body);
    // The limit itself is refused, so a field takes at most limit - 1 bytes. The caller's out and
    // *out_len stay untouched then.
    if (n < 1 || n >= limit)
        return;
    memcpy(out, r->buf + body, static_cast<size_t>(n));
    *out_len = static_cast<int>(n);
}

// A 20-byte id; any other value leaves it all zero.
void idField(Reader* r, int pos, unsigned char* out) {
    int body = 0;
    if (r->string(pos, &body) == 20)
        memcpy(out, r->buf + body, 20);
}

void valuesField(Reader* r, int pos, dht_message* m) {
    if (pos >= r->len || r->buf[pos] != 'l')
        return;
    int i = pos + 1;
    while (i < r->len && r->buf[i] != 'e') {
        int body = 0;
        const long n = r->string(i, &body);
        if (n < 0) {
            debugf("eek... unexpected end for values.\n");
            return;
        }
        // One list may mix both families, told apart by length alone: 4 address bytes and a port
        // make 6, 16 and a port make 18. Peers beyond DHT_MAX_VALUES are dropped silently and the
        // rest of the list is still walked.
        if (n == 6 && m->values_len + 6 <= DHT_MAX_VALUES) {
            memcpy(m->values + m->values_len, r->buf + body, 6);
            m->values_len += 6;
        } else if (n == 18 && m->values6_len + 18 <= DHT_MAX_VALUES) {
            memcpy(m->values6 + m->values6_len, r->buf + body, 18);
            m->values6_len += 18;
        } else if (n != 6 && n != 18) {
            debugf("Received weird value -- %d bytes.\n", static_cast<int>(n));
        }
        i = body + static_cast<int>(n);
    }
}

void wantField(Reader* r, int pos, dht_message* m) {
    if (pos >= r->len || r->buf[pos] != 'l')
        return;
    // From here 0 means a list without a known flag, distinct from the -1 that parse_message sets
    // for a message with no "want" list.
    m->want = 0;
    int i = pos + 1;
    while (i < r->len && r->buf[i] != 'e') {
        int body = 0;
        const long n = r->string(i, &body);
        if (n < 0)
            return;
        if (n == 2 && memcmp(r->buf + body, "n4", 2) == 0)
            m->want |= WANT4;
        else if (n == 2 && memcmp(r->buf + body, "n6", 2) == 0)
            m->want |= WANT6;
        else
            debugf("eek... unexpected want flag (%c)\n", r->buf[i]);
        i = body + static_cast<int>(n);
    }
}

// A port: an integer from 1 to 65535, else 0.
unsigned short portField(const Reader& r, int pos) {
    long long v = 0;
    int next = 0;
    if (!r.integer(pos, &v, &next) || v < 1 || v > 0xFFFF)
        return 0;
    return static_cast<unsigned short>(v);
}

// The arguments of a query ("a") or the body of a reply ("r").
bool readBody(Reader* r, int pos, dht_message* m) {
    // Keys not named here are skipped, so a message with extensions still parses. Which fields a
    // given kind requires is left to the caller: an absent one keeps the zero from parse_message,
    // or -1 for want.
    return r->entries(pos, [&](const char* key, int key_len, int value) {
        if (isKey(key, key_len, "id"))
            idField(r, value, m->id);
        else if (isKey(key, key_len, "info_hash"))
            idField(r, value, m->info_hash);
        else if (isKey(key, key_len, "target"))
            idField(r, value, m->target);
        else if (isKey(key, key_len, "port"))
            m->port = portField(*r, value);
        else if (isKey(key, key_len, "implied_port")) {
            long long v = 0;
            int next = 0;
            m->implied_port = r->integer(value, &v, &next) && v != 0;
        } else if (isKey(key, key_len, "token"))
            stringField(r, value, DHT_MAX_TOKEN, m->token, &m->token_len);
        else if (isKey(key, key_len, "nodes"))
            stringField(r, value, DHT_MAX_NODES, m->nodes, &m->nodes_len);
        else if (isKey(key, key_len, "nodes6"))
            stringField(r, value, DHT_MAX_NODES6, m->nodes6, &m->nodes6_len);
        else if (isKey(key, key_len, "values"))
            valuesField(r, value, m);
        else if (isKey(key, key_len, "want"))
            wantField(r, value, m);
    });
}

// The kind from "y" (and "q" for queries): a reply wins over an error, an error over a query.
int kindOf(bool reply, bool error, bool query, const Reader& r, int method) {
    if (reply)
        return REPLY;
    if (error)
        return ERROR;
    if (!query || method < 0)
        return -1;
    int body = 0;
    // string may set truncated and so is not const; the copy lets r stay const.
    Reader copy = r;
    const long n = copy.string(method, &body);
    if (n < 0)
        return -1;
    const char* name = reinterpret_cast<const char*>(r.buf + body);
    const int name_len = static_cast<int>(n);
    if (isKey(name, name_len, "ping"))
        return PING;
    if (isKey(name, name_len, "find_node"))
        return FIND_NODE;
    if (isKey(name, name_len, "get_peers"))
        return GET_PEERS;
    if (isKey(name, name_len, "announce_peer"))
        return ANNOUNCE_PEER;
    return -1;
}

}  // namespace

int parse_message(const unsigned char* buf, int buflen, dht_message* m) {
    // Zero marks each absent field, so a caller sees a missing id as 20 zero bytes and a missing
    // token or transaction id as length 0.
    memset(m, 0, sizeof(*m));
    m->want = -1;
    // The caller's buffer must be at least buflen + 1 bytes, with a zero in the extra one.
    if (buf == nullptr || buflen < 0 || buf[buflen] != '\0') {
        debugf("Eek!  parse_message with unterminated buffer.\n");
        return -1;
    }
    Reader r{buf, buflen};
    bool reply = false, error = false, query = false;
    int method = -1, args = -1, result = -1;
    const bool wellFormed = r.entries(0, [&](const char* key, int key_len, int value) {
        if (isKey(key, key_len, "t")) {
            stringField(&r, value, DHT_MAX_TID, m->tid, &m->tid_len);
        } else if (isKey(key, key_len, "y")) {
            int at = 0;
            if (r.string(value, &at) == 1) {
                reply = reply || buf[at] == 'r';
                error = error || buf[at] == 'e';
                query = query || buf[at] == 'q';
            }
        } else if (isKey(key, key_len, "q")) {
            // Only positions are noted for "q", "a" and "r". In sorted order "y" comes after all
            // of them, so the kind is still unknown while they go by.
            method = value;
        } else if (isKey(key, key_len, "a")) {
            args = value;
        } else if (isKey(key, key_len, "r")) {
            result = value;
        }
    });
    // A reply's fields are in "r", a query's arguments in "a".
    const int body = reply ? result : args;
    // A message with no body is not refused here: it still gets its kind, with the body's fields
    // left at their defaults. The contents of an "e" error list are not read.
    if (wellFormed && body >= 0 && !readBody(&r, body, m))
        return -1;
    if (r.truncated)
        debugf("Truncated message.\n");
    // Some fields may already be filled at this point; after -1 for a malformed message they must
    // not be relied on.
    if (!wellFormed || r.truncated)
        return -1;
    return kindOf(reply, error, query, r, method);
}

int krpc_ping(char* buf, int size, const unsigned char* myid, const unsigned char* tid, int tid_len,
              const unsigned char* v) {
    Writer w(buf, size);
    opening(&w, "d1:a", myid);
    query(&w, "ping", tid, tid_len, v);
    return w.finish();
}

// A ping's answer carries nothing but our id, which is also the whole answer to an announce.
int krpc_pong(char* buf, int size, const unsigned char* myid, const unsigned char* tid, int tid_len,
              const unsigned char* v) {
    return krpc_announce_reply(buf, size, myid, tid, tid_len, v);
}

namespace {

// A query about one 20-byte key: find_node's target or get_peers' info hash.
int keyQuery(char* buf, int size, const unsigned char* myid, const char* key,
             const unsigned char* value, int wanted, const char* method, const unsigned char* tid,
             int tid_len, const unsigned char* v) {
    Writer w(buf, size);
    opening(&w, "d1:a", myid);
    // key holds the bencoded name together with the "20:" prefix of the value, so value must point
    // to exactly 20 bytes. Both "info_hash" and "target" sort before "want", which keeps the keys
    // in order.
    w.text(key);
    w.raw(value, 20);
    want(&w, wanted);
    query(&w, method, tid, tid_len, v);
    return w.finish();
}

}  // namespace

int krpc_find_node(char* buf, int size, const unsigned char* myid, const unsigned char* target,
                   int wanted, const unsigned char* tid, int tid_len, const unsigned char* v) {
    return keyQuery(buf, size, myid, "6:target20:", target, wanted, "find_node", tid, tid_len, v);
}

int krpc_get_peers(char* buf, int size, const unsigned char* myid, const unsigned char* info_hash,
                   int wanted, const unsigned char* tid, int tid_len, const unsigned char* v) {
    return keyQuery(buf, size, myid, "9:info_hash20:", info_hash, wanted, "get_peers", tid, tid_len,
                    v);
}

int krpc_announce_peer(char* buf, int size, const unsigned char* myid,
                       const unsigned char* info_hash, unsigned port, const unsigned char* token,
                       int token_len, const unsigned char* tid, int tid_len,
                       const unsigned char* v) {
    Writer w(buf, size);
    opening(&w, "d1:a", myid);
    w.text("9:info_hash20:");
    w.raw(info_hash, 20);
    // Writes the port as an integer and the next key in one piece: port 6881 gives
    // "4:porti6881e5:token", and the token string follows.
    w.format("4:porti%ue5:token", port);
    w.string(token, token_len);
    query(&w, "announce_peer", tid, tid_len, v);
    return w.finish();
}

int krpc_nodes_reply(char* buf, int size, const unsigned char* myid, const unsigned char* nodes,
                     int nodes_len, const unsigned char* nodes6, int nodes6_len,
                     const unsigned char* token, int token_len, const dht_peer_value* peers,
                     int npeers, const unsigned char* tid, int tid_len, const unsigned char* v) {
    // Empty parts are left out with their keys, so one builder serves replies with nodes, with
    // peers or with both. If the whole does not fit, the result is -1 rather than a shortened
    // list, so the caller has to limit its counts to the buffer.
    Writer w(buf, size);
    opening(&w, "d1:r", myid);
    if (nodes_len > 0) {
        w.text("5:nodes");
        w.string(nodes, nodes_len);
    }
    if (nodes6_len > 0) {
        w.text("6:nodes6");
        w.string(nodes6, nodes6_len);
    }
    if (token_len > 0) {
        w.text("5:token");
        w.string(token, token_len);
    }
    if (npeers > 0) {
        w.text("6:valuesl");
        for (int i = 0; i < npeers; ++i) {
            // The prefix counts the address and its two port bytes: "6:" for a 4-byte address,
            // "18:" for a 16-byte one.
            w.format("%d:", peers[i].len + 2);
            w.raw(peers[i].ip, peers[i].len);
            // Copied as it lies in memory, so port_n must already be in network byte order, as
            // compact peers require.
            w.raw(&peers[i].port_n, 2);
        }
        w.text("e");
    }
    w.text("e");
    closing(&w, tid, tid_len, v, 'r');
    return w.finish();
}

int krpc_announce_reply(char* buf, int size, const unsigned char* myid, const unsigned char* tid,
                        int tid_len, const unsigned char* v) {
    Writer w(buf, size);
    opening(&w, "d1:r", myid);
    w.text("e");
    closing(&w, tid, tid_len, v, 'r');
    return w.finish();
}

int krpc_error(char* buf, int size, int code, const char* text, const unsigned char* tid,
               int tid_len, const unsigned char* v) {
    Writer w(buf, size);
    const int text_len = static_cast<int>(strlen(text));
    // An error has a list in place of a body dictionary and carries no id. Code 203 with text
    // "Bad" gives "d1:eli203e3:Bade" before the transaction id.
    w.format("d1:eli%de", code);
    w.string(text, text_len);
    w.text("e");
    closing(&w, tid, tid_len, v, 'e');
    return w.finish();
}

// Fills exactly four bytes: two of prefix and two of seqno. The number keeps the host's byte
// order, which is fine because the other side only echoes the id and tid_match reads it back the
// same way.
void make_tid(unsigned char* tid_return, const char* prefix, unsigned short seqno) {
    tid_return[0] = static_cast<unsigned char>(prefix[0]);
    tid_return[1] = static_cast<unsigned char>(prefix[1]);
    memcpy(tid_return + 2, &seqno, 2);
}

// Takes no length, so the caller has to make sure that the id is four bytes long before trusting a
// match or the number. *seqno_return is written only on a match.
bool tid_match(const unsigned char* tid, const char* prefix, unsigned short* seqno_return) {
    // char may be signed, so the mask brings a prefix byte of 0x80 or more into the range of tid's
    // unsigned bytes; without it such a byte would never compare equal.
    if (tid[0] != (prefix[0] & 0xFF) || tid[1] != (prefix[1] & 0xFF))
        return false;
    if (seqno_return != nullptr)
        memcpy(seqno_return, tid + 2, 2);
    return true;
}
