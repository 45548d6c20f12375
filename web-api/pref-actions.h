#pragma once
// The web API's preference actions: the global preferences, which an administrator sets and
// which are split between the torrent daemon's session settings, "tvk.conf" and the NAS's
// registration of the peer port, and the caller's own per-user settings. Each prints exactly
// one reply after the JSON header.
#include "web-api/web-params.h"

// The torrent daemon's preferences with the app's global settings.
void Get_Pref_Action(const Web_Caller& caller);
// The caller's own settings; an administrator's reply also holds the global preferences.
void Get_User_Pref_Action(const Web_Caller& caller);
// Saves the caller's settings; an administrator's request also sets the global preferences.
// Every parameter and every folder is checked before anything is written, and a port change
// is registered with the NAS before anything is saved.
void Set_Pref_Action(const Web_Caller& caller);
// A user's first settings: only "default_dl_dir" is required.
void Set_User_Initial_Pref_Action(const Web_Caller& caller);

// Moves the NAS's registration of the app's peer port from old_port to new_port: 0 (nothing
// printed), or the registration's result after its failure reply has been printed.
int Check_Port_Registration(int old_port, int new_port);
