// The idle client connections of the connection benchmark.
#include "client_swarm.h"

#include <string_view>

namespace plx::bench {

namespace {

// Each client counts in Sent how many bytes of this mark are out, so a partial write resumes where
// it stopped.
constexpr std::string_view kMark = "CT:";

} // namespace

bool TClientSwarm::Open(int aCount, int aPort, std::string& aError) {
    // Clients from an earlier Open are dropped, their sockets closing with them, and the written
    // count restarts at 0.
    CloseAll();
    // The vector is sized once before the loop and not resized while the clients are used.
    f_Clients.resize(static_cast<std::size_t>(aCount));
    const std::string port = std::to_string(aPort);
    for (TClient& client : f_Clients) {
        TSocketHandle s = sockets::kNoSocket;
        int rc = sockets::CreateTcp(sfam_IPv4, s);
        if (rc != 0) {
            aError = "socket: " + sockets::ErrorText(rc);
            return false;
        }
        client.Socket = TTcpSocket(s);
        // On loopback a non-blocking connect may finish at once (rc 0), and then the mark goes out
        // now; an in-progress result leaves the client for Progress to complete.
        rc = sockets::SetNonBlocking(s, true);
        if (rc == 0) {
            rc = sockets::Connect(s, "127.0.0.1", port);
        }
        if (rc == 0) {
            client.Connected = true;
            if (!SendMark(client, aError)) {
                return false;
            }
            continue;
        }
        if (!sockets::IsInProgress(rc)) {
            aError = "connect: " + sockets::ErrorText(rc);
            return false;
        }
    }
    return true;
}

bool TClientSwarm::SendMark(TClient& aClient, std::string& aError) {
    // Writes until the mark is out or the socket would block; on would-block it returns true with
    // Sent kept, and the next Progress polls for writability again. f_Written grows once per
    // client, when its last byte goes out.
    while (aClient.Sent < kMark.size()) {
        std::size_t sent = 0;
        const int rc = sockets::Send(aClient.Socket.Handle(), kMark.data() + aClient.Sent,
                                     kMark.size() - aClient.Sent, sent);
        if (sockets::IsWouldBlock(rc)) {
            return true;
        }
        if (rc != 0) {
            aError = "send: " + sockets::ErrorText(rc);
            return false;
        }
        aClient.Sent += sent;
    }
    ++f_Written;
    return true;
}

bool TClientSwarm::OnReady(TClient& aClient, std::uint16_t aEvents, std::string& aError) {
    if (!aClient.Connected) {
        int pending = 0;
        // Writability after a non-blocking connect means the connect finished either way; the
        // pending socket error (0 on success) tells which.
        const int rc = sockets::PendingError(aClient.Socket.Handle(), pending);
        if (rc != 0 || pending != 0) {
            aError = "connect: " + sockets::ErrorText(rc != 0 ? rc : pending);
            return false;
        }
        aClient.Connected = true;
    } else if ((aEvents & (sockets::spoll_Err | sockets::spoll_Hup)) != 0) {
        aError = "the server closed a connection before it was written";
        return false;
    }
    return SendMark(aClient, aError);
}

bool TClientSwarm::Progress(std::uint32_t aWaitMs, std::string& aError) {
    // The poll set is rebuilt on each call from the clients that still owe bytes, and f_PollIndex
    // maps each entry back to its client.
    f_Poll.clear();
    f_PollIndex.clear();
    for (std::size_t i = 0; i < f_Clients.size(); ++i) {
        if (f_Clients[i].Sent < kMark.size()) {
            f_Poll.push_back({f_Clients[i].Socket.Handle(), sockets::spoll_Out, 0});
            f_PollIndex.push_back(i);
        }
    }
    if (f_Poll.empty()) {
        return true;
    }
    int ready = 0;
    const int rc = sockets::Poll(f_Poll.data(), f_Poll.size(), aWaitMs, ready);
    if (rc != 0) {
        aError = "poll: " + sockets::ErrorText(rc);
        return false;
    }
    // ready is the number of entries with events, so the scan stops once all reported ones are
    // handled.
    for (std::size_t p = 0; p < f_Poll.size() && ready > 0; ++p) {
        if (f_Poll[p].REvents == 0) {
            continue;
        }
        --ready;
        if (!OnReady(f_Clients[f_PollIndex[p]], f_Poll[p].REvents, aError)) {
            return false;
        }
    }
    return true;
}

void TClientSwarm::CloseAll() {
    f_Clients.clear();
    f_Poll.clear();
    f_PollIndex.clear();
    f_Written = 0;
}

} // namespace plx::bench
