#pragma once
// Piece verification in a thread of its own.

// Stops the current verification and drops every waiting torrent (at session close).
void cx_verifyClose(void);
