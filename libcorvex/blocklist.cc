#include "libcorvex/blocklist.h"

#include <string>

#include "libcorvex/utils.h"

struct _cx_blocklist {
    bool isEnabled;
    std::string filename;
};

_cx_blocklist* _cx_blocklistNew(const char* filename, bool isEnabled) {
    return new _cx_blocklist{isEnabled, filename != nullptr ? filename : ""};
}

void _cx_blocklistFree(_cx_blocklist* list) {
    delete list;
}

bool _cx_blocklistExists(const _cx_blocklist* list) {
    return cx_fileExists(list->filename.c_str(), nullptr);
}

const char* _cx_blocklistGetFilename(const _cx_blocklist* list) {
    return list->filename.c_str();
}

int _cx_blocklistGetRuleCount(const _cx_blocklist* /*list*/) {
    return 0;
}

bool _cx_blocklistIsEnabled(const _cx_blocklist* list) {
    return list->isEnabled;
}

void _cx_blocklistSetEnabled(_cx_blocklist* list, bool isEnabled) {
    list->isEnabled = isEnabled;
}

bool _cx_blocklistHasAddress(_cx_blocklist* /*list*/, const cx_address* /*addr*/) {
    return false;
}

int _cx_blocklistSetContent(_cx_blocklist* /*list*/, const char* filename) {
    return cx_fileExists(filename, nullptr) ? 0 : -1;
}
