#pragma once
// The session's shared UDP sockets on the peer port, which the DHT, the UDP trackers and uTP
// share. For now no socket is opened: nothing would read what arrives on it.
struct cx_session;

// Takes the session's peer port as the UDP port and starts the DHT when it is enabled.
void cx_udpInit(struct cx_session* session);
// Stops the DHT and closes the sockets.
void cx_udpUninit(struct cx_session* session);
// Sizes the buffers of each open socket by whether uTP is enabled.
void cx_udpSetSocketBuffers(struct cx_session* session);
