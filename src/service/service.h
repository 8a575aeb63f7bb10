// The server instance: owns every long-lived object of the daemon and runs the
// service thread (main queue, log hand-over) and the timer thread (server
// queue, connection bookkeeping, heartbeats).
//
// Thread contract:
// - Service thread (`tr` methods): the main queue, start/stop/abort, the data
//   files; it is the only caller of OnFifo / OnReopenLog.
// - Timer thread (`tm` methods): everything that changes connections,
//   workers and networks: f_UndefinedContexts, f_AddressCounter,
//   f_Context_Count, f_CommandSessions, f_tmWorkers and the workers' counters.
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
#include "service/data_lists.h"
#include "service/state_sink.h"
#include "status/status_snapshot.h"
#include "sysman/manager_links.h"

namespace plx {

enum TPLXSVCMainQueueCmd : std::uint8_t {
    fsmqc_MutesChanged,
    fsmqc_BlocksChanged,
    fsmqc_AdminsChanged,
    fsmqc_ModesChanged,
    fsmqc_RightsChanged,
    fsmqc_NoticesChanged,
    fsmqc_OwnerChanged,
    fsmqc_RereadAdmins,
    fsmqc_RereadMutes,
    fsmqc_RereadBlocks,
    fsmqc_RereadRights,
    fsmqc_RereadModes,
    fsmqc_RereadNotices,
    fsmqc_RereadALL,
    fsmqc_FlushData,
    fsmqc_ServiceStart,
    fsmqc_ServiceStop,
    fsmqc_ServiceAbort,
    fsmqc_ReopenLog,
};

struct TPLXSVCMainQueueRec {
    std::uint8_t fsmqr_Cmd = 0;
    std::vector<std::string> fsmqr_Data;
    std::string fsmqr_Str;
    // The command session that waits for this record's answer, by its
    // global key (0: none). Never a pointer: the session may end first.
    TPLXSVCGlobalKey fsmqr_GlobalKey = 0;
};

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

// Thread-safe FIFO of owned records of type T; a dropped record is deleted.
template <typename T> class TOwningFifo final : public TFifoThreadSafeOf<T> {
public:
    explicit TOwningFifo(std::int32_t aBlockCapacity) : TFifoThreadSafeOf<T>(aBlockCapacity) {}
    void Push(std::unique_ptr<T> aItem) { TFifoThreadSafeOf<T>::Push(aItem.release()); }
    // Takes up to aMax records from the front (at most one block's worth).
    std::vector<std::unique_ptr<T>> PullBatch(int aMax) {
        std::vector<void*> raw(static_cast<size_t>(aMax));
        const int n = this->PullDataArray(raw.data(), aMax);
        std::vector<std::unique_ptr<T>> out;
        out.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            out.emplace_back(static_cast<T*>(raw[static_cast<size_t>(i)]));
        }
        return out;
    }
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
    // (OnReopenLog): answers the command sessions that asked for it, "+OK"
    // when the new file is open, "-ERROR" when it could not be opened.
    void ReopenLogDone(bool aReopened);
    // Blocks until the service thread ended or aTimeoutMs passed; true when
    // it ended.
    bool WaitServiceThread(std::uint32_t aTimeoutMs);
    // The service thread has delivered its last lines and is about to end:
    // it wakes OnFifo once more, then counts as ended.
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
    std::function<void()> OnFifo;
    std::function<void()> OnReopenLog;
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
    TPLXConnectStrServerInfo ConnectStrServerInfo() override;
    TPLXServNetwork* NetworkByIndex(int aIndex) override;
    TPLXServNetwork* FindNetworkUTF8(std::string_view aNameUTF8) override;
    TPLXCtxNetworkInfo NetworkInfo(const TPLXServNetwork* aNetwork) override;
    TPLXCtxServerInfo CtxServerInfo() override;

    // --- TPLXNetworkHost (timer thread) ----------------------------------
    void NetLog(std::string_view aLine) override { Fifo(aLine); }
    std::int32_t ServLogClientLevel() const override { return f_LogClientLevel.load(); }
    std::int32_t ClientActivityTimeout() const override { return f_ClientActivityTimeout; }
    std::string ServerOwnerHash() const override { return f_ServerOwnerEMailHashA; }
    std::string ParrotHash() const override { return f_ParrotHash; }
    TPLXSVCContextHost* ParrotContextHost() override { return this; }
    std::string ServerCharsetName() const override { return f_NetDefaults.sno_CharsetName; }
    std::string NetsV0() const override;
    std::string NetsV1U() const override;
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
    void ServQueue_ServerStopDisconnectAll();
    void NetChannelAnswer(const TPLXSVCNetQueueRecord& aRec, std::string_view aText) override;
    TPLXSVCOwnerInfo NetServerOwner() const override { return f_ServerOwnerInfo; }
    bool RereadCompareAttr() const override { return f_RereadCompareAttr; }
    void ServQueue_AbortAllWorkers();

    // --- observation ------------------------------------------------------
    // Runs aProbe on the timer thread at the start of its next pass and
    // returns once it ran (false when the timer did not run it within
    // aTimeoutMs). For diagnostics and tests: the probe may read the timer
    // thread's bookkeeping below.
    bool tmInspect(const std::function<void()>& aProbe, std::uint32_t aTimeoutMs);
    // Timer thread only.
    std::int32_t tmContextCount() const { return f_Context_Count; }
    // Timer thread only: active contexts per worker, in worker order.
    std::vector<std::int32_t> tmWorkerLoads() const;
    // Timer thread only: the worker at a list position; null past the end.
    TPLXSVCWorker* tmWorkerAt(std::size_t aIndex) const;
    std::uint32_t Uptime() const override { return f_ServUptime.load(); }
    std::int64_t Pid() const override { return f_Pid; }
    // The snapshot board the status endpoint reads (any thread).
    std::shared_ptr<TPLXStatusBoard> StatusBoard() const { return f_StatusBoard; }

    // --- command channel (service_channel.cpp) ---------------------------
    // Timer thread only: the command sessions alive.
    std::size_t tmCommandSessionCount() const { return f_CommandSessions.size(); }
    // TPLXCommandHost: any thread.
    std::int32_t CommandLogLevel() const override { return f_LogCommandLevel; }
    void SetLogClientLevel(std::int32_t aLevel) override { f_LogClientLevel.store(aLevel); }
    TPLXServNetwork* FindChannelNetwork(std::string_view aNameUTF8) override;
    std::string ChannelHandOver(const TChannelCommand& aCommand, TPLXServNetwork* aNetwork,
                                TPLXServNetwork* aNetwork2, TPLXSVCGlobalKey aSession) override;
    void ServQueue_DisconnectCommand(TPLXSVCCommand* aSession, TPLXSVCWorker* aWorker) override;
    // The orders of the channel, one producer each (any thread). An order
    // that is answered later carries its session's global key, the only
    // handle by which the answer finds the session again.
    void ServQueue_ChannelMute(const std::string& aClientID, TPLXServNetwork* aNetwork,
                               std::int32_t aTime, bool aAdd, TPLXSVCGlobalKey aSession);
    void ServQueue_ChannelBlock(const std::string& aClientID, TPLXServNetwork* aNetwork,
                                std::int32_t aTime, bool aAdd, TPLXSVCGlobalKey aSession);
    void ServQueue_ChannelAdmin(const std::string& aClientID, TPLXServNetwork* aNetwork, bool aAdd,
                                TPLXSVCGlobalKey aSession);
    void ServQueue_ChannelRight(const std::string& aEmailUTF8, TPLXServNetwork* aNetwork, bool aAdd,
                                TPLXSVCGlobalKey aSession);
    void ServQueue_ChannelRightMark(const std::string& aEmailUTF8, TPLXServNetwork* aNetwork,
                                    bool aMark, TPLXSVCGlobalKey aSession);
    void ServQueue_ChannelRightNoticeSet(const std::string& aNoticeANSI,
                                         const std::string& aNoticeUTF8, TPLXServNetwork* aNetwork,
                                         TPLXSVCGlobalKey aSession);
    void ServQueue_ChannelRightNoticeClear(TPLXServNetwork* aNetwork, TPLXSVCGlobalKey aSession);
    void ServQueue_ChannelConnectListedOnly(TPLXServNetwork* aNetwork, std::int32_t aAction,
                                            TPLXSVCGlobalKey aSession);
    void ServQueue_ChannelTalkMarkedOnly(TPLXServNetwork* aNetwork, std::int32_t aAction,
                                         TPLXSVCGlobalKey aSession);
    void ServQueue_ChannelServerManagerMode(std::int32_t aManagerMode);
    void ServQueue_ChannelNetworkManagerMode(TPLXServNetwork* aNetwork, std::int32_t aManagerMode);
    void ServQueue_ChannelListNet(TPLXServNetwork* aNetwork, TPLXSVCGlobalKey aSession);
    void ServQueue_ChannelListServer(TPLXSVCGlobalKey aSession);
    void ServQueue_ChannelThreads(TPLXSVCGlobalKey aSession);
    void ServQueue_ChannelFlushData(TPLXSVCGlobalKey aSession);
    void ServQueue_ChannelAnswerText(TPLXSVCGlobalKey aSession, const std::string& aAnswer,
                                     bool aEndSession = false);
    void ServQueue_ChannelDisconnectManagerIdx(std::int32_t aManagerIndex,
                                               TPLXSVCGlobalKey aSession);
    void ServQueue_ChannelDisconnectManagerAddrPort(const std::string& aManagerAddrUTF8,
                                                    std::int32_t aManagerPort,
                                                    TPLXSVCGlobalKey aSession);
    void ServQueue_ChannelDisconnectNetworkClient(TPLXServNetwork* aNetwork,
                                                  const std::string& aClientIdUTF8,
                                                  TPLXSVCGlobalKey aSession);
    void ServQueue_ChannelMoveClient(TPLXSVCGlobalKey aSession, TPLXServNetwork* aNetFrom,
                                     TPLXServNetwork* aNetTo, const std::string& aClientID,
                                     std::int32_t aMoveTime);
    // A main-queue order a session waits for: the reread of one list
    // (fsmqc_Reread*, an empty file: the default one) or the reopen of the
    // log; the reread of all default lists; managers' passwords set on their
    // links.
    void MainQueue_SessionOrder(TPLXSVCMainQueueCmd aCmd, const std::string& aFileUTF8,
                                TPLXSVCGlobalKey aSession);
    void MainQueue_RereadALL(TPLXSVCGlobalKey aSession);
    void ManagerPasswordByIndex(std::int32_t aIndex, const std::string& aPassword,
                                TPLXSVCGlobalKey aSession);
    void ManagerPasswordByAddress(const std::string& aAddressUTF8, const std::string& aPassword,
                                  TPLXSVCGlobalKey aSession);
    void ChannelLogText(const std::string& aLogTextUTF8);

protected:
    // Aborts the service (when still running) and joins the service thread.
    // A subclass whose members the service thread reaches through OnFifo /
    // OnReopenLog calls it in its destructor, before those members go.
    void JoinServiceThread();
    // The timer pass, run by the timer thread under f_tmPassLock.
    void tm_Pinger();

private:
    void Execute();
    void MainQueuePush(std::uint8_t aCmd);
    // Lets the service thread begin its work (see OnFifo).
    void ReleaseServiceThread();
    void WakeService();
    void trProcessMainQueue();
    void trStartService();
    void trStopService();
    void trAbortService();
    void trDeliverFifo();

    void tmProcessServQueue();
    // Delivers the wake-up requests that contexts and pushes raised on the
    // workers (WorkerWakeUpFlag). Holder of f_tmPassLock.
    void tmDeliverWorkerWakeUps();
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
    void tmCommandDisconnected(const TPLXSVCNetQueueRecord& aRec);
    // The live session of a global key; nullptr (and the answer counted as
    // dropped on the status endpoint) when it has gone or is ending.
    TPLXSVCCommand* tmChannelSession(TPLXSVCGlobalKey aKey);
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
    void tmStopCommandSessions();
    // Whether a command connection's peer process may use the channel.
    bool CommandPeerAllowed(TSocketHandle aSocket, std::string& aRefusal) const;
    void ApplyCommandConfig(const TPLXServiceConfig& aConfig);
    void tmClientDisconnected(std::unique_ptr<TPLXSVCNetQueueRecord>& aRec);
    // True when the context was handed to its network (which now owns it).
    bool tmHandshakeClient(TPLXSVCNetQueueRecord& aRec);
    // aMoved: the context was already started and is resumed, not started.
    void tmPlaceOnWorker(TPLXSVCWrkCtx* aContext, bool aMoved = false);
    // A worker with a free slot, created when none has one; raises when no
    // worker can be created (out of descriptors or threads).
    TPLXSVCWorker& tmWorkerWithFreeSlot();
    // The same for a connection not yet taken on: on failure the socket is
    // closed, the refusal of aPeer logged, and nullptr returned.
    TPLXSVCWorker* tmWorkerForNewContext(TSocketHandle aSocket, const std::string& aPeer);
    void tmAssignToWorker(TPLXSVCWorker& aWorker, TPLXSVCWrkCtx* aContext, bool aMoved);
    void tmRenumberWorkers();
    TPLXSVCWorker* tmFindWorker(void* aWorker) const;
    void tmWorkerFreeSlot(TPLXSVCWorker* aWorker);
    void tmWorkerIdle(TPLXSVCWorker* aWorker);
    void tmWorkerTerminated(TPLXSVCWorker* aWorker);
    void tmStopDisconnectAll();
    void tmAbortAllWorkers();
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
    // Hands each network its freshly read list; with the record's flag the
    // list is saved again (a default file that lost records).
    void tmUpdateLists(TPLXSVCNetQueueRecord& aRec);
    TPLXKnownNetworks KnownNetworks() const;
    void trReadDataLists();
    // Service thread, at the first start: leaves the manager links that no
    // network needs unstarted, with an INFO line for each.
    void trDropUnusedManagers();
    // Writes a data list (aCmd: fsmqc_*Changed) or the owner file; a save
    // that fails keeps its lines for trRetryUnsaved, one that works retries
    // the others at once.
    void trSaveData(std::uint8_t aCmd, std::vector<std::string> aLines);
    bool trWriteData(std::uint8_t aCmd, const std::vector<std::string>& aLines);
    void trRetryUnsaved();
    // Whether the file of a save command is held (kept unread, never saved).
    bool trDataHeld(std::uint8_t aCmd) const;
    // The files whose last save failed or that are held, comma-separated.
    std::string trUnsavedFileNames() const;
    // The flush's answer: "+OK" when every data file's last save worked,
    // else "-ERROR" and a WARNING line naming the files not saved.
    std::string trFlushAnswer();
    // Reads one list and queues it for the networks. aMustExist: a missing
    // file fails instead of reading as an empty list.
    void trReadListFile(TPLXModList aList, const std::string& aFile, bool aDefaultFile,
                        bool aMustExist = false);
    // One list reread on an operator's order, from its default file or the
    // named one; a file that is missing or cannot be read is answered
    // "-ERROR" and leaves the list as it was.
    void trReread(const TPLXSVCMainQueueRec& aRec);
    // Every list from its default file, as at start (a missing file is an
    // empty list); errors are logged, nothing is answered.
    void trRereadAll();
    TPLXSVCDataListsConfig DataListsConfig(const TPLXServiceConfig& aConfig) const;
    void tmNetworksPrevHeartBeat();
    void tmNetworksHeartBeat();
    // One network's heartbeat when its ping is due or it has commands.
    void tmNetworkHeartBeatIfDue(TPLXServNetwork& aNet);
    void trReadNetworks();
    void ApplyNetworkConfig(const TPLXServiceConfig& aConfig);
    TAnsiUnicodeConverter* CharsetConverter(const std::string& aName);
    void OnAccept(TSocketHandle aSocket, const std::string& aRemoteAddr, int aRemotePort,
                  int aConnType, bool aCommand);

    // configuration
    std::string f_DiskConfigFileName;
    std::string f_ServerExeDir;
    std::string f_AbortMessageText;
    std::int32_t f_Server_Version = 2014004;
    std::atomic<std::int32_t> f_LogClientLevel{2};
    bool f_KeepHotThread = false;
    std::int32_t f_ThreadCacheTime = 0;
    std::int32_t f_ClientsPerThread = 63;
    std::int32_t MaxTotalConnections = 0;
    std::int32_t ServMaxConnectionsPerAddress = 0;
    std::int32_t f_ServMaxWaitConnections = 0;
    std::int32_t f_ClientActivityTimeout = 0;
    TTick32 f_ClientHandshakeTimeoutTicks = 0;
    TTick32 f_ClientActivityTimeoutTicks = 0;
    bool f_LogReopenLog = false;
    std::int64_t f_Pid = 0;
    std::int32_t f_LogCommandLevel = 0;
    TPLXSystemManagerMode f_ServManagerMode = smm_Standalone;
    // The users and groups whose processes may use the command channel
    // (besides root); set by the constructor, read on the timer thread.
    TPLXCommandPeerPolicy f_CommandPeerPolicy;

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
    std::int32_t f_ServUptimeHeartBeats = 0;
    std::atomic<std::uint32_t> f_ServUptime{0};
    std::atomic<std::int32_t> f_Context_Count{0};
    std::map<std::string, std::int32_t> f_AddressCounter;
    std::map<TPLXSVCWrkCtx*, std::unique_ptr<TPLXSVCWrkCtx>> f_UndefinedContexts;
    // The live command sessions by global key: the table every deferred
    // answer looks its session up in (timer thread).
    std::unordered_map<TPLXSVCGlobalKey, std::unique_ptr<TPLXSVCCommand>> f_CommandSessions;
    std::atomic<std::int32_t> f_CommandContextCount{0};
    std::vector<std::unique_ptr<TPLXSVCWorker>> f_tmWorkers;
    std::atomic<std::int32_t> f_WorkerCount{0};

    TAcceptHandler f_ClientAccept{this, false};
    TAcceptHandler f_CommandAccept{this, true};
    std::mutex f_ProbesLock;
    std::vector<std::function<void()>> f_Probes;
    // networks: built by the service thread at start, then owned and driven
    // by the timer thread; names and indexes are read-only after the start.
    TPLXServiceNetOptions f_NetDefaults;
    std::string f_DiskNetworksFileName;
    bool f_NetworksFileRequired = false; // named in the configuration
    std::string f_DefaultNetworkName;
    std::string f_DefaultCountryUTF8;
    std::string f_ServerOwnerEMailHashA;
    TPLXCtxServerInfo f_CtxServerInfo;
    std::map<std::string, std::unique_ptr<TAnsiUnicodeConverter>> f_CharsetConverters;
    std::unique_ptr<TPLXNetworksList> GLNetworks;
    std::vector<TPLXServNetwork*> f_Nets;
    TPLXServNetwork* f_DefaultNetwork = nullptr;
    TPLXConnectStrServerInfo f_ConnectInfo;
    // The parrots' client ID (PLXParrotHash) and the moves of clients.
    std::string f_ParrotHash;
    TPLXMoveClients f_Moves{
        [this](TPLXServNetwork& aNet) { tmNetworkHeartBeatIfDue(aNet); },
        [this](std::unique_ptr<TPLXSVCNetQueueRecord> aRec) { ServQueuePush(std::move(aRec)); }};

    std::unique_ptr<TPLXSysManLinks> f_SysMans;
    // Built by the timer pass while the status endpoint asks for it.
    std::shared_ptr<TPLXStatusBoard> f_StatusBoard;
    std::unique_ptr<TPLXSVCDataLists> f_DataLists;
    bool f_RereadCompareAttr = true;
    // Command sessions waiting for a flush (session, key); timer thread.
    std::vector<TPLXSVCGlobalKey> f_tmFlushers;
    // Command sessions waiting for the reopen of the log: filled on the
    // service thread, answered on the main thread (ReopenLogDone).
    std::mutex f_ReopenWaitersLock;
    std::vector<TPLXSVCGlobalKey> f_ReopenWaiters;
    std::string f_ReopenReason; // under f_ReopenWaitersLock
    // Service thread: the lines of every data file whose last save failed,
    // by its save command, and when they were last tried again.
    std::map<std::uint8_t, std::vector<std::string>> f_trUnsaved;
    TTick32 f_trLastSaveRetry = 0;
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
