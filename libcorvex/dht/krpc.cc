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
    bool ok = true;

    Writer(char* b, int s) : buf(b), size(s) {}

    void raw(const void* p, int n) {
        if (!ok || n < 0 || n > size - len) {
            ok = false;
            return;
        }
        if (n > 0)
            memcpy(buf + len, p, static_cast<size_t>(n));
        len += n;
    }
    void text(const char* s) { raw(s, static_cast<int>(strlen(s))); }
    void format(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (!ok)
            return;
        char piece[64];
        va_list args;
        va_start(args, fmt);
        const int n = vsnprintf(piece, sizeof(piece), fmt, args);
        va_end(args);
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
    int finish() {
        if (ok)
            return len;
        errno = ENOSPC;
        return -1;
    }
};

void opening(Writer* w, const char* kind, const unsigned char* myid) {
    w->text(kind);
    w->text("d2:id20:");
    w->raw(myid, 20);
}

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
    const char end[] = {'1', ':', 'y', '1', ':', kind, 'e'};
    w->raw(end, sizeof(end));
}

void query(Writer* w, const char* method, const unsigned char* tid, int tid_len,
           const unsigned char* v) {
    w->text("e1:q");
    w->string(method, static_cast<int>(strlen(method)));
    closing(w, tid, tid_len, v, 'q');
}

// ---- reading -----------------------------------------------------------------------------------

struct Reader {
    const unsigned char* buf;
    int len;

    // Where the pattern ends, or -1 when the datagram does not hold it.
    int after(const char* pattern) const {
        const size_t n = strlen(pattern);
        const void* at = memmem(buf, static_cast<size_t>(len), pattern, n);
        if (at == nullptr)
            return -1;
        return static_cast<int>(static_cast<const unsigned char*>(at) - buf) + static_cast<int>(n);
    }
    // A decimal number of at most 9 digits at *pos, followed by stop; -1 when there is none.
    long number(int* pos, char stop) const {
        long value = 0;
        int digits = 0;
        int i = *pos;
        while (i < len && buf[i] >= '0' && buf[i] <= '9' && digits < 9) {
            value = value * 10 + (buf[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0 || i >= len || buf[i] != stop)
            return -1;
        *pos = i + 1;
        return value;
    }
};

// A fixed 20-byte field; false when the message is cut short inside it.
bool fixed20(const Reader& r, const char* pattern, unsigned char* out) {
    const int at = r.after(pattern);
    if (at < 0)
        return true;
    if (at + 20 > r.len) {
        debugf("Truncated message.\n");
        return false;
    }
    memcpy(out, r.buf + at, 20);
    return true;
}

// A string field whose length is below limit (and at least 1); false when its bytes run past
// the end of the message.
bool lengthField(const Reader& r, const char* pattern, int limit, unsigned char* out,
                 int* out_len) {
    int at = r.after(pattern);
    if (at < 0)
        return true;
    const long n = r.number(&at, ':');
    if (n < 1 || n >= limit)
        return true;
    if (at + n > r.len) {
        debugf("Truncated message.\n");
        return false;
    }
    memcpy(out, r.buf + at, static_cast<size_t>(n));
    *out_len = static_cast<int>(n);
    return true;
}

bool readValues(const Reader& r, dht_message* m) {
    int at = r.after("6:valuesl");
    if (at < 0)
        return true;
    while (at < r.len && r.buf[at] >= '0' && r.buf[at] <= '9') {
        const long n = r.number(&at, ':');
        if (n < 0 || at + n > r.len) {
            debugf("Truncated message.\n");
            return false;
        }
        if (n == 6 && m->values_len + 6 <= DHT_MAX_VALUES) {
            memcpy(m->values + m->values_len, r.buf + at, 6);
            m->values_len += 6;
        } else if (n == 18 && m->values6_len + 18 <= DHT_MAX_VALUES) {
            memcpy(m->values6 + m->values6_len, r.buf + at, 18);
            m->values6_len += 18;
        } else if (n != 6 && n != 18) {
            debugf("Received weird value -- %d bytes.\n", static_cast<int>(n));
        }
        at += static_cast<int>(n);
    }
    if (at >= r.len || r.buf[at] != 'e')
        debugf("eek... unexpected end for values.\n");
    return true;
}

void readWant(const Reader& r, dht_message* m) {
    int at = r.after("4:wantl");
    if (at < 0)
        return;
    m->want = 0;
    while (at + 2 < r.len && r.buf[at] >= '0' && r.buf[at] <= '9' && r.buf[at + 1] == ':') {
        const int n = r.buf[at] - '0';
        if (at + 2 + n > r.len)
            break;
        if (n == 2 && memcmp(r.buf + at + 2, "n4", 2) == 0)
            m->want |= WANT4;
        else if (n == 2 && memcmp(r.buf + at + 2, "n6", 2) == 0)
            m->want |= WANT6;
        else
            debugf("eek... unexpected want flag (%c)\n", r.buf[at]);
        at += 2 + n;
    }
}

int kindOf(const Reader& r) {
    if (r.after("1:y1:r") >= 0)
        return REPLY;
    if (r.after("1:y1:e") >= 0)
        return ERROR;
    if (r.after("1:y1:q") < 0)
        return -1;
    if (r.after("1:q4:ping") >= 0)
        return PING;
    if (r.after("1:q9:find_node") >= 0)
        return FIND_NODE;
    if (r.after("1:q9:get_peers") >= 0)
        return GET_PEERS;
    if (r.after("1:q13:announce_peer") >= 0)
        return ANNOUNCE_PEER;
    return -1;
}

}  // namespace

int parse_message(const unsigned char* buf, int buflen, dht_message* m) {
    memset(m, 0, sizeof(*m));
    m->want = -1;
    if (buf == nullptr || buflen < 0 || buf[buflen] != '\0') {
        debugf("Eek!  parse_message with unterminated buffer.\n");
        return -1;
    }
    const Reader r{buf, buflen};
    if (!lengthField(r, "1:t", DHT_MAX_TID, m->tid, &m->tid_len) || !fixed20(r, "2:id20:", m->id) ||
        !fixed20(r, "9:info_hash20:", m->info_hash) || !fixed20(r, "6:target20:", m->target) ||
        !lengthField(r, "5:token", DHT_MAX_TOKEN, m->token, &m->token_len) ||
        !lengthField(r, "5:nodes", DHT_MAX_NODES, m->nodes, &m->nodes_len) ||
        !lengthField(r, "6:nodes6", DHT_MAX_NODES6, m->nodes6, &m->nodes6_len) || !readValues(r, m))
        return -1;
    int at = r.after("porti");
    if (at >= 0) {
        const long port = r.number(&at, 'e');
        if (port > 0 && port < 0x10000)
            m->port = static_cast<unsigned short>(port);
    }
    readWant(r, m);
    return kindOf(r);
}

int krpc_ping(char* buf, int size, const unsigned char* myid, const unsigned char* tid, int tid_len,
              const unsigned char* v) {
    Writer w(buf, size);
    opening(&w, "d1:a", myid);
    query(&w, "ping", tid, tid_len, v);
    return w.finish();
}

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
    w.format("4:porti%ue5:token", port);
    w.string(token, token_len);
    query(&w, "announce_peer", tid, tid_len, v);
    return w.finish();
}

int krpc_nodes_reply(char* buf, int size, const unsigned char* myid, const unsigned char* nodes,
                     int nodes_len, const unsigned char* nodes6, int nodes6_len,
                     const unsigned char* token, int token_len, const dht_peer_value* peers,
                     int npeers, const unsigned char* tid, int tid_len, const unsigned char* v) {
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
            w.format("%d:", peers[i].len + 2);
            w.raw(peers[i].ip, peers[i].len);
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
    w.format("d1:eli%de", code);
    w.string(text, text_len);
    w.text("e");
    closing(&w, tid, tid_len, v, 'e');
    return w.finish();
}

void make_tid(unsigned char* tid_return, const char* prefix, unsigned short seqno) {
    tid_return[0] = static_cast<unsigned char>(prefix[0]);
    tid_return[1] = static_cast<unsigned char>(prefix[1]);
    memcpy(tid_return + 2, &seqno, 2);
}

bool tid_match(const unsigned char* tid, const char* prefix, unsigned short* seqno_return) {
    if (tid[0] != (prefix[0] & 0xFF) || tid[1] != (prefix[1] & 0xFF))
        return false;
    if (seqno_return != nullptr)
        memcpy(seqno_return, tid + 2, 2);
    return true;
}
