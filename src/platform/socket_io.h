// Non-blocking send and receive on a connected socket, with the errno as the
// result, plus the error text of an errno. The line collector and the socket
// writers do all their socket I/O through these calls and never block: a call
// that would block reports a would-block error instead.
//
// Stateless; callable from any thread. Socket handles are plain descriptors
// and are never owned here except by plxSocketIoPair's caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plx {

// Outcome of one send or receive: `count` bytes moved when `error` is 0,
// otherwise `count` is 0 and `error` is the errno.
struct TSocketIoResult {
    std::int64_t count = 0;
    int error = 0;
};

// One non-blocking send; never raises SIGPIPE (a closed peer gives EPIPE).
TSocketIoResult plxSocketIoSend(int aSocket, const void* aData, std::size_t aLen);

// One non-blocking receive. A count of 0 with error 0 means the peer closed.
TSocketIoResult plxSocketIoRecv(int aSocket, void* aData, std::size_t aLen);

// Learns without consuming anything whether the peer closed: count 0 with
// error 0 means closed, count 1 means bytes are waiting; a would-block error
// means the connection is alive with nothing to read.
TSocketIoResult plxSocketIoPeek(int aSocket);

// True for the errors that mean "try again later": would-block, operation in
// progress, interrupted call.
bool plxSocketIoWouldBlock(int aError);

// The system's message text for an errno.
std::string plxSocketIoErrorText(int aError);

// errno of a connection reset by the peer; the collector reports a closed
// peer under this code.
int plxSocketIoConnResetCode();

// A connected pair of non-blocking stream sockets (for tests and internal
// pipes). Returns false and leaves errno in `aError` on failure.
bool plxSocketIoPair(int aSockets[2], int& aError);

// Sets the kernel send and receive buffer sizes (small values make a peer that
// never reads fill up quickly). Returns the errno, 0 on success.
int plxSocketIoSetBufferSizes(int aSocket, int aSendBytes, int aRecvBytes);

// Half-closes the sending direction. Returns the errno, 0 on success.
int plxSocketIoShutdownWrite(int aSocket);

// Closes a descriptor; negative handles are ignored.
void plxSocketIoClose(int aSocket);

} // namespace plx
