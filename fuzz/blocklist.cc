// Fuzzes the text-list converter on lists from outside: every line through the line parser, then
// the whole text converted into a binary list (on tmpfs, where syncing costs nothing). The file
// must be sorted and free of overlaps, and every rule's ends must be blocked.
#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "libcorvex/blocklist.h"
#include "libcorvex/log.h"
#include "libcorvex/utils.h"

namespace {

// The static's initializer runs on the first call only, so all inputs in a process share one
// folder, and message queuing is switched on before any list is built.
const std::string& scratchFolder() {
    static const std::string folder = [] {
        std::string templ = "/dev/shm/fuzz-blocklist-XXXXXX";
        if (access("/dev/shm", W_OK) != 0)
            templ = "/tmp/fuzz-blocklist-XXXXXX";
        if (cx_mkdtemp(templ.data()) == nullptr)
            abort();
        cx_setMessageQueuing(true);
        return templ;
    }();
    return folder;
}

// Takes the address in host order, as the rules in the binary file hold it, and swaps it because
// s_addr is in network order.
bool blocked(_cx_blocklist* list, uint32_t hostOrder) {
    cx_address a{};
    a.type = CX_AF_INET;
    a.addr.addr4.s_addr = htonl(hostOrder);
    return _cx_blocklistHasAddress(list, &a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    // With <=, empty input still gives the parser one empty line, as does text after a final
    // newline: "a\n" (size 2) yields "a", then "" at start 2, and start 3 ends the loop.
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        cx_ipv4_range r;
        _cx_blocklistParseLine(text.substr(start, nl - start).c_str(), &r);
        start = nl + 1;
    }

    const std::string textPath = scratchFolder() + "/list.txt";
    const std::string binPath = scratchFolder() + "/list.bin";
    FILE* f = fopen(textPath.c_str(), "wbe");
    // fclose flushes the buffered text, so it must succeed before the converter opens the file by
    // its path.
    if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0)
        abort();
    _cx_blocklist* list = _cx_blocklistNew(binPath.c_str(), true);
    const int n = _cx_blocklistSetContent(list, textPath.c_str());
    if (n < 0 || _cx_blocklistGetRuleCount(list) != n)
        abort();
    size_t len = 0;
    uint8_t* bin = cx_loadFile(binPath.c_str(), &len);
    if (bin == nullptr || len != static_cast<size_t>(n) * sizeof(cx_ipv4_range))
        abort();
    const auto* rules = reinterpret_cast<const cx_ipv4_range*>(bin);
    for (int i = 0; i < n; ++i) {
        // Ranges may touch but not share an address: after 1-5, a rule beginning at 6 passes and
        // one beginning at 5 aborts.
        if (i > 0 && rules[i].begin <= rules[i - 1].end)
            abort();
        if (rules[i].begin <= rules[i].end &&
            (!blocked(list, rules[i].begin) || !blocked(list, rules[i].end)))
            abort();
    }
    cx_free(bin);
    _cx_blocklistFree(list);
    // Drains the messages queued during this input, which would otherwise pile up across runs in
    // the same process.
    cx_freeMessageList(cx_getQueuedMessages());
    return 0;
}
