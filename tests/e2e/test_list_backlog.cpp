// A member that receives full client lists and stops reading for a while in
// a network of a few hundred members, while the list changes at every ping:
// the lists it cannot take do not pile up in the daemon (a newer full list
// replaces an older one it has not begun to receive), so it stays connected
// under the output limit, and once it reads again it ends with the list as
// it stands.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/plx_test_client.h"
#include "support/server_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using plxtest::TagValue;
using plxtest::TConnectFields;
using plxtest::TPlxTestClient;
using plxtest::TServerMessage;
using plxtest::TServerProcess;

constexpr int kMembers = 300;
// The stalled member's receive buffer: the kernel then holds little for it,
// so the backlog reaches the daemon's writer within a few lists.
constexpr int kStalledReceiveBuffer = 2048;

TConnectFields Fields(const std::string& aName, int aCef) {
    TConnectFields f;
    f.EA = aName + "@example.org";
    f.ON = aName;
    f.NT = "Net01";
    f.Cef = aCef;
    // A long description makes each version-0 record (and so the list) large.
    f.DS = "member " + aName + " of a crowded network, described at some length";
    return f;
}

struct TMember {
    std::unique_ptr<TPlxTestClient> Client;
    std::string Id;
};

TMember LogIn(const TServerProcess& aServer, const TConnectFields& aFields,
              int aReceiveBuffer = 0) {
    TMember m;
    m.Client = std::make_unique<TPlxTestClient>(aServer.ClientPort(), aReceiveBuffer);
    std::string version;
    std::string tagged;
    EXPECT_TRUE(m.Client->Login(aFields, version, tagged)) << aServer.Log();
    EXPECT_EQ(TagValue(tagged, "AL"), "OK") << tagged;
    m.Id = TagValue(tagged, "ID").value_or("");
    m.Client->SendLine("RX0");
    return m;
}

// The client IDs of a version-0 full list and the status of aWho in it
// ('?' when absent).
std::multiset<std::string> ListedIds(const TServerMessage& aList, const std::string& aWho,
                                     char& aStatusOfWho) {
    std::multiset<std::string> ids;
    aStatusOfWho = '?';
    for (std::size_t i = 1; i < aList.Lines.size(); ++i) {
        const std::string id = TagValue(aList.Lines[i], "ID").value_or("");
        ids.insert(id);
        if (id == aWho)
            aStatusOfWho = TagValue(aList.Lines[i], "S").value_or("?").front();
    }
    return ids;
}

TEST(ListBacklog, StalledFullListReaderStaysAndEndsWithTheCurrentList) {
    TServerProcess server;
    server.Set("Server", "MaxConnectionsPerAddress", "0");
    server.Set("Server", "ClientActivityTimeout", "10");
    ASSERT_TRUE(server.Start()) << server.Log();

    // Members that take no client list (extension flags 1), one of which
    // changes its status to make the list go out again at every ping.
    std::vector<TMember> members;
    std::set<std::string> expected;
    for (int i = 0; i < kMembers; ++i) {
        members.push_back(LogIn(server, Fields("m" + std::to_string(i), 1)));
        ASSERT_FALSE(members.back().Id.empty()) << "member " << i;
        expected.insert(members.back().Id);
    }
    TMember& toggler = members.front();
    // The reader: version 0, full lists, with a small receive buffer.
    TMember reader = LogIn(server, Fields("reader", -1), kStalledReceiveBuffer);
    expected.insert(reader.Id);
    const std::string everyone = std::to_string(kMembers + 1);

    // It reads until it is in a list with everybody.
    std::optional<TServerMessage> list;
    const auto joinedBy = Clock::now() + 20s;
    while (Clock::now() < joinedBy && !(list && list->Lines.front() == everyone)) {
        list = reader.Client->WaitFor(0x03, 5s);
    }
    ASSERT_TRUE(list && list->Lines.front() == everyone) << server.Log();
    const std::size_t listBytes = list->Bytes.size();

    // It stops reading for 8 s (16 pings, each with a fresh full list, many
    // times what the output limit lets a client hold), staying alive.
    const auto stallEnd = Clock::now() + 8s;
    auto nextAlive = Clock::now();
    int toggles = 0;
    while (Clock::now() < stallEnd) {
        ASSERT_TRUE(toggler.Client->SendLine(toggles % 2 == 0 ? "ST:1" : "ST:0"));
        ++toggles;
        if (Clock::now() >= nextAlive) {
            for (TMember& m : members)
                m.Client->SendLine("P");
            reader.Client->SendLine("P");
            nextAlive += 2s;
        }
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(toggler.Client->SendLine("ST:2"));
    // The lists of the stall are more than the kernel's buffers and the
    // output limit (three lists and 1700 bytes per second of the activity
    // time-out) hold together; else this test would prove nothing.
    constexpr std::size_t kKernelHoldsAtMost = 256 * 1024;
    EXPECT_GT(16 * listBytes, kKernelHoldsAtMost + 3 * listBytes + 17000) << listBytes;

    // It reads again: the newest list reaches it and shows every member once,
    // with the last status of the one that kept changing.
    std::optional<TServerMessage> last;
    char status = '?';
    const auto caughtUpBy = Clock::now() + 15s;
    while (Clock::now() < caughtUpBy && status != '2') {
        std::optional<TServerMessage> next = reader.Client->WaitFor(0x03, 5s);
        if (!next)
            break;
        last = std::move(next);
        ListedIds(*last, toggler.Id, status);
    }
    ASSERT_TRUE(last) << "no list after the stall\n" << server.Log();
    ASSERT_EQ(status, '2') << "the last status never arrived\n" << server.Log();
    // Nothing newer is owed: the list stays what it is.
    for (TServerMessage& later : reader.Client->Collect(0x03, 1500ms))
        last = std::move(later);
    EXPECT_EQ(last->Lines.front(), everyone);
    const std::multiset<std::string> ids = ListedIds(*last, toggler.Id, status);
    EXPECT_EQ(status, '2');
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), expected);
    EXPECT_EQ(ids.size(), expected.size()) << "a member is listed twice";

    // Still connected, never cut as one that cannot keep up.
    EXPECT_TRUE(reader.Client->SendLine("P"));
    EXPECT_FALSE(reader.Client->WaitClosed(600ms)) << server.Log();
    EXPECT_EQ(TServerProcess::CountOf(server.Log(), " DISCONNECT_BANDWIDTH"), 0) << server.Log();
    EXPECT_EQ(server.Stop(SIGINT), 0) << server.Log();
}

} // namespace
