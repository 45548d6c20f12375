#pragma once
// The web API's settings actions: the weekly schedule of the alternative speeds. Each reads its
// parameters, checks all of them before anything is written, and prints exactly one reply
// after the JSON header.
#include "web-api/web-params.h"

void Scheduler_Get_Action(const Web_Caller& caller);
void Scheduler_Set_Action(const Web_Caller& caller);
