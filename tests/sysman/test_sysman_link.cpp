// The manager link against the fake manager, driven pass by pass under a
// manual tick source: login, acknowledgement, delay, keep-alive, answers in
// request order, failures and their pauses, the disconnect and new-password
// orders.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>

#include <memory>

#include "support/fake_manager.h"
#include "sysman/manager_link.h"
#include "sysman_test_host.h"

using namespace plx;
using namespace plxtest;

namespace {

// Members are built in declaration order, so f_Ticks exists before f_Scope takes its address.
// f_Link is declared last and so destroyed first, while the host and the fake manager it uses
// still exist. The manual tick source starts at 1000 and moves only when a test calls Advance.
class SysManLink : public ::testing::Test {
protected:
    SysManLink() : f_Ticks(1000), f_Scope(&f_Ticks) {}

    TPLXSvcSysmanParams Params() const {
        TPLXSvcSysmanParams p = TestManagerParams(f_Manager.Port());
        p.ManagerLogDebug = 5;
        p.ManagerSubstituteSource = false;
        return p;
    }

    void Make(const TPLXSvcSysmanParams& aParams) {
        // Link index 0, which is why every expected log line says "Manager[0]" and why the scripts
        // get "0" as the manager index.
        f_Link = std::make_unique<TPLXSvcSysMan>(&f_Host, 0, aParams, false);
    }

    bool PumpUntil(const std::function<bool()>& aDone) { return Pump(*f_Link, aDone); }

    // Starts the link and runs it until it is operational.
    void StartOperational(const TPLXSvcSysmanParams& aParams) {
        Make(aParams);
        f_Link->SysMan_Start();
        // On failure, the host's log is printed to show where the link stopped.
        ASSERT_TRUE(PumpUntil([&] { return f_Link->IsOperational(); })) << f_Host.AllLogs();
    }

    // The e-mail depends on aKey, so two registrations send different lines. Str2 becomes the <IP>
    // element and NetNameU the <NTU> element of the line sent.
    std::unique_ptr<TPLXSysManQueueData> Registration(std::uint32_t aKey) {
        auto rec = std::make_unique<TPLXSysManQueueData>();
        rec->smqd_GlobalKey = aKey;
        rec->smqd_StrA = "CC:<EA>a" + std::to_string(aKey) + "@x.org</EA><PW>pw</PW><NT>Net</NT>";
        rec->smqd_Str2 = "10.1.2.3";
        rec->smqd_NetNameU = "Net";
        return rec;
    }

    // Read without the lock: in these tests the link only runs inside RunOnce, on the test's own
    // thread.
    std::size_t AnswerCount() const { return f_Host.Answers.size(); }

    // The line the manager receives for one registration with a UTF-8 part.
    std::string SentRegistrationLine(const TPLXSvcSysmanParams& aParams) {
        StartOperational(aParams);
        auto rec = Registration(1);
        rec->smqd_StrU = "<U8TF>2003abc</U8TF>";
        f_Link->SysMan_RegisterClient(std::move(rec));
        EXPECT_TRUE(PumpUntil([&] { return AnswerCount() == 1; }));
        const auto cc = f_Manager.LinesStartingWith("CC:");
        // Empty unless exactly one CC: line reached the manager.
        return cc.size() == 1 ? cc[0] : "";
    }

    TManualTickSource f_Ticks;
    TScopedTickSource f_Scope;
    TFakeManager f_Manager;
    TSysManTestHost f_Host;
    std::unique_ptr<TPLXSvcSysMan> f_Link;
};

TEST_F(SysManLink, LogsInAndReportsActive) {
    StartOperational(Params());
    // The password travels in the login line itself but must not appear in any log line.
    const auto login = f_Manager.LinesStartingWith("SC:");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0], "SC:<VX>2014004</VX><SN>plx.example.org</SN><PT>10024</PT>"
                        "<OW>owner@example.org</OW><PW>secret</PW>");
    ASSERT_EQ(f_Host.Active.size(), 1u);
    EXPECT_EQ(f_Host.Active[0], std::make_pair(0, true));
    EXPECT_TRUE(f_Host.HasLog("Manager[0]: operating"));
    EXPECT_TRUE(f_Host.HasLog("Manager[0]: handshake string: SC:"));
    EXPECT_FALSE(f_Host.HasLog("secret")) << "the password never reaches the log";
    EXPECT_EQ(f_Manager.PeerAddresses(), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(SysManLink, AnnouncesANonAsciiAddressInPunycode) {
    auto p = Params();
    // The literal is split because "\xBCcher" would read the hex digit c as part of the escape.
    p.ManagerPresentServerAddr = "b\xC3\xBC"
                                 "cher.example";
    StartOperational(p);
    const auto login = f_Manager.LinesStartingWith("SC:");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_NE(login[0].find("<SN>xn--bcher-kva.example</SN>"), std::string::npos) << login[0];
}

// Answer is what the fake manager sends after the login. Logged is the expected text after the
// "ERROR: Manager[0]: " prefix.
struct TLoginCase {
    const char* Name;
    const char* Answer;
    const char* Logged;
};

// Parameterised test names and failure messages show the case name.
void PrintTo(const TLoginCase& aCase, std::ostream* aOut) {
    *aOut << aCase.Name;
}

class SysManLoginAnswer : public SysManLink, public ::testing::WithParamInterface<TLoginCase> {};

// After a failed login the link pauses and never reports itself active. Five passes without a tick
// advance leave it at one connection. Advancing 5000 ticks, the 5 s reconnect interval, lets it
// connect again. WaitFor runs one pass per poll, since nothing else drives the link.
TEST_P(SysManLoginAnswer, FailsTheLinkAndRetriesAfterItsInterval) {
    f_Manager.SetLoginAnswer(GetParam().Answer);
    Make(Params());
    f_Link->SysMan_Start();
    ASSERT_TRUE(PumpUntil([&] { return f_Link->Status() == smst_Pause; })) << f_Host.AllLogs();
    EXPECT_TRUE(f_Host.HasLog(std::string("ERROR: Manager[0]: ") + GetParam().Logged))
        << f_Host.AllLogs();
    EXPECT_TRUE(f_Host.HasLog("Manager[0]: pause 5 seconds"));
    EXPECT_TRUE(f_Host.Active.empty());
    // Nothing happens before the interval is over; then the link reconnects.
    for (int i = 0; i < 5; ++i)
        f_Link->RunOnce(10);
    EXPECT_EQ(f_Manager.Connections(), 1);
    f_Ticks.Advance(5000);
    EXPECT_TRUE(f_Manager.WaitFor(
        [&] {
            f_Link->RunOnce(10);
            return f_Manager.Connections() == 2;
        },
        std::chrono::seconds(10)));
}

INSTANTIATE_TEST_SUITE_P(
    Codes, SysManLoginAnswer,
    ::testing::Values(
        TLoginCase{"IpBlocked", "<AL>-1</AL>",
                   "manager returned code [-1]: access denied (ip blocked)"},
        TLoginCase{"NoEMail", "<AL>-3</AL>", "manager returned code [-3]: no e-mail"},
        TLoginCase{"WrongPassword", "<AL>-4</AL>",
                   "manager returned code [-4]: invalid e-mail and/or password"},
        TLoginCase{"NoServer", " <AL>-5</AL>\t<XX>1</XX>",
                   "manager returned code [-5]: no working PLX server at plx.example.org:10024"},
        TLoginCase{"AdminBlock", "<AL>-8</AL>",
                   "manager returned code [-8]: [temporary] administrative block"},
        TLoginCase{"EMailUsed", "<AL>-9</AL>",
                   "manager returned code [-9]: e-mail already used from other server"},
        TLoginCase{"OtherCode", "<AL>7</AL>", "manager returned code 7"},
        TLoginCase{"NoCode", "<XX>0</XX>", "got invalid answer: <XX>0</XX>"},
        TLoginCase{"NotANumber", "<AL>zero</AL>", "got invalid answer: <AL>zero</AL>"},
        TLoginCase{"Garbage", "hello", "got invalid answer: hello"},
        TLoginCase{"MalformedTag", "<AL>0</LA>", "got invalid answer: <AL>0</LA>"},
        TLoginCase{"ControlCharacter", "<AL>0</AL>\x01", "got invalid answer: <AL>0</AL>\\x01"}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// The script name is joined to the program dir and kept as one argument despite its blank. The
// arguments are the manager index, manager address and port, owner e-mail, presented address and
// port, config file and process ID 4242. In the log, the blank forces quotes around the path.
TEST_F(SysManLink, WrongPasswordRunsTheInvalidPasswordScript) {
    f_Manager.SetLoginAnswer("<AL>-4</AL>");
    auto p = Params();
    p.ssmp_ManagerInvalidPasswordScript = "bad pw.sh";
    p.ssmp_ConfigFileName = "/etc/plx/server.ini";
    Make(p);
    f_Link->SysMan_Start();
    ASSERT_TRUE(PumpUntil([&] { return f_Link->Status() == smst_Pause; }));
    ASSERT_EQ(f_Host.Scripts.size(), 1u);
    const std::vector<std::string> expected{"/opt/plx/bad pw.sh",
                                            "0",
                                            "127.0.0.1",
                                            std::to_string(f_Manager.Port()),
                                            "owner@example.org",
                                            "plx.example.org",
                                            "10024",
                                            "/etc/plx/server.ini",
                                            "4242"};
    EXPECT_EQ(f_Host.Scripts[0], expected);
    EXPECT_TRUE(f_Host.HasLog("EXEC: Manager[0]: \"/opt/plx/bad pw.sh\" 0 127.0.0.1"));
}

TEST_F(SysManLink, WrongAcknowledgementFailsTheLink) {
    // Any acknowledgement other than the one expected ends the login.
    f_Manager.SetAck("X");
    Make(Params());
    f_Link->SysMan_Start();
    ASSERT_TRUE(PumpUntil([&] { return f_Link->Status() == smst_Pause; }));
    EXPECT_TRUE(f_Host.HasLog("ERROR: Manager[0]: got wrong ack: X")) << f_Host.AllLogs();
}

// With an empty login answer the manager stays silent. The link waits in smst_WaitHandshakeAnswer
// until 15001 ticks have passed, then fails with a handshake timeout.
TEST_F(SysManLink, SilentManagerTimesOutTheHandshake) {
    f_Manager.SetLoginAnswer("");
    Make(Params());
    f_Link->SysMan_Start();
    ASSERT_TRUE(PumpUntil([&] { return f_Link->Status() == smst_WaitHandshakeAnswer; }));
    f_Ticks.Advance(15001);
    ASSERT_TRUE(PumpUntil([&] { return f_Link->Status() == smst_Pause; }));
    EXPECT_TRUE(f_Host.HasLog("ERROR: Manager[0]: handshake answer timeout"));
}

// Line is what the manager answers to every registration. Code is the result the network must
// receive.
struct TAnswerCase {
    const char* Name;
    const char* Line;
    std::int32_t Code;
};

// Parameterised test names and failure messages show the case name.
void PrintTo(const TAnswerCase& aCase, std::ostream* aOut) {
    *aOut << aCase.Name;
}

class SysManRegistrationAnswer : public SysManLink,
                                 public ::testing::WithParamInterface<TAnswerCase> {};

TEST_P(SysManRegistrationAnswer, GivesTheNetworkItsCode) {
    f_Manager.SetAnswerPolicy(TFakeManager::AnswerAll(GetParam().Line));
    StartOperational(Params());
    f_Link->SysMan_RegisterClient(Registration(7));
    ASSERT_TRUE(PumpUntil([&] { return AnswerCount() == 1; }));
    EXPECT_EQ(f_Host.Answers[0].Code, GetParam().Code);
    EXPECT_EQ(f_Host.Answers[0].Key, 7u);
    // Only an approval (code 1) passes the manager's line on as text; every other code gives empty
    // text.
    EXPECT_EQ(f_Host.Answers[0].Text, GetParam().Code == 1 ? GetParam().Line : "");
    // The answered request must leave the pending list.
    EXPECT_EQ(f_Link->PendingRequests(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lines, SysManRegistrationAnswer,
                         ::testing::Values(TAnswerCase{"Approved", "<ID>42</ID>", 1},
                                           TAnswerCase{"PlainApproval", "YES", 1},
                                           TAnswerCase{"Error", "ERROR", 2},
                                           TAnswerCase{"Wrong", "WRONG", 3},
                                           TAnswerCase{"Block", "BLOCK", 4},
                                           TAnswerCase{"Dupl", "DUPL", 5}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// The link appends <NTU>, then <IP> from Str2, then the UTF-8 part, to the record's line. The log
// shows the line with the password replaced by asterisks.
TEST_F(SysManLink, RegistrationLineCarriesNetworkAddressAndUtf8Part) {
    EXPECT_EQ(SentRegistrationLine(Params()),
              "CC:<EA>a1@x.org</EA><PW>pw</PW><NT>Net</NT><NTU>Net</NTU>"
              "<IP>10.1.2.3</IP><U8TF>2003abc</U8TF>");
    EXPECT_TRUE(f_Host.HasLog("put: CC:<EA>a1@x.org</EA><PW>*****</PW>"));
}

TEST_F(SysManLink, SubstitutedSourceAndNoUnicode) {
    auto p = Params();
    p.ManagerSubstituteSource = true;
    p.ssmp_ManagerUnicode = false;
    EXPECT_EQ(SentRegistrationLine(p),
              "CC:<EA>a1@x.org</EA><PW>pw</PW><NT>Net</NT><IP>127.0.0.1</IP>");
}

// Hold keeps the manager from answering, so both lines are sent before any answer arrives. The
// four lines then arrive at once. "F" and "OK" are not taken as answers, so the first answer line
// goes to key 1 and BLOCK (code 4) to key 2, in request order.
TEST_F(SysManLink, BackToBackRegistrationsMatchAnswersInOrderAcrossPongs) {
    f_Manager.SetAnswerPolicy(TFakeManager::Hold());
    StartOperational(Params());
    f_Link->SysMan_RegisterClient(Registration(1));
    f_Link->SysMan_RegisterClient(Registration(2));
    ASSERT_TRUE(PumpUntil([&] { return f_Manager.LinesStartingWith("CC:").size() == 2; }));
    f_Manager.Send("<ID>first</ID>\r\nF\r\nOK\r\nBLOCK\r\n");
    ASSERT_TRUE(PumpUntil([&] { return AnswerCount() == 2; }));
    EXPECT_EQ(f_Host.Answers[0].Key, 1u);
    EXPECT_EQ(f_Host.Answers[0].Code, 1);
    EXPECT_EQ(f_Host.Answers[0].Text, "<ID>first</ID>");
    EXPECT_EQ(f_Host.Answers[1].Key, 2u);
    EXPECT_EQ(f_Host.Answers[1].Code, 4);
    EXPECT_TRUE(f_Link->IsOperational());
}

// During the 2 s delay a registration is answered with code 0 inside the call itself; the count is
// checked without a pump. The 2000-tick advance ends the delay, and only then is the link reported
// active.
TEST_F(SysManLink, RegistrationDuringDelayIsAnsweredWithNoneAtOnce) {
    auto p = Params();
    p.ManagerDelayAfterConnect = 2;
    p.ManagerLogDebug = 1;
    Make(p);
    f_Link->SysMan_Start();
    ASSERT_TRUE(PumpUntil([&] { return f_Link->Status() == smst_Delay; }));
    f_Link->SysMan_RegisterClient(Registration(3));
    ASSERT_EQ(AnswerCount(), 1u);
    EXPECT_EQ(f_Host.Answers[0].Code, 0);
    EXPECT_TRUE(f_Host.Active.empty());
    f_Ticks.Advance(2000);
    ASSERT_TRUE(PumpUntil([&] { return f_Link->IsOperational(); }));
    EXPECT_TRUE(f_Host.HasLog("Manager[0]: operating"));
    ASSERT_EQ(f_Host.Active.size(), 1u);
}

// With pongs off, advancing 3000 ticks makes the link send a ping, a line starting with P. A
// further 5001 ticks without an answer time it out. The second Active report is the offline one.
TEST_F(SysManLink, PingsASilentManagerAndTimesOut) {
    f_Manager.SetPong(false);
    StartOperational(Params());
    const std::size_t pingsAtStart = f_Manager.LinesStartingWith("P").size();
    f_Ticks.Advance(3000);
    ASSERT_TRUE(PumpUntil([&] { return f_Manager.LinesStartingWith("P").size() > pingsAtStart; }));
    f_Ticks.Advance(5001);
    ASSERT_TRUE(PumpUntil([&] { return f_Link->Status() == smst_Pause; }));
    EXPECT_TRUE(f_Host.HasLog("ERROR: Manager[0]: timed out"));
    ASSERT_EQ(f_Host.Active.size(), 2u);
    EXPECT_EQ(f_Host.Active[1], std::make_pair(0, false));
}

// Each round advances 3000 ticks to provoke a ping, waits until it reaches the manager, then runs
// two passes so the answer is read before the next advance. Without those passes, the pong could
// arrive only after the time-out.
TEST_F(SysManLink, PongsKeepTheLinkAlive) {
    StartOperational(Params());
    for (int i = 0; i < 5; ++i) {
        const std::size_t pongs = f_Manager.LinesStartingWith("P").size();
        f_Ticks.Advance(3000);
        ASSERT_TRUE(PumpUntil([&] { return f_Manager.LinesStartingWith("P").size() > pongs; }));
        f_Link->RunOnce(20);
        f_Link->RunOnce(20);
    }
    EXPECT_TRUE(f_Link->IsOperational()) << f_Host.AllLogs();
}

// An empty Bytes means the manager closes the connection instead of sending.
struct TFaultCase {
    const char* Name;
    std::string Bytes;
    const char* Logged;
};

// Parameterised test names and failure messages show the case name.
void PrintTo(const TFaultCase& aCase, std::ostream* aOut) {
    *aOut << aCase.Name;
}

class SysManFault : public SysManLink, public ::testing::WithParamInterface<TFaultCase> {};

// Registration 9 is pending when the fault hits, so the failing link must answer it with code 0
// and report itself offline.
TEST_P(SysManFault, FailsTheLinkAnswersPendingWithNoneAndPauses) {
    f_Manager.SetAnswerPolicy(TFakeManager::Hold());
    StartOperational(Params());
    f_Link->SysMan_RegisterClient(Registration(9));
    ASSERT_TRUE(PumpUntil([&] { return f_Manager.LinesStartingWith("CC:").size() == 1; }));
    if (GetParam().Bytes.empty())
        f_Manager.CloseConnection();
    else
        f_Manager.Send(GetParam().Bytes);
    ASSERT_TRUE(PumpUntil([&] { return f_Link->Status() == smst_Pause; })) << f_Host.AllLogs();
    EXPECT_TRUE(f_Host.HasLog(std::string("ERROR: Manager[0]: ") + GetParam().Logged))
        << f_Host.AllLogs();
    ASSERT_EQ(AnswerCount(), 1u);
    EXPECT_EQ(f_Host.Answers[0].Code, 0);
    EXPECT_EQ(f_Host.Active.back(), std::make_pair(0, false));
}

INSTANTIATE_TEST_SUITE_P(
    Manager, SysManFault,
    ::testing::Values(
        TFaultCase{"Closes", "", "manager disconnected"},
        TFaultCase{"OverlongLine", std::string(600, 'A') + "\r\n", "got too long line"},
        TFaultCase{"ControlCharacters", "OK\x07\r\n", "got invalid line: OK\\x07"},
        TFaultCase{"MalformedTags", "<ID>1</XX>\r\n", "got invalid answer: <ID>1</XX>"}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// An answer that arrives while no registration is pending is a protocol fault, not something to
// ignore.
TEST_F(SysManLink, AnswerForARequestNeverMadeFailsTheLink) {
    StartOperational(Params());
    f_Manager.Send("<ID>stray</ID>\r\n");
    ASSERT_TRUE(PumpUntil([&] { return f_Link->Status() == smst_Pause; }));
    EXPECT_TRUE(f_Host.HasLog("ERROR: Manager[0]: got answer without request: <ID>stray</ID>"));
}

TEST_F(SysManLink, UnresolvableAddressFailsAndRetries) {
    auto p = Params();
    // The .invalid top-level domain is reserved and never resolves, so every attempt fails at name
    // resolution.
    p.ManagerAddress = "no-such-host.invalid";
    Make(p);
    f_Link->SysMan_Start();
    ASSERT_TRUE(PumpUntil([&] { return f_Link->Status() == smst_Pause; }));
    EXPECT_TRUE(
        f_Host.HasLog("ERROR: Manager[0]: connect error: cannot resolve no-such-host.invalid"))
        << f_Host.AllLogs();
    f_Ticks.Advance(5000);
    // After the 5000-tick pause, the link tries again. Once at least four log lines exist, exactly
    // two connect errors must be logged, one per attempt.
    ASSERT_TRUE(PumpUntil([&] { return f_Host.Logs.size() >= 4; }));
    EXPECT_EQ(TSysManTestHost::CountOf(f_Host.AllLogs(), "connect error"), 2);
}

// A loopback port that refuses connections for as long as the object lives:
// bound but never listening, so no other test can take it meanwhile.
struct TRefusingPort {
    // sin_port stays 0 from the value-initialisation, so bind picks a free port and getsockname
    // reads it back. Port stays 0 if any step fails, which the test checks first. Without listen,
    // connects to the port are refused.
    TRefusingPort() {
        f_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (f_Fd >= 0 && ::bind(f_Fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
            ::getsockname(f_Fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            Port = ntohs(a.sin_port);
    }
    ~TRefusingPort() {
        if (f_Fd >= 0)
            ::close(f_Fd);
    }
    int Port = 0;
    int f_Fd = -1;
};

TEST_F(SysManLink, RefusedConnectFailsAndLogsTheSocketError) {
    TRefusingPort refusing;
    ASSERT_NE(refusing.Port, 0);
    auto p = Params();
    p.ManagerPort = refusing.Port;
    Make(p);
    f_Link->SysMan_Start();
    ASSERT_TRUE(PumpUntil([&] { return f_Link->Status() == smst_Pause; }));
    EXPECT_TRUE(f_Host.HasLog("ERROR: Manager[0]: connect error: Socket error"))
        << f_Host.AllLogs();
}

TEST_F(SysManLink, UnregistrationLine) {
    StartOperational(Params());
    // Only the ID and both network names reach the CD: line; "HASH" and the null pointer do not
    // appear in it.
    f_Link->SysMan_UnregisterClient("M-7", "HASH", nullptr, "Net A", "Net \xC3\x84");
    ASSERT_TRUE(PumpUntil([&] { return f_Manager.LinesStartingWith("CD:").size() == 1; }));
    EXPECT_EQ(f_Manager.LinesStartingWith("CD:")[0],
              "CD:<ID>M-7</ID><NT>Net A</NT><NTU>Net \xC3\x84</NTU>");
}

// The order is answered on channel key 77 and leaves the link in the short pause. A second order
// while disconnected gets -NOTCONNECTED. 3000 ticks end the "at least 3 seconds" pause, and the
// link reconnects, making a second connection.
TEST_F(SysManLink, DisconnectCommandAnswersAndPausesShortly) {
    StartOperational(Params());
    f_Link->SysMan_DisconnectManager(77, true);
    ASSERT_TRUE(PumpUntil([&] { return f_Link->Status() == smst_PauseShort; }));
    ASSERT_EQ(f_Host.ChannelAnswers.size(), 1u);
    EXPECT_EQ(f_Host.ChannelAnswers[0], "77 +OK\r\n");
    EXPECT_TRUE(f_Host.HasLog("Manager[0]: disconnected on disconnect command"));
    EXPECT_TRUE(f_Host.HasLog("Manager[0]: pause at least 3 seconds"));
    EXPECT_EQ(f_Host.Active.back(), std::make_pair(0, false));
    // A second order while not connected.
    f_Link->SysMan_DisconnectManager(78, true);
    f_Link->RunOnce(10);
    EXPECT_EQ(f_Host.ChannelAnswers.back(), "78 -NOTCONNECTED\r\n");
    f_Ticks.Advance(3000);
    ASSERT_TRUE(PumpUntil([&] { return f_Link->IsOperational(); }));
    EXPECT_EQ(f_Manager.Connections(), 2);
}

// A password equal to the current one changes nothing. A different one is logged only as
// asterisks, drops the connection, and is sent in the next login line.
TEST_F(SysManLink, NewPasswordReconnectsWithIt) {
    StartOperational(Params());
    f_Link->SysMan_NewPassword("secret"); // unchanged: nothing happens
    f_Link->RunOnce(10);
    EXPECT_TRUE(f_Link->IsOperational());
    f_Link->SysMan_NewPassword("better");
    ASSERT_TRUE(PumpUntil([&] { return f_Link->Status() == smst_PauseShort; }));
    EXPECT_TRUE(f_Host.HasLog("Manager[0]: got new password: *****"));
    EXPECT_TRUE(f_Host.HasLog("Manager[0]: disconnect on new password"));
    EXPECT_FALSE(f_Host.HasLog("better"));
    f_Ticks.Advance(3000);
    ASSERT_TRUE(PumpUntil([&] { return f_Link->IsOperational(); }));
    const auto login = f_Manager.LinesStartingWith("SC:");
    ASSERT_EQ(login.size(), 2u);
    EXPECT_NE(login[1].find("<PW>better</PW>"), std::string::npos);
}

// Stop is requested first, but the link is still operational, so the registration is queued rather
// than answered at once. The pass that carries out the stop answers it with code 0, and no CC:
// line is ever sent.
TEST_F(SysManLink, StopDiscardsTheRestOfItsBatchAndAnswersRegistrations) {
    StartOperational(Params());
    f_Link->SysMan_Stop();
    f_Link->SysMan_RegisterClient(Registration(5)); // still operational: queued
    ASSERT_TRUE(PumpUntil([&] { return f_Link->Status() == smst_Disconnected; }));
    ASSERT_EQ(AnswerCount(), 1u);
    EXPECT_EQ(f_Host.Answers[0].Code, 0);
    EXPECT_EQ(f_Host.Active.back(), std::make_pair(0, false));
    EXPECT_TRUE(f_Manager.LinesStartingWith("CC:").empty());
}

// Each client field is a separate script argument, passed as is, including shell characters, a
// leading dash and an empty string. After the fields come the record's address, the manager's
// answer, the manager index, address and port, then Uni7 and Uni8. The log quotes the argument
// with shell characters and masks the password.
TEST_F(SysManLink, SuccessScriptGetsClientFieldsAsSeparateArguments) {
    auto p = Params();
    p.ssmp_ManagerSuccessAuthScript = "/bin/ok.sh";
    StartOperational(p);
    auto rec = Registration(1);
    rec->smqd_Uni1 = "a@x.org";
    rec->smqd_Uni2 = "$(rm -rf /); `x`";
    rec->smqd_Uni3 = "pw";
    rec->smqd_Uni4 = "-n";
    rec->smqd_Uni5 = "City \"Q\"";
    rec->smqd_Uni6 = "";
    rec->smqd_Uni7 = "K A";
    rec->smqd_Uni8 = "K U";
    f_Link->SysMan_RegisterClient(std::move(rec));
    ASSERT_TRUE(PumpUntil([&] { return AnswerCount() == 1; }));
    ASSERT_EQ(f_Host.Scripts.size(), 1u);
    const std::vector<std::string> expected{
        "/bin/ok.sh", "a@x.org",   "$(rm -rf /); `x`",
        "pw",         "-n",        "City \"Q\"",
        "",           "10.1.2.3",  "<ID>M-1</ID>",
        "0",          "127.0.0.1", std::to_string(f_Manager.Port()),
        "K A",        "K U"};
    EXPECT_EQ(f_Host.Scripts[0], expected);
    EXPECT_TRUE(f_Host.HasLog("EXEC: Manager[0]: /bin/ok.sh a@x.org \"$(rm -rf /); `x`\" ***** -n"))
        << f_Host.AllLogs();
}

} // namespace
