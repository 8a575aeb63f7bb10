// The service in this process with a command port on loopback: sessions
// that close before their deferred answer, many at once, and the answers of
// the sessions that stay. Every session the service created is freed again.
// The tick source runs with the clock but can be moved ahead, so that a
// session's time-out passes without waiting for it.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command/command_session.h"
#include "net/status_counters.h"
#include "platform/clock.h"
#include "platform/session_socket.h"
#include "platform/sockets.h"
#include "service/service.h"
#include "support/server_fixture.h"

namespace plx {
namespace {

using namespace std::chrono_literals;

TPLXServiceConfig ChannelConfig() {
    TPLXServiceConfig cfg;
    cfg.ServParams.ServerOwnerEMail = "owner@example.org";
    cfg.ClientsPerThread = 8;
    cfg.ThreadCacheTime = 5;
    cfg.ServMaxTotalConnections = 100;
    // Room in the listen queue for the bursts of connections below: a
    // connection the queue drops is retried by the kernel only a second later.
    cfg.ServMaxWaitConnections = 100;
    cfg.SystemLogClientLevel = 0;
    return cfg;
}

// The monotonic clock plus an offset the test may raise. Safe to read from
// any thread.
class TAheadTickSource final : public TTickSource {
public:
    TTick32 Now() override { return f_Real.Now() + f_Ahead.load(); }
    void Advance(TTick32 aMs) { f_Ahead.fetch_add(aMs); }

private:
    TMonotonicTickSource f_Real;
    std::atomic<TTick32> f_Ahead{0};
};

class ServiceChannel : public ::testing::Test {
protected:
    void SetUp() override {
        f_Port = plxtest::FreeLoopbackPort();
        f_Service = std::make_unique<TPLXService>("server.ini", ChannelConfig());
        f_Service->AddBinding("Command", "127.0.0.1", std::to_string(f_Port), true);
        f_Service->StartService();
    }
    void TearDown() override {
        f_Service->ServiceAbortThread("test");
        EXPECT_TRUE(f_Service->WaitServiceThread(20000));
    }

    // A connection to the command port once the listener is up.
    TTcpSocket Connect() {
        const auto end = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            TSocketHandle sock = sockets::kNoSocket;
            if (sockets::ConnectTcp("127.0.0.1", std::to_string(f_Port), sock) == 0 ||
                std::chrono::steady_clock::now() > end)
                return TTcpSocket(sock);
            std::this_thread::sleep_for(20ms);
        }
    }

    std::size_t Sessions() {
        std::size_t n = 999;
        EXPECT_TRUE(f_Service->tmInspect([&] { n = f_Service->tmCommandSessionCount(); }, 10000));
        return n;
    }

    bool WaitNoSessions() {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            if (Sessions() == 0)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Installed before the service starts and removed after it has stopped.
    TAheadTickSource f_Ticks;
    TScopedTickSource f_ScopedTicks{&f_Ticks};
    int f_Port = 0;
    std::unique_ptr<TPLXService> f_Service;
};

TEST_F(ServiceChannel, DeferredAnswersForSessionsThatHaveGoneAreDropped) {
    // Each connection asks for answers the timer thread writes later, and is
    // reset at once, so that most answers arrive for a session that ended.
    for (int i = 0; i < 60; ++i) {
        TTcpSocket s = Connect();
        ASSERT_TRUE(s.IsOpen());
        ASSERT_EQ(plxSessionSendAll(s.Handle(), "00C:00\r\n00P:00\r\n00T:0000\r\n"), 0);
        linger hard{1, 0};
        setsockopt(s.Handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    TTcpSocket stays = Connect();
    ASSERT_EQ(plxSessionSendAll(stays.Handle(), "00P:00\r\n"), 0);
    const std::string answer = plxSessionRecvFor(stays.Handle(), 4, 10000);
    EXPECT_EQ(answer.substr(0, 1), "+") << answer;
    stays.Close();
    EXPECT_TRUE(WaitNoSessions());
}

TEST_F(ServiceChannel, AnAnswerForAnEndedSessionIsDroppedAndCounted) {
    // A flush is answered after a round trip through the service thread; the
    // malformed line right behind it ends the session long before that.
    const std::uint64_t before = PLXStatusCounters().CommandAnswersDropped.load();
    for (int i = 0; i < 10; ++i) {
        TTcpSocket s = Connect();
        ASSERT_TRUE(s.IsOpen());
        ASSERT_EQ(plxSessionSendAll(s.Handle(), "00Q:00\r\nnot a command\r\n"), 0);
        EXPECT_TRUE(plxSessionWaitPeerClosed(s.Handle(), 10000));
    }
    EXPECT_TRUE(WaitNoSessions());
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (PLXStatusCounters().CommandAnswersDropped.load() == before &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_GT(PLXStatusCounters().CommandAnswersDropped.load(), before);
}

TEST_F(ServiceChannel, ManySessionsAtOnceAreAllAnswered) {
    std::vector<TTcpSocket> sessions;
    for (int i = 0; i < 40; ++i) {
        sessions.push_back(Connect());
        ASSERT_EQ(plxSessionSendAll(sessions.back().Handle(), "00C:00\r\n"), 0);
    }
    for (TTcpSocket& s : sessions) {
        // The first line of the listing: "+" and its line count.
        const std::string list = plxSessionRecvFor(s.Handle(), 3, 10000);
        EXPECT_EQ(list.substr(0, 1), "+") << list;
    }
    sessions.clear();
    EXPECT_TRUE(WaitNoSessions());
}

TEST_F(ServiceChannel, ASilentSessionEndsAfterItsTimeOut) {
    TTcpSocket silent = Connect();
    // Once the answer is read, the session waits for its next line.
    ASSERT_EQ(plxSessionSendAll(silent.Handle(), "00P:00\r\n"), 0);
    const std::string answer = plxSessionRecvFor(silent.Handle(), 4, 10000);
    ASSERT_EQ(answer.substr(0, 1), "+") << answer;
    f_Ticks.Advance(kCommandLineTimeout);
    EXPECT_TRUE(plxSessionWaitPeerClosed(silent.Handle(), 20000));
    EXPECT_TRUE(WaitNoSessions());
}

} // namespace
} // namespace plx
