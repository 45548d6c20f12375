#pragma once
// Automatic removal: for every user whose per-user settings switch it on ("enable_auto_remove"),
// the finished HTTP/FTP tasks and the finished torrents leave the task list; their data stays
// where it is. A torrent counts as finished once all its wanted data is complete, it has been
// moved to its destination and no automatic extraction of it is still to come.

// One pass: 0, or the negative result of reading the per-user settings or the task store.
// Never starts the torrent daemon: with none running, only HTTP/FTP tasks are looked at.
int Auto_Remove_Tasks(void);
