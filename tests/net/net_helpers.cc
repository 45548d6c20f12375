#include "net_helpers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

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
