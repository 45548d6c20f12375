#pragma once
// The web API's HTTP/FTP actions: download-add (links of every kind: HTTP, HTTPS and FTP URLs,
// magnet links and the encoded link forms; links that turn out to be .torrent files are added
// as torrents) and the start, stop and delete requests of HTTP/FTP tasks. A user who is not an
// administrator acts only on their own tasks; other users' ids count as absent.
#include "web-api/web-params.h"

void Download_Add_Action(const Web_Caller& caller);
void Download_Start_Action(const Web_Caller& caller);
void Download_Stop_Action(const Web_Caller& caller);
void Download_Delete_Action(const Web_Caller& caller);
