// Networks approved by system managers, against the real binary and the fake
// manager: approval and refusal of PLX clients, the unregistration when a
// client leaves, the fall-back to stand-alone when the manager dies and the
// return when it comes back, and the same through each kind of proxy; and the
// proxy fixture's error when a proxy program is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>

#include "kit/plx_test_client.h"
#include "support/fake_manager.h"
#include "support/process_runner.h"
#include "support/proxy_servers.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using plxtest::TagValue;
using plxtest::TConnectFields;
using plxtest::TFakeManager;
using plxtest::TPlxTestClient;
using plxtest::TProxyServer;
using plxtest::TServerProcess;

TConnectFields User(const std::string& aName) {
    TConnectFields f;
    f.EA = aName + "@example.org";
    f.ON = aName;
    f.NT = "Test";
    return f;
}

// A server whose networks are PLX networks of manager 0, with the shortest
// intervals the configuration allows.
void ConfigureManaged(TServerProcess& aServer, int aManagerPort) {
    aServer.Set("Server", "ManagerMode", "PLX");
    aServer.Set("Manager", "ManagerAddress", "127.0.0.1");
    aServer.Set("Manager", "ManagerPort", std::to_string(aManagerPort));
    aServer.Set("Manager", "ManagerAuthPassword", "manager-secret");
    aServer.Set("Manager", "ManagerDelayAfterConnect", "1");
    aServer.Set("Manager", "ManagerReconnectInterval", "1");
    aServer.Set("Manager", "ManagerLogDebug", "4");
    aServer.Set("Manager", "SubstituteSource", "0");
}

// Logs a client in; returns its tagged answer line (empty when none came).
std::string Answer(const TServerProcess& aServer, TPlxTestClient& aClient,
                   const std::string& aName) {
    EXPECT_TRUE(aClient.Connected());
    std::string version, tagged;
    EXPECT_TRUE(aClient.Login(User(aName), version, tagged, 15s)) << aServer.Log();
    return tagged;
}

// Stops the manager and starts it again on the same port. Meanwhile the link
// fails, the network falls back to stand-alone with its warning and approves
// a client by itself, the manager hearing nothing of it, and the link fails
// once more trying to reconnect. Afterwards the link logs in again and a new
// client is held until the manager approves it (the manager is left holding
// every later registration).
void ExpectFallBackAndReconnect(const TServerProcess& aServer, TFakeManager& aManager) {
    const std::string failed = "ERROR: Manager[0]: ";
    const std::string lost = failed + "manager disconnected";
    // Logged at start too, before the first login.
    const std::string fallBack = "WARNING: no active managers for the net(room)";
    const std::string login = "Manager[0]: operating";
    const std::string before = aServer.Log();
    aManager.StopListening();
    ASSERT_TRUE(aServer.WaitForLog(lost, 20s, TServerProcess::CountOf(before, lost) + 1))
        << aServer.Log();
    ASSERT_TRUE(aServer.WaitForLog(fallBack, 20s, TServerProcess::CountOf(before, fallBack) + 1))
        << aServer.Log();
    const std::size_t registrations = aManager.LinesStartingWith("CC:").size();
    {
        TPlxTestClient client(aServer.ClientPort());
        const std::string answer = Answer(aServer, client, "epsilon");
        EXPECT_EQ(TagValue(answer, "AL"), "OK") << "stand-alone meanwhile: " << answer;
    }
    EXPECT_EQ(aManager.LinesStartingWith("CC:").size(), registrations);
    ASSERT_TRUE(aServer.WaitForLog(failed, 20s, TServerProcess::CountOf(before, failed) + 2))
        << "a reconnect fails while the manager is away: " << aServer.Log();
    aManager.SetAnswerPolicy(TFakeManager::Hold());
    ASSERT_TRUE(aManager.Listen());
    ASSERT_TRUE(aServer.WaitForLog(login, 20s, TServerProcess::CountOf(before, login) + 1))
        << aServer.Log();
    TPlxTestClient client(aServer.ClientPort());
    ASSERT_TRUE(client.SendRaw(plxtest::BuildConnectString(User("zeta"))));
    ASSERT_TRUE(aManager.WaitForLines("CC:<EA>zeta", 1, 10s)) << aServer.Log();
    std::string version, tagged;
    EXPECT_FALSE(client.ReadAnswer(version, tagged, 0ms))
        << "answered before the manager: " << tagged;
    aManager.Send("<ID>Z</ID>\r\n");
    ASSERT_TRUE(client.ReadAnswer(version, tagged, 15s)) << aServer.Log();
    EXPECT_EQ(TagValue(tagged, "AL"), "OK") << tagged;
}

class Managers : public ::testing::Test {
protected:
    void StartServer() {
        ConfigureManaged(f_Server, f_Manager.Port());
        ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
        ASSERT_TRUE(f_Server.WaitForLog("Manager[0]: operating", 20s)) << f_Server.Log();
    }
    void TearDown() override { EXPECT_EQ(f_Server.Stop(SIGINT), 0) << f_Server.Log(); }

    TFakeManager f_Manager;
    TServerProcess f_Server;
};

TEST_F(Managers, ApprovedClientGetsItsPositiveAnswerAndIsUnregisteredWhenItLeaves) {
    StartServer();
    const auto login = f_Manager.LinesStartingWith("SC:");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_NE(login[0].find("<PW>manager-secret</PW>"), std::string::npos) << login[0];
    EXPECT_EQ(f_Server.Log().find("manager-secret"), std::string::npos)
        << "the manager password never reaches the log";
    auto client = std::make_unique<TPlxTestClient>(f_Server.ClientPort());
    const std::string answer = Answer(f_Server, *client, "alpha");
    EXPECT_EQ(TagValue(answer, "AL"), "OK") << answer;
    EXPECT_EQ(TagValue(answer, "EM"), "P") << answer;
    const auto cc = f_Manager.LinesStartingWith("CC:");
    ASSERT_EQ(cc.size(), 1u);
    EXPECT_NE(cc[0].find("<EA>alpha@example.org</EA>"), std::string::npos) << cc[0];
    EXPECT_NE(cc[0].find("<NT>Test</NT><NTU>Test</NTU><IP>127.0.0.1</IP>"), std::string::npos)
        << cc[0];
    client.reset();
    ASSERT_TRUE(f_Manager.WaitForLines("CD:", 1, 20s)) << f_Server.Log();
    EXPECT_EQ(f_Manager.LinesStartingWith("CD:")[0], "CD:<ID>M-1</ID><NT>Test</NT><NTU>Test</NTU>");
}

// Three enabled manager sections, and every network's ManagersMask leaves
// the third out: that one is never connected, and the start says why.
TEST(ManagersInUse, AManagerNoNetworkNeedsIsNotConnected) {
    TFakeManager first;
    TFakeManager unused;
    TFakeManager third;
    TServerProcess server;
    ConfigureManaged(server, first.Port());
    server.Set("Command", "CommandEnabled", "1");
    server.Set("Command", "CommandPort", std::to_string(plxtest::FreeLoopbackPort()));
    const std::pair<const char*, TFakeManager*> others[] = {{"Manager1", &unused},
                                                            {"Manager2", &third}};
    for (const auto& [section, manager] : others) {
        server.Set(section, "ManagerEnabled", "1");
        server.Set(section, "ManagerAddress", "127.0.0.1");
        server.Set(section, "ManagerPort", std::to_string(manager->Port()));
        server.Set(section, "ManagerAuthPassword", "manager-secret");
        server.Set(section, "ManagerDelayAfterConnect", "1");
        server.Set(section, "ManagerLogDebug", "4");
    }
    // Bits 1 and 4: managers 0 and 2; manager 1 is used by a stand-alone
    // network only.
    std::ofstream(server.Dir() + "/networks.cfg")
        << "Test|ManagersMask=5\r\nNet01|ManagerMode=STANDALONE; ManagersMask=2\r\n";
    ASSERT_TRUE(server.Start()) << server.Log();
    ASSERT_TRUE(server.WaitForLog("Manager[0]: operating", 20s)) << server.Log();
    ASSERT_TRUE(server.WaitForLog("Manager[2]: operating", 20s)) << server.Log();
    EXPECT_TRUE(server.WaitForLog("INFO: PLX-System-Manager[1]: not used: no network that is not "
                                  "stand-alone has it in its ManagersMask",
                                  5s))
        << server.Log();
    EXPECT_EQ(unused.Connections(), 0);
    EXPECT_EQ(first.Connections(), 1);

    // Switched to a manager mode at run time, the network gets its manager.
    plx::test::TProcessOptions options;
    options.Deadline = 30s;
    const plx::test::TProcessResult mode = plx::test::RunProcess(
        PLX_SERVER_BINARY, {"dnetmanmode", "Net01", "PLX", server.IniPath()}, options);
    EXPECT_EQ(mode.ExitCode, 0) << mode.Err;
    EXPECT_TRUE(server.WaitForLog("Manager[1]: operating", 20s)) << server.Log();
    EXPECT_EQ(unused.Connections(), 1);
    EXPECT_EQ(server.Stop(SIGINT), 0) << server.Log();
}

TEST_F(Managers, RefusedClientGetsTheRefusalWord) {
    f_Manager.SetAnswerPolicy(TFakeManager::AnswerAll("WRONG"));
    StartServer();
    TPlxTestClient client(f_Server.ClientPort());
    const std::string answer = Answer(f_Server, client, "beta");
    EXPECT_EQ(TagValue(answer, "AL"), "WRONG") << answer;
    EXPECT_TRUE(client.WaitClosed(10s));
    EXPECT_TRUE(f_Server.WaitForLog("DISCONNECT_MANAGER_WRONG", 10s)) << f_Server.Log();
}

TEST_F(Managers, TwoBackToBackRegistrationsWithAPongBetweenTheirAnswers) {
    f_Manager.SetAnswerPolicy(TFakeManager::Hold());
    StartServer();
    TPlxTestClient first(f_Server.ClientPort());
    TPlxTestClient second(f_Server.ClientPort());
    // The second is sent once the first is out, so that their order is known.
    ASSERT_TRUE(first.SendRaw(plxtest::BuildConnectString(User("gamma"))));
    ASSERT_TRUE(f_Manager.WaitForLines("CC:", 1, 20s)) << f_Server.Log();
    ASSERT_TRUE(second.SendRaw(plxtest::BuildConnectString(User("delta"))));
    ASSERT_TRUE(f_Manager.WaitForLines("CC:", 2, 20s)) << f_Server.Log();
    f_Manager.Send("<ID>G</ID>\r\nF\r\nBLOCK\r\n");
    std::string version, tagged;
    ASSERT_TRUE(first.ReadAnswer(version, tagged, 15s)) << f_Server.Log();
    EXPECT_EQ(TagValue(tagged, "AL"), "OK") << tagged;
    ASSERT_TRUE(second.ReadAnswer(version, tagged, 15s)) << f_Server.Log();
    EXPECT_EQ(TagValue(tagged, "AL"), "BLOCK") << tagged;
}

TEST_F(Managers, DeadManagerMakesTheNetworkFallBackAndTheLinkReconnects) {
    StartServer();
    ExpectFallBackAndReconnect(f_Server, f_Manager);
    EXPECT_EQ(f_Manager.Connections(), 2);
}

// The control tool with a daemon command against the running server.
plx::test::TProcessResult Tool(const TServerProcess& aServer, std::vector<std::string> aArgs) {
    aArgs.push_back(aServer.IniPath());
    plx::test::TProcessOptions options;
    options.Deadline = 30s;
    return plx::test::RunProcess(PLX_SERVER_BINARY, aArgs, options);
}

// Both orders reach the link within one of its fixed three-second pauses: the
// new password, given while the link pauses after the disconnection, is the
// one of the next login. That a new password alone makes an operating link
// log in again is the link's unit test.
TEST_F(Managers, ChannelOrdersDisconnectTheManagerAndGiveItANewPassword) {
    const int commandPort = plxtest::FreeLoopbackPort();
    f_Server.Set("Command", "CommandEnabled", "1");
    f_Server.Set("Command", "CommandPort", std::to_string(commandPort));
    StartServer();
    const auto disconnect = Tool(f_Server, {"disconnectmanidx", "0"});
    EXPECT_EQ(disconnect.ExitCode, 0) << disconnect.Err;
    EXPECT_EQ(Tool(f_Server, {"disconnectmanidx", "1"}).ExitCode, 19) << "no manager 1";
    ASSERT_TRUE(f_Server.WaitForLog("Manager[0]: disconnected on disconnect command", 20s))
        << f_Server.Log();
    const auto password = Tool(f_Server, {"dsetmanpassidx", "0", "fresh-secret"});
    EXPECT_EQ(password.ExitCode, 0) << password.Err;
    EXPECT_EQ(Tool(f_Server, {"dsetmanpassidx", "2", "x"}).ExitCode, 19);
    ASSERT_TRUE(f_Server.WaitForLog("Manager[0]: operating", 20s, 2)) << f_Server.Log();
    EXPECT_EQ(f_Manager.Connections(), 2);
    const auto logins = f_Manager.LinesStartingWith("SC:");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_NE(logins[0].find("<PW>manager-secret</PW>"), std::string::npos) << logins[0];
    EXPECT_NE(logins[1].find("<PW>fresh-secret</PW>"), std::string::npos) << logins[1];
    EXPECT_EQ(f_Server.Log().find("fresh-secret"), std::string::npos);
}

struct TProxyCase {
    const char* Name;
    TProxyServer::TKind Kind;
    const char* Type;
};

// Parameterised test names and failure messages show the case name.
void PrintTo(const TProxyCase& aCase, std::ostream* aOut) {
    *aOut << aCase.Name;
}

class ManagersThroughProxy : public ::testing::TestWithParam<TProxyCase> {
protected:
    // Starts the proxy of the case and a server whose manager link goes
    // through it.
    void StartServer() {
        f_Proxy = std::make_unique<TProxyServer>(GetParam().Kind);
        ASSERT_EQ(f_Proxy->Error(), "");
        ConfigureManaged(f_Server, f_Manager.Port());
        f_Server.Set("Manager", "ProxyType", GetParam().Type);
        f_Server.Set("Manager", "ProxyAddress", "127.0.0.1");
        f_Server.Set("Manager", "ProxyPort", std::to_string(f_Proxy->Port()));
        f_Server.Set("Manager", "ProxyUsername", f_Proxy->User());
        f_Server.Set("Manager", "ProxyPassword", f_Proxy->Password());
        ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
        ASSERT_TRUE(f_Server.WaitForLog("Manager[0]: operating", 20s))
            << f_Server.Log() << f_Proxy->Log();
    }
    void TearDown() override { EXPECT_EQ(f_Server.Stop(SIGINT), 0) << f_Server.Log(); }

    TFakeManager f_Manager;
    TServerProcess f_Server;
    std::unique_ptr<TProxyServer> f_Proxy;
};

TEST_P(ManagersThroughProxy, ClientIsApprovedAndRefused) {
    f_Manager.SetAnswerPolicy([](const std::string& aLine) -> std::optional<std::string> {
        return aLine.find("<EA>refused@") != std::string::npos ? "BLOCK" : "<ID>X</ID>";
    });
    StartServer();
    EXPECT_EQ(f_Manager.PeerAddresses(), std::vector<std::string>{TProxyServer::kOutgoingAddress});
    TPlxTestClient ok(f_Server.ClientPort());
    EXPECT_EQ(TagValue(Answer(f_Server, ok, "approved"), "AL"), "OK");
    TPlxTestClient refused(f_Server.ClientPort());
    EXPECT_EQ(TagValue(Answer(f_Server, refused, "refused"), "AL"), "BLOCK");
}

TEST_P(ManagersThroughProxy, DeadManagerMakesTheNetworkFallBackAndTheLinkReconnects) {
    StartServer();
    ExpectFallBackAndReconnect(f_Server, f_Manager);
    EXPECT_EQ(f_Manager.PeerAddresses(),
              std::vector<std::string>(2, TProxyServer::kOutgoingAddress))
        << "both logins came through the proxy";
    EXPECT_NE(f_Server.Log().find("ERROR: Manager[0]: connect error: proxy refused: "),
              std::string::npos)
        << "the proxy refused the reconnect while the manager was away: " << f_Server.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ManagersThroughProxy,
    ::testing::Values(TProxyCase{"Http", TProxyServer::TKind::HttpAuth, "HTTP"},
                      TProxyCase{"Socks4", TProxyServer::TKind::Socks, "SOCKS4"},
                      TProxyCase{"Socks5", TProxyServer::TKind::SocksAuth, "SOCKS5"}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// A proxy whose program is missing is an error that names the package to
// install, so that the tests using it fail rather than skip.
TEST(ProxyFixture, MissingProgramIsAnErrorNamingTheDebianPackage) {
    const plx::test::TTempDir dir;
    const TProxyServer http(TProxyServer::TKind::HttpAuth, dir.File("tinyproxy"));
    EXPECT_THAT(http.Error(), ::testing::HasSubstr("(Debian package tinyproxy)"));
    EXPECT_EQ(http.Port(), 0);
    const TProxyServer socks(TProxyServer::TKind::SocksAuth, dir.File("danted"));
    EXPECT_THAT(socks.Error(), ::testing::HasSubstr("(Debian package dante-server)"));
    EXPECT_EQ(socks.Port(), 0);
}

} // namespace
