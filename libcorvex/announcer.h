#pragma once
// The tracker announcer: tells trackers about every torrent of the session and learns peers and
// swarm counts from them. One per session, made at its start and closed at its end.
// For now no torrent has trackers, so nothing is ever announced.
struct cx_session;

typedef struct cx_announcer cx_announcer;

// Makes the session's announcer.
void cx_announcerInit(struct cx_session* session);
// Sends the queued "stopped" announces, starts the UDP trackers' shutdown, frees the announcer
// and clears the session's pointer.
void cx_announcerClose(struct cx_session* session);
