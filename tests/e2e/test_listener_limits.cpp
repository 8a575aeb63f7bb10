// The daemon's own ports under pressure: with few descriptors to spare and more
// connections than descriptors the listening sockets stay bound (checked
// from outside: nobody else can bind them), members already in keep being
// served, and once the connections close new ones are accepted again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/plx_test_client.h"
#include "platform/sockets.h"
#include "support/process_runner.h"
#include "support/server_fixture.h"

namespace {

using namespace std::chrono_literals;
using plxtest::TConnectFields;
using plxtest::TPlxTestClient;
using plxtest::TServerProcess;
using ::testing::HasSubstr;

TConnectFields User(const std::string& aName) {
    TConnectFields f;
    f.EA = aName + "@example.org";
    f.ON = aName;
    f.NT = "Test";
    return f;
}

// A member logged in within aDeadline, trying again while the daemon still
// refuses connections for want of descriptors; nullptr when it never got in.
std::unique_ptr<TPlxTestClient> LogIn(const TServerProcess& aServer, const std::string& aName,
                                      std::chrono::milliseconds aDeadline) {
    const auto until = std::chrono::steady_clock::now() + aDeadline;
    while (std::chrono::steady_clock::now() < until) {
        auto client = std::make_unique<TPlxTestClient>(aServer.ClientPort());
        std::string version, tagged;
        if (client->Login(User(aName), version, tagged, 5s) && client->SendLine("RX0"))
            return client;
        std::this_thread::sleep_for(100ms);
    }
    return nullptr;
}

// True when the member is granted the talk floor within the deadline (a
// request made while it is still new in the network is ignored: it asks
// again, as a user would); the floor is given back at once.
bool GetsTheFloor(TPlxTestClient& aMember, std::chrono::milliseconds aDeadline) {
    const auto until = std::chrono::steady_clock::now() + aDeadline;
    while (std::chrono::steady_clock::now() < until) {
        if (!aMember.SendLine("TX0"))
            return false;
        if (aMember.WaitFor(0x01, 500ms))
            return aMember.SendLine("RX0");
    }
    return false;
}

// The error of binding 127.0.0.1:aPort from this process (0: it was free).
int BindError(int aPort) {
    plx::TSocketHandle fd = plx::sockets::kNoSocket;
    if (plx::sockets::CreateTcp(plx::sfam_IPv4, fd) != 0)
        return -1;
    plx::TTcpSocket sock(fd);
    return plx::sockets::Bind(fd, "127.0.0.1", std::to_string(aPort));
}

// How many descriptors the process holds now.
rlim_t OpenDescriptors(pid_t aPid) {
    rlim_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(aPid) + "/fd"))
        ++n;
    return n;
}

TEST(ListenerLimits, OutOfDescriptorsThePortsStayBoundAndMembersAreServed) {
    TServerProcess server;
    const int commandPort = plxtest::FreeLoopbackPort();
    server.Set("Command", "CommandEnabled", "1");
    server.Set("Command", "CommandPort", std::to_string(commandPort));
    server.Set("Server", "MaxWaitConnections", "100");
    server.Set("Server", "MaxConnectionsPerAddress", "1000");
    server.Set("Server", "ClientActivityTimeout", "30");
    server.Set("System", "LogClientLevel", "0");
    ASSERT_TRUE(server.Start()) << server.Log();
    // A few descriptors more than the running daemon holds: room for the
    // member below and its worker, not for the flood.
    const rlimit limit{OpenDescriptors(server.Pid()) + 24, OpenDescriptors(server.Pid()) + 24};
    ASSERT_EQ(prlimit(server.Pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << strerror(errno);
    const auto alpha = LogIn(server, "alpha", 15s);
    ASSERT_NE(alpha, nullptr) << server.Log();

    // More connections than the daemon has descriptors.
    std::vector<plx::TTcpSocket> flood;
    for (int i = 0; i < 300; ++i) {
        plx::TSocketHandle fd = plx::sockets::kNoSocket;
        if (plx::sockets::ConnectTcp("127.0.0.1", std::to_string(server.ClientPort()), fd) == 0)
            flood.emplace_back(fd);
    }
    ASSERT_TRUE(server.WaitForLog("new connections are refused until it recovers", 20s))
        << server.Log();
    // Both ports are still the daemon's.
    EXPECT_EQ(BindError(server.ClientPort()), EADDRINUSE);
    EXPECT_EQ(BindError(commandPort), EADDRINUSE);
    // The member already in is still served: it gets the floor.
    EXPECT_TRUE(GetsTheFloor(*alpha, 10s)) << server.Log();
    EXPECT_THAT(server.Log(), ::testing::Not(HasSubstr("Stop listening")));

    flood.clear();
    // Accepting again once descriptors are free (the daemon closes the
    // connections it had taken as it notices them go): a new member logs in
    // and the control tool is answered.
    const auto beta = LogIn(server, "beta", 20s);
    EXPECT_NE(beta, nullptr) << server.Log();
    EXPECT_TRUE(server.WaitForLog("INFO: Listener: accepting again; ", 20s)) << server.Log();
    plx::test::TProcessOptions options;
    options.Deadline = 30s;
    const plx::test::TProcessResult uptime =
        plx::test::RunProcess(PLX_SERVER_BINARY, {"uptime", server.IniPath()}, options);
    EXPECT_EQ(uptime.ExitCode, 0) << uptime.Err << server.Log();
    EXPECT_EQ(BindError(server.ClientPort()), EADDRINUSE);
    EXPECT_EQ(server.Stop(SIGINT), 0) << server.Log();
}

} // namespace
