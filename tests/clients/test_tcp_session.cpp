// The TCP client session driven directly, without a worker thread: a loopback
// pair stands for the client, ticks are injected, and each vExecStep call is
// made by the test with the readiness a worker would pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "clients/tcp_session.h"
#include "net/fake_ctx_host.h"
#include "net/shared_buffer.h"
#include "net/waiter.h"
#include "platform/clock.h"
#include "platform/session_socket.h"
#include "platform/sockets.h"

namespace plx {
namespace {

// Upper bound in milliseconds for every wait on the loopback pair. It is long enough for a slow
// machine, yet a session that never answers still ends the test instead of blocking it.
constexpr int kDeadlineMs = 5000;

// True when the socket becomes readable within the time.
bool WaitReadable(int aSocket, std::uint32_t aMs = kDeadlineMs) {
    // Polls this one socket for input only; the poll call fills in the ready count.
    sockets::TSockPollEntry entry{aSocket, sockets::spoll_In, 0};
    int ready = 0;
    // Readable only when the poll succeeds and reports exactly one ready entry, so a poll that
    // times out with ready 0 gives false. With aMs 0 the call only looks at the current state and
    // does not block.
    return sockets::Poll(&entry, 1, aMs, ready) == 0 && ready == 1;
}

// Waits until bytes arrive (or the deadline), then takes all that are there.
std::string ReadAvailable(int aSocket) {
    // When nothing arrives within kDeadlineMs the result is empty rather than a failure; callers
    // compare sizes or contents.
    std::string out;
    if (!WaitReadable(aSocket))
        return out;
    char buf[8192];
    // Reads in 8192-byte chunks. After each chunk a zero-time poll decides whether more is already
    // waiting, so the function returns once the socket is drained instead of waiting out the
    // deadline again. If Recv fills the buffer each time, 20000 waiting bytes are taken as 8192 +
    // 8192 + 3616, and then the poll finds nothing.
    for (;;) {
        std::size_t got = 0;
        // A receive error, or zero bytes because the peer closed, ends the read with what was
        // gathered so far.
        if (sockets::Recv(aSocket, buf, sizeof(buf), got) != 0 || got == 0)
            return out;
        out.append(buf, got);
        if (!WaitReadable(aSocket, 0))
            return out;
    }
}

// Fixture around one loopback pair. f_Server is the end handed to the session; f_Client is the
// test's end, standing for the client. f_Par is the shared step record between the test and the
// session.
class SnpsSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(plxSessionLoopbackPair(f_Server, f_Client), 0);
        TSockAddress peer;
        // The port of the client end becomes the peer port given to the session, so ClientPrefix()
        // matches the client text the session builds.
        ASSERT_EQ(sockets::LocalAddress(f_Client, peer), 0);
        f_Port = peer.Port;
    }
    void TearDown() override {
        // The context is destroyed before the client end is closed.
        f_Ctx.reset();
        sockets::Close(f_Client);
    }

    // Creates and starts the session at the current tick.
    void Start() {
        f_Ctx = std::make_unique<TPLXSVCContextSNPS>(&f_Host, f_Server, "127.0.0.1", f_Port, 4);
        // The check tick comes from the manual tick source, so the handshake deadline counts from
        // this tick; tests then move f_Ticks to cross it.
        f_Par.sp_CheckTick = f_Ticks.Now();
        // vExecStart fills f_Par with the socket and the wait flags the session wants, as
        // StartReadsForTheProtocolMark checks.
        f_Ctx->vExecStart(f_Par);
    }

    // The client sends bytes; the step runs once they reached the session.
    TPLXSVCWorkerExecResult SendAndStep(std::string_view aBytes) {
        // The step runs only after the bytes are readable on the session's end. Without this wait
        // the read inside the step could find nothing yet, and the test would depend on timing.
        EXPECT_EQ(plxSessionSendAll(f_Client, aBytes), 0);
        EXPECT_TRUE(WaitReadable(f_Server));
        return Step(wtf_Read);
    }

    TPLXSVCWorkerExecResult Step(std::uint8_t aEvents) {
        // Each step carries the current manual tick, so time-outs inside the step are judged
        // against injected time, not the wall clock.
        f_Par.sp_CheckTick = f_Ticks.Now();
        f_Par.sp_WaiterEvents = aEvents;
        return f_Ctx->vExecStep(f_Par);
    }

    // Steps like a worker would until the session ends (bounded).
    TPLXSVCWorkerExecResult StepUntilEnd(std::uint8_t aEvents) {
        TPLXSVCWorkerExecResult r = wer_OK;
        for (int i = 0; i < 1000; ++i) {
            // The first step uses the caller's events. Later steps report back exactly the wait
            // flags the session asked for last time, as a waiter would.
            r = Step(i == 0 ? aEvents : static_cast<std::uint8_t>(f_Par.sp_WaitFlags));
            // Error, EOF, Timeout or any other non-continuing result ends the loop and is returned
            // as is.
            if (r != wer_OK && r != wer_Extra)
                return r;
            // wer_Extra means the session yielded with work left, so the loop always steps again.
            // wer_OK stops only when no more input waits on the socket. The cap of 1000 keeps a
            // session that never finishes from hanging the test.
            if (r == wer_OK && !WaitReadable(f_Server, 0))
                return r;
        }
        return r;
    }

    // Has to match the prefix of the session's log lines, built from the host text and the port
    // read in SetUp.
    std::string ClientPrefix() const { return "Client: 127.0.0.1 " + std::to_string(f_Port); }

    // Ticks start at 1000. f_Scoped takes the address of f_Ticks, so it must be declared after it,
    // and it outlives f_Ctx because members are destroyed in reverse order.
    TManualTickSource f_Ticks{1000};
    TScopedTickSource f_Scoped{&f_Ticks};
    test::TFakeContextHost f_Host;
    int f_Server = -1;
    int f_Client = -1;
    int f_Port = 0;
    // The test writes sp_CheckTick and sp_WaiterEvents into it; the session writes sp_Socket and
    // sp_WaitFlags back.
    TPLXSVCStepParams f_Par;
    std::unique_ptr<TPLXSVCContextSNPS> f_Ctx;
};

TEST_F(SnpsSession, CreationNamesTheClientAndLogsConnectFromLevelFive) {
    // Creation alone, with no socket, names the client. The CONNECT line appears only from log
    // level 5: level 4 gives no line, level 5 gives one.
    for (int level : {4, 5}) {
        test::TFakeContextHost host;
        host.f_LogClientLevel = level;
        TPLXSVCContextSNPS ctx(&host, kInvalidSocket, "10.1.2.3", 4000, 4);
        EXPECT_EQ(ctx.ClientString(), "Client: 10.1.2.3 4000");
        const auto expected = level >= 5 ? std::vector<std::string>{"Client: 10.1.2.3 4000 CONNECT"}
                                         : std::vector<std::string>{};
        EXPECT_EQ(host.Lines(), expected) << "level " << level;
    }
}

TEST_F(SnpsSession, StartReadsForTheProtocolMark) {
    Start();
    EXPECT_EQ(f_Par.sp_Socket, f_Server);
    EXPECT_EQ(f_Par.sp_WaitFlags, wtf_Read);
    EXPECT_EQ(f_Ctx->CtxProtocol(), PROTO_UNKNOWN);
    EXPECT_EQ(f_Ctx->CtxFlags(), kCtxFlagsAtCreation);
}

TEST_F(SnpsSession, ProtocolMarkThenConnectStringWaitsForTheHandshakeTimeout) {
    Start();
    // "CT:" is the protocol mark. After it the protocol is PLX and the session keeps reading for
    // the connect-string line.
    ASSERT_EQ(SendAndStep("CT:"), wer_OK);
    EXPECT_EQ(f_Ctx->CtxProtocol(), PROTO_PLX);
    EXPECT_EQ(f_Ctx->PLXProtoStatus(), PLX_PS_WAIT_CONNECT_STR);
    EXPECT_EQ(f_Par.sp_WaitFlags, wtf_Read);

    // Half a connect string: the line never completes.
    ASSERT_EQ(SendAndStep("<VX>2014004</VX><EA>a@b</EA>"), wer_OK);
    EXPECT_EQ(f_Ctx->PLXProtoStatus(), PLX_PS_WAIT_CONNECT_STR);
    // The kept handshake text is set directly, so the time-out log line can be checked against a
    // known text.
    f_Ctx->SetClientHandshakeString("CT:<VX>2014004</VX><EA>a@b</EA>");

    // One tick short of f_HandshakeTimeout the time-out does not fire; at exactly the timeout it
    // does, so the deadline is reached on equality.
    f_Ticks.Advance(f_Host.f_HandshakeTimeout - 1);
    f_Par.sp_CheckTick = f_Ticks.Now();
    EXPECT_FALSE(f_Ctx->vExecTimeout(f_Par));
    f_Ticks.Advance(1);
    f_Par.sp_CheckTick = f_Ticks.Now();
    EXPECT_TRUE(f_Ctx->vExecTimeout(f_Par));
    EXPECT_EQ(f_Ctx->DisconnectCauseRL(), fsdc_HandshakeTimeout);
    // On a time-out the session closes its end; the client sees the close.
    EXPECT_TRUE(plxSessionWaitPeerClosed(f_Client, kDeadlineMs));
    EXPECT_EQ(f_Ctx->UndefinedDisconnectLogLine(),
              ClientPrefix() + " HANDSHAKE_TIMEOUT: CT:<VX>2014004</VX><EA>a@b</EA>");
}

TEST_F(SnpsSession, ProtocolMarkAndConnectStringInOnePacket) {
    Start();
    // Checked at once; without the required fields it is unusable.
    ASSERT_EQ(SendAndStep("CT:<VX>1</VX>\n"), wer_Error);
    // The kept text is the received line without its trailing newline.
    EXPECT_EQ(f_Ctx->ClientHandshakeString(), "CT:<VX>1</VX>");
    EXPECT_EQ(f_Ctx->DisconnectCauseRL(), fsdc_InvalidConnectString);
}

struct TRefusalCase {
    const char* Name;
    std::string Sent;
    std::string Logged;
};

class SnpsRefusal : public SnpsSession, public ::testing::WithParamInterface<TRefusalCase> {};

TEST_P(SnpsRefusal, ForeignFirstBytesAreRefusedAndLogged) {
    Start();
    EXPECT_EQ(SendAndStep(GetParam().Sent), wer_Error);
    EXPECT_EQ(f_Ctx->DisconnectCauseRL(), fsdc_InvalidConnectString);
    EXPECT_EQ(f_Ctx->ClientHandshakeString(), GetParam().Logged);
    EXPECT_EQ(f_Ctx->CtxProtocol(), PROTO_ABORT);
    EXPECT_EQ(f_Ctx->PLXProtoStatus(), PLX_PS_ABORT);
    EXPECT_TRUE(f_Ctx->CtxFlags() & ctxf_NotWork);
    EXPECT_TRUE(plxSessionWaitPeerClosed(f_Client, kDeadlineMs));
    EXPECT_EQ(f_Ctx->UndefinedDisconnectLogLine(),
              ClientPrefix() + " DISCONNECT_INVALID_HANDSHAKE: " + GetParam().Logged);
}

// What the refused clients sent, and the text kept for the log. An HTTP request keeps only its
// first line, without CRLF. 303 garbage bytes are cut to 103. A lower-case mark is refused.
// Control bytes, including an embedded NUL (hence the explicit length 11), become upper-case \xNN
// escapes, and the trailing CRLF is dropped. A password is masked even after a foreign mark, seven
// characters becoming five asterisks. Each test is named after its Name field.
INSTANTIATE_TEST_SUITE_P(
    Snps, SnpsRefusal,
    ::testing::Values(
        TRefusalCase{"WebRequest", "GET / HTTP/1.1\r\nHost: example\r\n\r\n", "GET / HTTP/1.1"},
        TRefusalCase{"OnlyThreeBytes", "XYZ", "XYZ"},
        TRefusalCase{"LongGarbage", "ABC" + std::string(300, 'x'), "ABC" + std::string(100, 'x')},
        TRefusalCase{"LowerCaseMark", "ct:<VX>1</VX>\n", "ct:<VX>1</VX>"},
        // Control bytes cannot reach the console; a password cannot reach the log.
        TRefusalCase{"ControlBytes", std::string("GE\x1BT \0/\a\x9B\r\n", 11),
                     "GE\\x1BT \\x00/\\x07\\x9B"},
        TRefusalCase{"PasswordAfterForeignMark", "CT;<PW>hunter2</PW>\n", "CT;<PW>*****</PW>"}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

struct TTimeoutCase {
    const char* Name;
    TTick32 StartTick;
};

class SnpsSilent : public SnpsSession, public ::testing::WithParamInterface<TTimeoutCase> {};

TEST_P(SnpsSilent, SilentConnectionEndsAtTheHandshakeDeadline) {
    // The tick is set before Start, so the deadline counts from StartTick.
    f_Ticks.Set(GetParam().StartTick);
    Start();
    // TTick32 arithmetic wraps. Starting at 0xFFFFFF00, any timeout over 256 ticks gives a
    // deadline numerically below the start, so the session must compare ticks in wrapped form for
    // this case to pass.
    const TTick32 deadline = GetParam().StartTick + f_Host.f_HandshakeTimeout;
    f_Ticks.Set(deadline - 1);
    f_Par.sp_CheckTick = f_Ticks.Now();
    EXPECT_FALSE(f_Ctx->vExecTimeout(f_Par));
    // Just before the deadline no cause has been recorded yet.
    EXPECT_FALSE(f_Ctx->HasDisconnectCause());
    f_Ticks.Set(deadline);
    f_Par.sp_CheckTick = f_Ticks.Now();
    EXPECT_TRUE(f_Ctx->vExecTimeout(f_Par));
    EXPECT_EQ(f_Ctx->DisconnectCauseRL(), fsdc_HandshakeTimeout);
    EXPECT_TRUE(plxSessionWaitPeerClosed(f_Client, kDeadlineMs));
    // No bytes were received, so the line carries only the client and the cause.
    EXPECT_EQ(f_Ctx->UndefinedDisconnectLogLine(), ClientPrefix() + " HANDSHAKE_TIMEOUT");
}

// The second case starts 256 ticks before the 32-bit tick counter wraps.
INSTANTIATE_TEST_SUITE_P(Snps, SnpsSilent,
                         ::testing::Values(TTimeoutCase{"Plain", 1000},
                                           TTimeoutCase{"AcrossTheTickWrap", 0xFFFFFF00u}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

TEST_F(SnpsSession, StepPastTheDeadlineEndsWithTheTimeoutCause) {
    Start();
    f_Ticks.Advance(f_Host.f_HandshakeTimeout);
    // A step at the deadline ends the session even with no socket events, so the step checks the
    // deadline itself and not only vExecTimeout.
    EXPECT_EQ(Step(0), wer_Error);
    EXPECT_EQ(f_Ctx->DisconnectCauseRL(), fsdc_HandshakeTimeout);
}

// The line is longer than one step's read quota, so StepUntilEnd keeps stepping past wer_Extra.
// The password is masked, and 0x7F and 0xE9 are kept as \x7F and \xE9 escapes.
TEST_F(SnpsSession, ConnectStringIsKeptForTheLogWithoutPasswordOrControlBytes) {
    Start();
    ASSERT_EQ(plxSessionSendAll(f_Client, "CT:<VX>1</VX><PW>hunter2</PW><DS>a\x7F\xE9</DS>\n"), 0);
    ASSERT_TRUE(WaitReadable(f_Server));
    ASSERT_EQ(StepUntilEnd(wtf_Read), wer_Error);
    EXPECT_EQ(f_Ctx->DisconnectCauseRL(), fsdc_InvalidConnectString);
    EXPECT_EQ(f_Ctx->ClientHandshakeString(), "CT:<VX>1</VX><PW>*****</PW><DS>a\\x7F\\xE9</DS>");
    // The raw password does not appear anywhere in the full disconnect line.
    EXPECT_EQ(f_Ctx->UndefinedDisconnectLogLine().find("hunter2"), std::string::npos);
}

TEST_F(SnpsSession, ConnectStringOverTheLimitIsTooLong) {
    Start();
    // 4097 bytes after the mark with no newline are one too many; the session gives up with
    // fsdc_TooLongString and closes.
    ASSERT_EQ(plxSessionSendAll(f_Client, "CT:" + std::string(4097, 'A')), 0);
    ASSERT_TRUE(WaitReadable(f_Server));
    EXPECT_EQ(StepUntilEnd(wtf_Read), wer_Error);
    EXPECT_EQ(f_Ctx->DisconnectCauseRL(), fsdc_TooLongString);
    EXPECT_TRUE(plxSessionWaitPeerClosed(f_Client, kDeadlineMs));
}

TEST_F(SnpsSession, ConnectStringAtTheLimitIsAccepted) {
    Start();
    // Exactly 4096 bytes after the mark, plus a newline, are read as a whole line. The line is
    // then refused only for its missing fields.
    ASSERT_EQ(plxSessionSendAll(f_Client, "CT:" + std::string(4096, 'A') + "\n"), 0);
    ASSERT_TRUE(WaitReadable(f_Server));
    // Read whole (not too long), then refused for having no fields.
    EXPECT_EQ(StepUntilEnd(wtf_Read), wer_Error);
    EXPECT_EQ(f_Ctx->DisconnectCauseRL(), fsdc_InvalidConnectString);
    EXPECT_EQ(f_Ctx->ClientHandshakeString(), "CT:" + std::string(4096, 'A'));
}

TEST_F(SnpsSession, StepYieldsAfterThirtyTwoBytesWithMoreInputPending) {
    Start();
    const std::string body(40, 'b');
    // 43 bytes exceed what one step reads. The step yields with wer_Extra and raises
    // intr_MoreInput so the worker calls again.
    EXPECT_EQ(SendAndStep("CT:" + body), wer_Extra);
    EXPECT_EQ(f_Ctx->IntrFlags().IntrFlag(), intr_MoreInput);
    // The worker comes back without a socket event; the buffered bytes go on.
    EXPECT_EQ(Step(0), wer_OK);
    EXPECT_EQ(f_Ctx->IntrFlags().IntrFlag(), 0);
    // The newline completes the line; the kept text is the mark plus the 40 'b' bytes.
    EXPECT_EQ(SendAndStep("\n"), wer_Error);
    EXPECT_EQ(f_Ctx->ClientHandshakeString(), "CT:" + body);
}

TEST_F(SnpsSession, PeerCloseEndsWithEof) {
    Start();
    sockets::Close(f_Client);
    ASSERT_TRUE(WaitReadable(f_Server));
    // A plain peer close yields wer_EOF with no disconnect cause, the protocol set to abort and
    // the socket released.
    EXPECT_EQ(Step(wtf_Read), wer_EOF);
    EXPECT_FALSE(f_Ctx->HasDisconnectCause());
    EXPECT_EQ(f_Ctx->CtxProtocol(), PROTO_ABORT);
    EXPECT_EQ(f_Ctx->Socket(), kInvalidSocket);
}

TEST_F(SnpsSession, PeerCloseInTheMiddleOfTheMarkEndsWithEof) {
    Start();
    ASSERT_EQ(plxSessionSendAll(f_Client, "CT"), 0);
    sockets::Close(f_Client);
    ASSERT_TRUE(WaitReadable(f_Server));
    // A close after two bytes of the three-byte mark still ends with EOF.
    EXPECT_EQ(StepUntilEnd(wtf_Read), wer_EOF);
}

TEST_F(SnpsSession, TerminateFromAnotherThreadEndsTheNextStep) {
    Start();
    // The signal comes from another thread and is joined before stepping, so the request is
    // recorded when the step runs.
    std::thread other([this] { f_Ctx->ClientTerminateSignal(fsdc_ServerTerminate); });
    other.join();
    EXPECT_EQ(Step(0), wer_Error);
    EXPECT_EQ(f_Ctx->DisconnectCauseRL(), fsdc_ServerTerminate);
    EXPECT_EQ(f_Ctx->PLXProtoStatus(), PLX_PS_ABORT);
    EXPECT_TRUE(plxSessionWaitPeerClosed(f_Client, kDeadlineMs));
    // Output queued after the terminate request is dropped.
    f_Ctx->vSendBytes("late");
    // After the terminate request, new output does not raise intr_Output.
    EXPECT_EQ(f_Ctx->IntrFlags().IntrFlag() & intr_Output, 0);
}

TEST_F(SnpsSession, OutputOfAPeerThatNeverReadsStopsAtTheHardLimit) {
    Start();
    // Nothing is flushed (no step runs), as with a peer that never reads.
    const std::string chunk(1 << 20, 'x');
    // No step runs, so nothing drains. Each call adds 1 MiB until intr_Terminate appears; 80 calls
    // is only a cap.
    int queued = 0;
    for (int i = 0; i < 80 && !(f_Ctx->IntrFlags().IntrFlag() & intr_Terminate); ++i) {
        f_Ctx->vSendBytes(chunk);
        ++queued;
    }
    // The first 64 calls are held; the 65th crosses the hard limit and ends the client with
    // fsdc_BandWidthLimit.
    EXPECT_EQ(queued, 65) << "64 MiB are held, the next megabyte ends the client";
    EXPECT_EQ(f_Ctx->DisconnectCauseRL(), fsdc_BandWidthLimit);
    EXPECT_EQ(Step(0), wer_Error);
}

TEST_F(SnpsSession, FirstCauseSurvivesALaterTimeout) {
    Start();
    f_Ctx->ClientTerminateSignal(fsdc_ServerBlock);
    f_Ticks.Advance(f_Host.f_HandshakeTimeout);
    f_Par.sp_CheckTick = f_Ticks.Now();
    EXPECT_TRUE(f_Ctx->vExecTimeout(f_Par));
    // The first recorded cause is kept: the later time-out still fires but does not replace
    // fsdc_ServerBlock.
    EXPECT_EQ(f_Ctx->DisconnectCauseRL(), fsdc_ServerBlock);
}

TEST_F(SnpsSession, QueuedOutputIsFlushedByTheNextStep) {
    Start();
    f_Ctx->vSendBytes("hello");
    f_Ctx->vSendBytesDontWakeWorker(" world");
    // Both send calls land in the same queue, and only intr_Output is raised.
    EXPECT_EQ(f_Ctx->IntrFlags().IntrFlag(), intr_Output);
    EXPECT_EQ(Step(0), wer_OK);
    EXPECT_EQ(f_Ctx->IntrFlags().Whole(), 0u);
    EXPECT_EQ(plxSessionRecvFor(f_Client, 11, kDeadlineMs), "hello world");
    // With the queue emptied this reports false, while with output still held, as in the
    // flush-and-terminate test, it reports true.
    EXPECT_FALSE(f_Ctx->vOutputBufferLimit(0));
}

// Small output to a writer that holds nothing leaves at once on the calling
// thread, without a step; behind queued output, or while the worker owes the
// handshake answer, it waits its turn, and the order on the wire holds.
TEST_F(SnpsSession, SmallOutputLeavesAtOnceUnlessSomethingIsAhead) {
    Start();
    // UseCount tells how many holders share the 328-byte frame; the test's own copy is one.
    const TSharedBuffer frame = TSharedBuffer::Make(std::string(328, 'F'));
    std::thread timer([&] { f_Ctx->vSendShared(frame, true); });
    timer.join();
    // Sent directly on the other thread: no flag is left for the worker, and the session kept no
    // reference to the frame.
    EXPECT_EQ(f_Ctx->IntrFlags().IntrFlag(), 0) << "nothing left for the worker";
    EXPECT_EQ(frame.UseCount(), 1u);
    EXPECT_EQ(plxSessionRecvFor(f_Client, 328, kDeadlineMs), std::string(328, 'F'));

    // 100000 bytes cannot go at once and are queued. The frame and "ka" must then queue behind
    // them to keep the order on the wire.
    const std::string list(100000, 'L'); // too large to go at once
    f_Ctx->vSendBytes(list);
    f_Ctx->vSendShared(frame, true);
    f_Ctx->vSendBytes("ka");
    EXPECT_EQ(f_Ctx->IntrFlags().IntrFlag(), intr_Output);
    EXPECT_EQ(frame.UseCount(), 2u) << "queued behind the list";
    // 330 = the 328-byte frame + the 2 bytes of "ka".
    const std::size_t total = list.size() + 330;
    std::string got;
    // Each round reports write readiness and reads up to 64 KiB with a 20 ms wait. 500 rounds is
    // only a cap.
    for (int i = 0; i < 500 && got.size() < total; ++i) {
        EXPECT_EQ(Step(wtf_Write), wer_OK);
        got += plxSessionRecvFor(f_Client, std::min<std::size_t>(65536, total - got.size()), 20);
    }
    EXPECT_EQ(got, list + std::string(328, 'F') + "ka");

    // With the handshake answer pending, the frame queues behind it (use count 2) instead of going
    // out directly.
    f_Ctx->vSendBytesAnswerOK("answer");
    f_Ctx->vSendShared(frame, true);
    EXPECT_EQ(frame.UseCount(), 2u) << "the answer goes first, by the worker";
}

// Both socket buffers are shrunk to 64 KiB, so about 1 MiB cannot pass in one step and several
// write steps are needed.
TEST_F(SnpsSession, FlushAndTerminateSendsEverythingBeforeClosing) {
    ASSERT_EQ(sockets::SetSendBufferSize(f_Server, 65536), 0);
    ASSERT_EQ(sockets::SetRecvBufferSize(f_Client, 65536), 0);
    Start();
    std::string answer;
    // Numbered lines up to at least 1 MiB, so any lost or reordered bytes break the final
    // comparison.
    for (int i = 0; answer.size() < 1024 * 1024; ++i)
        answer += "refusal line " + std::to_string(i) + "\r\n";
    f_Ctx->vSendBytesFlushAndTerm(answer);
    // Right after the call, before any step, the context is already marked not working with
    // flush-and-terminate pending.
    EXPECT_TRUE(f_Ctx->CtxFlags() & ctxf_NotWork);
    EXPECT_TRUE(f_Ctx->IntrFlags().IntrFlag() & intr_FlushAndTerm);

    TPLXSVCWorkerExecResult r = Step(0);
    // The first step cannot write everything, asks for write readiness and still holds output.
    EXPECT_EQ(r, wer_OK) << "the socket cannot take it all at once";
    EXPECT_EQ(f_Par.sp_WaitFlags, wtf_Write);
    EXPECT_TRUE(f_Ctx->vOutputBufferLimit(0));
    std::string received;
    // Drain the client, then step. The session returns wer_OK while output remains and wer_Error
    // once everything is written and it terminates.
    for (int i = 0; i < 100000 && r == wer_OK; ++i) {
        received += ReadAvailable(f_Client);
        r = Step(wtf_Write);
    }
    EXPECT_EQ(r, wer_Error);
    EXPECT_EQ(f_Ctx->IntrFlags().IntrFlag(), intr_Terminate);
    // Picks up what was still in transit after the last step.
    received += plxSessionRecvFor(f_Client, answer.size() - received.size(), kDeadlineMs);
    EXPECT_EQ(received.size(), answer.size());
    // A plain truth check, so a failure does not print both megabyte strings as EXPECT_EQ would.
    EXPECT_TRUE(received == answer);
    EXPECT_TRUE(plxSessionWaitPeerClosed(f_Client, kDeadlineMs));
}

TEST_F(SnpsSession, AnswerOutsideTheApprovalWaitEndsTheConnection) {
    Start();
    // The answer is sent while the session still waits for the connect string, outside the
    // approval wait, so the next step aborts.
    f_Ctx->vSendBytesAnswerOK("answer\r\n");
    EXPECT_EQ(Step(0), wer_Error);
    EXPECT_EQ(f_Ctx->PLXProtoStatus(), PLX_PS_ABORT);
}

TEST_F(SnpsSession, StopHandsTheContextToTheService) {
    Start();
    // An arbitrary pointer value; the test only checks that the host receives it unchanged.
    auto* worker = reinterpret_cast<TPLXSVCWorker*>(0x1234);
    f_Ctx->vExecStop(worker);
    EXPECT_EQ(f_Ctx->Socket(), kInvalidSocket);
    // Stop releases the socket, leaves only intr_Terminate, marks the context not working, and
    // reports it to the host exactly once.
    EXPECT_EQ(f_Ctx->IntrFlags().IntrFlag(), intr_Terminate);
    EXPECT_TRUE(f_Ctx->CtxFlags() & ctxf_NotWork);
    const auto gone = f_Host.Disconnected();
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].Context, f_Ctx.get());
    EXPECT_EQ(gone[0].Worker, worker);
    // Output to a closed connection is dropped.
    f_Ctx->vSendBytesFlushAndTerm("bye");
    // After stop, flush-and-terminate adds no flag and nothing is queued.
    EXPECT_EQ(f_Ctx->IntrFlags().IntrFlag(), intr_Terminate);
}

TEST_F(SnpsSession, ParametersAfterAMoveResumeOrTimeOut) {
    Start();
    // A fresh parameter record, as a worker taking over the context would have; vExecParameters
    // refills the socket and the wait flags.
    f_Par = TPLXSVCStepParams{};
    f_Par.sp_CheckTick = f_Ticks.Now();
    EXPECT_EQ(f_Ctx->vExecParameters(f_Par), wer_OK);
    EXPECT_EQ(f_Par.sp_Socket, f_Server);
    EXPECT_EQ(f_Par.sp_WaitFlags, wtf_Read);
    f_Ticks.Advance(f_Host.f_HandshakeTimeout);
    f_Par.sp_CheckTick = f_Ticks.Now();
    // At the deadline the same call returns wer_Timeout and records the handshake time-out.
    EXPECT_EQ(f_Ctx->vExecParameters(f_Par), wer_Timeout);
    EXPECT_EQ(f_Ctx->DisconnectCauseRL(), fsdc_HandshakeTimeout);
}

// --- approval wait -----------------------------------------------------------------

class SnpsApprovalWait : public SnpsSession {
protected:
    // Logs in with a usable connect string; the session then waits for the
    // approval.
    void EnterApprovalWait() {
        // Registers a network named Main with the fake host, the name the connect string gives in
        // its NT field.
        TPLXCtxNetworkInfo net;
        net.NameANSI = "Main";
        net.NameUTF8 = "Main";
        f_Host.f_Networks.push_back(net);
        Start();
        TPLXSVCWorkerExecResult r =
            SendAndStep("CT:<VX>2014004</VX><EA>ann@example.org</EA><PW>pw</PW>"
                        "<ON>AB1CD Ann</ON><BC>PC Only</BC><CT>Berlin</CT><NN>DE</NN>"
                        "<NT>Main</NT>\n");
        // The step yields after its read quota; the worker comes back.
        for (int i = 0; i < 100 && r == wer_Extra; ++i)
            r = Step(0);
        // A usable connect string leaves the step at wer_OK, with the session in the approval wait
        // and one handshake passed to the host.
        ASSERT_EQ(r, wer_OK);
        ASSERT_EQ(f_Ctx->PLXProtoStatus(), PLX_PS_HOLLAND);
        ASSERT_EQ(f_Host.Handshakes().size(), 1u);
    }

    // Steps like a worker on a level-triggered wait: again and again while
    // the session asks for reading and the socket has something to report.
    int StepsWhileReadable() {
        int steps = 0;
        // Keeps stepping while read interest and readable input coincide. The cap of 100 stops a
        // session that keeps watching input it never consumes.
        while (steps < 100 && (f_Par.sp_WaitFlags & wtf_Read) && WaitReadable(f_Server, 0)) {
            EXPECT_EQ(Step(wtf_Read), wer_OK);
            ++steps;
        }
        return steps;
    }
};

TEST_F(SnpsApprovalWait, CloseDuringTheWaitEndsTheSessionAtOnce) {
    ASSERT_NO_FATAL_FAILURE(EnterApprovalWait());
    // During the approval wait the socket stays watched, so a close is seen at once.
    EXPECT_EQ(f_Par.sp_WaitFlags & wtf_Read, wtf_Read) << "the socket stays watched";
    sockets::Close(f_Client);
    // Set to -1 so TearDown does not close this descriptor a second time.
    f_Client = -1;
    ASSERT_TRUE(WaitReadable(f_Server));
    // No tick passes: the close is not left to the activity time-out.
    EXPECT_EQ(Step(wtf_Read), wer_EOF);
    EXPECT_FALSE(f_Ctx->HasDisconnectCause());
    EXPECT_EQ(f_Ctx->CtxProtocol(), PROTO_ABORT);
    EXPECT_EQ(f_Ctx->Socket(), kInvalidSocket);
}

TEST_F(SnpsApprovalWait, EarlyInputStaysUnreadAndUnwatchedUntilTheAnswerIsOut) {
    ASSERT_NO_FATAL_FAILURE(EnterApprovalWait());
    ASSERT_EQ(plxSessionSendAll(f_Client, "TX0\n"), 0);
    ASSERT_TRUE(WaitReadable(f_Server));
    // Early input is looked at once; after that, read interest is dropped and the bytes stay in
    // the socket.
    EXPECT_EQ(StepsWhileReadable(), 1) << "one look at the input, then no more wake-ups";
    EXPECT_EQ(f_Par.sp_WaitFlags & wtf_Read, 0);
    EXPECT_EQ(f_Ctx->PLXProtoStatus(), PLX_PS_HOLLAND);
    EXPECT_TRUE(WaitReadable(f_Server, 0)) << "the input is still in the socket";
    // A step without events keeps the socket unwatched.
    EXPECT_EQ(Step(0), wer_OK);
    EXPECT_EQ(f_Par.sp_WaitFlags & wtf_Read, 0);

    // Once the answer has gone out the held line is read.
    f_Ctx->SendHandshakeAnswerOK();
    // Once the answer is queued, the next step moves to PLX_PS_WORK, reads the held line and
    // restores read interest.
    EXPECT_EQ(Step(0), wer_OK);
    EXPECT_EQ(f_Ctx->PLXProtoStatus(), PLX_PS_WORK);
    EXPECT_EQ(f_Par.sp_WaitFlags & wtf_Read, wtf_Read);
    EXPECT_FALSE(WaitReadable(f_Server, 0)) << "the held line was taken";
}

TEST_F(SnpsApprovalWait, SilentClientEndsAtTheActivityTimeout) {
    ASSERT_NO_FATAL_FAILURE(EnterApprovalWait());
    // In the approval wait the activity time-out applies, with the same rule: one tick short does
    // not fire, and equality does.
    f_Ticks.Advance(f_Host.f_ActivityTimeout - 1);
    f_Par.sp_CheckTick = f_Ticks.Now();
    EXPECT_FALSE(f_Ctx->vExecTimeout(f_Par));
    f_Ticks.Advance(1);
    f_Par.sp_CheckTick = f_Ticks.Now();
    EXPECT_TRUE(f_Ctx->vExecTimeout(f_Par));
    EXPECT_EQ(f_Ctx->DisconnectCauseRL(), fsdc_ManagerTimeout);
}

struct TTimeoutCauseCase {
    TServProtocol Protocol;
    TPLXProtocolStatus Status;
    TPLXSVCDisconnectCause Expected;
};

class SnpsTimeoutCause : public ::testing::TestWithParam<TTimeoutCauseCase> {};

TEST_P(SnpsTimeoutCause, FollowsTheProtocolState) {
    // A null host and no socket are enough; the cause depends only on the protocol and its status.
    TPLXSVCContextSNPS ctx(nullptr, kInvalidSocket, "10.0.0.1", 1, 4);
    ctx.SetCtxProtocol(GetParam().Protocol);
    ctx.SetPLXProtoStatus(GetParam().Status);
    ctx.vSetDisconnectCauseOnTimeout();
    EXPECT_EQ(ctx.DisconnectCauseRL(), GetParam().Expected);
}

// The cases by the state they time out in.
std::string TimeoutCauseCaseName(const ::testing::TestParamInfo<TTimeoutCauseCase>& aInfo) {
    // Names are taken by position, so this list must keep the order and count of the cases in the
    // Values list.
    static const char* const kNames[] = {"UnknownProtocol", "ConnectString", "ManagerApproval",
                                         "KPAnswer",        "Working",       "Aborting",
                                         "AbortedProtocol"};
    return kNames[aInfo.index];
}

// Unknown protocol or waiting for the connect string gives the handshake time-out. Approval wait
// gives the manager time-out, waiting for KP gives the KP time-out, and work, abort status or an
// aborted protocol give the client time-out.
INSTANTIATE_TEST_SUITE_P(
    Snps, SnpsTimeoutCause,
    ::testing::Values(TTimeoutCauseCase{PROTO_UNKNOWN, PLX_PS_WAIT_CONNECT_STR,
                                        fsdc_HandshakeTimeout},
                      TTimeoutCauseCase{PROTO_PLX, PLX_PS_WAIT_CONNECT_STR, fsdc_HandshakeTimeout},
                      TTimeoutCauseCase{PROTO_PLX, PLX_PS_HOLLAND, fsdc_ManagerTimeout},
                      TTimeoutCauseCase{PROTO_PLX, PLX_PS_WAIT_KP, fsdc_KPAnswerTimeout},
                      TTimeoutCauseCase{PROTO_PLX, PLX_PS_WORK, fsdc_ClientTimeout},
                      TTimeoutCauseCase{PROTO_PLX, PLX_PS_ABORT, fsdc_ClientTimeout},
                      TTimeoutCauseCase{PROTO_ABORT, PLX_PS_WORK, fsdc_ClientTimeout}),
    TimeoutCauseCaseName);

// --- log texts of the client context ---------------------------------------------

TEST(SvcContextLog, UndefinedContextLineHasOnlyTheClientAndTheCause) {
    TPLXSVCContextSNPS ctx(nullptr, kInvalidSocket, "2001:db8::1", 5000, 6);
    EXPECT_EQ(ctx.ClientLogDescription(), "Client: 2001:db8::1 5000");
    // Before any cause the line reads HANDSHAKE_NONE.
    EXPECT_EQ(ctx.UndefinedDisconnectLogLine(), "Client: 2001:db8::1 5000 HANDSHAKE_NONE");
    ctx.DisconnectCauseW(fsdc_InvalidConnectString);
    ctx.CliErrorText("Read error [104]: reset");
    ctx.SetClientHandshakeString("GET / HTTP/1.1");
    // The error text comes in backquotes before the colon that precedes the kept handshake text.
    EXPECT_EQ(ctx.UndefinedDisconnectLogLine(),
              "Client: 2001:db8::1 5000 DISCONNECT_INVALID_HANDSHAKE"
              " ERROR_TEXT=`Read error [104]: reset`: GET / HTTP/1.1");
}

// Every refused command shows its kept text, whatever the cause.
TEST(SvcContextLog, RefusedCommandIsShownWithAnyCause) {
    TPLXSVCContextSNPS ctx(nullptr, kInvalidSocket, "10.0.0.1", 1, 4);
    ctx.SetCmdErr("XYZ");
    ctx.DisconnectCauseW(fsdc_ClientWrongCommand);
    // A kept command text is appended as WRONG_CMD, whatever the cause; without one nothing is
    // appended.
    EXPECT_EQ(ctx.DisconnectLogLine(),
              "Client: 10.0.0.1 1 DISCONNECT_INVALID_COMMAND WRONG_CMD=`XYZ`");
    TPLXSVCContextSNPS other(nullptr, kInvalidSocket, "10.0.0.1", 1, 4);
    other.SetCmdErr("XYZ");
    other.DisconnectCauseW(fsdc_ClientTimeout);
    EXPECT_EQ(other.DisconnectLogLine(), "Client: 10.0.0.1 1 DISCONNECT_TIMEOUT WRONG_CMD=`XYZ`");
    TPLXSVCContextSNPS clean(nullptr, kInvalidSocket, "10.0.0.1", 1, 4);
    clean.DisconnectCauseW(fsdc_ClientWrongCommand);
    EXPECT_EQ(clean.DisconnectLogLine(), "Client: 10.0.0.1 1 DISCONNECT_INVALID_COMMAND");
}

TEST(SvcContextLog, DescriptionListsValuesPrivilegeAndFlagsInOrder) {
    TPLXSVCContextSNPS ctx(nullptr, kInvalidSocket, "10.0.0.1", 1, 4);
    ctx.IdentityToSetUp().EMailA2 = u"ansi@mail";
    ctx.IdentityToSetUp().EMailUTF8 = "utf8@mail";
    ctx.IdentityToSetUp().CallsignOpnameA2 = u"AB1CD Ann";
    ctx.CliManagersInfoToUpdate()[1].cmi_ManagerId = "M1";
    ctx.IdentityToSetUp().CliHashA = "HASH";
    ctx.IdentityToSetUp().CityCityPartA2 = u"Town";
    ctx.IdentityToSetUp().BandChannelA2 = u"PC Only";
    ctx.IdentityToSetUp().CountryUTF8 = "Land";
    ctx.SetCliPrivilege(clpr_ADMIN);
    ctx.StoreCtxFlags(ctxf_ListenOnly | ctxf_Utf8 | 0x200 | ctxf_SpeakerInfo);
    ctx.SetAnswExtFlags(aef_NetChangeInfo | aef_CacheList);
    // The fields come in a fixed order. EMail is taken from the UTF-8 field and not the ANSI one,
    // MID1 comes from manager slot 1, and SID from the hash. Priv and the flag names follow,
    // context flags before answer flags.
    EXPECT_EQ(ctx.ClientLogDescription(),
              "Client: 10.0.0.1 1 EMail=`utf8@mail` Call=`AB1CD Ann` MID1=`M1` SID=`HASH`"
              " City=`Town` Band=`PC Only` Country=`Land` Priv=ADMIN ListenOnly UTF8"
              " ListFormat=COUNT SpeakerInfo NetChangeInfo CacheList");
}

} // namespace
} // namespace plx
