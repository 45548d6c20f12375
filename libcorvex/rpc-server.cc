#include "libcorvex/rpc-server.h"

#include <string>

#include "libcorvex/crypto.h"
#include "libcorvex/log.h"
#include "libcorvex/net.h"
#include "libcorvex/session-settings.h"
#include "libcorvex/utils.h"

static const char MY_NAME[] = "RPC Server";

struct cx_rpc_server {
    bool isEnabled;
    bool isPasswordEnabled;
    bool isWhitelistEnabled;
    int port;
    std::string url;
    std::string whitelist;
    std::string username;
    std::string salted_password;
    cx_address bindAddress;
    char bindAddressText[CX_INET6_ADDRSTRLEN];
    struct cx_session* session;
};

namespace {

void missingKey(const char* key) {
    cx_nerr(MY_NAME, "Couldn't find settings key \"%s\"", key);
}

bool findBool(cx_benc* settings, const char* key, bool* setme) {
    if (cx_bencDictFindBool(settings, key, setme))
        return true;
    missingKey(key);
    return false;
}

const char* findStr(cx_benc* settings, const char* key) {
    const char* str = nullptr;
    if (cx_bencDictFindStr(settings, key, &str))
        return str;
    missingKey(key);
    return nullptr;
}

void setBindAddress(cx_rpc_server* server, const char* text) {
    server->bindAddress = cx_inaddr_any;
    if (text != nullptr) {
        cx_address addr;
        if (!cx_address_from_string(&addr, text))
            cx_nerr(MY_NAME, "%s is not a valid address", text);
        else if (addr.type != CX_AF_INET)
            cx_nerr(MY_NAME, "%s is not an IPv4 address. RPC listeners must be IPv4", text);
        else
            server->bindAddress = addr;
    }
    cx_address_to_string_with_buf(&server->bindAddress, server->bindAddressText,
                                  sizeof(server->bindAddressText));
}

}  // namespace

cx_rpc_server* cx_rpcInit(struct cx_session* session, cx_benc* settings) {
    auto* server = new cx_rpc_server();
    server->session = session;
    server->port = CX_DEFAULT_RPC_PORT;  // kept when the setting is missing or out of range
    bool flag = false;
    int64_t i = 0;
    if (findBool(settings, "rpc-enabled", &flag))
        server->isEnabled = flag;
    if (cx_bencDictFindInt(settings, "rpc-port", &i))
        cx_rpcSetPort(server, i < 1 || i > 65535 ? 0 : static_cast<int>(i));
    else
        missingKey("rpc-port");
    if (const char* url = findStr(settings, "rpc-url"))
        cx_rpcSetUrl(server, url);
    if (findBool(settings, "rpc-whitelist-enabled", &flag))
        server->isWhitelistEnabled = flag;
    if (findBool(settings, "rpc-authentication-required", &flag))
        server->isPasswordEnabled = flag;
    if (const char* whitelist = findStr(settings, "rpc-whitelist"))
        cx_rpcSetWhitelist(server, whitelist);
    if (const char* username = findStr(settings, "rpc-username"))
        cx_rpcSetUsername(server, username);
    if (const char* password = findStr(settings, "rpc-password"))
        cx_rpcSetPassword(server, password);
    setBindAddress(server, findStr(settings, "rpc-bind-address"));
    return server;
}

void cx_rpcClose(cx_rpc_server** server) {
    delete *server;
    *server = nullptr;
}

void cx_rpcSetEnabled(cx_rpc_server* server, bool isEnabled) {
    server->isEnabled = isEnabled;
}

bool cx_rpcIsEnabled(const cx_rpc_server* server) {
    return server->isEnabled;
}

void cx_rpcSetPort(cx_rpc_server* server, int port) {
    if (port >= 1 && port <= 65535)
        server->port = port;
}

int cx_rpcGetPort(const cx_rpc_server* server) {
    return server->port;
}

void cx_rpcSetUrl(cx_rpc_server* server, const char* url) {
    server->url = url != nullptr ? url : "";
    cx_deep(MY_NAME, "setting our URL to [%s]", server->url.c_str());
}

const char* cx_rpcGetUrl(const cx_rpc_server* server) {
    return server->url.c_str();
}

void cx_rpcSetWhitelist(cx_rpc_server* server, const char* whitelist) {
    server->whitelist = whitelist != nullptr ? whitelist : "";
}

const char* cx_rpcGetWhitelist(const cx_rpc_server* server) {
    return server->whitelist.c_str();
}

void cx_rpcSetWhitelistEnabled(cx_rpc_server* server, bool isEnabled) {
    server->isWhitelistEnabled = isEnabled;
}

bool cx_rpcGetWhitelistEnabled(const cx_rpc_server* server) {
    return server->isWhitelistEnabled;
}

void cx_rpcSetUsername(cx_rpc_server* server, const char* username) {
    server->username = username != nullptr ? username : "";
    cx_deep(MY_NAME, "setting our Username to [%s]", server->username.c_str());
}

const char* cx_rpcGetUsername(const cx_rpc_server* server) {
    return server->username.c_str();
}

void cx_rpcSetPassword(cx_rpc_server* server, const char* password) {
    if (password == nullptr)
        password = "";
    if (*password == '{') {
        server->salted_password = password;
    } else {
        char* hashed = cx_ssha1(password);
        server->salted_password = hashed != nullptr ? hashed : "";
        cx_free(hashed);
    }
    cx_deep(MY_NAME, "setting our Password to [%s]", server->salted_password.c_str());
}

const char* cx_rpcGetPassword(const cx_rpc_server* server) {
    return server->salted_password.c_str();
}

void cx_rpcSetPasswordEnabled(cx_rpc_server* server, bool isEnabled) {
    server->isPasswordEnabled = isEnabled;
    cx_deep(MY_NAME, "setting 'password enabled' to %d", isEnabled ? 1 : 0);
}

bool cx_rpcIsPasswordEnabled(const cx_rpc_server* server) {
    return server->isPasswordEnabled;
}

const char* cx_rpcGetBindAddress(const cx_rpc_server* server) {
    return server->bindAddressText;
}
