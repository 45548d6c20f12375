#pragma once
// libcrypto opened on first use. taskcgi runs once per web request, and most actions (the
// list among them) use no cryptography: loading and relocating libcrypto at every start cost
// more than many an action's own work. This module defines, hidden inside taskcgi, the libcrypto
// functions that libnas and the torrent library call there, and forwards each to the real
// library, opened (RTLD_LOCAL) the first time any of them is called. A libcrypto that cannot be
// opened ends the process with status 127 and a message on standard error, as the dynamic
// loader would have done at start-up: no function ever answers without the real library.
//
// Include OpenSSL's own headers to call them: the interface is theirs.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
