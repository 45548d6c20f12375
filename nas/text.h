#pragma once
// Texts: enciphering stored secrets with a key, and quoting for the shell.
#ifdef __cplusplus
extern "C" {
#endif

// Enciphers plain with key (AES-256-GCM under a key derived from the key text with
// PBKDF2-HMAC-SHA256 and a random salt): 0 and *out, a malloc'd base64 text; -22 bad
// argument or a text over 64 KiB; -5 the cipher failed.
int Encrypt_Str(const char* plain, const char* key, char** out);
// Deciphers a text of Encrypt_Str: 0 and *out (malloc'd); -74 wrong key or a text that was
// altered; -22 not such a text.
int Decrypt_Str(const char* cipher, const char* key, char** out);

// The value of a hexadecimal digit (either case): 0-15; -1 for any other character.
int Nas_Hex_Value(char c);

// Escapes text for use between single quotes in a shell command ("it's" -> "it'\''s"): 0;
// -75 out does not hold it; -22 bad argument.
int Escaped_For_Single_Quote_Rounded_String(const char* text, char* out, int out_len);

#ifdef __cplusplus
}
#endif
