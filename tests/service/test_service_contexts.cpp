// The service in this process, listening on a loopback port: clients of
// every list form log in over real sockets, some are refused, all leave, and
// every context the service created is freed again.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/plx_test_client.h"
#include "service/service.h"
#include "support/server_fixture.h"

namespace plx {
namespace {

using namespace std::chrono_literals;
using plxtest::TagValue;
using plxtest::TConnectFields;
using plxtest::TPlxTestClient;

TPLXServiceConfig ContextsConfig() {
    TPLXServiceConfig cfg;
    cfg.ServParams.ServerOwnerEMail = "owner@example.org";
    cfg.ClientsPerThread = 2;
    cfg.ThreadCacheTime = 5;
    cfg.ClientHandshakeTimeout = 20;
    cfg.ClientActivityTimeout = 20;
    cfg.ServMaxTotalConnections = 100;
    cfg.ServMaxConnectionsPerAddress = 0;
    cfg.SystemLogClientLevel = 0;
    return cfg;
}

TConnectFields Member(const std::string& aName, int aCef, bool aUtf8) {
    TConnectFields f;
    f.EA = aName + "@example.org";
    f.ON = aName;
    f.NT = "Net01";
    f.Cef = aCef;
    f.Utf8 = aUtf8;
    return f;
}

class ServiceContexts : public ::testing::Test {
protected:
    void SetUp() override {
        f_Port = plxtest::FreeLoopbackPort();
        f_Service = std::make_unique<TPLXService>("server.ini", ContextsConfig());
        f_Service->AddBinding("Client", "127.0.0.1", std::to_string(f_Port), false);
        f_Service->StartService();
    }
    void TearDown() override {
        f_Service->ServiceAbortThread("test");
        EXPECT_TRUE(f_Service->WaitServiceThread(20000));
    }

    // Connects once the listener is up (it starts on the service thread).
    std::unique_ptr<TPlxTestClient> Connect() {
        const auto end = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            auto c = std::make_unique<TPlxTestClient>(f_Port);
            if (c->Connected() || std::chrono::steady_clock::now() > end) {
                return c;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    std::string LogIn(TPlxTestClient& aClient, const TConnectFields& aFields) {
        std::string version;
        std::string tagged;
        EXPECT_TRUE(aClient.Login(aFields, version, tagged));
        return TagValue(tagged, "AL").value_or("");
    }

    std::int32_t ContextCount() {
        std::int32_t n = -1;
        EXPECT_TRUE(f_Service->tmInspect([&] { n = f_Service->tmContextCount(); }, 5000));
        return n;
    }

    // Polls the context count until it is aWanted or 10 s pass.
    std::int32_t WaitForContexts(std::int32_t aWanted) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        std::int32_t n = ContextCount();
        while (n != aWanted && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20ms);
            n = ContextCount();
        }
        return n;
    }

    int f_Port = 0;
    std::unique_ptr<TPLXService> f_Service;
};

TEST_F(ServiceContexts, EveryContextIsFreedAfterVisibleRefusedAndHalfLoggedClientsLeave) {
    std::vector<std::unique_ptr<TPlxTestClient>> clients;
    const struct {
        const char* Name;
        int Cef;
        bool Utf8;
    } members[] = {{"alpha", -1, false},
                   {"bravo", 3, true},
                   {"charlie", 2, false},
                   {"delta", 3, true},
                   {"echo", -1, false}};
    for (const auto& m : members) {
        clients.push_back(Connect());
        ASSERT_TRUE(clients.back()->Connected());
        EXPECT_EQ(LogIn(*clients.back(), Member(m.Name, m.Cef, m.Utf8)), "OK");
        clients.back()->SendLine("RX0");
    }
    for (auto& c : clients) {
        EXPECT_TRUE(c->WaitFor(0x05, 5s));
    }
    // A duplicate refused by the network, a refusal by the connect string,
    // and a connection that never logs in.
    auto dupl = Connect();
    EXPECT_EQ(LogIn(*dupl, Member("alpha", -1, false)), "DUPL");
    auto wrong = Connect();
    EXPECT_EQ(LogIn(*wrong, Member("", -1, false)), "WRONG");
    auto silent = Connect();
    EXPECT_TRUE(dupl->WaitClosed(5s));
    EXPECT_TRUE(wrong->WaitClosed(5s));
    EXPECT_EQ(WaitForContexts(6), 6);

    // Members leave in and out of order, one of them with a wrong command.
    ASSERT_TRUE(clients[2]->SendLine("XYZ"));
    EXPECT_TRUE(clients[2]->WaitClosed(5s));
    clients[0]->Close();
    clients[4]->Close();
    silent->Close();
    EXPECT_EQ(WaitForContexts(2), 2);
    clients.clear();
    EXPECT_EQ(WaitForContexts(0), 0);
}

} // namespace
} // namespace plx
