// The client context and the session past the connect string: login
// verdicts and their answers, the approval and KP waits, the working state
// with its command words and audio blocks, time-outs and the disconnection
// line. Sessions are driven step by step over a loopback pair with injected
// ticks; command handlers are also called directly.
#include <gtest/gtest.h>

#include <string>

#include "clients/tcp_session.h"
#include "net/fake_ctx_host.h"
#include "net/waiter.h"
#include "platform/clock.h"
#include "platform/session_socket.h"
#include "platform/sockets.h"
#include "protocol/client_id.h"

namespace plx {
namespace {

// Bound in milliseconds for each blocking wait on the loopback pair, so a stuck session fails the
// test instead of hanging it.
constexpr int kDeadlineMs = 5000;

// True only when Poll succeeds (returns 0) and reports the one entry ready for input. With aMs of
// 0 this is a non-blocking check, as Drain uses it.
bool WaitReadable(int aSocket, std::uint32_t aMs = kDeadlineMs) {
    sockets::TSockPollEntry entry{aSocket, sockets::spoll_In, 0};
    int ready = 0;
    return sockets::Poll(&entry, 1, aMs, ready) == 0 && ready == 1;
}

// Every field but version, e-mail and call is fixed, and the network name is "Main", which the
// fixture's host knows. Empty arguments give empty elements, which the refusal cases rely on.
std::string ConnectString(std::string_view aVersion, std::string_view aEMail,
                          std::string_view aCall) {
    std::string s = "CT:<VX>";
    s += aVersion;
    s += "</VX><EA>";
    s += aEMail;
    s += "</EA><PW>pw</PW><ON>";
    s += aCall;
    s += "</ON><BC>PC Only</BC><CT>Berlin</CT><NN>DE</NN><NT>Main</NT>";
    // Deployed clients add a client-type element and end with LF alone.
    s += "<CL>2</CL>\n";
    return s;
}

// The version 2014004 comes back as the first answer line and inside <SV>.
const std::string kGoodLogin = ConnectString("2014004", "ann@example.org", "AB1CD Ann");

// The context owns the server end of a loopback pair and the test holds the client end. The host
// knows one network "Main" whose notice "Welcome" appears in <MT> of the positive answer. Time
// starts at tick 1000 and moves only through f_Ticks.Advance, because f_Scoped installs the manual
// source for the fixture's lifetime.
class ClientSession : public ::testing::Test {
protected:
    void SetUp() override {
        // f_Server and f_Client must both be set here before the context takes f_Server.
        ASSERT_EQ(plxSessionLoopbackPair(f_Server, f_Client), 0);
        TPLXCtxNetworkInfo net;
        net.NameANSI = "Main";
        net.NameUTF8 = "Main";
        net.NoticeActualANSI = "Welcome";
        f_Host.f_Networks.push_back(net);
        f_Ctx = std::make_unique<TPLXSVCContextSNPS>(&f_Host, f_Server, "127.0.0.1", 1, 4);
        f_Par.sp_CheckTick = f_Ticks.Now();
        // vExecStart runs once, with the current tick, before any vExecStep.
        f_Ctx->vExecStart(f_Par);
    }
    void TearDown() override {
        // The context goes before the client socket is closed. Tests that close f_Client
        // themselves set it to -1 first.
        f_Ctx.reset();
        sockets::Close(f_Client);
    }

    // One worker pass: the check tick is refreshed from the manual clock, and aEvents holds the
    // waiter bits a worker would have seen.
    TPLXSVCWorkerExecResult Step(std::uint8_t aEvents) {
        f_Par.sp_CheckTick = f_Ticks.Now();
        f_Par.sp_WaiterEvents = aEvents;
        return f_Ctx->vExecStep(f_Par);
    }

    // Sends bytes and steps like a worker until the session waits again.
    TPLXSVCWorkerExecResult Send(std::string_view aBytes) {
        EXPECT_EQ(plxSessionSendAll(f_Client, aBytes), 0);
        EXPECT_TRUE(WaitReadable(f_Server));
        return Drain(wtf_Read);
    }

    // Keeps stepping: with no events while the context asks for another pass (wer_Extra), and with
    // wtf_Read while it still waits for reading and bytes are already readable. Any other result
    // ends the loop and is returned, so an error or EOF stops it at once. The cap of 1000 passes
    // keeps a looping context from hanging the test.
    TPLXSVCWorkerExecResult Drain(std::uint8_t aEvents) {
        TPLXSVCWorkerExecResult r = Step(aEvents);
        for (int i = 0;
             i < 1000 && (r == wer_Extra || (r == wer_OK && (f_Par.sp_WaitFlags & wtf_Read) &&
                                             WaitReadable(f_Server, 0)));
             ++i)
            r = Step(r == wer_Extra ? 0 : wtf_Read);
        return r;
    }

    // Reads exactly aWanted bytes from the client end within the deadline.
    std::string Receive(std::size_t aWanted) {
        return plxSessionRecvFor(f_Client, aWanted, kDeadlineMs);
    }

    // Command codes of the taken records in queue order, for whole-vector comparisons.
    std::vector<TPLXServNetworkCommand> Commands() {
        std::vector<TPLXServNetworkCommand> out;
        for (auto& rec : f_Records)
            out.push_back(rec->nqr_Cmd);
        return out;
    }
    // Moves the host's queued records into f_Records, so each call sees only the records queued
    // since the call before.
    void TakeRecords() { f_Records = f_Host.TakeRecords(); }

    // Logs in and lets the network's positive answer go out.
    void LoginToWork(const std::string& aLogin = kGoodLogin) {
        ASSERT_EQ(Send(aLogin), wer_OK);
        ASSERT_EQ(f_Ctx->PLXProtoStatus(), PLX_PS_HOLLAND);
        f_Ctx->SendHandshakeAnswerOK();
        ASSERT_EQ(Step(0), wer_OK);
        f_Answer = Receive(f_Ctx->FastC().View().size());
    }

    TManualTickSource f_Ticks{1000};
    // Declared after f_Ticks, so it is destroyed before the source it installs.
    TScopedTickSource f_Scoped{&f_Ticks};
    test::TFakeContextHost f_Host;
    int f_Server = -1;
    int f_Client = -1;
    TPLXSVCStepParams f_Par;
    // Declared after f_Host, so even without TearDown the context goes before the host it points
    // to.
    std::unique_ptr<TPLXSVCContextSNPS> f_Ctx;
    std::vector<std::unique_ptr<TPLXSVCNetQueueRecord>> f_Records;
    std::string f_Answer;
};

TEST_F(ClientSession, AcceptedLoginWaitsForApprovalWithoutReading) {
    ASSERT_EQ(Send(kGoodLogin), wer_OK);
    EXPECT_EQ(f_Ctx->PLXProtoStatus(), PLX_PS_HOLLAND);
    EXPECT_EQ(f_Ctx->ClientError(), cet_OK);
    EXPECT_EQ(f_Ctx->Network(), f_Host.NetworkToken(0));
    EXPECT_EQ(f_Host.Handshakes(), std::vector<TPLXSVCWrkCtx*>{f_Ctx.get()});
    // The wait watches for a close, which only a read readiness shows.
    EXPECT_NE(f_Par.sp_WaitFlags & wtf_Read, 0);
    // Commands before the answer stay unread, and once seen they stop the
    // watching so that they do not wake the worker again and again.
    ASSERT_EQ(plxSessionSendAll(f_Client, "TX0\n"), 0);
    // One pass with bytes pending: nothing is read or queued, and wtf_Read is cleared from the
    // wait flags.
    EXPECT_EQ(Step(wtf_Read), wer_OK);
    EXPECT_EQ(f_Par.sp_WaitFlags & wtf_Read, 0);
    TakeRecords();
    EXPECT_TRUE(f_Records.empty());
    // A close behind the held bytes ends the session at the latest when the
    // socket reports it.
    sockets::Close(f_Client);
    f_Client = -1;
    // The peer close is still reported as wer_EOF although the held bytes were never read.
    EXPECT_EQ(Step(wtf_Read), wer_EOF);
}

// The positive answer is the version line, then one element line whose <ID> is the identity's
// CliHashA. Afterwards the context is in PLX_PS_WORK and has queued exactly one attach record,
// carrying itself, the network token and its global key.
TEST_F(ClientSession, PositiveAnswerIsTwoLinesThenTheClientIsAttached) {
    LoginToWork();
    const std::string expected =
        "2014004\r\n<MT>Welcome</MT><SV>2014004</SV><AL>OK</AL><BN></BN><BP></BP><ID>" +
        f_Ctx->Identity().CliHashA +
        "</ID><NT>Main</NT><EM>S</EM><UT>0</UT><AVR>v6584-Win32</AVR>\r\n";
    EXPECT_EQ(f_Answer, expected);
    EXPECT_EQ(f_Ctx->PLXProtoStatus(), PLX_PS_WORK);
    TakeRecords();
    ASSERT_EQ(Commands(), std::vector<TPLXServNetworkCommand>{snc_AttachNetwork});
    EXPECT_EQ(f_Records[0]->nqr_Context, f_Ctx.get());
    EXPECT_EQ(f_Records[0]->nqr_ReceiverObj, f_Host.NetworkToken(0));
    EXPECT_EQ(f_Records[0]->nqr_GlobalKey, f_Ctx->GlobalKey());
    // Deployed clients release the floor at once and answer keep-alives,
    // with CR LF line ends; before the network attached them, releases are
    // ignored.
    EXPECT_EQ(Send("RX0\r\nP\r\nP\n-\n"), wer_OK);
    TakeRecords();
    EXPECT_TRUE(f_Records.empty());
    EXPECT_EQ(f_Ctx->PLXProtoStatus(), PLX_PS_WORK);
}

// Name is used only to name the test. Word is the expected <AL> value, and Cause the recorded
// disconnect cause.
struct TVerdictCase {
    const char* Name;
    std::string Login;
    std::string Word;
    TPLXSVCDisconnectCause Cause;
};

class ClientRefusal : public ClientSession, public ::testing::WithParamInterface<TVerdictCase> {};

// A refusal registers no handshake. It queues one snc_HandshakeError record whose DataS1 holds the
// whole answer, with an empty <MT>. The test hands that answer back as the service would. The next
// pass writes all of it and reports wer_Error, and the client receives the exact bytes before it
// sees the close.
TEST_P(ClientRefusal, RefusalIsSentWholeThenTheConnectionCloses) {
    const TVerdictCase& c = GetParam();
    ASSERT_EQ(Send(c.Login), wer_OK);
    EXPECT_EQ(f_Ctx->DisconnectCauseRL(), c.Cause);
    EXPECT_TRUE(f_Host.Handshakes().empty());
    TakeRecords();
    ASSERT_EQ(Commands(), std::vector<TPLXServNetworkCommand>{snc_HandshakeError});
    const std::string answer = f_Records[0]->nqr_DataS1;
    EXPECT_TRUE(answer.starts_with("2014004\r\n<MT></MT><SV>2014004</SV><AL>" + c.Word + "</AL>"))
        << answer;
    EXPECT_TRUE(answer.ends_with("<UT>0</UT><AVR>v6584-Win32</AVR>\r\n")) << answer;
    // The service hands the answer back; it goes out, then the close.
    f_Ctx->HandshakeError(answer);
    EXPECT_EQ(Step(0), wer_Error);
    EXPECT_EQ(Receive(answer.size()), answer);
    EXPECT_TRUE(plxSessionWaitPeerClosed(f_Client, kDeadlineMs));
}

// An empty call gives WRONG with the wrong-password cause. An e-mail of only "@" and the version
// "2.0" both give BLOCK.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, ClientRefusal,
    ::testing::Values(TVerdictCase{"EmptyCallsign", ConnectString("2014004", "ann@example.org", ""),
                                   "WRONG", fsdc_ServerWrongPassword},
                      TVerdictCase{"AtSignOnly", ConnectString("2014004", "@", "AB1CD Ann"),
                                   "BLOCK", fsdc_ServerBlock},
                      TVerdictCase{"BadVersion",
                                   ConnectString("2.0", "ann@example.org", "AB1CD Ann"), "BLOCK",
                                   fsdc_ServerBlock}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// An unusable connect string fails within the send itself and queues nothing, so no answer is
// written before the close.
TEST_F(ClientSession, UnusableConnectStringIsDroppedWithoutAnswer) {
    EXPECT_EQ(Send("CT:no fields here\n"), wer_Error);
    EXPECT_EQ(f_Ctx->DisconnectCauseRL(), fsdc_InvalidConnectString);
    TakeRecords();
    EXPECT_TRUE(f_Records.empty());
    EXPECT_TRUE(plxSessionWaitPeerClosed(f_Client, kDeadlineMs));
}

// Version 2010001 gets an answer with <AL>OK</AL> and a <KP> value. The context then waits in
// PLX_PS_WAIT_KP without attaching, and only after the client sends that value back as a KP: line
// does it reach PLX_PS_WORK and queue the attach.
TEST_F(ClientSession, OldClientMustSendOneLineBeforeWorking) {
    LoginToWork(ConnectString("2010001", "ann@example.org", "AB1CD Ann"));
    EXPECT_NE(f_Answer.find("<KP>630518</KP>"), std::string::npos) << f_Answer;
    EXPECT_NE(f_Answer.find("<AL>OK</AL>"), std::string::npos);
    EXPECT_EQ(f_Ctx->PLXProtoStatus(), PLX_PS_WAIT_KP);
    TakeRecords();
    EXPECT_TRUE(f_Records.empty());
    EXPECT_EQ(Send("KP:630518\r\n"), wer_OK);
    EXPECT_EQ(f_Ctx->PLXProtoStatus(), PLX_PS_WORK);
    TakeRecords();
    EXPECT_EQ(Commands(), std::vector<TPLXServNetworkCommand>{snc_AttachNetwork});
}

// The long block is all LF bytes except its first, and the short block has an LF at offset 10.
// They are read by length after TX1 and TX8, not as lines. TX1 and P queue nothing themselves.
// Each sound record's DataS1 is kPLXSoundHeader bytes followed by the block unchanged.
TEST_F(ClientSession, AudioBlocksAreReadWholeEvenWithLineFeedsInside) {
    LoginToWork();
    f_Ctx->ClearNewbieFlag();
    std::string longBlock(kPLXSoundLong, '\n');
    longBlock[0] = 'L';
    std::string shortBlock(kPLXSoundShort, 'S');
    shortBlock[10] = '\n';
    EXPECT_EQ(Send("TX0\nTX1\n" + longBlock + "TX8\r\n" + shortBlock + "P\nRX0\n"), wer_OK);
    TakeRecords();
    ASSERT_EQ(Commands(), (std::vector<TPLXServNetworkCommand>{snc_AttachNetwork, snc_TxRequest,
                                                               snc_TxSoundLong, snc_TxSoundShort,
                                                               snc_RxRequest}));
    ASSERT_EQ(f_Records[2]->nqr_DataS1.size(), kPLXSoundHeader + kPLXSoundLong);
    EXPECT_EQ(f_Records[2]->nqr_DataS1.substr(kPLXSoundHeader), longBlock);
    ASSERT_EQ(f_Records[3]->nqr_DataS1.size(), kPLXSoundHeader + kPLXSoundShort);
    EXPECT_EQ(f_Records[3]->nqr_DataS1.substr(kPLXSoundHeader), shortBlock);
}

// Without ClearNewbieFlag the short block after TX8 is read but queues nothing. Then TX1 is
// followed by only 100 bytes and a close, and the unfinished block ends the drain with wer_EOF,
// not wer_Error.
TEST_F(ClientSession, AudioBeforeAttachIsDroppedAndACutBlockEndsWithEof) {
    LoginToWork();
    EXPECT_EQ(Send("TX8\n" + std::string(kPLXSoundShort, 'x')), wer_OK);
    TakeRecords();
    EXPECT_EQ(Commands(), std::vector<TPLXServNetworkCommand>{snc_AttachNetwork});
    ASSERT_EQ(plxSessionSendAll(f_Client, "TX1\n" + std::string(100, 'y')), 0);
    sockets::Close(f_Client);
    f_Client = -1;
    ASSERT_TRUE(WaitReadable(f_Server));
    EXPECT_EQ(Drain(wtf_Read), wer_EOF);
}

// ENA:2 is refused by value, not by privilege. CmdErr keeps the line without its LF. The log line
// starts with the address, the number 1 given to the constructor, the keyword, the quoted command
// and the e-mail.
TEST_F(ClientSession, WrongCommandEndsTheConnectionAndIsLogged) {
    LoginToWork();
    EXPECT_EQ(Send("ENA:2\n"), wer_Error);
    EXPECT_EQ(f_Ctx->DisconnectCauseRL(), fsdc_ClientWrongCommand);
    EXPECT_EQ(f_Ctx->CmdErr(), "ENA:2");
    EXPECT_TRUE(
        f_Ctx->DisconnectLogLine().starts_with("Client: 127.0.0.1 1 DISCONNECT_INVALID_COMMAND"
                                               " WRONG_CMD=`ENA:2` EMail=`ann@example.org`"))
        << f_Ctx->DisconnectLogLine();
}

TEST_F(ClientSession, RefusedCommandWithControlBytesIsEscapedInTheLog) {
    LoginToWork();
    // sizeof minus 1 drops only the literal's terminator, so the NUL inside the line is still
    // sent.
    static constexpr char kLine[] = "Q\x1B[31m\0\rZ\xFF\n";
    EXPECT_EQ(Send(std::string(kLine, sizeof kLine - 1)), wer_Error);
    EXPECT_EQ(f_Ctx->DisconnectCauseRL(), fsdc_ClientWrongCommand);
    const std::string line = f_Ctx->DisconnectLogLine();
    // ESC, NUL, CR and 0xFF each become \x with two uppercase hex digits, while printable bytes
    // such as "[31m" stay as they are.
    EXPECT_NE(line.find(" WRONG_CMD=`Q\\x1B[31m\\x00\\x0DZ\\xFF` "), std::string::npos) << line;
    // The explicit length 5 puts the NUL into the set of bytes that must not appear raw.
    EXPECT_EQ(line.find_first_of(std::string("\x1B\0\r\n\xFF", 5)), std::string::npos) << line;
}

TEST_F(ClientSession, ClientValuesInTheDescriptionAreEscaped) {
    // DEL and, through the charset, the C1 control CSI (0x9B).
    LoginToWork(ConnectString("2014004", "ann@example.org", "AB1CD\x7F\x9B"));
    const std::string line = f_Ctx->ClientLogDescription();
    // 0x9B comes out as the two escaped bytes C2 9B, so the call is converted to UTF-8 before its
    // bytes are escaped. DEL, already one byte, shows as \x7F.
    EXPECT_NE(line.find(" Call=`AB1CD\\x7F\\xC2\\x9B`"), std::string::npos) << line;
    EXPECT_EQ(line.find('\x7F'), std::string::npos) << line;
}

// LoginToWork leaves the client a plain user, so a well-formed MC with a valid target is still
// refused. The privilege text replaces the command in WRONG_CMD.
TEST_F(ClientSession, PrivilegeViolationIsLoggedWithItsText) {
    LoginToWork();
    const std::string id = MakeClientIdFromEMail("bob@example.org");
    EXPECT_EQ(Send("MC:<IP>" + id + "</IP>\n"), wer_Error);
    EXPECT_EQ(f_Ctx->DisconnectCauseRL(), fsdc_PrivilegeViolation);
    EXPECT_NE(
        f_Ctx->DisconnectLogLine().find(" WRONG_CMD=`Client has no privilege for MC command`"),
        std::string::npos)
        << f_Ctx->DisconnectLogLine();
}

struct TTimeoutCase {
    const char* Name;
    int KPVersion; // 1: log in as an old client
    bool Answer;
    TPLXSVCDisconnectCause Cause;
};

class ClientTimeout : public ClientSession, public ::testing::WithParamInterface<TTimeoutCase> {};

// Reaching exactly f_ActivityTimeout ticks after the login steps times the session out, and one
// tick less does not. The cause follows the state the session waits in, and the client sees the
// close.
TEST_P(ClientTimeout, EachStateEndsWithItsCause) {
    const TTimeoutCase& c = GetParam();
    const std::string login =
        ConnectString(c.KPVersion ? "2010001" : "2014004", "ann@example.org", "AB1CD Ann");
    if (c.Answer)
        LoginToWork(login);
    else
        ASSERT_EQ(Send(login), wer_OK);
    f_Ticks.Advance(f_Host.f_ActivityTimeout - 1);
    f_Par.sp_CheckTick = f_Ticks.Now();
    EXPECT_FALSE(f_Ctx->vExecTimeout(f_Par));
    f_Ticks.Advance(1);
    f_Par.sp_CheckTick = f_Ticks.Now();
    EXPECT_TRUE(f_Ctx->vExecTimeout(f_Par));
    EXPECT_EQ(f_Ctx->DisconnectCauseRL(), c.Cause);
    EXPECT_TRUE(plxSessionWaitPeerClosed(f_Client, kDeadlineMs));
}

// Waiting for approval (no answer sent) gives the manager cause, waiting for the KP line the KP
// cause, and working the client cause.
INSTANTIATE_TEST_SUITE_P(States, ClientTimeout,
                         ::testing::Values(TTimeoutCase{"Approval", 0, false, fsdc_ManagerTimeout},
                                           TTimeoutCase{"KPWait", 1, true, fsdc_KPAnswerTimeout},
                                           TTimeoutCase{"Work", 0, true, fsdc_ClientTimeout}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// Reading the 100 keep-alive lines does not finish in one pass. The pass ends with wer_Extra and
// intr_MoreInput. Eventless passes then finish the rest with wer_OK and no disconnect cause.
TEST_F(ClientSession, AFloodOfLinesYieldsToTheOtherClients) {
    LoginToWork();
    std::string flood;
    for (int i = 0; i < 100; ++i)
        flood += "P\n";
    ASSERT_EQ(plxSessionSendAll(f_Client, flood), 0);
    ASSERT_TRUE(WaitReadable(f_Server));
    EXPECT_EQ(Step(wtf_Read), wer_Extra);
    EXPECT_EQ(f_Ctx->IntrFlags().IntrFlag(), intr_MoreInput);
    EXPECT_EQ(Drain(0), wer_OK);
    EXPECT_FALSE(f_Ctx->HasDisconnectCause());
}

// --- command handlers called directly ------------------------------------------

const std::string kTarget = MakeClientIdFromEMail("bob@example.org");

// What a command line does: the record it queues (or none), its first text
// and number, or the cause and text it is refused with.
struct TCommandCase {
    const char* Name;
    TPLXClientPrivilege Privilege;
    std::string Line;
    bool Ok;
    // Cmd is compared with nqr_Cmd; -1 means the case expects no record at all.
    int Cmd; // -1: no record
    std::string S1;
    std::int32_t I0;
    TPLXSVCDisconnectCause Cause;
    std::string CmdErr;
};

// Flag bits set together with each privilege: one value for administrators, one for either owner
// kind, none for users.
std::uint32_t PrivilegeBits(TPLXClientPrivilege aPrivilege) {
    if (aPrivilege == clpr_ADMIN)
        return 0x20000;
    if (aPrivilege == clpr_NETOWNER || aPrivilege == clpr_SERVOWNER)
        return 0x40000;
    return 0;
}

class ClientCommand : public ::testing::TestWithParam<TCommandCase> {};

// The context has no socket and only the identity and privilege this test sets. Clearing
// ctxf_NotAttached from the creation flags makes commands run as for an attached client. An
// accepted line queues at most one record and leaves the cause at kNone, the cause an untouched
// context reports.
TEST_P(ClientCommand, QueuesItsRecordOrIsRefused) {
    const TCommandCase& c = GetParam();
    test::TFakeContextHost host;
    TPLXSVCContextSNPS ctx(&host, kInvalidSocket, "10.0.0.1", 1, 4);
    ctx.IdentityToSetUp().CliHashA = MakeClientIdFromEMail("ann@example.org");
    ctx.SetCliPrivilege(c.Privilege);
    ctx.StoreCtxFlags((kCtxFlagsAtCreation & ~ctxf_NotAttached) | PrivilegeBits(c.Privilege));
    EXPECT_EQ(ctx.M2_PLX_ProcessCommandLine(c.Line), c.Ok);
    auto records = host.TakeRecords();
    if (c.Cmd < 0) {
        EXPECT_TRUE(records.empty());
    } else {
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]->nqr_Cmd, c.Cmd);
        EXPECT_EQ(records[0]->nqr_DataS1, c.S1);
        EXPECT_EQ(records[0]->nqr_DataI0, c.I0);
        EXPECT_EQ(records[0]->nqr_Context, &ctx);
    }
    EXPECT_EQ(ctx.DisconnectCauseRL(), c.Cause);
    EXPECT_EQ(ctx.CmdErr(), c.CmdErr);
}

constexpr auto U = clpr_USER;
constexpr auto A = clpr_ADMIN;
constexpr auto N = clpr_NETOWNER;
constexpr auto O = clpr_SERVOWNER;
// The cause every case expects when the line is accepted.
constexpr auto kNone = fsdc_DisconnectWithoutAuth;

// ST takes 1 but neither 3 nor two digits. A private TM carries its recipient in S1. An
// administrator may mute and unblock but not add administrators, while a network owner may delete
// them. Notices need an owner, and an empty notice is accepted. MVU is refused without its grant
// even for the server owner. For an unknown word, an empty line or the two bytes "TX", CmdErr is
// the line itself.
INSTANTIATE_TEST_SUITE_P(
    Words, ClientCommand,
    ::testing::Values(
        TCommandCase{"KeepAlive", U, "P", true, -1, "", 0, kNone, ""},
        TCommandCase{"KeepAliveDash", U, "-", true, -1, "", 0, kNone, ""},
        TCommandCase{"TalkRequest", U, "TX0", true, snc_TxRequest, "", 0, kNone, ""},
        TCommandCase{"Release", U, "RX0", true, snc_RxRequest, "", 0, kNone, ""},
        TCommandCase{"LongAudioAnnounced", U, "TX1", true, -1, "", 0, kNone, ""},
        TCommandCase{"Status", U, "ST:1", true, snc_VisibleStatus, "", 1, kNone, ""},
        TCommandCase{"StatusThree", U, "ST:3", false, -1, "", 0, fsdc_ClientWrongCommand,
                     "Invalid status command: \"ST:3\""},
        TCommandCase{"StatusLong", U, "ST:11", false, -1, "", 0, fsdc_ClientWrongCommand,
                     "Invalid status command: \"ST:11\""},
        TCommandCase{"MessageNoText", U, "TM:<ID>x</ID>", false, -1, "", 0, fsdc_ClientWrongCommand,
                     "invalid message command: \"TM:<ID>x</ID>\""},
        TCommandCase{"MessageBadRecipient", U, "TM:<MS>hi</MS><ID>nobody</ID>", false, -1, "", 0,
                     fsdc_ClientWrongCommand,
                     "invalid message command: \"TM:<MS>hi</MS><ID>nobody</ID>\""},
        TCommandCase{"MessagePrivate", U, "TM:<MS>hi</MS><ID>" + kTarget + "</ID>", true,
                     snc_MessageV0, kTarget, 0, kNone, ""},
        TCommandCase{"MuteByUser", U, "MC:<IP>" + kTarget + "</IP>", false, -1, "", 0,
                     fsdc_PrivilegeViolation, "Client has no privilege for MC command"},
        TCommandCase{"MuteByAdmin", A, "MC:<IP>" + kTarget + "</IP>", true, snc_MuteClient, kTarget,
                     0, kNone, ""},
        TCommandCase{"UnblockByAdmin", A, "UC:<IP>" + kTarget + "</IP>", true, snc_UnblockClient,
                     kTarget, 0, kNone, ""},
        TCommandCase{"MuteWithoutTarget", A, "MC:<XX>1</XX>", false, -1, "", 0,
                     fsdc_ClientWrongCommand, "Invalid MC command: MC:<XX>1</XX>"},
        TCommandCase{"MuteControlCharacter", A, "BC:<IP>a\x01</IP>", false, -1, "", 0,
                     fsdc_InvalidCharacter, "Invalid BC command: BC:<IP>a\x01</IP>"},
        TCommandCase{"AdminByAdmin", A, "AA:<IP>" + kTarget + "</IP>", false, -1, "", 0,
                     fsdc_PrivilegeViolation, "Client has no privilege for AA command"},
        TCommandCase{"AdminByOwner", N, "DA:<IP>" + kTarget + "</IP>", true, snc_DeleteAdmin,
                     kTarget, 0, kNone, ""},
        TCommandCase{"NoticeByAdmin", A, "AI:<SMS>x</SMS>", false, -1, "", 0,
                     fsdc_PrivilegeViolation, "Client is not a network owner"},
        TCommandCase{"NoticeByServerOwner", O, "AI:<SMS>x</SMS>", true, snc_NetworkNotice, "x", 0,
                     kNone, ""},
        TCommandCase{"EmptyNotice", N, "AI:<SMS></SMS>", true, snc_NetworkNotice, "", 0, kNone, ""},
        TCommandCase{"ListedOnlyOn", N, "ENA:1", true, snc_RightsEnableConnectListedOnly, "", 0,
                     kNone, ""},
        TCommandCase{"TalkMarkedOff", O, "TXR:0", true, snc_RightsDisableTalkMarkedOnly, "", 0,
                     kNone, ""},
        TCommandCase{"ListedOnlyTwo", N, "ENA:2", false, -1, "", 0, fsdc_ClientWrongCommand,
                     "ENA:2"},
        TCommandCase{"AddRight", N, "AT:<EA>bob@example.org</EA>", true, snc_RightsAddClient,
                     "bob@example.org", 0, kNone, ""},
        TCommandCase{"MarkRightEmpty", N, "ETX:<EA></EA>", false, -1, "", 0,
                     fsdc_ClientWrongCommand, "Invalid ETX command: ETX:<EA></EA>"},
        TCommandCase{"MoveWithoutGrant", O, "MVU:18" + kTarget + "04Main0", false, -1, "", 0,
                     fsdc_PrivilegeViolation, "Client has no privilege for MVU command"},
        TCommandCase{"UnknownWord", O, "XYZ", false, -1, "", 0, fsdc_ClientWrongCommand, "XYZ"},
        TCommandCase{"EmptyLine", O, "", false, -1, "", 0, fsdc_ClientWrongCommand, ""},
        TCommandCase{"TwoBytes", O, "TX", false, -1, "", 0, fsdc_ClientWrongCommand, "TX"}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

TEST(ClientContext, MessagesCarryTheSenderAndTheAddressing) {
    test::TFakeContextHost host;
    TPLXSVCContextSNPS ctx(&host, kInvalidSocket, "10.0.0.1", 1, 4);
    ctx.IdentityToSetUp().CliHashA = MakeClientIdFromEMail("ann@example.org");
    const std::string longText(600, 't');
    // 600 characters of text are sent, and the record keeps the first 500.
    ASSERT_TRUE(ctx.M2_PLX_ProcessCommandLine("TM:<MS>" + longText + "</MS>"));
    // TME: recipient (empty), ANSI text, UTF-8 text, each behind its hex length.
    ASSERT_TRUE(ctx.M2_PLX_ProcessCommandLine("TME:0002hi03h\xC3\xA9"));
    auto records = host.TakeRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->nqr_Cmd, snc_MessageV0);
    // DataS2 is a lead byte, then "3", the sender's ID, the text and "A", each ending in CR LF.
    // TME adds DataS3 in the same layout with another lead byte and the UTF-8 text.
    EXPECT_EQ(records[0]->nqr_DataS2, "\x04"
                                      "3\r\n" +
                                          ctx.Identity().CliHashA + "\r\n" +
                                          longText.substr(0, 500) + "\r\nA\r\n");
    EXPECT_EQ(records[1]->nqr_Cmd, snc_MessageV1);
    EXPECT_EQ(records[1]->nqr_DataS2, "\x04"
                                      "3\r\n" +
                                          ctx.Identity().CliHashA + "\r\nhi\r\nA\r\n");
    EXPECT_EQ(records[1]->nqr_DataS3, "\x85"
                                      "3\r\n" +
                                          ctx.Identity().CliHashA + "\r\nh\xC3\xA9\r\nA\r\n");
    // 05 claims five characters where only "ab" follows, so the line is refused with the
    // extended-message text.
    EXPECT_FALSE(ctx.M2_PLX_ProcessCommandLine("TME:05ab"));
    EXPECT_EQ(ctx.DisconnectCauseRL(), fsdc_ClientWrongCommand);
    EXPECT_EQ(ctx.CmdErr(), "invalid message(EXT) command: \"TME:05ab\"");
}

TEST(ClientContext, MoveNeedsItsGrantAnExistingNetworkAndAValidTarget) {
    test::TFakeContextHost host;
    TPLXCtxNetworkInfo net;
    net.NameUTF8 = "Main";
    host.f_Networks.push_back(net);
    TPLXSVCContextSNPS ctx(&host, kInvalidSocket, "10.0.0.1", 1, 4);
    ctx.SetAnswExtFlags(aef_MoveClient);
    // The count before the target and 04 before "Main" frame the two names. The trailing 300
    // becomes DataI0, and the receiver is the named network's token.
    ASSERT_TRUE(ctx.M2_PLX_ProcessCommandLine("MVU:18" + kTarget + "04Main300"));
    auto records = host.TakeRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->nqr_Cmd, snc_ContextMoveClient);
    EXPECT_EQ(records[0]->nqr_ReceiverObj, host.NetworkToken(0));
    EXPECT_EQ(records[0]->nqr_DataS1, kTarget);
    EXPECT_EQ(records[0]->nqr_DataI0, 300);
    // Refused in turn: an unknown network "Else", a line without the trailing number, and the
    // two-character target "ab". Each uses a fresh context, queues nothing and quotes the whole
    // line in CmdErr.
    for (const std::string& line : {"MVU:18" + kTarget + "04Else0", "MVU:18" + kTarget + "04Main",
                                    std::string("MVU:02ab04Main0")}) {
        TPLXSVCContextSNPS other(&host, kInvalidSocket, "10.0.0.1", 1, 4);
        other.SetAnswExtFlags(aef_MoveClient);
        EXPECT_FALSE(other.M2_PLX_ProcessCommandLine(line)) << line;
        EXPECT_EQ(other.CmdErr(), "invalid \"move client\" command: \"" + line + "\"");
    }
    EXPECT_TRUE(host.TakeRecords().empty());
}

// Without aef_TempMuteBlock the <TM> value is ignored and DataI0 is 0. With it, 600 passes
// through. A negative time is refused and queues nothing.
TEST(ClientContext, TemporaryMuteDurationOnlyForGrantedClients) {
    test::TFakeContextHost host;
    TPLXSVCContextSNPS ctx(&host, kInvalidSocket, "10.0.0.1", 1, 4);
    ctx.SetCliPrivilege(clpr_ADMIN);
    const std::string line = "MC:<IP>" + kTarget + "</IP><TM>600</TM>";
    ASSERT_TRUE(ctx.M2_PLX_ProcessCommandLine(line));
    ctx.SetAnswExtFlags(aef_TempMuteBlock);
    ASSERT_TRUE(ctx.M2_PLX_ProcessCommandLine(line));
    EXPECT_FALSE(ctx.M2_PLX_ProcessCommandLine("MC:<IP>" + kTarget + "</IP><TM>-1</TM>"));
    auto records = host.TakeRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->nqr_DataI0, 0);
    EXPECT_EQ(records[1]->nqr_DataI0, 600);
}

// Traced bytes: no protocol yet gives nothing. PROTO_PLX gives 01 followed by the index 0x0102
// high byte first. pf_ShortTxApproval shortens it to 01 alone, and the keep-alive is 00. vFlush
// puts the buffered five bytes on the socket.
TEST(ClientContext, TalkApprovalAndKeepAliveBytes) {
    int server = -1, client = -1;
    ASSERT_EQ(plxSessionLoopbackPair(server, client), 0);
    test::TFakeContextHost host;
    TPLXSVCContextSNPS ctx(&host, server, "127.0.0.1", 1, 4);
    ctx.SendTXAPPROVAL(); // not yet in the protocol: nothing
    ctx.SetCtxProtocol(PROTO_PLX);
    ctx.SetPLXNetworkIndex(0x0102);
    ctx.SendTXAPPROVAL();
    ctx.IdentityToSetUp().ProtocolFlags = pf_ShortTxApproval;
    ctx.SendTXAPPROVAL();
    ctx.SendKA();
    ctx.vFlush();
    EXPECT_EQ(plxSessionRecvFor(client, 5, kDeadlineMs), std::string("\x01\x01\x02\x01\x00", 5));
    sockets::Close(client);
}

TEST(ClientContext, NetworkChangeInfoNamesTheNewNetwork) {
    test::TFakeContextHost host;
    TPLXCtxNetworkInfo net;
    net.NameANSI = "Main";
    net.NameUTF8 = "Main";
    net.NoticeActualANSI = "Hello";
    net.SpeechLimitTime = 120;
    net.ManagerMode = smm_PLX;
    host.f_Networks.push_back(net);
    host.f_Server.ServUptime = 42;
    TPLXSVCContextSNPS ctx(&host, kInvalidSocket, "10.0.0.1", 1, 4);
    std::string info;
    // Without a network the info stays empty.
    ctx.PrepareNetChangeInfo(info);
    EXPECT_TRUE(info.empty()) << "no network, no message";
    ctx.SetNetwork(host.NetworkToken(0));
    ctx.IdentityToSetUp().CliHashA = kTarget;
    ctx.SetCliPrivilege(clpr_ADMIN);
    ctx.SetAnswExtFlags(aef_NetChangeInfo);
    ctx.PrepareNetChangeInfo(info);
    // The lead byte comes first. ADMIN follows from the privilege, <TT> carries SpeechLimitTime
    // 120, <EM>P</EM> comes with smm_PLX, and <UT> carries the server uptime 42.
    EXPECT_EQ(info, "\x90<AL>ADMIN</AL><SEF>512</SEF><NT>Main</NT><ID>" + kTarget +
                        "</ID><MT>Hello</MT><TT>120</TT><EM>P</EM><UT>42</UT>"
                        "<AVR>v6584-Win32</AVR>\r\n");
}

// A null host is enough for these setters. Each returns true only when the value changes.
// ctxf_Protected blocks muting unless the second argument is true, and it also keeps
// SetTalkEnabled(false) from taking the talk right. vs_Absent is stored as 2 under
// ctxf_VisibleStatusMask and sets ctxf_ListChanged until ClearClientListChanges clears it.
TEST(ClientContext, StatusSettersReportChangesAndRespectProtection) {
    TPLXSVCContextSNPS ctx(nullptr, kInvalidSocket, "10.0.0.1", 1, 4);
    ctx.StoreCtxFlags(0);
    EXPECT_TRUE(ctx.SetMuted(true));
    EXPECT_FALSE(ctx.SetMuted(true));
    EXPECT_TRUE(ctx.SetMuted(false));
    ctx.SetCtxFlagBits(ctxf_Protected);
    EXPECT_FALSE(ctx.SetMuted(true));
    EXPECT_TRUE(ctx.SetMuted(true, true));
    EXPECT_FALSE(ctx.SetTalkEnabled(false)) << "a protected client keeps the talk right";
    EXPECT_TRUE(ctx.SetVisibleStatus(vs_Absent));
    EXPECT_FALSE(ctx.SetVisibleStatus(vs_Absent));
    EXPECT_EQ(ctx.CtxFlags() & ctxf_VisibleStatusMask, 2u);
    EXPECT_TRUE(ctx.CtxFlags() & ctxf_ListChanged);
    ctx.ClearClientListChanges();
    EXPECT_FALSE(ctx.CtxFlags() & ctxf_ListChanged);
}

// --- attribute check against the network ------------------------------------------

// Look-ups answering from fixed facts.
struct TFixedLookups : TPLXCtxListLookups {
    // With the defaults the client is a plain user whom the rights let connect and talk.
    bool Owner = false, Admin = false, AdminDiffers = false, Blocked = false, Muted = false;
    bool Connect = true, Talk = true;
    bool IsNetworkOwner(const TPLXSVCContext&) const override { return Owner; }
    bool FindAdmin(const TPLXSVCContext&, bool& rDiffers) const override {
        rDiffers = AdminDiffers;
        return Admin;
    }
    bool IsBlocked(const TPLXSVCContext&) const override { return Blocked; }
    bool IsMuted(const TPLXSVCContext&) const override { return Muted; }
    bool RightsLetConnect(const TPLXSVCContext&) const override { return Connect; }
    bool RightsLetTalk(const TPLXSVCContext&) const override { return Talk; }
};

struct TAttributeCase {
    const char* Name;
    bool ServerOwner;
    TFixedLookups Lookups;
    TClientErrorType Verdict;
    TPLXSVCDisconnectCause Cause;
    TPLXClientPrivilege Privilege;
    // The masks used to compare the context's flags and answer-extension flags after the check.
    std::uint32_t FlagBits;    // expected among 0x4 | 0x8 | 0x4000 | 0x60000
    std::uint32_t AnswExtBits; // expected among 0x10 | 0x100 | 0x200 | 0x400
};

class ClientAttributes : public ::testing::TestWithParam<TAttributeCase> {};

// The identity requests four extensions, and the flags start as 0x2 | 0x4 | 0x20000 | 0x1000.
// ServerOwnerId equals the client's ID only in owner cases. Answer extensions are compared only
// when the verdict is cet_OK.
TEST_P(ClientAttributes, PrivilegeBlocksRightsAndGrantedExtensions) {
    const TAttributeCase& c = GetParam();
    TPLXSVCContextSNPS ctx(nullptr, kInvalidSocket, "10.0.0.1", 1, 4);
    ctx.IdentityToSetUp().CliHashA = kTarget;
    ctx.IdentityToSetUp().RequestExtFlags = 0x10 | 0x100 | 0x200 | 0x400;
    ctx.StoreCtxFlags(0x2 | 0x4 | 0x20000 | 0x1000);
    TPLXCtxAttributeInput net;
    net.ServerOwnerId = c.ServerOwner ? kTarget : "";
    net.AllowShortFrames = true;
    net.TempMuteBlockEnabled = true;
    EXPECT_EQ(ctx.tmProcessAttributes(net, c.Lookups, fscht_Connect), c.Verdict);
    EXPECT_EQ(ctx.ClientError(), c.Verdict);
    EXPECT_EQ(ctx.DisconnectCauseRL(), c.Cause);
    EXPECT_EQ(ctx.CliPrivilege(), c.Privilege);
    const std::uint32_t flags = ctx.CtxFlags();
    EXPECT_EQ(flags & (0x4 | 0x8 | 0x4000 | 0x60000), c.FlagBits);
    EXPECT_EQ(flags & 0x400800, 0x400800u) << "not yet working";
    // The list-receiving bits follow the privilege: owners 0x180000,
    // administrators 0x280000 (with 0x20000: 0x2A0000), users 0x300000.
    const bool owner = c.Privilege == clpr_NETOWNER || c.Privilege == clpr_SERVOWNER;
    const std::uint32_t listBits = owner                       ? 0x180000u
                                   : c.Privilege == clpr_ADMIN ? 0x280000u
                                                               : 0x300000u;
    EXPECT_EQ(flags & 0x380000, listBits);
    EXPECT_EQ(flags & 0x1003, 0x2u) << "status kept, speaker bit dropped";
    if (c.Verdict == cet_OK) {
        EXPECT_EQ(ctx.AnswExtFlags() & 0x710, c.AnswExtBits);
    }
}

// Default lookups with one member changed through a pointer to member.
TFixedLookups With(bool TFixedLookups::*aMember, bool aValue) {
    TFixedLookups l;
    l.*aMember = aValue;
    return l;
}

// Of the requested 0x710, users are granted 0x210, administrators 0x310 and either owner kind all
// of it. Blocked or denied users get cet_BLOCK with their cause and none of the checked flag bits.
// A server owner passes although the rights deny connecting. A muted listener ends with 0x400C,
// that is 0x4000 | 0x8 | 0x4.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientAttributes,
    ::testing::Values(
        TAttributeCase{
            "User", false, {}, cet_OK, fsdc_DisconnectWithoutAuth, clpr_USER, 0x4000, 0x210},
        TAttributeCase{"ServerOwner",
                       true,
                       {},
                       cet_OK,
                       fsdc_DisconnectWithoutAuth,
                       clpr_SERVOWNER,
                       0x44000,
                       0x710},
        TAttributeCase{"NetworkOwner", false, With(&TFixedLookups::Owner, true), cet_OK,
                       fsdc_DisconnectWithoutAuth, clpr_NETOWNER, 0x44000, 0x710},
        TAttributeCase{"AdminWithoutMoves", false, With(&TFixedLookups::Admin, true), cet_OK,
                       fsdc_DisconnectWithoutAuth, clpr_ADMIN, 0x24000, 0x310},
        TAttributeCase{"BlockedUser", false, With(&TFixedLookups::Blocked, true), cet_BLOCK,
                       fsdc_ServerAdminBlock, clpr_USER, 0, 0},
        TAttributeCase{"DeniedByRights", false, With(&TFixedLookups::Connect, false), cet_BLOCK,
                       fsdc_ServerAccessDenied, clpr_USER, 0, 0},
        TAttributeCase{"OwnerPastRights", true, With(&TFixedLookups::Connect, false), cet_OK,
                       fsdc_DisconnectWithoutAuth, clpr_SERVOWNER, 0x44000, 0x710},
        TAttributeCase{"MutedListenOnly", false,
                       [] {
                           TFixedLookups l;
                           l.Muted = true;
                           l.Talk = false;
                           return l;
                       }(),
                       cet_OK, fsdc_DisconnectWithoutAuth, clpr_USER, 0x400C, 0x210}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

TEST(ClientContext, ManagersConnectStringAndListRecords) {
    TPLXSVCContextSNPS ctx(nullptr, kInvalidSocket, "10.0.0.1", 1, 4);
    ctx.IdentityToSetUp().CliHashA = kTarget;
    ctx.IdentityToSetUp().EMailANSI = "ann@example.org";
    ctx.IdentityToSetUp().PasswordANSI = "pw";
    ctx.IdentityToSetUp().CallsignOpnameANSI = "AB1CD Ann";
    ctx.IdentityToSetUp().BandChannelANSI = "PC Only";
    ctx.IdentityToSetUp().ClientType = clt_PC;
    ctx.IdentityToSetUp().CountryANSI = "DE";
    ctx.IdentityToSetUp().CityCityPartANSI = "Berlin";
    ctx.StoreCtxFlags(0x20 | 0x1);
    TPLXCtxAttributeInput net;
    net.UsesSystemManagers = true;
    net.NetworkNameANSI = "Main";
    // Plain TPLXCtxListLookups with UsesSystemManagers set. clt_PC appears as <CL>2</CL>, <DS>
    // stays empty and the network name comes from the input.
    ASSERT_EQ(ctx.tmProcessAttributes(net, TPLXCtxListLookups{}, fscht_Connect), cet_OK);
    EXPECT_EQ(ctx.SysmanConnectStrV0(),
              "CC:<EA>ann@example.org</EA><PW>pw</PW><ON>AB1CD Ann</ON><CL>2</CL><BC>PC Only</BC>"
              "<NN>DE</NN><CT>Berlin</CT><DS></DS><NT>Main</NT>");
    EXPECT_TRUE(ctx.ClientListItemV0().starts_with("<S>1</S><M>0</M><NN>DE</NN><CT>Berlin</CT>"))
        << ctx.ClientListItemV0();
    EXPECT_TRUE(ctx.ClientListItemV1A().starts_with("21")) << ctx.ClientListItemV1A();
    // With no UTF-8 identity fields set, the UTF-8 list item equals the ANSI one.
    EXPECT_EQ(ctx.ClientListItemV1U(), ctx.ClientListItemV1A()) << "no UTF-8 part";
    ASSERT_TRUE(ctx.SetMuted(true));
    // After SetMuted the V0 item shows <M>1</M>, so list items reflect the current state when
    // read.
    EXPECT_TRUE(ctx.ClientListItemV0().starts_with("<S>1</S><M>1</M>")) << "records follow";
}

// The number is a mask of the managers in use: 3 means managers 0 and 1, 7 adds manager 2, and 4
// is manager 2 alone. smm_Standalone throws std::runtime_error. With no approval, error takes the
// most telling answer: BLOCK and WRONG give WRONG, and adding DUPL gives DUPL. Manager 2's
// approval counts only when its bit is set. After ClearAllManagersInfo, smm_Light gives false with
// cet_NONE.
TEST(ClientContext, ApprovalTakesAnyApprovingManagerElseTheMostTellingAnswer) {
    TPLXSVCContextSNPS ctx(nullptr, kInvalidSocket, "10.0.0.1", 1, 4);
    TClientErrorType error = cet_OK;
    EXPECT_THROW(ctx.CheckApproved(smm_Standalone, 7, error), std::runtime_error);
    ctx.CliManagersInfoToUpdate()[0].cmi_ManagerAnswer = cet_BLOCK;
    ctx.CliManagersInfoToUpdate()[1].cmi_ManagerAnswer = cet_WRONG;
    ctx.CliManagersInfoToUpdate()[2].cmi_ManagerAnswer = cet_DUPL;
    EXPECT_FALSE(ctx.CheckApproved(smm_PLX, 3, error));
    EXPECT_EQ(error, cet_WRONG);
    EXPECT_FALSE(ctx.CheckApproved(smm_PLX, 7, error));
    EXPECT_EQ(error, cet_DUPL);
    ctx.CliManagersInfoToUpdate()[2].cmi_Approved = true;
    EXPECT_FALSE(ctx.CheckApproved(smm_PLX, 3, error)) << "manager 2 is not in use";
    EXPECT_TRUE(ctx.CheckApproved(smm_PLX, 4, error));
    ctx.ClearAllManagersInfo();
    EXPECT_FALSE(ctx.CheckApproved(smm_Light, 7, error));
    EXPECT_EQ(error, cet_NONE);
}

} // namespace
} // namespace plx
