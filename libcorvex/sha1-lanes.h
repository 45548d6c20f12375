#pragma once
// SHA-1 of many messages at once: up to 16 side by side in the lanes of the CPU's 512-bit vector
// registers (AVX-512), several times the speed of one message after another. Only where the CPU
// has those instructions; elsewhere callers hash one message at a time.
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

// One message: its bytes as consecutive parts (of any lengths), and where its digest goes.
struct cx_sha1_message {
    const struct iovec* parts;
    size_t partCount;
    uint8_t digest[20];
};

// Whether this CPU can hash in lanes.
bool cx_sha1LanesAvailable(void);
// Sets each message's digest; count may be any number. Only when cx_sha1LanesAvailable().
void cx_sha1Lanes(struct cx_sha1_message* messages, size_t count);
