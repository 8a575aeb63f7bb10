// Command sessions that end before, while or after the daemon builds a
// deferred answer: every kind of order the daemon answers later (from the
// service thread, the timer thread, a network or a manager link) is sent by
// sessions that are reset at once, that end on a malformed line right behind
// the order, or that read their answer and close. Under the sanitizer builds
// a late answer that reached an ended session would be reported on the
// daemon's error output; in every build the daemon must stay up, answer the
// sessions that wait, and stop cleanly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "command/channel_commands.h"
#include "kit/plx_test_client.h"
#include "platform/session_socket.h"
#include "platform/sockets.h"
#include "protocol/client_id.h"
#include "support/fake_manager.h"
#include "support/server_fixture.h"

namespace {

using namespace std::chrono_literals;
using plxtest::TFakeManager;
using plxtest::TServerProcess;

struct TLateOrder {
    const char* Name;
    std::string Line;
};

// One order of each kind whose answer the session does not write itself.
std::vector<TLateOrder> LateOrders() {
    const std::string absent = plx::MakeClientIdFromEMail("absent@example.org");
    return {
        {"reread one list", plx::ChannelLineReread(plx::chw_RereadMutes, "")},
        {"flush", plx::ChannelLineNoParams(plx::chw_FlushData)},
        {"connect-listed query",
         plx::ChannelLineNetworkMode(plx::chw_ConnectListedOnly, "Test", '?')},
        {"talk-marked query", plx::ChannelLineNetworkMode(plx::chw_TalkMarkedOnly, "Test", '?')},
        {"disconnect one client", plx::ChannelLineDisconnect("Test", absent)},
        {"move a client", plx::ChannelLineMoveClient(absent, "Test", "Net01", 0)},
        {"list", plx::ChannelLineNoParams(plx::chw_List)},
        {"threads", plx::ChannelLineNoParams(plx::chw_Threads)},
        {"manager disconnect", plx::ChannelLineDisconnectManagerIdx(0)},
        {"manager password", plx::ChannelLineManagerPasswordByIndex(0, "manager-secret")},
    };
}

int ConnectTo(int aPort) {
    plx::TSocketHandle sock = plx::sockets::kNoSocket;
    if (plx::sockets::ConnectTcp("127.0.0.1", std::to_string(aPort), sock) != 0)
        return -1;
    return sock;
}

// Closes with a reset, so that the daemon's reads fail at once.
void Reset(plx::TTcpSocket& aSocket) {
    linger hard{1, 0};
    setsockopt(aSocket.Handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    aSocket.Close();
}

class LateAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        f_CommandPort = plxtest::FreeLoopbackPort();
        f_Server.Set("Command", "CommandEnabled", "1");
        f_Server.Set("Command", "CommandPort", std::to_string(f_CommandPort));
        f_Server.Set("Command", "CommandLogLevel", "0");
        f_Server.Set("System", "LogClientLevel", "0");
        // Room in the listen queue for the bursts of connections below.
        f_Server.Set("Server", "MaxWaitConnections", "200");
        // A manager link for the orders a link answers on its own thread.
        f_Server.Set("Server", "ManagerMode", "PLX");
        f_Server.Set("Manager", "ManagerAddress", "127.0.0.1");
        f_Server.Set("Manager", "ManagerPort", std::to_string(f_Manager.Port()));
        f_Server.Set("Manager", "ManagerAuthPassword", "manager-secret");
        f_Server.Set("Manager", "ManagerDelayAfterConnect", "1");
        f_Server.Set("Manager", "ManagerReconnectInterval", "1");
    }
    void TearDown() override {
        if (f_Server.Pid() > 0) {
            EXPECT_EQ(f_Server.Stop(SIGINT), 0) << f_Server.Log();
        }
        // The first lines of a sanitizer's report, not the whole log.
        const std::string log = f_Server.Log();
        for (const char* report : {"Sanitizer", "runtime error"}) {
            const std::size_t at = log.find(report);
            EXPECT_EQ(at, std::string::npos) << log.substr(at == std::string::npos ? 0 : at, 1500);
        }
    }

    // A session that sends aLine and reads its answer: the daemon still
    // serves the channel.
    std::string AskAndRead(const std::string& aLine) {
        plx::TTcpSocket s(ConnectTo(f_CommandPort));
        EXPECT_TRUE(s.IsOpen());
        EXPECT_EQ(plx::plxSessionSendAll(s.Handle(), aLine), 0);
        return plx::plxSessionRecvFor(s.Handle(), 1, 10000);
    }

    TFakeManager f_Manager;
    TServerProcess f_Server;
    int f_CommandPort = 0;
};

TEST_F(LateAnswers, SessionsThatEndBeforeDuringOrAfterTheirAnswerDoNotDisturbTheDaemon) {
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    const std::vector<TLateOrder> orders = LateOrders();
    // 40 rounds caught every kind's fault on the sanitizer builds before the
    // answers found their sessions by key alone.
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<plx::TTcpSocket> waiting;
        for (const TLateOrder& order : orders) {
            // Before: the malformed line right behind the order ends the
            // session before the answer is built.
            plx::TTcpSocket before(ConnectTo(f_CommandPort));
            ASSERT_TRUE(before.IsOpen()) << order.Name;
            plx::plxSessionSendAll(before.Handle(), order.Line + "not a command\r\n");
            Reset(before);
            // During: the order is sent and the connection reset at once.
            plx::TTcpSocket during(ConnectTo(f_CommandPort));
            ASSERT_TRUE(during.IsOpen()) << order.Name;
            plx::plxSessionSendAll(during.Handle(), order.Line);
            Reset(during);
            // After: the answer is read, then the session closes.
            plx::TTcpSocket after(ConnectTo(f_CommandPort));
            ASSERT_TRUE(after.IsOpen()) << order.Name;
            plx::plxSessionSendAll(after.Handle(), order.Line);
            waiting.push_back(std::move(after));
        }
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            const std::string answer = plx::plxSessionRecvFor(waiting[i].Handle(), 1, 10000);
            EXPECT_FALSE(answer.empty()) << orders[i].Name << " in round " << round;
            waiting[i].Close();
        }
    }
    EXPECT_EQ(AskAndRead(plx::ChannelLineNoParams(plx::chw_Uptime)).substr(0, 1), "+")
        << f_Server.Log();
}

} // namespace
