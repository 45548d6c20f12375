// A push-down automaton for JSON: fed one byte at a time, it accepts or rejects the byte and
// reports tokens (begin and end of containers, keys and scalar values) through a callback.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef enum {
    JSON_T_NONE = 0,
    JSON_T_ARRAY_BEGIN = 1,
    JSON_T_ARRAY_END = 2,
    JSON_T_OBJECT_BEGIN = 3,
    JSON_T_OBJECT_END = 4,
    JSON_T_INTEGER = 5,
    JSON_T_FLOAT = 6,
    JSON_T_NULL = 7,
    JSON_T_TRUE = 8,
    JSON_T_FALSE = 9,
    JSON_T_STRING = 10,
    JSON_T_KEY = 11,
    JSON_T_MAX = 12
} JSON_type;

typedef struct JSON_value_struct {
    union {
        int64_t integer_value;
        double float_value;
        struct {
            const char* value;  // valid only during the callback
            size_t length;
        } str;
    } vu;
} JSON_value;

// Returns nonzero to go on, 0 to reject the byte that delivered the token.
typedef int (*JSON_parser_callback)(void* ctx, int type, const JSON_value* value);

typedef struct {
    JSON_parser_callback callback;
    void* callback_ctx;
    int depth;  // greatest nesting; < 0 unlimited
    int allow_comments;
    int handle_floats_manually;  // floats are delivered as text (JSON_T_FLOAT with str)
} JSON_config;

typedef struct JSON_parser_struct* JSON_parser;

void init_JSON_config(JSON_config* config);
// NULL config: the defaults of init_JSON_config. NULL on allocation failure.
JSON_parser new_JSON_parser(const JSON_config* config);
void delete_JSON_parser(JSON_parser jc);
// 1 when the byte was accepted, 0 when it was rejected (the parser then stays rejected).
int JSON_parser_char(JSON_parser jc, int next_char);
// JSON_parser_char over len bytes: the number of bytes accepted before the first rejected one
// (len when all were accepted).
size_t JSON_parser_feed(JSON_parser jc, const uint8_t* buf, size_t len);
// True when a whole document was read.
int JSON_parser_done(JSON_parser jc);
int JSON_parser_is_legal_white_space_string(const char* s);

}  // extern "C"
