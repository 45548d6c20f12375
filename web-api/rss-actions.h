#pragma once
// The web API's RSS actions: the caller's feeds, their items and the download filters. Each
// reads its parameters, calls the RSS store and prints exactly one reply after the JSON header.
// A user who is not an administrator sees and changes only their own feeds and filters: other
// users' ids count as absent, and a filter may only watch one of the caller's own feeds.
#include "web-api/web-params.h"

void Rss_Feed_List_Action(const Web_Caller& caller);
void Rss_Feed_Add_Action(const Web_Caller& caller);
void Rss_Feed_Edit_Action(const Web_Caller& caller);
void Rss_Feed_Delete_Action(const Web_Caller& caller);
void Rss_Feed_Update_Action(const Web_Caller& caller);
void Rss_Item_List_Action(const Web_Caller& caller);
void Rss_Filter_List_Action(const Web_Caller& caller);
void Rss_Filter_Add_Action(const Web_Caller& caller);
void Rss_Filter_Edit_Action(const Web_Caller& caller);
void Rss_Filter_Delete_Action(const Web_Caller& caller);
