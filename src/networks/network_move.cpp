// A network's side of moving a client: the source's checks and its detach
// step, the target's admission and its joining step (see network_move.h).
// Timer thread only, like the rest of the network.
#include <algorithm>
#include <atomic>

#include "networks/network.h"

namespace plx {

namespace {

bool IsWorkingMember(const TPLXSVCContext* aContext) {
    return (aContext->CtxFlags() & ncf_NotWork) == 0 && !aContext->QueuedToDisconnect();
}

// The log words of a move: what kind of move and where to, each value
// enclosed in backticks.
std::string MoveLogWords(TPLXSVCClientHandshakeType aType, std::int32_t aMoveTime,
                         const std::string& aNetTo) {
    const std::string to = " NetTo=`" + aNetTo + "`";
    if (aType == fscht_Move_Back_Auto) {
        return " MOVE_AUTO_BACK" + to;
    }
    if (aMoveTime > 0) {
        return " MOVE_TEMP Time=`" + std::to_string(aMoveTime) + "`" + to;
    }
    return " MOVE" + to;
}

} // namespace

bool TPLXServNetwork::MoveClient_IsOnline(TPLXSVCContext* aInitiatorContext,
                                          TPLXSVCGlobalKey aGlobalKey) const {
    // The pointer is compared before it is used: the requester may be gone.
    if (!HoldsContext(aInitiatorContext) || aInitiatorContext->GlobalKey() != aGlobalKey) {
        return false;
    }
    return IsWorkingMember(aInitiatorContext) && f_VisualOper.IndexOfObject(aInitiatorContext) >= 0;
}

std::uint8_t
TPLXServNetwork::MoveClient_CanDetachFromSourceByID(std::string_view aClientID,
                                                    TPLXMoveClientCheckInfo& aInfo) const {
    const int index = f_EMailHash.FindExact(aClientID);
    if (index < 0) {
        return mva_NoClientOnline;
    }
    return MoveClient_CanDetachFromSourceByCtx(f_EMailHash.GetObject(index), aInfo);
}

std::uint8_t
TPLXServNetwork::MoveClient_CanDetachFromSourceByCtx(TPLXSVCContext* aContext,
                                                     TPLXMoveClientCheckInfo& aInfo) const {
    if (aContext == nullptr || !HoldsContext(aContext)) {
        return mva_NoClientOnline;
    }
    if (aContext == f_Parrot) {
        return mva_NotSupported;
    }
    const int index = f_VisualOper.IndexOfObject(aContext);
    // Only a working member of the visible list moves: not one still on its
    // way in (quarantine, managers, newbie) and not one whose disconnection
    // is already queued, which would reach a network it no longer is in.
    if (index < 0 || !IsWorkingMember(aContext) || (aContext->CtxFlags() & ncf_Newbie) != 0) {
        return mva_NoClientOnline;
    }
    aInfo.mcci_VisualIndex = index;
    aInfo.mcci_Context = aContext;
    return mva_OK;
}

bool TPLXServNetwork::MoveClient_CanAttachIntoTarget(TPLXSVCContext* aClientContext) const {
    if (aClientContext == nullptr || HoldsContext(aClientContext)) {
        return false;
    }
    if (std::max(f_VisualOper.Count(), f_VisualBias.Count()) + PendingJoinCount() >=
        f_NetOpts.no_NetMaxClients) {
        return false;
    }
    if (f_EMailHash.FindExact(aClientContext->Identity().CliHashA) >= 0) {
        return false;
    }
    if (f_NetOpts.no_UniqCallsign &&
        f_Callsigns.FindExact(aClientContext->Identity().CallsignOpnameANSISort) >= 0) {
        return false;
    }
    // Connect-only-listed without a rights record: the client must not come.
    const TPLXCtxListLookups& lookups = e_ListLookups ? *e_ListLookups : *this;
    // Owners of this network and the server owner are never kept out.
    const bool owner = aClientContext->Identity().CliHashA == f_Host->ServerOwnerHash() ||
                       IsNetworkOwner(*aClientContext);
    return owner || lookups.RightsLetConnect(*aClientContext);
}

void TPLXServNetwork::MoveClient_DetachFromSource(const TPLXMoveClientCheckInfo& aInfo) {
    TPLXSVCContext* ctx = aInfo.mcci_Context;
    if (aInfo.mcci_VisualIndex < 0 || aInfo.mcci_VisualIndex >= f_VisualOper.Count() ||
        f_VisualOper.GetObject(aInfo.mcci_VisualIndex) != ctx) {
        throw EPLXNetworkError("MoveClient_Detach: contexts did not match");
    }
    // Off the floor (the others get the keep-alive) and out of the cache.
    f_Talk.tmClientLeaving(ctx, TPLXTxEnd::Moved);
    f_Host->UnregisterWithManagers(ctx, this);
    ctx->ClearAllManagersInfo();
    if (ctx->InDupl()) {
        CleanFromDuplicateIndexes(ctx);
    }
    LeaveVisual(ctx);
    // Still in the order last sent: the next difference pass drops it from
    // there without freeing it.
    f_MovedHold.AddObjectIfNotExist(ctx);
    ctx->SetCtxMovedFromNetwork(this);
    ctx->SetNetworkClientsLists(nullptr, nullptr, nullptr);
    auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
    rec->nqr_Cmd = snc_RebuildClientListNow;
    rec->nqr_Context = ctx;
    rec->nqr_GlobalKey = ctx->GlobalKey();
    rec->nqr_ReceiverObj = this;
    NetQueuePush(std::move(rec));
    // The members learn of the departure at once; afterwards this network
    // holds nothing of the client.
    // A failing record of the same heartbeat must not stop the move half
    // way: the client would be in no network.
    std::string error;
    try {
        NetHeartBeat(false);
    } catch (const std::exception& e) {
        error = e.what();
    }
    f_Members.erase(ctx);
    if (f_VisualBias.IndexOfObject(ctx) >= 0) {
        error = "MoveClient_Detach: client still in the list last sent";
    }
    if (!error.empty() && OnNetError) {
        OnNetError(error);
    }
}

void TPLXServNetwork::MoveClient_AttachIntoTarget(TPLXSVCContext* aClientContext,
                                                  TPLXSVCClientHandshakeType aHanshakeType,
                                                  std::int32_t aMoveTime) {
    if (HoldsContext(aClientContext)) {
        throw EPLXNetworkError("MoveClient_Attach: context already in the network");
    }
    f_Members.insert(aClientContext);
    // Workers read the client's network when they build its records.
    aClientContext->MoveToNetwork(this);
    if (f_Host->ServLogClientLevel() >= 5) {
        std::string description = aClientContext->ClientLogDescription();
        if (description.rfind(aClientContext->ClientString(), 0) == 0) {
            description.erase(0, aClientContext->ClientString().size());
        }
        f_Host->NetLog(aClientContext->ClientString() +
                       MoveLogWords(aHanshakeType, aMoveTime, f_NetworkName_UTF8) + description);
    }
    aClientContext->SetCtxMovingFromNetToNet(true);
    JoinClient(aClientContext, aHanshakeType);
}

} // namespace plx
