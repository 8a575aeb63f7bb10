// Logging in against the real binary: the two-line answer with its tags, the
// "KP" line of old clients, refusals (WRONG, BLOCK, DUPL, ERROR past the
// network's member limit), the choice of the default network, quarantine,
// the session limit, the activity time-out, and the wrong commands and
// privilege violations that end a session with their log lines.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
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

using Clock = std::chrono::steady_clock;

// The text is written verbatim in binary mode, so the tests pass CR LF line ends explicitly. Every
// caller writes it before Start.
void WriteNetworks(const TServerProcess& aServer, const std::string& aText) {
    std::ofstream(aServer.Dir() + "/networks.cfg", std::ios::binary) << aText;
}

// No password, network "Test". Tests change single fields of the returned value for their case.
TConnectFields User(const std::string& aName) {
    TConnectFields f;
    f.EA = aName + "@example.org";
    f.ON = aName;
    f.NT = "Test";
    return f;
}

// A client that logged in and saw itself in its first list.
struct Member {
    // Login fills Version with the server's version and Answer with the tagged answer line, which
    // tests read with TagValue.
    std::unique_ptr<TPlxTestClient> Client;
    std::string Version;
    std::string Answer;
};

// Only EXPECT is used, not ASSERT, so a refused login still returns the Member and the refusal
// tests can check its answer and its closing.
Member LogIn(const TServerProcess& aServer, const TConnectFields& aFields) {
    Member m;
    m.Client = std::make_unique<TPlxTestClient>(aServer.ClientPort());
    EXPECT_TRUE(m.Client->Connected());
    EXPECT_TRUE(m.Client->Login(aFields, m.Version, m.Answer)) << aServer.Log();
    return m;
}

// Number of members in a version-0 full list.
int MembersIn(const TServerMessage& aList) {
    // The header line of the list is the member count. std::stoi throws if that line is not a
    // number.
    return std::stoi(aList.Lines.front());
}

class Login : public ::testing::Test {
protected:
    // Tests start f_Server themselves, after writing any networks.cfg or settings.
    void TearDown() override { EXPECT_EQ(f_Server.Stop(SIGINT), 0) << f_Server.Log(); }
    TServerProcess f_Server;
};

TEST_F(Login, PositiveAnswerIsTwoLinesWithEveryTagThenTheListAndTheNetworkNames) {
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    TConnectFields f = User("alpha");
    f.WithCL = true;
    Member a = LogIn(f_Server, f);
    EXPECT_EQ(a.Version, "2014004");
    const std::string& t = a.Answer;
    EXPECT_EQ(t.rfind("<MT></MT><SV>2014004</SV><AL>OK</AL>", 0), 0u) << t;
    // The member ID in the answer is 24 characters long.
    EXPECT_EQ(TagValue(t, "ID").value_or("").size(), 24u) << t;
    EXPECT_EQ(TagValue(t, "NT"), "Test") << t;
    EXPECT_EQ(TagValue(t, "EM"), "S") << t;
    EXPECT_TRUE(TagValue(t, "UT").has_value()) << t;
    EXPECT_EQ(TagValue(t, "AVR"), "v6584-Win32") << t;
    // A client of the current version gets no KP tag, and without extension flags it gets no SEF
    // either.
    EXPECT_FALSE(TagValue(t, "KP").has_value()) << t;
    EXPECT_FALSE(TagValue(t, "SEF").has_value()) << t;

    ASSERT_TRUE(a.Client->SendLine("RX0"));
    std::optional<TServerMessage> list = a.Client->WaitFor(0x03, 5s);
    ASSERT_TRUE(list) << f_Server.Log();
    // The member and the parrot of the built-in "Test" network.
    EXPECT_EQ(MembersIn(*list), 2);
    EXPECT_NE(list->Bytes.find("<ON>alpha</ON>"), std::string::npos) << list->Bytes;
    std::optional<TServerMessage> nets = a.Client->WaitFor(0x05, 5s);
    ASSERT_TRUE(nets);
    // With no networks.cfg written, the network message lists the two built-in names after the
    // count "2", each line ending in CR LF.
    EXPECT_EQ(nets->Bytes, "\x05"
                           "2\r\nTest\r\nNet01\r\n");
    EXPECT_TRUE(f_Server.WaitForLog(" LOGIN", 5s)) << f_Server.Log();
}

TEST_F(Login, OldClientGetsKPAndBecomesVisibleOnlyAfterItsNextLine) {
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    Member a = LogIn(f_Server, User("alpha"));
    ASSERT_TRUE(a.Client->WaitFor(0x03, 5s));

    TConnectFields old = User("oldtimer");
    old.VX = "2010001";
    Member b = LogIn(f_Server, old);
    EXPECT_EQ(b.Version, "2010001");
    // A client with VX 2010001 gets a KP value it must send back before it counts as working.
    EXPECT_EQ(TagValue(b.Answer, "KP"), "630518") << b.Answer;
    EXPECT_EQ(TagValue(b.Answer, "AL"), "OK") << b.Answer;
    // Not yet working: the first member sees no new list.
    EXPECT_TRUE(a.Client->Collect(0x03, 700ms).empty());
    // Echoing the KP value as its next line makes the old client visible, so the first member's
    // next list holds three entries.
    ASSERT_TRUE(b.Client->SendLine("630518"));
    std::optional<TServerMessage> list = a.Client->WaitFor(0x03, 5s);
    ASSERT_TRUE(list) << f_Server.Log();
    EXPECT_EQ(MembersIn(*list), 3) << "both members and the parrot";
    ASSERT_TRUE(b.Client->WaitFor(0x05, 5s)) << f_Server.Log();
}

// Name only names the generated test. Word is the expected AL value and Cause is the log text of
// the disconnect.
struct RefusalCase {
    const char* Name;
    const char* EMail;
    const char* Callsign;
    const char* Word;
    const char* Cause;
};

class LoginRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LoginRefusal, AnswerCarriesTheWordAndTheConnectionEnds) {
    // Each case gets its own server, so one refusal cannot affect the next.
    TServerProcess server;
    ASSERT_TRUE(server.Start()) << server.Log();
    TConnectFields f;
    f.EA = GetParam().EMail;
    f.ON = GetParam().Callsign;
    f.NT = "Test";
    Member m = LogIn(server, f);
    EXPECT_EQ(TagValue(m.Answer, "AL"), GetParam().Word) << m.Answer;
    // A refused login is given no ID.
    EXPECT_FALSE(TagValue(m.Answer, "ID").has_value()) << m.Answer;
    EXPECT_TRUE(m.Client->WaitClosed(5s));
    EXPECT_TRUE(server.WaitForLog(GetParam().Cause, 5s)) << server.Log();
    EXPECT_EQ(server.Stop(SIGINT), 0);
}

// An empty callsign is answered WRONG, and an e-mail of "@" alone is answered BLOCK.
INSTANTIATE_TEST_SUITE_P(Verdicts, LoginRefusal,
                         ::testing::Values(RefusalCase{"EmptyCallsign", "x@example.org", "",
                                                       "WRONG", " DISCONNECT_SERVER_WRONG"},
                                           RefusalCase{"AtSignAlone", "@", "someone", "BLOCK",
                                                       " DISCONNECT_SERVER_BLOCK"}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

TEST_F(Login, SecondLoginWithTheSameEMailIsDuplicate) {
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    Member a = LogIn(f_Server, User("twin"));
    EXPECT_EQ(TagValue(a.Answer, "AL"), "OK");
    TConnectFields again = User("twin");
    // The callsign differs but the e-mail address is the same, and that alone draws DUPL.
    again.ON = "other";
    Member b = LogIn(f_Server, again);
    EXPECT_EQ(TagValue(b.Answer, "AL"), "DUPL") << b.Answer;
    EXPECT_TRUE(b.Client->WaitClosed(5s));
    EXPECT_TRUE(f_Server.WaitForLog(" DISCONNECT_SERVER_DUPL", 5s)) << f_Server.Log();
    // The first session is untouched.
    ASSERT_TRUE(a.Client->SendLine("RX0"));
    EXPECT_TRUE(a.Client->WaitFor(0x05, 5s));
}

TEST_F(Login, LoginPastTheNetworksMemberLimitIsError) {
    // MaxClients=2 on the only configured network, so the third login below is refused with ERROR.
    WriteNetworks(f_Server, "Small|MaxClients=2\r\n");
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    Member a = LogIn(f_Server, User("one"));
    ASSERT_TRUE(a.Client->WaitFor(0x05, 5s));
    Member b = LogIn(f_Server, User("two"));
    ASSERT_TRUE(b.Client->WaitFor(0x05, 5s));
    Member c = LogIn(f_Server, User("three"));
    EXPECT_EQ(TagValue(c.Answer, "AL"), "ERROR") << c.Answer;
    EXPECT_TRUE(c.Client->WaitClosed(5s));
    EXPECT_TRUE(f_Server.WaitForLog(" DISCONNECT_MAX_CLIENTS", 5s)) << f_Server.Log();

    // A place freed is a place taken.
    b.Client->Close();
    std::optional<TServerMessage> list;
    // Lists are read until one shows a single member, which proves the leaving was processed
    // before "four" logs in. Without this wait, the login could still find the network full.
    while ((list = a.Client->WaitFor(0x03, 5s)) && MembersIn(*list) != 1) {
    }
    ASSERT_TRUE(list) << f_Server.Log();
    Member d = LogIn(f_Server, User("four"));
    EXPECT_EQ(TagValue(d.Answer, "AL"), "OK") << d.Answer;
}

TEST_F(Login, UnknownNetworkNameLandsOnTheDefaultNetwork) {
    // "# rooms" does not appear as a network, and Gamma is hidden, so the network message below
    // lists only Alpha and Beta (count 2).
    WriteNetworks(f_Server, "# rooms\r\nAlpha\r\nBeta|Hidden=No\r\nGamma|Hidden=Yes\r\n");
    f_Server.Set("Server", "DefaultNetworkName", "Beta");
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    TConnectFields f = User("lost");
    f.NT = "Nowhere";
    Member a = LogIn(f_Server, f);
    EXPECT_EQ(TagValue(a.Answer, "NT"), "Beta") << a.Answer;
    std::optional<TServerMessage> nets = a.Client->WaitFor(0x05, 5s);
    ASSERT_TRUE(nets) << f_Server.Log();
    EXPECT_EQ(nets->Bytes, "\x05"
                           "2\r\nAlpha\r\nBeta\r\n");

    // A known name, in other letter case, is found; a hidden one too.
    TConnectFields g = User("finder");
    // The lower-case "gamma" is matched to "Gamma", and the answer carries the configured
    // spelling.
    g.NT = "gamma";
    Member b = LogIn(f_Server, g);
    EXPECT_EQ(TagValue(b.Answer, "NT"), "Gamma") << b.Answer;
}

// A second of quarantine: twice the longest wait for the next list without
// one, so that the wait below tells the two apart.
TEST_F(Login, QuarantineHoldsANewcomerForItsTime) {
    WriteNetworks(f_Server, "Club|QuarantineTime=1000\r\n");
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    Member a = LogIn(f_Server, User("first"));
    ASSERT_TRUE(a.Client->SendLine("RX0"));
    ASSERT_TRUE(a.Client->WaitFor(0x03, 5s)) << f_Server.Log();

    const auto start = Clock::now();
    Member b = LogIn(f_Server, User("second"));
    ASSERT_TRUE(b.Client->SendLine("RX0"));
    std::optional<TServerMessage> list = a.Client->WaitFor(0x03, 6s);
    ASSERT_TRUE(list) << f_Server.Log();
    // 950 ms rather than 1000 ms leaves a little timing slack. A list arriving at once would fail
    // this.
    EXPECT_GE(Clock::now() - start, 950ms);
    EXPECT_EQ(MembersIn(*list), 2);
}

TEST_F(Login, SessionLimitEndsAVisibleClient) {
    // The session limit is set low, so the visible member is closed within the 6 s wait below.
    f_Server.Set("Server", "ClientSessionMaxTime", "1");
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    Member a = LogIn(f_Server, User("brief"));
    ASSERT_TRUE(a.Client->WaitFor(0x05, 5s));
    EXPECT_TRUE(a.Client->WaitClosed(6s));
    EXPECT_TRUE(f_Server.WaitForLog(" DISCONNECT_LIMIT_TIME", 5s)) << f_Server.Log();
}

TEST_F(Login, SilentClientIsDroppedAfterTheActivityTimeOutAndATalkingOneStays) {
    f_Server.Set("Server", "ClientActivityTimeout", "3");
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    Member silent = LogIn(f_Server, User("silent"));
    // Without automatic keep-alives this client sends nothing after logging in.
    silent.Client->AutoKeepAlive = false;
    Member chatty = LogIn(f_Server, User("chatty"));
    const auto start = Clock::now();
    // The other keeps proving its activity while the silent one is waited for.
    bool closed = false;
    while (!closed && Clock::now() - start < 8s) {
        // The chatty member pings about every 500 ms, well within the 3 s time-out.
        ASSERT_TRUE(chatty.Client->SendLine("P"));
        closed = silent.Client->WaitClosed(500ms);
    }
    EXPECT_TRUE(closed);
    // At least 2.5 s against a 3 s time-out, so the drop came from the time-out and not at once.
    EXPECT_GE(Clock::now() - start, 2500ms);
    EXPECT_TRUE(f_Server.WaitForLog(" DISCONNECT_TIMEOUT", 5s)) << f_Server.Log();
    // Exactly one time-out line, so the chatty member was not dropped too.
    EXPECT_EQ(TServerProcess::CountOf(f_Server.Log(), " DISCONNECT_TIMEOUT"), 1);
    // The other is still served.
    ASSERT_TRUE(chatty.Client->SendLine("ST:1"));
    EXPECT_TRUE(chatty.Client->WaitFor(0x03, 5s));
}

struct CommandCase {
    const char* Name;
    // The line sent after login. LogText is the exact log text expected for the disconnect,
    // including the kept WRONG_CMD text.
    const char* Line;
    const char* LogText;
};

class WrongCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(WrongCommand, EndsTheSessionWithItsCauseAndKeptText) {
    // Each case gets its own server, so the log holds a single disconnect to match.
    TServerProcess server;
    ASSERT_TRUE(server.Start()) << server.Log();
    Member m = LogIn(server, User("rogue"));
    ASSERT_TRUE(m.Client->WaitFor(0x05, 5s)) << server.Log();
    ASSERT_TRUE(m.Client->SendLine(GetParam().Line));
    EXPECT_TRUE(m.Client->WaitClosed(5s));
    EXPECT_TRUE(server.WaitForLog(GetParam().LogText, 5s)) << server.Log();
    EXPECT_EQ(server.Stop(SIGINT), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, WrongCommand,
    ::testing::Values(
        CommandCase{"UnknownWord", "XYZ", " DISCONNECT_INVALID_COMMAND WRONG_CMD=`XYZ`"},
        CommandCase{"AccessListDigitTwo", "ENA:2", " DISCONNECT_INVALID_COMMAND WRONG_CMD=`ENA:2`"},
        CommandCase{"StatusThree", "ST:3",
                    " DISCONNECT_INVALID_COMMAND WRONG_CMD=`Invalid status command: \"ST:3\"`"},
        CommandCase{"MessageWithoutText", "TM:<ID>x</ID>",
                    " DISCONNECT_INVALID_COMMAND WRONG_CMD=`invalid message command: "
                    "\"TM:<ID>x</ID>\"`"},
        CommandCase{"UserMutes", "MC:<IP>0123456789ABCDEF01234567</IP>",
                    " DISCONNECT_PRIVILEGE_VIOLATION WRONG_CMD=`Client has no privilege for MC "
                    "command`"},
        CommandCase{"UserBlocks", "BC:<IP>0123456789ABCDEF01234567</IP>",
                    " DISCONNECT_PRIVILEGE_VIOLATION WRONG_CMD=`Client has no privilege for BC "
                    "command`"},
        CommandCase{"UserMakesAdmin", "AA:<IP>0123456789ABCDEF01234567</IP>",
                    " DISCONNECT_PRIVILEGE_VIOLATION WRONG_CMD=`Client has no privilege for AA "
                    "command`"},
        CommandCase{"UserSetsNotice", "AI:<SMS>hello</SMS>",
                    " DISCONNECT_PRIVILEGE_VIOLATION WRONG_CMD=`Client is not a network owner`"},
        CommandCase{"UserOpensAccessList", "ENA:1",
                    " DISCONNECT_PRIVILEGE_VIOLATION WRONG_CMD=`Client is not a network owner`"}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

} // namespace
