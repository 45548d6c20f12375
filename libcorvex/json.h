// The JSON reader: JSON text into a cx_benc tree (the writer is part of libcorvex/bencode.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libcorvex/variant-interface.h"

extern "C" {

// Parses the len bytes at vbuf into *setme_benc. Returns 0; EILSEQ when a byte was rejected or
// the text ended inside an open object or array or nests deeper than CX_BENC_MAX_DEPTH (what
// was built so far stays in *setme_benc);
// EINVAL when no value was read at all (*setme_benc is then empty). *setme_benc is always a
// tree or empty, so the caller can always free it. source names the text in the error message
// (may be NULL); *setme_end (when non-NULL) receives where reading stopped.
int cx_jsonParse(const char* source, const void* vbuf, size_t len, cx_benc* setme_benc,
                 const uint8_t** setme_end);

}  // extern "C"
