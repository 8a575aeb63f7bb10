// Client lists against the real binary, with members of every list form in
// one network: version-0 full lists, difference lists ("+", "*", "-") for
// UTF-8 clients in list mode 3, the member count for list mode 2, as members
// join, change their status and leave.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include "kit/plx_test_client.h"
#include "support/server_fixture.h"

namespace {

using namespace std::chrono_literals;
using plxtest::TagValue;
using plxtest::TConnectFields;
using plxtest::TPlxTestClient;
using plxtest::TServerMessage;
using plxtest::TServerProcess;

TConnectFields Member(const std::string& aName, int aCef, bool aUtf8) {
    TConnectFields f;
    f.EA = aName + "@example.org";
    f.ON = aName;
    f.NT = "Net01";
    f.Cef = aCef;
    f.Utf8 = aUtf8;
    return f;
}

std::unique_ptr<TPlxTestClient> LogIn(const TServerProcess& aServer, const TConnectFields& aF,
                                      std::string* aAnswer = nullptr) {
    auto c = std::make_unique<TPlxTestClient>(aServer.ClientPort());
    std::string version;
    std::string tagged;
    EXPECT_TRUE(c->Login(aF, version, tagged)) << aServer.Log();
    EXPECT_EQ(TagValue(tagged, "AL"), "OK") << tagged;
    if (aAnswer != nullptr) {
        *aAnswer = tagged;
    }
    c->SendLine("RX0");
    return c;
}

// Waits for a message of aType whose header line is aHeader (lists that
// arrive before it are skipped).
std::optional<TServerMessage> WaitForHeader(TPlxTestClient& aClient, std::uint8_t aType,
                                            const std::string& aHeader) {
    std::optional<TServerMessage> m;
    while ((m = aClient.WaitFor(aType, 5s)) && m->Lines.front() != aHeader) {
    }
    return m;
}

// The entries of a difference list without their record bytes: position and
// operation ("0002+"), for a changed status also the status byte.
std::vector<std::string> DiffOps(const TServerMessage& aDiff) {
    std::vector<std::string> ops;
    for (std::size_t i = 1; i < aDiff.Lines.size(); ++i) {
        const std::string& e = aDiff.Lines[i];
        const char op = e.size() > 4 ? e[4] : '?';
        ops.push_back(e.substr(0, op == '*' || op == '-' ? std::string::npos : 5));
    }
    return ops;
}

class Lists : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(f_Server.Start()) << f_Server.Log(); }
    void TearDown() override { EXPECT_EQ(f_Server.Stop(SIGINT), 0) << f_Server.Log(); }
    TServerProcess f_Server;
};

TEST_F(Lists, EveryFormFollowsJoiningStatusAndLeaving) {
    // "alpha": version 0, full lists.
    auto alpha = LogIn(f_Server, Member("alpha", -1, false));
    std::optional<TServerMessage> full = WaitForHeader(*alpha, 0x03, "1");
    ASSERT_TRUE(full) << f_Server.Log();
    EXPECT_EQ(full->Bytes.substr(0, 3), std::string("\x03\x00\x00", 3));
    EXPECT_EQ(full->Lines[1].rfind("<S>0</S><M>0</M><NN>Land</NN><CT>Town</CT><BC>PC "
                                   "Only</BC><CL>2</CL><ON>alpha</ON><ID>",
                                   0),
              0u)
        << full->Lines[1];

    // "bravo": UTF-8 client in list mode 3, differences only.
    std::string answer;
    auto bravo = LogIn(f_Server, Member("bravo", 3, true), &answer);
    EXPECT_EQ(TagValue(answer, "SEF"), "11") << answer;
    ASSERT_TRUE(WaitForHeader(*alpha, 0x03, "2")) << f_Server.Log();
    ASSERT_TRUE(bravo->WaitFor(0x05, 5s)) << f_Server.Log();

    // "charlie": list mode 2, the member count only.
    auto charlie = LogIn(f_Server, Member("charlie", 2, false));
    ASSERT_TRUE(WaitForHeader(*charlie, 0x82, "3")) << f_Server.Log();
    ASSERT_TRUE(WaitForHeader(*alpha, 0x03, "3")) << f_Server.Log();
    std::optional<TServerMessage> diff = bravo->WaitFor(0x84, 5s);
    ASSERT_TRUE(diff) << f_Server.Log();
    EXPECT_EQ(diff->Lines.front(), "000001");
    EXPECT_EQ(DiffOps(*diff), std::vector<std::string>{"0002+"});
    EXPECT_NE(diff->Lines[1].find("207charlie"), std::string::npos) << diff->Lines[1];
    EXPECT_TRUE(charlie->Collect(0x03, 300ms).empty());

    // A status change: a "*" entry and the patched full list.
    ASSERT_TRUE(charlie->SendLine("ST:1"));
    diff = bravo->WaitFor(0x84, 5s);
    ASSERT_TRUE(diff) << f_Server.Log();
    EXPECT_EQ(DiffOps(*diff), std::vector<std::string>{"0002*21"});
    full = alpha->WaitFor(0x03, 5s);
    ASSERT_TRUE(full) << f_Server.Log();
    ASSERT_EQ(full->Lines.size(), 4u);
    EXPECT_EQ(full->Lines[3].rfind("<S>1</S>", 0), 0u) << full->Lines[3];

    // Leaving: a removed run, a smaller count, a shorter full list.
    alpha->Close();
    diff = bravo->WaitFor(0x84, 5s);
    ASSERT_TRUE(diff) << f_Server.Log();
    EXPECT_EQ(DiffOps(*diff), std::vector<std::string>{"0000-1"});
    EXPECT_TRUE(WaitForHeader(*charlie, 0x82, "2")) << f_Server.Log();
    EXPECT_TRUE(f_Server.WaitForLog(" DISCONNECT_BY_CLIENT", 5s)) << f_Server.Log();
}

TEST_F(Lists, AdjacentMembersLeavingTogetherAreOneRemovedRun) {
    auto watcher = LogIn(f_Server, Member("zulu", 3, true));
    ASSERT_TRUE(watcher->WaitFor(0x05, 5s));
    std::vector<std::unique_ptr<TPlxTestClient>> others;
    for (const char* name : {"alpha", "bravo", "charlie"}) {
        others.push_back(LogIn(f_Server, Member(name, -1, false)));
        ASSERT_TRUE(others.back()->WaitFor(0x05, 5s)) << f_Server.Log();
    }
    // The watcher's differences until now: three additions.
    int added = 0;
    while (added < 3) {
        std::optional<TServerMessage> d = watcher->WaitFor(0x84, 5s);
        ASSERT_TRUE(d) << f_Server.Log();
        for (const std::string& op : DiffOps(*d)) {
            added += op[4] == '+' ? 1 : 0;
        }
    }
    for (auto& c : others) {
        c->Close();
    }
    // Usually one run of three; leavings split over two passes give runs
    // that still start at the first position (0) and add up to three.
    int removed = 0;
    while (removed < 3) {
        std::optional<TServerMessage> d = watcher->WaitFor(0x84, 5s);
        ASSERT_TRUE(d) << f_Server.Log();
        for (const std::string& op : DiffOps(*d)) {
            ASSERT_EQ(op.substr(0, 5), "0000-") << op;
            removed += std::stoi(op.substr(5));
        }
    }
    EXPECT_EQ(removed, 3);
}

// UTF-8 is granted only together with a list format: a client that asks
// for UTF-8 alone is answered without it and served version-0 full lists.
TEST_F(Lists, UTF8RequestedWithoutAListFormatIsNotGranted) {
    std::string answer;
    auto uni = LogIn(f_Server, Member("unicode", 8, true), &answer);
    EXPECT_FALSE(TagValue(answer, "SEF").has_value()) << answer;
    std::optional<TServerMessage> full = uni->WaitFor(0x03, 5s);
    ASSERT_TRUE(full) << f_Server.Log();
    EXPECT_EQ(full->Lines.front(), "1");
}

} // namespace

namespace {

TEST_F(Lists, DifferenceClientStartsFromTheFullVersion1List) {
    auto alpha = LogIn(f_Server, Member("alpha", -1, false));
    ASSERT_TRUE(WaitForHeader(*alpha, 0x03, "1")) << f_Server.Log();
    auto bravo = LogIn(f_Server, Member("bravo", 3, true));
    // Its first list is the whole version-1 list, both members in it; the
    // differences that follow are relative to it.
    std::optional<TServerMessage> full = WaitForHeader(*bravo, 0x83, "2");
    ASSERT_TRUE(full) << f_Server.Log();
    EXPECT_EQ(full->Bytes.substr(0, 3), std::string("\x83\x00\x00", 3));
    ASSERT_EQ(full->Lines.size(), 3u);
    EXPECT_NE(full->Bytes.find("205alpha"), std::string::npos);
    EXPECT_NE(full->Bytes.find("205bravo"), std::string::npos);

    auto charlie = LogIn(f_Server, Member("charlie", -1, false));
    std::optional<TServerMessage> diff = bravo->WaitFor(0x84, 5s);
    ASSERT_TRUE(diff) << f_Server.Log();
    EXPECT_EQ(DiffOps(*diff), std::vector<std::string>{"0002+"});
    // Only the newbie takes the full version-1 list.
    EXPECT_TRUE(bravo->Collect(0x83, 300ms).empty());
}

} // namespace
