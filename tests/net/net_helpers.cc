/*
 * Parses address literals, asks the kernel which port a socket got, and pins or looks up local
 * ports through files under /proc. The first two record a failure as a test expectation and still
 * return a value. The old port range is read before the new one is written, and goes back only if
 * that write succeeded.
 */
#include "net_helpers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

cx_address addressOf(const char* text) {
    cx_address a{};
    EXPECT_TRUE(cx_address_from_string(&a, text)) << text;
    return a;
}

uint16_t boundPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len));
    cx_address unused{};
    cx_port port = 0;
    EXPECT_TRUE(cx_address_from_sockaddr_storage(&unused, &port, &ss));
    return ntohs(port);
}

namespace {

constexpr const char* kPortRangeFile = "/proc/sys/net/ipv4/ip_local_port_range";

bool writeRange(const std::string& range) {
    std::ofstream out(kPortRangeFile);
    out << range;
    // The stream buffers the text, so a refusal by the kernel shows in good() only after the
    // flush.
    out.flush();
    return out.good();
}

}  // namespace

OnlyEphemeralPort::OnlyEphemeralPort(int port) {
    std::ifstream in(kPortRangeFile);
    std::getline(in, old_);
    // Port 51413 gives the range "51413 51413". With no old range to put back, nothing is written.
    written_ = !old_.empty() && writeRange(std::to_string(port) + " " + std::to_string(port));
}

OnlyEphemeralPort::~OnlyEphemeralPort() {
    if (written_)
        writeRange(old_);
}

bool inTimeWait(int port) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // Ports stand in hexadecimal after the last colon: "C8D5" is 51413. State 06 is
            // TIME_WAIT.
            const size_t colon = local.rfind(':');
            if (state == "06" && colon != std::string::npos &&
                std::stoi(local.substr(colon + 1), nullptr, 16) == port)
                return true;
        }
    }
    return false;
}
