#include "task-library/rpc-transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/buffer.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "libcorvex/variant-interface.h"
#include "nas/atomic-save.h"
#include "nas/owner.h"
#include "nas/process.h"
#include "nas/root.h"
#include "task-library/corvexd-interface.h"
#include "task-library/rpc-json.h"
#include "task-library/rpc-reply.h"

char* g_pszSessionId = nullptr;

namespace {

const char kPath[] = CX_RPC_PATH;
const char kHost[] = CX_RPC_HOST;
static_assert(CX_RPC_PORT == 9999, "the Host header spells the port");
const char kUserAgent[] = "Pelloran";
const char kSessionPrefix[] = CX_RPC_SESSION_HEADER ": ";
const long kTimeoutSeconds = 60;
const long kBlocklistTimeoutSeconds = 300;
// The most a reply's status line and headers may take.
const size_t kMaxHeadBytes = 64 * 1024;

// The fixed credentials in Basic form, spelled out when the program is built.
constexpr char kCredentials[] = "rpcoperator1:q7Lm2";
template <size_t N>
constexpr std::array<char, (N - 1 + 2) / 3 * 4 + 1> Base64_Of(const char (&text)[N]) {
    constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<char, (N - 1 + 2) / 3 * 4 + 1> out{};
    size_t o = 0;
    for (size_t i = 0; i < N - 1; i += 3) {
        const unsigned a = static_cast<unsigned char>(text[i]);
        const unsigned b = i + 1 < N - 1 ? static_cast<unsigned char>(text[i + 1]) : 0;
        const unsigned c = i + 2 < N - 1 ? static_cast<unsigned char>(text[i + 2]) : 0;
        const unsigned triple = a << 16 | b << 8 | c;
        out[o++] = digits[triple >> 18 & 63];
        out[o++] = digits[triple >> 12 & 63];
        out[o++] = i + 1 < N - 1 ? digits[triple >> 6 & 63] : '=';
        out[o++] = i + 2 < N - 1 ? digits[triple & 63] : '=';
    }
    return out;
}
constexpr auto kBasicToken = Base64_Of(kCredentials);

// Heap memory faulted in at once for a large reply (Cx_Rpc_Prefault_Replies): the body and the
// records made of it take about this many bytes per byte of the body (a thousand-torrent list:
// 560 KB of text, some 1.2 MB in all; a list's reply makes no tree any more); smaller replies
// are left alone, and the most faulted in is bounded.
bool g_prefaultReplies = false;
const long long kReplyHeapFactor = 3;
const long long kPrefaultMinBody = 64 * 1024;
const long long kPrefaultMaxBytes = 64LL * 1024 * 1024;

// The id last read from or written to the saved file, so an unchanged id is not written again.
std::string g_savedSessionId;

void Free_Request(cx_benc** request) {
    if (*request != nullptr) {
        cx_bencFree(*request);
        free(*request);
        *request = nullptr;
    }
}

bool Is_Header_Safe_Id(std::string_view id) {
    if (id.empty() || id.size() > CX_RPC_MAX_SESSION_ID)
        return false;
    for (const char ch : id) {
        if (ch < 0x21 || ch > 0x7e)
            return false;
    }
    return true;
}

void Store_Session_Id(std::string_view id) {
    if (!Is_Header_Safe_Id(id))
        return;
    char* copy = strndup(id.data(), id.size());
    if (copy == nullptr)
        return;
    free(g_pszSessionId);
    g_pszSessionId = copy;
}

// The saved id is only a header value: taken from a regular file of this process's user that
// no one else can write, never through a link, and only when it could be an id at all.
void Load_Saved_Session_Id() {
    g_savedSessionId.clear();
    const std::string path = Nas_Path(CX_RPC_SESSION_FILE);
    const Unique_Fd file{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    struct stat st {};
    if (file.get() < 0 || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        return;
    char text[CX_RPC_MAX_SESSION_ID + 1];
    const ssize_t got = read(file.get(), text, sizeof text);
    if (got <= 0 || got > CX_RPC_MAX_SESSION_ID)
        return;
    const std::string_view id(text, static_cast<size_t>(got));
    if (!Is_Header_Safe_Id(id))
        return;
    Store_Session_Id(id);
    g_savedSessionId.assign(id);
}

// Replaces the saved id through a new file of mode 0600 renamed over the old one. Losing it
// costs only one 409 in the next process, so nothing is synced and failures pass silently.
void Save_Session_Id() {
    if (g_pszSessionId == nullptr || g_savedSessionId == g_pszSessionId)
        return;
    const std::string path = Nas_Path(CX_RPC_SESSION_FILE);
    if (Nas_Save_File_Atomic_Mode(path.c_str(), g_pszSessionId, strlen(g_pszSessionId), 0600) == 0)
        g_savedSessionId = g_pszSessionId;
}

// Unreached: no connection was made, so nothing was sent.
enum class Outcome { Unreached, Failed, Sent, Resend, Answered };

// Whether the last submit ended without reaching the daemon (Cx_Rpc_Daemon_Unreached).
bool g_unreached = false;

// Waits until the socket is ready for events or the deadline passes: false on time-out or
// error.
bool Wait_For(int fd, short events, long long deadline_ms) {
    for (;;) {
        const long long left = deadline_ms - Nas_Monotonic_Ms();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int rc = poll(&p, 1, static_cast<int>(left > 60000 ? 60000 : left));
        if (rc > 0)
            return true;
        if (rc < 0 && errno != EINTR)
            return false;
    }
}

// A connection to the daemon's RPC port on the loopback address; -1 when refused or late.
int Connect_Daemon(long long deadline_ms) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(CX_RPC_PORT);
    int error = inet_pton(AF_INET, kHost, &to.sin_addr) == 1 ? 0 : EINVAL;
    if (error == 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        error = errno;
        if (error == EINPROGRESS && Wait_For(fd, POLLOUT, deadline_ms)) {
            socklen_t len = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
                error = errno;
        }
    }
    if (error != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool Send_All(int fd, std::string_view data, long long deadline_ms) {
    while (!data.empty()) {
        const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            data.remove_prefix(static_cast<size_t>(sent));
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!Wait_For(fd, POLLOUT, deadline_ms))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// Up to size bytes into buf: the count, 0 at the end of the stream, -1 on error or time-out.
ssize_t Receive(int fd, char* buf, size_t size, long long deadline_ms) {
    for (;;) {
        const ssize_t got = recv(fd, buf, size, 0);
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !Wait_For(fd, POLLIN, deadline_ms))
            return -1;
    }
}

// What the head of a reply says about its body.
struct Reply_Head {
    long status = 0;
    long long length = -1;  // -1: up to the end of the stream
    bool chunked = false;
    bool gzipped = false;
};

bool Header_Is(std::string_view line, std::string_view name, std::string_view* value) {
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        strncasecmp(line.data(), name.data(), name.size()) != 0)
        return false;
    std::string_view rest = line.substr(name.size() + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ' ||
                             rest.back() == '\t'))
        rest.remove_suffix(1);
    *value = rest;
    return true;
}

// Reads one header line (with its line end) to the head; the session id goes through the
// header callback as it did when libcurl delivered the lines. False for a malformed line.
bool Take_Header_Line(std::string_view line, Reply_Head* head) {
    std::string copy(line);
    Cx_Parse_Response_Header(copy.data(), 1, copy.size(), nullptr);
    std::string_view value;
    if (Header_Is(line, "Content-Length", &value)) {
        if (value.empty() || value.size() > 18 ||
            value.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        head->length = std::stoll(std::string(value));
    } else if (Header_Is(line, "Transfer-Encoding", &value)) {
        if (value.size() != 7 || strncasecmp(value.data(), "chunked", 7) != 0)
            return false;  // no other coding is asked for
        head->chunked = true;
    } else if (Header_Is(line, "Content-Encoding", &value)) {
        if (value.size() == 4 && strncasecmp(value.data(), "gzip", 4) == 0)
            head->gzipped = true;
        else if (!(value.size() == 8 && strncasecmp(value.data(), "identity", 8) == 0))
            return false;
    }
    return true;
}

// The reply's status line and headers, taken off the front of *pending (1xx heads skipped).
bool Read_Head(int fd, std::string* pending, Reply_Head* head, long long deadline_ms) {
    char buf[16384];
    for (;;) {
        const size_t end = pending->find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::string text = pending->substr(0, end + 2);
            pending->erase(0, end + 4);
            *head = Reply_Head{};
            int major = 0, minor = 0;
            if (sscanf(text.c_str(), "HTTP/%d.%d %ld", &major, &minor, &head->status) != 3 ||
                head->status < 100 || head->status > 999)
                return false;
            for (size_t pos = text.find("\r\n") + 2; pos < text.size();) {
                const size_t next = text.find("\r\n", pos) + 2;
                if (!Take_Header_Line(std::string_view(text).substr(pos, next - pos), head))
                    return false;
                pos = next;
            }
            if (head->status >= 200)
                return true;
            continue;  // an interim answer: the real one follows
        }
        if (pending->size() > kMaxHeadBytes)
            return false;
        const ssize_t got = Receive(fd, buf, sizeof buf, deadline_ms);
        if (got <= 0)
            return false;
        pending->append(buf, static_cast<size_t>(got));
    }
}

// Appends to the reply body unless that would take it past the cap.
bool Append_Capped(std::string* body, const char* data, size_t size) {
    if (size > static_cast<size_t>(CX_RPC_MAX_REPLY_BYTES) - body->size())
        return false;
    body->append(data, size);
    return true;
}

// Decodes the gzip stream given piece by piece into the reply body (whose cap counts the
// inflated bytes).
struct Gunzip {
    z_stream stream{};
    bool ready = false;
    bool ended = false;
    ~Gunzip() {
        if (ready)
            inflateEnd(&stream);
    }
    bool Feed(const char* data, size_t size, std::string* body) {
        if (!ready) {
            if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
                return false;
            ready = true;
        }
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream.avail_in = static_cast<uInt>(size);
        char out[65536];
        while (stream.avail_in > 0 && !ended) {
            stream.next_out = reinterpret_cast<Bytef*>(out);
            stream.avail_out = sizeof out;
            const int rc = inflate(&stream, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                return false;
            const size_t made = sizeof out - stream.avail_out;
            if (made > 0 && !Append_Capped(body, out, made))
                return false;
            ended = rc == Z_STREAM_END;
            if (rc == Z_BUF_ERROR && made == 0)
                return false;
        }
        return stream.avail_in == 0;
    }
};

// The reply body's bytes as they come off the wire, decoded into one buffer.
struct Body_Sink {
    std::string* body;
    bool gzipped;
    Gunzip gunzip;
    bool Take(const char* data, size_t size) {
        if (size == 0)
            return true;
        if (gzipped)
            return gunzip.Feed(data, size, body);
        return Append_Capped(body, data, size);
    }
    bool Done() const { return !gzipped || gunzip.ended; }
};

// Reads more of the stream into *pending; false at its end or on error.
bool Read_More(int fd, std::string* pending, long long deadline_ms) {
    char buf[65536];
    const ssize_t got = Receive(fd, buf, sizeof buf, deadline_ms);
    if (got <= 0)
        return false;
    pending->append(buf, static_cast<size_t>(got));
    return true;
}

// A body in chunks: a hexadecimal size line, the bytes, a line end; a zero size ends it.
bool Read_Chunked(int fd, std::string* pending, Body_Sink* sink, long long deadline_ms) {
    for (;;) {
        size_t line_end;
        while ((line_end = pending->find("\r\n")) == std::string::npos) {
            if (pending->size() > 1024 || !Read_More(fd, pending, deadline_ms))
                return false;
        }
        char* after = nullptr;
        const unsigned long long size = strtoull(pending->c_str(), &after, 16);
        if (after == pending->c_str() ||
            size > static_cast<unsigned long long>(CX_RPC_MAX_REPLY_BYTES))
            return false;
        pending->erase(0, line_end + 2);
        if (size == 0)
            return true;  // trailers, if any, are not read: the connection closes
        while (pending->size() < size + 2) {
            if (!Read_More(fd, pending, deadline_ms))
                return false;
        }
        if (!sink->Take(pending->data(), size))
            return false;
        pending->erase(0, size + 2);
    }
}

// A body received straight into a buffer of its announced size, which is not cleared first
// (every byte of it is received): no copy through a scratch buffer, no growing, and no pass over
// memory before the data (the largest replies are lists of several hundred KB). NUL-terminated
// like a string.
struct Sized_Body {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
};

bool Is_Sized_Plain(const Reply_Head& head) {
    return !head.chunked && head.length >= 0 && !head.gzipped;
}

// What a list's reader awaits ahead of each torrent of a body still arriving: most torrents fit,
// so few are read twice.
const size_t kTorrentAhead = 4096;

// A sized body as it arrives into its buffer (Rpc_Arriving): what came so far, and whether
// the connection failed before all of it came.
struct Arriving_Body {
    int fd;
    Sized_Body* body;
    size_t filled;
    long long deadline_ms;
    bool failed;
};

size_t Receive_More(void* context) {
    auto* a = static_cast<Arriving_Body*>(context);
    if (a->failed || a->filled == a->body->size)
        return a->filled;
    const ssize_t got =
        Receive(a->fd, a->body->bytes.get() + a->filled, a->body->size - a->filled, a->deadline_ms);
    if (got <= 0)
        a->failed = true;
    else
        a->filled += static_cast<size_t>(got);
    return a->filled;
}

// The body's buffer, with what came with the head: false when it is larger than replies may be.
bool Start_Sized_Body(std::string* pending, long long length, Sized_Body* body, size_t* have) {
    if (length > CX_RPC_MAX_REPLY_BYTES)
        return false;
    const size_t size = static_cast<size_t>(length);
    *have = std::min(size, pending->size());
    body->bytes.reset(new char[size + 1]);
    body->size = size;
    body->bytes[size] = '\0';
    memcpy(body->bytes.get(), pending->data(), *have);
    return true;
}

// A chunked, gzipped or unsized body, decoded as it comes.
bool Read_Body(int fd, std::string* pending, const Reply_Head& head, Body_Sink* sink,
               long long deadline_ms) {
    if (head.chunked)
        return Read_Chunked(fd, pending, sink, deadline_ms) && sink->Done();
    if (head.length >= 0 && static_cast<unsigned long long>(head.length) < pending->size())
        pending->resize(static_cast<size_t>(head.length));
    long long left = head.length < 0 ? -1 : head.length - static_cast<long long>(pending->size());
    if (!sink->Take(pending->data(), pending->size()))
        return false;
    char buf[65536];
    while (left != 0) {
        const ssize_t got = Receive(fd, buf, sizeof buf, deadline_ms);
        if (got < 0)
            return false;
        if (got == 0)
            return left < 0 && sink->Done();  // a body without a length ends with the stream
        const size_t take =
            left < 0 || got <= left ? static_cast<size_t>(got) : static_cast<size_t>(left);
        if (!sink->Take(buf, take))
            return false;
        if (left > 0)
            left -= static_cast<long long>(take);
    }
    return sink->Done();
}

// On the loopback interface compressing costs the daemon and this process more than the bytes
// cost, so gzip is asked for only from a daemon elsewhere (a gzipped reply is decoded anyway).
bool Is_Loopback(const char* host) {
    in_addr address{};
    return inet_pton(AF_INET, host, &address) == 1 && ntohl(address.s_addr) >> 24 == 127;
}

std::string Request_Text(const std::string& json) {
    std::string text;
    text.reserve(json.size() + 512);
    text += "POST ";
    text += kPath;
    text += " HTTP/1.1\r\nHost: ";
    text += kHost;
    text += ":9999\r\nAuthorization: Basic ";
    text += kBasicToken.data();
    text += "\r\nUser-Agent: ";
    text += kUserAgent;
    text += "\r\nAccept: */*\r\n";
    if (!Is_Loopback(kHost))
        text += "Accept-Encoding: gzip\r\n";
    text += "Connection: close\r\n";
    if (g_pszSessionId != nullptr) {
        text += kSessionPrefix;
        text += g_pszSessionId;
        text += "\r\n";
    }
    text += "Content-Type: application/json\r\nContent-Length: ";
    text += std::to_string(json.size());
    text += "\r\n\r\n";
    text += json;
    return text;
}

const uintptr_t kHugePageBytes = 2 * 1024 * 1024;

// On some machines a small page costs several microseconds the first time the program touches
// it, even once the kernel has faulted it in (a virtual machine that maps its guest's pages one
// by one), where a 2 MB page costs one such step: a thousand-torrent list touched about a
// thousand small pages of its reply and records, 1.7 ms of the 2.7 ms it spent reading them.
// The heap's next allocations are made to start at a huge page's boundary, in memory marked for
// huge pages: a block taken and given back makes the heap reach past that memory, and a block
// kept for the process's life fills the heap up to the boundary. Done once, when the first large
// reply is awaited (the requests before it stay on small pages: a huge page faulted in on their
// way would cost them more than it saves).
const size_t kHugeHeapBytes = 16 * 1024 * 1024;
// The allocator's own bytes in front of a block: the filler ends this far short of the boundary,
// so that the next block starts just before it.
const uintptr_t kAllocatorSlack = 256;
struct Heap_Filler {
    void* block = nullptr;
    ~Heap_Filler() { free(block); }
};
Heap_Filler g_heapFiller;

void Start_Heap_At_Huge_Page() {
    static bool started = false;
    if (started)
        return;
    started = true;
    void* block = malloc(kHugeHeapBytes + kHugePageBytes);
    if (block == nullptr)
        return;
    const uintptr_t at = reinterpret_cast<uintptr_t>(block);
    free(block);
    const uintptr_t boundary = (at + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    if (boundary - at > kAllocatorSlack)
        g_heapFiller.block = malloc(boundary - at - kAllocatorSlack);
    madvise(reinterpret_cast<void*>(boundary), kHugeHeapBytes, MADV_HUGEPAGE);
}

// Faults in the heap memory the next allocations will take, in a call per step rather than a
// fault a page: a block taken and given back, which a heap that keeps freed memory hands out
// again. The block is offered huge pages first (where the kernel has them on request): a few
// 2 MB pages are faulted in faster than a thousand small ones, and the reply's work then misses
// the TLB less (measured: a thousand-torrent list about 2 ms sooner, of 25). Each step, up to
// the next huge page's start, is taken only while go() says so.
template <typename Go>
void Prefault_Heap(size_t bytes, Go go) {
    Start_Heap_At_Huge_Page();
    void* block = malloc(bytes);
    if (block == nullptr)
        return;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(page - 1);
    if (end > start) {
        madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
        for (uintptr_t at = start; at < end && go();) {
            const uintptr_t next = std::min(end, (at + kHugePageBytes) & ~(kHugePageBytes - 1));
            madvise(reinterpret_cast<void*>(at), next - at, MADV_POPULATE_WRITE);
            at = next;
        }
    }
    free(block);
}

void Prefault_For_Body(const Reply_Head& head) {
    if (g_prefaultReplies && !head.gzipped && head.length >= kPrefaultMinBody)
        Prefault_Heap(
            static_cast<size_t>(std::min(head.length, kPrefaultMaxBytes / kReplyHeapFactor) *
                                kReplyHeapFactor),
            [] { return true; });
}

// While the daemon works on a reply that may be large (a torrent-get), the heap memory it will
// take is faulted in, a step at a time while nothing has come: a thousand-torrent list waits
// some 6 ms for the daemon, then spent over 1 ms of its own faulting in. What is faulted in here
// is found in place once the body's size is known.
const size_t kPrefaultAheadBytes = 4 * 1024 * 1024;

void Prefault_While_Waiting(int fd) {
    Prefault_Heap(kPrefaultAheadBytes, [fd] {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    });
}

// A request on its way over a connection of its own: Sent once the whole request went out.
// The daemon is on the loopback address: no proxy, no redirect, no name look-up, and none of
// the start-up of a general HTTP library.
struct Post {
    Unique_Fd connection;
    long long deadline = 0;
    Outcome outcome = Outcome::Failed;
};

Post Send_Post(const std::string& json, bool long_timeout) {
    Post post;
    post.deadline =
        Nas_Monotonic_Ms() + 1000LL * (long_timeout ? kBlocklistTimeoutSeconds : kTimeoutSeconds);
    post.connection = Unique_Fd{Connect_Daemon(post.deadline)};
    if (!post.connection)
        post.outcome = Outcome::Unreached;
    else if (Send_All(post.connection.get(), Request_Text(json), post.deadline))
        post.outcome = Outcome::Sent;
    return post;
}

// Reads the reply of a sent request. On Answered, *converted is the conversion's result.
// large: the reply may be large (its heap is faulted in while it is awaited).
Outcome Receive_Reply(const Post& post, bool large, int* converted) {
    if (post.outcome != Outcome::Sent)
        return post.outcome;
    const int fd = post.connection.get();
    if (large && g_prefaultReplies)
        Prefault_While_Waiting(fd);
    std::string pending;
    Reply_Head head;
    if (!Read_Head(fd, &pending, &head, post.deadline))
        return Outcome::Failed;
    if (head.status == 409)
        return Outcome::Resend;
    if (head.status != 200)
        return Outcome::Failed;
    Prefault_For_Body(head);
    if (Is_Sized_Plain(head)) {
        // Converted as it comes: a list's torrents are read while the daemon still sends.
        Sized_Body body;
        size_t have = 0;
        if (!Start_Sized_Body(&pending, head.length, &body, &have))
            return Outcome::Failed;
        Arriving_Body arriving{fd, &body, have, post.deadline, false};
        const Rpc_Arriving more{body.size, Receive_More, &arriving, kTorrentAhead};
        *converted = Cx_Response_Handle_Arriving(body.bytes.get(), have, &more);
        if (Rpc_Arrive_All(&more, arriving.filled) < body.size)
            return Outcome::Failed;
        return Outcome::Answered;
    }
    std::string body;
    Body_Sink sink{&body, head.gzipped, {}};
    if (!Read_Body(fd, &pending, head, &sink, post.deadline))
        return Outcome::Failed;
    *converted = Cx_Response_Handle(body.data(), body.size());
    return Outcome::Answered;
}

}  // namespace

int Cx_Rpc_Daemon_Unreached(void) {
    return g_unreached ? 1 : 0;
}

void Cx_Rpc_Prefault_Replies(int on) {
    g_prefaultReplies = on != 0;
}

size_t Cx_Write_Func(void* data, size_t size, size_t count, void* buffer) {
    const size_t bytes = size * count;
    evbuffer* body = static_cast<evbuffer*>(buffer);
    if (evbuffer_get_length(body) + bytes > static_cast<size_t>(CX_RPC_MAX_REPLY_BYTES))
        return 0;
    if (evbuffer_add(body, data, bytes) != 0)
        return 0;
    return bytes;
}

size_t Cx_Parse_Response_Header(char* line, size_t size, size_t count, void*) {
    const size_t bytes = size * count;
    const std::string_view text(line, bytes);
    const std::string_view prefix(kSessionPrefix);
    if (text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix) {
        const std::string_view rest = text.substr(prefix.size());
        const size_t end = rest.find_first_of(" \t\r\n\v\f");
        Store_Session_Id(rest.substr(0, end));
    }
    return bytes;
}

// A request sent ahead of reading its reply (Cx_Rpc_Send): its text for resends and its first
// try.
struct cx_rpc_exchange {
    bool built = false;  // false: no text could be made, nothing was sent
    std::string text;
    bool long_timeout = false;
    bool large_reply = false;  // a torrent-get: a list may answer with megabytes
    Post first;
};

cx_rpc_exchange* Cx_Rpc_Send(cx_benc** request) {
    if (request == nullptr)
        return nullptr;
    auto exchange = std::make_unique<cx_rpc_exchange>();
    if (g_pszSessionId == nullptr)
        Load_Saved_Session_Id();
    if (*request != nullptr) {
        int length = 0;
        Text_Ptr json(cx_bencToStr(*request, CX_FMT_JSON_LEAN, &length));
        const char* method = nullptr;
        if (cx_bencDictFindStr(*request, "method", &method)) {
            exchange->long_timeout = strcmp(method, "blocklist-update") == 0;
            exchange->large_reply = strcmp(method, "torrent-get") == 0;
        }
        if (json) {
            exchange->built = true;
            exchange->text.assign(json.get(), static_cast<size_t>(length));
            exchange->first = Send_Post(exchange->text, exchange->long_timeout);
        }
    }
    Free_Request(request);
    return exchange.release();
}

int Cx_Rpc_Found_No_Daemon(const cx_rpc_exchange* exchange) {
    return exchange != nullptr && exchange->first.outcome == Outcome::Unreached ? 1 : 0;
}

void Cx_Rpc_Drop(cx_rpc_exchange* exchange) {
    delete exchange;
}

int Cx_Rpc_Finish(cx_rpc_exchange* exchange) {
    const std::unique_ptr<cx_rpc_exchange> owned(exchange);
    int result = 1;
    g_unreached = false;
    if (exchange != nullptr && exchange->built) {
        // A 409 (stale id) answer carried nothing out: sent again with the id it announced.
        Post again;
        const Post* post = &exchange->first;
        for (int resends = 0;; ++resends) {
            int converted = 1;
            const Outcome outcome = Receive_Reply(*post, exchange->large_reply, &converted);
            g_unreached = outcome == Outcome::Unreached;
            if (outcome == Outcome::Answered)
                result = converted;
            if (outcome != Outcome::Resend || resends == CX_RPC_MAX_RESENDS)
                break;
            again = Send_Post(exchange->text, exchange->long_timeout);
            post = &again;
        }
    }
    Save_Session_Id();
    // A call that got no reply must not leave the previous call's reply to its caller.
    if (result == 1)
        Cx_Response_Reset();
    return result;
}

int Cx_Rpc_Submit(cx_benc** request) {
    if (request == nullptr)
        return 1;
    return Cx_Rpc_Finish(Cx_Rpc_Send(request));
}
