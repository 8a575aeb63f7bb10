// Many idle client connections to one loopback port: each is a non-blocking
// socket whose connect is started at once and which, once connected, writes
// the protocol mark "CT:" and then stays silent, so that the daemon keeps it
// waiting for its connect string.
//
// Owned and driven by one thread; the sockets close when it goes away.
#pragma once

#include "platform/sockets.h"

#include <cstdint>
#include <string>
#include <vector>

namespace plx::bench {

class TClientSwarm {
public:
    TClientSwarm() = default;
    ~TClientSwarm() { CloseAll(); }
    TClientSwarm(const TClientSwarm&) = delete;
    TClientSwarm& operator=(const TClientSwarm&) = delete;

    // Creates aCount sockets and starts their connects to 127.0.0.1:aPort.
    // False with a message when a socket cannot be created or its connect
    // fails at once.
    bool Open(int aCount, int aPort, std::string& aError);

    // Completes connects and writes the mark where the socket allows it,
    // waiting at most aWaitMs for readiness. False with a message when a
    // connection failed; true otherwise (also while some are still pending).
    bool Progress(std::uint32_t aWaitMs, std::string& aError);

    // Every connection is connected and has written the whole mark.
    bool AllWritten() const { return f_Written == static_cast<int>(f_Clients.size()); }
    int Written() const { return f_Written; }

    void CloseAll();

private:
    struct TClient {
        TTcpSocket Socket;
        bool Connected = false;
        std::size_t Sent = 0; // bytes of the mark written so far
    };

    // Writes what is left of the mark; false with a message on an error.
    bool SendMark(TClient& aClient, std::string& aError);
    // Handles one readiness report; false with a message on a failure.
    bool OnReady(TClient& aClient, std::uint16_t aEvents, std::string& aError);

    std::vector<TClient> f_Clients;
    std::vector<std::size_t> f_PollIndex; // client index of each poll entry
    std::vector<sockets::TSockPollEntry> f_Poll;
    int f_Written = 0;
};

} // namespace plx::bench
