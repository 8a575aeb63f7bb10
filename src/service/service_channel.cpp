// The service's side of the command channel: admitting a command connection
// (only for allowed local users), the orders a command session hands over,
// one server-queue producer and one timer-thread handler per order, and the
// deferred answers written back into the session.
//
// Producers run on the session's worker thread; handlers on the timer
// thread, which alone owns f_CommandSessions, the networks and the workers.
// A record about a session carries only the session's global key, never a
// pointer to it: every handler that answers a session looks the key up in
// the table of live sessions (TPLXCommandSessions::tmFind) on the timer thread, so an
// answer for a session that has ended is dropped, and counted, without
// touching it.
#include "service/service.h"

#include "clients/client_context.h"
#include "command/command_common.h"
#include "command/command_peer.h"
#include "foundation/ansi_unicode_converter.h"
#include "foundation/charset.h"
#include "net/status_counters.h"
#include "platform/sockets.h"
#include "platform/users.h"

namespace plx {

namespace {

// Counts the CR LF ended lines of a list answer's body.
std::size_t CountLines(std::string_view aText) {
    std::size_t n = 0;
    for (std::size_t pos = aText.find("\r\n"); pos != std::string_view::npos;
         pos = aText.find("\r\n", pos + 2))
        ++n;
    return n;
}

// One network's block of a client listing: its header line, its full
// version-1 list without the 3-byte message header (the count line and one
// record per client), and one channel-listing line per client.
void AppendNetworkListing(TPLXServNetwork& aNet, std::string& aOut) {
    aOut += aNet.ChannelListHeader();
    const std::string_view list = aNet.FullListV1().View();
    if (list.size() > 3)
        aOut += list.substr(3);
    std::string info;
    aNet.PrepareChannelListInfo(info);
    aOut += info;
}

std::string PeerText(const TPLXSVCNetQueueRecord& aRec) {
    return TPLXSVCWrkCtx::MakePeerName(aRec.nqr_DataS1, std::to_string(aRec.nqr_DataI1));
}

} // namespace

// --- configuration and admission ---------------------------------------------

void TPLXService::tmConnectCommand(TPLXSVCNetQueueRecord& aRec) {
    TSocketHandle sock = aRec.nqr_DataI0;
    std::string refusal;
    if (!f_CommandSessions.PeerAllowed(sock, refusal)) {
        // The tool learns why before the connection closes.
        static constexpr std::string_view kDenied = "-DENIED\r\n";
        std::size_t sent = 0;
        sockets::Send(sock, kDenied.data(), kDenied.size(), sent);
        sockets::Close(sock);
        Fifo("Command: " + PeerText(aRec) + " refused: " + refusal);
        return;
    }
    TPLXSVCWorker* worker = f_Workers.tmForNewContext(sock, "Command: " + PeerText(aRec));
    if (worker == nullptr)
        return;
    auto session = std::make_unique<TPLXSVCCommand>(this, this, sock, aRec.nqr_DataS1,
                                                    aRec.nqr_DataI1, aRec.nqr_DataI2);
    TPLXSVCCommand* raw = session.get();
    f_CommandSessions.tmAdd(std::move(session));
    f_Workers.tmAssign(*worker, raw, false);
}

void TPLXService::ServQueue_DisconnectCommand(TPLXSVCCommand* aSession, TPLXSVCWorker* aWorker) {
    if (aSession->MarkQueuedToDisconnect()) {
        Fifo("WARNING: 2nd attempt to dispose");
        return;
    }
    auto rec = PLXServerRecord(snc_CommandDisconnected, aSession->GlobalKey());
    rec->nqr_SenderObj = aWorker;
    ServQueuePush(std::move(rec));
}

// --- orders handed over by a session (its worker thread) ---------------------

TPLXServNetwork* TPLXService::FindChannelNetwork(std::string_view aNameUTF8) {
    return f_Networks.FindByOperatorName(aNameUTF8);
}

// --- handlers (timer thread) ------------------------------------------------------

bool TPLXService::tmHandleChannelRecord(std::unique_ptr<TPLXSVCNetQueueRecord>& aRec) {
    TPLXSVCNetQueueRecord& rec = *aRec;
    switch (rec.nqr_Cmd) {
    case snc_ChannelFlushData:
        tmChannelFlushData(rec);
        return true;
    case snc_ChannelMoveClient:
        tmChannelMoveClient(rec);
        return true;
    case snc_ChannelServerManagerMode:
        tmChannelServerManagerMode(rec);
        return true;
    case snc_ChannelNetworkManagerMode:
        static_cast<TPLXServNetwork*>(rec.nqr_ReceiverObj)->NetQueuePush(std::move(aRec));
        return true;
    case snc_ChannelListNet:
    case snc_ChannelListServer:
        tmChannelList(rec);
        return true;
    case snc_ChannelThreads:
        tmChannelThreads(rec);
        return true;
    case snc_ChannelCommandAnswer:
        tmChannelAnswerText(rec);
        return true;
    case snc_ChannelDisconnectManagerIdx:
    case snc_ChannelDisconnectManagerAddrPort:
        tmChannelDisconnectManager(rec);
        return true;
    case snc_ChannelDisconnectNetworkClient:
        tmChannelDisconnectNetworkClient(aRec);
        return true;
    case snc_CommandDisconnected:
        f_CommandSessions.tmEnded(rec.nqr_GlobalKey);
        return true;
    default:
        return false;
    }
}

// Every flush waiting in this pass is answered once all seven files of the
// pass have been written (tmQueueSaves queues the answers behind the saves).
void TPLXService::tmChannelFlushData(TPLXSVCNetQueueRecord& aRec) {
    if (f_CommandSessions.tmFind(aRec.nqr_GlobalKey) != nullptr)
        f_tmFlushers.push_back(aRec.nqr_GlobalKey);
    tmServResults |= tmr_FlushAll | tmr_OwnerChanged;
}

// The move runs at once; its answer code goes back on the path of the
// deferred channel answers.
void TPLXService::tmChannelMoveClient(TPLXSVCNetQueueRecord& aRec) {
    if (f_CommandSessions.tmFind(aRec.nqr_GlobalKey) == nullptr)
        return;
    const TPLXMoveAnswer answer = f_Moves.Move(static_cast<TPLXServNetwork*>(aRec.nqr_SenderObj),
                                               static_cast<TPLXServNetwork*>(aRec.nqr_ReceiverObj),
                                               aRec.nqr_DataS1, aRec.nqr_DataI0);
    f_ChannelOrders->AnswerText(aRec.nqr_GlobalKey,
                                ChannelAnswerLine(static_cast<TPLXChannelCommandAnswer>(answer)));
}

void TPLXService::tmChannelServerManagerMode(TPLXSVCNetQueueRecord& aRec) {
    const auto mode = static_cast<TPLXSystemManagerMode>(aRec.nqr_DataI0);
    if (mode == f_ServManagerMode)
        return;
    f_ServManagerMode = mode;
    for (auto it = f_Networks.All().rbegin(); it != f_Networks.All().rend(); ++it) {
        auto rec = PLXServerRecord(snc_ChannelServerManagerMode, 0, *it);
        rec->nqr_DataI0 = aRec.nqr_DataI0;
        (*it)->NetQueuePush(std::move(rec));
    }
}

void TPLXService::tmChannelList(TPLXSVCNetQueueRecord& aRec) {
    TPLXSVCCommand* session = f_CommandSessions.tmFind(aRec.nqr_GlobalKey);
    if (session == nullptr)
        return;
    std::string body;
    if (aRec.nqr_Cmd == snc_ChannelListNet) {
        AppendNetworkListing(*static_cast<TPLXServNetwork*>(aRec.nqr_ReceiverObj), body);
    } else {
        for (TPLXServNetwork* net : f_Networks.All())
            AppendNetworkListing(*net, body);
    }
    session->PutStr("+" + std::to_string(CountLines(body)) + "\r\n" + body);
    session->WakeUpWorker();
}

void TPLXService::tmChannelThreads(TPLXSVCNetQueueRecord& aRec) {
    TPLXSVCCommand* session = f_CommandSessions.tmFind(aRec.nqr_GlobalKey);
    if (session == nullptr)
        return;
    const std::vector<std::int32_t> loads = f_Workers.tmLoads();
    std::string answer = "+" + std::to_string(loads.size()) + "\r\n";
    for (std::int32_t load : loads)
        answer += std::to_string(load) + "\r\n";
    session->PutStr(answer);
    session->WakeUpWorker();
}

void TPLXService::tmChannelAnswerText(TPLXSVCNetQueueRecord& aRec) {
    TPLXSVCCommand* session = f_CommandSessions.tmFind(aRec.nqr_GlobalKey);
    if (session == nullptr)
        return;
    if (aRec.nqr_DataI1 != 0)
        session->PutStrFlushTerm(aRec.nqr_DataS1);
    else
        session->PutStr(aRec.nqr_DataS1);
    session->WakeUpWorker();
}

void TPLXService::tmChannelDisconnectManager(TPLXSVCNetQueueRecord& aRec) {
    TPLXSVCCommand* session = f_CommandSessions.tmFind(aRec.nqr_GlobalKey);
    if (session == nullptr)
        return;
    // A link in use answers the session itself.
    const bool handed = aRec.nqr_Cmd == snc_ChannelDisconnectManagerIdx
                            ? f_SysMans->DisconnectManagerIdx(aRec.nqr_DataI0, aRec.nqr_GlobalKey)
                            : f_SysMans->DisconnectManagerAddrPort(aRec.nqr_DataS1, aRec.nqr_DataI0,
                                                                   aRec.nqr_GlobalKey);
    if (handed)
        return;
    session->PutStr(ChannelAnswerLine(fsca_NotConnectedToServer));
    session->WakeUpWorker();
}

void TPLXService::tmChannelDisconnectNetworkClient(std::unique_ptr<TPLXSVCNetQueueRecord>& aRec) {
    auto* net = static_cast<TPLXServNetwork*>(aRec->nqr_ReceiverObj);
    if (net == nullptr) {
        for (auto& [raw, ctx] : f_UndefinedContexts) {
            if (!raw->QueuedToDisconnect())
                raw->ClientTerminateSignal(fsdc_ByOwner);
        }
        for (TPLXServNetwork* each : f_Networks.All())
            each->NetQueue_OwnerDisconnectAll();
        return;
    }
    if (aRec->nqr_DataS1.empty()) {
        net->NetQueue_OwnerDisconnectAll();
        return;
    }
    // One client: its network looks for it and answers the session.
    tmRouteToReceiver(aRec);
}

} // namespace plx
