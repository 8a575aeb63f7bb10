// A poller of the daemon's status endpoint for the relay benchmark: while it
// runs it fetches /status.json ten times a second and /metrics once a
// second, as a dashboard and a scraper would, so that the benchmark can
// compare the relay with and without the endpoint in use.
//
// Thread contract: Start and Stop from the benchmark's thread; the polling
// runs on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace plx::bench {

// A loopback port that was free at the moment of the call (0 on failure).
int StatusFreePort();

class TStatusPoller {
public:
    ~TStatusPoller() { Stop(); }
    void Start(int aPort);
    void Stop();
    // Requests answered with 200 and those that failed.
    std::uint64_t Answered() const { return f_Answered.load(); }
    std::uint64_t Failed() const { return f_Failed.load(); }

private:
    void Run(int aPort);

    std::atomic<bool> f_Stop{false};
    std::atomic<std::uint64_t> f_Answered{0};
    std::atomic<std::uint64_t> f_Failed{0};
    std::thread f_Thread;
};

} // namespace plx::bench
