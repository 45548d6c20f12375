#pragma once
// The reply envelope of the web API: the header lines and the JSON forms every action prints,
// exactly one reply per request on standard output.
#include <json-c/json.h>
#include <stddef.h>

struct cx_benc;

// "Content-type: application/json; charset="UTF-8"" and the blank line.
void Web_Print_Json_Header(void);
// "Content-type: text/html; charset="UTF-8"" and the blank line.
void Web_Print_Html_Header(void);

// { "success": true }
void Web_Print_Success(void);
// { "success": false, "error_code": code, "error_msg": "message" }; the message is escaped
// as a JSON string.
void Web_Print_Failure(int code, const char* message);
// { "success": false, "error_code": code } (5000, 5301, 3202).
void Web_Print_Code(int code);

// A task library's cx_benc reply: the failure envelope when rc is nonzero, else the reply
// as JSON. Frees the reply (cx_bencFree and free) in both cases; reply may be null.
void Web_Print_Benc_Reply(int rc, struct cx_benc* reply, int code, const char* message);
// The reply as JSON (one holding nothing but "success": true as the success envelope), then
// frees it; null prints the 5401 envelope with message.
void Web_Print_Benc(struct cx_benc* reply, const char* message);
// Frees a reply of the task library (cx_bencFree and free); null is fine.
void Web_Free_Benc(struct cx_benc* reply);
// A json_object reply: 5006 and message when rc is nonzero, else its JSON text and a newline.
// Puts the reply in both cases.
void Web_Print_Json_Reply(int rc, json_object* reply, const char* message);
