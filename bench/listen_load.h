// Browser-less listeners of the daemon's listening stream for the relay
// benchmark: N connections that each ask for one network's audio and read
// whatever comes, as fast as it comes, so that the benchmark can compare the
// relay with and without listeners.
//
// Thread contract: Start and Stop from the benchmark's thread; the reading
// runs on a thread of its own (poll over every connection).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace plx::bench {

class TListenLoad {
public:
    ~TListenLoad() { Stop(); }
    // Opens aCount connections to 127.0.0.1:aPort asking for aPath.
    void Start(int aPort, const std::string& aPath, int aCount);
    void Stop();
    // Listeners whose answer began with "HTTP/1.1 200", and every byte read.
    int Answered() const { return f_Answered.load(); }
    std::uint64_t Bytes() const { return f_Bytes.load(); }

private:
    void Run(int aPort, std::string aPath, int aCount);

    std::atomic<bool> f_Stop{false};
    std::atomic<int> f_Answered{0};
    std::atomic<std::uint64_t> f_Bytes{0};
    std::thread f_Thread;
};

} // namespace plx::bench
