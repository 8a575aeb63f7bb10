// Blocking helpers for driving a client session from the other end of its
// connection: a loopback TCP pair, sending everything, reading with a deadline
// and waiting for the session's close. Used by tests and tools; the session
// itself uses the calls of sockets.h.
//
// Each call stands alone and is safe from any thread. Results are 0 or the
// errno of the failed call, never exceptions.
#pragma once

#include <string>
#include <string_view>

namespace plx {

// A connected TCP pair over 127.0.0.1: `aServer` is the accepted end,
// `aClient` the connecting end, both blocking. Returns 0 or errno.
int plxSessionLoopbackPair(int& aServer, int& aClient);
// Sends all of `aData` on a blocking socket. Returns 0 or errno.
int plxSessionSendAll(int aSocket, std::string_view aData);
// Reads what arrives within `aTimeoutMs` until `aWanted` bytes were read or
// the peer closed; returns the bytes read (blocking socket, poll-bounded).
std::string plxSessionRecvFor(int aSocket, std::size_t aWanted, int aTimeoutMs);
// True when the peer closed the connection within `aTimeoutMs` (reads and
// drops any bytes still arriving).
bool plxSessionWaitPeerClosed(int aSocket, int aTimeoutMs);

} // namespace plx
