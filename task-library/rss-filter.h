#pragma once
// The filter pass of the RSS engine: every due download filter of the RSS store is applied to
// the stored items of its feed, and each match is added as a task of the filter's owner in the
// filter's folder (Torrent_Add). Matches are collected and the filters' "last-check" written
// under the store's lock; the adds (which may fetch .torrent files) run after it is released,
// so that web actions on the RSS store never wait on the network.
#include <json-c/json.h>

// Due filters applied in one pass at most; the rest follow in the next passes.
#define RSS_FILTER_MAX_DUE 64

#ifdef __cplusplus
extern "C" {
#endif

// One pass: 0 when filters were applied and the store written; -1 when the store could not
// be locked or loaded, has no filter, or no filter was due. Only http, https, ftp and magnet
// item URLs are handed on (never a local path or another scheme), each (owner, URL) once a pass,
// and never one the owner already has as an HTTP/FTP task.
int RSS_Filter_Download(void);

// 1 when an item title passes the filter's word, quality and series tests, else 0.
int RSS_Filter_Match(json_object* filter, const char* title);

// 1 when url may be handed to Torrent_Add: it begins with "http://", "https://", "ftp://" or
// "magnet:?" (any letter case) and holds no control character.
int RSS_Item_Url_Allowed(const char* url);

#ifdef __cplusplus
}
#endif
