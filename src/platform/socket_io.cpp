// Non-blocking socket send/receive on Linux (MSG_DONTWAIT, MSG_NOSIGNAL).
#include "platform/socket_io.h"

#include "platform/sockets.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace plx {

namespace {

// A negative return becomes count 0 with errno, which is read at once before any other call can
// change it.
TSocketIoResult FromReturn(ssize_t aRet) {
    if (aRet < 0)
        return {0, errno};
    return {static_cast<std::int64_t>(aRet), 0};
}

} // namespace

// Unlike sockets::Send / sockets::Recv these never block, whatever mode the
// socket is in: the collector and the writers must not stall their worker.
TSocketIoResult plxSocketIoSend(int aSocket, const void* aData, std::size_t aLen) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE for this call even when SIGPIPE is not ignored.
    return FromReturn(::send(aSocket, aData, aLen, MSG_DONTWAIT | MSG_NOSIGNAL));
}

TSocketIoResult plxSocketIoRecv(int aSocket, void* aData, std::size_t aLen) {
    return FromReturn(::recv(aSocket, aData, aLen, MSG_DONTWAIT));
}

TSocketIoResult plxSocketIoPeek(int aSocket) {
    char probe = 0;
    // The peeked byte stays queued, so a later plxSocketIoRecv still receives it.
    return FromReturn(::recv(aSocket, &probe, 1, MSG_DONTWAIT | MSG_PEEK));
}

bool plxSocketIoWouldBlock(int aError) {
    // EINPROGRESS covers a connect still under way, and EINTR an interrupted call.
    return aError == EAGAIN || aError == EWOULDBLOCK || aError == EINPROGRESS || aError == EINTR;
}

std::string plxSocketIoErrorText(int aError) {
    return sockets::ErrorDescription(aError);
}

int plxSocketIoConnResetCode() {
    return ECONNRESET;
}

bool plxSocketIoPair(int aSockets[2], int& aError) {
    aError = 0;
    // Both ends are non-blocking to match the rest of these calls, and close-on-exec keeps them
    // out of started programs.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, aSockets) != 0) {
        aError = errno;
        return false;
    }
    return true;
}

int plxSocketIoSetBufferSizes(int aSocket, int aSendBytes, int aRecvBytes) {
    // The send size is set first; if it fails the receive size is not tried. Linux doubles the
    // stored value for its own bookkeeping.
    if (::setsockopt(aSocket, SOL_SOCKET, SO_SNDBUF, &aSendBytes, sizeof aSendBytes) != 0)
        return errno;
    if (::setsockopt(aSocket, SOL_SOCKET, SO_RCVBUF, &aRecvBytes, sizeof aRecvBytes) != 0)
        return errno;
    return 0;
}

int plxSocketIoShutdownWrite(int aSocket) {
    return sockets::ShutdownWrite(aSocket);
}

void plxSocketIoClose(int aSocket) {
    sockets::Close(aSocket);
}

} // namespace plx
