#pragma once
// The web API's settings actions: the weekly schedule of the alternative speeds and the
// caller's own extraction settings. Each reads its
// parameters, checks all of them before anything is written, and prints exactly one reply
// after the JSON header.
#include "web-api/web-params.h"

void Scheduler_Get_Action(const Web_Caller& caller);
void Scheduler_Set_Action(const Web_Caller& caller);

// The caller's extraction settings: their passwords and the two switches.
void Extract_Get_Action(const Web_Caller& caller);
// Changes what the request names ("passwords", "enable_auto_extract",
// "enable_auto_remove_after_complete"); what it leaves out is kept.
void Extract_Set_Action(const Web_Caller& caller);
