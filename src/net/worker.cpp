// Worker thread: the pass, the queue, serving contexts, the once-a-second
// time-out grid and the deletion list.
#include "net/worker.h"

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <typeinfo>

#include "net/context_host.h"

namespace plx {

namespace {

// Time-outs are checked at most once per 1000 ticks, which is also the wait's time-out in
// WaitLoop; with the constructor turning seconds into ticks at 1000 each, this is one second.
constexpr TTick32 kTimeoutGridTicks = 1000;
// At most 16 queue items are taken per ProcessQueue; RunPass runs another pass instead of waiting
// while items remain.
constexpr int kQueueBatch = 16;

// Prefixes the message of an exception escaping `where` and throws it on.
[[noreturn]] void Rethrow(std::string_view where, const std::exception& e) {
    // Each level adds its name in front, so nested rethrows build a chain of locations in the
    // message Execute logs.
    throw std::runtime_error(std::string(where) + e.what());
}

// Throws when the slot has no context or its tag is neither client nor command; callers wrap the
// error with their own location.
TPLXSVCWrkCtx* ContextOf(TWaiter2Resource* aResource) {
    auto* ctx = static_cast<TPLXSVCWrkCtx*>(aResource->Context);
    if (ctx == nullptr) {
        throw std::runtime_error("Context is not even TObject");
    }
    if (ctx->WorkerTag() != kCtxTagClient && ctx->WorkerTag() != kCtxTagCommand) {
        throw std::runtime_error("Unknown context tag");
    }
    return ctx;
}

// Client contexts that were granted one of the newer list formats are served
// before the others.
bool IsPriorityContext(const TPLXSVCWrkCtx* aContext) {
    // Command contexts are never served first, whatever their flags.
    return aContext->WorkerTag() == kCtxTagClient && (aContext->vAnswExtFlags() & 0x3u) != 0;
}

} // namespace

TPLXSVCWorker::TPLXSVCWorker(TPLXSVCWorkerHost* aService, std::int32_t aClientsPerThread,
                             std::int32_t aThreadCacheTime)
    : e_Service(aService), f_Waiter(aClientsPerThread),
      f_ThreadCacheTicks(static_cast<TTick32>(aThreadCacheTime) * 1000u),
      f_Capacity(f_Waiter.Capacity()), f_LastCheckTimeout(plxGetTick32()) {
    // One entry per waiter slot plus two; PutToDelArray writes without a bound check and relies on
    // wtr_BadMarker letting each slot in only once.
    f_ResourcesToDelete.assign(static_cast<size_t>(f_Capacity) + 2, nullptr);
    wrkFreeCount = f_Capacity;
    // Started last, after every member the thread body reads is set up.
    f_Thread = std::thread([this] { Execute(); });
}

TPLXSVCWorker::~TPLXSVCWorker() {
    // Raises the terminate flag and interrupts the waiter, so the thread leaves its wait and ends
    // before the join.
    WorkerForceAbortThread();
    if (f_Thread.joinable()) {
        f_Thread.join();
    }
}

void TPLXSVCWorker::SetServiceIndex(std::int32_t aIndex) {
    f_ServiceIndex.store(aIndex, std::memory_order_relaxed);
}

std::string TPLXSVCWorker::WorkerNameU() const {
    // e.g. index 3 gives "Worker[3]: ".
    return "Worker[" + std::to_string(ServiceIndex()) + "]: ";
}

void TPLXSVCWorker::LogError(std::string_view aText) {
    e_Service->Fifo("ERROR: " + WorkerNameU() + std::string(aText));
}

void TPLXSVCWorker::PushItem(std::uint8_t aCmd, void* aPtr) {
    // The item is allocated here and owned by the queue until pulled, when ProcessQueue or
    // StopQueuedContexts wraps it in a unique_ptr.
    f_WorkQueue.Push(new TPLXSVCWorkerQueueItem{aCmd, aPtr});
    RequestWakeUp();
}

void TPLXSVCWorker::RequestWakeUp() {
    // Only the request that raises the flag tells the service: the flag
    // stays up until a pass delivers it.
    if (!WorkerWakeUpFlag.exchange(true, std::memory_order_seq_cst))
        e_Service->WorkerWakeUpRequested();
}

void TPLXSVCWorker::WorkQueue_AddNewContext(TPLXSVCWrkCtx* aContext) {
    PushItem(wqc_AddNewContext, aContext);
}

void TPLXSVCWorker::WorkQueue_MoveContextTo(TPLXSVCWorker* aRecepientWorker) {
    PushItem(wqc_MoveContextTo, aRecepientWorker);
}

void TPLXSVCWorker::WorkQueue_AddOldContext(TPLXSVCWrkCtx* aContext) {
    PushItem(wqc_AddOldContext, aContext);
}

void TPLXSVCWorker::WorkerWakeUp() {
    // Interrupts the current wait so the thread starts a new pass and reads its queue.
    f_Waiter.SetInterrupt();
}

void TPLXSVCWorker::WorkerForceAbortThread() {
    // The flag is stored before the interrupt, so the woken thread sees it at once.
    f_Terminated.store(true, std::memory_order_release);
    f_Waiter.SetInterrupt();
}

// --- thread body -----------------------------------------------------------

void TPLXSVCWorker::Execute() {
    f_ThreadIsStarted.store(true, std::memory_order_release);
    // A new worker waits idle until it is woken or the cache time passes.
    IdleWait();
    while (!IsTerminated()) {
        try {
            RunPass();
        } catch (const std::exception& e) {
            LogError(std::string("Main loop: ") + "Exception: " + e.what());
            // The pause keeps an error that repeats on every pass from spinning the thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } catch (...) {
            LogError("Main loop: unknown exception");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    try {
        // Shutdown order: pending deletions first, then queued contexts that never started here,
        // then every served context with the stop cause; the loop relies on each stop
        // unregistering slot 0 so Count falls.
        ProcessDelArray();
        StopQueuedContexts();
        while (f_Waiter.Count() > 0) {
            StopResource(f_Waiter.GetResource(0), fsdc_ServerStopped);
        }
    } catch (const std::exception& e) {
        LogError(std::string("Main loop: ") + "Exception: " + e.what());
    }
    // Only after every context is handed back does the service hear the thread has ended.
    e_Service->ServQueue_WorkerTerminated(this);
}

void TPLXSVCWorker::RunPass() {
    // The tick of this pass, handed to every context call.
    f_Par.sp_CheckTick = plxGetTick32();
    if (f_WorkQueue.Count() > 0) {
        ProcessQueue();
        ProcessDelArray();
    }
    if (f_Waiter.Count() > 0) {
        ProcessContextEventsAndTime();
        ProcessDelArray();
    }
    // Items still queued (more than a batch, or pushed meanwhile) skip the wait so the next pass
    // takes them.
    if (f_WorkQueue.Count() > 0) {
        return;
    }
    WaitLoop();
}

void TPLXSVCWorker::WaitLoop() {
    TWaiter2WaitParams params;
    params.w2wp_StartHandler = &TPLXSVCWorker::WaiterStartHandler;
    params.w2wp_IterHandler = &TPLXSVCWorker::WaiterIterHandler;
    params.w2wp_WaiterContext = this;
    params.w2wp_TimeoutTicks = kTimeoutGridTicks;
    // Two handler passes per wait, matched by WaiterIterHandler's pass 0/1 split.
    params.w2wp_PassTotal = 2;
    while (!IsTerminated()) {
        // Set when a session returned wer_Extra: the wait loop is left so the next pass serves
        // flagged contexts again.
        if (f_ExtraLoop) {
            f_ExtraLoop = false;
            return;
        }
        // With no contexts left the worker falls back to idle waiting.
        if (f_Waiter.Count() == 0) {
            IdleWait();
            return;
        }
        const std::uint8_t r = f_Waiter.WaitForHandler(params);
        if (r != w2r_Timeout && r != w2r_Ready) {
            ProcessDelArray();
            // Any result other than ready or timed out ends the loop after pending deletions, and
            // RunPass starts over.
            return; // interrupted or the wait failed: next pass
        }
        // After every served socket too, not only after a quiet second: a
        // client that keeps sending must not hold off the time-outs of the
        // silent ones on the same worker.
        ProcessContextTime();
        ProcessDelArray();
    }
}

void TPLXSVCWorker::IdleWait() {
    while (!IsTerminated()) {
        // Each zero result reports the worker idle to the service and waits again; any other
        // result or termination ends the idle wait.
        const std::uint8_t r = f_Waiter.WaitFor(f_ThreadCacheTicks);
        if (r != 0 || IsTerminated()) {
            return;
        }
        e_Service->ServQueue_WorkerIdle(this);
    }
}

// --- queue -----------------------------------------------------------------

// After termination: contexts still waiting in the queue were never started
// here and no thread will serve them, so each is ended with the stop cause
// and handed back to the service; a pending move request is rejected so the
// receiving worker gets its reserved slot back.
void TPLXSVCWorker::StopQueuedContexts() {
    void* batch[kQueueBatch];
    for (;;) {
        const int n = f_WorkQueue.PullDataArray(batch, kQueueBatch);
        if (n <= 0) {
            return;
        }
        for (int i = 0; i < n; ++i) {
            std::unique_ptr<TPLXSVCWorkerQueueItem> item(
                static_cast<TPLXSVCWorkerQueueItem*>(batch[i]));
            if (item->Cmd == wqc_MoveContextTo) {
                // The move never happens, so the service can release the receiver's reservation.
                e_Service->ServQueue_WorkerMoveReject(static_cast<TPLXSVCWorker*>(item->Ptr));
                continue;
            }
            auto* ctx = static_cast<TPLXSVCWrkCtx*>(item->Ptr);
            if (ctx != nullptr) {
                StopContext(ctx, fsdc_ServerStopped);
            }
        }
    }
}

void TPLXSVCWorker::StopContext(TPLXSVCWrkCtx* aContext,
                                std::optional<TPLXSVCDisconnectCause> aCause) {
    // The slot is dropped first, the cause is set only when none is set, and the worker link is
    // cleared before vExecStop, so no thread wakes this worker for a stopped context.
    if (aContext->WaiterResource() != nullptr) {
        // A socket the session has closed already left the readiness set with
        // its close; its number may belong to another thread's file by now.
        if (aContext->Socket() == kInvalidSocket)
            aContext->WaiterResource()->Socket = sockets::kNoSocket;
        f_Waiter.UnregisterResource(aContext->WaiterResource());
        aContext->SetWaiterResource(nullptr);
    }
    // Without a cause the one the session set stays.
    if (aCause) {
        aContext->DisconnectCauseW(*aCause);
    }
    aContext->SetWorker(nullptr);
    aContext->vExecStop(this);
}

void TPLXSVCWorker::StopResource(TWaiter2Resource* aResource,
                                 std::optional<TPLXSVCDisconnectCause> aCause) {
    auto* ctx = static_cast<TPLXSVCWrkCtx*>(aResource->Context);
    // A slot without a context is just released.
    if (ctx == nullptr) {
        f_Waiter.UnregisterResource(aResource);
        return;
    }
    StopContext(ctx, aCause);
}

TWaiter2Resource* TPLXSVCWorker::BindContext(TWaiter2Resource* aResource, TPLXSVCWrkCtx* aContext) {
    aContext->SetWaiterResource(aResource);
    aContext->SetWorker(this);
    return aResource;
}

TWaiter2Resource* TPLXSVCWorker::RegisterContext(TPLXSVCWrkCtx* aContext) {
    if (aContext == nullptr) {
        throw std::runtime_error("Context is not even TObject");
    }
    // Registers the context's socket with the waiter and links context, slot and worker both ways.
    return BindContext(f_Waiter.RegisterResource(aContext, aContext->Socket()), aContext);
}

void TPLXSVCWorker::ProcessQueue() {
    void* batch[kQueueBatch];
    const int n = f_WorkQueue.PullDataArray(batch, kQueueBatch);
    std::vector<std::unique_ptr<TPLXSVCWorkerQueueItem>> items;
    items.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        // All items are wrapped before any is served, so each one is freed even when serving one
        // throws.
        items.emplace_back(static_cast<TPLXSVCWorkerQueueItem*>(batch[i]));
    }
    // Each item on its own: a context whose start fails is stopped and
    // handed back, and the items after it are still served, so that no
    // context is left without a worker.
    std::string firstError;
    for (auto& item : items) {
        try {
            ProcessQueueItem(*item);
        } catch (const std::exception& e) {
            if (firstError.empty()) {
                firstError = e.what();
            }
            AbandonQueuedContext(*item);
        }
    }
    if (!firstError.empty()) {
        // Raised only after every item was served, so Execute logs it once.
        throw std::runtime_error("TPLXSVCWorker._trProcessQueue: " + firstError);
    }
}

void TPLXSVCWorker::AbandonQueuedContext(const TPLXSVCWorkerQueueItem& aItem) {
    // Move requests carry a worker, not a context, so there is nothing to stop.
    if (aItem.Cmd != wqc_AddNewContext && aItem.Cmd != wqc_AddOldContext) {
        return;
    }
    auto* ctx = static_cast<TPLXSVCWrkCtx*>(aItem.Ptr);
    if (ctx == nullptr) {
        return;
    }
    try {
        StopContext(ctx, fsdc_ServInternalError);
        // The stopped context's slot is reported free again.
        e_Service->ServQueue_WorkerFreeSlot(this);
    } catch (const std::exception& e) {
        LogError(std::string("QUEUE: ") + e.what());
    }
}

void TPLXSVCWorker::ProcessQueueItem(TPLXSVCWorkerQueueItem& aItem) {
    switch (aItem.Cmd) {
    case wqc_AddNewContext: {
        auto* ctx = static_cast<TPLXSVCWrkCtx*>(aItem.Ptr);
        TWaiter2Resource* res = RegisterContext(ctx);
        ctx->vExecStart(f_Par);
        f_Waiter.SetWaitMode(res, f_Par.sp_WaitFlags);
        return;
    }
    case wqc_MoveContextTo: {
        auto* receiver = static_cast<TPLXSVCWorker*>(aItem.Ptr);
        if (receiver == nullptr) {
            throw std::runtime_error("MoveContext worker in null");
        }
        // With nothing to move the request is rejected.
        if (f_Waiter.Count() == 0) {
            e_Service->ServQueue_WorkerMoveReject(receiver);
            return;
        }
        // The most recently registered slot is taken off this worker; the service passes its
        // context to the receiver.
        TWaiter2Resource* res = f_Waiter.GetResource(f_Waiter.Count() - 1);
        auto* ctx = static_cast<TPLXSVCWrkCtx*>(res->Context);
        f_Waiter.UnregisterResource(res);
        ctx->SetWaiterResource(nullptr);
        ctx->SetWorker(nullptr);
        e_Service->ServQueue_WorkerMovingContext(this, receiver, ctx);
        return;
    }
    case wqc_AddOldContext: {
        auto* ctx = static_cast<TPLXSVCWrkCtx*>(aItem.Ptr);
        TWaiter2Resource* res = RegisterContext(ctx);
        const TPLXSVCWorkerExecResult r = ctx->vExecParameters(f_Par);
        if (r == wer_OK) {
            f_Waiter.SetWaitMode(res, f_Par.sp_WaitFlags);
            return;
        }
        // A failed resume leaves the context registered with a nonzero waiter half, so the next
        // ProcessContextEventsAndTime serves it through ServeContext with no socket events.
        ctx->IntrFlags().SetWaiterFlag(1);
        if (r == wer_Timeout) {
            ctx->vSetDisconnectCauseOnTimeout();
        } else if (r == wer_OutOfMemory) {
            ctx->DisconnectCauseW(fsdc_ServOutOfMemory);
        } else if (r == wer_Error) {
            ctx->DisconnectCauseW(fsdc_ServInternalError);
        }
        return;
    }
    default:
        LogError("QUEUE: Unknown command");
        return;
    }
}

// --- serving contexts ------------------------------------------------------

void TPLXSVCWorker::ServeContext(TWaiter2Resource* aResource, std::uint8_t aEvents) {
    // Slots already marked for deletion are not served again.
    if (aResource->wtr_BadMarker != 0) {
        return;
    }
    TPLXSVCWrkCtx* ctx = ContextOf(aResource);
    f_Par.sp_WaiterEvents = aEvents;
    // Only the low seven bits count, e.g. 0x82 is treated as wer_EOF.
    switch (ctx->vExecStep(f_Par) & 0x7F) {
    case wer_OK:
        // The wait mode is changed only when the session asked for other flags.
        if (f_Par.sp_WaitFlags != aResource->wtr_LastWaiterFlags) {
            f_Waiter.SetWaitMode(aResource, f_Par.sp_WaitFlags);
        }
        break;
    case wer_Extra:
        // No wait-mode change; the wait loop ends after this wait.
        f_ExtraLoop = true;
        break;
    case wer_EOF:
        PutToDelArray(aResource);
        break;
    case wer_Timeout:
        PutToDelArray(aResource);
        // The slot is only marked here; the cause is set before ProcessDelArray stops it.
        ctx->vSetDisconnectCauseOnTimeout();
        break;
    case wer_OutOfMemory:
        PutToDelArray(aResource);
        ctx->DisconnectCauseW(fsdc_ServOutOfMemory);
        break;
    default:
        PutToDelArray(aResource);
        ctx->DisconnectCauseW(fsdc_ServInternalError);
        break;
    }
}

bool TPLXSVCWorker::SecondElapsed() {
    // The mark advances by exactly one grid step, not to now, so lost seconds are caught up one
    // per call: with the mark at 5000 and the tick at 7300 two calls return true (mark 6000, then
    // 7000) and the third false.
    if (TickElapsed(f_Par.sp_CheckTick, f_LastCheckTimeout) < kTimeoutGridTicks) {
        return false;
    }
    f_LastCheckTimeout += kTimeoutGridTicks;
    return true;
}

void TPLXSVCWorker::ProcessContextEventsAndTime() {
    try {
        f_Par.sp_CheckTick = plxGetTick32();
        const bool second = SecondElapsed();
        // Priority contexts are handled in the first round, the others in the second.
        for (int loop = 0; loop < 2; ++loop) {
            const bool wantPriority = loop == 0;
            for (int i = f_Waiter.Count() - 1; i >= 0; --i) {
                TWaiter2Resource* res = f_Waiter.GetResource(i);
                if (res->wtr_BadMarker != 0) {
                    continue;
                }
                TPLXSVCWrkCtx* ctx = ContextOf(res);
                if (IsPriorityContext(ctx) != wantPriority) {
                    continue;
                }
                // Any bit of the signal word, the waiter half included, gets the context served; a
                // served context skips the time-out check in this pass.
                if (ctx->IntrFlags().Whole() != 0) {
                    ServeContext(res, 0);
                    continue;
                }
                // Time-outs are asked only once a grid second has passed.
                if (second && ctx->vExecTimeout(f_Par)) {
                    ctx->vSetDisconnectCauseOnTimeout();
                    PutToDelArray(res);
                }
            }
        }
    } catch (const std::exception& e) {
        Rethrow("TPLXSVCWorker._trProcessContextEventsAndTime: ", e);
    }
}

void TPLXSVCWorker::ProcessContextTime() {
    try {
        f_Par.sp_CheckTick = plxGetTick32();
        // Between two grid seconds this returns at once, so calling it after every served socket
        // stays cheap.
        if (!SecondElapsed()) {
            return;
        }
        for (int i = f_Waiter.Count() - 1; i >= 0; --i) {
            TWaiter2Resource* res = f_Waiter.GetResource(i);
            if (res->wtr_BadMarker != 0) {
                continue;
            }
            TPLXSVCWrkCtx* ctx = ContextOf(res);
            if (ctx->vExecTimeout(f_Par)) {
                ctx->vSetDisconnectCauseOnTimeout();
                PutToDelArray(res);
            }
        }
    } catch (const std::exception& e) {
        Rethrow("TPLXSVCWorker._trProcessContextTime: ", e);
    }
}

void TPLXSVCWorker::WaiterStartHandler(TWaiter2HandlerParams* aParams) {
    auto* self = static_cast<TPLXSVCWorker*>(aParams->w2hp_WaiterContext);
    if (self == nullptr) {
        throw std::runtime_error("WorkerWaiterStartHandler: StartHandler worker in null");
    }
    // The tick is refreshed before the handler passes of each wait.
    self->f_Par.sp_CheckTick = plxGetTick32();
}

void TPLXSVCWorker::WaiterIterHandler(TWaiter2HandlerParams* aParams) {
    auto* self = static_cast<TPLXSVCWorker*>(aParams->w2hp_WaiterContext);
    try {
        if (self == nullptr) {
            throw std::runtime_error("IterHandler worker in null");
        }
        TWaiter2Resource* res = aParams->w2hp_Resource;
        if (res == nullptr || res->wtr_BadMarker != 0) {
            return;
        }
        const TPLXSVCWrkCtx* ctx = ContextOf(res);
        // Newer-list-format clients in pass 1, everything else in pass 0, so
        // each ready context is served exactly once per wait.
        const int wantedPass = IsPriorityContext(ctx) ? 1 : 0;
        // Each ready context is served in just one of the two passes.
        if (aParams->w2hp_PassNumber != wantedPass) {
            return;
        }
        self->ServeContext(res, aParams->w2hp_EventFlags);
    } catch (const std::exception& e) {
        Rethrow("WorkerWaiterIterHandler: ", e);
    }
}

// --- deletion --------------------------------------------------------------

void TPLXSVCWorker::PutToDelArray(TWaiter2Resource* aResource) {
    // The marker makes a second mark of the same slot a no-op.
    if (aResource->wtr_BadMarker != 0) {
        return;
    }
    aResource->wtr_BadMarker = 1;
    f_ResourcesToDelete[static_cast<size_t>(f_ToDelCount++)] = aResource;
}

void TPLXSVCWorker::ProcessDelArray() {
    // The count is reset before stopping, so a throw leaves no stale entries behind.
    const int n = f_ToDelCount;
    f_ToDelCount = 0;
    // Each entry on its own: one that fails must not leave the others marked
    // for deletion but never stopped.
    std::string firstError;
    for (int i = n - 1; i >= 0; --i) {
        TWaiter2Resource* res = f_ResourcesToDelete[static_cast<size_t>(i)];
        f_ResourcesToDelete[static_cast<size_t>(i)] = nullptr;
        try {
            StopResource(res, std::nullopt);
            // Each stopped slot is reported free to the service.
            e_Service->ServQueue_WorkerFreeSlot(this);
        } catch (const std::exception& e) {
            if (firstError.empty()) {
                firstError = e.what();
            }
        }
    }
    if (!firstError.empty()) {
        throw std::runtime_error("TPLXSVCWorker._trProcessDelArray: " + firstError);
    }
}

} // namespace plx
