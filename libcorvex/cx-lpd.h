#pragma once
// Local peer discovery: multicast announces of the session's public torrents on the local
// network. One session at a time may run it. For now it does not start.
struct cx_session;

// 1 when started; -1 when it already runs, the peer port is 0 or a socket step failed.
int cx_lpdInit(struct cx_session* session, const void* address);
// Stops it when this session runs it.
void cx_lpdUninit(struct cx_session* session);
bool cx_lpdEnabled(const struct cx_session* session);
