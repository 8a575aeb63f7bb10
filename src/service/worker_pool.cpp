// The worker pool (see worker_pool.h for the thread contract).
#include "service/worker_pool.h"

#include <stdexcept>

namespace plx {

TPLXWorkerPool::TPLXWorkerPool(TPLXSVCWorkerHost* aHost, TOptions aOptions,
                               std::function<void(std::string_view)> aLog)
    : e_Host(aHost), f_Options(aOptions), f_Log(std::move(aLog)) {}

TPLXSVCWorker* TPLXWorkerPool::tmForNewContext(TSocketHandle aSocket, const std::string& aPeer) {
    try {
        return &tmWithFreeSlot();
    } catch (const std::exception& e) {
        TSocketHandle s = aSocket;
        sockets::Close(s);
        f_Log("ERROR: " + aPeer + " refused: no worker: " + e.what());
        return nullptr;
    }
}

TPLXSVCWorker& TPLXWorkerPool::tmWithFreeSlot() {
    for (auto& w : f_Workers) {
        // A worker retired for idleness stays listed until it reports its
        // end, with all its slots free; it must not be given a context,
        // which its ended thread would never serve.
        if (w->wrkFreeCount > 0 && !w->IsTerminated()) {
            return *w;
        }
    }
    // May raise when the process is out of descriptors or threads; nothing
    // has changed then.
    auto worker = std::make_unique<TPLXSVCWorker>(e_Host, f_Options.ClientsPerThread,
                                                  f_Options.ThreadCacheTime);
    f_Workers.push_back(std::move(worker));
    tmRenumber();
    return *f_Workers.back();
}

void TPLXWorkerPool::tmAssign(TPLXSVCWorker& aWorker, TPLXSVCWrkCtx* aContext, bool aMoved) {
    aWorker.wrkFreeCount -= 1;
    if (aMoved) {
        aWorker.WorkQueue_AddOldContext(aContext);
        return;
    }
    aWorker.WorkQueue_AddNewContext(aContext);
}

void TPLXWorkerPool::tmStartHot() {
    if (!f_Options.KeepHotThread || !f_Workers.empty())
        return;
    f_Workers.push_back(std::make_unique<TPLXSVCWorker>(e_Host, f_Options.ClientsPerThread,
                                                        f_Options.ThreadCacheTime));
    tmRenumber();
}

void TPLXWorkerPool::tmRenumber() {
    for (size_t i = 0; i < f_Workers.size(); ++i) {
        f_Workers[i]->SetServiceIndex(static_cast<std::int32_t>(i));
    }
    f_Count.store(static_cast<std::int32_t>(f_Workers.size()));
}

TPLXSVCWorker* TPLXWorkerPool::tmFind(void* aWorker) const {
    for (const auto& w : f_Workers) {
        if (w.get() == aWorker) {
            return w.get();
        }
    }
    return nullptr;
}

void TPLXWorkerPool::tmFreeSlot(TPLXSVCWorker* aWorker) {
    TPLXSVCWorker* w = tmFind(aWorker);
    if (w == nullptr) {
        return;
    }
    w->wrkFreeCount += 1;
    const std::int32_t idx = w->ServiceIndex();
    for (std::int32_t i = static_cast<std::int32_t>(f_Workers.size()) - 1; i > idx; --i) {
        TPLXSVCWorker* cand = f_Workers[static_cast<size_t>(i)].get();
        const std::int32_t active = cand->Capacity() - cand->wrkFreeCount - cand->wrkReservCount;
        if (active < 0) {
            throw std::runtime_error("Wrong active clients in worker");
        }
        if (active > 0) {
            w->wrkFreeCount -= 1;
            w->wrkReservCount += 1;
            cand->WorkQueue_MoveContextTo(w);
            return;
        }
    }
}

void TPLXWorkerPool::tmMoveRejected(void* aReceiver) {
    TPLXSVCWorker* w = tmFind(aReceiver);
    if (w != nullptr) {
        w->wrkReservCount -= 1;
        w->wrkFreeCount += 1;
    }
}

void TPLXWorkerPool::tmMovingContext(void* aSender, void* aReceiver, TPLXSVCWrkCtx* aContext) {
    TPLXSVCWorker* sender = tmFind(aSender);
    TPLXSVCWorker* receiver = tmFind(aReceiver);
    if (sender != nullptr) {
        sender->wrkFreeCount += 1;
    }
    if (receiver != nullptr) {
        receiver->wrkReservCount -= 1;
        receiver->WorkQueue_AddOldContext(aContext);
        return;
    }
    // The receiver is gone (it cannot retire while it holds a reserved
    // slot, so this is a safety net): the context must not be left without
    // a worker.
    tmPlace(aContext, true);
}

void TPLXWorkerPool::tmIdle(TPLXSVCWorker* aWorker) {
    TPLXSVCWorker* w = tmFind(aWorker);
    if (w == nullptr || w->wrkFreeCount != w->Capacity() || w->wrkReservCount != 0) {
        return;
    }
    if (f_Options.KeepHotThread) {
        // Workers already told to end still sit in the list until they report;
        // they must not count as the one that stays hot.
        std::size_t alive = 0;
        for (const auto& other : f_Workers) {
            alive += other->IsTerminated() ? 0 : 1;
        }
        if (alive <= 1) {
            return;
        }
    }
    w->WorkerForceAbortThread();
}

void TPLXWorkerPool::tmTerminated(TPLXSVCWorker* aWorker) {
    for (auto it = f_Workers.begin(); it != f_Workers.end(); ++it) {
        if (it->get() == aWorker) {
            std::unique_ptr<TPLXSVCWorker> dying = std::move(*it);
            f_Workers.erase(it);
            tmRenumber();
            dying.reset(); // joins the finished thread
            return;
        }
    }
}

void TPLXWorkerPool::tmAbortAll() {
    for (auto it = f_Workers.rbegin(); it != f_Workers.rend(); ++it) {
        (*it)->WorkerForceAbortThread();
    }
}

void TPLXWorkerPool::tmDeliverWakeUps() {
    for (auto it = f_Workers.rbegin(); it != f_Workers.rend(); ++it) {
        // A plain load first: most flags are down, and the exchange would
        // claim each worker's cache line on every pass and every relayed frame.
        if ((*it)->WorkerWakeUpFlag.load() && (*it)->WorkerWakeUpFlag.exchange(false)) {
            (*it)->WorkerWakeUp();
        }
    }
}

std::vector<std::int32_t> TPLXWorkerPool::tmLoads() const {
    std::vector<std::int32_t> loads;
    for (const auto& w : f_Workers) {
        loads.push_back(w->Capacity() - w->wrkFreeCount - w->wrkReservCount);
    }
    return loads;
}

TPLXSVCWorker* TPLXWorkerPool::tmAt(std::size_t aIndex) const {
    return aIndex < f_Workers.size() ? f_Workers[aIndex].get() : nullptr;
}

void TPLXWorkerPool::Clear() {
    f_Workers.clear();
    f_Count.store(0);
}

} // namespace plx
