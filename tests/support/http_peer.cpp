// Raw loopback HTTP connections for the status endpoint's tests.
#include "support/http_peer.h"

namespace plxtest {

using Clock = std::chrono::steady_clock;

THttpPeer::THttpPeer(const std::string& aFrom, int aPort) {
    plx::TSocketHandle fd = plx::sockets::kNoSocket;
    if (plx::sockets::CreateTcp(plx::sfam_IPv4, fd) != 0)
        return;
    plx::TTcpSocket socket(fd);
    // Binding to aFrom with port "0" fixes the source address and lets the system choose the port,
    // so the server sees aFrom as the client.
    if (plx::sockets::Bind(fd, aFrom, "0") != 0 ||
        plx::sockets::Connect(fd, "127.0.0.1", std::to_string(aPort)) != 0)
        return;
    // f_Socket is assigned only after socket creation, bind and connect all succeed.
    f_Socket = std::move(socket);
}

bool THttpPeer::Send(const std::string& aBytes) {
    std::size_t done = 0;
    while (done < aBytes.size()) {
        std::size_t sent = 0;
        if (plx::sockets::Send(f_Socket.Handle(), aBytes.data() + done, aBytes.size() - done,
                               sent) != 0)
            return false;
        done += sent;
    }
    // Reports whether the socket is still open rather than plain success.
    return Connected();
}

bool THttpPeer::ReadSome(std::uint32_t aTimeoutMs) {
    if (f_Closed || !Connected())
        return false;
    plx::sockets::TSockPollEntry entry{f_Socket.Handle(), plx::sockets::spoll_In, 0};
    int ready = 0;
    // A poll error or a timeout returns false and leaves f_Closed unchanged.
    if (plx::sockets::Poll(&entry, 1, aTimeoutMs, ready) != 0 || ready == 0)
        return false;
    char buffer[4096];
    std::size_t got = 0;
    const int rc = plx::sockets::Recv(f_Socket.Handle(), buffer, sizeof buffer, got);
    // A receive error or zero bytes counts as the server closing. It returns true because the wait
    // ended with a result.
    if (rc != 0 || got == 0) {
        f_Closed = true;
        return true;
    }
    f_Received.append(buffer, got);
    return true;
}

bool THttpPeer::WaitClosed(std::chrono::milliseconds aDeadline) {
    const auto until = Clock::now() + aDeadline;
    while (!f_Closed && Connected()) {
        // The time left is recomputed on every round, so a series of short reads never runs past
        // the overall deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            break;
        ReadSome(static_cast<std::uint32_t>(left));
    }
    return f_Closed;
}

bool THttpPeer::WaitFor(const std::string& aText, std::chrono::milliseconds aDeadline) {
    const auto until = Clock::now() + aDeadline;
    while (f_Received.find(aText) == std::string::npos && !f_Closed && Connected()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            break;
        ReadSome(static_cast<std::uint32_t>(left));
    }
    // Checked again after the loop, so text that arrived along with the close still counts.
    return f_Received.find(aText) != std::string::npos;
}

} // namespace plxtest
