#include "libcorvex/session.h"

const cx_address* cx_sessionGetPublicAddress(const cx_session* session, int family,
                                             bool* is_default_value) {
    const cx_bindinfo* bind = nullptr;
    if (family == CX_AF_INET)
        bind = session->public_ipv4;
    else if (family == CX_AF_INET6)
        bind = session->public_ipv6;
    if (bind == nullptr)
        return nullptr;
    if (is_default_value != nullptr)
        *is_default_value =
            cx_address_compare(&bind->addr,
                               family == CX_AF_INET ? &cx_inaddr_any : &cx_in6addr_any) == 0;
    return &bind->addr;
}
