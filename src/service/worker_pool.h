// The worker pool: the worker threads that drive the client and command
// sessions, each up to its capacity of contexts through one waiter. A new
// context goes to the first worker with a free slot, a new worker is made
// when none has one; a slot freed early in the list pulls a context from a
// later worker so that idle workers at the end can retire.
//
// Thread contract: the list and every worker's slot counters (free,
// reserved) belong to the service's timer thread (`tm` methods), or to
// whoever stands in for it (see TPLXService). Count() may be read from any
// thread. Clear() runs on the service thread once the timer is gone: it
// stops and joins every worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/worker.h"
#include "platform/sockets.h"

namespace plx {

class TPLXWorkerPool {
public:
    struct TOptions {
        std::int32_t ClientsPerThread = 63;
        std::int32_t ThreadCacheTime = 0; // seconds a worker stays idle before it retires
        bool KeepHotThread = false;       // one worker always stays
    };

    // aHost hears of the workers' events (not owned); aLog takes log lines.
    TPLXWorkerPool(TPLXSVCWorkerHost* aHost, TOptions aOptions,
                   std::function<void(std::string_view)> aLog);
    TPLXWorkerPool(const TPLXWorkerPool&) = delete;
    TPLXWorkerPool& operator=(const TPLXWorkerPool&) = delete;

    // Any thread: the number of workers.
    std::int32_t Count() const { return f_Count.load(); }
    bool KeepHotThread() const { return f_Options.KeepHotThread; }

    // A worker with a free slot, created when none has one; raises when no
    // worker can be created (out of descriptors or threads).
    TPLXSVCWorker& tmWithFreeSlot();
    // The same for a connection not yet taken on: on failure the socket is
    // closed, the refusal of aPeer logged, and nullptr returned.
    TPLXSVCWorker* tmForNewContext(TSocketHandle aSocket, const std::string& aPeer);
    // Gives aContext a slot of aWorker; aMoved: the context was already
    // started and is resumed, not started.
    void tmAssign(TPLXSVCWorker& aWorker, TPLXSVCWrkCtx* aContext, bool aMoved);
    void tmPlace(TPLXSVCWrkCtx* aContext, bool aMoved) {
        tmAssign(tmWithFreeSlot(), aContext, aMoved);
    }
    // The hot worker at start, when one is kept and none exists yet.
    void tmStartHot();

    // The workers' events, as the server queue carries them.
    void tmFreeSlot(TPLXSVCWorker* aWorker);
    void tmMoveRejected(void* aReceiver);
    void tmMovingContext(void* aSender, void* aReceiver, TPLXSVCWrkCtx* aContext);
    void tmIdle(TPLXSVCWorker* aWorker);
    void tmTerminated(TPLXSVCWorker* aWorker);
    void tmAbortAll();
    // Delivers the wake-up requests raised on the workers (WorkerWakeUpFlag).
    void tmDeliverWakeUps();

    // Active contexts per worker, in worker order.
    std::vector<std::int32_t> tmLoads() const;
    // The worker at a list position; null past the end.
    TPLXSVCWorker* tmAt(std::size_t aIndex) const;

    // Service thread, the timer gone: stops and joins every worker.
    void Clear();

private:
    TPLXSVCWorker* tmFind(void* aWorker) const;
    void tmRenumber();

    TPLXSVCWorkerHost* e_Host;
    const TOptions f_Options;
    std::function<void(std::string_view)> f_Log;
    std::vector<std::unique_ptr<TPLXSVCWorker>> f_Workers;
    std::atomic<std::int32_t> f_Count{0};
};

} // namespace plx
