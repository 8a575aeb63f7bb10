// The server instance: owns every long-lived object of the daemon and runs the
// service thread (main queue, log hand-over) and the timer thread (server
// queue, connection bookkeeping, heartbeats).
//
// Thread contract:
// - Service thread (`tr` methods): the main queue, start/stop/abort, the data
//   files; it is the only caller of the log handlers (SetLogHandlers).
// - Timer thread (`tm` methods): everything that changes connections,
//   workers and networks: f_UndefinedContexts, the admission counts, the
//   command sessions and the worker pool.
//   Other threads push records onto f_ServQueue and wake the timer. The
//   timer thread runs each pass under f_tmPassLock; a worker that relays a
//   sound frame at once (ServRelayNow) takes the same lock without waiting
//   and, while it holds it, stands in for the timer thread. Nothing else of
//   this state is locked.
// - Any thread: the ServQueue_* producers, Fifo(), StartService(),
//   StopService(), ServiceAbortThread(), SignalReopenLogFile(), GetFifo().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "command/command_peer.h"
#include "command/command_session.h"
#include "config/service_config.h"
#include "foundation/ansi_unicode_converter.h"
#include "foundation/fifo_ts.h"
#include "foundation/log_sink.h"
#include "foundation/svc_timer.h"
#include "net/context_host.h"
#include "net/listener.h"
#include "net/waiter.h"
#include "net/work_context.h"
#include "net/worker.h"
#include "networks/move_clients.h"
#include "networks/network.h"
#include "networks/networks_list.h"
#include "platform/event.h"
#include "protocol/connect_string.h"
#include "protocol/server_commands.h"
#include "service/admission.h"
#include "service/channel_orders.h"
#include "service/command_sessions.h"
#include "service/data_list_store.h"
#include "service/main_queue.h"
#include "service/network_set.h"
#include "service/state_sink.h"
#include "service/worker_pool.h"
#include "status/listen_hub.h"
#include "status/status_snapshot.h"
#include "sysman/manager_links.h"

namespace plx {

// Result bits of one timer pass.
enum : std::int32_t {
    tmr_MutesChanged = 0x8,
    tmr_BlocksChanged = 0x20,
    tmr_AdminsChanged = 0x80,
    tmr_ModesChanged = 0x200,
    tmr_RightsChanged = 0x800,
    tmr_NoticesChanged = 0x2000,
    tmr_OwnerChanged = 0x8000,
    tmr_RunAgain = 0x10000,
    tmr_ServQueueProcessed = 0x20000,
    tmr_FlushRequested = 0x80000,
    tmr_FlushAll = 0x82AA8,
};

class TPLXService : public TPLXSVCContextHost,
                    public TPLXSVCWorkerHost,
                    public TPLXNetworkHost,
                    public TPLXCommandHost,
                    public TPLXLogSink {
    // Turns the listener's accepted sockets into server-queue records, one
    // instance for client bindings and one for the command binding.
    class TAcceptHandler final : public TSynapseAcceptPeerHandler {
    public:
        TAcceptHandler(TPLXService* aService, bool aCommand)
            : e_Service(aService), f_Command(aCommand) {}
        void OnAcceptPeer(TSocketHandle aSocket, const std::string& aRemoteAddr,
                          std::int32_t aRemotePort, const std::string& aLocalAddr,
                          std::int32_t aLocalPort, TSockFamily aConnType,
                          const std::string& aBindingName) override;

    private:
        TPLXService* e_Service;
        bool f_Command;
    };

public:
    // Builds the service from a loaded configuration; returns once the timer
    // thread runs. Both threads start at once; nothing listens yet.
    TPLXService(std::string aConfigFileName, const TPLXServiceConfig& aConfig);
    ~TPLXService() override;
    TPLXService(const TPLXService&) = delete;
    TPLXService& operator=(const TPLXService&) = delete;

    // --- lifecycle (any thread) ------------------------------------------
    void StartService();
    void StopService();
    // Only the first call has an effect.
    void ServiceAbortThread(std::string_view aAbortMessage) override;
    // aReason ("SIGUSR1", "dreopenlog", ...) is what the new file's first
    // line gives as the cause of the reopen.
    void SignalReopenLogFile(std::string_view aReason);
    // Main thread: the cause of the reopen asked for last (empty when none).
    std::string TakeReopenReason();
    // Main thread, after a reopen of the log that the service asked for
    // (the reopen handler): answers the command sessions that asked for it, "+OK"
    // when the new file is open, "-ERROR" when it could not be opened.
    void ReopenLogDone(bool aReopened);
    // Blocks until the service thread ended or aTimeoutMs passed; true when
    // it ended.
    bool WaitServiceThread(std::uint32_t aTimeoutMs);
    // The service thread has delivered its last lines and is about to end:
    // it calls the log handler once more, then counts as ended.
    bool ServiceThreadEnding() const { return f_ServiceThreadEnding.load(); }
    const std::string& AbortMessageText() const { return f_AbortMessageText; }

    // Listening ports; only before StartService.
    // aCommand selects the command-session handler instead of the client one.
    void AddPortForAny(const std::string& aBindingName, const std::string& aPort,
                       TSynapseListenerIPVersions aIPVersions, bool aCommand);
    void AddPortForLocalhost(const std::string& aBindingName, const std::string& aPort,
                             TSynapseListenerIPVersions aIPVersions, bool aCommand);
    // One binding on a given numeric address.
    void AddBinding(const std::string& aBindingName, const std::string& aAddress,
                    const std::string& aPort, bool aCommand);
    // Opens every listening port now, before StartService, so that a port
    // that cannot be opened stops the start. Raises EPLXListenerBindingError
    // naming the binding, address, port and cause.
    void OpenListeningPorts();

    // --- log hand-over --------------------------------------------------
    // Takes the oldest waiting log line; false when none.
    bool GetFifo(std::string& aText);
    // Called on the service thread when log lines are waiting / the log
    // file should be reopened. Set them before StartService: the service
    // thread does no work (and reads neither) until StartService or
    // ServiceAbortThread releases it; lines logged before that wait in the
    // log FIFO.
    void SetLogHandlers(std::function<void()> aOnFifo, std::function<void()> aOnReopenLog) {
        f_OnFifo = std::move(aOnFifo);
        f_OnReopenLog = std::move(aOnReopenLog);
    }
    // Who hears of listening, stopping and every timer pass; not owned. Set
    // it before StartService (or leave it unset).
    void SetStateSink(TPLXServiceStateSink* aSink) { e_StateSink.store(aSink); }

    // --- TPLXLogSink / hosts ---------------------------------------------
    void LogLine(std::string_view aText) override { Fifo(aText); }
    void Fifo(std::string_view aText) override;
    std::uint32_t GetNextUniqCounter() override;
    void ContextInfo(TPLXSVCWrkCtx* aContext, std::string_view aText) override;
    void ContextError(TPLXSVCWrkCtx* aContext, std::string_view aText) override;
    std::int32_t LogClientLevel() const override { return f_LogClientLevel.load(); }
    TTick32 ClientHandshakeTimeoutTicks() const override { return f_ClientHandshakeTimeoutTicks; }
    TTick32 ClientActivityTimeoutTicks() const override { return f_ClientActivityTimeoutTicks; }

    // What a client's handshake needs (worker threads; the networks are
    // read at service start and never change afterwards).
    TPLXConnectStrServerInfo ConnectStrServerInfo() override {
        return f_Networks.ConnectStrServerInfo(f_LogClientLevel.load());
    }
    TPLXServNetwork* NetworkByIndex(int aIndex) override { return f_Networks.ByIndex(aIndex); }
    TPLXServNetwork* FindNetworkUTF8(std::string_view aNameUTF8) override {
        return f_Networks.FindUTF8(aNameUTF8);
    }
    TPLXCtxNetworkInfo NetworkInfo(const TPLXServNetwork* aNetwork) override;
    TPLXCtxServerInfo CtxServerInfo() override;

    // --- TPLXNetworkHost (timer thread) ----------------------------------
    void NetLog(std::string_view aLine) override { Fifo(aLine); }
    std::int32_t ServLogClientLevel() const override { return f_LogClientLevel.load(); }
    std::int32_t ClientActivityTimeout() const override { return f_ClientActivityTimeout; }
    std::string ServerOwnerHash() const override { return f_ServerOwnerEMailHashA; }
    std::string ParrotHash() const override { return f_ParrotHash; }
    TPLXSVCContextHost* ParrotContextHost() override { return this; }
    std::string ServerCharsetName() const override { return f_Networks.ServerCharsetName(); }
    std::string NetsV0() const override { return f_Networks.NetsV0(); }
    std::string NetsV1U() const override { return f_Networks.NetsV1U(); }
    std::int32_t SysMansEnabledMask() const override { return f_SysMans->EnabledMask(); }
    void FreeContext(TPLXSVCContext* aContext) override;
    void AddTimerResults(std::uint32_t aBits) override {
        tmServResults |= static_cast<std::int32_t>(aBits);
    }
    void SendHandshakeAnswerOK(TPLXSVCContext* aContext) override;
    void SendHandshakeAnswerError(TPLXSVCContext* aContext) override;
    // Registrations with the network's online managers (timer thread).
    void Register_WithAllManagers(TPLXSVCContext* aContext, TPLXServNetwork* aNetwork) override {
        f_SysMans->tmRegisterWithMask(aNetwork->ManagersMask(), aContext, aNetwork);
    }
    void Register_WithTheManager(int aIndex, TPLXSVCContext* aContext,
                                 TPLXServNetwork* aNetwork) override {
        f_SysMans->tmRegisterWithTheManager(aIndex, aContext, aNetwork);
    }
    void UnregisterWithManagers(TPLXSVCContext* aContext, TPLXServNetwork* aNetwork) override {
        f_SysMans->tmUnregister(aContext, aNetwork);
    }
    // The manager links: the channel's manager orders go through them.
    TPLXSysManLinks& SysMans() { return *f_SysMans; }

    // --- server-queue producers (any thread) -----------------------------
    void ServQueuePush(std::unique_ptr<TPLXSVCNetQueueRecord> aRecord, bool aWake = true);
    // Any thread: wakes the timer thread while there is one.
    void WakeTimer();
    // A worker thread: relays a joined client's sound frame on the calling
    // thread when the pass lock is free, the server queue is empty and the
    // network waits for no command; otherwise false and the caller queues the
    // record. Never waits for the timer thread.
    bool ServRelayNow(std::unique_ptr<TPLXSVCNetQueueRecord>& aRecord) override;
    // The timer, taken away under its lock; the caller destroys it.
    std::unique_ptr<TPLXTimer> tmTakeTimer();
    void ServQueue_ConnectClient(TSocketHandle aSocket, const std::string& aRemoteAddr,
                                 int aRemotePort, int aConnType);
    void ServQueue_ConnectCommand(TSocketHandle aSocket, const std::string& aRemoteAddr,
                                  int aRemotePort, int aConnType);
    void ServQueue_DisconnectClient(TPLXSVCWrkCtx* aContext, TPLXSVCWorker* aWorker) override;
    void ServQueue_HandshakeClient(TPLXSVCWrkCtx* aContext) override;
    void ServQueue_WorkerFreeSlot(TPLXSVCWorker* aWorker) override;
    void ServQueue_WorkerMovingContext(TPLXSVCWorker* aSender, TPLXSVCWorker* aReceiver,
                                       TPLXSVCWrkCtx* aContext) override;
    void ServQueue_WorkerMoveReject(TPLXSVCWorker* aReceiver) override;
    void ServQueue_WorkerIdle(TPLXSVCWorker* aWorker) override;
    void ServQueue_WorkerTerminated(TPLXSVCWorker* aWorker) override;
    void WorkerWakeUpRequested() override;
    void ServQueue_ServerStopDisconnectAll();
    void NetChannelAnswer(const TPLXSVCNetQueueRecord& aRec, std::string_view aText) override;
    TPLXSVCOwnerInfo NetServerOwner() const override { return f_ServerOwnerInfo; }
    bool RereadCompareAttr() const override { return f_RereadCompareAttr; }
    // The server-wide last-heard list: every network adds its finished
    // transmissions (holder of the pass lock).
    TPLXLastHeard* NetServerLastHeard() override { return &f_ServerLastHeard; }
    std::size_t NetLastHeardCapacity() const override { return f_LastHeardNetworkCapacity; }
    void ServQueue_AbortAllWorkers();

    // --- observation ------------------------------------------------------
    // Runs aProbe on the timer thread at the start of its next pass and
    // returns once it ran (false when the timer did not run it within
    // aTimeoutMs). For diagnostics and tests: the probe may read the timer
    // thread's bookkeeping below.
    bool tmInspect(const std::function<void()>& aProbe, std::uint32_t aTimeoutMs);
    // Timer thread only.
    std::int32_t tmContextCount() const { return f_Admission.Count(); }
    // Timer thread only: active contexts per worker, in worker order.
    std::vector<std::int32_t> tmWorkerLoads() const { return f_Workers.tmLoads(); }
    // Timer thread only: the worker at a list position; null past the end.
    TPLXSVCWorker* tmWorkerAt(std::size_t aIndex) const { return f_Workers.tmAt(aIndex); }
    std::uint32_t Uptime() const override { return f_ServUptime.load(); }
    std::int64_t Pid() const override { return f_Pid; }
    // The snapshot board the status endpoint reads (any thread).
    std::shared_ptr<TPLXStatusBoard> StatusBoard() const { return f_StatusBoard; }
    // The hub that decodes networks for browser listeners, when the status
    // endpoint offers listening (null otherwise); any thread. It knows the
    // networks once the service has read them at its first start.
    std::shared_ptr<TPLXListenHub> ListenHub() const { return f_ListenHub; }

    // --- command channel (service_channel.cpp) ---------------------------
    // Timer thread only: the command sessions alive.
    std::size_t tmCommandSessionCount() const { return f_CommandSessions.tmSize(); }
    // TPLXCommandHost: any thread.
    std::int32_t CommandLogLevel() const override { return f_CommandSessions.LogLevel(); }
    void SetLogClientLevel(std::int32_t aLevel) override { f_LogClientLevel.store(aLevel); }
    TPLXServNetwork* FindChannelNetwork(std::string_view aNameUTF8) override;
    std::string ChannelHandOver(const TChannelCommand& aCommand, TPLXServNetwork* aNetwork,
                                TPLXServNetwork* aNetwork2, TPLXSVCGlobalKey aSession) override {
        return f_ChannelOrders->HandOver(aCommand, aNetwork, aNetwork2, aSession);
    }
    void ServQueue_DisconnectCommand(TPLXSVCCommand* aSession, TPLXSVCWorker* aWorker) override;
    // Any thread: every data list is read again from its default file (the
    // reload on SIGHUP).
    void RereadAllDataLists();
    // The orders of the channel (any thread).
    TPLXChannelOrders& ChannelOrders() { return *f_ChannelOrders; }

protected:
    // Aborts the service (when still running) and joins the service thread.
    // A subclass whose members the service thread reaches through its log
    // handlers calls it in its destructor, before those members go.
    void JoinServiceThread();
    // The timer pass, run by the timer thread under f_tmPassLock.
    void tm_Pinger();

private:
    void Execute();
    void MainQueuePush(std::uint8_t aCmd);
    // Lets the service thread begin its work (see SetLogHandlers).
    void ReleaseServiceThread();
    void WakeService();
    void trProcessMainQueue();
    void trStartService();
    void trStopService();
    void trAbortService();
    void trDeliverFifo();

    void tmProcessServQueue();
    // Service thread: no worker relays at once any more (before the timer
    // and the workers go).
    void CloseRelayNow();
    // Marks the calling thread as the holder of f_tmPassLock while it lives
    // (the timer pass, a relaying worker): a frame produced there is queued
    // instead of taking the lock again.
    class TPassHolder {
    public:
        TPassHolder();
        ~TPassHolder();
        TPassHolder(const TPassHolder&) = delete;
        TPassHolder& operator=(const TPassHolder&) = delete;
        static bool Active();
    };
    void tmHandleRecord(std::unique_ptr<TPLXSVCNetQueueRecord>& aRec);
    void tmConnectClient(TPLXSVCNetQueueRecord& aRec);
    void tmConnectCommand(TPLXSVCNetQueueRecord& aRec);
    // Command channel records (service_channel.cpp); false for any other.
    bool tmHandleChannelRecord(std::unique_ptr<TPLXSVCNetQueueRecord>& aRec);
    void tmChannelFlushData(TPLXSVCNetQueueRecord& aRec);
    void tmChannelMoveClient(TPLXSVCNetQueueRecord& aRec);
    void tmChannelReread(TPLXSVCNetQueueRecord& aRec);
    void tmChannelManagerPassword(TPLXSVCNetQueueRecord& aRec);
    void tmChannelServerManagerMode(TPLXSVCNetQueueRecord& aRec);
    void tmChannelNetworkManagerMode(TPLXSVCNetQueueRecord& aRec);
    void tmChannelList(TPLXSVCNetQueueRecord& aRec);
    void tmChannelThreads(TPLXSVCNetQueueRecord& aRec);
    void tmChannelAnswerText(TPLXSVCNetQueueRecord& aRec);
    void tmChannelDisconnectManager(TPLXSVCNetQueueRecord& aRec);
    void tmChannelDisconnectNetworkClient(std::unique_ptr<TPLXSVCNetQueueRecord>& aRec);
    void tmClientDisconnected(std::unique_ptr<TPLXSVCNetQueueRecord>& aRec);
    // True when the context was handed to its network (which now owns it).
    bool tmHandshakeClient(TPLXSVCNetQueueRecord& aRec);
    void tmStopDisconnectAll();
    void tmLogRefused(const std::string& aAddress, int aPort, TPLXSVCDisconnectCause aCause);
    void tmHandshakeError(TPLXSVCNetQueueRecord& aRec);
    // A manager link became usable or unusable: the networks' effective
    // managers follow.
    void tmManagerActive(int aIndex, bool aOnline);
    // Hands a record to the network of its context; false when there is none.
    bool tmRouteToNetwork(std::unique_ptr<TPLXSVCNetQueueRecord>& aRec);
    // Hands a channel order to the network named in the record's receiver.
    bool tmRouteToReceiver(std::unique_ptr<TPLXSVCNetQueueRecord>& aRec);
    static std::int32_t tmListChangedBit(TPLXServNetworkCommand aCmd);
    // Turns the list-changed bits of the pass into save requests.
    void tmQueueSaves();
    // At the end of a pass: lets the timer sleep through the grid points
    // before the next one with work, when nothing waits.
    void tmPlanIdle();
    // Hands each network its freshly read list; with the record's flag the
    // list is saved again (a default file that lost records).
    void tmUpdateLists(TPLXSVCNetQueueRecord& aRec);
    void trReadDataLists();
    // Sets every network's relay budget from the processors usable now.
    void trSetRelayBudget();
    // Service thread, at the first start: leaves the manager links that no
    // network needs unstarted, with an INFO line for each.
    void trDropUnusedManagers();
    // Service thread, at the first start: tells the listening hub the
    // networks (which may be heard) and gives their talk floors the hub.
    void trAttachListenHub();
    void tmNetworksPrevHeartBeat();
    void tmNetworksHeartBeat();
    // One network's heartbeat when its ping is due or it has commands.
    void tmNetworkHeartBeatIfDue(TPLXServNetwork& aNet);
    void ApplyNetworkConfig(const TPLXServiceConfig& aConfig);
    void OnAccept(TSocketHandle aSocket, const std::string& aRemoteAddr, int aRemotePort,
                  int aConnType, bool aCommand);

    // configuration
    // Made before the networks and gone after them: their talk floors hand
    // it frames.
    std::shared_ptr<TPLXListenHub> f_ListenHub;
    std::string f_ListenNetworks; // the [Status] ListenNetworks value
    std::string f_DiskConfigFileName;
    std::string f_ServerExeDir;
    std::string f_AbortMessageText;
    std::int32_t f_Server_Version = 2014004;
    std::atomic<std::int32_t> f_LogClientLevel{2};
    std::int32_t f_ServMaxWaitConnections = 0;
    std::int32_t f_ClientActivityTimeout = 0;
    TTick32 f_ClientHandshakeTimeoutTicks = 0;
    TTick32 f_ClientActivityTimeoutTicks = 0;
    bool f_LogReopenLog = false;
    std::int64_t f_Pid = 0;
    TPLXSystemManagerMode f_ServManagerMode = smm_Standalone;

    // queues
    TOwningFifo<TPLXSVCNetQueueRecord> f_ServQueue{64};
    TOwningFifo<TPLXSVCMainQueueRec> f_MainQueue{32};
    TFifoStringThreadSafeA f_Fifo{128};

    // service-thread state
    TPLXEvent f_Release;
    std::atomic<bool> f_Released{false};
    std::atomic<bool> f_AbortCommand{false};
    std::atomic<bool> f_Terminated{false};
    std::atomic<bool> f_ServiceThreadDone{false};
    std::atomic<bool> f_ServiceThreadEnding{false};
    std::atomic<bool> f_ServiceEnabled{false};
    bool f_CommandToAbortAllWorkersIsSent = false;
    // Service thread: the service was started once. A service aborted before
    // that (a refused start) has no workers and no running timer to ask.
    bool f_trEverStarted = false;
    std::uint32_t f_UniqCounter = 0;
    TWaiter2Socket f_Waiter{0};

    // timer-thread state
    TTick32 tmServTick = 0;
    std::int32_t tmServResults = 0;
    // Results of frames relayed at once, for the next pass.
    std::int32_t f_tmCarriedResults = 0;
    TTick32 f_ServLastHeartBeatTick = 0;
    // True from the end of a pass that let the timer sleep through grid
    // points until the next pass begins: a worker's wake-up flag raised
    // meanwhile wakes the timer (WorkerWakeUpRequested), since only a pass
    // delivers it. Any thread reads it.
    std::atomic<bool> f_TimerIdle{false};
    std::int32_t f_ServUptimeHeartBeats = 0;
    std::atomic<std::uint32_t> f_ServUptime{0};
    std::map<TPLXSVCWrkCtx*, std::unique_ptr<TPLXSVCWrkCtx>> f_UndefinedContexts;
    TPLXWorkerPool f_Workers;
    TPLXAdmission f_Admission;
    TPLXCommandSessions f_CommandSessions;

    TAcceptHandler f_ClientAccept{this, false};
    TAcceptHandler f_CommandAccept{this, true};
    std::mutex f_ProbesLock;
    std::vector<std::function<void()>> f_Probes;
    // networks: built by the service thread at start, then owned and driven
    // by the timer thread; names and indexes are read-only after the start.
    std::string f_ServerOwnerEMailHashA;
    TPLXCtxServerInfo f_CtxServerInfo;
    TPLXNetworkSet f_Networks{this, [this](std::string_view aLine) { Fifo(aLine); }};
    // The parrots' client ID (PLXParrotHash) and the moves of clients.
    std::string f_ParrotHash;
    TPLXMoveClients f_Moves{
        [this](TPLXServNetwork& aNet) { tmNetworkHeartBeatIfDue(aNet); },
        [this](std::unique_ptr<TPLXSVCNetQueueRecord> aRec) { ServQueuePush(std::move(aRec)); }};

    // Set before the start (SetLogHandlers), then called by the service
    // thread only.
    std::function<void()> f_OnFifo;
    std::function<void()> f_OnReopenLog;
    std::unique_ptr<TPLXSysManLinks> f_SysMans;
    // Made after the links, whose passwords it sets.
    std::unique_ptr<TPLXChannelOrders> f_ChannelOrders;
    // Built by the timer pass while the status endpoint asks for it.
    std::shared_ptr<TPLXStatusBoard> f_StatusBoard;
    // The transmissions last heard on any network: sized at construction,
    // then used by the holder of f_tmPassLock only (the networks add to it,
    // the status feed copies it). Each network keeps its own list of
    // f_LastHeardNetworkCapacity entries.
    TPLXLastHeard f_ServerLastHeard;
    std::size_t f_LastHeardNetworkCapacity = kPLXLastHeardNetworkDefault;
    std::unique_ptr<TPLXDataListStore> f_DataLists;
    bool f_RereadCompareAttr = true;
    // Command sessions waiting for a flush (session, key); timer thread.
    std::vector<TPLXSVCGlobalKey> f_tmFlushers;
    // Command sessions waiting for the reopen of the log: filled on the
    // service thread, answered on the main thread (ReopenLogDone).
    std::mutex f_ReopenWaitersLock;
    std::vector<TPLXSVCGlobalKey> f_ReopenWaiters;
    std::string f_ReopenReason; // under f_ReopenWaitersLock
    // The server owner's callsign as the owner file keeps it; read at start
    // on the service thread before the timer runs, then timer thread.
    TPLXSVCOwnerInfo f_ServerOwnerInfo;
    std::atomic<TPLXServiceStateSink*> e_StateSink{nullptr};
    std::unique_ptr<TPLXTimer> f_Timer;
    // Guards f_Timer between the threads that wake it (workers, links, the
    // listener) and the service thread that takes it away at the end: a
    // worker that pushes its last record may still be waking the timer.
    std::mutex f_TimerLock;
    // Held by the timer thread for each pass and by a worker relaying a frame
    // at once; whoever holds it owns the timer-thread state. f_RelayNowOpen
    // (under the lock) is true from the service start until CloseRelayNow.
    std::mutex f_tmPassLock;
    bool f_RelayNowOpen = false;
    std::unique_ptr<TPLXSVCListenerSNPS> f_Listener;
    std::thread f_Thread;
};

} // namespace plx
