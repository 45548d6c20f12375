#include "libcorvex/verify.h"

// Nothing is ever queued for verification yet, so there is nothing to stop.
void cx_verifyClose(void) {}
