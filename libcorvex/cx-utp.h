#pragma once
// uTP peer connections over the session's shared UDP socket.
struct cx_session;

// Stops the uTP timer; called when the session closes.
void cx_utpClose(struct cx_session* session);
