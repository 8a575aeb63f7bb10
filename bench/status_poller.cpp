// The status-endpoint poller of the relay benchmark.
#include "status_poller.h"

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <strings.h>

#include "platform/sockets.h"

namespace plx::bench {

int StatusFreePort() {
    TSocketHandle fd = sockets::kNoSocket;
    if (sockets::CreateTcp(sfam_IPv4, fd) != 0)
        return 0;
    TTcpSocket socket(fd);
    TSockAddress local;
    if (sockets::Bind(fd, "127.0.0.1", "0") != 0 || sockets::LocalAddress(fd, local) != 0)
        return 0;
    return local.Port;
}

void TStatusPoller::Start(int aPort) {
    f_Stop = false;
    f_Thread = std::thread([this, aPort] { Run(aPort); });
}

void TStatusPoller::Stop() {
    f_Stop = true;
    if (f_Thread.joinable())
        f_Thread.join();
}

namespace {

// One keep-alive HTTP/1.1 connection that GETs a path and reads the answer
// (its body has a Content-Length, as the endpoint's answers do). Every wait
// is bounded by two seconds; a failed request closes the connection and the
// next one opens a new one.
class TKeepAliveClient {
public:
    explicit TKeepAliveClient(int aPort) : f_Port(aPort) {}

    // The answer's status code, 0 when there was none.
    int Get(const std::string& aPath) {
        if (!f_Socket.IsOpen()) {
            TSocketHandle fd = sockets::kNoSocket;
            if (sockets::ConnectTcp("127.0.0.1", std::to_string(f_Port), fd) != 0)
                return 0;
            f_Socket = TTcpSocket(fd);
            f_Buffer.clear();
        }
        const std::string request = "GET " + aPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        std::size_t sent = 0;
        if (sockets::Send(f_Socket.Handle(), request.data(), request.size(), sent) != 0 ||
            sent != request.size())
            return Fail();
        std::size_t headEnd = std::string::npos;
        while ((headEnd = f_Buffer.find("\r\n\r\n")) == std::string::npos)
            if (!Fill())
                return Fail();
        const int status =
            f_Buffer.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(f_Buffer.c_str() + 9) : 0;
        std::size_t length = 0;
        const std::string head = f_Buffer.substr(0, headEnd);
        for (std::size_t at = head.find("\r\n"); at != std::string::npos;
             at = head.find("\r\n", at + 2)) {
            if (strncasecmp(head.c_str() + at + 2, "Content-Length:", 15) == 0)
                length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        }
        const std::size_t total = headEnd + 4 + length;
        while (f_Buffer.size() < total)
            if (!Fill())
                return Fail();
        f_Buffer.erase(0, total);
        return status;
    }

private:
    bool Fill() {
        pollfd p{f_Socket.Handle(), POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0)
            return false;
        char buf[16384];
        std::size_t got = 0;
        if (sockets::Recv(f_Socket.Handle(), buf, sizeof buf, got) != 0 || got == 0)
            return false;
        f_Buffer.append(buf, got);
        return true;
    }
    int Fail() {
        f_Socket = TTcpSocket();
        return 0;
    }

    int f_Port;
    TTcpSocket f_Socket;
    std::string f_Buffer;
};

} // namespace

void TStatusPoller::Run(int aPort) {
    TKeepAliveClient client(aPort);
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; !f_Stop; ++n) {
        const char* path = n % 10 == 9 ? "/metrics" : "/status.json";
        (client.Get(path) == 200 ? f_Answered : f_Failed)++;
        // /metrics comes on top of the ten /status.json a second.
        if (n % 10 != 9)
            next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
    }
}

} // namespace plx::bench
