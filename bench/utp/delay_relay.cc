// utp-delay-relay: a UDP relay that stands for a link with a fixed delay where the kernel has
// no netem qdisc. Clients send to the relay's port; each client gets a socket of its own towards
// the target, so the target's answers find their way back. Datagrams from the target are held
// for the delay before they go on to their client (as `tc netem delay` on the target's link
// would hold them); the clients' datagrams go on at once.
//
//     utp-delay-relay --listen PORT --to IPV4:PORT --delay-ms MS
//
// Prints "ready" once it listens; runs until killed. At most 64 clients; what would queue more
// than 32 MiB is dropped, as a router's full queue drops.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxClients = 64;
constexpr size_t kMaxQueuedBytes = 32u << 20;
constexpr int kSocketBuffer = 8 << 20;
constexpr size_t kMaxDatagram = 65536;

struct relay_options {
    int listen_port = 0;
    sockaddr_in target{};
    uint64_t delay_us = 0;
};

struct relay_client {
    sockaddr_in addr{};
    int fd = -1;  // connected to the target
};

struct relay_datagram {
    uint64_t due_us;
    int fd;
    sockaddr_in to;
    std::string bytes;
};

struct relay_state {
    relay_options opt;
    int listen_fd = -1;
    std::vector<relay_client> clients;
    std::deque<relay_datagram> held;  // in order of due time: one delay for all
    size_t held_bytes = 0;
    uint64_t dropped = 0;
};

uint64_t relay_nowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

[[noreturn]] void relay_fail(const char* what) {
    fprintf(stderr, "utp-delay-relay: %s: %s\n", what, strerror(errno));
    exit(1);
}

[[noreturn]] void relay_usage() {
    fprintf(stderr, "usage: utp-delay-relay --listen PORT --to IPV4:PORT --delay-ms MS\n");
    exit(2);
}

bool relay_parsePort(const char* text, int* port) {
    char* end = nullptr;
    const long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > 65535)
        return false;
    *port = static_cast<int>(value);
    return true;
}

bool relay_parseEndpoint(const char* text, sockaddr_in* out) {
    const char* colon = strrchr(text, ':');
    int port = 0;
    if (colon == nullptr || !relay_parsePort(colon + 1, &port))
        return false;
    const std::string host(text, static_cast<size_t>(colon - text));
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1;
}

relay_options relay_parseOptions(int argc, char** argv) {
    relay_options opt;
    bool haveTarget = false;
    bool haveDelay = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--listen" && value != nullptr && relay_parsePort(value, &opt.listen_port)) {
            ++i;
        } else if (arg == "--to" && value != nullptr && relay_parseEndpoint(value, &opt.target)) {
            haveTarget = true;
            ++i;
        } else if (arg == "--delay-ms" && value != nullptr) {
            char* end = nullptr;
            const long ms = strtol(value, &end, 10);
            if (end == value || *end != '\0' || ms < 0 || ms > 10000)
                relay_usage();
            opt.delay_us = static_cast<uint64_t>(ms) * 1000;
            haveDelay = true;
            ++i;
        } else {
            relay_usage();
        }
    }
    if (opt.listen_port == 0 || !haveTarget || !haveDelay)
        relay_usage();
    return opt;
}

void relay_setBuffers(int fd) {
    // As root the kernel's maximum does not cap the size asked for.
    for (int option : {SO_RCVBUF, SO_SNDBUF}) {
        const int forced = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
        if (setsockopt(fd, SOL_SOCKET, forced, &kSocketBuffer, sizeof(kSocketBuffer)) != 0)
            setsockopt(fd, SOL_SOCKET, option, &kSocketBuffer, sizeof(kSocketBuffer));
    }
}

int relay_openSocket() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        relay_fail("socket");
    relay_setBuffers(fd);
    return fd;
}

void relay_listen(relay_state* st) {
    st->listen_fd = relay_openSocket();
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(st->opt.listen_port));
    if (bind(st->listen_fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0)
        relay_fail("bind");
}

bool relay_sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The client's socket towards the target, made on its first datagram; NULL beyond the limit.
relay_client* relay_clientFor(relay_state* st, const sockaddr_in& from) {
    for (relay_client& c : st->clients)
        if (relay_sameAddress(c.addr, from))
            return &c;
    if (st->clients.size() >= kMaxClients)
        return nullptr;
    relay_client c;
    c.addr = from;
    c.fd = relay_openSocket();
    if (connect(c.fd, reinterpret_cast<const sockaddr*>(&st->opt.target), sizeof(st->opt.target)) !=
        0)
        relay_fail("connect");
    st->clients.push_back(c);
    return &st->clients.back();
}

void relay_send(const relay_datagram& d) {
    // A full send buffer drops the datagram, as a link would.
    if (d.to.sin_family == AF_INET)
        sendto(d.fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&d.to),
               sizeof(d.to));
    else
        send(d.fd, d.bytes.data(), d.bytes.size(), 0);
}

// Sends a datagram now (no delay) or holds it until its time.
void relay_forward(relay_state* st, uint64_t delay_us, relay_datagram d) {
    if (delay_us == 0) {
        relay_send(d);
        return;
    }
    if (st->held_bytes + d.bytes.size() > kMaxQueuedBytes) {
        ++st->dropped;
        return;
    }
    d.due_us = relay_nowUs() + delay_us;
    st->held_bytes += d.bytes.size();
    st->held.push_back(std::move(d));
}

void relay_readClients(relay_state* st, char* buf) {
    for (;;) {
        sockaddr_in from{};
        socklen_t fromlen = sizeof(from);
        const ssize_t n = recvfrom(st->listen_fd, buf, kMaxDatagram, 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n < 0)
            return;
        relay_client* c = relay_clientFor(st, from);
        if (c == nullptr)
            continue;
        relay_datagram d{0, c->fd, sockaddr_in{}, std::string(buf, static_cast<size_t>(n))};
        relay_forward(st, 0, std::move(d));
    }
}

void relay_readTarget(relay_state* st, const relay_client& c, char* buf) {
    for (;;) {
        const ssize_t n = recv(c.fd, buf, kMaxDatagram, 0);
        if (n < 0 && errno == ECONNREFUSED)
            continue;  // an ICMP error of the connected socket; more may wait behind it
        if (n < 0)
            return;
        relay_datagram d{0, st->listen_fd, c.addr, std::string(buf, static_cast<size_t>(n))};
        relay_forward(st, st->opt.delay_us, std::move(d));
    }
}

void relay_sendDue(relay_state* st) {
    const uint64_t now = relay_nowUs();
    while (!st->held.empty() && st->held.front().due_us <= now) {
        relay_send(st->held.front());
        st->held_bytes -= st->held.front().bytes.size();
        st->held.pop_front();
    }
}

int relay_waitMs(const relay_state* st) {
    if (st->held.empty())
        return 1000;
    const uint64_t now = relay_nowUs();
    const uint64_t due = st->held.front().due_us;
    // Rounded up, so that the wake finds the datagram due.
    return due <= now ? 0 : static_cast<int>((due - now + 999) / 1000);
}

void relay_run(relay_state* st) {
    std::vector<char> buf(kMaxDatagram);
    std::vector<pollfd> fds;
    for (;;) {
        fds.assign(1, pollfd{st->listen_fd, POLLIN, 0});
        for (const relay_client& c : st->clients)
            fds.push_back(pollfd{c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), relay_waitMs(st)) < 0 && errno != EINTR)
            relay_fail("poll");
        if (fds[0].revents != 0)
            relay_readClients(st, buf.data());
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents != 0)
                relay_readTarget(st, st->clients[i - 1], buf.data());
        relay_sendDue(st);
    }
}

}  // namespace

int main(int argc, char** argv) {
    relay_state st;
    st.opt = relay_parseOptions(argc, argv);
    relay_listen(&st);
    printf("ready\n");
    fflush(stdout);
    relay_run(&st);
}
