// The service object: construction, the service thread and its main queue,
// the server-queue producers and the timer pass with the connection and
// worker bookkeeping.
#include "service/service.h"
#include "service/status_feed.h"

#include "service/data_lists.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "clients/tcp_session.h"
#include "net/status_counters.h"
#include "networks/parrot.h"
#include "platform/event.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "protocol/client_id.h"

namespace plx {

namespace {

constexpr int kQueueBatch = 32;
constexpr TTick32 kHeartBeatTicks = 100;
// A data file whose save failed is written again this often while nothing
// else happens (and at once after any other save works).
constexpr TTick32 kSaveRetryMs = 30000;
// Seconds between two hand-backs of the allocator's free pages.
constexpr std::uint32_t kReleaseMemorySeconds = 30;

std::unique_ptr<TPLXSVCNetQueueRecord> MakeRecord(TPLXServNetworkCommand aCmd) {
    auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
    rec->nqr_Cmd = aCmd;
    return rec;
}

// "address:port", IPv6 addresses in brackets.
std::string JoinAddressPort(const std::string& aAddress, int aPort) {
    return TPLXSVCWrkCtx::MakePeerName(aAddress, std::to_string(aPort));
}

} // namespace

// --- construction --------------------------------------------------------

TPLXService::TPLXService(std::string aConfigFileName, const TPLXServiceConfig& aConfig)
    : f_DiskConfigFileName(std::move(aConfigFileName)) {
    f_ServerExeDir = plxExecutableDir();
    f_LogClientLevel.store(aConfig.SystemLogClientLevel);
    f_KeepHotThread = aConfig.KeepHotThread;
    f_ThreadCacheTime = aConfig.ThreadCacheTime;
    f_ClientsPerThread = aConfig.ClientsPerThread;
    MaxTotalConnections = aConfig.ServMaxTotalConnections;
    ServMaxConnectionsPerAddress = aConfig.ServMaxConnectionsPerAddress;
    f_ServMaxWaitConnections = aConfig.ServMaxWaitConnections;
    f_ClientHandshakeTimeoutTicks = static_cast<TTick32>(aConfig.ClientHandshakeTimeout) * 1000u;
    f_ClientActivityTimeout = aConfig.ClientActivityTimeout;
    f_ClientActivityTimeoutTicks = static_cast<TTick32>(aConfig.ClientActivityTimeout) * 1000u;
    f_LogReopenLog = aConfig.cfg_SystemLogReopenLog;
    ApplyCommandConfig(aConfig);

    ApplyNetworkConfig(aConfig);
    f_StatusBoard = std::make_shared<TPLXStatusBoard>(PLXStatusServerInfo(aConfig));

    f_ServLastHeartBeatTick = plxGetTick32();
    f_Pid = plxProcessId();
    f_RereadCompareAttr = aConfig.cfg_SystemRereadCompareAttr;
    f_DataLists = std::make_unique<TPLXSVCDataLists>(
        DataListsConfig(aConfig), [this](std::string_view aLine) { Fifo(aLine); });

    f_Listener = std::make_unique<TPLXSVCListenerSNPS>(this, f_ServMaxWaitConnections);
    f_Listener->OnAllListening = [this] {
        if (TPLXServiceStateSink* sink = e_StateSink.load()) {
            sink->ServiceListening();
        }
    };
    f_SysMans = std::make_unique<TPLXSysManLinks>(
        aConfig.ManagerParams,
        TPLXSysManLinks::TOptions{f_ServerExeDir, aConfig.ServParams.ssp_LogExec, f_Pid, true},
        [this](std::string_view aLine) { Fifo(aLine); },
        [this](std::unique_ptr<TPLXSVCNetQueueRecord> aRec) { ServQueuePush(std::move(aRec)); });

    f_Timer = std::make_unique<TPLXTimer>(
        [this] { tm_Pinger(); },
        [this](const std::string& aText) { Fifo("ERROR: Timer: " + aText); });
    f_Thread = std::thread([this] { Execute(); });
    while (!f_Timer->ThreadIsRunning()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TPLXService::~TPLXService() {
    JoinServiceThread();
    f_SysMans.reset();
    CloseRelayNow();
    tmTakeTimer().reset();
    f_Listener.reset();
    f_Nets.clear();
    GLNetworks.reset();
    f_tmWorkers.clear();
    f_UndefinedContexts.clear();
    f_CommandSessions.clear();
}

// --- lifecycle -----------------------------------------------------------

void TPLXService::JoinServiceThread() {
    ServiceAbortThread("Destroy");
    if (f_Thread.joinable()) {
        f_Thread.join();
    }
}

void TPLXService::WakeService() {
    f_Waiter.SetInterrupt();
}

void TPLXService::MainQueuePush(std::uint8_t aCmd) {
    auto rec = std::make_unique<TPLXSVCMainQueueRec>();
    rec->fsmqr_Cmd = aCmd;
    f_MainQueue.Push(std::move(rec));
    WakeService();
}

void TPLXService::ReleaseServiceThread() {
    f_Released.store(true);
    f_Release.WakeUp();
}

void TPLXService::StartService() {
    MainQueuePush(fsmqc_ServiceStart);
    ReleaseServiceThread();
}

void TPLXService::StopService() {
    MainQueuePush(fsmqc_ServiceStop);
}

void TPLXService::ServiceAbortThread(std::string_view aAbortMessage) {
    bool expected = false;
    if (f_AbortCommand.compare_exchange_strong(expected, true)) {
        f_AbortMessageText = std::string(aAbortMessage);
        if (TPLXServiceStateSink* sink = e_StateSink.load()) {
            sink->ServiceAborting();
        }
        MainQueuePush(fsmqc_ServiceAbort);
    }
    ReleaseServiceThread();
}

void TPLXService::SignalReopenLogFile(std::string_view aReason) {
    if (f_Terminated.load()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(f_ReopenWaitersLock);
        f_ReopenReason = aReason;
    }
    MainQueuePush(fsmqc_ReopenLog);
}

std::string TPLXService::TakeReopenReason() {
    std::lock_guard<std::mutex> lock(f_ReopenWaitersLock);
    return std::exchange(f_ReopenReason, {});
}

void TPLXService::ReopenLogDone(bool aReopened) {
    std::vector<TPLXSVCGlobalKey> waiters;
    {
        std::lock_guard<std::mutex> lock(f_ReopenWaitersLock);
        waiters.swap(f_ReopenWaiters);
    }
    for (const TPLXSVCGlobalKey key : waiters)
        ServQueue_ChannelAnswerText(key, aReopened ? "+OK\r\n" : "-ERROR\r\n");
}

bool TPLXService::WaitServiceThread(std::uint32_t aTimeoutMs) {
    const TTick32 start = plxGetTick32();
    while (!f_ServiceThreadDone.load()) {
        if (TickElapsed(plxGetTick32(), start) >= aTimeoutMs) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void TPLXService::AddPortForAny(const std::string& aBindingName, const std::string& aPort,
                                TSynapseListenerIPVersions aIPVersions, bool aCommand) {
    f_Listener->AddPortForAny(aBindingName, aPort, aIPVersions,
                              aCommand ? &f_CommandAccept : &f_ClientAccept);
}

void TPLXService::AddPortForLocalhost(const std::string& aBindingName, const std::string& aPort,
                                      TSynapseListenerIPVersions aIPVersions, bool aCommand) {
    f_Listener->AddPortForLocalhost(aBindingName, aPort, aIPVersions,
                                    aCommand ? &f_CommandAccept : &f_ClientAccept);
}

void TPLXService::OpenListeningPorts() {
    f_Listener->OpenBindingsNow();
}

void TPLXService::AddBinding(const std::string& aBindingName, const std::string& aAddress,
                             const std::string& aPort, bool aCommand) {
    const bool ip6 = aAddress.find(':') != std::string::npos;
    f_Listener->AddBinding2(aBindingName, aAddress, aPort, ip6, ip6,
                            aCommand ? &f_CommandAccept : &f_ClientAccept);
}

// --- log -----------------------------------------------------------------

void TPLXService::Fifo(std::string_view aText) {
    f_Fifo.PushData(std::string(aText));
    WakeService();
}

bool TPLXService::GetFifo(std::string& aText) {
    return f_Fifo.PullData(aText);
}

std::uint32_t TPLXService::GetNextUniqCounter() {
    // 0 means "no session" in records; the counter skips it when it wraps.
    if (++f_UniqCounter == 0)
        ++f_UniqCounter;
    return f_UniqCounter;
}

void TPLXService::ContextInfo(TPLXSVCWrkCtx* aContext, std::string_view aText) {
    Fifo("Context: " + aContext->f_ClientStringU + ": " + std::string(aText));
}

void TPLXService::ContextError(TPLXSVCWrkCtx* aContext, std::string_view aText) {
    Fifo("ERROR: Context: " + aContext->f_ClientStringU + ": " + std::string(aText));
}

// --- service thread ------------------------------------------------------

void TPLXService::Execute() {
    while (!f_Released.load()) {
        f_Release.WaitFor(kTickInfinite);
    }
    f_Waiter.WaitFor(kTickInfinite);
    for (;;) {
        if (f_Terminated.load() && f_Context_Count.load() < 1 &&
            f_CommandContextCount.load() == 0 && f_WorkerCount.load() == 0 &&
            f_ServQueue.Count() == 0 && f_MainQueue.Count() == 0) {
            break;
        }
        if (f_MainQueue.Count() > 0) {
            trProcessMainQueue();
        }
        if (f_Fifo.Count() > 0) {
            trDeliverFifo();
        }
        if (f_Fifo.Count() != 0 || f_MainQueue.Count() != 0) {
            continue;
        }
        if (!f_Terminated.load()) {
            // Saves that failed are tried again on their own every
            // kSaveRetryMs while nothing else happens.
            f_Waiter.WaitFor(f_trUnsaved.empty() ? kTickInfinite : kSaveRetryMs);
            if (!f_trUnsaved.empty() &&
                TickElapsed(plxGetTick32(), f_trLastSaveRetry) >= kSaveRetryMs)
                trRetryUnsaved();
            continue;
        }
        f_Waiter.WaitFor(50);
        if (f_CommandContextCount.load() == 0 && f_Context_Count.load() == 0 &&
            !f_CommandToAbortAllWorkersIsSent) {
            f_CommandToAbortAllWorkersIsSent = true;
            if (f_trEverStarted) {
                ServQueue_AbortAllWorkers();
            }
        }
    }
    f_Listener->StopThread();
    f_SysMans->EndAll(); // the links push to the timer's queue: they end first
    // Every change is on disk before the daemon says it stopped: the saves
    // that failed are tried once more, and what still fails is said.
    if (!f_trUnsaved.empty()) {
        trRetryUnsaved();
        if (!f_trUnsaved.empty())
            Fifo("ERROR: Stop: not saved (the failed saves above say why): " +
                 trUnsavedFileNames());
    }
    trDeliverFifo();
    CloseRelayNow();
    tmTakeTimer().reset();
    // The timer is gone, so this thread alone holds the workers now. A
    // connection accepted just before the listener stopped may have been
    // placed on a new worker after the loop above saw none; every worker is
    // stopped and joined here, while the service is whole and before the
    // networks its contexts point to are freed, never in a destructor that
    // the worker could still call into.
    f_tmWorkers.clear();
    f_WorkerCount.store(0);
    f_DefaultNetwork = nullptr;
    f_Nets.clear();
    if (GLNetworks) {
        GLNetworks->Clear();
    }
    trDeliverFifo();
    // Ending before the last wake-up, so that the woken deliverer knows the
    // end is near; done after it, so that nothing of this thread calls out
    // once a waiter sees it done.
    f_ServiceThreadEnding.store(true);
    if (OnFifo) {
        OnFifo();
    }
    f_ServiceThreadDone.store(true);
}

void TPLXService::trDeliverFifo() {
    if (OnFifo) {
        OnFifo();
        return;
    }
    std::string discard;
    while (f_Fifo.PullData(discard)) {
    }
}

void TPLXService::trProcessMainQueue() {
    auto batch = f_MainQueue.PullBatch(kQueueBatch);
    for (auto& rec : batch) {
        try {
            switch (rec->fsmqr_Cmd) {
            case fsmqc_ServiceStart:
                trStartService();
                break;
            case fsmqc_ServiceStop:
                trStopService();
                break;
            case fsmqc_ServiceAbort:
                trAbortService();
                break;
            case fsmqc_ReopenLog:
                if (f_LogReopenLog) {
                    Fifo("Reopen log file");
                }
                if (!OnReopenLog) {
                    if (rec->fsmqr_GlobalKey != 0)
                        ServQueue_ChannelAnswerText(rec->fsmqr_GlobalKey, "+OK\r\n");
                    break;
                }
                if (rec->fsmqr_GlobalKey != 0) {
                    std::lock_guard<std::mutex> lock(f_ReopenWaitersLock);
                    f_ReopenWaiters.push_back(rec->fsmqr_GlobalKey);
                    f_ReopenReason = "dreopenlog";
                }
                OnReopenLog();
                break;
            case fsmqc_MutesChanged:
            case fsmqc_BlocksChanged:
            case fsmqc_AdminsChanged:
            case fsmqc_ModesChanged:
            case fsmqc_RightsChanged:
            case fsmqc_NoticesChanged:
            case fsmqc_OwnerChanged:
                trSaveData(rec->fsmqr_Cmd, std::move(rec->fsmqr_Data));
                break;
            case fsmqc_FlushData:
                // Every save queued before this record has been tried.
                ServQueue_ChannelAnswerText(rec->fsmqr_GlobalKey, trFlushAnswer());
                break;
            case fsmqc_RereadAdmins:
            case fsmqc_RereadMutes:
            case fsmqc_RereadBlocks:
            case fsmqc_RereadRights:
            case fsmqc_RereadModes:
            case fsmqc_RereadNotices:
                trReread(*rec);
                break;
            case fsmqc_RereadALL:
                trRereadAll();
                break;
            default:
                Fifo("ERROR: Main thread: Unknown cmd: " + std::to_string(rec->fsmqr_Cmd));
                break;
            }
        } catch (const std::exception& e) {
            Fifo(std::string("ERROR: Main thread: ") + e.what());
        }
    }
}

void TPLXService::trStartService() {
    try {
        if (f_ServiceEnabled.exchange(true)) {
            return;
        }
        f_trEverStarted = true;
        if (f_Nets.empty()) {
            trReadNetworks();
            trDropUnusedManagers();
            trReadDataLists();
        }
        // The uptime runs from the creation of the service, also across a
        // stop and a start, so the heartbeat origin is not reset here.
        f_Timer->SetEnabled(true);
        {
            std::lock_guard<std::mutex> passLock(f_tmPassLock);
            f_RelayNowOpen = true;
        }
        if (f_KeepHotThread) {
            ServQueuePush(MakeRecord(snc_ServWorkerStartHot));
        }
        f_Listener->StartListen();
        f_SysMans->StartAll();
    } catch (const std::exception& e) {
        Fifo(std::string("ERROR: trStartService: ") + e.what());
    }
}

// A manager section is used only when some network that is not stand-alone
// has it in its ManagersMask; the links of the others are not connected
// unless a network is switched to a manager mode later.
void TPLXService::trDropUnusedManagers() {
    std::int32_t needed = 0;
    for (const TPLXServNetwork* net : f_Nets) {
        if (net->f_NetOpts.no_NetManagerMode != smm_Standalone)
            needed |= net->f_NetOpts.no_ManagersMask;
    }
    const std::int32_t unused = f_SysMans->SetNeeded(needed);
    for (int i = 0; i < 3; ++i) {
        if ((unused & (1 << i)) != 0)
            Fifo("INFO: PLX-System-Manager[" + std::to_string(i) +
                 "]: not used: no network that is not stand-alone has it in its ManagersMask");
    }
}

void TPLXService::trStopService() {
    try {
        if (!f_ServiceEnabled.exchange(false)) {
            return;
        }
        f_Listener->StopListen();
        f_SysMans->StopAll();
        ServQueue_ServerStopDisconnectAll();
    } catch (const std::exception& e) {
        Fifo(std::string("ERROR: trStopService: ") + e.what());
    }
}

void TPLXService::trAbortService() {
    try {
        trStopService();
        f_Listener->ListenerAbortThread();
    } catch (const std::exception& e) {
        Fifo(std::string("ERROR: trAbortService: ") + e.what());
    }
    f_Terminated.store(true);
}

// --- listener callback (listener thread) ---------------------------------

void TPLXService::TAcceptHandler::OnAcceptPeer(TSocketHandle aSocket,
                                               const std::string& aRemoteAddr,
                                               std::int32_t aRemotePort,
                                               const std::string& /*aLocalAddr*/,
                                               std::int32_t /*aLocalPort*/, TSockFamily aConnType,
                                               const std::string& /*aBindingName*/) {
    e_Service->OnAccept(aSocket, aRemoteAddr, aRemotePort, aConnType, f_Command);
}

void TPLXService::OnAccept(TSocketHandle aSocket, const std::string& aRemoteAddr, int aRemotePort,
                           int aConnType, bool aCommand) {
    if (!f_ServiceEnabled.load()) {
        sockets::Close(aSocket);
        return;
    }
    if (aCommand) {
        ServQueue_ConnectCommand(aSocket, aRemoteAddr, aRemotePort, aConnType);
    } else {
        ServQueue_ConnectClient(aSocket, aRemoteAddr, aRemotePort, aConnType);
    }
}

// --- server-queue producers ----------------------------------------------

void TPLXService::ServQueuePush(std::unique_ptr<TPLXSVCNetQueueRecord> aRecord, bool aWake) {
    f_ServQueue.Push(std::move(aRecord));
    if (aWake) {
        WakeTimer();
    }
}

void TPLXService::WakeTimer() {
    std::lock_guard<std::mutex> lock(f_TimerLock);
    if (f_Timer) {
        f_Timer->WakeTimer();
    }
}

std::unique_ptr<TPLXTimer> TPLXService::tmTakeTimer() {
    // Destroyed by the caller outside the lock: the timer thread it joins
    // may itself be waking the timer.
    std::lock_guard<std::mutex> lock(f_TimerLock);
    return std::move(f_Timer);
}

namespace {
std::unique_ptr<TPLXSVCNetQueueRecord> MakeAcceptRecord(TPLXServNetworkCommand aCmd,
                                                        TSocketHandle aSocket,
                                                        const std::string& aRemoteAddr,
                                                        int aRemotePort, int aConnType) {
    auto rec = MakeRecord(aCmd);
    rec->nqr_DataS1 = aRemoteAddr;
    rec->nqr_DataI0 = aSocket;
    rec->nqr_DataI1 = aRemotePort;
    rec->nqr_DataI2 = aConnType;
    return rec;
}
} // namespace

void TPLXService::ServQueue_ConnectClient(TSocketHandle aSocket, const std::string& aRemoteAddr,
                                          int aRemotePort, int aConnType) {
    ServQueuePush(
        MakeAcceptRecord(snc_ServConnectClient, aSocket, aRemoteAddr, aRemotePort, aConnType));
}

void TPLXService::ServQueue_ConnectCommand(TSocketHandle aSocket, const std::string& aRemoteAddr,
                                           int aRemotePort, int aConnType) {
    ServQueuePush(
        MakeAcceptRecord(snc_ServConnectCommand, aSocket, aRemoteAddr, aRemotePort, aConnType));
}

void TPLXService::ServQueue_DisconnectClient(TPLXSVCWrkCtx* aContext, TPLXSVCWorker* aWorker) {
    if (aContext->QueuedToDisconnect.exchange(true)) {
        Fifo("WARNING: 2nd attempt to dispose");
        return;
    }
    auto rec = MakeRecord(snc_ClientDisconnected);
    rec->nqr_Context = aContext;
    rec->nqr_SenderObj = aWorker;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_HandshakeClient(TPLXSVCWrkCtx* aContext) {
    auto rec = MakeRecord(snc_HandshakeClient);
    rec->nqr_Context = aContext;
    rec->nqr_GlobalKey = aContext->f_GlobalKey;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_WorkerFreeSlot(TPLXSVCWorker* aWorker) {
    auto rec = MakeRecord(snc_ServWorkerFreeSlot);
    rec->nqr_SenderObj = aWorker;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_WorkerMovingContext(TPLXSVCWorker* aSender, TPLXSVCWorker* aReceiver,
                                                TPLXSVCWrkCtx* aContext) {
    auto rec = MakeRecord(snc_ServWorkerMovingContext);
    rec->nqr_SenderObj = aSender;
    rec->nqr_ReceiverObj = aReceiver;
    rec->nqr_Context = aContext;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_WorkerMoveReject(TPLXSVCWorker* aReceiver) {
    auto rec = MakeRecord(snc_ServWorkerMoveReject);
    rec->nqr_ReceiverObj = aReceiver;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_WorkerIdle(TPLXSVCWorker* aWorker) {
    auto rec = MakeRecord(snc_ServWorkerIdle);
    rec->nqr_SenderObj = aWorker;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_WorkerTerminated(TPLXSVCWorker* aWorker) {
    auto rec = MakeRecord(snc_ServWorkerTerminated);
    rec->nqr_SenderObj = aWorker;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_ServerStopDisconnectAll() {
    ServQueuePush(MakeRecord(snc_ServStopDisconnectAll));
}

void TPLXService::ServQueue_AbortAllWorkers() {
    ServQueuePush(MakeRecord(snc_ServAbortAllWorkers));
}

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

TPLXSVCWorker* TPLXService::tmWorkerAt(std::size_t aIndex) const {
    return aIndex < f_tmWorkers.size() ? f_tmWorkers[aIndex].get() : nullptr;
}

std::vector<std::int32_t> TPLXService::tmWorkerLoads() const {
    std::vector<std::int32_t> loads;
    for (const auto& w : f_tmWorkers) {
        loads.push_back(w->Capacity() - w->wrkFreeCount - w->wrkReservCount);
    }
    return loads;
}

void TPLXService::tm_Pinger() {
    std::lock_guard<std::mutex> passLock(f_tmPassLock);
    const TPassHolder holder;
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
        tmDeliverWorkerWakeUps();
    } while ((tmServResults & tmr_RunAgain) != 0);
    f_StatusBoard->tmPass(tmServTick, [&](std::int64_t aNowUnixMs) {
        const TPLXStatusLive live{f_ServUptime.load(), f_Context_Count.load(),
                                  static_cast<std::uint32_t>(f_SysMans->tmOnlineMask()),
                                  f_Listener->BindingsNotListening(),
                                  f_Listener->ConnectionsRefusedExhausted()};
        return tmBuildStatusSnapshot(f_StatusBoard->Server(), f_Nets, live, tmServTick, aNowUnixMs);
    });
    PLXCountTimerPass(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - passStart)
                                       .count()));
    if (TPLXServiceStateSink* sink = e_StateSink.load()) {
        sink->tmServiceTimerPass(tmServTick);
    }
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

void TPLXService::tmDeliverWorkerWakeUps() {
    for (auto it = f_tmWorkers.rbegin(); it != f_tmWorkers.rend(); ++it) {
        if ((*it)->WorkerWakeUpFlag.exchange(false)) {
            (*it)->WorkerWakeUp();
        }
    }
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
    tmDeliverWorkerWakeUps();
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
        if (f_KeepHotThread && f_tmWorkers.empty()) {
            f_tmWorkers.push_back(
                std::make_unique<TPLXSVCWorker>(this, f_ClientsPerThread, f_ThreadCacheTime));
            tmRenumberWorkers();
        }
        return;
    case snc_ServWorkerFreeSlot:
        tmWorkerFreeSlot(static_cast<TPLXSVCWorker*>(rec.nqr_SenderObj));
        return;
    case snc_ServWorkerMoveReject: {
        TPLXSVCWorker* w = tmFindWorker(rec.nqr_ReceiverObj);
        if (w != nullptr) {
            w->wrkReservCount -= 1;
            w->wrkFreeCount += 1;
        }
        return;
    }
    case snc_ServWorkerMovingContext: {
        TPLXSVCWorker* sender = tmFindWorker(rec.nqr_SenderObj);
        TPLXSVCWorker* receiver = tmFindWorker(rec.nqr_ReceiverObj);
        if (sender != nullptr) {
            sender->wrkFreeCount += 1;
        }
        if (receiver != nullptr) {
            receiver->wrkReservCount -= 1;
            receiver->WorkQueue_AddOldContext(rec.nqr_Context);
            return;
        }
        // The receiver is gone (it cannot retire while it holds a reserved
        // slot, so this is a safety net): the context must not be left
        // without a worker.
        tmPlaceOnWorker(rec.nqr_Context, true);
        return;
    }
    case snc_ServWorkerIdle:
        tmWorkerIdle(static_cast<TPLXSVCWorker*>(rec.nqr_SenderObj));
        return;
    case snc_ServWorkerTerminated:
        tmWorkerTerminated(static_cast<TPLXSVCWorker*>(rec.nqr_SenderObj));
        return;
    case snc_ServStopDisconnectAll:
        tmStopDisconnectAll();
        return;
    case snc_ServAbortAllWorkers:
        tmAbortAllWorkers();
        return;
    case snc_ContextMoveClient:
        f_Moves.tmContextMoveClient(rec, f_Nets);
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
        for (TPLXServNetwork* net : f_Nets) {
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
    if (!f_SysMans->tmSetOnline(aIndex, aOnline) || !GLNetworks)
        return;
    GLNetworks->SetManagersEffectiveMask(f_SysMans->tmOnlineMask());
    for (TPLXServNetwork* net : f_Nets)
        aOnline ? net->NetQueue_ManagerOnline(aIndex) : net->NetQueue_ManagerOffline(aIndex);
}

void TPLXService::tmLogRefused(const std::string& aAddress, int aPort,
                               TPLXSVCDisconnectCause aCause) {
    if (PLXDisconnectRec(aCause).L > f_LogClientLevel.load()) {
        return;
    }
    Fifo("Client: " + JoinAddressPort(aAddress, aPort) + " " +
         std::string(PLXDisconnectRec(aCause).N));
}

void TPLXService::tmConnectClient(TPLXSVCNetQueueRecord& aRec) {
    PLXCountConnectionAccepted();
    const TSocketHandle sock = aRec.nqr_DataI0;
    const std::string& addr = aRec.nqr_DataS1;
    TPLXSVCDisconnectCause refuse = fsdc_DisconnectWithoutAuth;
    bool refused = false;
    if (ServMaxConnectionsPerAddress > 0) {
        auto it = f_AddressCounter.find(addr);
        if (it != f_AddressCounter.end() && it->second >= ServMaxConnectionsPerAddress) {
            refuse = fsdc_MaxConnectionPerAddress;
            refused = true;
        }
    }
    if (!refused && f_Context_Count.load() >= MaxTotalConnections) {
        refuse = fsdc_MaxTotalConnections;
        refused = true;
    }
    if (refused) {
        {
            TSocketHandle s = sock;
            sockets::Close(s);
        }
        tmLogRefused(addr, aRec.nqr_DataI1, refuse);
        PLXCountDisconnection(refuse);
        return;
    }
    // The worker first: when no thread or descriptor can be had for one, the
    // connection is refused before anything refers to it.
    TPLXSVCWorker* worker =
        tmWorkerForNewContext(sock, "Client: " + JoinAddressPort(addr, aRec.nqr_DataI1));
    if (worker == nullptr) {
        PLXCountDisconnection(fsdc_DisconnectWithoutAuth);
        return;
    }
    auto ctx =
        std::make_unique<TPLXSVCContextSNPS>(this, sock, addr, aRec.nqr_DataI1, aRec.nqr_DataI2);
    TPLXSVCWrkCtx* raw = ctx.get();
    f_UndefinedContexts.emplace(raw, std::move(ctx));
    if (ServMaxConnectionsPerAddress > 0) {
        f_AddressCounter[addr] += 1;
    }
    f_Context_Count.fetch_add(1);
    tmAssignToWorker(*worker, raw, false);
}

TPLXSVCWorker* TPLXService::tmWorkerForNewContext(TSocketHandle aSocket, const std::string& aPeer) {
    try {
        return &tmWorkerWithFreeSlot();
    } catch (const std::exception& e) {
        TSocketHandle s = aSocket;
        sockets::Close(s);
        Fifo("ERROR: " + aPeer + " refused: no worker: " + e.what());
        return nullptr;
    }
}

TPLXSVCWorker& TPLXService::tmWorkerWithFreeSlot() {
    for (auto& w : f_tmWorkers) {
        // A worker retired for idleness stays listed until it reports its
        // end, with all its slots free; it must not be given a context,
        // which its ended thread would never serve.
        if (w->wrkFreeCount > 0 && !w->IsTerminated()) {
            return *w;
        }
    }
    // May raise when the process is out of descriptors or threads; nothing
    // has changed then.
    auto worker = std::make_unique<TPLXSVCWorker>(this, f_ClientsPerThread, f_ThreadCacheTime);
    f_tmWorkers.push_back(std::move(worker));
    tmRenumberWorkers();
    return *f_tmWorkers.back();
}

void TPLXService::tmPlaceOnWorker(TPLXSVCWrkCtx* aContext, bool aMoved) {
    tmAssignToWorker(tmWorkerWithFreeSlot(), aContext, aMoved);
}

void TPLXService::tmAssignToWorker(TPLXSVCWorker& aWorker, TPLXSVCWrkCtx* aContext, bool aMoved) {
    aWorker.wrkFreeCount -= 1;
    if (aMoved) {
        aWorker.WorkQueue_AddOldContext(aContext);
        return;
    }
    aWorker.WorkQueue_AddNewContext(aContext);
}

void TPLXService::tmRenumberWorkers() {
    for (size_t i = 0; i < f_tmWorkers.size(); ++i) {
        f_tmWorkers[i]->SetServiceIndex(static_cast<std::int32_t>(i));
    }
    f_WorkerCount.store(static_cast<std::int32_t>(f_tmWorkers.size()));
}

TPLXSVCWorker* TPLXService::tmFindWorker(void* aWorker) const {
    for (const auto& w : f_tmWorkers) {
        if (w.get() == aWorker) {
            return w.get();
        }
    }
    return nullptr;
}

void TPLXService::tmWorkerFreeSlot(TPLXSVCWorker* aWorker) {
    TPLXSVCWorker* w = tmFindWorker(aWorker);
    if (w == nullptr) {
        return;
    }
    w->wrkFreeCount += 1;
    const std::int32_t idx = w->ServiceIndex();
    for (std::int32_t i = static_cast<std::int32_t>(f_tmWorkers.size()) - 1; i > idx; --i) {
        TPLXSVCWorker* cand = f_tmWorkers[static_cast<size_t>(i)].get();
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

void TPLXService::tmWorkerIdle(TPLXSVCWorker* aWorker) {
    TPLXSVCWorker* w = tmFindWorker(aWorker);
    if (w == nullptr || w->wrkFreeCount != w->Capacity() || w->wrkReservCount != 0) {
        return;
    }
    if (f_KeepHotThread) {
        // Workers already told to end still sit in the list until they report;
        // they must not count as the one that stays hot.
        std::size_t alive = 0;
        for (const auto& other : f_tmWorkers) {
            alive += other->IsTerminated() ? 0 : 1;
        }
        if (alive <= 1) {
            return;
        }
    }
    w->WorkerForceAbortThread();
}

void TPLXService::tmWorkerTerminated(TPLXSVCWorker* aWorker) {
    for (auto it = f_tmWorkers.begin(); it != f_tmWorkers.end(); ++it) {
        if (it->get() == aWorker) {
            std::unique_ptr<TPLXSVCWorker> dying = std::move(*it);
            f_tmWorkers.erase(it);
            tmRenumberWorkers();
            dying.reset(); // joins the finished thread
            return;
        }
    }
}

void TPLXService::tmStopDisconnectAll() {
    for (auto& [raw, ctx] : f_UndefinedContexts) {
        if (!raw->QueuedToDisconnect) {
            raw->ClientTerminateSignal(fsdc_ServerStopped);
        }
    }
    for (TPLXServNetwork* net : f_Nets) {
        net->NetQueue_ServerStopDisconnectAll();
    }
    tmStopCommandSessions();
}

void TPLXService::tmAbortAllWorkers() {
    for (auto it = f_tmWorkers.rbegin(); it != f_tmWorkers.rend(); ++it) {
        (*it)->WorkerForceAbortThread();
    }
}

bool TPLXService::tmHandshakeClient(TPLXSVCNetQueueRecord& aRec) {
    auto it = f_UndefinedContexts.find(aRec.nqr_Context);
    if (it == f_UndefinedContexts.end()) {
        return false; // gone before its handshake was served
    }
    auto* ctx = static_cast<TPLXSVCContext*>(aRec.nqr_Context);
    if (ctx->Network() == nullptr) {
        ctx->ClientTerminateSignal(fsdc_ServerError);
        return false;
    }
    // From here on the network owns the context and frees it.
    it->second.release();
    f_UndefinedContexts.erase(it);
    return true;
}

void TPLXService::tmHandshakeError(TPLXSVCNetQueueRecord& aRec) {
    if (f_UndefinedContexts.count(aRec.nqr_Context) == 0) {
        return;
    }
    static_cast<TPLXSVCContext*>(aRec.nqr_Context)->HandshakeError(aRec.nqr_DataS1);
}

void TPLXService::tmClientDisconnected(std::unique_ptr<TPLXSVCNetQueueRecord>& aRec) {
    TPLXSVCWrkCtx* ctx = aRec->nqr_Context;
    if (ServMaxConnectionsPerAddress > 0) {
        auto it = f_AddressCounter.find(ctx->f_Peer_Address);
        if (it == f_AddressCounter.end()) {
            throw std::runtime_error("Disconnect not found address on Address counter");
        }
        it->second -= 1;
        if (it->second < 0) {
            throw std::runtime_error("Address Counter is negative");
        }
        if (it->second == 0) {
            f_AddressCounter.erase(it);
        }
    }
    auto* client = static_cast<TPLXSVCContext*>(ctx);
    auto it = f_UndefinedContexts.find(ctx);
    TPLXSVCDisconnectCause logged = ctx->DisconnectCauseRL();
    if (it == f_UndefinedContexts.end()) {
        // A client past its handshake belongs to its network, which detaches
        // and frees it.
        f_Moves.Forget(client);
        if (tmRouteToNetwork(aRec)) {
            return;
        }
        client->call_OnError("client disconnect: not found in undefined and network not assigned");
        client->DisconnectCauseW(fsdc_ServerError);
        logged = fsdc_ServerError;
    } else {
        it->second.release();
        f_UndefinedContexts.erase(it);
    }
    if (PLXDisconnectRec(logged).L <= f_LogClientLevel.load()) {
        Fifo(client->UndefinedDisconnectLogLine());
    }
    FreeContext(client);
}

// --- networks --------------------------------------------------------------

void TPLXService::ApplyNetworkConfig(const TPLXServiceConfig& aConfig) {
    f_NetDefaults = BuildNetOptions(aConfig);
    f_DiskNetworksFileName = plxResolvePath(aConfig.cfg_NetworksFileName, f_ServerExeDir);
    f_NetworksFileRequired = aConfig.cfg_NetworksFileConfigured;
    f_DefaultNetworkName = aConfig.DefaultNetworkName;
    f_DefaultCountryUTF8 = aConfig.cfg_DefaultCountry;
    TAnsiUnicodeConverter* serverCharset = CharsetConverter(f_NetDefaults.sno_CharsetName);
    const std::u16string owner = Utf8ToUnicode(aConfig.ServParams.ServerOwnerEMail);
    f_ServerOwnerEMailHashA = MakeClientIdFromEMail(serverCharset->UnicodeToAnsi(owner));
    f_ParrotHash = PLXParrotHash();
    f_Server_Version = aConfig.ServParams.ssp_PresentServerVersion > 0
                           ? aConfig.ServParams.ssp_PresentServerVersion
                           : 2014004;
    f_CtxServerInfo.DisableDUPL = aConfig.DisableDUPL;
    f_CtxServerInfo.ServerVersion = f_Server_Version;
    f_CtxServerInfo.BackupServerAddr = aConfig.ServParams.BackupServerAddr;
    f_CtxServerInfo.BackupServerPort = aConfig.ServParams.BackupServerPort;
    f_CtxServerInfo.PresentServerAddr = aConfig.ServParams.ssp_PresentServerAddr;
    f_CtxServerInfo.PresentServerPort = aConfig.ServParams.PresentServerPort;

    GLNetworks = std::make_unique<TPLXNetworksList>(
        SharedCharsetCodeList(),
        [this](TPLXNetworksList::TPLXNetworksListOf& aList, const TPLXServNetworkRec& aRec,
               int aIndex) {
            const std::string& charset = aRec.NetworkOptions.no_NetCharsetNameUTF8.empty()
                                             ? f_NetDefaults.sno_CharsetName
                                             : aRec.NetworkOptions.no_NetCharsetNameUTF8;
            auto* net = new TPLXServNetwork(this, aRec, CharsetConverter(charset),
                                            static_cast<TPLXNetworksList*>(&aList));
            net->NetOriginalIndex = aIndex;
            net->OnNetInfo = aList.NetInfoHandler(aRec.NetworkNameUCS2);
            net->OnNetError = aList.NetErrorHandler(aRec.NetworkNameUCS2);
            return TPLXNetworksList::TNetworkPtr(net, [](TPLXServNetwork* n) { delete n; });
        },
        [](TPLXServNetwork& aNet, const TPLXEffectiveManagers& aEm) {
            aNet._set_EffectiveManagersMask(aEm);
        });
    GLNetworks->OnNetListInfo = [this](std::string_view aText) { Fifo(aText); };
    GLNetworks->OnNetListError = [this](std::string_view aText) {
        Fifo("ERROR: " + std::string(aText));
    };
}

TAnsiUnicodeConverter* TPLXService::CharsetConverter(const std::string& aName) {
    auto it = f_CharsetConverters.find(aName);
    if (it != f_CharsetConverters.end()) {
        return it->second.get();
    }
    auto conv = std::make_unique<TAnsiUnicodeConverter>();
    conv->SetCodeList(SharedCharsetCodeList());
    try {
        conv->SetCharsetName(aName);
    } catch (const std::exception& e) {
        Fifo(std::string("ERROR: ") + e.what());
    }
    return f_CharsetConverters.emplace(aName, std::move(conv)).first->second.get();
}

void TPLXService::trReadNetworks() {
    try {
        // A file that cannot be read or has a bad line leaves the server
        // without networks rather than with the open fallback ones; the run
        // path refuses to start on such a file, so this is only reached
        // when the file broke after that check.
        try {
            if (GLNetworks->ReadListOrFallback(f_NetDefaults, f_DiskNetworksFileName,
                                               f_NetworksFileRequired)) {
                Fifo("WARNING: Networks: No networks found: use simple set of networks");
            } else {
                Fifo("List of networks is loaded: " + f_DiskNetworksFileName);
            }
        } catch (const std::exception& e) {
            Fifo(std::string("ERROR: trReadNetworks: ") + e.what());
        }
        const TTick32 now = plxGetTick32();
        f_ServLastHeartBeatTick = f_ServLastHeartBeatTick == 0 ? now : f_ServLastHeartBeatTick;
        for (int i = 0; i < GLNetworks->Count(); ++i) {
            TPLXServNetwork* net = GLNetworks->GetNetworkOriginal(i);
            net->f_NetPingLastTick = now - static_cast<TTick32>(i % 5) * 100u;
            f_Nets.push_back(net);
        }
        for (const std::string& line : GLNetworks->NetworkLoadLines()) {
            Fifo(line);
        }
        if (!f_DefaultNetworkName.empty()) {
            const std::u16string name = Utf8ToUnicode(f_DefaultNetworkName);
            f_DefaultNetwork = GLNetworks->FindNetwork(name);
            if (f_DefaultNetwork == nullptr) {
                f_DefaultNetwork = GLNetworks->FindNetworkAsciiUpper(name);
            }
            if (f_DefaultNetwork != nullptr) {
                Fifo("Default network: \"" + f_DefaultNetwork->f_NetworkName_UTF8 + "\"");
            }
        }
        if (!f_DefaultCountryUTF8.empty()) {
            Fifo("Default country: \"" + f_DefaultCountryUTF8 + "\"");
        }
        // No manager is online before the links report: they start with
        // the service, and their reports set the networks' managers.
        GLNetworks->SetManagersEffectiveMask(0);

        TAnsiUnicodeConverter* serverCharset = CharsetConverter(f_NetDefaults.sno_CharsetName);
        const std::u16string country = Utf8ToUnicode(f_DefaultCountryUTF8);
        f_ConnectInfo.DefaultCountryUCS2 = country;
        f_ConnectInfo.DefaultCountryUTF8 = f_DefaultCountryUTF8;
        f_ConnectInfo.DefaultCountryANSI = serverCharset->UnicodeToAnsi(country);
        f_ConnectInfo.Networks.clear();
        f_ConnectInfo.DefaultNetworkIndex = -1;
        for (std::size_t i = 0; i < f_Nets.size(); ++i) {
            f_ConnectInfo.Networks.push_back(
                {f_Nets[i]->f_NetworkName_UTF8, f_Nets[i]->f_NetworkName_ANSI});
            if (f_Nets[i] == f_DefaultNetwork) {
                f_ConnectInfo.DefaultNetworkIndex = static_cast<int>(i);
            }
        }
    } catch (const std::exception& e) {
        Fifo(std::string("ERROR: trReadNetworks: ") + e.what());
    }
}

TPLXConnectStrServerInfo TPLXService::ConnectStrServerInfo() {
    // Each worker thread converts with its own converter of the server
    // charset: converters are used by one thread at a time.
    thread_local std::map<std::string, std::unique_ptr<TAnsiUnicodeConverter>> tConverters;
    TPLXConnectStrServerInfo info = f_ConnectInfo;
    info.LogClientLevel = f_LogClientLevel.load();
    auto& conv = tConverters[f_NetDefaults.sno_CharsetName];
    if (!conv) {
        conv = std::make_unique<TAnsiUnicodeConverter>();
        conv->SetCodeList(SharedCharsetCodeList());
        try {
            conv->SetCharsetName(f_NetDefaults.sno_CharsetName);
        } catch (const std::exception&) {
            // Checked at configuration load; the default conversion remains.
        }
    }
    info.e_Converter = conv.get();
    return info;
}

TPLXServNetwork* TPLXService::NetworkByIndex(int aIndex) {
    if (aIndex < 0 || aIndex >= static_cast<int>(f_Nets.size())) {
        return nullptr;
    }
    return f_Nets[static_cast<std::size_t>(aIndex)];
}

TPLXServNetwork* TPLXService::FindNetworkUTF8(std::string_view aNameUTF8) {
    for (TPLXServNetwork* net : f_Nets) {
        if (net->f_NetworkName_UTF8 == aNameUTF8) {
            return net;
        }
    }
    return nullptr;
}

TPLXCtxNetworkInfo TPLXService::NetworkInfo(const TPLXServNetwork* aNetwork) {
    TPLXCtxNetworkInfo info;
    if (aNetwork == nullptr) {
        return info;
    }
    info.NameANSI = aNetwork->f_NetworkName_ANSI;
    info.NameUTF8 = aNetwork->f_NetworkName_UTF8;
    info.ManagerMode = aNetwork->f_EffManagerMode;
    // The talk time limit a client is told, in whole seconds; 0 (not told)
    // when the network does not limit speech.
    const TPLXSVCNetworkOptions& options = aNetwork->f_NetOpts;
    if (options.no_SpeechLimit) {
        info.SpeechLimitTime = static_cast<std::int32_t>(options.no_MaxSpeechTicks / 1000);
    }
    info.NoticeActualANSI = aNetwork->Moderation().NoticeActualANSI();
    info.NoticeActualUTF8 = aNetwork->Moderation().NoticeActualUTF8();
    return info;
}

TPLXCtxServerInfo TPLXService::CtxServerInfo() {
    TPLXCtxServerInfo info = f_CtxServerInfo;
    info.ServUptime = f_ServUptime.load();
    return info;
}

std::string TPLXService::NetsV0() const {
    return GLNetworks ? GLNetworks->NetsV0() : "";
}

std::string TPLXService::NetsV1U() const {
    return GLNetworks ? GLNetworks->NetsV1U() : "";
}

void TPLXService::FreeContext(TPLXSVCContext* aContext) {
    PLXCountDisconnection(aContext->DisconnectCauseRL());
    f_Moves.Forget(aContext);
    delete aContext;
    f_Context_Count.fetch_sub(1);
}

void TPLXService::SendHandshakeAnswerOK(TPLXSVCContext* aContext) {
    aContext->SendHandshakeAnswerOK();
}

void TPLXService::SendHandshakeAnswerError(TPLXSVCContext* aContext) {
    aContext->M2_PLX_Process_ClientError();
}

bool TPLXService::tmRouteToNetwork(std::unique_ptr<TPLXSVCNetQueueRecord>& aRec) {
    auto* ctx = static_cast<TPLXSVCContext*>(aRec->nqr_Context);
    if (ctx == nullptr || ctx->Network() == nullptr) {
        return false;
    }
    ctx->Network()->NetQueuePush(std::move(aRec));
    return true;
}

bool TPLXService::tmRouteToReceiver(std::unique_ptr<TPLXSVCNetQueueRecord>& aRec) {
    for (TPLXServNetwork* net : f_Nets) {
        if (net == aRec->nqr_ReceiverObj) {
            net->NetQueuePush(std::move(aRec));
            return true;
        }
    }
    Fifo("ERROR: Server queue: no network for command " + std::to_string(aRec->nqr_Cmd));
    return false;
}

std::int32_t TPLXService::tmListChangedBit(TPLXServNetworkCommand aCmd) {
    switch (aCmd) {
    case snc_AdminsListChanged:
        return tmr_AdminsChanged;
    case snc_MutesListChanged:
        return tmr_MutesChanged;
    case snc_BlocksListChanged:
        return tmr_BlocksChanged;
    case snc_RightsListChanged:
        return tmr_RightsChanged;
    case snc_ModesListChanged:
        return tmr_ModesChanged;
    case snc_NoticesListChanged:
        return tmr_NoticesChanged;
    default:
        return tmr_OwnerChanged;
    }
}

void TPLXService::NetChannelAnswer(const TPLXSVCNetQueueRecord& aRec, std::string_view aText) {
    ServQueue_ChannelAnswerText(aRec.nqr_GlobalKey, std::string(aText));
}

void TPLXService::tmUpdateLists(TPLXSVCNetQueueRecord& aRec) {
    // One record per network, from the highest index down; each network
    // frees what it was handed.
    for (std::size_t i = aRec.nqr_Updates.size(); i-- > 0;) {
        if (i >= f_Nets.size() || !aRec.nqr_Updates[i]) {
            continue;
        }
        auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
        rec->nqr_Cmd = aRec.nqr_Cmd;
        rec->nqr_ReceiverObj = f_Nets[i];
        rec->nqr_DataI0 = aRec.nqr_DataI0;
        rec->nqr_Updates.push_back(std::move(aRec.nqr_Updates[i]));
        f_Nets[i]->NetQueuePush(std::move(rec));
    }
    if (aRec.nqr_DataI0 != 0) {
        tmServResults |= tmListChangedBit(PLXListChangedCommand(aRec.nqr_Cmd));
    }
}

void TPLXService::tmQueueSaves() {
    bool queued = false;
    for (const TPLXDataListKind& kind : PLXDataListKinds()) {
        if ((tmServResults & kind.dlk_ChangedBit) == 0) {
            continue;
        }
        auto rec = std::make_unique<TPLXSVCMainQueueRec>();
        rec->fsmqr_Cmd = kind.dlk_MainCmd;
        rec->fsmqr_Data = TPLXSVCDataLists::tmBuildWriteArray(kind.dlk_List, f_Nets);
        f_MainQueue.Push(std::move(rec));
        queued = true;
    }
    if ((tmServResults & tmr_OwnerChanged) != 0) {
        auto rec = std::make_unique<TPLXSVCMainQueueRec>();
        rec->fsmqr_Cmd = fsmqc_OwnerChanged;
        rec->fsmqr_Data = {PLXOwnerFileLine(f_ServerOwnerInfo)};
        f_MainQueue.Push(std::move(rec));
        queued = true;
    }
    // Each waiting session's answer follows the saves it waits for.
    if ((tmServResults & tmr_FlushRequested) != 0) {
        for (const TPLXSVCGlobalKey key : f_tmFlushers) {
            auto rec = std::make_unique<TPLXSVCMainQueueRec>();
            rec->fsmqr_Cmd = fsmqc_FlushData;
            rec->fsmqr_GlobalKey = key;
            f_MainQueue.Push(std::move(rec));
        }
        f_tmFlushers.clear();
        queued = true;
    }
    tmServResults &=
        ~(tmr_MutesChanged | tmr_BlocksChanged | tmr_AdminsChanged | tmr_ModesChanged |
          tmr_RightsChanged | tmr_NoticesChanged | tmr_OwnerChanged | tmr_FlushRequested);
    if (queued) {
        WakeService();
    }
}

// --- data lists (service thread) ---------------------------------------------

bool TPLXService::trWriteData(std::uint8_t aCmd, const std::vector<std::string>& aLines) {
    if (aCmd == fsmqc_OwnerChanged)
        return f_DataLists->trSaveOwner(aLines);
    return f_DataLists->trSave(*PLXDataListKindOfCmd(aCmd), aLines);
}

void TPLXService::trSaveData(std::uint8_t aCmd, std::vector<std::string> aLines) {
    if (!trWriteData(aCmd, aLines)) {
        // A held file is kept on purpose (its list could not be read), and
        // trying it again would change nothing.
        if (trDataHeld(aCmd))
            return;
        // Kept to be written again: the failure is logged, the old file is
        // whole, and the change must not wait for the list's next change.
        if (f_trUnsaved.empty())
            f_trLastSaveRetry = plxGetTick32();
        f_trUnsaved[aCmd] = std::move(aLines);
        return;
    }
    f_trUnsaved.erase(aCmd);
    // A save that works may mean that there is room again.
    trRetryUnsaved();
}

void TPLXService::trRetryUnsaved() {
    f_trLastSaveRetry = plxGetTick32();
    for (auto it = f_trUnsaved.begin(); it != f_trUnsaved.end();) {
        if (trWriteData(it->first, it->second))
            it = f_trUnsaved.erase(it);
        else
            ++it;
    }
}

bool TPLXService::trDataHeld(std::uint8_t aCmd) const {
    if (aCmd == fsmqc_OwnerChanged)
        return f_DataLists->trOwnerHeld();
    return f_DataLists->trHeld(PLXDataListKindOfCmd(aCmd)->dlk_List);
}

std::string TPLXService::trUnsavedFileNames() const {
    std::string files;
    const auto add = [&files](const std::string& aFile) {
        files += (files.empty() ? "" : ", ") + aFile;
    };
    for (const auto& [cmd, lines] : f_trUnsaved) {
        add(cmd == fsmqc_OwnerChanged ? f_DataLists->OwnerFileName()
                                      : f_DataLists->FileName(PLXDataListKindOfCmd(cmd)->dlk_List));
    }
    // Held files are not written either: the flush must not say they were.
    for (const TPLXDataListKind& kind : PLXDataListKinds()) {
        if (f_DataLists->trHeld(kind.dlk_List))
            add(f_DataLists->FileName(kind.dlk_List));
    }
    if (f_DataLists->trOwnerHeld())
        add(f_DataLists->OwnerFileName());
    return files;
}

std::string TPLXService::trFlushAnswer() {
    if (trUnsavedFileNames().empty())
        return "+OK\r\n";
    Fifo("WARNING: Flush data: not saved (the failed saves above say why): " +
         trUnsavedFileNames());
    return "-ERROR\r\n";
}

TPLXKnownNetworks TPLXService::KnownNetworks() const {
    TPLXKnownNetworks known;
    for (const TPLXServNetwork* net : f_Nets) {
        known.NamesUTF8.push_back(net->f_NetworkName_UTF8);
    }
    return known;
}

void TPLXService::trReadDataLists() {
    f_DataLists->trCleanupLeftovers();
    try {
        const TPLXOwnerFileRead owner = f_DataLists->trReadOwner();
        if (owner.Found) {
            f_ServerOwnerInfo = owner.Info;
        }
        if (owner.Changed) {
            ServQueuePush(MakeRecord(snc_OwnerInfoChanged));
        }
    } catch (const std::exception& e) {
        // An owner file that cannot be read (or is far too large) keeps the
        // configured owner and is never saved over; the start goes on.
        Fifo("ERROR: Read owner: " + f_DataLists->OwnerFileName() + ": " + e.what());
        f_DataLists->trHoldOwner();
    }
    for (TPLXModList list : {TPLXModList::Admins, TPLXModList::Mutes, TPLXModList::Blocks,
                             TPLXModList::Modes, TPLXModList::Rights, TPLXModList::Notices}) {
        try {
            trReadListFile(list, f_DataLists->FileName(list), true);
        } catch (const std::exception& e) {
            Fifo("ERROR: " + std::string(PLXDataListWords(list).ReadPrefix) +
                 f_DataLists->FileName(list) + ": " + e.what());
            // The file is there but unreadable: never save an empty list over it.
            f_DataLists->trHold(list);
        }
    }
}

void TPLXService::trReadListFile(TPLXModList aList, const std::string& aFile, bool aDefaultFile,
                                 bool aMustExist) {
    TPLXDataListRead read =
        f_DataLists->trReadList(aList, aFile, KnownNetworks(), plxUnixTimeNow(), aMustExist);
    auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
    rec->nqr_Cmd = PLXDataListWords(aList).UpdateCmd;
    rec->nqr_DataI0 = aDefaultFile && read.Lossy ? 1 : 0;
    rec->nqr_Updates = std::move(read.Updates);
    ServQueuePush(std::move(rec));
    // The list in memory is the one just read: lines of an earlier save
    // that failed are stale and must never be written over the file.
    for (const TPLXDataListKind& kind : PLXDataListKinds()) {
        if (kind.dlk_List == aList)
            f_trUnsaved.erase(kind.dlk_MainCmd);
    }
}

void TPLXService::trReread(const TPLXSVCMainQueueRec& aRec) {
    const TPLXModList list = PLXRereadList(aRec.fsmqr_Cmd);
    const TPLXDataListWords& words = PLXDataListWords(list);
    const bool defaultFile = aRec.fsmqr_Str.empty();
    const std::string file = defaultFile ? f_DataLists->FileName(list) : aRec.fsmqr_Str;
    if (f_DataLists->LogData()) {
        Fifo(defaultFile ? "Reread " + std::string(words.RereadName) + ": default: " + file
                         : "Reread " + std::string(words.RereadName) + " from: " + file);
    }
    std::string answer = "+OK\r\n";
    try {
        trReadListFile(list, file, defaultFile, true);
        if (defaultFile) {
            f_DataLists->trRelease(list);
        }
    } catch (const std::exception& e) {
        Fifo("ERROR: " + std::string(words.RereadError) + PLXExceptionClassName(e) + ": " +
             e.what());
        answer = "-ERROR\r\n";
    }
    if (aRec.fsmqr_GlobalKey != 0) {
        ServQueue_ChannelAnswerText(aRec.fsmqr_GlobalKey, answer);
    }
}

void TPLXService::trRereadAll() {
    for (TPLXModList list : {TPLXModList::Blocks, TPLXModList::Mutes, TPLXModList::Admins,
                             TPLXModList::Modes, TPLXModList::Rights, TPLXModList::Notices}) {
        try {
            trReadListFile(list, f_DataLists->FileName(list), true);
        } catch (const std::exception& e) {
            Fifo("ERROR: Reread all: " + PLXExceptionClassName(e) + ": " + e.what());
        }
    }
}

TPLXSVCDataListsConfig TPLXService::DataListsConfig(const TPLXServiceConfig& aConfig) const {
    return PLXDataListsConfig(aConfig, f_ServerExeDir, f_DiskConfigFileName);
}

void TPLXService::tmNetworksPrevHeartBeat() {
    for (auto it = f_Nets.rbegin(); it != f_Nets.rend(); ++it) {
        try {
            (*it)->PrevNetHeartBeat(tmServTick);
        } catch (const std::exception& e) {
            Fifo(std::string("ERROR: TPLXServNetwork.PrevNetHeartBeat: ") + e.what());
        }
    }
}

void TPLXService::tmNetworksHeartBeat() {
    for (auto it = f_Nets.rbegin(); it != f_Nets.rend(); ++it) {
        tmNetworkHeartBeatIfDue(**it);
    }
}

void TPLXService::tmNetworkHeartBeatIfDue(TPLXServNetwork& aNet) {
    const bool ping = aNet.PingDue(tmServTick);
    if (!ping && aNet.NetCmdsCount() < 1) {
        return;
    }
    try {
        aNet.NetHeartBeat(ping);
    } catch (const std::exception& e) {
        Fifo(std::string("ERROR: TPLXServNetwork.NetHeartBeat: ") + e.what());
    }
}

} // namespace plx
