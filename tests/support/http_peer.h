// A raw TCP connection to an HTTP endpoint from a chosen loopback address
// (any of 127.0.0.0/8), for tests of what a server does with clients that
// send slowly, send nothing or come from one address too often. It sends
// bytes as asked and collects what the server sends until it closes.
// Every wait has a deadline.
#pragma once

#include <chrono>
#include <string>

#include "platform/sockets.h"

namespace plxtest {

class THttpPeer {
public:
    // Connects from aFrom (port chosen by the system) to 127.0.0.1:aPort.
    THttpPeer(const std::string& aFrom, int aPort);

    bool Connected() const { return f_Socket.IsOpen(); }
    bool Send(const std::string& aBytes);
    // Reads until the server closes the connection or aDeadline passes;
    // true when it closed.
    bool WaitClosed(std::chrono::milliseconds aDeadline);
    // Reads until aText has arrived, the connection closes or aDeadline
    // passes; true when aText arrived.
    bool WaitFor(const std::string& aText, std::chrono::milliseconds aDeadline);
    bool Closed() const { return f_Closed; }
    // Everything the server sent so far.
    const std::string& Received() const { return f_Received; }

private:
    // Reads what is waiting within aTimeoutMs; false when nothing came.
    bool ReadSome(std::uint32_t aTimeoutMs);

    plx::TTcpSocket f_Socket;
    std::string f_Received;
    bool f_Closed = false;
};

} // namespace plxtest
