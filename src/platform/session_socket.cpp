// Socket calls of a client session (see session_socket.h).
#include "platform/session_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plx {

int plxSessionLoopbackPair(int& aServer, int& aClient) {
    aServer = aClient = -1;
    // The listener exists only to accept the one connection and is closed on every path below.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return errno;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int err = 0;
    // Port 0 lets the kernel choose a free port, and getsockname writes that port back into addr
    // for the connect. The || chain stops at the first failing call, so errno is that call's.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        err = errno;
    if (err == 0) {
        aClient = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The connect completes before accept is called, because the kernel finishes the loopback
        // handshake into the backlog of 1.
        if (aClient < 0 ||
            ::connect(aClient, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            err = errno;
    }
    if (err == 0) {
        aServer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (aServer < 0)
            err = errno;
    }
    ::close(listener);
    if (err == 0)
        return 0;
    // On any failure aClient is closed and both ends are left at -1; aServer is set only by a
    // failed or skipped accept.
    if (aClient >= 0)
        ::close(aClient);
    aClient = -1;
    return err;
}

int plxSessionSendAll(int aSocket, std::string_view aData) {
    while (!aData.empty()) {
        // The loop resends the rest after a short send and retries a send interrupted by a signal.
        const ssize_t n = ::send(aSocket, aData.data(), aData.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        aData.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

namespace {

// Milliseconds left until `aDeadline`, at least 0.
int MsLeft(std::chrono::steady_clock::time_point aDeadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        aDeadline - std::chrono::steady_clock::now());
    // A negative remainder is clipped to 0, because poll would wait forever on a negative
    // time-out.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for readability until the deadline; then reads once. Returns the
// count read, 0 for the peer's close, -1 for a time-out or an error.
ssize_t ReadOnce(int aSocket, char* aBuf, std::size_t aSize,
                 std::chrono::steady_clock::time_point aDeadline) {
    pollfd p{aSocket, POLLIN, 0};
    // A poll error leaves poll's errno; a time-out is given ETIMEDOUT so that callers can tell it
    // from EAGAIN.
    const int r = ::poll(&p, 1, MsLeft(aDeadline));
    if (r == 0)
        errno = ETIMEDOUT;
    if (r <= 0)
        return -1;
    // MSG_DONTWAIT turns a readiness that vanished into EAGAIN instead of a blocking read.
    return ::recv(aSocket, aBuf, aSize, MSG_DONTWAIT);
}

} // namespace

std::string plxSessionRecvFor(int aSocket, std::size_t aWanted, int aTimeoutMs) {
    // The deadline is fixed once, so the time-out bounds all the reads together.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
    std::string out;
    char buf[4096];
    while (out.size() < aWanted) {
        // Each read asks only for what is still missing. For example, aWanted 5000 reads up to
        // 4096 bytes and then up to 904.
        const std::size_t want = std::min(sizeof(buf), aWanted - out.size());
        const ssize_t n = ReadOnce(aSocket, buf, want, deadline);
        // EAGAIN is retried while time is left. A time-out, an error or the peer's close ends the
        // loop with the bytes read so far, so callers compare the size with aWanted.
        if (n < 0 && errno == EAGAIN && MsLeft(deadline) > 0)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool plxSessionWaitPeerClosed(int aSocket, int aTimeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
    char buf[4096];
    for (;;) {
        // Bytes that still arrive are read and dropped; only the close is looked for.
        const ssize_t n = ReadOnce(aSocket, buf, sizeof(buf), deadline);
        if (n == 0)
            return true;
        // A reset by the peer counts as closed.
        if (n < 0 && errno == ECONNRESET)
            return true;
        // Any other error, ETIMEDOUT included, or EAGAIN with no time left gives false.
        if (n < 0 && (errno != EAGAIN || MsLeft(deadline) == 0))
            return false;
    }
}

} // namespace plx
