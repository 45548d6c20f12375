// The RPC server's parsers of what a client sends: the URL query form of a request, the JSON
// form read into a request dict, and the multipart body of an upload. None may read past the
// input; every part handed back lies inside the body; a query gives a dict whose "arguments"
// is a dict.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "libcorvex/bencode.h"
#include "libcorvex/json.h"
#include "libcorvex/rpc-server.h"
#include "libcorvex/rpcimpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            cx_benc request;
            cx_rpc_query_to_request(&request, input.c_str(), static_cast<int>(input.size()));
            cx_benc* args = nullptr;
            if (!cx_bencDictFindDict(&request, "arguments", &args))
                abort();
            cx_bencFree(&request);
            break;
        }
        case 1: {
            cx_benc request;
            if (cx_jsonParse("rpc", input.data(), input.size(), &request, nullptr) == 0) {
                const char* method = nullptr;
                cx_bencDictFindStr(&request, "method", &method);
            }
            cx_bencFree(&request);
            break;
        }
        default: {
            const size_t cut = input.find('\n');
            const std::string type =
                cut == std::string::npos ? std::string() : input.substr(0, cut);
            const std::string body = cut == std::string::npos ? input : input.substr(cut + 1);
            size_t total = 0;
            for (const cx_mimepart& part :
                 cx_rpcExtractParts(type.c_str(), body.data(), body.size()))
                total += part.headers.size() + part.body.size() + 4;
            if (total > body.size())
                abort();
        }
    }
    return 0;
}
