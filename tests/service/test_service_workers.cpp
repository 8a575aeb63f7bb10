// Placement of connections on workers, migration towards the lowest workers
// and retirement of idle workers, driven through the service's server queue
// with real socket pairs.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "service/service.h"

namespace plx {
namespace {

using Loads = std::vector<std::int32_t>;

TPLXServiceConfig WorkerConfig(std::int32_t aClientsPerThread, bool aKeepHot) {
    TPLXServiceConfig cfg;
    cfg.ClientsPerThread = aClientsPerThread;
    cfg.ThreadCacheTime = 1;
    cfg.KeepHotThread = aKeepHot;
    cfg.ClientHandshakeTimeout = 20;
    cfg.ClientActivityTimeout = 20;
    cfg.ServMaxTotalConnections = 100;
    cfg.ServMaxConnectionsPerAddress = 0;
    cfg.SystemLogClientLevel = 0;
    return cfg;
}

class ServiceWorkers : public ::testing::Test {
protected:
    void StartWith(std::int32_t aClientsPerThread, bool aKeepHot = false) {
        f_Service =
            std::make_unique<TPLXService>("server.ini", WorkerConfig(aClientsPerThread, aKeepHot));
        f_Service->StartService();
    }
    void TearDown() override {
        for (int fd : f_ClientEnds) {
            close(fd);
        }
        if (f_Service) {
            f_Service->ServiceAbortThread("test");
            EXPECT_TRUE(f_Service->WaitServiceThread(20000));
        }
    }

    // Hands the service the server end of a new socket pair, as the
    // listener does for an accepted client.
    void Connect(int aPort) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        f_ClientEnds.push_back(sv[0]);
        f_Service->ServQueue_ConnectClient(sv[1], "127.0.0.1", aPort, 4);
    }

    Loads CurrentLoads() {
        Loads loads;
        EXPECT_TRUE(f_Service->tmInspect([&] { loads = f_Service->tmWorkerLoads(); }, 5000));
        return loads;
    }

    // Polls the worker loads until they equal aWanted or 10 s pass.
    Loads WaitForLoads(const Loads& aWanted) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        Loads loads = CurrentLoads();
        while (loads != aWanted && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            loads = CurrentLoads();
        }
        return loads;
    }

    std::unique_ptr<TPLXService> f_Service;
    std::vector<int> f_ClientEnds;
};

TEST_F(ServiceWorkers, FiveClientsFillTheLowestWorkersFirst) {
    StartWith(2);
    for (int i = 0; i < 5; ++i) {
        Connect(1000 + i);
    }
    EXPECT_EQ(WaitForLoads({2, 2, 1}), (Loads{2, 2, 1}));
}

TEST_F(ServiceWorkers, FreedSlotPullsTheLastWorkersContextDownAndTheEmptyWorkerRetires) {
    StartWith(2);
    for (int i = 0; i < 5; ++i) {
        Connect(1000 + i);
    }
    ASSERT_EQ(WaitForLoads({2, 2, 1}), (Loads{2, 2, 1}));
    // The first client sits on worker 0; its leaving frees a slot there.
    close(f_ClientEnds[0]);
    f_ClientEnds.erase(f_ClientEnds.begin());
    // Worker 2's context moves down to worker 0; worker 2 then idles for
    // its cache time and retires.
    EXPECT_EQ(WaitForLoads({2, 2}), (Loads{2, 2}));
}

TEST_F(ServiceWorkers, KeepHotThreadKeepsOneIdleWorker) {
    StartWith(2, true);
    EXPECT_EQ(WaitForLoads({0}), (Loads{0}));
    for (int i = 0; i < 3; ++i) {
        Connect(1000 + i);
    }
    ASSERT_EQ(WaitForLoads({2, 1}), (Loads{2, 1}));
    for (int fd : f_ClientEnds) {
        close(fd);
    }
    f_ClientEnds.clear();
    // Both workers go idle; the second retires, the first stays hot.
    EXPECT_EQ(WaitForLoads({0}), (Loads{0}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(CurrentLoads(), (Loads{0}));
}

TEST_F(ServiceWorkers, AllContextsAreFreedWhenClientsLeave) {
    StartWith(3);
    for (int i = 0; i < 7; ++i) {
        Connect(2000 + i);
    }
    ASSERT_EQ(WaitForLoads({3, 3, 1}), (Loads{3, 3, 1}));
    for (int fd : f_ClientEnds) {
        close(fd);
    }
    f_ClientEnds.clear();
    std::int32_t count = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count != 0 && std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(f_Service->tmInspect([&] { count = f_Service->tmContextCount(); }, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(count, 0);
}

} // namespace
} // namespace plx
