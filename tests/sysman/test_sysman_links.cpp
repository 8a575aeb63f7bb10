// The service's set of links: which sections get a link, the records their
// results become, the registration with a manager that has no link, and the
// entry points of the command channel's manager orders.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/fake_manager.h"
#include "sysman/manager_links.h"
#include "sysman_test_host.h"

using namespace plx;
using namespace plxtest;

namespace {

// The tick source starts at 5000. Links are only built by Make, so each test picks its enabled
// sections.
class SysManLinks : public ::testing::Test {
protected:
    SysManLinks() : f_Ticks(5000), f_Scope(&f_Ticks) {}

    // Section 2 always gets "Other.Example" so tests can tell it apart by a mixed-case name; every
    // other enabled section gets aAddress. With StartThreads off, the links run only when a test
    // calls RunOnce or Pump. Log lines and queue records are collected through the two callbacks.
    void Make(std::initializer_list<int> aEnabled, const std::string& aAddress = "127.0.0.1") {
        std::array<TPLXSvcSysmanParams, 3> params;
        for (int i : aEnabled) {
            TPLXSvcSysmanParams& p = params[static_cast<std::size_t>(i)];
            p.ssmp_ManagerEnabled = true;
            p.ManagerAddress = i == 2 ? "Other.Example" : aAddress;
            p.ManagerPort = f_Manager.Port();
            p.ManagerAuthPassword = "pw";
            p.ManagerDelayAfterConnect = 0;
            p.Conn.ServerConnectTimeoutTicks = 5000;
            p.Conn.ReadTimeoutTicks = 8000;
        }
        TPLXSysManLinks::TOptions options;
        options.StartThreads = false;
        f_Links = std::make_unique<TPLXSysManLinks>(
            params, options, [this](std::string_view aLine) { f_Logs.emplace_back(aLine); },
            [this](std::unique_ptr<TPLXSVCNetQueueRecord> aRec) {
                f_Records.push_back(std::move(aRec));
            });
    }

    TManualTickSource f_Ticks;
    TScopedTickSource f_Scope;
    TFakeManager f_Manager;
    std::vector<std::string> f_Logs;
    std::vector<std::unique_ptr<TPLXSVCNetQueueRecord>> f_Records;
    std::unique_ptr<TPLXSysManLinks> f_Links;
};

TEST_F(SysManLinks, OneLinkPerEnabledSection) {
    Make({0, 2});
    // Bits 0 and 2 are set: 1 + 4 = 5.
    EXPECT_EQ(f_Links->EnabledMask(), 5);
    EXPECT_NE(f_Links->Link(0), nullptr);
    EXPECT_EQ(f_Links->Link(1), nullptr);
    EXPECT_NE(f_Links->Link(2), nullptr);
    // There are three sections, so index 3 has no link.
    EXPECT_EQ(f_Links->Link(3), nullptr);
}

TEST_F(SysManLinks, ResultsBecomeServerQueueRecords) {
    Make({0});
    int network = 0;
    f_Links->ServQueueSysmanActive(0, true);
    // Code 1 goes to DataI0, manager index 0 to DataI1, flags 3 to DataI2. The manager ID M-9 is
    // read out of the answer text into DataS2.
    f_Links->ServQueue_SysmanAnswer(&network, nullptr, 9, 3, "<X>1</X><ID>M-9</ID>", 0, 1);
    f_Links->ServQueue_ChannelAnswerText(4, "+OK\r\n");
    ASSERT_EQ(f_Records.size(), 3u);
    EXPECT_EQ(f_Records[0]->nqr_Cmd, snc_ManagerOnline);
    EXPECT_EQ(f_Records[0]->nqr_DataI0, 0);
    const TPLXSVCNetQueueRecord& a = *f_Records[1];
    EXPECT_EQ(a.nqr_Cmd, snc_ManagerAnswer);
    EXPECT_EQ(a.nqr_ReceiverObj, &network);
    EXPECT_EQ(a.nqr_GlobalKey, 9u);
    EXPECT_EQ(a.nqr_DataI0, 1);
    EXPECT_EQ(a.nqr_DataI1, 0);
    EXPECT_EQ(a.nqr_DataI2, 3);
    EXPECT_EQ(a.nqr_DataS2, "M-9") << "the manager ID of the approval";
    EXPECT_EQ(f_Records[2]->nqr_Cmd, snc_ChannelCommandAnswer);
    EXPECT_EQ(f_Records[2]->nqr_DataS1, "+OK\r\n");
}

TEST_F(SysManLinks, OnlineMaskFollowsTheReportsOfExistingLinks) {
    Make({0, 2});
    // True only when the state changes. A repeated report, or one for a section without a link,
    // returns false and leaves the mask as it is: only bit 2 gives 4.
    EXPECT_TRUE(f_Links->tmSetOnline(2, true));
    EXPECT_FALSE(f_Links->tmSetOnline(2, true));
    EXPECT_FALSE(f_Links->tmSetOnline(1, true)) << "no link there";
    EXPECT_EQ(f_Links->tmOnlineMask(), 4);
    EXPECT_TRUE(f_Links->tmSetOnline(2, false));
    EXPECT_EQ(f_Links->tmOnlineMask(), 0);
}

// By index, a section without a link (1) or out of range (7) is refused. By address, the port must
// match and the address is compared case-sensitively. An accepted order is answered only when that
// link runs a pass.
TEST_F(SysManLinks, DisconnectOrderReachesTheLinkByIndexOrAddressAndPort) {
    Make({0, 2});
    EXPECT_FALSE(f_Links->DisconnectManagerIdx(1, 1));
    EXPECT_FALSE(f_Links->DisconnectManagerIdx(7, 1));
    EXPECT_FALSE(f_Links->DisconnectManagerAddrPort("127.0.0.1", f_Manager.Port() + 1, 1));
    EXPECT_FALSE(f_Links->DisconnectManagerAddrPort("other.example", f_Manager.Port(), 1))
        << "byte for byte";
    EXPECT_TRUE(f_Links->DisconnectManagerAddrPort("Other.Example", f_Manager.Port(), 2));
    EXPECT_TRUE(f_Links->DisconnectManagerIdx(0, 3));
    // The links answer: neither is connected.
    f_Links->Link(0)->RunOnce(10);
    f_Links->Link(2)->RunOnce(10);
    ASSERT_EQ(f_Records.size(), 2u);
    for (const auto& rec : f_Records) {
        EXPECT_EQ(rec->nqr_Cmd, snc_ChannelCommandAnswer);
        EXPECT_EQ(rec->nqr_DataS1, "-NOTCONNECTED\r\n");
    }
}

TEST_F(SysManLinks, NewPasswordByIndexOrByEveryMatchingAddress) {
    Make({0, 1, 2});
    EXPECT_EQ(f_Links->NewPasswordByAddress("nowhere", "x"), 0);
    EXPECT_EQ(f_Links->NewPasswordByAddress("other.EXAMPLE", "new-pw"), 1);
    EXPECT_EQ(f_Links->NewPasswordByAddress("127.0.0.1", "x"), 2) << "each match gets it";
    EXPECT_FALSE(f_Links->NewPasswordByIndex(3, "x"));
    EXPECT_TRUE(f_Links->NewPasswordByIndex(0, "pw0"));
    // The new password is used at the next login.
    f_Links->Link(0)->SysMan_Start();
    ASSERT_TRUE(
        Pump(*f_Links->Link(0), [&] { return f_Manager.LinesStartingWith("SC:").size() == 1; }));
    EXPECT_NE(f_Manager.LinesStartingWith("SC:")[0].find("<PW>pw0</PW>"), std::string::npos);
    // No line at all reaches the log callback here.
    EXPECT_EQ(f_Logs.size(), 0u) << "passwords are not logged at verbosity 0";
}

} // namespace
