// The work-context base: everything a worker thread drives (client sessions,
// command sessions) derives from TPLXSVCWrkCtx.
//
// Ownership: the service owns every context; a worker only drives the
// contexts placed on it. Thread contract: f_IntrFlags, the disconnect cause and
// WakeUpWorker() may be touched from any thread (they are atomics); everything
// else belongs to the serving worker's thread while the context is on a worker,
// and to the service's timer thread before and after. What the network keeps
// in a client context belongs to the holder of the service's pass lock (the
// timer thread, or a worker relaying a frame at once).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "protocol/server_enums.h"

namespace plx {

class TPLXSVCWorker;
class TPLXSVCContextHost;
struct TWaiter2Resource;

using TPLXSVCGlobalKey = std::uint32_t;
using TSocketHandle = int;
inline constexpr TSocketHandle kInvalidSocket = -1;

// Result of vExecStep / vExecParameters; only the low seven bits count.
enum TPLXSVCWorkerExecResult : std::uint8_t {
    wer_OK = 0,
    wer_Extra = 1,
    wer_EOF = 2,
    wer_Timeout = 3,
    wer_OutOfMemory = 4,
    wer_Error = 5,
};

// Parameter block a worker hands to every context call.
struct TPLXSVCStepParams {
    TTick32 sp_CheckTick = 0;                 // tick of the current pass
    TSocketHandle sp_Socket = kInvalidSocket; // set by the context in vExecStart
    std::uint8_t sp_WaitFlags = 0;            // wait flags the context wants after the call
    std::uint8_t sp_WaiterEvents = 0;         // readiness that occurred (0: not a socket event)
};

// Bits of the high half (IntrFlag) of the cross-thread signal word.
enum : std::uint16_t {
    intr_Output = 0x1,       // output was queued for the socket writer
    intr_Terminate = 0x2,    // the context must end
    intr_AnswerOK = 0x4,     // an answer completing a pending request was queued
    intr_FlushAndTerm = 0x8, // output queued after which the connection closes
    intr_MoreInput = 0x10,   // the session yielded with input still buffered
};

// The context's cross-thread signal word: the low half (WaiterFlag) is set by
// the worker when a moved context failed to resume, the high half (IntrFlag)
// by other threads. Stored as one 32-bit atomic word.
class TIntrFlag {
public:
    std::uint32_t Whole() const { return f_Whole.load(std::memory_order_acquire); }
    std::uint16_t IntrFlag() const { return static_cast<std::uint16_t>(Whole() >> 16); }
    std::uint16_t WaiterFlag() const { return static_cast<std::uint16_t>(Whole() & 0xFFFFu); }
    void OrIntr(std::uint16_t bits) {
        f_Whole.fetch_or(static_cast<std::uint32_t>(bits) << 16, std::memory_order_acq_rel);
    }
    void SetIntrExactly(std::uint16_t bits) {
        f_Whole.store(static_cast<std::uint32_t>(bits) << 16, std::memory_order_release);
    }
    void SetWaiterFlag(std::uint16_t v) {
        std::uint32_t cur = f_Whole.load(std::memory_order_acquire);
        while (!f_Whole.compare_exchange_weak(cur, (cur & 0xFFFF0000u) | v,
                                              std::memory_order_acq_rel)) {
        }
    }
    // Clears the whole word and returns what it held.
    std::uint32_t TakeAll() { return f_Whole.exchange(0, std::memory_order_acq_rel); }
    void Clear() { f_Whole.store(0, std::memory_order_release); }

private:
    std::atomic<std::uint32_t> f_Whole{0};
};

// Worker tags carried in f_WorkerTag.
inline constexpr std::int32_t kCtxTagClient = 0;
inline constexpr std::int32_t kCtxTagCommand = 0x123455AA;

class TPLXSVCWrkCtx {
public:
    // Stores the identity, builds the peer name and takes a global key from
    // the host (1 without a host). Runs on the timer thread.
    TPLXSVCWrkCtx(TPLXSVCContextHost* aPLXService, TSocketHandle aSocket,
                  std::string_view aPeerAddr, int aPeerPort, int aPeerSinType);
    virtual ~TPLXSVCWrkCtx();
    TPLXSVCWrkCtx(const TPLXSVCWrkCtx&) = delete;
    TPLXSVCWrkCtx& operator=(const TPLXSVCWrkCtx&) = delete;

    // --- virtual interface driven by the worker -------------------------
    virtual void vFlush();
    virtual void vAbortConnection();
    virtual std::string vGetPeerName() const { return f_PeerName; }
    virtual void vSetDisconnectCauseOnTimeout();
    virtual bool vCanDispose() { return true; }
    virtual void vExecStart(TPLXSVCStepParams& aParams) = 0;
    virtual TPLXSVCWorkerExecResult vExecStep(TPLXSVCStepParams& aParams) = 0;
    virtual TPLXSVCWorkerExecResult vExecParameters(TPLXSVCStepParams& aParams) = 0;
    virtual bool vExecTimeout(TPLXSVCStepParams& aParams) = 0;
    virtual void vExecStop(TPLXSVCWorker* aWorker);
    virtual int vCloseSocket();
    virtual void vCommandAnswer(int aAnswerCode, std::string_view aAnswerParams,
                                std::string_view aAnswerText) {
        (void)aAnswerCode, (void)aAnswerParams, (void)aAnswerText;
    }
    // Bits 0-1: the client-list format granted in the handshake; contexts
    // with a newer format are served first by the worker. 0 for the base.
    virtual std::uint32_t vAnswExtFlags() const { return 0; }

    // --- cross-thread operations (any thread) ---------------------------
    void SetIntrFlags(std::uint16_t aIntrFlags) { f_IntrFlags.OrIntr(aIntrFlags); }
    void WakeUpWorker();
    void ClientTerminateSignal(TPLXSVCDisconnectCause aDisconnectCause);
    // Stores the cause only while none is set (0 marks "none"): the first
    // cause wins, also against a racing thread.
    void DisconnectCauseW(TPLXSVCDisconnectCause aCause);
    TPLXSVCDisconnectCause DisconnectCauseRL() const;
    bool HasDisconnectCause() const { return f_Disconnect_Cause.load() != 0; }

    // --- owner-thread operations ----------------------------------------
    void CliErrorText(std::string_view aText);
    const std::string& InternalErrorText() const { return f_InternalErrorText; }
    void call_OnInfo(std::string_view aText);
    void call_OnError(std::string_view aError);

    // --- identity, fixed at construction (read on any thread) ------------
    TPLXSVCContextHost* Host() const { return f_Host; }
    TSocketHandle Socket() const { return f_Socket; }
    TPLXSVCGlobalKey GlobalKey() const { return f_GlobalKey; }
    const std::string& PeerAddress() const { return f_PeerAddress; }
    const std::string& PeerPort() const { return f_PeerPort; }
    const std::string& PeerName() const { return f_PeerName; }
    const std::string& SessionIP() const { return f_SessionIP; }
    int PeerFamily() const { return f_PeerFamily; }
    // The name of the context in log lines ("Client: <address> <port>").
    // Set by the context's own constructor, before it is shared.
    const std::string& ClientString() const { return f_ClientString; }
    void SetClientString(std::string aText) { f_ClientString = std::move(aText); }
    // What kind of context the worker serves (kCtxTagClient, kCtxTagCommand).
    std::int32_t WorkerTag() const { return f_WorkerTag; }

    // The cross-thread signal word.
    TIntrFlag& IntrFlags() { return f_IntrFlags; }
    const TIntrFlag& IntrFlags() const { return f_IntrFlags; }

    // --- the worker's bookkeeping ----------------------------------------
    // The waiter entry of the context's socket: read and written only by
    // the worker thread that holds the context.
    TWaiter2Resource* WaiterResource() const { return f_WaiterResource; }
    void SetWaiterResource(TWaiter2Resource* aResource) { f_WaiterResource = aResource; }
    // The worker that holds the context, or none: written by that worker,
    // read by any thread that wakes it.
    TPLXSVCWorker* Worker() const { return f_Worker.load(std::memory_order_acquire); }
    void SetWorker(TPLXSVCWorker* aWorker) { f_Worker.store(aWorker, std::memory_order_release); }

    // --- disposal (any thread) -------------------------------------------
    // Set once by whoever queues the context's disposal.
    bool QueuedToDisconnect() const { return f_QueuedToDisconnect.load(); }
    // Marks the context queued; true when it already was (someone else
    // queues it).
    bool MarkQueuedToDisconnect() { return f_QueuedToDisconnect.exchange(true); }
    void SetQueuedToDisconnect(bool aQueued) { f_QueuedToDisconnect.store(aQueued); }

    // "<address>:<port>", the address in brackets when it holds a colon
    // (an IPv6 address) and does not already carry them.
    static std::string MakePeerName(std::string_view aAddress, std::string_view aPort);

protected:
    void CalcGlobals();
    void SetGlobalKey(TPLXSVCGlobalKey aKey) { f_GlobalKey = aKey; }
    void SetWorkerTag(std::int32_t aTag) { f_WorkerTag = aTag; }

private:
    TPLXSVCContextHost* f_Host;
    TIntrFlag f_IntrFlags;
    TSocketHandle f_Socket;
    TPLXSVCGlobalKey f_GlobalKey = 1;
    std::string f_SessionIP;
    std::string f_ClientString;
    std::string f_PeerName;
    std::string f_PeerPort;
    std::string f_PeerAddress;
    int f_PeerFamily = 0;
    std::int32_t f_WorkerTag = kCtxTagClient;
    TWaiter2Resource* f_WaiterResource = nullptr;
    std::atomic<bool> f_QueuedToDisconnect{false};
    std::atomic<TPLXSVCWorker*> f_Worker{nullptr};
    std::atomic<std::uint8_t> f_Disconnect_Cause{0};
    std::string f_InternalErrorText;
};

} // namespace plx
