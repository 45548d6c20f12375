#pragma once
// The web API's actions on BitTorrent tasks: list, detail, the .torrent file itself, adding by
// upload, URL or magnet link, wanted files, start, stop, removal, queue moves and trackers.
// Each reads its parameters, calls the task library and prints exactly one reply; every one
// but Torrent_Get_Action runs after the JSON header has been printed.
#include <string>

#include "web-api/web-params.h"

void Torrent_List_Action(const Web_Caller& caller);
void Torrent_Info_Action(const Web_Caller& caller);
// Prints its own headers: the file with its Content-Disposition, or the HTML header and a
// failure.
void Torrent_Get_Action(const Web_Caller& caller);
void Torrent_Add_Url_Action(const Web_Caller& caller);
void Torrent_Add_Action(const Web_Caller& caller);
void Torrent_Set_Action(const Web_Caller& caller);
void Torrent_Remove_Action(const Web_Caller& caller);
void Torrent_Start_Action(const Web_Caller& caller);
void Torrent_Stop_Action(const Web_Caller& caller);
void Torrent_Queue_Action(const Web_Caller& caller);
void Tracker_Add_Action(const Web_Caller& caller);
void Tracker_Remove_Action(const Web_Caller& caller);

// The user's incomplete folder from the per-user file ("" when unknown).
std::string User_Incomplete_Dir(const std::string& user);
