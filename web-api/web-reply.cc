/*
 * Writes web API replies to standard output: a header block, then a JSON body made from fixed
 * text, a cx_benc tree or a json_object. The body functions print no header, so the caller prints
 * one first. Functions that take a reply object give it up on success and failure alike, so the
 * caller must not use it afterwards.
 */
#include "web-api/web-reply.h"

#include <cstdio>
#include <cstdlib>

#include "libcorvex/variant-interface.h"
#include "nas/json-file.h"
#include "task-library/rpc-dispatch.h"

namespace {

// A text as a JSON string literal (quotes included).
void Print_Json_String(const char* text) {
    json_object* s = json_object_new_string(text != nullptr ? text : "");
    fputs(
        json_object_to_json_string_ext(s, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE),
        stdout);
    // The printed string belongs to s, so s is released only after fputs.
    json_object_put(s);
}

// A reply that holds nothing but "success": true, printed as the success envelope.
bool Is_Bare_Success(cx_benc* reply) {
    bool success = false;
    // The size test sends a reply with further keys to the full conversion, so none are lost.
    return reply != nullptr && Cx_Benc_Dict_Size(reply) == 1 &&
           cx_bencDictFindBool(reply, "success", &success) && success;
}

}  // namespace

void Web_Print_Json_Header(void) {
    fputs("Content-type: application/json; charset=\"UTF-8\"\n\n", stdout);
}

void Web_Print_Html_Header(void) {
    fputs("Content-type: text/html; charset=\"UTF-8\"\n\n", stdout);
}

void Web_Print_Success(void) {
    fputs("{ \"success\": true }\n", stdout);
}

void Web_Print_Failure(int code, const char* message) {
    printf("{ \"success\": false, \"error_code\": %d, \"error_msg\": ", code);
    Print_Json_String(message);
    fputs(" }\n", stdout);
}

void Web_Print_Code(int code) {
    printf("{ \"success\": false, \"error_code\": %d }\n", code);
}

void Web_Free_Benc(cx_benc* reply) {
    if (reply == nullptr)
        return;
    cx_bencFree(reply);
    // The struct itself is freed too, so a reply must come from the heap, not the stack.
    free(reply);
}

namespace {

// A reply's JSON text and a line feed when it lacks one; nothing written: the 5401 envelope.
void Print_Text(const char* text, size_t length, const char* message) {
    if (text != nullptr && length > 0) {
        fwrite(text, 1, length, stdout);
        if (text[length - 1] != '\n')
            fputc('\n', stdout);
    } else {
        Web_Print_Failure(5401, message);
    }
}

}  // namespace

void Web_Print_Benc(cx_benc* reply, const char* message) {
    if (Is_Bare_Success(reply)) {
        Web_Print_Success();
        return Web_Free_Benc(reply);
    }
    // Stays 0 for a null reply, which leads Print_Text to the 5401 envelope.
    int length = 0;
    char* text = reply != nullptr ? cx_bencToStr(reply, CX_FMT_JSON, &length) : nullptr;
    Print_Text(text, static_cast<size_t>(length), message);
    cx_free(text);
    Web_Free_Benc(reply);
}

void Web_Print_Benc_Reply(int rc, cx_benc* reply, int code, const char* message) {
    if (rc != 0) {
        Web_Print_Failure(code, message);
        Web_Free_Benc(reply);
        return;
    }
    // From here code no longer counts: rc 0 with a null reply prints 5401 with message.
    Web_Print_Benc(reply, message);
}

void Web_Print_Json_Reply(int rc, json_object* reply, const char* message) {
    // A null reply counts as failure even when rc is 0.
    if (rc != 0 || reply == nullptr)
        Web_Print_Failure(5006, message);
    else
        printf("%s\n", Json_To_String(reply));
    Json_Free(reply);
}
