#pragma once
// libnas: the NAS maker's library interface, each module's header its part. Not here, included
// by name where needed: cgi-codec, cgi-form, cgi-multipart (the CGI agent's), model, owner.
#include "nas/archive-list.h"
#include "nas/atomic-save.h"
#include "nas/cgi-agent.h"
#include "nas/conf-file.h"
#include "nas/file-io.h"
#include "nas/json-file.h"
#include "nas/lock.h"
#include "nas/process.h"
#include "nas/regex.h"
#include "nas/register.h"
#include "nas/root.h"
#include "nas/share.h"
#include "nas/text.h"
#include "nas/user.h"
