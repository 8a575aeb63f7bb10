// The service's bookkeeping of client connections (timer thread): a new
// connection admitted or refused, its context until the handshake hands it
// to its network, its end; and what the networks and the handshake ask of
// the service (network facts, freeing a context, list changes to save).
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

// "address:port", IPv6 addresses in brackets.
std::string JoinAddressPort(const std::string& aAddress, int aPort) {
    // Hands the port to MakePeerName as decimal text, so port 8100 is passed as "8100".
    return TPLXSVCWrkCtx::MakePeerName(aAddress, std::to_string(aPort));
}

} // namespace

// Writes one line in the form "Client: address:port cause name", but only when the cause's log
// level L is at or below the configured client log level. A more detailed cause is dropped without
// a trace.
void TPLXService::tmLogRefused(const std::string& aAddress, int aPort,
                               TPLXSVCDisconnectCause aCause) {
    if (PLXDisconnectRec(aCause).L > f_LogClientLevel.load()) {
        return;
    }
    Fifo("Client: " + JoinAddressPort(aAddress, aPort) + " " +
         std::string(PLXDisconnectRec(aCause).N));
}

// The record carries the socket in nqr_DataI0, the peer address in nqr_DataS1 and the port in
// nqr_DataI1. The steps run in order: admission check, worker, context, admission, assignment.
// Every accepted socket is counted before the admission check, so a refused one is counted twice:
// once as accepted and once as a disconnection with its refusal cause.
void TPLXService::tmConnectClient(TPLXSVCNetQueueRecord& aRec) {
    PLXCountConnectionAccepted();
    const TSocketHandle sock = aRec.nqr_DataI0;
    const std::string& addr = aRec.nqr_DataS1;
    if (const std::optional<TPLXSVCDisconnectCause> refuse = f_Admission.tmRefusal(addr)) {
        {
            // sock is const, so Close is given a local copy of the handle.
            TSocketHandle s = sock;
            sockets::Close(s);
        }
        tmLogRefused(addr, aRec.nqr_DataI1, *refuse);
        PLXCountDisconnection(*refuse);
        return;
    }
    // The worker first: when no thread or descriptor can be had for one, the
    // connection is refused before anything refers to it.
    TPLXSVCWorker* worker =
        f_Workers.tmForNewContext(sock, "Client: " + JoinAddressPort(addr, aRec.nqr_DataI1));
    // No context exists yet, so nothing has to be freed. The refusal is counted as a disconnection
    // without authentication.
    if (worker == nullptr) {
        PLXCountDisconnection(fsdc_DisconnectWithoutAuth);
        return;
    }
    // From here until the handshake hands it on, or until it disconnects, the context is owned by
    // f_UndefinedContexts. The map is keyed by the context's own raw pointer.
    auto ctx =
        std::make_unique<TPLXSVCContextSNPS>(this, sock, addr, aRec.nqr_DataI1, aRec.nqr_DataI2);
    TPLXSVCWrkCtx* raw = ctx.get();
    f_UndefinedContexts.emplace(raw, std::move(ctx));
    // This admission is undone by tmAddressLeft and tmFreed when the client ends.
    f_Admission.tmAdmit(addr);
    // The context goes to the worker only after it is registered and admitted. A record that the
    // worker sends about it then finds it in the map.
    f_Workers.tmAssign(*worker, raw, false);
}

// Contexts still waiting for their handshake are told the server stopped, unless their disconnect
// is already queued. Each network then disconnects its own clients, and the command sessions are
// stopped last.
void TPLXService::tmStopDisconnectAll() {
    for (auto& [raw, ctx] : f_UndefinedContexts) {
        if (!raw->QueuedToDisconnect()) {
            raw->ClientTerminateSignal(fsdc_ServerStopped);
        }
    }
    for (TPLXServNetwork* net : f_Networks.All()) {
        net->NetQueue_ServerStopDisconnectAll();
    }
    f_CommandSessions.tmStopAll();
}

// Returns true only when ownership passed to the context's network; the caller then routes the
// same record there. A context without a network is told to terminate with a server error and
// stays in the map. Its later disconnect record then frees it through the map.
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
    // A context no longer in the map was already handed to its network or freed, so the error is
    // not delivered to it.
    if (f_UndefinedContexts.count(aRec.nqr_Context) == 0) {
        return;
    }
    static_cast<TPLXSVCContext*>(aRec.nqr_Context)->HandshakeError(aRec.nqr_DataS1);
}

// The record is taken by reference to its unique_ptr because tmRouteToNetwork may move it away.
// Once that happens, nothing here may touch aRec.
void TPLXService::tmClientDisconnected(std::unique_ptr<TPLXSVCNetQueueRecord>& aRec) {
    TPLXSVCWrkCtx* ctx = aRec->nqr_Context;
    // The address leaves the admission count on every path, before the ownership branch.
    f_Admission.tmAddressLeft(ctx->PeerAddress());
    auto* client = static_cast<TPLXSVCContext*>(ctx);
    auto it = f_UndefinedContexts.find(ctx);
    // The cause is read up front; the path with neither map entry nor network replaces it with a
    // server error.
    TPLXSVCDisconnectCause logged = ctx->DisconnectCauseRL();
    if (it == f_UndefinedContexts.end()) {
        // A client past its handshake belongs to its network, which detaches
        // and frees it.
        f_Moves.Forget(client);
        // On success the record has moved to the network, which detaches and frees the client. The
        // early return keeps FreeContext from running on a context the network owns.
        if (tmRouteToNetwork(aRec)) {
            return;
        }
        // A client neither in the map nor in a network is freed here instead, so it is not leaked.
        // FreeContext then counts the disconnection as a server error.
        client->call_OnError("client disconnect: not found in undefined and network not assigned");
        client->DisconnectCauseW(fsdc_ServerError);
        logged = fsdc_ServerError;
    } else {
        it->second.release();
        f_UndefinedContexts.erase(it);
    }
    // This is the same level filter as tmLogRefused, applied to the cause that will also be
    // counted.
    if (PLXDisconnectRec(logged).L <= f_LogClientLevel.load()) {
        Fifo(client->UndefinedDisconnectLogLine());
    }
    FreeContext(client);
}

// --- networks --------------------------------------------------------------

void TPLXService::ApplyNetworkConfig(const TPLXServiceConfig& aConfig) {
    // The networks are configured first, so the server charset's converter can be looked up right
    // after.
    f_Networks.Configure(aConfig, f_ServerExeDir);
    TAnsiUnicodeConverter* serverCharset =
        f_Networks.CharsetConverter(f_Networks.ServerCharsetName());
    // The owner address is turned from UTF-8 into Unicode and then into the server charset before
    // hashing. The resulting client id therefore depends on the server charset.
    const std::u16string owner = Utf8ToUnicode(aConfig.ServParams.ServerOwnerEMail);
    f_ServerOwnerEMailHashA = MakeClientIdFromEMail(serverCharset->UnicodeToAnsi(owner));
    f_ParrotHash = PLXParrotHash();
    // Any configured version that is zero or negative falls back to the built-in default.
    f_Server_Version = aConfig.ServParams.ssp_PresentServerVersion > 0
                           ? aConfig.ServParams.ssp_PresentServerVersion
                           : 2014004;
    // These fields are cached once per configuration. CtxServerInfo copies them and adds the live
    // uptime.
    f_CtxServerInfo.DisableDUPL = aConfig.DisableDUPL;
    f_CtxServerInfo.ServerVersion = f_Server_Version;
    f_CtxServerInfo.BackupServerAddr = aConfig.ServParams.BackupServerAddr;
    f_CtxServerInfo.BackupServerPort = aConfig.ServParams.BackupServerPort;
    f_CtxServerInfo.PresentServerAddr = aConfig.ServParams.ssp_PresentServerAddr;
    f_CtxServerInfo.PresentServerPort = aConfig.ServParams.PresentServerPort;
}

// A null network yields a default-constructed info.
TPLXCtxNetworkInfo TPLXService::NetworkInfo(const TPLXServNetwork* aNetwork) {
    TPLXCtxNetworkInfo info;
    if (aNetwork == nullptr) {
        return info;
    }
    info.NameANSI = aNetwork->NameANSI();
    info.NameUTF8 = aNetwork->NameUTF8();
    info.ManagerMode = aNetwork->ManagerMode();
    // The talk time limit a client is told, in whole seconds; 0 (not told)
    // when the network does not limit speech.
    const TPLXSVCNetworkOptions& options = aNetwork->Options();
    if (options.no_SpeechLimit) {
        // The integer division truncates, so 120500 ticks are told as 120 seconds.
        info.SpeechLimitTime = static_cast<std::int32_t>(options.no_MaxSpeechTicks / 1000);
    }
    info.NoticeActualANSI = aNetwork->Moderation().NoticeActualANSI();
    info.NoticeActualUTF8 = aNetwork->Moderation().NoticeActualUTF8();
    return info;
}

// Returns a copy, so the caller's fields cannot change under it; ServUptime is the value at the
// moment of the call.
TPLXCtxServerInfo TPLXService::CtxServerInfo() {
    TPLXCtxServerInfo info = f_CtxServerInfo;
    info.ServUptime = f_ServUptime.load();
    return info;
}

// The cause is read and the moves are forgotten before the delete, because both need the live
// context. The admission is told of the freed slot last.
void TPLXService::FreeContext(TPLXSVCContext* aContext) {
    PLXCountDisconnection(aContext->DisconnectCauseRL());
    f_Moves.Forget(aContext);
    delete aContext;
    f_Admission.tmFreed();
}

void TPLXService::SendHandshakeAnswerOK(TPLXSVCContext* aContext) {
    aContext->SendHandshakeAnswerOK();
}

void TPLXService::SendHandshakeAnswerError(TPLXSVCContext* aContext) {
    aContext->M2_PLX_Process_ClientError();
}

// On false the record is left untouched with the caller. On true aRec is empty.
bool TPLXService::tmRouteToNetwork(std::unique_ptr<TPLXSVCNetQueueRecord>& aRec) {
    auto* ctx = static_cast<TPLXSVCContext*>(aRec->nqr_Context);
    if (ctx == nullptr || ctx->Network() == nullptr) {
        return false;
    }
    ctx->Network()->NetQueuePush(std::move(aRec));
    return true;
}

// The receiver pointer is only compared with the configured networks, never dereferenced, so a
// receiver that is not one of them is logged instead of used. An unmatched record stays with the
// caller.
bool TPLXService::tmRouteToReceiver(std::unique_ptr<TPLXSVCNetQueueRecord>& aRec) {
    for (TPLXServNetwork* net : f_Networks.All()) {
        if (net == aRec->nqr_ReceiverObj) {
            net->NetQueuePush(std::move(aRec));
            return true;
        }
    }
    Fifo("ERROR: Server queue: no network for command " + std::to_string(aRec->nqr_Cmd));
    return false;
}

// Any command other than the six list changes, snc_OwnerInfoChanged included, maps to the owner
// bit.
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
    f_ChannelOrders->AnswerText(aRec.nqr_GlobalKey, std::string(aText));
}

// nqr_Updates is indexed like f_Networks.All(). Entries that are empty, or whose index has no
// network, are skipped and stay in aRec. The form "i-- > 0" visits size-1 down to 0 without
// unsigned wrap, so a size of 3 visits 2, 1, 0.
void TPLXService::tmUpdateLists(TPLXSVCNetQueueRecord& aRec) {
    // One record per network, from the highest index down; each network
    // frees what it was handed.
    for (std::size_t i = aRec.nqr_Updates.size(); i-- > 0;) {
        if (i >= f_Networks.All().size() || !aRec.nqr_Updates[i]) {
            continue;
        }
        auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
        rec->nqr_Cmd = aRec.nqr_Cmd;
        rec->nqr_ReceiverObj = f_Networks.All()[i];
        rec->nqr_DataI0 = aRec.nqr_DataI0;
        rec->nqr_Updates.push_back(std::move(aRec.nqr_Updates[i]));
        f_Networks.All()[i]->NetQueuePush(std::move(rec));
    }
    // A non-zero nqr_DataI0 asks for a save. The update command is mapped to its list-changed
    // command, and then to that command's bit.
    if (aRec.nqr_DataI0 != 0) {
        tmServResults |= tmListChangedBit(PLXListChangedCommand(aRec.nqr_Cmd));
    }
}

// Each list whose changed bit is set is written from all networks into one main-queue record. The
// owner line and the flush answers follow.
void TPLXService::tmQueueSaves() {
    bool queued = false;
    for (const TPLXDataListKind& kind : PLXDataListKinds()) {
        if ((tmServResults & kind.dlk_ChangedBit) == 0) {
            continue;
        }
        auto rec = std::make_unique<TPLXSVCMainQueueRec>();
        rec->fsmqr_Cmd = kind.dlk_MainCmd;
        rec->fsmqr_Data = TPLXSVCDataLists::tmBuildWriteArray(kind.dlk_List, f_Networks.All());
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
    // Only the save and flush bits are cleared; other bits of tmServResults, such as the run-again
    // bit, are kept.
    tmServResults &=
        ~(tmr_MutesChanged | tmr_BlocksChanged | tmr_AdminsChanged | tmr_ModesChanged |
          tmr_RightsChanged | tmr_NoticesChanged | tmr_OwnerChanged | tmr_FlushRequested);
    // The service is woken only when something was pushed.
    if (queued) {
        WakeService();
    }
}

// --- data lists (service thread) ---------------------------------------------

void TPLXService::tmNetworksPrevHeartBeat() {
    // The networks are visited from last to first. An exception from one network is logged, and
    // the remaining networks still run.
    for (auto it = f_Networks.All().rbegin(); it != f_Networks.All().rend(); ++it) {
        try {
            (*it)->PrevNetHeartBeat(tmServTick);
        } catch (const std::exception& e) {
            Fifo(std::string("ERROR: TPLXServNetwork.PrevNetHeartBeat: ") + e.what());
        }
    }
}

void TPLXService::tmNetworksHeartBeat() {
    for (auto it = f_Networks.All().rbegin(); it != f_Networks.All().rend(); ++it) {
        tmNetworkHeartBeatIfDue(**it);
    }
}

// A network with no ping due and no pending commands is skipped entirely.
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
