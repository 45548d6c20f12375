// The JSON reader: the automaton of JSON_parser feeds a builder that makes cx_benc values.
#include "libcorvex/json.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "libcorvex/JSON_parser.h"
#include "libcorvex/bencode.h"
#include "libcorvex/log.h"

namespace {

struct json_benc_data {
    bool hasContent = false;
    cx_benc* top = nullptr;
    std::vector<cx_benc*> stack;  // open containers, innermost last
    std::string key;              // pending key
    bool haveKey = false;
};

// The record the next value goes into.
cx_benc* getNode(json_benc_data* data) {
    if (data->stack.empty()) {
        return data->top;
    }
    cx_benc* parent = data->stack.back();
    if (cx_bencIsList(parent)) {
        return cx_bencListAdd(parent);
    }
    if (cx_bencIsDict(parent) && data->haveKey) {
        cx_benc* node = cx_bencDictAdd(parent, data->key.c_str());
        data->haveKey = false;
        return node;
    }
    return nullptr;
}

int callback(void* vdata, int type, const JSON_value* value) {
    auto* data = static_cast<json_benc_data*>(vdata);
    data->hasContent = true;
    if (type == JSON_T_ARRAY_END || type == JSON_T_OBJECT_END) {
        if (!data->stack.empty()) {
            data->stack.pop_back();
        }
        return 1;
    }
    if (type == JSON_T_KEY) {
        // The key ends at its length or its first NUL.
        data->key.assign(value->vu.str.value, strnlen(value->vu.str.value, value->vu.str.length));
        data->haveKey = true;
        return 1;
    }
    cx_benc* node = getNode(data);
    if (node == nullptr) {
        return 0;
    }
    switch (type) {
        case JSON_T_ARRAY_BEGIN:
            cx_bencInitList(node, 0);
            data->stack.push_back(node);
            break;
        case JSON_T_OBJECT_BEGIN:
            cx_bencInitDict(node, 0);
            data->stack.push_back(node);
            break;
        case JSON_T_INTEGER:
            cx_bencInitInt(node, value->vu.integer_value);
            break;
        case JSON_T_FLOAT:
            cx_bencInitReal(node, value->vu.float_value);
            break;
        case JSON_T_TRUE:
            cx_bencInitBool(node, 1);
            break;
        case JSON_T_FALSE:
            cx_bencInitBool(node, 0);
            break;
        case JSON_T_NULL:
            cx_bencInitStr(node, "", 0);
            break;
        case JSON_T_STRING:
            cx_bencInitRaw(node, value->vu.str.value, value->vu.str.length);
            break;
        default:
            break;
    }
    return 1;
}

// Logs where reading stopped: line and column of that byte, counted from 1, and what follows.
void logFailure(const char* source, const uint8_t* begin, const uint8_t* at, const uint8_t* end) {
    if (!cx_msgLoggingIsActive(CX_MSG_ERR)) {
        return;
    }
    int line = 1;
    int column = 1;
    for (const uint8_t* p = begin; p < at; ++p) {
        if (*p == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    int const shown = static_cast<int>(end - at < 16 ? end - at : 16);
    if (source != nullptr) {
        cx_err("JSON parser failed in %s at line %d, column %d: \"%.*s\"", source, line, column,
               shown, reinterpret_cast<const char*>(at));
    } else {
        cx_err("JSON parser failed at line %d, column %d: \"%.*s\"", line, column, shown,
               reinterpret_cast<const char*>(at));
    }
}

}  // namespace

int cx_jsonParse(const char* source, const void* vbuf, size_t len, cx_benc* setme_benc,
                 const uint8_t** setme_end) {
    // Empty first, so that on every outcome the record is a tree or empty.
    memset(setme_benc, 0, sizeof(*setme_benc));

    json_benc_data data;
    data.top = setme_benc;
    JSON_config config;
    init_JSON_config(&config);
    config.callback = callback;
    config.callback_ctx = &data;
    config.depth = -1;
    JSON_parser jc = new_JSON_parser(&config);
    if (jc == nullptr) {
        return ENOMEM;
    }

    auto const* const begin = static_cast<const uint8_t*>(vbuf);
    auto const* const end = begin + len;
    auto const* const buf = begin + JSON_parser_feed(jc, begin, len);
    int err = 0;
    if (buf < end) {
        logFailure(source, begin, buf, end);
        err = EILSEQ;
    } else if (data.hasContent && !JSON_parser_done(jc)) {
        // The text ended inside an open object or array: that is not a whole document.
        logFailure(source, begin, buf, end);
        err = EILSEQ;
    }
    if (!data.hasContent) {
        err = EINVAL;
    }
    if (setme_end != nullptr) {
        *setme_end = buf;
    }
    delete_JSON_parser(jc);
    return err;
}
