#pragma once
// libnas: our implementation of the NAS maker's library interface. Callers include this
// header only; each module's header shows its part.
#include "nas/root.h"
#include "nas/user.h"
