#pragma once
// Client names from peer ids: the program and version a peer's 20-byte id announces, as a
// readable name for the peer lists and the handshake's log.
#include <cstddef>
#include <cstdint>

// Writes the client name of the peer id (20 bytes) into buf: at most buflen - 1 bytes, always
// terminated when buflen > 0, never a cut character. An id no convention names shows its first
// 8 bytes, every byte that is not printable ASCII as "%XX"; such bytes inside a known form are
// shown the same way, so the name is always printable text. A NULL id leaves buf empty; a NULL
// buf or a buflen of 0 writes nothing.
void cx_clientForId(char* buf, size_t buflen, const uint8_t* peer_id);
