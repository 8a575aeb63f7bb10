// The TCP client session engine (see tcp_session.h).
#include "clients/tcp_session.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "net/context_host.h"
#include "net/waiter.h"
#include "platform/sockets.h"
#include "protocol/tagged_fields.h"

namespace plx {

namespace {

constexpr std::string_view kProtocolMark = "CT:";
constexpr std::int32_t kConnectLogLevel = 5;
// A fixed kernel send buffer for every client. Left to itself the kernel
// grows it to megabytes for a peer that does not read, which hides the
// backlog from the output-buffer limit (it only sees what the writer still
// holds) and lets a stalled listener fall minutes of audio behind before it
// is dropped. At this size the backlog reaches the writer within seconds,
// while a listener that keeps up is never short of room for its audio.
constexpr int kClientSendBufferBytes = 32768;
// The most a client's writer may hold: above the largest configurable output
// limit (16 MiB) with room for one full list of a crowded network.
constexpr std::int64_t kMaxHeldOutputBytes = 64LL * 1024 * 1024;
// Output up to this size is sent at once by the producing thread when the
// writer holds nothing (see MaySendNow); larger output (lists) is left to
// the worker, so that one thread does not write every member's list in turn.
constexpr std::size_t kSendNowMaxBytes = 4096;

// Re-raises a failure of an operation with the operation's name in front.
[[noreturn]] void Reraise(std::string_view aPlace, const std::exception& aError) {
    throw std::runtime_error(std::string(aPlace) + aError.what());
}

} // namespace

TPLXSVCContextSNPS::TPLXSVCContextSNPS(TPLXSVCContextHost* aPLXService, TSocketHandle aSocket,
                                       std::string_view aPeerAddr, int aPeerPort, int aPeerSinType)
    : TPLXSVCContext(aPLXService, aSocket, aPeerAddr, aPeerPort, aPeerSinType) {
    f_Collector.SetFastEof(true);
    f_Collector.SetStringExceededLengthMode(ceslm_Result);
    f_Collector.SetSocket(Socket());
    f_OutAsync.SetSocket(Socket());
    if (Socket() != kInvalidSocket) {
        sockets::SetNoDelay(Socket(), true);
        sockets::SetNonBlocking(Socket(), true);
        sockets::SetReuseAddr(Socket(), true);
        sockets::SetSendBufferSize(Socket(), kClientSendBufferBytes);
        f_SocketOpen.store(true, std::memory_order_release);
    }
    SetClientString("Client: " + PeerAddress() + " " + PeerPort());
    if (Host() && Host()->LogClientLevel() >= kConnectLogLevel)
        Host()->Fifo(ClientString() + " CONNECT");
}

TPLXSVCContextSNPS::~TPLXSVCContextSNPS() {
    try {
        TPLXSVCContextSNPS::vCloseSocket();
    } catch (...) {
        // A destructor must not throw; the socket is gone either way.
    }
}

// --- worker operations --------------------------------------------------------

void TPLXSVCContextSNPS::vExecStart(TPLXSVCStepParams& aParams) {
    const TTick32 timeout = Host() ? Host()->ClientHandshakeTimeoutTicks() : 0;
    f_Collector.SetTimeout(timeout);
    f_Collector.StartBinaryFromTick(f_ProtoBuf.data(), static_cast<std::int32_t>(f_ProtoBuf.size()),
                                    aParams.sp_CheckTick);
    aParams.sp_Socket = Socket();
    aParams.sp_WaitFlags = wtf_Read;
}

TPLXSVCWorkerExecResult TPLXSVCContextSNPS::vExecStep(TPLXSVCStepParams& aParams) {
    try {
        try {
            return Step(aParams);
        } catch (const std::bad_alloc&) {
            return FailStep(fsdc_ServOutOfMemory, {}, wer_OutOfMemory);
        } catch (const std::exception& e) {
            return FailStep(fsdc_ServInternalError, e.what(), wer_Error);
        }
    } catch (const std::exception& e) {
        Reraise("TPLXSVCContextSNPS.vExecStep2: ", e);
    }
}

TPLXSVCWorkerExecResult TPLXSVCContextSNPS::vExecParameters(TPLXSVCStepParams& aParams) {
    try {
        if (vExecTimeout(aParams))
            return wer_Timeout;
        aParams.sp_Socket = Socket();
        aParams.sp_WaitFlags = WantedWaitFlags();
        return wer_OK;
    } catch (const std::exception& e) {
        Reraise("TPLXSVCContextSNPS.ExecParameters: ", e);
    }
}

bool TPLXSVCContextSNPS::vExecTimeout(TPLXSVCStepParams& aParams) {
    try {
        if (!f_Collector.IsTimeout(aParams.sp_CheckTick))
            return false;
        vSetDisconnectCauseOnTimeout();
        AbortConnection();
        vCloseSocket();
        return true;
    } catch (const std::exception& e) {
        Reraise("TPLXSVCContextSNPS.ExecTimeout: ", e);
    }
}

void TPLXSVCContextSNPS::vExecStop(TPLXSVCWorker* aWorker) {
    try {
        vCloseSocket();
        SetCtxFlagBits(ctxf_NotWork, std::memory_order_acq_rel);
        IntrFlags().SetIntrExactly(intr_Terminate);
        if (Host())
            Host()->ServQueue_DisconnectClient(this, aWorker);
    } catch (const std::exception& e) {
        Reraise("TPLXSVCContextSNPS.vExecStop: ", e);
    }
}

void TPLXSVCContextSNPS::vSetDisconnectCauseOnTimeout() {
    try {
        if (HasDisconnectCause())
            return;
        if (f_CtxProtocol != PROTO_PLX) {
            DisconnectCauseW(f_CtxProtocol == PROTO_UNKNOWN ? fsdc_HandshakeTimeout
                                                            : fsdc_ClientTimeout);
            return;
        }
        switch (f_PLXProtoStatus) {
        case PLX_PS_WAIT_CONNECT_STR:
            DisconnectCauseW(fsdc_HandshakeTimeout);
            return;
        case PLX_PS_HOLLAND:
            DisconnectCauseW(fsdc_ManagerTimeout);
            return;
        case PLX_PS_WAIT_KP:
            DisconnectCauseW(fsdc_KPAnswerTimeout);
            return;
        default:
            DisconnectCauseW(fsdc_ClientTimeout);
            return;
        }
    } catch (const std::exception& e) {
        Reraise("TPLXSVCContextSNPS.vSetDisconnectCauseOnTimeout: ", e);
    }
}

void TPLXSVCContextSNPS::vFlush() {
    try {
        if (SocketOpen() && f_OutAsync.NeedWrite())
            f_OutAsync.Flush();
    } catch (const std::exception& e) {
        Reraise("TPLXSVCContextSNPS.vFlush: ", e);
    }
}

void TPLXSVCContextSNPS::vAbortConnection() {
    vCloseSocket();
}

int TPLXSVCContextSNPS::vCloseSocket() {
    try {
        f_SocketOpen.store(false, std::memory_order_release);
        // Under the writer's lock before the close: no other thread sends on
        // the handle afterwards.
        f_OutAsync.ClearAndDetach();
        return TPLXSVCContext::vCloseSocket();
    } catch (const std::exception& e) {
        Reraise("TPLXSVCContextSNPS.vCloseSocket: ", e);
    }
}

void TPLXSVCContextSNPS::AbortConnection() {
    SetCtxFlagBits(ctxf_NotWork, std::memory_order_acq_rel);
    vAbortConnection();
    if (f_CtxProtocol == PROTO_ABORT)
        return;
    f_CtxProtocol = PROTO_ABORT;
    f_PLXProtoStatus = PLX_PS_ABORT;
}

// --- queued output (any thread) -------------------------------------------------

bool TPLXSVCContextSNPS::MayQueue(std::int64_t aLen, bool aEvenAfterTerminate) {
    if (!SocketOpen())
        return false;
    if (!aEvenAfterTerminate && (IntrFlags().IntrFlag() & intr_Terminate))
        return false;
    // A peer that keeps its connection alive but never reads must not make
    // its output grow without bound: past the hard limit (own and shared
    // bytes alike) the bytes are dropped and the client is ended as one that
    // cannot keep up; ending it clears the writer and so releases its shared
    // buffers.
    if (f_OutAsync.QueuedBytes() + aLen > kMaxHeldOutputBytes) {
        ClientTerminateSignal(fsdc_BandWidthLimit);
        return false;
    }
    return true;
}

bool TPLXSVCContextSNPS::QueueOutput(std::string_view aBuffer, bool aEvenAfterTerminate) {
    if (!MayQueue(static_cast<std::int64_t>(aBuffer.size()), aEvenAfterTerminate))
        return false;
    f_OutAsync.PutData(aBuffer.data(), static_cast<std::int32_t>(aBuffer.size()));
    return true;
}

bool TPLXSVCContextSNPS::MaySendNow(std::size_t aLen) const {
    // Not while the worker owes an answer, last words or an end: those steps
    // decide themselves when output goes.
    constexpr std::uint16_t kWorkerDecides = intr_Terminate | intr_AnswerOK | intr_FlushAndTerm;
    return aLen <= kSendNowMaxBytes && (IntrFlags().IntrFlag() & kWorkerDecides) == 0 &&
           (CtxFlags(std::memory_order_acquire) & ctxf_NotWork) == 0;
}

void TPLXSVCContextSNPS::QueueShared(const TSharedBuffer& aBuffer, bool aMaySendNow,
                                     TSharedKind aKind, bool aWakeWorker, TFrameSendBatch* aBatch) {
    if (!MayQueue(static_cast<std::int64_t>(aBuffer.Size()), false))
        return;
    if (aMaySendNow && MaySendNow(aBuffer.Size())) {
        if (aBatch != nullptr && aBatch->HasRoom()) {
            const int socket = f_OutAsync.BeginBatchedSend(aBuffer);
            if (socket >= 0) {
                aBatch->Add(socket, aBuffer, *this);
                return; // the outcome arrives in BatchedSendEnded
            }
        }
        if (!f_OutAsync.SendNowOrPutShared(aBuffer, aKind))
            return; // all sent: the worker has nothing to do
    } else {
        f_OutAsync.PutShared(aBuffer, aKind);
    }
    IntrFlags().OrIntr(intr_Output);
    if (aWakeWorker)
        WakeUpWorker();
}

void TPLXSVCContextSNPS::vSendShared(const TSharedBuffer& aBuffer, bool aWakeWorker) {
    QueueShared(aBuffer, true, TSharedKind::sk_Plain, aWakeWorker);
}

void TPLXSVCContextSNPS::vSendSharedByWorker(const TSharedBuffer& aBuffer) {
    QueueShared(aBuffer, false, TSharedKind::sk_Plain, true);
}

void TPLXSVCContextSNPS::vSendSharedBatched(const TSharedBuffer& aBuffer, TFrameSendBatch& aBatch) {
    QueueShared(aBuffer, true, TSharedKind::sk_Plain, true, &aBatch);
}

void TPLXSVCContextSNPS::BatchedSendEnded(std::int64_t aCount, int aError) {
    if (!f_OutAsync.EndBatchedSend(aCount, aError))
        return; // all sent: the worker has nothing to do
    IntrFlags().OrIntr(intr_Output);
    WakeUpWorker();
}

void TPLXSVCContextSNPS::vSendSharedState(const TSharedBuffer& aBuffer, TSharedKind aKind) {
    QueueShared(aBuffer, true, aKind, true);
}

void TPLXSVCContextSNPS::vSendBytes(std::string_view aBuffer) {
    if (!MayQueue(static_cast<std::int64_t>(aBuffer.size()), false))
        return;
    if (MaySendNow(aBuffer.size())) {
        if (!f_OutAsync.SendNowOrPut(aBuffer))
            return; // all sent
    } else {
        f_OutAsync.PutData(aBuffer.data(), static_cast<std::int32_t>(aBuffer.size()));
    }
    IntrFlags().OrIntr(intr_Output);
    WakeUpWorker();
}

void TPLXSVCContextSNPS::vSendBytesDontWakeWorker(std::string_view aBuffer) {
    if (!QueueOutput(aBuffer, false))
        return;
    IntrFlags().OrIntr(intr_Output);
}

void TPLXSVCContextSNPS::vSendBytesAnswerOK(std::string_view aBuffer) {
    if (!QueueOutput(aBuffer, true))
        return;
    IntrFlags().OrIntr(intr_AnswerOK);
    WakeUpWorker();
}

void TPLXSVCContextSNPS::vSendBytesFlushAndTerm(std::string_view aBuffer) {
    if (!QueueOutput(aBuffer, true))
        return;
    IntrFlags().OrIntr(intr_FlushAndTerm);
    SetCtxFlagBits(ctxf_NotWork, std::memory_order_acq_rel);
    WakeUpWorker();
}

bool TPLXSVCContextSNPS::vOutputBufferLimit(std::int32_t aLimit) {
    if (f_OutAsync.LeftAfterLastFlush() > aLimit)
        return true;
    // While the peer takes nothing the writer waits for writability and does
    // not flush, so the figure of its last flush stays where it was however
    // much piles up behind it: then everything it holds counts.
    return f_OutAsync.NeedWaitForWrite() && f_OutAsync.QueuedBytes() > aLimit;
}

// --- the step -------------------------------------------------------------------

TPLXSVCWorkerExecResult TPLXSVCContextSNPS::Step(TPLXSVCStepParams& aParams) {
    const std::uint16_t intr = IntrFlags().IntrFlag();
    if ((intr & intr_Terminate) || f_CtxProtocol == PROTO_ABORT)
        return EndConnection(wer_Error);
    if (intr & intr_FlushAndTerm)
        return StepFlushAndTerm(aParams);
    if (intr & intr_AnswerOK)
        return StepAnswerSent(aParams);

    const std::uint16_t taken = TakeSignals(intr_Terminate | intr_AnswerOK | intr_FlushAndTerm);
    f_Collector.SetCollectorReadCounter(0);
    if (!FlushOutput(aParams))
        return WriteError();
    if (f_InputOnHold && (aParams.sp_WaiterEvents & wtf_Read))
        return StepHeldInputReadable(aParams);
    if ((taken & intr_MoreInput) || (aParams.sp_WaiterEvents & wtf_Read))
        return InputLoop(aParams);
    return EndOfStep(aParams);
}

TPLXSVCWorkerExecResult TPLXSVCContextSNPS::StepFlushAndTerm(TPLXSVCStepParams& aParams) {
    if (!FlushOutput(aParams))
        return WriteError();
    if (!f_OutAsync.NeedWrite()) {
        IntrFlags().SetIntrExactly(intr_Terminate);
        return EndConnection(wer_Error);
    }
    if (!f_InputOnHold)
        HoldInput(aParams.sp_CheckTick);
    // Only the last words go out now; a close is noticed when they fail.
    f_WatchHeldInput = false;
    return EndOfStep(aParams);
}

TPLXSVCWorkerExecResult TPLXSVCContextSNPS::StepHeldInputReadable(TPLXSVCStepParams& aParams) {
    // Not watched for data: the waiter reports only a close as readability.
    if (!f_WatchHeldInput)
        return EndConnection(wer_EOF);
    std::size_t waiting = 0;
    const int error = sockets::Peek(Socket(), waiting);
    if (error == 0 && waiting == 0)
        return EndConnection(wer_EOF);
    if (error == sockets::ConnResetCode())
        return EndConnection(wer_EOF);
    if (error != 0 && !sockets::IsWouldBlock(error))
        return ReadError(error, sockets::ErrorDescription(error));
    // Early input stays in the socket until the answer is out; watching it
    // on a level-triggered wait would only spin.
    if (waiting > 0)
        f_WatchHeldInput = false;
    return EndOfStep(aParams);
}

TPLXSVCWorkerExecResult TPLXSVCContextSNPS::StepAnswerSent(TPLXSVCStepParams& aParams) {
    if (f_PLXProtoStatus != PLX_PS_HOLLAND)
        return EndConnection(wer_Error);
    // The answer goes out before anything is read again.
    f_WatchHeldInput = false;
    if (!FlushOutput(aParams))
        return WriteError();
    if (f_OutAsync.NeedWrite())
        return EndOfStep(aParams);
    TakeSignals(intr_Terminate | intr_FlushAndTerm);
    if (Identity().ProtocolFlags & pf_KPAnswer) {
        f_PLXProtoStatus = PLX_PS_WAIT_KP;
    } else {
        EnterWork(aParams.sp_CheckTick);
    }
    f_InputOnHold = false;
    f_Collector.Clear();
    f_Collector.SetFastEof(true);
    f_Collector.SetTimeout(ActivityTimeout());
    f_Collector.StartFastStringFromTick(&f_Cmd, kSnpsMaxLine, aParams.sp_CheckTick);
    return InputLoop(aParams);
}

TPLXSVCWorkerExecResult TPLXSVCContextSNPS::InputLoop(TPLXSVCStepParams& aParams) {
    for (;;) {
        if (f_InputOnHold)
            return EndOfStep(aParams);
        if (f_Collector.CollectorReadCounter() > kSnpsStepReadQuota) {
            f_Collector.SetCollectorReadCounter(0);
            IntrFlags().OrIntr(intr_MoreInput);
            return wer_Extra;
        }
        switch (f_Collector.CheckCollectorWithTick(aParams.sp_CheckTick)) {
        case colr_NotReady:
            return EndOfStep(aParams);
        case colr_EOF:
            return EndConnection(wer_EOF);
        case colr_Error:
            return ReadError(f_Collector.ErrorCode(), f_Collector.ErrorDesc());
        case colr_Timeout:
            vSetDisconnectCauseOnTimeout();
            return EndConnection(wer_Error);
        case colr_ExceededStringLength:
            DisconnectCauseW(fsdc_TooLongString);
            return EndConnection(wer_Error);
        case colr_Ready:
            break;
        }
        f_LastClientActivity = aParams.sp_CheckTick;
        const TStepFlow flow = HandleItem(aParams);
        if (flow.Kind == TStepFlow::sf_Return)
            return flow.Result;
        if (flow.Kind == TStepFlow::sf_EndStep)
            return EndOfStep(aParams);
    }
}

TPLXSVCWorkerExecResult TPLXSVCContextSNPS::EndOfStep(TPLXSVCStepParams& aParams) {
    if (f_Collector.IsTimeout(aParams.sp_CheckTick)) {
        vSetDisconnectCauseOnTimeout();
        return EndConnection(wer_Error);
    }
    aParams.sp_Socket = Socket();
    aParams.sp_WaitFlags = WantedWaitFlags();
    return wer_OK;
}

TPLXSVCContextSNPS::TStepFlow TPLXSVCContextSNPS::HandleItem(TPLXSVCStepParams& aParams) {
    if (f_CtxProtocol == PROTO_UNKNOWN)
        return HandleProtocolMark(aParams);
    switch (f_PLXProtoStatus) {
    case PLX_PS_WAIT_CONNECT_STR:
        return ProcessConnectString(aParams);
    case PLX_PS_WAIT_KP:
        // Any line confirms; its content is not checked.
        EnterWork(aParams.sp_CheckTick);
        return ReadNextItem(aParams);
    case PLX_PS_WORK:
        return HandleWorkItem(aParams);
    default:
        // Approval wait: the plain wait only notices a close or the time-out.
        return {TStepFlow::sf_EndStep};
    }
}

TPLXSVCContextSNPS::TStepFlow TPLXSVCContextSNPS::HandleWorkItem(TPLXSVCStepParams& aParams) {
    if (f_SoundFlag != SoundFrameNone) {
        const bool isLong = f_SoundFlag == SoundFrameLong;
        f_SoundFlag = SoundFrameNone;
        if (isLong)
            M2_PLX_Process_Sound_Frame_Long();
        else
            M2_PLX_Process_Sound_Frame_Short();
        return ReadNextItem(aParams);
    }
    if (!M2_PLX_ProcessCommandLine(f_Cmd.View())) {
        if (!HasDisconnectCause())
            DisconnectCauseW(fsdc_ClientWrongCommand);
        return {TStepFlow::sf_Return, EndConnection(wer_Error)};
    }
    return ReadNextItem(aParams);
}

TPLXSVCContextSNPS::TStepFlow TPLXSVCContextSNPS::ReadNextItem(TPLXSVCStepParams& aParams) {
    switch (f_SoundFlag) {
    case SoundFrameLong:
    case SoundFrameShort: {
        // The audio goes straight behind the relay header.
        const std::size_t size = f_SoundFlag == SoundFrameLong ? kPLXSoundLong : kPLXSoundShort;
        f_Sound.assign(kPLXSoundHeader + size, '\0');
        f_Collector.StartBinaryFromTick(f_Sound.data() + kPLXSoundHeader,
                                        static_cast<std::int32_t>(size), aParams.sp_CheckTick);
        break;
    }
    default:
        f_Collector.StartFastStringFromTick(&f_Cmd, kSnpsMaxLine, aParams.sp_CheckTick);
        break;
    }
    if (f_Collector.RemainNonCollectedBytesInLinearBuffer() > 0)
        return {TStepFlow::sf_ReadOn};
    return {TStepFlow::sf_EndStep};
}

void TPLXSVCContextSNPS::EnterWork(TTick32 aTick) {
    f_LastClientActivity = aTick;
    f_PLXProtoStatus = PLX_PS_WORK;
    M2_PLX_NetQueueAttachNetwork();
}

TTick32 TPLXSVCContextSNPS::ActivityTimeout() const {
    return Host() ? Host()->ClientActivityTimeoutTicks() : 0;
}

TPLXSVCContextSNPS::TStepFlow TPLXSVCContextSNPS::HandleProtocolMark(TPLXSVCStepParams& aParams) {
    if (ProtoBuf() == kProtocolMark) {
        f_Collector.NextFastString(&f_Cmd, kSnpsMaxLine);
        f_CtxProtocol = PROTO_PLX;
        f_PLXProtoStatus = PLX_PS_WAIT_CONNECT_STR;
        return {TStepFlow::sf_ReadOn};
    }
    // Not this protocol: keep the first bytes and what else already arrived
    // (one line, at most 100 bytes) for the disconnect log.
    std::string received(ProtoBuf());
    f_Collector.SetTimeout(0);
    f_Collector.SetStringExceededLengthMode(ceslm_Flag);
    f_Collector.StartStringFromTick(kSnpsRefusedLogBytes, aParams.sp_CheckTick);
    f_Collector.CheckCollectorWithTick(aParams.sp_CheckTick);
    received += f_Collector.CollectedString();
    f_ClientHandshakeString = PLXLogTaggedText(received);
    DisconnectCauseW(fsdc_InvalidConnectString);
    return {TStepFlow::sf_Return, EndConnection(wer_Error)};
}

TPLXSVCContextSNPS::TStepFlow TPLXSVCContextSNPS::ProcessConnectString(TPLXSVCStepParams& aParams) {
    f_ClientHandshakeString =
        PLXLogTaggedText(std::string(kProtocolMark) + std::string(f_Cmd.View()));
    TCP_PLX_ParseClientConnectStr(f_Cmd.View());
    switch (ClientError()) {
    case cet_NONE:
        if (!HasDisconnectCause())
            DisconnectCauseW(fsdc_InvalidConnectString);
        return {TStepFlow::sf_Return, EndConnection(wer_Error)};
    case cet_OK:
        // Wait for the approval without reading: what the client sends
        // meanwhile stays in the socket until the answer is out. Until the
        // client sends something the socket stays watched, so that a close
        // ends the session at once.
        f_PLXProtoStatus = PLX_PS_HOLLAND;
        f_Cmd.Clear();
        f_Collector.SetTimeout(ActivityTimeout());
        HoldInput(aParams.sp_CheckTick);
        f_WatchHeldInput = true;
        if (Host())
            Host()->ServQueue_HandshakeClient(this);
        return {TStepFlow::sf_EndStep};
    default:
        // The refusal comes back through the service and closes the
        // connection once it is sent; nothing more is read.
        HoldInput(aParams.sp_CheckTick);
        M2_PLX_Process_ClientError();
        return {TStepFlow::sf_EndStep};
    }
}

// --- helpers --------------------------------------------------------------------

TPLXSVCWorkerExecResult TPLXSVCContextSNPS::EndConnection(TPLXSVCWorkerExecResult aResult) {
    AbortConnection();
    vCloseSocket();
    return aResult;
}

TPLXSVCWorkerExecResult TPLXSVCContextSNPS::ReadError(int aCode, std::string_view aDesc) {
    DisconnectCauseW(fsdc_SocketError);
    CliErrorText("Read error [" + std::to_string(aCode) + "]: " + std::string(aDesc));
    return EndConnection(wer_Error);
}

TPLXSVCWorkerExecResult TPLXSVCContextSNPS::WriteError() {
    DisconnectCauseW(fsdc_SocketError);
    CliErrorText("Write error: " + sockets::ErrorDescription(f_OutAsync.SocketErrorCode()));
    return EndConnection(wer_Error);
}

TPLXSVCWorkerExecResult TPLXSVCContextSNPS::FailStep(TPLXSVCDisconnectCause aCause,
                                                     std::string_view aText,
                                                     TPLXSVCWorkerExecResult aResult) {
    DisconnectCauseW(aCause);
    if (!aText.empty())
        CliErrorText(aText);
    IntrFlags().OrIntr(intr_Terminate);
    SetCtxFlagBits(ctxf_NotWork, std::memory_order_acq_rel);
    vCloseSocket();
    return aResult;
}

bool TPLXSVCContextSNPS::FlushOutput(const TPLXSVCStepParams& aParams) {
    if (!f_OutAsync.NeedWrite())
        return true;
    if (f_OutAsync.NeedWaitForWrite() && !(aParams.sp_WaiterEvents & wtf_Write))
        return true;
    return f_OutAsync.Flush();
}

std::uint16_t TPLXSVCContextSNPS::TakeSignals(std::uint16_t aKeep) {
    const auto taken = static_cast<std::uint16_t>(IntrFlags().TakeAll() >> 16);
    if (taken & aKeep)
        IntrFlags().OrIntr(taken & aKeep);
    return taken;
}

void TPLXSVCContextSNPS::HoldInput(TTick32 aTick) {
    f_InputOnHold = true;
    f_WatchHeldInput = false;
    f_Collector.Clear();
    f_Collector.SetFastEof(true);
    f_Collector.StartWaitFromTick(aTick);
}

std::uint8_t TPLXSVCContextSNPS::WantedWaitFlags() const {
    std::uint8_t flags = f_OutAsync.NeedWaitForWrite() ? wtf_Write : wtf_None;
    if (!f_InputOnHold || f_WatchHeldInput)
        flags |= wtf_Read;
    return flags;
}

} // namespace plx
