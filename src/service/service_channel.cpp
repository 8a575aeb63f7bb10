// The service's side of the command channel: admitting a command connection
// (only for allowed local users), the orders a command session hands over,
// one server-queue producer and one timer-thread handler per order, and the
// deferred answers written back into the session.
//
// Producers run on the session's worker thread; handlers on the timer
// thread, which alone owns f_CommandSessions, the networks and the workers.
// A record about a session carries only the session's global key, never a
// pointer to it: every handler that answers a session looks the key up in
// the table of live sessions (tmChannelSession) on the timer thread, so an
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

// A channel record; aSession is the global key of the session it answers
// (0: none).
std::unique_ptr<TPLXSVCNetQueueRecord> ChannelRecord(TPLXServNetworkCommand aCmd,
                                                     TPLXSVCGlobalKey aSession,
                                                     TPLXServNetwork* aNetwork = nullptr) {
    auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
    rec->nqr_Cmd = aCmd;
    rec->nqr_GlobalKey = aSession;
    rec->nqr_ReceiverObj = aNetwork;
    return rec;
}

// A mute or block order: the client ID, the time in seconds (0 permanent)
// and whether it is added or removed.
std::unique_ptr<TPLXSVCNetQueueRecord> MuteBlockRecord(TPLXServNetworkCommand aCmd,
                                                       const std::string& aClientID,
                                                       TPLXServNetwork* aNetwork,
                                                       std::int32_t aTime, bool aAdd,
                                                       TPLXSVCGlobalKey aSession) {
    auto rec = ChannelRecord(aCmd, aSession, aNetwork);
    rec->nqr_DataS2 = aClientID;
    rec->nqr_DataI0 = aTime;
    rec->nqr_DataI1 = aAdd ? 1 : 0;
    return rec;
}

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

void TPLXService::ApplyCommandConfig(const TPLXServiceConfig& aConfig) {
    const TPLXCommandChannelParams& cmd = aConfig.cmd_channel;
    f_LogCommandLevel = cmd.cfg_CmdLogLevel;
    f_ServManagerMode = aConfig.cfg_ServManagerMode;
    std::vector<std::string> warnings;
    f_CommandPeerPolicy =
        PLXCommandPeerPolicy(plxEffectiveUserId(), cmd.cfg_CmdAllowedUsers,
                             cmd.cfg_CmdAllowedGroups, plxLookupUserId, plxLookupGroupId, warnings);
    for (const std::string& warning : warnings)
        Fifo(warning);
}

bool TPLXService::CommandPeerAllowed(TSocketHandle aSocket, std::string& aRefusal) const {
    std::uint32_t uid = 0;
    if (const int err = sockets::LocalPeerUid(aSocket, uid); err != 0) {
        aRefusal = "peer user unknown: " + sockets::ErrorText(err);
        return false;
    }
    if (PLXCommandPeerAllowed(f_CommandPeerPolicy, uid, plxUserInGroup))
        return true;
    aRefusal = "peer uid " + std::to_string(uid) + " is not allowed";
    return false;
}

void TPLXService::tmConnectCommand(TPLXSVCNetQueueRecord& aRec) {
    TSocketHandle sock = aRec.nqr_DataI0;
    std::string refusal;
    if (!CommandPeerAllowed(sock, refusal)) {
        // The tool learns why before the connection closes.
        static constexpr std::string_view kDenied = "-DENIED\r\n";
        std::size_t sent = 0;
        sockets::Send(sock, kDenied.data(), kDenied.size(), sent);
        sockets::Close(sock);
        Fifo("Command: " + PeerText(aRec) + " refused: " + refusal);
        return;
    }
    TPLXSVCWorker* worker = tmWorkerForNewContext(sock, "Command: " + PeerText(aRec));
    if (worker == nullptr)
        return;
    auto session = std::make_unique<TPLXSVCCommand>(this, this, sock, aRec.nqr_DataS1,
                                                    aRec.nqr_DataI1, aRec.nqr_DataI2);
    TPLXSVCCommand* raw = session.get();
    f_CommandSessions.emplace(raw->f_GlobalKey, std::move(session));
    f_CommandContextCount.store(static_cast<std::int32_t>(f_CommandSessions.size()));
    tmAssignToWorker(*worker, raw, false);
}

void TPLXService::ServQueue_DisconnectCommand(TPLXSVCCommand* aSession, TPLXSVCWorker* aWorker) {
    if (aSession->QueuedToDisconnect.exchange(true)) {
        Fifo("WARNING: 2nd attempt to dispose");
        return;
    }
    auto rec = ChannelRecord(snc_CommandDisconnected, aSession->f_GlobalKey);
    rec->nqr_SenderObj = aWorker;
    ServQueuePush(std::move(rec));
}

void TPLXService::tmStopCommandSessions() {
    for (auto& [key, session] : f_CommandSessions) {
        if (!session->QueuedToDisconnect)
            session->ClientTerminateSignal(fsdc_ServerStopped);
    }
}

// --- orders handed over by a session (its worker thread) ---------------------

TPLXServNetwork* TPLXService::FindChannelNetwork(std::string_view aNameUTF8) {
    if (!GLNetworks)
        return nullptr;
    const std::u16string name = Utf8ToUnicode(aNameUTF8);
    if (name.empty())
        return nullptr;
    if (TPLXServNetwork* net = GLNetworks->FindNetwork(name))
        return net;
    return GLNetworks->FindNetworkAsciiUpper(name);
}

std::string TPLXService::ChannelHandOver(const TChannelCommand& aCommand, TPLXServNetwork* aNetwork,
                                         TPLXServNetwork* aNetwork2, TPLXSVCGlobalKey aSession) {
    const std::string ok = ChannelAnswerLine(fsca_OK);
    const bool set = aCommand.cc_Action == 1;
    const auto time =
        static_cast<std::int32_t>(std::min<std::uint32_t>(aCommand.cc_Number, 0x7FFFFFFF));
    switch (aCommand.cc_Word) {
    case chw_ManagerPasswordByIndex:
        ManagerPasswordByIndex(static_cast<std::int32_t>(aCommand.cc_Number), aCommand.cc_Text,
                               aSession);
        return {};
    case chw_ManagerPasswordByAddress:
        ManagerPasswordByAddress(aCommand.cc_Text, aCommand.cc_Text2, aSession);
        return {};
    case chw_RereadAdmins:
    case chw_RereadMutes:
    case chw_RereadBlocks:
    case chw_RereadRights:
    case chw_RereadModes:
    case chw_RereadNotices:
        MainQueue_SessionOrder(static_cast<TPLXSVCMainQueueCmd>(
                                   fsmqc_RereadAdmins + (aCommand.cc_Word - chw_RereadAdmins)),
                               aCommand.cc_Text, aSession);
        return {};
    case chw_RereadAll:
        MainQueue_RereadALL(aSession);
        return ok;
    case chw_ReopenLog:
        // Answered once the main thread has opened the new file.
        MainQueue_SessionOrder(fsmqc_ReopenLog, {}, aSession);
        return {};
    case chw_List:
        if (aCommand.cc_WholeServer)
            ServQueue_ChannelListServer(aSession);
        else
            ServQueue_ChannelListNet(aNetwork, aSession);
        return {};
    case chw_Mute:
        ServQueue_ChannelMute(aCommand.cc_Text, aNetwork, time, set, aSession);
        return ok;
    case chw_Block:
        ServQueue_ChannelBlock(aCommand.cc_Text, aNetwork, time, set, aSession);
        return ok;
    case chw_Admin:
        ServQueue_ChannelAdmin(aCommand.cc_Text, aNetwork, set, aSession);
        return ok;
    case chw_Right:
        ServQueue_ChannelRight(aCommand.cc_Text, aNetwork, set, aSession);
        return ok;
    case chw_RightMark:
        ServQueue_ChannelRightMark(aCommand.cc_Text, aNetwork, set, aSession);
        return ok;
    case chw_NoticeSet: {
        // The notice in the network's own charset, else the server's.
        const std::string charset = aNetwork->Options().no_NetCharsetNameUTF8.empty()
                                        ? f_NetDefaults.sno_CharsetName
                                        : aNetwork->Options().no_NetCharsetNameUTF8;
        TAnsiUnicodeConverter ansi(SharedCharsetCodeList(), charset);
        ServQueue_ChannelRightNoticeSet(ansi.UnicodeToAnsi(Utf8ToUnicode(aCommand.cc_Text)),
                                        aCommand.cc_Text, aNetwork, aSession);
        return ok;
    }
    case chw_NoticeClear:
        ServQueue_ChannelRightNoticeClear(aNetwork, aSession);
        return ok;
    case chw_ConnectListedOnly:
        ServQueue_ChannelConnectListedOnly(aNetwork, aCommand.cc_Action, aSession);
        return {};
    case chw_TalkMarkedOnly:
        ServQueue_ChannelTalkMarkedOnly(aNetwork, aCommand.cc_Action, aSession);
        return {};
    case chw_ServerManagerMode:
        // A manager mode needs the links a stand-alone start left unstarted
        // (every enabled one: any network may follow the server's mode).
        if (aCommand.cc_Number != smm_Standalone)
            f_SysMans->StartMore(7);
        ServQueue_ChannelServerManagerMode(static_cast<std::int32_t>(aCommand.cc_Number));
        return ok;
    case chw_NetworkManagerMode:
        if (aCommand.cc_Number != smm_Standalone)
            f_SysMans->StartMore(aNetwork->Options().no_ManagersMask);
        ServQueue_ChannelNetworkManagerMode(aNetwork,
                                            static_cast<std::int32_t>(aCommand.cc_Number));
        return ok;
    case chw_Threads:
        ServQueue_ChannelThreads(aSession);
        return {};
    case chw_FlushData:
        ServQueue_ChannelFlushData(aSession);
        return {};
    case chw_MoveClient:
        ServQueue_ChannelMoveClient(aSession, aNetwork, aNetwork2, aCommand.cc_Text, time);
        return {};
    case chw_Disconnect:
        ServQueue_ChannelDisconnectNetworkClient(aNetwork, aCommand.cc_Text, aSession);
        return aCommand.cc_Text.empty() ? ok : std::string();
    case chw_LogText:
        ChannelLogText(aCommand.cc_Text);
        return ok;
    case chw_DisconnectManagerIdx:
        ServQueue_ChannelDisconnectManagerIdx(static_cast<std::int32_t>(aCommand.cc_Number),
                                              aSession);
        return {};
    case chw_DisconnectManagerAddrPort:
        ServQueue_ChannelDisconnectManagerAddrPort(
            aCommand.cc_Text, static_cast<std::int32_t>(aCommand.cc_Number), aSession);
        return {};
    default:
        // The session answers the other words itself.
        return ChannelAnswerLine(fsca_NotSupported);
    }
}

// --- producers (any thread) ---------------------------------------------------

void TPLXService::ServQueue_ChannelMute(const std::string& aClientID, TPLXServNetwork* aNetwork,
                                        std::int32_t aTime, bool aAdd, TPLXSVCGlobalKey aSession) {
    ServQueuePush(MuteBlockRecord(snc_ChannelMute, aClientID, aNetwork, aTime, aAdd, aSession));
}

void TPLXService::ServQueue_ChannelBlock(const std::string& aClientID, TPLXServNetwork* aNetwork,
                                         std::int32_t aTime, bool aAdd, TPLXSVCGlobalKey aSession) {
    ServQueuePush(MuteBlockRecord(snc_ChannelBlock, aClientID, aNetwork, aTime, aAdd, aSession));
}

void TPLXService::ServQueue_ChannelAdmin(const std::string& aClientID, TPLXServNetwork* aNetwork,
                                         bool aAdd, TPLXSVCGlobalKey aSession) {
    auto rec = ChannelRecord(snc_ChannelAdmin, aSession, aNetwork);
    rec->nqr_DataS1 = aClientID;
    rec->nqr_DataI0 = aAdd ? 1 : 0;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_ChannelRight(const std::string& aEmailUTF8, TPLXServNetwork* aNetwork,
                                         bool aAdd, TPLXSVCGlobalKey aSession) {
    auto rec = ChannelRecord(snc_ChannelRight, aSession, aNetwork);
    rec->nqr_DataS1 = aEmailUTF8;
    rec->nqr_DataI0 = aAdd ? 1 : 0;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_ChannelRightMark(const std::string& aEmailUTF8,
                                             TPLXServNetwork* aNetwork, bool aMark,
                                             TPLXSVCGlobalKey aSession) {
    auto rec = ChannelRecord(snc_ChannelRightMark, aSession, aNetwork);
    rec->nqr_DataS1 = aEmailUTF8;
    rec->nqr_DataI0 = aMark ? 1 : 0;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_ChannelRightNoticeSet(const std::string& aNoticeANSI,
                                                  const std::string& aNoticeUTF8,
                                                  TPLXServNetwork* aNetwork,
                                                  TPLXSVCGlobalKey aSession) {
    auto rec = ChannelRecord(snc_ChannelRightNoticeSet, aSession, aNetwork);
    rec->nqr_DataS1 = aNoticeANSI;
    rec->nqr_DataS2 = aNoticeUTF8;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_ChannelRightNoticeClear(TPLXServNetwork* aNetwork,
                                                    TPLXSVCGlobalKey aSession) {
    ServQueue_ChannelRightNoticeSet({}, {}, aNetwork, aSession);
}

void TPLXService::ServQueue_ChannelConnectListedOnly(TPLXServNetwork* aNetwork,
                                                     std::int32_t aAction,
                                                     TPLXSVCGlobalKey aSession) {
    auto rec = ChannelRecord(snc_ChannelConnectListedOnly, aSession, aNetwork);
    rec->nqr_DataI0 = aAction;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_ChannelTalkMarkedOnly(TPLXServNetwork* aNetwork, std::int32_t aAction,
                                                  TPLXSVCGlobalKey aSession) {
    auto rec = ChannelRecord(snc_ChannelTalkMarkedOnly, aSession, aNetwork);
    rec->nqr_DataI0 = aAction;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_ChannelServerManagerMode(std::int32_t aManagerMode) {
    auto rec = ChannelRecord(snc_ChannelServerManagerMode, 0);
    rec->nqr_DataI0 = aManagerMode;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_ChannelNetworkManagerMode(TPLXServNetwork* aNetwork,
                                                      std::int32_t aManagerMode) {
    auto rec = ChannelRecord(snc_ChannelNetworkManagerMode, 0, aNetwork);
    rec->nqr_DataI0 = aManagerMode;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_ChannelListNet(TPLXServNetwork* aNetwork, TPLXSVCGlobalKey aSession) {
    ServQueuePush(ChannelRecord(snc_ChannelListNet, aSession, aNetwork));
}

void TPLXService::ServQueue_ChannelListServer(TPLXSVCGlobalKey aSession) {
    ServQueuePush(ChannelRecord(snc_ChannelListServer, aSession));
}

void TPLXService::ServQueue_ChannelThreads(TPLXSVCGlobalKey aSession) {
    ServQueuePush(ChannelRecord(snc_ChannelThreads, aSession));
}

void TPLXService::ServQueue_ChannelFlushData(TPLXSVCGlobalKey aSession) {
    ServQueuePush(ChannelRecord(snc_ChannelFlushData, aSession));
}

void TPLXService::ServQueue_ChannelAnswerText(TPLXSVCGlobalKey aSession, const std::string& aAnswer,
                                              bool aEndSession) {
    auto rec = ChannelRecord(snc_ChannelCommandAnswer, aSession);
    rec->nqr_DataS1 = aAnswer;
    rec->nqr_DataI1 = aEndSession ? 1 : 0;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_ChannelDisconnectManagerIdx(std::int32_t aManagerIndex,
                                                        TPLXSVCGlobalKey aSession) {
    auto rec = ChannelRecord(snc_ChannelDisconnectManagerIdx, aSession);
    rec->nqr_DataI0 = aManagerIndex;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_ChannelDisconnectManagerAddrPort(const std::string& aManagerAddrUTF8,
                                                             std::int32_t aManagerPort,
                                                             TPLXSVCGlobalKey aSession) {
    auto rec = ChannelRecord(snc_ChannelDisconnectManagerAddrPort, aSession);
    rec->nqr_DataS1 = aManagerAddrUTF8;
    rec->nqr_DataI0 = aManagerPort;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_ChannelDisconnectNetworkClient(TPLXServNetwork* aNetwork,
                                                           const std::string& aClientIdUTF8,
                                                           TPLXSVCGlobalKey aSession) {
    auto rec = ChannelRecord(snc_ChannelDisconnectNetworkClient, aSession, aNetwork);
    rec->nqr_DataS1 = aClientIdUTF8;
    ServQueuePush(std::move(rec));
}

void TPLXService::ServQueue_ChannelMoveClient(TPLXSVCGlobalKey aSession, TPLXServNetwork* aNetFrom,
                                              TPLXServNetwork* aNetTo, const std::string& aClientID,
                                              std::int32_t aMoveTime) {
    auto rec = ChannelRecord(snc_ChannelMoveClient, aSession, aNetTo);
    rec->nqr_SenderObj = aNetFrom;
    rec->nqr_DataS1 = aClientID;
    rec->nqr_DataI0 = aMoveTime;
    ServQueuePush(std::move(rec));
}

void TPLXService::MainQueue_SessionOrder(TPLXSVCMainQueueCmd aCmd, const std::string& aFileUTF8,
                                         TPLXSVCGlobalKey aSession) {
    auto rec = std::make_unique<TPLXSVCMainQueueRec>();
    rec->fsmqr_Cmd = aCmd;
    rec->fsmqr_Str = aFileUTF8;
    rec->fsmqr_GlobalKey = aSession;
    f_MainQueue.Push(std::move(rec));
    WakeService();
}

void TPLXService::MainQueue_RereadALL(TPLXSVCGlobalKey aSession) {
    MainQueue_SessionOrder(fsmqc_RereadALL, {}, aSession);
}

void TPLXService::ManagerPasswordByIndex(std::int32_t aIndex, const std::string& aPassword,
                                         TPLXSVCGlobalKey aSession) {
    const bool inUse = f_SysMans->NewPasswordByIndex(aIndex, aPassword);
    ServQueue_ChannelAnswerText(aSession,
                                ChannelAnswerLine(inUse ? fsca_OK : fsca_NotConnectedToServer));
}

void TPLXService::ManagerPasswordByAddress(const std::string& aAddressUTF8,
                                           const std::string& aPassword,
                                           TPLXSVCGlobalKey aSession) {
    const bool matched = f_SysMans->NewPasswordByAddress(aAddressUTF8, aPassword) > 0;
    ServQueue_ChannelAnswerText(aSession,
                                ChannelAnswerLine(matched ? fsca_OK : fsca_NotConnectedToServer));
}

void TPLXService::ChannelLogText(const std::string& aLogTextUTF8) {
    Fifo(aLogTextUTF8);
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
        tmCommandDisconnected(rec);
        return true;
    default:
        return false;
    }
}

TPLXSVCCommand* TPLXService::tmChannelSession(TPLXSVCGlobalKey aKey) {
    const auto it = f_CommandSessions.find(aKey);
    if (it == f_CommandSessions.end() || it->second->QueuedToDisconnect) {
        PLXCountCommandAnswerDropped();
        return nullptr;
    }
    return it->second.get();
}

void TPLXService::tmCommandDisconnected(const TPLXSVCNetQueueRecord& aRec) {
    auto it = f_CommandSessions.find(aRec.nqr_GlobalKey);
    if (it == f_CommandSessions.end())
        throw std::runtime_error("Command context not found");
    TPLXSVCCommand* session = it->second.get();
    const TPLXSVCDisconnectRec& cause = PLXDisconnectRec(session->DisconnectCauseRL());
    if (f_LogCommandLevel > 0 && cause.L <= f_LogCommandLevel)
        Fifo(session->f_ClientStringU + " " + std::string(cause.N));
    f_CommandSessions.erase(it);
    f_CommandContextCount.store(static_cast<std::int32_t>(f_CommandSessions.size()));
}

// Every flush waiting in this pass is answered once all seven files of the
// pass have been written (tmQueueSaves queues the answers behind the saves).
void TPLXService::tmChannelFlushData(TPLXSVCNetQueueRecord& aRec) {
    if (tmChannelSession(aRec.nqr_GlobalKey) != nullptr)
        f_tmFlushers.push_back(aRec.nqr_GlobalKey);
    tmServResults |= tmr_FlushAll | tmr_OwnerChanged;
}

// The move runs at once; its answer code goes back on the path of the
// deferred channel answers.
void TPLXService::tmChannelMoveClient(TPLXSVCNetQueueRecord& aRec) {
    if (tmChannelSession(aRec.nqr_GlobalKey) == nullptr)
        return;
    const TPLXMoveAnswer answer = f_Moves.Move(static_cast<TPLXServNetwork*>(aRec.nqr_SenderObj),
                                               static_cast<TPLXServNetwork*>(aRec.nqr_ReceiverObj),
                                               aRec.nqr_DataS1, aRec.nqr_DataI0);
    ServQueue_ChannelAnswerText(aRec.nqr_GlobalKey,
                                ChannelAnswerLine(static_cast<TPLXChannelCommandAnswer>(answer)));
}

void TPLXService::tmChannelServerManagerMode(TPLXSVCNetQueueRecord& aRec) {
    const auto mode = static_cast<TPLXSystemManagerMode>(aRec.nqr_DataI0);
    if (mode == f_ServManagerMode)
        return;
    f_ServManagerMode = mode;
    for (auto it = f_Nets.rbegin(); it != f_Nets.rend(); ++it) {
        auto rec = ChannelRecord(snc_ChannelServerManagerMode, 0, *it);
        rec->nqr_DataI0 = aRec.nqr_DataI0;
        (*it)->NetQueuePush(std::move(rec));
    }
}

void TPLXService::tmChannelList(TPLXSVCNetQueueRecord& aRec) {
    TPLXSVCCommand* session = tmChannelSession(aRec.nqr_GlobalKey);
    if (session == nullptr)
        return;
    std::string body;
    if (aRec.nqr_Cmd == snc_ChannelListNet) {
        AppendNetworkListing(*static_cast<TPLXServNetwork*>(aRec.nqr_ReceiverObj), body);
    } else {
        for (TPLXServNetwork* net : f_Nets)
            AppendNetworkListing(*net, body);
    }
    session->PutStr("+" + std::to_string(CountLines(body)) + "\r\n" + body);
    session->WakeUpWorker();
}

void TPLXService::tmChannelThreads(TPLXSVCNetQueueRecord& aRec) {
    TPLXSVCCommand* session = tmChannelSession(aRec.nqr_GlobalKey);
    if (session == nullptr)
        return;
    const std::vector<std::int32_t> loads = tmWorkerLoads();
    std::string answer = "+" + std::to_string(loads.size()) + "\r\n";
    for (std::int32_t load : loads)
        answer += std::to_string(load) + "\r\n";
    session->PutStr(answer);
    session->WakeUpWorker();
}

void TPLXService::tmChannelAnswerText(TPLXSVCNetQueueRecord& aRec) {
    TPLXSVCCommand* session = tmChannelSession(aRec.nqr_GlobalKey);
    if (session == nullptr)
        return;
    if (aRec.nqr_DataI1 != 0)
        session->PutStrFlushTerm(aRec.nqr_DataS1);
    else
        session->PutStr(aRec.nqr_DataS1);
    session->WakeUpWorker();
}

void TPLXService::tmChannelDisconnectManager(TPLXSVCNetQueueRecord& aRec) {
    TPLXSVCCommand* session = tmChannelSession(aRec.nqr_GlobalKey);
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
            if (!raw->QueuedToDisconnect)
                raw->ClientTerminateSignal(fsdc_ByOwner);
        }
        for (TPLXServNetwork* each : f_Nets)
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
