// Moderation against the real binary over loopback sockets: a network owner
// names an administrator, who mutes and unmutes a member (its TX0 is ignored
// meanwhile while the others still talk), blocks one (disconnected, its next
// login refused), mutes for the shortest time (the mute ends on its own),
// receives the mute list in the version its client speaks, and the mutes
// file on disk holds the record after the save; the access switches.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "support/plx_test_client.h"
#include "support/server_fixture.h"

namespace {

using namespace std::chrono_literals;
using plxtest::TagValue;
using plxtest::TConnectFields;
using plxtest::TPlxTestClient;
using plxtest::TServerMessage;
using plxtest::TServerProcess;

using Clock = std::chrono::steady_clock;

// Extension flags: UTF-8 with member-count lists, and temporary mutes and
// blocks.
constexpr int kCefUtf8 = 0x0A;
constexpr int kCefTempMuteBlock = 0x100;

TConnectFields Fields(const std::string& aName, int aCef = -1, bool aUtf8 = false) {
    TConnectFields f;
    f.EA = aName + "@example.org";
    f.ON = aName;
    f.NT = "Net01";
    f.Cef = aCef;
    f.Utf8 = aUtf8;
    return f;
}

struct TMember {
    std::unique_ptr<TPlxTestClient> Client;
    std::string Id;
    std::string Access;
    TPlxTestClient* operator->() const { return Client.get(); }
};

TMember LogIn(const TServerProcess& aServer, const TConnectFields& aFields) {
    TMember m;
    m.Client = std::make_unique<TPlxTestClient>(aServer.ClientPort());
    std::string version, tagged;
    EXPECT_TRUE(m.Client->Login(aFields, version, tagged)) << aServer.Log();
    m.Id = TagValue(tagged, "ID").value_or("");
    m.Access = TagValue(tagged, "AL").value_or("");
    m.Client->SendLine("RX0");
    return m;
}

std::string ReadFile(const std::string& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Moderation : public ::testing::Test {
protected:
    void TearDown() override {
        if (f_Started) {
            EXPECT_EQ(f_Server.Stop(SIGINT), 0) << f_Server.Log();
        }
    }
    void Start(const std::string& aNetworks) {
        std::ofstream(f_Server.Dir() + "/networks.cfg", std::ios::binary) << aNetworks;
        f_Server.Set("System", "DataDir", f_Server.Dir());
        f_Started = f_Server.Start();
        ASSERT_TRUE(f_Started) << f_Server.Log();
    }
    // The owner names aFields' client an administrator; the client is sent
    // away to log in again and comes back as ADMIN.
    TMember MakeAdmin(TMember& aOwner, const TConnectFields& aFields) {
        TMember first = LogIn(f_Server, aFields);
        EXPECT_TRUE(aOwner->SendLine("AA:<IP>" + first.Id + "</IP>"));
        EXPECT_TRUE(first->WaitClosed(10s)) << f_Server.Log();
        TMember admin = LogIn(f_Server, aFields);
        EXPECT_EQ(admin.Access, "ADMIN");
        return admin;
    }
    TServerProcess f_Server;
    bool f_Started = false;
};

TEST_F(Moderation, AdministratorMutesAMemberWhoseTalkRequestIsIgnoredAndUnmutesIt) {
    Start("Net01|OwnerEMail=boss@example.org\n");
    TMember owner = LogIn(f_Server, Fields("boss"));
    ASSERT_EQ(owner.Access, "NETOWNER");
    TMember admin = MakeAdmin(owner, Fields("admin"));
    TMember target = LogIn(f_Server, Fields("target"));
    TMember other = LogIn(f_Server, Fields("other"));

    ASSERT_TRUE(admin->SendLine("MC:<IP>" + target.Id + "</IP>"));
    std::optional<TServerMessage> list = admin->WaitFor(0x09, 10s);
    ASSERT_TRUE(list) << f_Server.Log();
    ASSERT_EQ(list->Lines.front(), "1");
    EXPECT_NE(list->Lines[1].find("<ID>" + target.Id + "</ID>"), std::string::npos);

    ASSERT_TRUE(target->SendLine("TX0"));
    EXPECT_FALSE(target->WaitFor(0x01, 1500ms)) << "a muted member gets no approval";
    ASSERT_TRUE(other->SendLine("TX0"));
    EXPECT_TRUE(other->WaitFor(0x01, 5s)) << "the others still talk";
    ASSERT_TRUE(other->SendLine("RX0"));

    ASSERT_TRUE(admin->SendLine("UM:<IP>" + target.Id + "</IP>"));
    list = admin->WaitFor(0x09, 10s);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->Lines.front(), "0");
    const auto until = Clock::now() + 10s;
    bool approved = false;
    while (!approved && Clock::now() < until) {
        target->SendLine("TX0");
        approved = target->WaitFor(0x01, 1s).has_value();
    }
    EXPECT_TRUE(approved) << "unmuted, it talks again";
}

TEST_F(Moderation, BlockDisconnectsTheMemberAndRefusesItsNextLogin) {
    Start("Net01|OwnerEMail=boss@example.org\n");
    TMember owner = LogIn(f_Server, Fields("boss"));
    TMember target = LogIn(f_Server, Fields("target"));
    ASSERT_TRUE(owner->SendLine("BC:<IP>" + target.Id + "</IP>"));
    EXPECT_TRUE(target->WaitClosed(10s)) << f_Server.Log();
    TPlxTestClient again(f_Server.ClientPort());
    std::string version, tagged;
    ASSERT_TRUE(again.Login(Fields("target"), version, tagged)) << f_Server.Log();
    EXPECT_EQ(TagValue(tagged, "AL"), "BLOCK") << tagged;
    EXPECT_TRUE(f_Server.WaitForLog("Blocks are saved: ", 10s)) << f_Server.Log();
    EXPECT_NE(ReadFile(f_Server.Dir() + "/blocks.dat").find("Net01|" + target.Id + "|"),
              std::string::npos);
}

TEST_F(Moderation, TemporaryMuteEndsOnItsOwnAndTheFileHoldsTheRecord) {
    Start("Net01|OwnerEMail=boss@example.org\n");
    TMember owner = LogIn(f_Server, Fields("boss", kCefTempMuteBlock));
    TMember target = LogIn(f_Server, Fields("target"));
    ASSERT_TRUE(owner->SendLine("MC:<IP>" + target.Id + "</IP><TM>1</TM>"));
    std::optional<TServerMessage> list = owner->WaitFor(0x09, 10s);
    ASSERT_TRUE(list) << f_Server.Log();
    ASSERT_EQ(list->Lines.front(), "1");
    EXPECT_NE(list->Lines[1].find("<RT>"), std::string::npos) << "a temporary entry";
    ASSERT_TRUE(f_Server.WaitForLog("Mutes are saved: ", 10s)) << f_Server.Log();
    const std::string file = ReadFile(f_Server.Dir() + "/mutes.dat");
    EXPECT_EQ(file.rfind("# This file was created automaticly.\r\n", 0), 0u);
    EXPECT_NE(file.find("Net01|" + target.Id + "|"), std::string::npos) << file;
    // The mute ends after its second: the list is sent again, empty.
    list = owner->WaitFor(0x09, 10s);
    ASSERT_TRUE(list) << f_Server.Log();
    EXPECT_EQ(list->Lines.front(), "0");
    EXPECT_TRUE(f_Server.WaitForLog("Mutes are saved: ", 10s, 2));
    EXPECT_EQ(ReadFile(f_Server.Dir() + "/mutes.dat").find(target.Id), std::string::npos);
}

TEST_F(Moderation, AdministratorReceivesTheMuteListInItsClientsVersion) {
    Start("Net01|OwnerEMail=boss@example.org\n");
    TMember owner = LogIn(f_Server, Fields("boss", kCefUtf8, true));
    TMember target = LogIn(f_Server, Fields("target"));
    ASSERT_TRUE(owner->SendLine("MC:<IP>" + target.Id + "</IP>"));
    std::optional<TServerMessage> list = owner->WaitFor(0x87, 10s);
    ASSERT_TRUE(list) << f_Server.Log();
    EXPECT_EQ(list->Lines.front(), "1");
    EXPECT_NE(list->Lines[1].find(target.Id), std::string::npos);
}

TEST_F(Moderation, UserWithoutThePrivilegeIsRefusedAndTheLogNamesTheCommand) {
    Start("Net01\n");
    TMember user = LogIn(f_Server, Fields("user"));
    TMember target = LogIn(f_Server, Fields("target"));
    ASSERT_TRUE(user->SendLine("MC:<IP>" + target.Id + "</IP>"));
    EXPECT_TRUE(user->WaitClosed(10s));
    EXPECT_TRUE(f_Server.WaitForLog("WRONG_CMD=`Client has no privilege for MC command`", 10s))
        << f_Server.Log();
}

TEST_F(Moderation, ConnectOnlyListedSendsAwayUnlistedMembersButNotTheOwner) {
    Start("Net01|OwnerEMail=boss@example.org\n");
    TMember owner = LogIn(f_Server, Fields("boss"));
    TMember listed = LogIn(f_Server, Fields("listed"));
    TMember stranger = LogIn(f_Server, Fields("stranger"));
    ASSERT_TRUE(owner->SendLine("AT:<EA>listed@example.org</EA>"));
    ASSERT_TRUE(owner->SendLine("ENA:1"));
    std::optional<TServerMessage> modes = owner->WaitFor(0x0A, 10s);
    ASSERT_TRUE(modes) << f_Server.Log();
    EXPECT_EQ(modes->Lines.size(), 3u);
    EXPECT_EQ(modes->Lines[1], "1");
    EXPECT_TRUE(stranger->WaitClosed(10s)) << f_Server.Log();
    EXPECT_FALSE(listed->WaitClosed(1s));
    TPlxTestClient again(f_Server.ClientPort());
    std::string version, tagged;
    ASSERT_TRUE(again.Login(Fields("stranger"), version, tagged));
    EXPECT_EQ(TagValue(tagged, "AL"), "BLOCK") << tagged;
}

TEST_F(Moderation, TalkOnlyMarkedLetsOnlyMarkedMembersTalk) {
    Start("Net01|OwnerEMail=boss@example.org\n");
    TMember owner = LogIn(f_Server, Fields("boss"));
    TMember marked = LogIn(f_Server, Fields("marked"));
    TMember plain = LogIn(f_Server, Fields("plain"));
    ASSERT_TRUE(owner->SendLine("AT:<EA>marked@example.org</EA>"));
    ASSERT_TRUE(owner->SendLine("ETX:<EA>marked@example.org</EA>"));
    ASSERT_TRUE(owner->SendLine("TXR:1"));
    ASSERT_TRUE(owner->WaitFor(0x0A, 10s)) << f_Server.Log();
    ASSERT_TRUE(plain->SendLine("TX0"));
    EXPECT_FALSE(plain->WaitFor(0x01, 1500ms)) << "unmarked: listen only";
    ASSERT_TRUE(marked->SendLine("TX0"));
    EXPECT_TRUE(marked->WaitFor(0x01, 5s)) << "marked: talks";
}

} // namespace
