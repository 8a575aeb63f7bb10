// The service object: construction, the lifecycle, the service thread and
// its main queue, the log hand-over and the server-queue producers. The
// timer pass is in service_timer.cpp, the bookkeeping of client connections
// in service_clients.cpp, the command channel in service_channel.cpp.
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

// The most main-queue records handled in one pass of Execute; after each batch the log is
// delivered before the next batch is pulled.
constexpr int kQueueBatch = 32;

} // namespace

// --- construction --------------------------------------------------------

TPLXService::TPLXService(std::string aConfigFileName, const TPLXServiceConfig& aConfig)
    : f_DiskConfigFileName(std::move(aConfigFileName)),
      f_Workers(this, {aConfig.ClientsPerThread, aConfig.ThreadCacheTime, aConfig.KeepHotThread},
                [this](std::string_view aLine) { Fifo(aLine); }),
      f_Admission({aConfig.ServMaxTotalConnections, aConfig.ServMaxConnectionsPerAddress}),
      f_CommandSessions(aConfig.cmd_channel, [this](std::string_view aLine) { Fifo(aLine); }) {
    f_ServerExeDir = plxExecutableDir();
    f_LogClientLevel.store(aConfig.SystemLogClientLevel);
    f_ServMaxWaitConnections = aConfig.ServMaxWaitConnections;
    // Seconds become ticks of one millisecond, the unit WaitServiceThread also compares against: a
    // timeout of 30 gives 30000. The cast comes before the product, so the multiplication is done
    // in TTick32.
    f_ClientHandshakeTimeoutTicks = static_cast<TTick32>(aConfig.ClientHandshakeTimeout) * 1000u;
    f_ClientActivityTimeout = aConfig.ClientActivityTimeout;
    f_ClientActivityTimeoutTicks = static_cast<TTick32>(aConfig.ClientActivityTimeout) * 1000u;
    f_LogReopenLog = aConfig.cfg_SystemLogReopenLog;
    f_ServManagerMode = aConfig.cfg_ServManagerMode;

    // The network settings are applied here, before the data-list store below is given a hook that
    // asks f_Networks for the known names.
    ApplyNetworkConfig(aConfig);
    f_StatusBoard = std::make_shared<TPLXStatusBoard>(PLXStatusServerInfo(aConfig));
    // The listen hub exists only when the status feed and its listening are both enabled;
    // otherwise f_ListenHub stays null and trAttachListenHub returns at once.
    if (aConfig.cfg_Status.sts_Enabled && aConfig.cfg_Status.sts_ListenEnabled) {
        TPLXListenLimits limits;
        limits.MaxListeners = static_cast<std::size_t>(aConfig.cfg_Status.sts_ListenMaxListeners);
        f_ListenHub = std::make_shared<TPLXListenHub>(limits);
        f_ListenNetworks = aConfig.cfg_Status.sts_ListenNetworks;
    }
    f_ServerLastHeard.SetCapacity(static_cast<std::size_t>(aConfig.cfg_LastHeardServer));
    f_LastHeardNetworkCapacity = static_cast<std::size_t>(aConfig.cfg_LastHeardNetwork);

    // The heartbeat origin is set at construction; trStartService sets it again only if it is
    // still zero, so the uptime counts from here.
    f_ServLastHeartBeatTick = plxGetTick32();
    f_Pid = plxProcessId();
    f_RereadCompareAttr = aConfig.cfg_SystemRereadCompareAttr;
    // The store logs through Fifo, sends its records to the timer through the server queue, and
    // asks f_Networks for the names, which are empty until the first start reads the networks.
    f_DataLists = std::make_unique<TPLXDataListStore>(
        PLXDataListsConfig(aConfig, f_ServerExeDir, f_DiskConfigFileName),
        TPLXDataListStore::THooks{
            [this](std::string_view aLine) { Fifo(aLine); },
            [this](std::unique_ptr<TPLXSVCNetQueueRecord> aRec) { ServQueuePush(std::move(aRec)); },
            [this] { return f_Networks.Known(); }});

    f_Listener = std::make_unique<TPLXSVCListenerSNPS>(this, f_ServMaxWaitConnections);
    // The sink is loaded at each call and may be null, in which case nothing is told.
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
    // The main-queue hook wakes the service thread after the push, as MainQueuePush does, so a
    // channel order is not left waiting until some other wake-up.
    f_ChannelOrders = std::make_unique<TPLXChannelOrders>(
        TPLXChannelOrders::THooks{
            [this](std::unique_ptr<TPLXSVCNetQueueRecord> aRec) { ServQueuePush(std::move(aRec)); },
            [this](std::unique_ptr<TPLXSVCMainQueueRec> aRec) {
                f_MainQueue.Push(std::move(aRec));
                WakeService();
            },
            [this](std::string_view aLine) { Fifo(aLine); },
            [this] { return f_Networks.ServerCharsetName(); }},
        *f_SysMans);

    f_Timer = std::make_unique<TPLXTimer>(
        [this] { tm_Pinger(); },
        [this](const std::string& aText) { Fifo("ERROR: Timer: " + aText); });
    // The thread starts at once, but Execute blocks until ReleaseServiceThread is called.
    f_Thread = std::thread([this] { Execute(); });
    // The constructor returns only once the timer thread runs, checking every 20 ms with no time
    // limit.
    while (!f_Timer->ThreadIsRunning()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TPLXService::~TPLXService() {
    // The service thread is aborted and joined first, so none of the parts freed below is still
    // used by it.
    JoinServiceThread();
    f_SysMans.reset();
    CloseRelayNow();
    tmTakeTimer().reset();
    f_Listener.reset();
    f_Networks.Clear();
    f_Workers.Clear();
    f_UndefinedContexts.clear();
    f_CommandSessions.Clear();
}

// --- lifecycle -----------------------------------------------------------

namespace {

// The comma-separated names of aList, trimmed; empty names are left out.
std::vector<std::string> ListedNames(std::string_view aList) {
    // Splits on commas and trims spaces and tabs: " a , ,b" gives "a" and "b". The loop runs while
    // start <= size so the part after the last comma is taken; an empty list gives one empty name,
    // which is left out, so the result is empty.
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= aList.size()) {
        std::size_t end = aList.find(',', start);
        if (end == std::string_view::npos)
            end = aList.size();
        std::string_view name = aList.substr(start, end - start);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
            name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.remove_suffix(1);
        if (!name.empty())
            names.emplace_back(name);
        start = end + 1;
    }
    return names;
}

} // namespace

void TPLXService::trAttachListenHub() {
    if (!f_ListenHub)
        return;
    const std::vector<std::string> listed = ListedNames(f_ListenNetworks);
    // With no names listed, every network starts listenable; with any names, only those found
    // below are, so a list naming no real network leaves none listenable.
    std::vector<bool> listenable(f_Networks.All().size(), listed.empty());
    for (const std::string& name : listed) {
        TPLXServNetwork* net = f_Networks.FindByOperatorName(name);
        if (net == nullptr) {
            Fifo("WARNING: Status: ListenNetworks names \"" + name +
                 "\", which is no network; it is left out");
            continue;
        }
        // A network is marked by pointer, so a name listed twice only marks it twice.
        for (std::size_t i = 0; i < f_Networks.All().size(); ++i)
            if (f_Networks.All()[i] == net)
                listenable[i] = true;
    }
    std::string heard;
    for (std::size_t i = 0; i < f_Networks.All().size(); ++i) {
        TPLXServNetwork* net = f_Networks.All()[i];
        // Every network gets a channel and a sound tap, in the order of All(), also the ones not
        // offered for listening.
        const std::size_t channel = f_ListenHub->AddNetwork(net->NameUTF8(), listenable[i]);
        net->Talk().SetSoundTap(f_ListenHub.get(), channel);
        if (listenable[i])
            heard += (heard.empty() ? "" : ", ") + net->NameUTF8();
    }
    // The hub starts only after every network has been added.
    f_ListenHub->Start();
    Fifo("Status: listening offered for " + (heard.empty() ? std::string("no network") : heard));
}

// With one usable processor the relay gets kRelayNoBudget; with more, kRelayBudgetMicros, the same
// for every network.
void TPLXService::trSetRelayBudget() {
    // Handing listeners to other workers pays only where those can run at
    // the same time as the relaying thread.
    const std::uint64_t budget = plxUsableProcessorCount() > 1
                                     ? TPLXNetTalkFloor::kRelayBudgetMicros
                                     : TPLXNetTalkFloor::kRelayNoBudget;
    for (TPLXServNetwork* net : f_Networks.All())
        net->Talk().SetRelayBudget(budget);
}

void TPLXService::JoinServiceThread() {
    // If an abort was already requested, its message stays and "Destroy" is not recorded.
    ServiceAbortThread("Destroy");
    if (f_Thread.joinable()) {
        f_Thread.join();
    }
}

void TPLXService::WakeService() {
    f_Waiter.SetInterrupt();
}

// The record carries only the command; the wake-up makes Execute see it.
void TPLXService::MainQueuePush(std::uint8_t aCmd) {
    auto rec = std::make_unique<TPLXSVCMainQueueRec>();
    rec->fsmqr_Cmd = aCmd;
    f_MainQueue.Push(std::move(rec));
    WakeService();
}

void TPLXService::RereadAllDataLists() {
    MainQueuePush(fsmqc_RereadALL);
}

void TPLXService::ReleaseServiceThread() {
    // The flag is set before the wake-up, and Execute checks the flag in a loop, so a wake-up with
    // the flag unset does not release the thread.
    f_Released.store(true);
    f_Release.WakeUp();
}

void TPLXService::StartService() {
    // The start record is queued before the thread is released, so it is there when Execute first
    // looks at the main queue.
    MainQueuePush(fsmqc_ServiceStart);
    ReleaseServiceThread();
}

void TPLXService::StopService() {
    MainQueuePush(fsmqc_ServiceStop);
}

void TPLXService::ServiceAbortThread(std::string_view aAbortMessage) {
    bool expected = false;
    // Only the first abort records its message, tells the sink and queues the abort record; every
    // call releases the thread, so an abort before StartService still lets Execute run to its end.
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
    // After termination the signal is ignored. A second signal before the first is handled
    // replaces the reason; the queued record has no global key, so no channel is answered for it.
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

// The waiters are taken out under the lock and answered outside it; each gets "+OK" if the log was
// reopened, else "-ERROR", and a later reopen starts with an empty list.
void TPLXService::ReopenLogDone(bool aReopened) {
    std::vector<TPLXSVCGlobalKey> waiters;
    {
        std::lock_guard<std::mutex> lock(f_ReopenWaitersLock);
        waiters.swap(f_ReopenWaiters);
    }
    for (const TPLXSVCGlobalKey key : waiters)
        f_ChannelOrders->AnswerText(key, aReopened ? "+OK\r\n" : "-ERROR\r\n");
}

// Polls every 5 ms; true once Execute has set f_ServiceThreadDone after its final steps, false
// once aTimeoutMs milliseconds have passed first.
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
    // aCommand chooses the accept handler, whose f_Command later sends the socket down the command
    // path or the client path in OnAccept.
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
    // May be called from any thread; the wake-up lets the service thread deliver the line.
    f_Fifo.PushData(std::string(aText));
    WakeService();
}

bool TPLXService::GetFifo(std::string& aText) {
    // Pulls one line; false when the queue is empty.
    return f_Fifo.PullData(aText);
}

std::uint32_t TPLXService::GetNextUniqCounter() {
    // 0 means "no session" in records; the counter skips it when it wraps.
    if (++f_UniqCounter == 0)
        ++f_UniqCounter;
    return f_UniqCounter;
}

void TPLXService::ContextInfo(TPLXSVCWrkCtx* aContext, std::string_view aText) {
    Fifo("Context: " + aContext->ClientString() + ": " + std::string(aText));
}

void TPLXService::ContextError(TPLXSVCWrkCtx* aContext, std::string_view aText) {
    Fifo("ERROR: Context: " + aContext->ClientString() + ": " + std::string(aText));
}

// --- service thread ------------------------------------------------------

void TPLXService::Execute() {
    while (!f_Released.load()) {
        f_Release.WaitFor(kTickInfinite);
    }
    // After the release, one more wait for a wake-up; the pushes made by StartService and
    // ServiceAbortThread call WakeService.
    f_Waiter.WaitFor(kTickInfinite);
    for (;;) {
        // The loop ends only after termination and once no connection is admitted, no command
        // session, worker or server-queue record is left and the main queue is empty.
        if (f_Terminated.load() && f_Admission.Count() < 1 && f_CommandSessions.Count() == 0 &&
            f_Workers.Count() == 0 && f_ServQueue.Count() == 0 && f_MainQueue.Count() == 0) {
            break;
        }
        if (f_MainQueue.Count() > 0) {
            trProcessMainQueue();
        }
        if (f_Fifo.Count() > 0) {
            trDeliverFifo();
        }
        // While either queue still holds something the thread loops again without waiting.
        if (f_Fifo.Count() != 0 || f_MainQueue.Count() != 0) {
            continue;
        }
        if (!f_Terminated.load()) {
            // Saves that failed are tried again on their own every
            // kSaveRetryMs while nothing else happens.
            f_Waiter.WaitFor(f_DataLists->trHasUnsaved() ? kSaveRetryMs : kTickInfinite);
            if (f_DataLists->trRetryDue(plxGetTick32()))
                f_DataLists->trRetryUnsaved();
            continue;
        }
        // Once terminated, polls every 50 ms until the counts above reach zero.
        f_Waiter.WaitFor(50);
        // The abort of all workers is queued once, only after the last command session and
        // admitted connection are gone, and only if the service was ever started.
        if (f_CommandSessions.Count() == 0 && f_Admission.Count() == 0 &&
            !f_CommandToAbortAllWorkersIsSent) {
            f_CommandToAbortAllWorkersIsSent = true;
            if (f_trEverStarted) {
                ServQueue_AbortAllWorkers();
            }
        }
    }
    // From here the parts are ended in order: listener, manager links, the last saves, the log,
    // the relay, the timer, the workers, the listen hub, then the networks.
    f_Listener->StopThread();
    f_SysMans->EndAll(); // the links push to the timer's queue: they end first
    // Every change is on disk before the daemon says it stopped: the saves
    // that failed are tried once more, and what still fails is said.
    if (f_DataLists->trHasUnsaved()) {
        f_DataLists->trRetryUnsaved();
        if (f_DataLists->trHasUnsaved())
            Fifo("ERROR: Stop: not saved (the failed saves above say why): " +
                 f_DataLists->trUnsavedFileNames());
    }
    // The log is delivered before the relay and the timer go, so the lines of the saves above are
    // out first.
    trDeliverFifo();
    CloseRelayNow();
    tmTakeTimer().reset();
    // The timer is gone, so this thread alone holds the workers now. A
    // connection accepted just before the listener stopped may have been
    // placed on a new worker after the loop above saw none; every worker is
    // stopped and joined here, while the service is whole and before the
    // networks its contexts point to are freed, never in a destructor that
    // the worker could still call into.
    f_Workers.Clear();
    if (f_ListenHub)
        f_ListenHub->Stop();
    f_Networks.Clear();
    // Delivers what the freeing of workers and networks logged.
    trDeliverFifo();
    // Ending before the last wake-up, so that the woken deliverer knows the
    // end is near; done after it, so that nothing of this thread calls out
    // once a waiter sees it done.
    f_ServiceThreadEnding.store(true);
    if (f_OnFifo) {
        f_OnFifo();
    }
    f_ServiceThreadDone.store(true);
}

void TPLXService::trDeliverFifo() {
    // The deliverer is expected to pull the lines itself; without one, the lines are pulled and
    // dropped so the queue does not grow.
    if (f_OnFifo) {
        f_OnFifo();
        return;
    }
    std::string discard;
    while (f_Fifo.PullData(discard)) {
    }
}

void TPLXService::trProcessMainQueue() {
    auto batch = f_MainQueue.PullBatch(kQueueBatch);
    for (auto& rec : batch) {
        // Each record has its own try, so a record that throws is logged and the rest of the batch
        // still runs.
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
                // Without a reopen handler the asking channel gets "+OK" at once; a global key of
                // 0 marks a record queued by SignalReopenLogFile, which no channel waits on.
                if (!f_OnReopenLog) {
                    if (rec->fsmqr_GlobalKey != 0)
                        f_ChannelOrders->AnswerText(rec->fsmqr_GlobalKey, "+OK\r\n");
                    break;
                }
                // The waiter and the reason are stored before the handler runs, so ReopenLogDone,
                // when called, finds the waiter to answer.
                if (rec->fsmqr_GlobalKey != 0) {
                    std::lock_guard<std::mutex> lock(f_ReopenWaitersLock);
                    f_ReopenWaiters.push_back(rec->fsmqr_GlobalKey);
                    f_ReopenReason = "dreopenlog";
                }
                f_OnReopenLog();
                break;
            case fsmqc_MutesChanged:
            case fsmqc_BlocksChanged:
            case fsmqc_AdminsChanged:
            case fsmqc_ModesChanged:
            case fsmqc_RightsChanged:
            case fsmqc_NoticesChanged:
            case fsmqc_OwnerChanged:
                // The record's data is moved into the save, so the record is empty of it
                // afterwards.
                f_DataLists->trSave(rec->fsmqr_Cmd, std::move(rec->fsmqr_Data));
                break;
            case fsmqc_FlushData:
                // Every save queued before this record has been tried.
                f_ChannelOrders->AnswerText(rec->fsmqr_GlobalKey, f_DataLists->trFlushAnswer());
                break;
            case fsmqc_RereadAdmins:
            case fsmqc_RereadMutes:
            case fsmqc_RereadBlocks:
            case fsmqc_RereadRights:
            case fsmqc_RereadModes:
            case fsmqc_RereadNotices: {
                // The reread runs whatever the key; only a record with a non-zero key gets the
                // answer sent back.
                const std::string answer = f_DataLists->trReread(rec->fsmqr_Cmd, rec->fsmqr_Str);
                if (rec->fsmqr_GlobalKey != 0)
                    f_ChannelOrders->AnswerText(rec->fsmqr_GlobalKey, answer);
                break;
            }
            case fsmqc_RereadALL:
                f_DataLists->trRereadAll();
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
        // A start while already enabled does nothing; exchange makes this check and the change one
        // step.
        if (f_ServiceEnabled.exchange(true)) {
            return;
        }
        f_trEverStarted = true;
        // The networks are read only at the first start; a start after a stop reuses them. The
        // relay budget and the listen hub need the list, so they come after the read.
        if (f_Networks.All().empty()) {
            f_Networks.trRead();
            trSetRelayBudget();
            trAttachListenHub();
            if (f_ServLastHeartBeatTick == 0)
                f_ServLastHeartBeatTick = plxGetTick32();
            trDropUnusedManagers();
            // The data lists are read only after the networks, whose names their readers use.
            f_DataLists->trReadAtStart(f_ServerOwnerInfo);
        }
        // The uptime runs from the creation of the service, also across a
        // stop and a start, so the heartbeat origin is not reset here.
        f_Timer->SetEnabled(true);
        {
            // f_RelayNowOpen is set under the timer pass lock, as the timer pass uses the same
            // lock.
            std::lock_guard<std::mutex> passLock(f_tmPassLock);
            f_RelayNowOpen = true;
        }
        if (f_Workers.KeepHotThread()) {
            ServQueuePush(PLXServerRecord(snc_ServWorkerStartHot));
        }
        // Listening begins only after the timer is enabled and the relay is open, and before the
        // manager links start.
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
    // Example: network A not stand-alone with mask 1, network B stand-alone with mask 4: needed is
    // 1. If SetNeeded then returns 6, managers 1 and 2 are logged as not used. Only the first
    // three bits are checked.
    std::int32_t needed = 0;
    for (const TPLXServNetwork* net : f_Networks.All()) {
        if (net->Options().no_NetManagerMode != smm_Standalone)
            needed |= net->Options().no_ManagersMask;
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
        // A stop while not enabled does nothing. The timer stays enabled; the disconnect of all
        // clients goes to it as a server-queue record.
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
    // Set even if the stop or the listener abort threw, so Execute always moves on to its ending
    // wait.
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
    // A socket accepted while the service is not enabled is closed at once and never reaches the
    // timer.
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
    // aWake false only queues the record; the timer sees it at its next wake-up.
    f_ServQueue.Push(std::move(aRecord));
    if (aWake) {
        WakeTimer();
    }
}

void TPLXService::WakeTimer() {
    // The lock keeps the timer from being taken and destroyed by tmTakeTimer during the wake-up;
    // once taken, f_Timer is null and the wake-up is skipped.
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
// The remote address goes in nqr_DataS1; the socket, the port and the connection type go in
// nqr_DataI0 to nqr_DataI2.
std::unique_ptr<TPLXSVCNetQueueRecord> MakeAcceptRecord(TPLXServNetworkCommand aCmd,
                                                        TSocketHandle aSocket,
                                                        const std::string& aRemoteAddr,
                                                        int aRemotePort, int aConnType) {
    auto rec = PLXServerRecord(aCmd);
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
    // A context already marked for disconnecting is not queued again; the second request is only
    // logged.
    if (aContext->MarkQueuedToDisconnect()) {
        Fifo("WARNING: 2nd attempt to dispose");
        return;
    }
    auto rec = PLXServerRecord(snc_ClientDisconnected);
    rec->nqr_Context = aContext;
    rec->nqr_SenderObj = aWorker;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_HandshakeClient(TPLXSVCWrkCtx* aContext) {
    auto rec = PLXServerRecord(snc_HandshakeClient);
    rec->nqr_Context = aContext;
    // The global key is copied into the record when it is queued.
    rec->nqr_GlobalKey = aContext->GlobalKey();
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_WorkerFreeSlot(TPLXSVCWorker* aWorker) {
    auto rec = PLXServerRecord(snc_ServWorkerFreeSlot);
    rec->nqr_SenderObj = aWorker;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_WorkerMovingContext(TPLXSVCWorker* aSender, TPLXSVCWorker* aReceiver,
                                                TPLXSVCWrkCtx* aContext) {
    auto rec = PLXServerRecord(snc_ServWorkerMovingContext);
    rec->nqr_SenderObj = aSender;
    rec->nqr_ReceiverObj = aReceiver;
    rec->nqr_Context = aContext;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_WorkerMoveReject(TPLXSVCWorker* aReceiver) {
    auto rec = PLXServerRecord(snc_ServWorkerMoveReject);
    rec->nqr_ReceiverObj = aReceiver;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_WorkerIdle(TPLXSVCWorker* aWorker) {
    auto rec = PLXServerRecord(snc_ServWorkerIdle);
    rec->nqr_SenderObj = aWorker;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_WorkerTerminated(TPLXSVCWorker* aWorker) {
    auto rec = PLXServerRecord(snc_ServWorkerTerminated);
    rec->nqr_SenderObj = aWorker;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_ServerStopDisconnectAll() {
    ServQueuePush(PLXServerRecord(snc_ServStopDisconnectAll));
}

void TPLXService::ServQueue_AbortAllWorkers() {
    ServQueuePush(PLXServerRecord(snc_ServAbortAllWorkers));
}

} // namespace plx
