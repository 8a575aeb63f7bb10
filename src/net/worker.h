// A worker thread: drives up to its capacity (at most 63) of work contexts
// through one waiter.
//
// Ownership: the service creates, numbers and frees workers; a worker does not
// own its contexts, it only drives those placed on it. Thread contract: the
// waiter, its resources and the protocol state of the contexts belong to the
// worker's own thread. Other threads reach a worker only through its work
// queue (WorkQueue_* , called on the service's timer thread), the
// WorkerWakeUpFlag (set by anyone, cleared and delivered by the timer pass),
// WorkerWakeUp() and WorkerForceAbortThread(), which interrupt the waiter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/fifo_ts.h"
#include "net/waiter.h"
#include "net/work_context.h"

namespace plx {

class TPLXSVCWorkerHost;

// Work-queue commands.
enum : std::uint8_t {
    wqc_AddNewContext = 0,
    wqc_MoveContextTo = 1,
    wqc_AddOldContext = 2,
};

struct TPLXSVCWorkerQueueItem {
    std::uint8_t Cmd = 0;
    void* Ptr = nullptr;
};

// Thread-safe FIFO of work-queue items; dropped items are freed.
using TPLXSVCWorkerQueue = TFifoThreadSafeOf<TPLXSVCWorkerQueueItem>;

class TPLXSVCWorker {
public:
    // Starts the thread at once. aClientsPerThread is the wished capacity
    // (the waiter caps it at 63); aThreadCacheTime is in seconds.
    TPLXSVCWorker(TPLXSVCWorkerHost* aService, std::int32_t aClientsPerThread,
                  std::int32_t aThreadCacheTime);
    ~TPLXSVCWorker(); // joins the thread; call WorkerForceAbortThread first
    TPLXSVCWorker(const TPLXSVCWorker&) = delete;
    TPLXSVCWorker& operator=(const TPLXSVCWorker&) = delete;

    // Timer thread: queue an item and set WorkerWakeUpFlag.
    void WorkQueue_AddNewContext(TPLXSVCWrkCtx* aContext);
    void WorkQueue_MoveContextTo(TPLXSVCWorker* aRecepientWorker);
    void WorkQueue_AddOldContext(TPLXSVCWrkCtx* aContext);

    // Any thread: raises WorkerWakeUpFlag for the service's timer pass to
    // deliver; the host hears of a newly raised flag (an idle timer wakes).
    void RequestWakeUp();
    // Any thread.
    void WorkerWakeUp();
    void WorkerForceAbortThread();
    bool IsTerminated() const { return f_Terminated.load(std::memory_order_acquire); }

    // Timer thread: position in the service's list; also names the log prefix.
    void SetServiceIndex(std::int32_t aIndex);
    std::int32_t ServiceIndex() const { return f_ServiceIndex.load(std::memory_order_relaxed); }
    std::int32_t Capacity() const { return f_Capacity; }

    // Bookkeeping kept by the service on its timer thread.
    std::int32_t wrkFreeCount = 0;
    std::int32_t wrkReservCount = 0;
    // Set by producers, cleared and delivered (WorkerWakeUp) by the timer pass.
    std::atomic<bool> WorkerWakeUpFlag{false};

    // Number of contexts currently served; worker thread only (tests read it
    // after the worker went quiet).
    std::int32_t ResourceCount() const { return f_Waiter.Count(); }

private:
    void Execute();
    void RunPass();
    void WaitLoop();
    void IdleWait();
    // Takes a context off this worker (its waiter slot, when it has one),
    // sets aCause unless the context already has one, and stops it; the
    // context then belongs to the service again.
    void StopContext(TPLXSVCWrkCtx* aContext, std::optional<TPLXSVCDisconnectCause> aCause);
    // The same for the context of a waiter slot (a slot without one is just
    // released).
    void StopResource(TWaiter2Resource* aResource, std::optional<TPLXSVCDisconnectCause> aCause);
    void ProcessQueue();
    void ProcessQueueItem(TPLXSVCWorkerQueueItem& aItem);
    // Stops and hands back the context of a queue item that failed.
    void AbandonQueuedContext(const TPLXSVCWorkerQueueItem& aItem);
    void StopQueuedContexts();
    void ProcessContextEventsAndTime();
    void ProcessContextTime();
    void ServeContext(TWaiter2Resource* aResource, std::uint8_t aEvents);
    void PutToDelArray(TWaiter2Resource* aResource);
    void ProcessDelArray();
    TWaiter2Resource* BindContext(TWaiter2Resource* aResource, TPLXSVCWrkCtx* aContext);
    TWaiter2Resource* RegisterContext(TPLXSVCWrkCtx* aContext);
    bool SecondElapsed();
    static void WaiterStartHandler(TWaiter2HandlerParams* aParams);
    static void WaiterIterHandler(TWaiter2HandlerParams* aParams);
    void PushItem(std::uint8_t aCmd, void* aPtr);
    void LogError(std::string_view aText);
    // "Worker[<index>]: ", the prefix of the worker's log lines.
    std::string WorkerNameU() const;

    TPLXSVCWorkerHost* e_Service;
    TPLXSVCWorkerQueue f_WorkQueue{32};
    TWaiter2Socket f_Waiter;
    std::vector<TWaiter2Resource*> f_ResourcesToDelete;
    TTick32 f_ThreadCacheTicks;
    std::int32_t f_Capacity;
    std::int32_t f_ToDelCount = 0;
    TTick32 f_LastCheckTimeout;
    std::atomic<std::int32_t> f_ServiceIndex{-1};
    TPLXSVCStepParams f_Par;
    bool f_ExtraLoop = false;
    std::atomic<bool> f_Terminated{false};
    std::atomic<bool> f_ThreadIsStarted{false};
    std::thread f_Thread;
};

} // namespace plx
