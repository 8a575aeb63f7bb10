// The network object: membership places, command array, heartbeat and client
// lists. See network.h for the thread contract.
#include "networks/network.h"

#include <algorithm>
#include <vector>

#include "clients/client_context.h"
#include "foundation/ansi_unicode_converter.h"
#include "net/status_counters.h"
#include "networks/parrot.h"
#include "protocol/client_id.h"

namespace plx {

namespace {

// Masks and values of the list messages and the keep-alive.
constexpr std::uint32_t kCountListMask = 0x800700, kCountListValue = 0x200;
constexpr std::uint32_t kFullV1Mask = 0xC00780, kFullV1Value = 0x400080;
constexpr std::uint32_t kDiffV1Mask = 0xC00780, kDiffV1Value = 0x380;
// A client that takes difference lists starts from the full version-1 list:
// as a newbie it matches neither the list-mode-0 full send nor the
// difference send, and later differences only make sense against a list it
// already holds.
constexpr std::uint32_t kFullV1DiffNewbieValue = 0x400380;
constexpr std::uint32_t kFullV0Mask = 0x800700, kFullV0Value = 0;

std::uint32_t FlagsOf(const TPLXSVCContext* aContext) {
    return aContext->CtxFlags(std::memory_order_acquire);
}

bool IsWorking(const TPLXSVCContext* aContext) {
    return (FlagsOf(aContext) & ncf_NotWork) == 0;
}

// ASCII upper case: visible keys compare without regard to case.
std::string UpperAscii(std::string_view aText) {
    std::string out(aText);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

std::u16string TrimBlanks16(std::u16string_view aText) {
    std::size_t b = 0;
    std::size_t e = aText.size();
    while (b < e && aText[b] <= u' ') {
        ++b;
    }
    while (e > b && aText[e - 1] <= u' ') {
        --e;
    }
    return std::u16string(aText.substr(b, e - b));
}

// The cause the network's attribute check gives.
TPLXSVCDisconnectCause AttributeCause(TClientErrorType aError) {
    switch (aError) {
    case cet_WRONG:
        return fsdc_ServerWrongPassword;
    case cet_BLOCK:
        return fsdc_ServerBlock;
    case cet_DUPL:
        return fsdc_ServerDuplicate;
    default:
        return fsdc_ServerError;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Creation

TPLXServNetwork::TPLXServNetwork(TPLXNetworkHost* aPLXService,
                                 const TPLXServNetworkRec& aNetworkRec,
                                 TAnsiUnicodeConverter* aConverter, TPLXNetworksList* aNetworksList)
    : e_PLXService(aPLXService), e_NetworksList(aNetworksList), e_tmConverter(aConverter) {
    Create(aNetworkRec);
}

TPLXServNetwork::~TPLXServNetwork() = default;

std::string TPLXServNetwork::ToANSI(std::u16string_view aText) const {
    if (e_tmConverter != nullptr) {
        return e_tmConverter->UnicodeToAnsi(aText);
    }
    std::string out;
    out.reserve(aText.size());
    for (char16_t c : aText) {
        out.push_back(static_cast<char>(c & 0xFF));
    }
    return out;
}

void TPLXServNetwork::Create(const TPLXServNetworkRec& aNetworkRec) {
    f_NetOpts = aNetworkRec.NetworkOptions;
    f_NetworkName_UCS2 = TrimBlanks16(aNetworkRec.NetworkNameUCS2);
    f_NetworkName_UTF8 = UnicodeToUtf8(f_NetworkName_UCS2);
    f_NetworkName_ANSI = ToANSI(f_NetworkName_UCS2);
    for (const std::string& email : f_NetOpts.no_NetOwnersEMails) {
        const std::string ansi = ToANSI(Utf8ToUnicode(email));
        if (!ansi.empty()) {
            f_Owners.AddObjectIfNotExist(MakeClientIdFromEMail(ansi), nullptr);
        }
    }
    std::string charset = f_NetOpts.no_NetCharsetNameUTF8;
    if (charset.empty() && e_PLXService != nullptr) {
        charset = e_PLXService->ServerCharsetName();
    }
    const std::string parrotHash = e_PLXService ? e_PLXService->ParrotHash() : std::string();
    f_ChannelListHeader = PLXChannelListHeader(f_NetworkName_UTF8, charset, parrotHash);
    PLXStartFullList(f_ClientsV0, kPLXListTypeV0, 0);
    PLXStartFullList(f_ClientsV1FU, kPLXListTypeV1Full, 0);
    PLXStartDiffList(f_ClientsV1DU, 0);
    f_HeartBeatTick = plxGetTick32();
    f_NetPingLastTick = f_HeartBeatTick;
    f_Moderation.SetNetworkName(f_NetworkName_UTF8);
    if (e_PLXService != nullptr) {
        f_Moderation.f_RereadCompareAttr = e_PLXService->RereadCompareAttr();
    }
    if (f_NetOpts.no_Parrot.ParrotEnable) {
        TPLXSVCContextHost* host = e_PLXService ? e_PLXService->ParrotContextHost() : nullptr;
        f_ParrotOwned =
            std::make_unique<TPLXSVCContextParrot>(host, f_NetOpts.no_Parrot, parrotHash);
        f_Parrot = f_ParrotOwned.get();
        AddClient_Direct(f_Parrot);
    }
}

bool TPLXServNetwork::IsNetworkOwner(const TPLXSVCContext& aCtx) const {
    return f_Owners.FindExact(aCtx.Identity().CliHashA) >= 0;
}

bool TPLXServNetwork::FindAdmin(const TPLXSVCContext& aCtx, bool& rDiffers) const {
    return f_Moderation.FindAdmin(aCtx, rDiffers);
}

bool TPLXServNetwork::IsBlocked(const TPLXSVCContext& aCtx) const {
    bool differs = false;
    return f_Moderation.IsBlocked(aCtx, differs);
}

bool TPLXServNetwork::IsMuted(const TPLXSVCContext& aCtx) const {
    bool differs = false;
    return f_Moderation.IsMuted(aCtx, differs);
}

bool TPLXServNetwork::RightsLetConnect(const TPLXSVCContext& aCtx) const {
    return f_Moderation.GetRights(aCtx).AccessEnabled;
}

bool TPLXServNetwork::RightsLetTalk(const TPLXSVCContext& aCtx) const {
    return f_Moderation.GetRights(aCtx).TalkEnabled;
}

void TPLXServNetwork::NoteListDifferences(TPLXSVCContext* aContext) const {
    bool differs = false;
    aContext->SetCliDiffersWithMutes(f_Moderation.IsMuted(*aContext, differs) && differs);
    differs = false;
    aContext->SetCliDiffersWithBlocks(f_Moderation.IsBlocked(*aContext, differs) && differs);
    const TPLXRightsVerdict rights = f_Moderation.GetRights(*aContext);
    aContext->SetCliDiffersWithRights(rights.Listed && rights.Differs);
}

TPLXCtxAttributeInput TPLXServNetwork::AttributeInput() const {
    TPLXCtxAttributeInput in;
    in.ServerOwnerId = e_PLXService->ServerOwnerHash();
    in.NetworkNameANSI = f_NetworkName_ANSI;
    in.UsesSystemManagers = f_EffManagerMode != smm_Standalone;
    in.AllowShortFrames = f_NetOpts.no_ShortFrames;
    in.TempMuteBlockEnabled = f_NetOpts.no_TempMuteBlock;
    in.AdminsMayMoveClients = f_NetOpts.no_AdminMoveClient;
    return in;
}

// ---------------------------------------------------------------------------
// Command array

void TPLXServNetwork::NetQueuePush(std::unique_ptr<TPLXSVCNetQueueRecord> aRecord) {
    if (!aRecord) {
        return;
    }
    if (f_NetCmdsCount >= kPLXNetCmdsCapacity) {
        throw EPLXNetworkError("NetQueuePush: network command array is full");
    }
    f_NetCmds[static_cast<std::size_t>(f_NetCmdsCount++)] = std::move(aRecord);
}

void TPLXServNetwork::PushSimple(TPLXServNetworkCommand aCmd, std::int32_t aDataI0) {
    auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
    rec->nqr_Cmd = aCmd;
    rec->nqr_ReceiverObj = this;
    rec->nqr_DataI0 = aDataI0;
    NetQueuePush(std::move(rec));
}

void TPLXServNetwork::NetQueue_FastOn() {
    PushSimple(snc_FastOn);
}
void TPLXServNetwork::NetQueue_FastOff() {
    PushSimple(snc_FastOff);
}
void TPLXServNetwork::NetQueue_ManagerOnline(int aManagerIndex) {
    PushSimple(snc_ManagerOnline, aManagerIndex);
}
void TPLXServNetwork::NetQueue_ManagerOffline(int aManagerIndex) {
    PushSimple(snc_ManagerOffline, aManagerIndex);
}
void TPLXServNetwork::NetQueue_ServerStopDisconnectAll() {
    PushSimple(snc_NetServerStopDisconnectAll);
}
void TPLXServNetwork::NetQueue_OwnerDisconnectAll() {
    PushSimple(snc_NetOwnerDisconnectAll);
}

// ---------------------------------------------------------------------------
// Heartbeats

void TPLXServNetwork::PrevNetHeartBeat(TTick32 aTick) {
    f_Talk.tmPrevHeartBeat(aTick);
    if (f_ParrotOwned && f_ParrotOwned->NeedsHeartBeat()) {
        f_ParrotOwned->ParrotHeartBeat(aTick);
    }
}

void TPLXServNetwork::NetHeartBeat(bool aPingTime) {
    f_HeartBeatTick = plxGetTick32();
    if (aPingTime) {
        f_NetPingLastTick += kPLXNetPingPeriod;
    }
    // The records leave the array first: whatever happens below, each is
    // freed exactly once and the array is empty for the next cycle.
    std::array<std::unique_ptr<TPLXSVCNetQueueRecord>, kPLXNetCmdsCapacity> cmds;
    const int count = f_NetCmdsCount;
    for (int n = 0; n < count; ++n) {
        cmds[static_cast<std::size_t>(n)] = std::move(f_NetCmds[static_cast<std::size_t>(n)]);
    }
    f_NetCmdsCount = 0;
    if (count > 0 && e_PLXService != nullptr) {
        e_PLXService->AddTimerResults(0x10000);
    }
    if (!aPingTime && count == 0) {
        return;
    }
    if (aPingTime) {
        DeferredWork(true);
    }
    ExecuteCommands(std::span(cmds.data(), static_cast<std::size_t>(count)), aPingTime);
}

bool TPLXServNetwork::NetExecuteNow(std::unique_ptr<TPLXSVCNetQueueRecord>& aRecord) {
    if (f_NetCmdsCount > 0)
        return false;
    f_HeartBeatTick = plxGetTick32();
    ExecuteCommands(std::span(&aRecord, 1), false);
    return true;
}

void TPLXServNetwork::ExecuteCommands(std::span<std::unique_ptr<TPLXSVCNetQueueRecord>> aCmds,
                                      bool aPingTime) {
    // A record that fails is reported once the batch is done; the records
    // after it still run, because among them may be disconnections and
    // handshakes whose loss would leave contexts that nobody frees.
    std::string firstError;
    for (auto& cmd : aCmds) {
        std::unique_ptr<TPLXSVCNetQueueRecord> rec = std::move(cmd);
        try {
            DispatchCommand(*rec);
        } catch (const std::exception& e) {
            if (firstError.empty()) {
                firstError = e.what();
            }
        }
        if (f_Fast) {
            f_NetResults |= fnr_Fast;
        }
        rec.reset();
        if ((f_NetResults & fnr_Fast) != 0) {
            DeferredWork(false);
        }
    }
    if (aPingTime && !aCmds.empty()) {
        DeferredWork(true);
    }
    if (!firstError.empty()) {
        throw EPLXNetworkError(firstError);
    }
}

void TPLXServNetwork::DeferredWork(bool aPingTime) {
    f_Moderation.tmExpire();
    if (f_NetOpts.no_SessionMaxTime > 0) {
        _hb_SessionLimit();
    }
    if (f_QuarantineHold.Count() > 0) {
        _hb_Quarantine();
    }
    if (f_NewbieHold.Count() > 0) {
        _hb_Injection();
    }
    bool rebuilt = false;
    if ((f_NetResults & fnr_ListsMask) != 0) {
        _hb_DiffClientsList();
    }
    if ((f_NetResults & (fnr_Membership | fnr_Record)) != 0) {
        _hb_RebuildClientsList();
        rebuilt = true;
        if (f_VisualOper.Count() > 0) {
            SendListOfClients_WOLock();
        }
    }
    if (!rebuilt && (f_NetResults & fnr_Status) != 0 && f_VisualOper.Count() > 0) {
        SendListOfClients_WOLock();
    }
    // A client the ping step drops has left the visible list after this
    // pass's difference list was built: the next pass must still tell the
    // others, or the client would never be freed.
    std::uint32_t carry = 0;
    if (aPingTime && _hb_Ping()) {
        carry = fnr_Membership;
    }
    if ((f_NetResults &
         (fnr_Mutes | fnr_Blocks | fnr_Admins | fnr_Modes | fnr_Rights | fnr_Notices)) != 0) {
        f_Moderation.tmSendLists(f_NetResults);
    }
    if (f_NewbieHold.Count() > 0) {
        _hb_NewbieCompletion();
    }
    _hb_FreeDisposed();
    f_NetResults = carry;
}

// ---------------------------------------------------------------------------
// Dispatch

TPLXSVCContext* TPLXServNetwork::RecordContext(const TPLXSVCNetQueueRecord& aRec) const {
    if (aRec.nqr_Context == nullptr || !HoldsContext(aRec.nqr_Context)) {
        return nullptr;
    }
    auto* ctx = static_cast<TPLXSVCContext*>(aRec.nqr_Context);
    if (aRec.nqr_GlobalKey != 0 && aRec.nqr_GlobalKey != ctx->f_GlobalKey) {
        return nullptr;
    }
    return ctx;
}

void TPLXServNetwork::UnknownCommand(const TPLXSVCNetQueueRecord& aRec) {
    throw EPLXNetworkError("Unknown network command: " +
                           std::to_string(static_cast<int>(aRec.nqr_Cmd)));
}

void TPLXServNetwork::DispatchCommand(TPLXSVCNetQueueRecord& aRec) {
    switch (aRec.nqr_Cmd) {
    case snc_HandshakeClient:
        // A new context: it becomes this network's with the handshake.
        if (aRec.nqr_Context != nullptr) {
            CmdNetHandshakeClient(static_cast<TPLXSVCContext*>(aRec.nqr_Context));
        }
        return;
    case snc_ClientDisconnected:
        if (TPLXSVCContext* ctx = RecordContext(aRec)) {
            CmdDisconnectClient(ctx);
        }
        return;
    case snc_AttachNetwork:
        if (TPLXSVCContext* ctx = RecordContext(aRec)) {
            CmdAttachNetwork(ctx);
        }
        return;
    case snc_CheckKP:
        if (TPLXSVCContext* ctx = RecordContext(aRec)) {
            CmdKP(ctx);
        }
        return;
    case snc_FastOn:
        f_Fast = true;
        return;
    case snc_FastOff:
        f_Fast = false;
        return;
    case snc_ManagerAnswer:
        CmdManagerAnswer(aRec);
        return;
    case snc_ManagerOnline:
        CmdManagerOnline(aRec.nqr_DataI0);
        return;
    case snc_ManagerOffline:
        CmdManagerOffline(aRec.nqr_DataI0);
        return;
    case snc_ChannelServerManagerMode:
    case snc_ChannelNetworkManagerMode:
        CmdChannelManagerMode(aRec);
        return;
    case snc_NetServerStopDisconnectAll:
        CmdDisconnectAll(fsdc_ServerStopped);
        return;
    case snc_NetOwnerDisconnectAll:
        CmdDisconnectAll(fsdc_ByOwner);
        return;
    case snc_RebuildClientListNow:
        f_NetResults |= fnr_Fast | fnr_Membership;
        return;
    case snc_TxRequest:
        return CmdTxRequest(aRec);
    case snc_RxRequest:
        return CmdRxRequest(aRec);
    case snc_TxSoundLong:
        return CmdTxSoundLong(aRec);
    case snc_TxSoundShort:
        return CmdTxSoundShort(aRec);
    case snc_MessageV0:
        return CmdMessageV0(aRec);
    case snc_MessageV1:
        return CmdMessageV1(aRec);
    case snc_VisibleStatus:
        return CmdVisibleStatus(aRec);
    case snc_UpdateAdminsList:
    case snc_UpdateMutesList:
    case snc_UpdateBlocksList:
    case snc_UpdateRightsList:
    case snc_UpdateModesList:
    case snc_UpdateNoticesList:
    case snc_ChannelMute:
    case snc_ChannelBlock:
    case snc_ChannelAdmin:
    case snc_ChannelRight:
    case snc_ChannelRightMark:
    case snc_ChannelRightNoticeSet:
    case snc_ChannelConnectListedOnly:
    case snc_ChannelTalkMarkedOnly:
    case snc_ChannelDisconnectNetworkClient:
    case snc_MuteClient:
    case snc_UnmuteClient:
    case snc_BlockClient:
    case snc_UnblockClient:
    case snc_MakeAdmin:
    case snc_DeleteAdmin:
    case snc_RightsEnableConnectListedOnly:
    case snc_RightsDisableConnectListedOnly:
    case snc_RightsEnableTalkMarkedOnly:
    case snc_RightsDisableTalkMarkedOnly:
    case snc_RightsAddClient:
    case snc_RightsDeleteClient:
    case snc_RightsMarkClient:
    case snc_RightsUnmarkClient:
    case snc_NetworkNotice:
    case snc_NetworkNoticeExt:
        return CmdModeration(aRec);
    default:
        UnknownCommand(aRec);
    }
}

bool TPLXServNetwork::CmdTalkFloor(TPLXSVCNetQueueRecord& aRec) {
    // A record about a context this network no longer holds (freed, or a
    // reused object) never reaches the floor.
    if (RecordContext(aRec) == nullptr) {
        return false;
    }
    return f_Talk.tmExecuteCommand(aRec);
}

void TPLXServNetwork::CmdTxRequest(TPLXSVCNetQueueRecord& aRec) {
    CmdTalkFloor(aRec);
}
void TPLXServNetwork::CmdRxRequest(TPLXSVCNetQueueRecord& aRec) {
    CmdTalkFloor(aRec);
}
void TPLXServNetwork::CmdTxSoundLong(TPLXSVCNetQueueRecord& aRec) {
    CmdTalkFloor(aRec);
}
void TPLXServNetwork::CmdTxSoundShort(TPLXSVCNetQueueRecord& aRec) {
    CmdTalkFloor(aRec);
}
void TPLXServNetwork::CmdMessageV0(TPLXSVCNetQueueRecord& aRec) {
    CmdTalkFloor(aRec);
}
void TPLXServNetwork::CmdMessageV1(TPLXSVCNetQueueRecord& aRec) {
    CmdTalkFloor(aRec);
}
void TPLXServNetwork::CmdVisibleStatus(TPLXSVCNetQueueRecord& aRec) {
    if (!CmdTalkFloor(aRec)) {
        return;
    }
    // The full lists carry the status in place: the next send shows it.
    PatchClientStatus(static_cast<TPLXSVCContext*>(aRec.nqr_Context));
}
void TPLXServNetwork::CmdModeration(const TPLXSVCNetQueueRecord& aRec) {
    switch (aRec.nqr_Cmd) {
    case snc_UpdateAdminsList:
    case snc_UpdateMutesList:
    case snc_UpdateBlocksList:
    case snc_UpdateRightsList:
    case snc_UpdateModesList:
    case snc_UpdateNoticesList:
        if (!aRec.nqr_Updates.empty() && aRec.nqr_Updates.front()) {
            f_Moderation.tmUpdateList(aRec.nqr_Cmd, *aRec.nqr_Updates.front());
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
        f_Moderation.tmExecuteCommand(aRec, nullptr);
        return;
    case snc_ChannelDisconnectNetworkClient:
        CmdDisconnectClientByOwner(aRec);
        return;
    default:
        break;
    }
    // A client command: its issuer must still be a member of this network.
    TPLXSVCContext* issuer = RecordContext(aRec);
    if (issuer == nullptr) {
        return;
    }
    if (aRec.nqr_Cmd == snc_NetworkNoticeExt) {
        TPLXSVCNetQueueRecord withAnsi = aRec;
        withAnsi.nqr_DataS1 = ToANSI(Utf8ToUnicode(aRec.nqr_DataS2));
        f_Moderation.tmExecuteCommand(withAnsi, issuer);
        return;
    }
    if (!f_Moderation.tmExecuteCommand(aRec, issuer)) {
        UnknownCommand(aRec);
    }
}

void TPLXServNetwork::CmdDisconnectClientByOwner(const TPLXSVCNetQueueRecord& aRec) {
    TPLXSVCContext* found = nullptr;
    for (int i = f_VisualOper.Count() - 1; i >= 0 && found == nullptr; --i) {
        TPLXSVCContext* ctx = f_VisualOper.GetObject(i);
        if (ctx != f_Parrot && ctx->Identity().CliHashA == aRec.nqr_DataS1) {
            found = ctx;
        }
    }
    for (auto* hold : {&f_AttachHold, &f_ApprovedHold, &f_NewbieHold, &f_QuarantineHold}) {
        for (int i = hold->Count() - 1; i >= 0 && found == nullptr; --i) {
            if (hold->GetObject(i)->Identity().CliHashA == aRec.nqr_DataS1) {
                found = hold->GetObject(i);
            }
        }
    }
    if (found == nullptr) {
        e_PLXService->NetChannelAnswer(aRec, "-NOCLIENT\r\n");
        return;
    }
    tmModDisconnect(found, fsdc_ByOwner);
    e_PLXService->NetChannelAnswer(aRec, "+OK\r\n");
}

// ---------------------------------------------------------------------------
// Joining, approval, attaching

void TPLXServNetwork::CmdNetHandshakeClient(TPLXSVCContext* aContext) {
    if (HoldsContext(aContext)) {
        throw EPLXNetworkError("_CmdNetHandshakeClient: context already in the network");
    }
    f_Members.insert(aContext);
    aContext->SetNetwork(this);
    if (e_PLXService->ServLogClientLevel() >= 5) {
        e_PLXService->NetLog(aContext->f_ClientStringU + " HANDSHAKE_STR_OK " +
                             aContext->ClientHandshakeString());
    }
    JoinClient(aContext, fscht_Connect);
}

void TPLXServNetwork::JoinClient(TPLXSVCContext* aContext, TPLXSVCClientHandshakeType aType) {
    // Clients that left in this heartbeat still count until the others were
    // told (they stay in the order last sent until then). Clients already
    // accepted but not yet visible count too: they all become visible later,
    // and a burst of logins during a quarantine or a manager round trip must
    // not carry the list past its limit.
    if (std::max(f_VisualOper.Count(), f_VisualBias.Count()) + PendingJoinCount() >=
        f_NetOpts.no_NetMaxClients) {
        RefuseClient(aContext, cet_ERROR, fsdc_NetMaxClients);
        return;
    }
    ReleaseGoneHolders(aContext);
    if (f_EMailHash.FindExact(aContext->Identity().CliHashA) >= 0 ||
        (f_NetOpts.no_UniqCallsign &&
         f_Callsigns.FindExact(aContext->Identity().CallsignOpnameANSISort) >= 0)) {
        RefuseClient(aContext, cet_DUPL, fsdc_ServerDuplicate);
        return;
    }
    const TPLXCtxListLookups& lookups = e_ListLookups ? *e_ListLookups : *this;
    const TClientErrorType verdict =
        aContext->tmProcessAttributes(AttributeInput(), lookups, aType);
    aContext->SetClientError(verdict);
    if (verdict != cet_OK) {
        RefuseClient(aContext, verdict, AttributeCause(verdict));
        return;
    }
    NoteListDifferences(aContext);
    f_EMailHash.AddObject(aContext->Identity().CliHashA, aContext);
    if (f_NetOpts.no_UniqCallsign) {
        f_Callsigns.AddObject(aContext->Identity().CallsignOpnameANSISort, aContext);
    }
    aContext->SetInDupl(true);
    CountListVariants(FlagsOf(aContext), +1);
    // A moved client's worker keeps its activity time itself.
    if (!aContext->CtxMovingFromNetToNet()) {
        aContext->SetLastClientActivity(f_HeartBeatTick);
    }
    JoinByManagerMode(aContext);
}

// A client whose e-mail (or unique callsign) is held by a connection that
// has already closed is not a duplicate: the closed one only waits for its
// disposal, so it gives up its place in the duplicate indexes now. Two live
// connections stay duplicates.
void TPLXServNetwork::ReleaseGoneHolders(const TPLXSVCContext* aContext) {
    const auto releaseIfGone = [this](TPLXSVCContext* aHolder) {
        if (aHolder != nullptr && aHolder->InDupl() && aHolder->QueuedToDisconnect.load())
            CleanFromDuplicateIndexes(aHolder);
    };
    if (const int i = f_EMailHash.FindExact(aContext->Identity().CliHashA); i >= 0)
        releaseIfGone(f_EMailHash.GetObject(i));
    if (!f_NetOpts.no_UniqCallsign)
        return;
    if (const int i = f_Callsigns.FindExact(aContext->Identity().CallsignOpnameANSISort); i >= 0)
        releaseIfGone(f_Callsigns.GetObject(i));
}

int TPLXServNetwork::PendingJoinCount() const {
    return f_AttachHold.Count() + f_ApprovedHold.Count() + f_QuarantineHold.Count() +
           f_NewbieHold.Count();
}

void TPLXServNetwork::RefuseClient(TPLXSVCContext* aContext, TClientErrorType aError,
                                   TPLXSVCDisconnectCause aCause) {
    aContext->DisconnectCauseW(aCause);
    aContext->SetClientError(aError);
    aContext->SetCtxFlagBits(ncf_NotWork);
    if (f_DelHold.FindExact(aContext) >= 0) {
        throw EPLXNetworkError("Already in <delete> hold");
    }
    AddToHold(f_DelHold, aContext, fscp_Del);
    e_PLXService->SendHandshakeAnswerError(aContext);
}

void TPLXServNetwork::AddToHold(TPLXSortedObjectList<TPLXSVCContext>& aHold,
                                TPLXSVCContext* aContext, TPLXSVCContextPlace aPlace) {
    aHold.AddObjectIfNotExist(aContext);
    aContext->SetPlace(aPlace);
}

void TPLXServNetwork::CmdAttachNetwork(TPLXSVCContext* aContext) {
    if (f_ApprovedHold.DeleteIfExist(aContext) < 0) {
        return; // not waiting to be attached (refused or already further along)
    }
    if (f_NetOpts.no_QuarantineTicks == 0) {
        BecomeNewbie(aContext);
        return;
    }
    aContext->SetQuarantineStartTick(f_HeartBeatTick);
    AddToHold(f_QuarantineHold, aContext, fscp_Quarantine);
}

void TPLXServNetwork::CmdKP(TPLXSVCContext* aContext) {
    aContext->SetPLXProtoStatus(PLX_PS_WORK);
    aContext->WakeUpWorker();
}

void TPLXServNetwork::BecomeNewbie(TPLXSVCContext* aContext) {
    const std::uint32_t priv = FlagsOf(aContext) & ncf_Privilege;
    if (priv == ncf_PrivOwner) {
        f_NetResults |= 0x5551;
    } else if (priv == ncf_PrivAdmin) {
        f_NetResults |= 0x51;
    } else {
        f_NetResults |= fnr_Membership;
    }
    aContext->SetNetworkClientsLists(&f_ClientsV0, &f_ClientsV1FU, &f_ClientsV1DU);
    AddToHold(f_NewbieHold, aContext, fscp_Newbie);
}

void TPLXServNetwork::AddClient_Direct(TPLXSVCContext* aContext) {
    if (HoldsContext(aContext)) {
        throw EPLXNetworkError("AddClient_Direct: context already in the network");
    }
    f_Members.insert(aContext);
    aContext->SetNetwork(this);
    f_EMailHash.AddObject(aContext->Identity().CliHashA, aContext);
    if (f_NetOpts.no_UniqCallsign) {
        f_Callsigns.AddObjectIfNotExist(aContext->Identity().CallsignOpnameANSISort, aContext);
    }
    aContext->SetInDupl(true);
    CountListVariants(FlagsOf(aContext), +1);
    aContext->SetNetworkClientsLists(&f_ClientsV0, &f_ClientsV1FU, &f_ClientsV1DU);
    aContext->SetSessionStartTick(f_HeartBeatTick);
    f_VisualOper.AddObject(VisualKey(aContext), aContext);
    f_TalkVisibleStale = true;
    aContext->SetPlace(fscp_Visual);
    f_NetResults |= fnr_Membership;
}

void TPLXServNetwork::MarkAttrChangedSynch(TPLXSVCContext* aContext) {
    if (!HoldsContext(aContext)) {
        return;
    }
    aContext->SetCtxFlagBits(clf_RecordChanged);
    f_NetResults |= fnr_Record;
}

void TPLXServNetwork::tmSendNetChangeInfo(TPLXSVCContext* aContext) {
    std::string info;
    aContext->PrepareNetChangeInfo(info);
    if (!info.empty()) {
        aContext->vSendBytes(info);
    }
}

// ---------------------------------------------------------------------------
// Leaving

std::string TPLXServNetwork::VisualKey(const TPLXSVCContext* aContext) const {
    // The sort key decides the order; the client ID behind it keeps two
    // members with the same sort key apart.
    std::string key = UpperAscii(aContext->VisualSortKey());
    key.push_back('\0');
    key += aContext->Identity().CliHashA;
    return PLXSortKeyOrdered(key);
}

bool TPLXServNetwork::LeaveVisual(TPLXSVCContext* aContext) {
    const int index = f_VisualOper.IndexOfObject(aContext);
    if (index < 0) {
        return false;
    }
    f_VisualOper.Delete(index);
    f_TalkVisibleStale = true;
    f_NetResults |= fnr_Membership;
    return true;
}

void TPLXServNetwork::CmdDisconnectClient(TPLXSVCContext* aContext) {
    aContext->DisconnectCauseW(fsdc_GracefullDisconnect);
    // Gone, from whatever place: it leaves the cache and, when it held the
    // floor (also as a dropped client that kept it until now), the floor is
    // released and the others get the keep-alive.
    f_Talk.tmClientLeaving(aContext);
    if (LeaveVisual(aContext)) {
        e_PLXService->UnregisterWithManagers(aContext, this);
        DisposeExtraMember(aContext);
    } else if (f_AttachHold.DeleteIfExist(aContext) >= 0) {
        DisposeMember(aContext);
    } else if (f_ApprovedHold.DeleteIfExist(aContext) >= 0 ||
               f_QuarantineHold.DeleteIfExist(aContext) >= 0) {
        e_PLXService->UnregisterWithManagers(aContext, this);
        DisposeMember(aContext);
    } else if (f_NewbieHold.DeleteIfExist(aContext) >= 0) {
        e_PLXService->UnregisterWithManagers(aContext, this);
        DisposeMember(aContext);
        f_NetResults |= fnr_Membership;
    } else if (f_DelHold.DeleteIfExist(aContext) >= 0) {
        DisposeMember(aContext);
    } else if (f_ExtraDelHold.DeleteIfExist(aContext) >= 0) {
        DisposeExtraMember(aContext);
    } else {
        if (OnNetError) {
            OnNetError("_CmdDisconnectClient: context in no place of the network");
        }
        return;
    }
    if (PLXDisconnectCauseIsLogged(aContext->DisconnectCauseRL(), f_NetOpts.no_LogClientLevel)) {
        e_PLXService->NetLog(aContext->DisconnectLogLine());
    }
}

void TPLXServNetwork::DeleteMember(TPLXSVCContext* aContext, TPLXSVCDisconnectCause aCause) {
    aContext->SetCtxFlagBits(ncf_NotWork);
    AddToHold(f_DelHold, aContext, fscp_Del);
    aContext->ClientTerminateSignal(aCause);
}

void TPLXServNetwork::DeleteExtraMember(TPLXSVCContext* aContext, TPLXSVCDisconnectCause aCause) {
    e_PLXService->UnregisterWithManagers(aContext, this);
    aContext->SetCtxFlagBits(ncf_NotWork);
    DeactivateCacheContext(aContext);
    AddToHold(f_ExtraDelHold, aContext, fscp_ExtraDel);
    aContext->ClientTerminateSignal(aCause);
}

void TPLXServNetwork::DisposeExtraMember(TPLXSVCContext* aContext) {
    DeactivateCacheContext(aContext);
    if (f_ExtraDispHold.DeleteIfExist(aContext) >= 0) {
        DisposeMember(aContext);
        return;
    }
    AddToHold(f_ExtraDispHold, aContext, fscp_ExtraDisp);
}

void TPLXServNetwork::DisposeMember(TPLXSVCContext* aContext) {
    if (f_DispHold.FindExact(aContext) >= 0) {
        throw EPLXNetworkError("Already in <dispose> hold");
    }
    AddToHold(f_DispHold, aContext, fscp_Disp);
    if (aContext->InDupl()) {
        CleanFromDuplicateIndexes(aContext);
    }
}

void TPLXServNetwork::CleanFromDuplicateIndexes(TPLXSVCContext* aContext) {
    const int hashIndex = f_EMailHash.FindExact(aContext->Identity().CliHashA);
    const bool hashMatch = hashIndex >= 0 && f_EMailHash.GetObject(hashIndex) == aContext;
    int matched = hashMatch ? 1 : 0;
    int needed = 1;
    int callIndex = -1;
    if (f_NetOpts.no_UniqCallsign) {
        ++needed;
        callIndex = f_Callsigns.FindExact(aContext->Identity().CallsignOpnameANSISort);
        matched += callIndex >= 0 && f_Callsigns.GetObject(callIndex) == aContext ? 1 : 0;
    }
    if (matched < needed) {
        if (OnNetError) {
            OnNetError(matched > 0 ? "_CleaningFromDupl: synchro mismatch #1"
                                   : "_CleaningFromDupl: synchro mismatch #0");
        }
        return;
    }
    f_EMailHash.Delete(hashIndex);
    if (callIndex >= 0) {
        f_Callsigns.Delete(callIndex);
    }
    f_Moderation.tmForget(aContext);
    CountListVariants(FlagsOf(aContext), -1);
    aContext->SetInDupl(false);
}

void TPLXServNetwork::DeactivateCacheContext(TPLXSVCContext* aContext) {
    f_Talk.tmClientDropped(aContext);
}

void TPLXServNetwork::CountListVariants(std::uint32_t aFlags, int aDelta) {
    auto all = [aFlags](std::uint32_t bits) { return (aFlags & bits) == bits; };
    const std::uint32_t listMode = (aFlags & ncf_ListFormatMask) >> 8;
    f_CntrListExtCompress += all(ncf_CompressList) ? aDelta : 0;
    f_CntrListExtSpeakerInfoU += all(ncf_SpeakerInfo | ncf_Utf8) ? aDelta : 0;
    f_CntrCacheList += all(ncf_CacheList) ? aDelta : 0;
    f_CntrListExtUTF8 += all(ncf_Utf8 | ncf_ListFormatMask) ? aDelta : 0;
    f_CntrListCount += listMode == 2 ? aDelta : 0;
    f_CntrListPLX += listMode == 0 ? aDelta : 0;
}

void TPLXServNetwork::CmdDisconnectAll(TPLXSVCDisconnectCause aCause) {
    for (int i = f_VisualOper.Count() - 1; i >= 0; --i) {
        TPLXSVCContext* ctx = f_VisualOper.GetObject(i);
        if (ctx != f_Parrot) {
            ctx->ClientTerminateSignal(aCause);
        }
    }
    // The clients of the four waiting holds go to the delete hold, where
    // their disconnection finds and frees them.
    for (auto* hold : {&f_AttachHold, &f_ApprovedHold, &f_NewbieHold, &f_QuarantineHold}) {
        while (hold->Count() > 0) {
            TPLXSVCContext* ctx = hold->Pull(hold->Count() - 1);
            if (hold != &f_AttachHold) {
                e_PLXService->UnregisterWithManagers(ctx, this);
            }
            DeleteMember(ctx, aCause);
        }
    }
    f_Fast = true;
}

// ---------------------------------------------------------------------------
// Deferred work

void TPLXServNetwork::_hb_SessionLimit() {
    for (int i = f_VisualOper.Count() - 1; i >= 0; --i) {
        TPLXSVCContext* ctx = f_VisualOper.GetObject(i);
        if (ctx == f_Parrot) {
            continue;
        }
        while (TickElapsed(f_HeartBeatTick, ctx->SessionStartTick()) > 999) {
            ctx->CountDownSessionLifeTime();
            ctx->SetSessionStartTick(ctx->SessionStartTick() + 1000);
        }
        if (ctx->SessionLifeTime() < 1) {
            LeaveVisual(ctx);
            DeleteExtraMember(ctx, fsdc_SessionTimeLimit);
        }
    }
}

void TPLXServNetwork::_hb_Quarantine() {
    for (int i = f_QuarantineHold.Count() - 1; i >= 0; --i) {
        TPLXSVCContext* ctx = f_QuarantineHold.GetObject(i);
        const TTick32 start = ctx->QuarantineStartTick();
        if (TickElapsed(f_HeartBeatTick, start) >= f_NetOpts.no_QuarantineTicks) {
            f_QuarantineHold.Delete(i);
            BecomeNewbie(ctx);
        }
    }
}

void TPLXServNetwork::_hb_Injection() {
    for (int i = f_NewbieHold.Count() - 1; i >= 0; --i) {
        TPLXSVCContext* ctx = f_NewbieHold.GetObject(i);
        if (ctx->Place() == fscp_Visual || f_VisualOper.IndexOfObject(ctx) >= 0) {
            throw EPLXNetworkError("Context already in VISUAL list");
        }
        ctx->RefreshStatusInfo();
        ctx->SetSessionStartTick(f_HeartBeatTick);
        ctx->SetSessionLifeTime(f_NetOpts.no_SessionMaxTime);
        if (ctx->CtxMovingFromNetToNet() && (ctx->AnswExtFlags() & aef_NetChangeInfo) != 0) {
            tmSendNetChangeInfo(ctx);
        }
        f_VisualOper.AddObject(VisualKey(ctx), ctx);
        f_TalkVisibleStale = true;
        ctx->SetPlace(fscp_Visual);
        f_Moderation.tmRefreshFromClient(ctx);
        if (f_NetOpts.no_LogClientLevel >= 4) {
            std::string description = ctx->ClientLogDescription();
            if (description.rfind(ctx->f_ClientStringU, 0) == 0) {
                description.erase(0, ctx->f_ClientStringU.size());
            }
            std::string how = " LOGIN";
            if (ctx->CtxMovingFromNetToNet() && ctx->CtxMovedFromNetwork() != nullptr) {
                how = " MOVED NetFrom=`" + ctx->CtxMovedFromNetwork()->f_NetworkName_UTF8 + "`";
            }
            e_PLXService->NetLog(ctx->f_ClientStringU + how + description);
        }
    }
}

namespace {

// The network's side of a difference pass.
struct TNetDiffOps {
    TPLXServNetwork& Net;
    std::function<void(TPLXSVCContext*)> OnDropped;
    std::uint16_t Index(TPLXSVCContext* m) { return m->PLXNetworkIndex(); }
    std::uint32_t Flags(TPLXSVCContext* m) { return FlagsOf(m); }
    void ClearChanges(TPLXSVCContext* m) { m->ClearCtxFlagBits(ncf_ListChanges); }
    std::string_view Record(TPLXSVCContext* m) {
        return (FlagsOf(m) & ncf_Utf8) ? m->ClientListItemV1U() : m->ClientListItemV1A();
    }
    void Dropped(TPLXSVCContext* m) { OnDropped(m); }
    int NewCount() { return Net.f_VisualOper.Count(); }
    TPLXSVCContext* NewAt(int i) { return Net.f_VisualOper.GetObject(i); }
};

} // namespace

void TPLXServNetwork::_hb_DiffClientsList() {
    TNetDiffOps ops{*this, [this](TPLXSVCContext* ctx) {
                        if (f_MovedHold.DeleteIfExist(ctx) >= 0) {
                            return;
                        }
                        if (f_VisualOper.IndexOfObject(ctx) >= 0) {
                            return; // still visible: it was added again at its new place
                        }
                        DisposeExtraMember(ctx);
                    }};
    const std::uint16_t speaker = f_Talk.SpeakerIndex();
    const TPLXDiffCounts counts = PLXDiffClientsList(f_VisualBias, ops, f_ClientsV1DU, speaker);
    if (counts.dc_Added == 0 && counts.dc_Removed == 0) {
        f_NetResults &= ~fnr_Membership;
    }
    if (counts.dc_Changed == 0) {
        f_NetResults &= ~fnr_Record;
    }
    if (counts.dc_StatusChanged == 0) {
        f_NetResults &= ~fnr_Status;
    }
    if (counts.Entries() == 0) {
        return;
    }
    for (int i = 0; i < f_VisualBias.Count(); ++i) {
        f_VisualBias.GetObject(i)->SetPLXNetworkIndex(static_cast<std::uint16_t>(i + 1));
    }
}

void TPLXServNetwork::_hb_RebuildClientsList() {
    const int count = f_VisualBias.Count();
    f_ClientsInTheList = count;
    PLXStartFullList(f_ClientsV0, kPLXListTypeV0, count);
    PLXStartFullList(f_ClientsV1FU, kPLXListTypeV1Full, count);
    for (int i = 0; i < count; ++i) {
        TPLXSVCContext* ctx = f_VisualBias.GetObject(i);
        ctx->SetOffsetInClientsListV0(f_ClientsV0.fs_Len);
        f_ClientsV0.Append(ctx->ClientListItemV0());
        ctx->SetOffsetInClientsListV1FU(f_ClientsV1FU.fs_Len);
        f_ClientsV1FU.Append(ctx->ClientListItemV1U());
    }
    f_Talk.tmClientListRebuilt(static_cast<std::size_t>(f_ClientsV0.fs_Len));
}

void TPLXServNetwork::PatchClientStatus(TPLXSVCContext* aContext) {
    if (!HoldsContext(aContext) || aContext->Place() != fscp_Visual) {
        return;
    }
    const std::uint32_t flags = FlagsOf(aContext);
    PLXPatchClientListStatusV0(f_ClientsV0, aContext->OffsetInClientsListV0(), flags);
    PLXPatchClientListStatusV1(f_ClientsV1FU, aContext->OffsetInClientsListV1FU(),
                               PLXClientListStatusV1U(flags));
}

bool TPLXServNetwork::_hb_Ping() {
    // The speaker's timing, the keep-alive or silence traffic and the output
    // limit; the floor drops clients through tmTalkExtraDeleteClient.
    f_TalkDropped = false;
    f_Talk.tmPingHeartBeat();
    return f_TalkDropped;
}

void TPLXServNetwork::_hb_NewbieCompletion() {
    const std::string netsV1 = e_PLXService->NetsV1U();
    const std::string netsV0 = e_PLXService->NetsV0();
    const std::string greeting = f_ParrotOwned ? f_ParrotOwned->GetParrotDirectMessage() : "";
    for (int i = f_NewbieHold.Count() - 1; i >= 0; --i) {
        TPLXSVCContext* ctx = f_NewbieHold.GetObject(i);
        if (IsWorking(ctx)) {
            ctx->vSendBytes((FlagsOf(ctx) & ncf_Utf8) ? netsV1 : netsV0);
            SendParrotGreeting(ctx, greeting);
        }
        ctx->ClearCtxFlagBits(ncf_Newbie);
        ctx->SetCtxMovingFromNetToNet(false);
        if (f_Talk.SpeakingContext() == ctx) {
            TPLXNetTalkFloor::SendTXAPPROVAL(*ctx);
        }
    }
    f_NewbieHold.Clear();
}

void TPLXServNetwork::SendParrotGreeting(TPLXSVCContext* aContext, const std::string& aGreeting) {
    if (aGreeting.empty()) {
        return;
    }
    // The greeting names the parrot as its sender: clients that show the
    // sender's record get it first.
    const std::uint32_t flags = FlagsOf(aContext);
    const bool info = (flags & (ncf_SpeakerInfo | ncf_Utf8)) == (ncf_SpeakerInfo | ncf_Utf8);
    const bool cache = (flags & (ncf_CacheList | ncf_Utf8)) == (ncf_CacheList | ncf_Utf8);
    if (cache) {
        aContext->SetCtxCacheLastMessengerIndex(-1);
    }
    if (info || cache) {
        aContext->vSendBytes(std::string(1, static_cast<char>(tlk_MessengerInfo)) +
                             f_Parrot->ClientListItemV1U());
    }
    aContext->vSendBytes(aGreeting);
}

void TPLXServNetwork::_hb_FreeDisposed() {
    while (f_DispHold.Count() > 0) {
        TPLXSVCContext* ctx = f_DispHold.Pull(f_DispHold.Count() - 1);
        f_Members.erase(ctx);
        ctx->SetNetworkClientsLists(nullptr, nullptr, nullptr);
        // Whatever way it left, the floor keeps nothing of a freed context.
        f_Talk.tmClientLeaving(ctx);
        e_PLXService->FreeContext(ctx);
    }
}

// ---------------------------------------------------------------------------
// What the floor needs from the network

namespace {

// The contexts of a list, in its order, copied into rOut.
template <typename TList>
std::span<TPLXSVCContext* const> Snapshot(const TList& aList, std::vector<TPLXSVCContext*>& rOut) {
    rOut.clear();
    for (int i = 0; i < aList.Count(); ++i) {
        rOut.push_back(aList.GetObject(i));
    }
    return rOut;
}

} // namespace

std::span<TPLXSVCContext* const> TPLXServNetwork::tmTalkVisibleClients() {
    if (!f_TalkVisibleStale) {
        return f_TalkVisible;
    }
    f_TalkVisibleStale = false;
    return Snapshot(f_VisualOper, f_TalkVisible);
}

TPLXSVCContext* TPLXServNetwork::tmTalkFindClient(std::string_view aClientId) {
    const int index = f_EMailHash.FindExact(aClientId);
    return index >= 0 ? f_EMailHash.GetObject(index) : nullptr;
}

std::int32_t TPLXServNetwork::tmTalkActivityTimeout() const {
    return e_PLXService->ClientActivityTimeout();
}

TTick32 TPLXServNetwork::tmTalkActivityTimeoutTicks() const {
    return e_PLXService->ClientActivityTimeoutTicks();
}

void TPLXServNetwork::tmTalkExtraDeleteClient(TPLXSVCContext* aContext,
                                              TPLXSVCDisconnectCause aCause) {
    if (!LeaveVisual(aContext)) {
        return; // already on its way out
    }
    DeleteExtraMember(aContext, aCause);
    f_TalkDropped = true;
}

// ---------------------------------------------------------------------------
// What the moderation needs from the network

std::span<TPLXSVCContext* const> TPLXServNetwork::tmModVisibleClients() {
    return tmTalkVisibleClients();
}

std::span<TPLXSVCContext* const> TPLXServNetwork::tmModNewbies() {
    return Snapshot(f_NewbieHold, f_ModScratch);
}

TPLXSVCContext* TPLXServNetwork::tmModFindClient(std::string_view aClientId) {
    TPLXSVCContext* ctx = tmTalkFindClient(aClientId);
    return ctx != nullptr && IsWorking(ctx) ? ctx : nullptr;
}

bool TPLXServNetwork::tmModIsNetOwnerHash(std::string_view aHash) const {
    return f_Owners.FindExact(aHash) >= 0;
}

std::string TPLXServNetwork::tmModServerOwnerHash() const {
    return e_PLXService->ServerOwnerHash();
}

void TPLXServNetwork::tmModResults(std::uint32_t aNetBits, std::uint32_t aServiceBits) {
    f_NetResults |= aNetBits;
    if (aServiceBits != 0) {
        e_PLXService->AddTimerResults(aServiceBits);
    }
}

void TPLXServNetwork::tmModStatusChanged(TPLXSVCContext* aContext) {
    f_NetResults |= fnr_Status;
    PatchClientStatus(aContext);
}

void TPLXServNetwork::tmModDisconnect(TPLXSVCContext* aContext, TPLXSVCDisconnectCause aCause) {
    if (aContext->Place() == fscp_Visual) {
        f_Talk.TXStop(aContext);
        if (LeaveVisual(aContext)) {
            DeleteExtraMember(aContext, aCause);
        }
        return;
    }
    for (auto* hold : {&f_AttachHold, &f_ApprovedHold, &f_NewbieHold, &f_QuarantineHold}) {
        if (hold->DeleteIfExist(aContext) < 0) {
            continue;
        }
        if (hold != &f_AttachHold) {
            e_PLXService->UnregisterWithManagers(aContext, this);
        }
        if (hold == &f_NewbieHold) {
            f_NetResults |= fnr_Membership;
        }
        aContext->DisconnectCauseW(aCause);
        DeleteMember(aContext, aCause);
        return;
    }
}

int TPLXServNetwork::AccessVerdict(TPLXSVCContext* aContext) {
    if (aContext == f_Parrot || (FlagsOf(aContext) & ncf_Privilege) == ncf_PrivOwner) {
        return 0;
    }
    const TPLXRightsVerdict rights = f_Moderation.GetRights(*aContext);
    if (!rights.AccessEnabled) {
        return 2;
    }
    return aContext->SetTalkEnabled(rights.TalkEnabled) ? 1 : 0;
}

void TPLXServNetwork::_process_access_modes() {
    for (int i = f_VisualOper.Count() - 1; i >= 0; --i) {
        TPLXSVCContext* ctx = f_VisualOper.GetObject(i);
        const int verdict = AccessVerdict(ctx);
        if (verdict == 1) {
            if ((FlagsOf(ctx) & ctxf_ListenOnly) != 0) {
                f_Talk.TXStop(ctx); // an unmarked speaker loses the floor
            }
            tmModStatusChanged(ctx);
        } else if (verdict == 2) {
            tmModDisconnect(ctx, fsdc_ServerAccessDenied);
        }
    }
    for (auto* hold : {&f_QuarantineHold, &f_NewbieHold, &f_ApprovedHold}) {
        for (int i = hold->Count() - 1; i >= 0; --i) {
            TPLXSVCContext* ctx = hold->GetObject(i);
            if (AccessVerdict(ctx) == 2) {
                tmModDisconnect(ctx, fsdc_ServerAccessDenied);
            }
        }
    }
    for (int i = f_AttachHold.Count() - 1; i >= 0; --i) {
        TPLXSVCContext* ctx = f_AttachHold.GetObject(i);
        if (AccessVerdict(ctx) != 2) {
            continue;
        }
        f_AttachHold.Delete(i);
        RefuseClient(ctx, cet_BLOCK, fsdc_ServerBlock);
    }
}

// ---------------------------------------------------------------------------
// Sending

int TPLXServNetwork::SendDataBy(const TPLXNetSendParams& aParams, bool aWakeWorker) {
    if (aParams.sp_DataPtr == nullptr || aParams.sp_DataLen <= 0) {
        return 0;
    }
    int receivers = 0;
    const std::string_view data(aParams.sp_DataPtr, static_cast<std::size_t>(aParams.sp_DataLen));
    const auto mask = static_cast<std::uint32_t>(aParams.sp_FlagsMask);
    const auto value = static_cast<std::uint32_t>(aParams.sp_FlagsValue);
    const std::uint32_t netFlags = f_Talk.NetFlags();
    // One copy for every receiver, made at the first one: each writer queues
    // a reference and the last to send it frees it.
    TSharedBuffer shared;
    for (int i = f_VisualOper.Count() - 1; i >= 0; --i) {
        TPLXSVCContext* ctx = f_VisualOper.GetObject(i);
        if (ctx == aParams.sp_ExceptContext || (netFlags & FlagsOf(ctx) & mask) != value) {
            continue;
        }
        ++receivers;
        if (aParams.sp_State)
            ctx->vSendSharedState(SharedOnce(shared, data));
        else
            ctx->vSendShared(SharedOnce(shared, data), aWakeWorker);
    }
    return receivers;
}

void TPLXServNetwork::SendData(const TPLXNetSendParams& aParams) {
    SendDataBy(aParams, true);
}

void TPLXServNetwork::SendDataDontWakeWorker(const TPLXNetSendParams& aParams) {
    SendDataBy(aParams, false);
}

void TPLXServNetwork::SendToMatching(std::string_view aData, std::uint32_t aMask,
                                     std::uint32_t aValue, bool aState) {
    TPLXNetSendParams p;
    p.sp_ExceptContext = f_Parrot;
    p.sp_DataPtr = aData.data();
    p.sp_DataLen = static_cast<std::int32_t>(aData.size());
    p.sp_FlagsMask = static_cast<std::int32_t>(aMask);
    p.sp_FlagsValue = static_cast<std::int32_t>(aValue);
    p.sp_State = aState;
    PLXCountListBytes(aData.size() * static_cast<std::uint64_t>(SendDataBy(p, true)));
}

void TPLXServNetwork::SendListOfClients_WOLock() {
    const std::uint16_t speaker = f_Talk.SpeakerIndex();
    PLXSetListSpeakerIndex(f_ClientsV0, speaker);
    PLXSetListSpeakerIndex(f_ClientsV1FU, speaker);
    PLXSetListSpeakerIndex(f_ClientsV1DU, speaker);
    if (f_CntrListCount > 0) {
        f_CountListCommand = PLXCountListCommand(f_VisualOper.Count());
        SendToMatching(f_CountListCommand, kCountListMask, kCountListValue);
    }
    SendToMatching(f_ClientsV1FU.View(), kFullV1Mask, kFullV1Value);
    SendToMatching(f_ClientsV1FU.View(), kFullV1Mask, kFullV1DiffNewbieValue);
    SendToMatching(f_ClientsV1DU.View(), kDiffV1Mask, kDiffV1Value);
    // Version-0 clients get nothing but full lists, so a newer one makes an
    // unsent older one obsolete; version-1 full lists may have difference
    // lists behind them and are always kept.
    SendToMatching(f_ClientsV0.View(), kFullV0Mask, kFullV0Value, true);
}

void TPLXServNetwork::PrepareChannelListInfo(std::string& aBuffer) {
    aBuffer.clear();
    for (int i = 0; i < f_VisualBias.Count(); ++i) {
        const TPLXSVCContext* ctx = f_VisualBias.GetObject(i);
        TPLXChannelListMember m;
        m.clm_Privilege = static_cast<int>(ctx->CliPrivilege());
        const std::string peer = ctx->vGetPeerName();
        m.clm_PeerName = peer;
        m.clm_EMail = ctx->Identity().EMailANSI;
        for (std::size_t k = 0; k < m.clm_HasAnswer.size(); ++k) {
            const auto& info = ctx->CliManagersInfo()[k];
            m.clm_HasAnswer[k] =
                (f_EffManagersMask & (1 << k)) != 0 && info.cmi_ManagerStatus == csms_OK;
            m.clm_Answer[k] = info.cmi_ManagerId;
        }
        m.clm_AnswExtFlags = ctx->AnswExtFlags();
        aBuffer += PLXChannelListLine(m);
    }
}

} // namespace plx
