// A worker retired for idleness stays in the service's list until its thread
// reports its end; a connection arriving in that window must still be served.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "service/service.h"

namespace plx {
namespace {

TPLXServiceConfig RetireConfig() {
    TPLXServiceConfig cfg;
    cfg.ClientsPerThread = 2;
    cfg.ThreadCacheTime = 3600; // no idle report of its own during the test
    cfg.KeepHotThread = false;
    cfg.ClientHandshakeTimeout = 20;
    cfg.ClientActivityTimeout = 20;
    cfg.ServMaxTotalConnections = 100;
    cfg.ServMaxConnectionsPerAddress = 0;
    cfg.SystemLogClientLevel = 5;
    return cfg;
}

// Waits until the peer closes aFd (read returns 0) or aMs pass.
bool PeerClosesWithin(int aFd, int aMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
    char buf[256];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{aFd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        const ssize_t n = read(aFd, buf, sizeof buf);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            return true; // reset by the server: closed as well
        }
    }
    return false;
}

class ServiceWorkerRetire : public ::testing::Test {
protected:
    void SetUp() override {
        f_Service = std::make_unique<TPLXService>("server.ini", RetireConfig());
        // The sink holds what it needs by value: should the service fail to
        // stop, its thread outlives the fixture.
        f_Service->SetLogHandlers(
            [service = f_Service.get(), log = f_Log] {
                std::string line;
                while (service->GetFifo(line)) {
                    std::lock_guard<std::mutex> lock(log->Lock);
                    log->Lines.push_back(line);
                }
            },
            {});
        f_Service->StartService();
    }
    void TearDown() override {
        for (int fd : f_ClientEnds) {
            close(fd);
        }
        f_Service->ServiceAbortThread("test");
        if (!f_Service->WaitServiceThread(20000)) {
            ADD_FAILURE() << "service did not stop";
            // Joining would block for ever; leave the object behind.
            (void)f_Service.release();
        }
    }

    int NewPair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        f_ClientEnds.push_back(sv[0]);
        return sv[1];
    }

    std::vector<std::int32_t> WaitForLoads(const std::vector<std::int32_t>& aWanted) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<std::int32_t> loads;
        while (std::chrono::steady_clock::now() < end) {
            EXPECT_TRUE(f_Service->tmInspect([&] { loads = f_Service->tmWorkerLoads(); }, 5000));
            if (loads == aWanted) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return loads;
    }

    // Waits until a log line holds aText, at most 10 s.
    bool LogShows(const std::string& aText) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> lock(f_Log->Lock);
                for (const std::string& line : f_Log->Lines) {
                    if (line.find(aText) != std::string::npos) {
                        return true;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::unique_ptr<TPLXService> f_Service;
    std::vector<int> f_ClientEnds;
    struct TLog {
        std::mutex Lock;
        std::vector<std::string> Lines;
    };
    std::shared_ptr<TLog> f_Log = std::make_shared<TLog>();
};

TEST_F(ServiceWorkerRetire, ConnectionPlacedWhileAWorkerRetiresIsServedAndFreed) {
    // One worker exists and is empty.
    f_Service->ServQueue_ConnectClient(NewPair(), "127.0.0.1", 1000, 4);
    ASSERT_EQ(WaitForLoads({1}), (std::vector<std::int32_t>{1}));
    close(f_ClientEnds[0]);
    f_ClientEnds.clear();
    ASSERT_EQ(WaitForLoads({0}), (std::vector<std::int32_t>{0}));

    // Its idle report and a new connection are handled in the same timer
    // pass: the report retires the worker, the connection must not land on
    // it.
    const int serverEnd = NewPair();
    ASSERT_TRUE(f_Service->tmInspect(
        [&] {
            f_Service->ServQueue_WorkerIdle(f_Service->tmWorkerAt(0));
            f_Service->ServQueue_ConnectClient(serverEnd, "127.0.0.1", 1001, 4);
        },
        5000));

    // A served session reads the foreign protocol mark, refuses it, logs
    // what it received and closes.
    const char bad[] = "GET /retire HTTP/1.0\r\n";
    ASSERT_EQ(write(f_ClientEnds[0], bad, sizeof bad - 1), static_cast<ssize_t>(sizeof bad - 1));
    EXPECT_TRUE(PeerClosesWithin(f_ClientEnds[0], 10000));
    EXPECT_TRUE(LogShows("GET /retire"));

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
