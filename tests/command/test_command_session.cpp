// The command session driven directly, without a worker thread: a loopback
// pair stands for the control tool, ticks are injected, and each step is
// made by the test with the readiness a worker would pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../net/fake_ctx_host.h"
#include "command/command_common.h"
#include "command/command_session.h"
#include "net/waiter.h"
#include "platform/clock.h"
#include "platform/session_socket.h"
#include "platform/sockets.h"
#include "protocol/client_id.h"

namespace plx {
namespace {

// Upper bound in milliseconds for every wait on the loopback sockets.
constexpr int kDeadlineMs = 5000;

// The service as a command session sees it: fixed values, one network
// ("Test"), and a record of what was handed over.
class TFakeCommandHost : public TPLXCommandHost {
public:
    // 90061 seconds produce the "1d01h01m01s" in the uptime answer.
    std::uint32_t Uptime() const override { return 90061; }
    std::int64_t Pid() const override { return 4242; }
    std::int32_t CommandLogLevel() const override { return f_CommandLogLevel; }
    void SetLogClientLevel(std::int32_t aLevel) override { f_LogLevel = aLevel; }
    void ServiceAbortThread(std::string_view aAbortMessage) override {
        f_Abort = std::string(aAbortMessage);
    }
    // Only "Test" is known. For it, the address of f_Token serves as a distinct non-null network
    // pointer; any other name yields null and the "-NONET" answer.
    TPLXServNetwork* FindChannelNetwork(std::string_view aNameUTF8) override {
        return aNameUTF8 == "Test" ? reinterpret_cast<TPLXServNetwork*>(&f_Token) : nullptr;
    }
    // The lock guards f_HandedOver because HandedOver reads it from the test thread. The default
    // empty f_HandOverAnswer means no immediate answer is returned to the session.
    std::string ChannelHandOver(const TChannelCommand& aCommand, TPLXServNetwork*, TPLXServNetwork*,
                                TPLXSVCGlobalKey) override {
        std::lock_guard lock(f_Lock);
        f_HandedOver.push_back(aCommand.cc_Word);
        return f_HandOverAnswer;
    }
    void ServQueue_DisconnectCommand(TPLXSVCCommand*, TPLXSVCWorker*) override { ++f_Disconnects; }

    std::vector<char> HandedOver() {
        std::lock_guard lock(f_Lock);
        return f_HandedOver;
    }

    std::int32_t f_CommandLogLevel = 0;
    std::int32_t f_LogLevel = -1;
    std::string f_Abort;
    std::string f_HandOverAnswer;
    int f_Disconnects = 0;

private:
    std::mutex f_Lock;
    std::vector<char> f_HandedOver;
    int f_Token = 0;
};

// True only if the poll succeeds and reports the one entry ready within aMs.
bool WaitReadable(int aSocket, std::uint32_t aMs = kDeadlineMs) {
    sockets::TSockPollEntry entry{aSocket, sockets::spoll_In, 0};
    int ready = 0;
    return sockets::Poll(&entry, 1, aMs, ready) == 0 && ready == 1;
}

class CommandSession : public ::testing::Test {
protected:
    // The check tick is set before vExecStart, so the line time-out counts from tick 1000.
    void SetUp() override {
        ASSERT_EQ(plxSessionLoopbackPair(f_Server, f_Client), 0);
        f_Session =
            std::make_unique<TPLXSVCCommand>(&f_Host, &f_CmdHost, f_Server, "127.0.0.1", 4000, 4);
        f_Par.sp_CheckTick = f_Ticks.Now();
        f_Session->vExecStart(f_Par);
    }
    // The session goes first so its end of the pair is closed before the client end.
    void TearDown() override {
        f_Session.reset();
        sockets::Close(f_Client);
    }

    // Step(0) passes no readiness. It is used when pending output or buffered lines must be
    // handled without new input.
    TPLXSVCWorkerExecResult Step(std::uint8_t aEvents = wtf_Read) {
        f_Par.sp_CheckTick = f_Ticks.Now();
        f_Par.sp_WaiterEvents = aEvents;
        return f_Session->vExecStep(f_Par);
    }
    // Waiting for readability makes sure the step finds the sent bytes in the socket.
    TPLXSVCWorkerExecResult SendAndStep(std::string_view aBytes) {
        EXPECT_EQ(plxSessionSendAll(f_Client, aBytes), 0);
        EXPECT_TRUE(WaitReadable(f_Server));
        return Step();
    }
    std::string Receive(std::size_t aWanted) {
        return plxSessionRecvFor(f_Client, aWanted, kDeadlineMs);
    }

    TManualTickSource f_Ticks{1000};
    TScopedTickSource f_Scoped{&f_Ticks};
    test::TFakeContextHost f_Host;
    TFakeCommandHost f_CmdHost;
    int f_Server = -1;
    int f_Client = -1;
    TPLXSVCStepParams f_Par;
    std::unique_ptr<TPLXSVCCommand> f_Session;
};

// The pid answer is "+1", meaning one line follows, then "4242". The uptime answer has the same
// shape.
TEST_F(CommandSession, TwoCommandsInOnePacketAreAnsweredInOrder) {
    EXPECT_EQ(SendAndStep("00X:00\r\n00R:00\r\n"), wer_OK);
    const std::string expected =
        "+1\r\n4242\r\n+1\r\nServer uptime: 1d01h01m01s / 90061 seconds\r\n";
    EXPECT_EQ(Receive(expected.size()), expected);
}

// A read pass handles at most 32 commands and returns wer_Extra to ask for another pass. Step(0)
// then runs the 33rd from the buffer without new data arriving.
TEST_F(CommandSession, ThirtyThreeCommandsTakeAnExtraPass) {
    std::string burst;
    for (int i = 0; i < 33; ++i)
        burst += "00A:00\r\n";
    EXPECT_EQ(SendAndStep(burst), wer_Extra);
    std::string ok32;
    for (int i = 0; i < 32; ++i)
        ok32 += "+OK\r\n";
    EXPECT_EQ(Receive(ok32.size()), ok32);
    EXPECT_EQ(Step(0), wer_OK);
    EXPECT_EQ(Receive(5), "+OK\r\n");
}

// A line whose word can't be read is logged as "a line", others as "order" with their word. The
// overlong case sends kChannelMaxLine + 1 bytes with no line end.
TEST_F(CommandSession, RejectedLinesEndTheSessionWithoutAnAnswerAndAWarning) {
    struct TCase {
        const char* Name;
        std::string Bytes;
        std::string Warning; // the line logged for it
    };
    const std::string refused = "WARNING: Command: 127.0.0.1 4000: refused ";
    const TCase cases[] = {
        {"malformed", "garbage\r\n", refused + "a line: malformed line"},
        {"unknown word", "00U:00\r\n", refused + "order 00U: malformed line"},
        {"bad counted number", "00C:8Z00\r\n", refused + "order 00C: malformed line"},
        {"bad UTF-8", "00W:02\xff\xfe\r\n", refused + "order 00W: malformed line"},
        {"invalid client ID", "00T:04Test03abc\r\n", refused + "order 00T: malformed line"},
        {"overlong line", std::string(kChannelMaxLine + 1, 'A'),
         refused + "a line: a line longer than 3000 bytes"},
    };
    for (const TCase& c : cases) {
        // TearDown and SetUp give each case a fresh session and socket pair.
        TearDown();
        SetUp();
        EXPECT_EQ(SendAndStep(c.Bytes), wer_Error) << c.Name;
        EXPECT_EQ(f_Session->DisconnectCauseRL(), fsdc_CommandWrongCommand) << c.Name;
        EXPECT_TRUE(f_CmdHost.HandedOver().empty()) << c.Name;
        // The client only sees the close, with no answer bytes before it, so Receive returns
        // empty.
        f_Session->vExecStop(nullptr);
        EXPECT_TRUE(plxSessionWaitPeerClosed(f_Client, kDeadlineMs)) << c.Name;
        EXPECT_EQ(Receive(1), "") << c.Name;
        EXPECT_THAT(f_Host.Lines(), testing::Contains(c.Warning)) << c.Name;
    }
}

// Unlike a malformed line, a well-formed line naming an unknown network is answered before the
// session closes.
TEST_F(CommandSession, UnknownNetworkAnswersNoNetworkThenCloses) {
    EXPECT_EQ(SendAndStep("00C:04Nope\r\n"), wer_Error);
    EXPECT_EQ(f_Session->DisconnectCauseRL(), fsdc_CommandWrongCommand);
    EXPECT_EQ(Receive(8), "-NONET\r\n");
    EXPECT_THAT(f_Host.Lines(),
                testing::Contains(
                    "WARNING: Command: 127.0.0.1 4000: refused order 00C: no network \"Nope\""));
}

TEST_F(CommandSession, ReopenLogIsHandedToTheServiceWhichAnswersLater) {
    EXPECT_EQ(SendAndStep("00M:00\r\n"), wer_OK);
    EXPECT_EQ(f_CmdHost.HandedOver(), std::vector<char>{chw_ReopenLog});
}

TEST_F(CommandSession, StopAnswersThenAbortsTheService) {
    EXPECT_EQ(SendAndStep("00B:00\r\n"), wer_OK);
    EXPECT_EQ(Receive(5), "+OK\r\n");
    EXPECT_EQ(f_CmdHost.f_Abort, "Stop command");
}

TEST_F(CommandSession, LogLevelIsWrittenIntoTheService) {
    EXPECT_EQ(SendAndStep("00b:014\r\n"), wer_OK);
    EXPECT_EQ(Receive(5), "+OK\r\n");
    EXPECT_EQ(f_CmdHost.f_LogLevel, 4);
}

TEST_F(CommandSession, ImmediateAnswerOfTheServiceIsWritten) {
    f_CmdHost.f_HandOverAnswer = "+OK\r\n";
    EXPECT_EQ(SendAndStep("00N:01\r\n"), wer_OK);
    EXPECT_EQ(Receive(5), "+OK\r\n");
    EXPECT_EQ(f_CmdHost.HandedOver(), std::vector<char>{chw_ServerManagerMode});
}

TEST_F(CommandSession, DeferredAnswerIsWrittenWithoutFurtherInput) {
    EXPECT_EQ(SendAndStep("00K:04Test?\r\n"), wer_OK);
    EXPECT_EQ(f_CmdHost.HandedOver(), std::vector<char>{chw_ConnectListedOnly});
    // PutStr from another thread must set the interrupt flags. A Step without readiness then
    // writes the answer and clears them.
    std::thread timer([this] { f_Session->PutStr("+1\r\n0\r\n"); });
    timer.join();
    EXPECT_NE(f_Session->IntrFlags().Whole(), 0u);
    EXPECT_EQ(Step(0), wer_OK);
    EXPECT_EQ(Receive(7), "+1\r\n0\r\n");
    EXPECT_EQ(f_Session->IntrFlags().Whole(), 0u);
}

TEST_F(CommandSession, FlushAndTerminateEndsOnceWritten) {
    // Once the queued answer is written, the step reports wer_EOF and the session ends.
    f_Session->PutStrFlushTerm("-NOSUPPORT\r\n");
    EXPECT_EQ(Step(0), wer_EOF);
    EXPECT_EQ(Receive(12), "-NOSUPPORT\r\n");
}

// The time-out fires at exactly kCommandLineTimeout ticks after the start tick, not one tick
// earlier.
TEST_F(CommandSession, SilentPeerTimesOutAfterThreeSeconds) {
    f_Ticks.Advance(kCommandLineTimeout - 1);
    f_Par.sp_CheckTick = f_Ticks.Now();
    EXPECT_FALSE(f_Session->vExecTimeout(f_Par));
    f_Ticks.Advance(1);
    f_Par.sp_CheckTick = f_Ticks.Now();
    EXPECT_TRUE(f_Session->vExecTimeout(f_Par));
    EXPECT_EQ(f_Session->DisconnectCauseRL(), fsdc_ClientTimeout);
    EXPECT_TRUE(plxSessionWaitPeerClosed(f_Client, kDeadlineMs));
}

// The 2000 ticks before the command don't count. From the answer, 2000 ticks are not enough and
// 3000 are, so the answer restarted the time-out.
TEST_F(CommandSession, EachAnswerRestartsTheLineTimeOut) {
    f_Ticks.Advance(2000);
    EXPECT_EQ(SendAndStep("00A:00\r\n"), wer_OK);
    f_Ticks.Advance(2000);
    f_Par.sp_CheckTick = f_Ticks.Now();
    EXPECT_FALSE(f_Session->vExecTimeout(f_Par));
    f_Ticks.Advance(1000);
    f_Par.sp_CheckTick = f_Ticks.Now();
    EXPECT_TRUE(f_Session->vExecTimeout(f_Par));
}

// The stop line has no CR LF before the write side shuts down. Stepping (at most 100 times) ends
// in wer_EOF without running the stop, so the service is never aborted.
TEST_F(CommandSession, HalfALineBeforeTheCloseIsNotExecuted) {
    ASSERT_EQ(plxSessionSendAll(f_Client, "00B:00"), 0);
    sockets::ShutdownWrite(f_Client);
    ASSERT_TRUE(WaitReadable(f_Server));
    TPLXSVCWorkerExecResult r = wer_OK;
    for (int i = 0; i < 100 && r == wer_OK; ++i)
        r = Step();
    EXPECT_EQ(r, wer_EOF);
    EXPECT_EQ(f_CmdHost.f_Abort, "");
}

TEST_F(CommandSession, StopReportsTheSessionToTheService) {
    // Stopping reports the session to the service exactly once and closes the socket.
    f_Session->vExecStop(nullptr);
    EXPECT_EQ(f_CmdHost.f_Disconnects, 1);
    EXPECT_TRUE(plxSessionWaitPeerClosed(f_Client, kDeadlineMs));
    // Answers that arrive after the end are kept off the closed socket.
    f_Session->PutStr("+OK\r\n");
    f_Session->vFlush();
}

TEST_F(CommandSession, ConnectIsLoggedFromCommandLogLevelOne) {
    f_CmdHost.f_CommandLogLevel = 1;
    // The invalid socket suffices because only the names and the connect log line are checked. The
    // CONNECT line appears because the command log level is 1.
    TPLXSVCCommand quiet(&f_Host, &f_CmdHost, kInvalidSocket, "10.1.2.3", 4000, 4);
    EXPECT_EQ(quiet.ClientString(), "Command: 10.1.2.3 4000");
    EXPECT_EQ(quiet.WorkerTag(), kCtxTagCommand);
    EXPECT_EQ(f_Host.Lines(), std::vector<std::string>{"Command: 10.1.2.3 4000 CONNECT"});
}

} // namespace
} // namespace plx
