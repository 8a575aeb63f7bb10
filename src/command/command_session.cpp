// The command session (see command_session.h).
#include "command/command_session.h"

#include <new>
#include <stdexcept>

#include "command/command_common.h"
#include "net/context_host.h"
#include "net/waiter.h"
#include "platform/sockets.h"

namespace plx {

namespace {

// The order word of a line ("00D:") for the log, without any of its
// parameters (a password may follow); empty when the line does not start
// like an order.
std::string_view OrderWordOf(std::string_view aLine) {
    // The line must have at least four characters, with '0' at positions 0 and 1 and ':' at
    // position 3. "00D:xyz" passes, while "0D:" (too short) and "01D:" fail and give an empty
    // view, which Refused logs as "a line".
    if (aLine.size() < 4 || aLine[0] != '0' || aLine[1] != '0' || aLine[3] != ':')
        return {};
    // Only the third character varies. It must be an ASCII digit or letter, so a control or
    // non-ASCII byte in that place gives an empty result instead of being copied into the log.
    const char word = aLine[2];
    const bool printable = (word >= '0' && word <= '9') || (word >= 'A' && word <= 'Z') ||
                           (word >= 'a' && word <= 'z');
    // substr(0, 4) keeps the word and its colon and drops everything after them, so parameters
    // such as a password never reach the log.
    return printable ? aLine.substr(0, 4) : std::string_view();
}

// The most lines one step executes before it yields to the other contexts.
constexpr int kCommandsPerStep = 32;

// The place name is put before the original message, and the result is thrown again as
// std::runtime_error. The original exception type is not kept, so callers only see runtime_error.
[[noreturn]] void Reraise(std::string_view aPlace, const std::exception& aError) {
    throw std::runtime_error(std::string(aPlace) + aError.what());
}

} // namespace

// The collector and writer are bound to the same socket handle before any step runs. The collector
// starts with the operational timeout, and vExecStart later replaces it with the shorter per-line
// timeout.
TPLXSVCCommand::TPLXSVCCommand(TPLXSVCContextHost* aPLXService, TPLXCommandHost* aCommandHost,
                               TSocketHandle aSocket, std::string_view aPeerAddr, int aPeerPort,
                               int aPeerSinType)
    : TPLXSVCWrkCtx(aPLXService, aSocket, aPeerAddr, aPeerPort, aPeerSinType),
      e_CommandHost(aCommandHost) {
    SetWorkerTag(kCtxTagCommand);
    f_Collector.SetFastEof(true);
    // In this mode a line longer than the limit comes back from the collector as
    // colr_ExceededStringLength, which Step turns into a refusal.
    f_Collector.SetStringExceededLengthMode(ceslm_Result);
    f_Collector.SetTimeout(kCommandOperationalTimeout);
    f_Collector.SetSocket(Socket());
    f_Writer.SetSocket(Socket());
    // Socket options are set only for a valid handle. A session built on kInvalidSocket still
    // binds its helpers, and Flush then treats all output as written.
    if (Socket() != kInvalidSocket) {
        sockets::SetNoDelay(Socket(), true);
        sockets::SetNonBlocking(Socket(), true);
        sockets::SetReuseAddr(Socket(), true);
    }
    SetClientString("Command: " + PeerAddress() + " " + PeerPort());
    // Both the command host and the context host may be null here. The CONNECT note is written
    // only when both exist and the command log level is above 0.
    if (e_CommandHost != nullptr && Host() != nullptr && e_CommandHost->CommandLogLevel() > 0)
        Host()->Fifo(ClientString() + " CONNECT");
}

TPLXSVCCommand::~TPLXSVCCommand() {
    f_Writer.SetSocket(-1);
    f_Collector.SetSocket(-1);
}

// --- worker operations ---------------------------------------------------------

void TPLXSVCCommand::StartLine(TTick32 aTick) {
    // The buffer is cleared before each line, so a new line never carries bytes from the previous
    // one.
    f_CmdC.Clear();
    // A line may hold at most kChannelMaxLine bytes. Its timeout counts from aTick, so the caller
    // decides when the wait for this line begins.
    f_Collector.StartFastStringFromTick(&f_CmdC, kChannelMaxLine, aTick);
}

// The per-line timeout replaces the operational one set in the constructor, and the first line's
// wait counts from this start's check tick.
void TPLXSVCCommand::vExecStart(TPLXSVCStepParams& aParams) {
    f_Collector.SetTimeout(kCommandLineTimeout);
    StartLine(aParams.sp_CheckTick);
    aParams.sp_Socket = Socket();
    aParams.sp_WaitFlags = wtf_Read;
}

// No exception leaves the step. Out-of-memory and every other std::exception each set a disconnect
// cause and map to a worker result that ends the session.
TPLXSVCWorkerExecResult TPLXSVCCommand::vExecStep(TPLXSVCStepParams& aParams) {
    try {
        return Step(aParams);
    } catch (const std::bad_alloc&) {
        DisconnectCauseW(fsdc_ServOutOfMemory);
        return wer_OutOfMemory;
    } catch (const std::exception& e) {
        CliErrorText(std::string("TPLXSVCCommand.vExecStep: ") + e.what());
        DisconnectCauseW(fsdc_ServInternalError);
        return wer_Error;
    }
}

// This runs between steps. A collector that has run out of time closes the socket here; otherwise
// it reports the readiness to wait for.
TPLXSVCWorkerExecResult TPLXSVCCommand::vExecParameters(TPLXSVCStepParams& aParams) {
    if (f_Collector.IsTimeout(aParams.sp_CheckTick)) {
        vCloseSocket();
        return wer_Timeout;
    }
    aParams.sp_Socket = Socket();
    aParams.sp_WaitFlags = WantedWaitFlags();
    return wer_OK;
}

// Returns false while the current line still has time. Returning true means the socket is already
// closed and the timeout disconnect cause is set.
bool TPLXSVCCommand::vExecTimeout(TPLXSVCStepParams& aParams) {
    if (!f_Collector.IsTimeout(aParams.sp_CheckTick))
        return false;
    vCloseSocket();
    vSetDisconnectCauseOnTimeout();
    return true;
}

// The socket is closed first. The terminate signal then makes any later Step return wer_Error on
// its first check, before the host is asked to dispose of the session.
void TPLXSVCCommand::vExecStop(TPLXSVCWorker* aWorker) {
    try {
        vCloseSocket();
        IntrFlags().SetIntrExactly(intr_Terminate);
        if (e_CommandHost != nullptr)
            e_CommandHost->ServQueue_DisconnectCommand(this, aWorker);
    } catch (const std::exception& e) {
        Reraise("TPLXSVCCommand.vExecStop: ", e);
    }
}

void TPLXSVCCommand::vFlush() {
    Flush();
}

void TPLXSVCCommand::vAbortConnection() {
    vCloseSocket();
}

// The base class closes the handle, then both helpers are unbound. Flush checks Socket() and finds
// no socket, and the collector reads nothing more.
int TPLXSVCCommand::vCloseSocket() {
    const int err = TPLXSVCWrkCtx::vCloseSocket();
    f_Writer.SetSocket(-1);
    f_Collector.SetSocket(-1);
    return err;
}

// --- deferred answers (any thread) ---------------------------------------------

void TPLXSVCCommand::PutData(const void* aData, std::int32_t aLen) {
    // Zero or negative lengths are ignored, so an empty answer queues nothing and raises no output
    // signal.
    if (aLen <= 0)
        return;
    // The sum is computed in 64 bits, so it cannot overflow. For example, with 64 MiB minus 10
    // bytes already held, an 11-byte answer exceeds kCommandMaxHeldOutput and ends the session
    // with the bandwidth-limit cause instead of being queued.
    if (f_Writer.QueuedBytes() + static_cast<std::int64_t>(aLen) > kCommandMaxHeldOutput) {
        ClientTerminateSignal(fsdc_BandWidthLimit);
        return;
    }
    f_Writer.PutData(aData, aLen);
    // The signal is ORed in, so signals that are already pending stay set.
    IntrFlags().OrIntr(intr_Output);
}

void TPLXSVCCommand::PutStr(std::string_view aText) {
    PutData(aText.data(), static_cast<std::int32_t>(aText.size()));
}

// Step sees intr_FlushAndTerm on its next pass, writes out what is queued and then ends with
// wer_EOF.
void TPLXSVCCommand::PutStrFlushTerm(std::string_view aText) {
    PutStr(aText);
    IntrFlags().OrIntr(intr_Output | intr_FlushAndTerm);
}

// Only the answer code reaches the wire. When ChannelAnswerLine gives an empty line, nothing is
// queued, but the worker is still woken.
void TPLXSVCCommand::vCommandAnswer(int aAnswerCode, std::string_view aAnswerParams,
                                    std::string_view aAnswerText) {
    (void)aAnswerParams, (void)aAnswerText;
    const std::string line = ChannelAnswerLine(aAnswerCode);
    if (!line.empty())
        PutStr(line);
    WakeUpWorker();
}

// --- the step ------------------------------------------------------------------

void TPLXSVCCommand::Queue(std::string_view aText) {
    // Unlike PutData, this has no held-output limit and raises no signal. It is only called from
    // the worker's own step, which flushes soon after.
    f_Writer.PutData(aText.data(), static_cast<std::int32_t>(aText.size()));
}

// Returns true when there is no socket or nothing pending, and also when the writer's flush
// succeeds even if bytes remain. Only a failed writer flush returns false, after recording a
// socket error.
bool TPLXSVCCommand::Flush() {
    if (Socket() == kInvalidSocket || !f_Writer.NeedWrite())
        return true;
    if (f_Writer.Flush())
        return true;
    DisconnectCauseW(fsdc_SocketError);
    return false;
}

std::uint8_t TPLXSVCCommand::WantedWaitFlags() const {
    // Write readiness is requested only when bytes are pending and the writer reports that it must
    // wait for the socket; otherwise the worker waits for reads alone.
    return f_Writer.NeedWrite() && f_Writer.NeedWaitForWrite() ? wtf_Read | wtf_Write : wtf_Read;
}

// Returns wer_EOF once the writer is empty. While bytes remain, it returns wer_OK and waits on
// read and write, so the next step tries the flush again.
TPLXSVCWorkerExecResult TPLXSVCCommand::FlushAndEnd(TPLXSVCStepParams& aParams) {
    if (!Flush())
        return wer_Error;
    if (!f_Writer.NeedWrite())
        return wer_EOF;
    aParams.sp_WaitFlags = wtf_Read | wtf_Write;
    return wer_OK;
}

TPLXSVCWorkerExecResult TPLXSVCCommand::WaitMore(TPLXSVCStepParams& aParams) {
    if (!Flush())
        return wer_Error;
    aParams.sp_WaitFlags = WantedWaitFlags();
    return wer_OK;
}

// Every rejection records the wrong-command cause. When the flush fails or nothing is left to
// send, the session ends at once; otherwise the refusal answer is written out first.
TPLXSVCWorkerExecResult TPLXSVCCommand::Reject(TPLXSVCStepParams& aParams) {
    DisconnectCauseW(fsdc_CommandWrongCommand);
    if (!Flush() || !f_Writer.NeedWrite())
        return wer_Error;
    // The answer goes out first; the session ends once it is written.
    IntrFlags().OrIntr(intr_FlushAndTerm);
    aParams.sp_WaitFlags = wtf_Read | wtf_Write;
    return wer_OK;
}

TPLXSVCWorkerExecResult TPLXSVCCommand::Step(TPLXSVCStepParams& aParams) {
    // executed counts the lines handled in this call only; each new call starts again at 0.
    for (int executed = 0;; ++executed) {
        // Whatever the signal word holds is acted on here; the flush-and-end
        // request stays set until the session ends.
        const std::uint16_t intr = static_cast<std::uint16_t>(IntrFlags().TakeAll() >> 16);
        // Terminate is checked before flush-and-end, so it wins when both are pending.
        if (intr & intr_Terminate)
            return wer_Error;
        if (intr & intr_FlushAndTerm) {
            // TakeAll cleared every bit, including this one, so it is set again here.
            IntrFlags().OrIntr(intr_FlushAndTerm);
            return FlushAndEnd(aParams);
        }
        // Complete lines may already sit in the collector's buffer with no new data on the socket.
        // The step therefore leaves with wer_Extra and the more-input signal instead of waiting on
        // read.
        if (executed >= kCommandsPerStep) {
            IntrFlags().OrIntr(intr_MoreInput);
            return wer_Extra;
        }
        // Each line's wait starts when the previous answer was written, which
        // may be later than the tick of this pass: checks use the current tick.
        switch (f_Collector.CheckCollectorWithNow()) {
        // WaitMore still flushes whatever earlier lines of this step queued.
        case colr_NotReady:
            return WaitMore(aParams);
        case colr_EOF:
            DisconnectCauseW(fsdc_GracefullDisconnect);
            return wer_EOF;
        case colr_Error:
            DisconnectCauseW(fsdc_SocketError);
            return wer_Error;
        case colr_Timeout:
            return wer_Timeout;
        case colr_ExceededStringLength:
            // An empty order makes the log say "refused a line", and the session then ends after
            // its answer is flushed.
            Refused({}, "a line longer than " + std::to_string(kChannelMaxLine) + " bytes");
            return Reject(aParams);
        case colr_Ready:
            break;
        }
        const TLineOutcome outcome = ExecuteLine(f_CmdC.View());
        // A rejected line ends the session. A deferred one lets the loop read on, and its answer
        // arrives later through PutStr or vCommandAnswer.
        if (outcome == TLineOutcome::lo_Rejected)
            return Reject(aParams);
        // The answer is written before the next line starts, so that line's timeout does not
        // include the time spent writing.
        if (!Flush())
            return wer_Error;
        StartLine(plxGetTick32());
    }
}

// --- executing a line --------------------------------------------------------

TPLXSVCCommand::TLineOutcome TPLXSVCCommand::ExecuteLine(std::string_view aLine) {
    // ParseChannelLine gives nothing for a malformed line. Only the line's order word is logged,
    // never the whole text.
    const std::optional<TChannelCommand> command = ParseChannelLine(aLine);
    if (!command) {
        Refused(OrderWordOf(aLine), "malformed line");
        return TLineOutcome::lo_Rejected;
    }
    return Execute(*command);
}

void TPLXSVCCommand::Refused(std::string_view aOrder, std::string_view aReason) {
    // "00D:" is named without its colon: "refused order 00D: <reason>".
    const std::string order =
        aOrder.empty() ? std::string("a line") : "order " + std::string(aOrder.substr(0, 3));
    // This is logged at every command log level, unlike the CONNECT note.
    Host()->Fifo("WARNING: " + ClientString() + ": refused " + order + ": " + std::string(aReason));
}

TPLXSVCCommand::TLineOutcome TPLXSVCCommand::Execute(const TChannelCommand& aCommand) {
    const std::string ok = ChannelAnswerLine(fsca_OK);
    switch (aCommand.cc_Word) {
    // No-operation, uptime, process ID, log level and stop are answered inside the session; every
    // other word falls through to the service.
    case chw_NoOperation:
        Queue(ok);
        return TLineOutcome::lo_Answered;
    case chw_Uptime: {
        const std::uint32_t up = e_CommandHost->Uptime();
        Queue("+1\r\nServer uptime: " + ChannelUptimeText(up) + " / " + std::to_string(up) +
              " seconds\r\n");
        return TLineOutcome::lo_Answered;
    }
    case chw_Pid:
        Queue("+1\r\n" + std::to_string(e_CommandHost->Pid()) + "\r\n");
        return TLineOutcome::lo_Answered;
    case chw_LogLevel:
        // cc_Number is narrowed to 32 bits for the host.
        e_CommandHost->SetLogClientLevel(static_cast<std::int32_t>(aCommand.cc_Number));
        Queue(ok);
        return TLineOutcome::lo_Answered;
    case chw_Stop:
        // The OK is queued and flushed before the service is asked to abort, so the client can
        // receive it first.
        Queue(ok);
        Flush();
        e_CommandHost->ServiceAbortThread("Stop command");
        return TLineOutcome::lo_Answered;
    default:
        break;
    }
    TPLXServNetwork* net = nullptr;
    TPLXServNetwork* net2 = nullptr;
    // With no network name, both pointers stay null and the command goes to the service without a
    // network.
    if (!aCommand.cc_Network.empty()) {
        net = e_CommandHost->FindChannelNetwork(aCommand.cc_Network);
        // A move needs a second network named by cc_Text2. That name is looked up only when the
        // first one was found.
        if (aCommand.cc_Word == chw_MoveClient && net != nullptr)
            net2 = e_CommandHost->FindChannelNetwork(aCommand.cc_Text2);
        if (net == nullptr || (aCommand.cc_Word == chw_MoveClient && net2 == nullptr)) {
            // The log names whichever network is missing: the first one when it is absent,
            // otherwise the second.
            const std::string& name = net == nullptr ? aCommand.cc_Network : aCommand.cc_Text2;
            // The order word comes from the command word's own line without parameters, so nothing
            // the client sent appears in the log.
            Refused(OrderWordOf(ChannelLineNoParams(aCommand.cc_Word)),
                    "no network \"" + name + "\"");
            // The no-network answer is queued here, and Step's Reject flushes it before the
            // session ends.
            Queue(ChannelAnswerLine(fsca_NoNetwork));
            return TLineOutcome::lo_Rejected;
        }
    }
    // The session's global key lets the service deliver a later answer only while the session is
    // still live. An empty return means lo_Deferred and nothing is queued now.
    const std::string answer = e_CommandHost->ChannelHandOver(aCommand, net, net2, GlobalKey());
    if (answer.empty())
        return TLineOutcome::lo_Deferred;
    Queue(answer);
    return TLineOutcome::lo_Answered;
}

} // namespace plx
