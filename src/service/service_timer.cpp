// The service's timer pass (timer thread): the 100 ms heartbeat, the
// uptime, the server queue and the dispatch of its records to the workers,
// the networks, the command channel and the manager links; and the relay of
// a sound frame at once on a worker while the pass lock is free.
#include "service/service.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "clients/tcp_session.h"
#include "net/status_counters.h"
#include "networks/parrot.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "protocol/client_id.h"
#include "service/status_feed.h"

namespace plx {

namespace {

constexpr int kQueueBatch = 32;
constexpr TTick32 kHeartBeatTicks = 100;
// The longest the timer sleeps through grid points with nothing to do.
constexpr TTick32 kMaxIdleTicks = 500;
// Seconds between two hand-backs of the allocator's free pages.
constexpr std::uint32_t kReleaseMemorySeconds = 30;

} // namespace

// --- timer pass (timer thread) -------------------------------------------

bool TPLXService::tmInspect(const std::function<void()>& aProbe, std::uint32_t aTimeoutMs) {
    auto done = std::make_shared<TPLXEvent>();
    {
        std::lock_guard<std::mutex> lock(f_ProbesLock);
        f_Probes.push_back([aProbe, done] {
            aProbe();
            done->WakeUp();
        });
    }
    WakeTimer();
    return done->WaitFor(aTimeoutMs);
}

void TPLXService::tm_Pinger() {
    std::lock_guard<std::mutex> passLock(f_tmPassLock);
    const TPassHolder holder;
    f_TimerIdle.store(false);
    const auto passStart = std::chrono::steady_clock::now();
    std::vector<std::function<void()>> probes;
    {
        std::lock_guard<std::mutex> lock(f_ProbesLock);
        probes.swap(f_Probes);
    }
    for (auto& probe : probes) {
        probe();
    }
    do {
        tmServResults = f_tmCarriedResults & ~tmr_RunAgain;
        f_tmCarriedResults = 0;
        tmServTick = plxGetTick32();
        const TTick32 elapsed = TickElapsed(tmServTick, f_ServLastHeartBeatTick);
        if (elapsed >= kHeartBeatTicks) {
            const TTick32 n = elapsed / kHeartBeatTicks;
            f_ServLastHeartBeatTick += n * kHeartBeatTicks;
            f_ServUptimeHeartBeats += static_cast<std::int32_t>(n);
            while (f_ServUptimeHeartBeats > 9) {
                f_ServUptimeHeartBeats -= 10;
                const std::uint32_t uptime = f_ServUptime.fetch_add(1) + 1;
                f_Moves.tmSecondTick();
                if (uptime % kReleaseMemorySeconds == 0)
                    plxReleaseFreeMemory();
            }
            tmNetworksPrevHeartBeat();
        }
        if (f_ServQueue.Count() > 0) {
            try {
                tmProcessServQueue();
            } catch (const std::exception& e) {
                throw std::runtime_error(std::string("TPLXService.Pinger: Server queue: ") +
                                         e.what());
            }
        }
        tmNetworksHeartBeat();
        tmQueueSaves();
        f_Workers.tmDeliverWakeUps();
    } while ((tmServResults & tmr_RunAgain) != 0);
    f_StatusBoard->tmPass(tmServTick, [&](std::int64_t aNowUnixMs) {
        TPLXStatusLive live{f_ServUptime.load(), f_Admission.Count(),
                            static_cast<std::uint32_t>(f_SysMans->tmOnlineMask()),
                            f_Listener->BindingsNotListening(),
                            f_Listener->ConnectionsRefusedExhausted()};
        TPLXListenCounts listen;
        if (f_ListenHub) {
            listen = f_ListenHub->Counts();
            live.ListenEnabled = true;
            live.Listeners = static_cast<std::int32_t>(listen.Listeners);
            live.MaxListeners = static_cast<std::int32_t>(f_ListenHub->MaxListeners());
        }
        auto snap = tmBuildStatusSnapshot(f_StatusBoard->Server(), f_Networks.All(), live,
                                          tmServTick, aNowUnixMs, &f_ServerLastHeard);
        for (TPLXStatusNetwork& n : snap->Networks) {
            for (const TPLXListenNetworkCount& c : listen.PerNetwork) {
                if (c.Name == n.Name) {
                    n.Listenable = c.Listenable;
                    n.Listeners = static_cast<std::int32_t>(c.Listeners);
                }
            }
        }
        return snap;
    });
    PLXCountTimerPass(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - passStart)
                                       .count()));
    if (TPLXServiceStateSink* sink = e_StateSink.load()) {
        sink->tmServiceTimerPass(tmServTick);
    }
    tmPlanIdle();
}

// Most 100 ms points find nothing to do: the networks ping every 500 ms (each
// in its own slot), and records, probes and wake-up requests wake the timer
// anyway. The timer may then sleep to the next point at which a network
// pings, at most kMaxIdleTicks, unless something waits that runs on the
// grid: a record, a network's command, a speech pause, a parrot that waits
// or plays, a temporary move, a flush, a status demand.
void TPLXService::tmPlanIdle() {
    if (f_ServQueue.Count() > 0 || f_tmCarriedResults != 0 || f_Moves.TempMovedCount() > 0 ||
        !f_tmFlushers.empty() || f_StatusBoard->tmDemanded(tmServTick))
        return;
    {
        std::lock_guard<std::mutex> lock(f_ProbesLock);
        if (!f_Probes.empty())
            return;
    }
    TTick32 until = tmServTick + kMaxIdleTicks;
    for (const TPLXServNetwork* net : f_Networks.All()) {
        if (!net->IdleUntilPing())
            return;
        const TTick32 ping = net->NextPingTick();
        if (static_cast<std::int32_t>(ping - until) < 0)
            until = ping;
    }
    // From here on a raised wake-up flag wakes the timer; those raised before
    // are delivered now.
    f_TimerIdle.store(true);
    f_Workers.tmDeliverWakeUps();
    std::lock_guard<std::mutex> lock(f_TimerLock);
    if (f_Timer)
        f_Timer->IdleUntil(until);
}

void TPLXService::WorkerWakeUpRequested() {
    // A worker relaying a frame at once delivers the requests itself.
    if (f_TimerIdle.load() && !TPassHolder::Active())
        WakeTimer();
}

namespace {
thread_local bool tl_HoldsPassLock = false;
} // namespace

TPLXService::TPassHolder::TPassHolder() {
    tl_HoldsPassLock = true;
}

TPLXService::TPassHolder::~TPassHolder() {
    tl_HoldsPassLock = false;
}

bool TPLXService::TPassHolder::Active() {
    return tl_HoldsPassLock;
}

bool TPLXService::ServRelayNow(std::unique_ptr<TPLXSVCNetQueueRecord>& aRecord) {
    if (aRecord->nqr_Cmd != snc_TxSoundLong && aRecord->nqr_Cmd != snc_TxSoundShort)
        return false;
    // A pass in progress may hold this client's earlier records: the frame
    // then goes behind them through the queue, as does a frame that finds
    // anything queued. So a client's records keep their order.
    // The parrot produces its frames inside the pass, on the thread that holds
    // the lock: they are queued for the next pass, as they always were.
    if (TPassHolder::Active())
        return false;
    std::unique_lock<std::mutex> passLock(f_tmPassLock, std::try_to_lock);
    if (!passLock.owns_lock() || !f_RelayNowOpen || f_ServQueue.Count() > 0)
        return false;
    const TPassHolder holder;
    auto* ctx = static_cast<TPLXSVCContext*>(aRecord->nqr_Context);
    if (ctx == nullptr || ctx->Network() == nullptr)
        return false;
    tmServTick = plxGetTick32();
    tmServResults = 0;
    try {
        if (!ctx->Network()->NetExecuteNow(aRecord))
            return false;
    } catch (const std::exception& e) {
        Fifo(std::string("ERROR: TPLXServNetwork.NetHeartBeat: ") + e.what());
    }
    // What the command asked of the service's pass is done by the next one.
    if (tmServResults != 0) {
        f_tmCarriedResults |= tmServResults;
        WakeTimer();
    }
    f_Workers.tmDeliverWakeUps();
    return true;
}

void TPLXService::CloseRelayNow() {
    std::lock_guard<std::mutex> passLock(f_tmPassLock);
    f_RelayNowOpen = false;
}

void TPLXService::tmProcessServQueue() {
    auto batch = f_ServQueue.PullBatch(kQueueBatch);
    tmServResults |= tmr_ServQueueProcessed;
    // Every push wakes the timer, but wake-ups that arrive together merge
    // into one; a queue left non-empty by this batch gets another pass at
    // once instead of waiting for the next 100 ms step.
    if (f_ServQueue.Count() > 0) {
        tmServResults |= tmr_RunAgain;
    }
    // A handler that fails ends this batch; the records not yet handled are
    // still executed, each on its own, so that no connection is leaked.
    std::string firstError;
    for (auto& rec : batch) {
        try {
            tmHandleRecord(rec);
        } catch (const std::exception& e) {
            if (firstError.empty()) {
                firstError = e.what();
            }
        }
    }
    if (!firstError.empty()) {
        throw std::runtime_error(firstError);
    }
}

void TPLXService::tmHandleRecord(std::unique_ptr<TPLXSVCNetQueueRecord>& aRec) {
    TPLXSVCNetQueueRecord& rec = *aRec;
    switch (rec.nqr_Cmd) {
    case snc_ServConnectClient:
        tmConnectClient(rec);
        return;
    case snc_ServConnectCommand:
        tmConnectCommand(rec);
        return;
    case snc_HandshakeClient:
        if (tmHandshakeClient(rec)) {
            tmRouteToNetwork(aRec);
        }
        return;
    case snc_HandshakeError:
        tmHandshakeError(rec);
        return;
    case snc_ClientDisconnected:
        tmClientDisconnected(aRec);
        return;
    case snc_ServWorkerStartHot:
        f_Workers.tmStartHot();
        return;
    case snc_ServWorkerFreeSlot:
        f_Workers.tmFreeSlot(static_cast<TPLXSVCWorker*>(rec.nqr_SenderObj));
        return;
    case snc_ServWorkerMoveReject:
        f_Workers.tmMoveRejected(rec.nqr_ReceiverObj);
        return;
    case snc_ServWorkerMovingContext:
        f_Workers.tmMovingContext(rec.nqr_SenderObj, rec.nqr_ReceiverObj, rec.nqr_Context);
        return;
    case snc_ServWorkerIdle:
        f_Workers.tmIdle(static_cast<TPLXSVCWorker*>(rec.nqr_SenderObj));
        return;
    case snc_ServWorkerTerminated:
        f_Workers.tmTerminated(static_cast<TPLXSVCWorker*>(rec.nqr_SenderObj));
        return;
    case snc_ServStopDisconnectAll:
        tmStopDisconnectAll();
        return;
    case snc_ServAbortAllWorkers:
        f_Workers.tmAbortAll();
        return;
    case snc_ContextMoveClient:
        f_Moves.tmContextMoveClient(rec, f_Networks.All());
        return;
    case snc_MoveClientAutoBack:
        f_Moves.tmMoveClientAutoBack(rec);
        return;
    case snc_ManagerOnline:
    case snc_ManagerOffline:
        tmManagerActive(rec.nqr_DataI0, rec.nqr_Cmd == snc_ManagerOnline);
        return;
    case snc_ManagerAnswer:
        // By the network that asked: the client may be gone by now.
        tmRouteToReceiver(aRec);
        return;
    case snc_FastOn:
    case snc_FastOff:
        for (TPLXServNetwork* net : f_Networks.All()) {
            rec.nqr_Cmd == snc_FastOn ? net->NetQueue_FastOn() : net->NetQueue_FastOff();
        }
        return;
    case snc_ChannelMute:
    case snc_ChannelBlock:
    case snc_ChannelAdmin:
    case snc_ChannelRight:
    case snc_ChannelRightMark:
    case snc_ChannelRightNoticeSet:
    case snc_ChannelConnectListedOnly:
    case snc_ChannelTalkMarkedOnly:
        tmRouteToReceiver(aRec);
        return;
    case snc_UpdateAdminsList:
    case snc_UpdateMutesList:
    case snc_UpdateBlocksList:
    case snc_UpdateRightsList:
    case snc_UpdateModesList:
    case snc_UpdateNoticesList:
        tmUpdateLists(rec);
        return;
    case snc_AdminsListChanged:
    case snc_MutesListChanged:
    case snc_BlocksListChanged:
    case snc_RightsListChanged:
    case snc_ModesListChanged:
    case snc_NoticesListChanged:
    case snc_OwnerInfoChanged:
        tmServResults |= tmListChangedBit(rec.nqr_Cmd);
        return;
    default:
        if (tmHandleChannelRecord(aRec)) {
            return;
        }
        // Everything else concerns a client and goes to its network.
        if (!tmRouteToNetwork(aRec)) {
            Fifo("ERROR: Server queue: no network for command " + std::to_string(rec.nqr_Cmd));
        }
        return;
    }
}

void TPLXService::tmManagerActive(int aIndex, bool aOnline) {
    if (!f_SysMans->tmSetOnline(aIndex, aOnline))
        return;
    f_Networks.tmSetManagersOnline(f_SysMans->tmOnlineMask());
    for (TPLXServNetwork* net : f_Networks.All())
        aOnline ? net->NetQueue_ManagerOnline(aIndex) : net->NetQueue_ManagerOffline(aIndex);
}

} // namespace plx
