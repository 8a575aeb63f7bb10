// The service's part of moving clients (see move_clients.h).
#include "networks/move_clients.h"

#include <algorithm>

namespace plx {

TPLXMoveClients::TPLXMoveClients(
    std::function<void(TPLXServNetwork&)> aHeartBeatIfDue,
    std::function<void(std::unique_ptr<TPLXSVCNetQueueRecord>)> aServQueuePush)
    : f_HeartBeatIfDue(std::move(aHeartBeatIfDue)), f_ServQueuePush(std::move(aServQueuePush)) {}

bool TPLXMoveClients::IsTempMoved(const TPLXSVCContext* aContext) const {
    return std::find(f_TempMovedContexts.begin(), f_TempMovedContexts.end(), aContext) !=
           f_TempMovedContexts.end();
}

void TPLXMoveClients::Forget(const void* aContext) {
    std::erase(f_TempMovedContexts, aContext);
}

void TPLXMoveClients::HeartBeats(TPLXServNetwork* aFrom, TPLXServNetwork* aTo) {
    if (!f_HeartBeatIfDue) {
        return;
    }
    f_HeartBeatIfDue(*aFrom);
    if (aTo != aFrom) {
        f_HeartBeatIfDue(*aTo);
    }
}

void TPLXMoveClients::Transfer(const TPLXMoveClientCheckInfo& aInfo, TPLXServNetwork* aFrom,
                               TPLXServNetwork* aTo, TPLXSVCClientHandshakeType aType,
                               std::int32_t aMoveTime) {
    TPLXSVCContext* ctx = aInfo.mcci_Context;
    aFrom->MoveClient_DetachFromSource(aInfo);
    ctx->SetCtxMovedTime(aMoveTime);
    aTo->MoveClient_AttachIntoTarget(ctx, aType, aMoveTime);
    HeartBeats(aFrom, aTo);
}

TPLXMoveAnswer TPLXMoveClients::Move(TPLXServNetwork* aFrom, TPLXServNetwork* aTo,
                                     std::string_view aClientID, std::int32_t aMoveTime) {
    if (aFrom == nullptr || aTo == nullptr) {
        return mva_Denied;
    }
    HeartBeats(aFrom, aTo);
    TPLXMoveClientCheckInfo info;
    const auto found =
        static_cast<TPLXMoveAnswer>(aFrom->MoveClient_CanDetachFromSourceByID(aClientID, info));
    if (found != mva_OK) {
        return found;
    }
    // The same network answers here too: the client is already one of its.
    if (!aTo->MoveClient_CanAttachIntoTarget(info.mcci_Context)) {
        return mva_Denied;
    }
    const std::int32_t moveTime = std::max(aMoveTime, 0);
    if (IsTempMoved(info.mcci_Context)) {
        // A temporary stay ends only by going back home for good.
        if (aTo != info.mcci_Context->CtxMovedFromNetwork() || moveTime != 0) {
            return mva_Denied;
        }
        Forget(info.mcci_Context);
    } else if (moveTime > 0) {
        f_TempMovedContexts.push_back(info.mcci_Context);
    }
    Transfer(info, aFrom, aTo, fscht_Move, moveTime);
    return mva_OK;
}

TPLXMoveAnswer TPLXMoveClients::tmContextMoveClient(const TPLXSVCNetQueueRecord& aRec,
                                                    std::span<TPLXServNetwork* const> aNetworks) {
    // The requester is looked up by its address before it is touched: it
    // may be gone.
    const void* address = aRec.nqr_Context;
    const auto online = std::find_if(aNetworks.begin(), aNetworks.end(),
                                     [&](auto* aNet) { return aNet->HoldsContext(address); });
    if (online == aNetworks.end()) {
        return mva_NoClientOnline;
    }
    auto* requester = static_cast<TPLXSVCContext*>(aRec.nqr_Context);
    if (!(*online)->MoveClient_IsOnline(requester, aRec.nqr_GlobalKey)) {
        return mva_NoClientOnline;
    }
    auto* target = static_cast<TPLXServNetwork*>(aRec.nqr_ReceiverObj);
    const TPLXMoveAnswer answer = Move(*online, target, aRec.nqr_DataS1, aRec.nqr_DataI0);
    // The heartbeats of the move may have freed a requester that was
    // leaving; it is answered only while a network still holds it.
    const bool held = std::any_of(aNetworks.begin(), aNetworks.end(),
                                  [&](auto* aNet) { return aNet->HoldsContext(address); });
    if (held) {
        requester->vCommandAnswer(answer, {}, {});
    }
    return answer;
}

void TPLXMoveClients::tmMoveClientAutoBack(const TPLXSVCNetQueueRecord& aRec) {
    // Compared as an address first: the client may have been freed since.
    const auto it = std::find(f_TempMovedContexts.begin(), f_TempMovedContexts.end(),
                              static_cast<const void*>(aRec.nqr_Context));
    if (it == f_TempMovedContexts.end() || (*it)->GlobalKey() != aRec.nqr_GlobalKey) {
        return;
    }
    TPLXSVCContext* ctx = *it;
    Forget(ctx);
    TPLXServNetwork* from = ctx->Network();
    TPLXServNetwork* home = ctx->CtxMovedFromNetwork();
    if (from == nullptr || home == nullptr) {
        return;
    }
    HeartBeats(from, home);
    TPLXMoveClientCheckInfo info;
    if (from->MoveClient_CanDetachFromSourceByCtx(ctx, info) != mva_OK ||
        !home->MoveClient_CanAttachIntoTarget(ctx)) {
        // Home is full or will not take it: the client stays where it is.
        ctx->SetCtxMovedTime(0);
        return;
    }
    Transfer(info, from, home, fscht_Move_Back_Auto, 0);
}

void TPLXMoveClients::tmSecondTick() {
    for (auto it = f_TempMovedContexts.rbegin(); it != f_TempMovedContexts.rend(); ++it) {
        TPLXSVCContext* ctx = *it;
        if (ctx->CtxMovedTime() <= 0 || ctx->CountDownMovedTime() >= 1) {
            continue;
        }
        auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
        rec->nqr_Cmd = snc_MoveClientAutoBack;
        rec->nqr_Context = ctx;
        rec->nqr_GlobalKey = ctx->GlobalKey();
        rec->nqr_SenderObj = ctx->Network();
        rec->nqr_ReceiverObj = ctx->CtxMovedFromNetwork();
        f_ServQueuePush(std::move(rec));
    }
}

} // namespace plx
