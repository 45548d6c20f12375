#pragma once
// The session's event thread: it owns the libevent event base and the DNS base, and runs all
// network and timer work. Other threads hand work to it through a queue, waking it through a
// pipe, and never wait for it; a caller that already is the event thread runs the work at once.
struct cx_session;

// Starts the event thread and waits until it has published its handle in session->events.
void cx_eventInit(struct cx_session* session);
// Asks the event thread to end; it ends once its remaining events are gone, frees everything
// and clears session->events. Work handed over afterwards is dropped.
void cx_eventClose(struct cx_session* session);
// Makes the event thread's loop return now, even with events left (a stuck close); any thread
// may call it, also while the thread ends. Nothing once the thread has let go of its base.
void cx_eventBreakLoop(struct cx_session* session);
// Whether the caller is the session's event thread.
bool cx_amInEventThread(const struct cx_session* session);
// Runs func(user_data) on the event thread: at once when called there, else queued behind
// everything handed over before it.
void cx_runInEventThread(struct cx_session* session, void (*func)(void*), void* user_data);
