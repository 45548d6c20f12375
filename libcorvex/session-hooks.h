#pragma once
// What the metadata parser and the torrent constructor need from a session, reached through a
// table of function pointers that the session fills in when it starts. A program that links
// only the variant part (the task library's programs) never pulls the engine in; with the
// default table every question about a session gets the answer "no session".
#include <cstdint>

struct cx_session;
struct cx_torrent;

struct cx_session_hooks {
    // The session's torrents directory, or NULL.
    const char* (*torrentDir)(const cx_session* session);
    // Whether the session already holds a torrent with this 20-byte info-hash.
    bool (*torrentExists)(const cx_session* session, const uint8_t* hash);
    // Path of the saved .torrent file of a hash string, or NULL (owned by the session).
    const char* (*findTorrentFile)(cx_session* session, const char* hashString);
    // Records the saved .torrent file of a hash string.
    void (*setTorrentFile)(cx_session* session, const char* hashString, const char* filename);
    // The session's defaults for a new torrent.
    bool (*deleteSource)(const cx_session* session);
    bool (*paused)(const cx_session* session);
    uint16_t (*peerLimitPerTorrent)(const cx_session* session);
    const char* (*downloadDir)(const cx_session* session);
    // File priorities and wanted flags of a torrent being created.
    void (*initFilePriority)(cx_torrent* tor, uint32_t file, int8_t priority);
    void (*initFileDLs)(cx_torrent* tor, const uint32_t* files, uint32_t fileCount,
                        bool doDownload);
};

// The table in force; never NULL.
const cx_session_hooks* cx_sessionHooks(void);

// Installs the session's table (NULL restores the defaults); a member left NULL keeps its
// default. Called at session start-up, before other threads parse metadata.
void cx_sessionHooksSet(const cx_session_hooks* hooks);
