// The TCP client session: the socket engine of one client connection.
//
// It recognises the protocol from the first three bytes, reads and checks the
// connect string, waits without reading while the service gets the client
// approved, sends the answer, waits for the "KP" line of old clients, then
// reads command lines and the audio blocks behind "TX1" and "TX8" and hands
// each to the client context. It flushes the output other threads queue for
// the client, enforces the handshake and activity time-outs and ends the
// connection with the right disconnect cause.
//
// Thread contract: owned by the service. The serving worker alone runs
// vExecStart/Step/Parameters/Timeout/Stop, reads the socket and flushes. Any
// thread may call the four vSendBytes operations (the writer is thread-safe),
// ClientTerminateSignal and vOutputBufferLimit.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "clients/client_context.h"
#include "net/line_collector.h"
#include "net/socket_writer.h"

namespace plx {

// Sizes and limits of a client session.
inline constexpr std::int32_t kSnpsCollectorBufSize = 2048;
inline constexpr std::int32_t kSnpsWriterBufSize = 1024;
inline constexpr std::int32_t kSnpsMaxLine = 4096;
// How much of a refused first packet is kept for the log.
inline constexpr std::int32_t kSnpsRefusedLogBytes = 100;
// A step yields to the other contexts once it has read more than this.
inline constexpr std::uint32_t kSnpsStepReadQuota = 32;

class TPLXSVCContextSNPS : public TPLXSVCContext, private TBatchedSendEnd {
public:
    // Timer thread: sets the socket options, names the client ("Client: "
    // + address + " " + port) and logs its CONNECT at client log level 5.
    TPLXSVCContextSNPS(TPLXSVCContextHost* aPLXService, TSocketHandle aSocket,
                       std::string_view aPeerAddr, int aPeerPort, int aPeerSinType);
    ~TPLXSVCContextSNPS() override;

    // --- worker thread ----------------------------------------------------
    void vExecStart(TPLXSVCStepParams& aParams) override;
    TPLXSVCWorkerExecResult vExecStep(TPLXSVCStepParams& aParams) override;
    TPLXSVCWorkerExecResult vExecParameters(TPLXSVCStepParams& aParams) override;
    bool vExecTimeout(TPLXSVCStepParams& aParams) override;
    void vExecStop(TPLXSVCWorker* aWorker) override;
    void vSetDisconnectCauseOnTimeout() override;
    void vFlush() override;
    void vAbortConnection() override;
    int vCloseSocket() override;

    // --- any thread -------------------------------------------------------
    // Small output to a writer that holds nothing is sent at once on the
    // calling thread (for relayed frames the speaker's worker or the timer
    // thread), saving the worker a wake-up; the rest is queued for the worker
    // as before.
    void vSendBytes(std::string_view aBuffer) override;
    void vSendBytesDontWakeWorker(std::string_view aBuffer) override;
    void vSendShared(const TSharedBuffer& aBuffer, bool aWakeWorker) override;
    void vSendSharedState(const TSharedBuffer& aBuffer, TSharedKind aKind) override;
    void vSendSharedByWorker(const TSharedBuffer& aBuffer) override;
    void vSendSharedBatched(const TSharedBuffer& aBuffer, TFrameSendBatch& aBatch) override;
    void vSendBytesAnswerOK(std::string_view aBuffer) override;
    void vSendBytesFlushAndTerm(std::string_view aBuffer) override;
    bool vOutputBufferLimit(std::int32_t aLimit) override;

    // The first three bytes received (the protocol mark).
    std::string_view ProtoBuf() const { return {f_ProtoBuf.data(), f_ProtoBuf.size()}; }

protected:
    // Where a step goes after an item was handled.
    struct TStepFlow {
        enum TKind : std::uint8_t {
            sf_ReadOn,  // more input may be buffered: check the collector again
            sf_EndStep, // wait for the socket (end of step)
            sf_Return,  // the step ends with `Result`
        };
        TKind Kind = sf_EndStep;
        TPLXSVCWorkerExecResult Result = wer_OK;
    };

    // A complete connect-string line is in f_Cmd. Keeps "CT:" + the line for
    // the log, checks it, and by the verdict drops the connection, asks the
    // service for approval (PLX_PS_HOLLAND, input held, activity time-out)
    // or queues the refusal.
    TStepFlow ProcessConnectString(TPLXSVCStepParams& aParams);

    // Ends the connection: marks it as ending and enters the aborted state.
    void AbortConnection();

private:
    TPLXSVCWorkerExecResult Step(TPLXSVCStepParams& aParams);
    TPLXSVCWorkerExecResult StepFlushAndTerm(TPLXSVCStepParams& aParams);
    TPLXSVCWorkerExecResult StepAnswerSent(TPLXSVCStepParams& aParams);
    // Input is held and the socket reported readable: a close ends the
    // session; early input stops the watch until the answer is out.
    TPLXSVCWorkerExecResult StepHeldInputReadable(TPLXSVCStepParams& aParams);
    TPLXSVCWorkerExecResult InputLoop(TPLXSVCStepParams& aParams);
    TPLXSVCWorkerExecResult EndOfStep(TPLXSVCStepParams& aParams);
    TStepFlow HandleItem(TPLXSVCStepParams& aParams);
    TStepFlow HandleProtocolMark(TPLXSVCStepParams& aParams);
    // A complete line or audio block of the working state.
    TStepFlow HandleWorkItem(TPLXSVCStepParams& aParams);
    // Starts reading the next line, or the audio block a TX1/TX8 announced,
    // under a fresh activity deadline.
    TStepFlow ReadNextItem(TPLXSVCStepParams& aParams);
    // Enters the working state and asks the network to attach the client.
    void EnterWork(TTick32 aTick);
    TTick32 ActivityTimeout() const;
    // Abort, close, and the given result.
    TPLXSVCWorkerExecResult EndConnection(TPLXSVCWorkerExecResult aResult);
    TPLXSVCWorkerExecResult WriteError();
    // A receive failed: socket error cause, "Read error [code]: text", end.
    TPLXSVCWorkerExecResult ReadError(int aCode, std::string_view aDesc);
    TPLXSVCWorkerExecResult FailStep(TPLXSVCDisconnectCause aCause, std::string_view aText,
                                     TPLXSVCWorkerExecResult aResult);
    // Flushes queued output when the socket can take it; false on a send error.
    bool FlushOutput(const TPLXSVCStepParams& aParams);
    // Clears the signal word, putting back the bits of `aKeep` that another
    // thread set meanwhile; returns what the word held.
    std::uint16_t TakeSignals(std::uint16_t aKeep);
    // Stops reading: buffered input is dropped and the socket is only watched
    // for output, under a fresh deadline. The approval wait then turns the
    // read watch back on (f_WatchHeldInput) to notice a close.
    void HoldInput(TTick32 aTick);
    std::uint8_t WantedWaitFlags() const;
    bool SocketOpen() const { return f_SocketOpen.load(std::memory_order_acquire); }
    // Queues bytes while the socket is open; false when they were dropped.
    bool QueueOutput(std::string_view aBuffer, bool aEvenAfterTerminate);
    // Whether aLen more bytes may be queued; past the hard limit the client
    // is ended as one that cannot keep up.
    bool MayQueue(std::int64_t aLen, bool aEvenAfterTerminate);
    // Queues aBuffer for the worker as a piece of kind aKind: sent at once
    // instead when aMaySendNow and MaySendNow allow it and the writer holds
    // nothing. With aBatch, a send at once joins the batch where it has room.
    void QueueShared(const TSharedBuffer& aBuffer, bool aMaySendNow, TSharedKind aKind,
                     bool aWakeWorker, TFrameSendBatch* aBatch = nullptr);
    // The relaying thread, at the batch's submission: the outcome of the
    // batched send that QueueShared began.
    void BatchedSendEnded(std::int64_t aCount, int aError) override;
    // True when output of aLen bytes may go out at once on the producing
    // thread (the writer then sends it only if it holds nothing else): small
    // output, and no answer, last words or end pending for the worker.
    bool MaySendNow(std::size_t aLen) const;

    TCollectorSocket f_Collector{kSnpsCollectorBufSize};
    TAsyncWriter2SocketThreadSafe f_OutAsync{kSnpsWriterBufSize};
    std::array<char, 3> f_ProtoBuf{};
    std::atomic<bool> f_SocketOpen{false};
    bool f_InputOnHold = false;
    // While input is held: the socket is still watched for reading, because
    // nothing has arrived yet and a close must end the session at once.
    bool f_WatchHeldInput = false;
};

} // namespace plx
