// The status-endpoint poller of the relay benchmark.
#include "status_poller.h"

#include <httplib.h>

#include <chrono>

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

void TStatusPoller::Run(int aPort) {
    httplib::Client client("127.0.0.1", aPort);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(2, 0);
    client.set_keep_alive(true);
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; !f_Stop; ++n) {
        const char* path = n % 10 == 9 ? "/metrics" : "/status.json";
        const auto result = client.Get(path);
        (result && result->status == 200 ? f_Answered : f_Failed)++;
        // /metrics comes on top of the ten /status.json a second.
        if (n % 10 != 9)
            next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
    }
}

} // namespace plx::bench
