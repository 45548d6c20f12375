#include "libcorvex/blocklist.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libcorvex/log.h"
#include "libcorvex/utils.h"

struct _cx_blocklist {
    bool isEnabled = false;
    // The mapping is made on first use, also from the const getters, hence mutable.
    mutable bool isLoaded = false;
    mutable int fd = -1;
    mutable size_t ruleCount = 0;
    mutable size_t byteCount = 0;
    std::string filename;
    mutable const cx_ipv4_range* rules = nullptr;
};

namespace {

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void closeMapping(const _cx_blocklist* b) {
    if (b->rules != nullptr)
        munmap(const_cast<cx_ipv4_range*>(b->rules), b->byteCount);
    if (b->fd >= 0)
        close(b->fd);
    b->rules = nullptr;
    b->fd = -1;
    b->ruleCount = 0;
    b->byteCount = 0;
    b->isLoaded = false;
}

void logReadError(const char* path, int err) {
    cx_err("Couldn't read \"%1$s\": %2$s", path, cx_strerror(err));
}

void load(const _cx_blocklist* b) {
    closeMapping(b);
    b->isLoaded = true;
    const int fd = open(b->filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            logReadError(b->filename.c_str(), errno);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        logReadError(b->filename.c_str(), errno);
        close(fd);
        return;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // An empty file is an empty list; it cannot be mapped.
    if (size >= sizeof(cx_ipv4_range)) {
        void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            logReadError(b->filename.c_str(), errno);
            close(fd);
            return;
        }
        b->rules = static_cast<const cx_ipv4_range*>(map);
        b->byteCount = size;
        b->ruleCount = size / sizeof(cx_ipv4_range);
    }
    b->fd = fd;
    cx_inf("Blocklist \"%s\" contains %zu entries", baseName(b->filename).c_str(), b->ruleCount);
}

void ensureLoaded(const _cx_blocklist* b) {
    if (!b->isLoaded)
        load(b);
}

// ---- text lists ----------------------------------------------------------------------------

bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal as scanf's "%d" reads one after its white space: an optional sign and digits, at most
// width characters in all (0: no limit). Values past any address byte are clamped, which keeps
// them invalid without overflowing.
bool scanNumber(const char** text, int width, long* setme) {
    const char* p = *text;
    const char* const limit = width > 0 ? p + width : nullptr;
    auto room = [&]() { return limit == nullptr || p < limit; };
    bool negative = false;
    if (room() && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    if (!room() || !isDigit(*p))
        return false;
    long value = 0;
    while (room() && isDigit(*p)) {
        value = std::min(value * 10 + (*p - '0'), 100000L);
        ++p;
    }
    *text = p;
    *setme = negative ? -value : value;
    return true;
}

// Matches text against a scanf-like pattern of "%d" and "%3d" numbers, white space (any run,
// none included) and literal characters. The count of numbers read before the first mismatch.
int scanNumbers(const char* text, const char* pattern, long* numbers, int maxNumbers) {
    int count = 0;
    const char* p = pattern;
    while (*p != '\0') {
        if (isSpace(*p)) {
            while (isSpace(*p))
                ++p;
            while (isSpace(*text))
                ++text;
        } else if (*p == '%') {
            int width = 0;
            for (++p; isDigit(*p); ++p)
                width = width * 10 + (*p - '0');
            ++p;  // the 'd'
            while (isSpace(*text))
                ++text;
            if (count == maxNumbers || !scanNumber(&text, width, &numbers[count]))
                return count;
            ++count;
        } else {
            if (*text != *p)
                return count;
            ++text;
            ++p;
        }
    }
    return count;
}

// Four numbers as a host-order address. Each must be an address byte: the dotted text they
// would make parses as an IPv4 address exactly then, so the text need not be built.
bool toAddress(const long* n, uint32_t* setme) {
    uint32_t a = 0;
    for (int i = 0; i < 4; ++i) {
        if (n[i] < 0 || n[i] > 255)
            return false;
        a = (a << 8) | static_cast<uint32_t>(n[i]);
    }
    *setme = a;
    return true;
}

bool toRange(const long* n, cx_ipv4_range* setme) {
    cx_ipv4_range r;
    if (!toAddress(n, &r.begin) || !toAddress(n + 4, &r.end))
        return false;
    *setme = r;
    return true;
}

// "name:1.2.3.4-1.2.3.255": the range follows the last colon, so a name may hold colons.
bool parseP2P(const char* line, cx_ipv4_range* setme) {
    const char* colon = strrchr(line, ':');
    long n[8];
    return colon != nullptr && scanNumbers(colon + 1, "%d.%d.%d.%d-%d.%d.%d.%d", n, 8) == 8 &&
           toRange(n, setme);
}

// "000.000.000.000 - 000.255.255.255 , 000 , name": the access level is required but unused.
bool parseDAT(const char* line, cx_ipv4_range* setme) {
    long n[9];
    return scanNumbers(line, "%3d.%3d.%3d.%3d - %3d.%3d.%3d.%3d , %3d , ", n, 9) == 9 &&
           toRange(n, setme);
}

// The lines of a text list, bounded in length, with the ranges they hold.
struct TextReader {
    const char* path;
    std::vector<cx_ipv4_range> ranges;
    std::string line;
    bool lineTooLong = false;
    int lineNumber = 0;
    bool tooManyRules = false;

    void endLine() {
        ++lineNumber;
        if (!lineTooLong) {
            // Cut at the first CR; a NUL ends the text as it would a C string.
            const size_t cut = line.find_first_of(std::string_view("\r\0", 2));
            if (cut != std::string::npos)
                line.resize(cut);
            addLine();
        } else {
            cx_err("blocklist skipped invalid address at line %d", lineNumber);
        }
        line.clear();
        lineTooLong = false;
    }

    void addLine() {
        cx_ipv4_range r;
        if (!_cx_blocklistParseLine(line.c_str(), &r)) {
            cx_err("blocklist skipped invalid address at line %d", lineNumber);
            return;
        }
        if (ranges.size() >= CX_BLOCKLIST_MAX_RULES) {
            tooManyRules = true;
            return;
        }
        ranges.push_back(r);
    }

    void feed(const char* data, size_t len) {
        const char* const end = data + len;
        while (data < end && !tooManyRules) {
            const char* nl = static_cast<const char*>(memchr(data, '\n', end - data));
            const char* const stop = nl != nullptr ? nl : end;
            if (!lineTooLong) {
                const size_t room = CX_BLOCKLIST_MAX_LINE - line.size();
                const size_t n = static_cast<size_t>(stop - data);
                if (n > room)
                    lineTooLong = true;
                else
                    line.append(data, n);
            }
            data = stop;
            if (nl != nullptr) {
                endLine();
                ++data;
            }
        }
    }

    void finish() {
        if (!tooManyRules && (!line.empty() || lineTooLong))
            endLine();
    }
};

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

// Reads the text list; false (logged) when it cannot be read whole or holds too many rules.
bool readTextList(TextReader* reader) {
    std::unique_ptr<FILE, FileCloser> in(fopen(reader->path, "rbe"));
    if (in == nullptr) {
        logReadError(reader->path, errno);
        return false;
    }
    std::vector<char> buf(64 * 1024);
    size_t n;
    while (!reader->tooManyRules && (n = fread(buf.data(), 1, buf.size(), in.get())) > 0)
        reader->feed(buf.data(), n);
    if (ferror(in.get())) {
        logReadError(reader->path, errno != 0 ? errno : EIO);
        return false;
    }
    reader->finish();
    if (reader->tooManyRules) {
        cx_err("Blocklist \"%s\" holds more than %d rules; it was not converted", reader->path,
               static_cast<int>(CX_BLOCKLIST_MAX_RULES));
        return false;
    }
    return true;
}

// Sorted by begin; overlapping ranges merged into one. Ranges that only touch stay apart.
std::vector<cx_ipv4_range> sortAndMerge(std::vector<cx_ipv4_range> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const cx_ipv4_range& a, const cx_ipv4_range& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    std::vector<cx_ipv4_range> kept;
    for (const cx_ipv4_range& r : ranges) {
        if (kept.empty() || r.begin > kept.back().end)
            kept.push_back(r);
        else if (r.end > kept.back().end)
            kept.back().end = r.end;
    }
    return kept;
}

}  // namespace

bool _cx_blocklistParseLine(const char* line, cx_ipv4_range* setme) {
    return line != nullptr && (parseP2P(line, setme) || parseDAT(line, setme));
}

_cx_blocklist* _cx_blocklistNew(const char* filename, bool isEnabled) {
    auto* b = new _cx_blocklist;
    b->isEnabled = isEnabled;
    b->filename = filename != nullptr ? filename : "";
    return b;
}

void _cx_blocklistFree(_cx_blocklist* list) {
    if (list == nullptr)
        return;
    closeMapping(list);
    delete list;
}

bool _cx_blocklistExists(const _cx_blocklist* list) {
    return cx_fileExists(list->filename.c_str(), nullptr);
}

const char* _cx_blocklistGetFilename(const _cx_blocklist* list) {
    return list->filename.c_str();
}

int _cx_blocklistGetRuleCount(const _cx_blocklist* list) {
    ensureLoaded(list);
    return static_cast<int>(std::min(list->ruleCount, static_cast<size_t>(INT_MAX)));
}

bool _cx_blocklistIsEnabled(const _cx_blocklist* list) {
    return list->isEnabled;
}

void _cx_blocklistSetEnabled(_cx_blocklist* list, bool isEnabled) {
    list->isEnabled = isEnabled;
}

bool _cx_blocklistHasAddress(_cx_blocklist* list, const cx_address* addr) {
    if (!list->isEnabled || addr == nullptr || addr->type != CX_AF_INET)
        return false;
    ensureLoaded(list);
    const uint32_t needle = ntohl(addr->addr.addr4.s_addr);
    size_t lo = 0;
    size_t hi = list->ruleCount;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const cx_ipv4_range& r = list->rules[mid];
        if (needle < r.begin)
            hi = mid;
        else if (needle > r.end)
            lo = mid + 1;
        else
            return true;
    }
    return false;
}

int _cx_blocklistSetContent(_cx_blocklist* list, const char* filename) {
    if (filename == nullptr) {
        closeMapping(list);
        if (unlink(list->filename.c_str()) != 0 && errno != ENOENT)
            cx_err("Couldn't remove \"%1$s\": %2$s", list->filename.c_str(), cx_strerror(errno));
        return 0;
    }
    TextReader reader{filename, {}, {}, false, 0, false};
    if (!readTextList(&reader))
        return 0;
    const std::vector<cx_ipv4_range> rules = sortAndMerge(std::move(reader.ranges));
    // Written beside the old file and renamed over it: a crash or a full disk leaves the old
    // rules, and the mapped old file is never truncated under a lookup.
    const int err =
        cx_saveFile(list->filename.c_str(), rules.data(), rules.size() * sizeof(cx_ipv4_range));
    if (err != 0) {
        cx_err("Couldn't save file \"%1$s\": %2$s", list->filename.c_str(), cx_strerror(err));
        return 0;
    }
    cx_inf("Blocklist \"%s\" updated with %zu entries", baseName(list->filename).c_str(),
           rules.size());
    load(list);
    return static_cast<int>(rules.size());
}
