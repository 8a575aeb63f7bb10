// A network's side of the system managers: how a joining client is held or
// approved by the network's manager mode, the managers' answers and their
// verdict, managers coming online and going offline, the fall-back to
// stand-alone work while none of the network's managers is online, and the
// manager mode set from the command channel.
//
// The modes form a gradient:
// - PLX holds a joining client until its managers approve it; a refusal
//   refuses it with the refusal's word.
// - LIGHT approves at once and registers the client with the managers; a
//   later refusal disconnects it with the refusal's cause.
// - NOTIFY approves at once and only registers and unregisters clients;
//   refusals are ignored.
// An asked manager that gives no answer (code 0: no link, link in its delay,
// or link lost with the request pending) counts as asked; when none of the
// asked managers answered, the client is treated as a stand-alone network
// treats it. A second answer to one request is not counted.
//
// Everything here runs on the timer thread, like the rest of the network.
#include <cstddef>

#include "clients/client_context.h"
#include "networks/network.h"

namespace plx {

namespace {

// The cause a manager's refusal gives.
TPLXSVCDisconnectCause ManagerCause(TClientErrorType aError) {
    switch (aError) {
    case cet_WRONG:
        return fsdc_ManagerWrongPassword;
    case cet_BLOCK:
        return fsdc_ManagerBlock;
    case cet_DUPL:
        return fsdc_ManagerDuplicate;
    default:
        return fsdc_ManagerError;
    }
}

bool AnyRequesting(const TPLXSVCContext& aCtx) {
    for (const TPLXSVCContextManagerInfo& info : aCtx.CliManagersInfo())
        if (info.cmi_Requesting)
            return true;
    return false;
}

} // namespace

// Marks the slots of the managers a registration asks (one answer each is
// awaited) and registers the client with them.
void TPLXServNetwork::AskManagers(TPLXSVCContext* aContext, std::int32_t aMask) {
    for (int i = 0; i < kPLXManagerCount; ++i)
        if (aMask & (1 << i))
            aContext->CliManagersInfoToUpdate()[static_cast<std::size_t>(i)].cmi_Requesting = true;
    if (aMask == f_EffManagersMask)
        f_Host->Register_WithAllManagers(aContext, this);
    else
        for (int i = 0; i < kPLXManagerCount; ++i)
            if (aMask & (1 << i))
                f_Host->Register_WithTheManager(i, aContext, this);
}

void TPLXServNetwork::JoinByManagerMode(TPLXSVCContext* aContext) {
    aContext->ClearAllManagersInfo();
    if (f_EffManagerMode == smm_PLX) {
        AddToHold(f_AttachHold, aContext, fscp_Attach);
        AskManagers(aContext, f_EffManagersMask);
        return;
    }
    AddToHold(f_ApprovedHold, aContext, fscp_Approved);
    if (aContext->CtxMovingFromNetToNet()) {
        // A moved client already works: no handshake answer, it is attached.
        CmdAttachNetwork(aContext);
    } else {
        f_Host->SendHandshakeAnswerOK(aContext);
    }
    if (f_EffManagerMode != smm_Standalone)
        AskManagers(aContext, f_EffManagersMask);
}

void TPLXServNetwork::ApproveAttached(TPLXSVCContext* aContext) {
    if (aContext->CtxMovingFromNetToNet()) {
        BecomeNewbie(aContext);
        return;
    }
    AddToHold(f_ApprovedHold, aContext, fscp_Approved);
    f_Host->SendHandshakeAnswerOK(aContext);
}

void TPLXServNetwork::ReleaseAttachHold() {
    for (int i = f_AttachHold.Count() - 1; i >= 0; --i) {
        TPLXSVCContext* ctx = f_AttachHold.GetObject(i);
        f_AttachHold.Delete(i);
        for (TPLXSVCContextManagerInfo& info : ctx->CliManagersInfoToUpdate())
            info.cmi_Requesting = false;
        ApproveAttached(ctx);
    }
}

void TPLXServNetwork::CmdManagerAnswer(const TPLXSVCNetQueueRecord& aRec) {
    TPLXSVCContext* ctx = RecordContext(aRec);
    const int idx = aRec.nqr_DataI1;
    if (ctx == nullptr || idx < 0 || idx >= kPLXManagerCount)
        return; // freed meanwhile, or not a manager of this server
    TPLXSVCContextManagerInfo& info = ctx->CliManagersInfoToUpdate()[static_cast<std::size_t>(idx)];
    if (!info.cmi_Requesting)
        return; // never asked, or answered already: one answer per request
    info.cmi_Requesting = false;
    if (f_EffManagerMode == smm_Standalone)
        return; // the fall-back has released the client
    const std::int32_t code = aRec.nqr_DataI0;
    if (code != cet_NONE) {
        const auto answer =
            static_cast<TClientErrorType>(code >= cet_OK && code <= cet_DUPL ? code : cet_ERROR);
        info.cmi_ManagerAnswer = answer;
        info.cmi_Approved = answer == cet_OK;
        info.cmi_ManagerStatus = answer == cet_OK ? csms_OK : csms_Error;
        info.cmi_ManagerAnswerFlags = static_cast<std::uint32_t>(aRec.nqr_DataI2);
        info.cmi_ManagerId = aRec.nqr_DataS2;
        ctx->CountManagerAnswer();
    }
    if (AnyRequesting(*ctx))
        return; // another asked manager has still to answer
    ManagerVerdict(ctx, idx);
}

void TPLXServNetwork::ManagerVerdict(TPLXSVCContext* ctx, int idx) {
    TClientErrorType error = cet_NONE;
    bool approved =
        ctx->CheckApproved(f_EffManagerMode, static_cast<std::uint32_t>(f_EffManagersMask), error);
    // No asked manager gave an answer: as a stand-alone network would.
    if (!approved && error == cet_NONE)
        approved = true;
    if (f_EffManagerMode == smm_Notify)
        approved = true; // refusals are only heard
    const TPLXSVCDisconnectCause cause = ManagerCause(error);
    if (f_AttachHold.DeleteIfExist(ctx) >= 0) {
        if (approved) {
            ApproveAttached(ctx);
            return;
        }
        f_Host->UnregisterWithManagers(ctx, this);
        if (ctx->CtxMovingFromNetToNet()) {
            DeleteMember(ctx, cause);
            return;
        }
        RefuseClient(ctx, error, cause);
        return;
    }
    if (f_VisualOper.IndexOfObject(ctx) >= 0) {
        if (f_NetOpts.no_LogClientLevel >= 4) {
            f_Host->NetLog(ctx->ClientString() + " MANAGER_AUTH MIDX=" + std::to_string(idx) + " " +
                           std::string(approved ? "OK" : PLXClientErrorWord(error)));
        }
        if (!approved)
            ctx->ClientTerminateSignal(cause);
        return;
    }
    if (approved)
        return;
    const bool wasNewbie = f_NewbieHold.DeleteIfExist(ctx) >= 0;
    if (wasNewbie || f_ApprovedHold.DeleteIfExist(ctx) >= 0 ||
        f_QuarantineHold.DeleteIfExist(ctx) >= 0) {
        if (wasNewbie)
            f_NetResults |= fnr_Membership;
        f_Host->UnregisterWithManagers(ctx, this);
        DeleteMember(ctx, cause);
    }
}

void TPLXServNetwork::CmdManagerOnline(int aManagerIdx) {
    if (f_EffManagerMode == smm_Standalone)
        return;
    auto registerAll = [&](auto&& aCount, auto&& aAt) {
        for (int i = aCount() - 1; i >= 0; --i) {
            TPLXSVCContext* ctx = aAt(i);
            if (ctx != f_Parrot)
                AskManagers(ctx, 1 << aManagerIdx);
        }
    };
    registerAll([&] { return f_VisualOper.Count(); },
                [&](int i) { return f_VisualOper.GetObject(i); });
    for (auto* hold : {&f_QuarantineHold, &f_ApprovedHold, &f_NewbieHold})
        registerAll([&] { return hold->Count(); }, [&](int i) { return hold->GetObject(i); });
}

void TPLXServNetwork::CmdManagerOffline(int aManagerIdx) {
    if (f_EffManagerMode == smm_Standalone)
        return;
    for (int i = f_VisualOper.Count() - 1; i >= 0; --i) {
        TPLXSVCContext* ctx = f_VisualOper.GetObject(i);
        if (ctx != f_Parrot)
            ctx->ClearTheManagerInfo(aManagerIdx);
    }
    for (auto* hold : {&f_ApprovedHold, &f_NewbieHold, &f_QuarantineHold})
        for (int i = hold->Count() - 1; i >= 0; --i)
            hold->GetObject(i)->ClearTheManagerInfo(aManagerIdx);
}

void TPLXServNetwork::CmdChannelManagerMode(const TPLXSVCNetQueueRecord& aRec) {
    auto mode = static_cast<TPLXSystemManagerMode>(aRec.nqr_DataI0);
    if (mode < smm_Standalone || mode > smm_PLX || mode == f_NetOpts.no_NetManagerMode)
        return;
    // Without an enabled manager of its own, or without one online, the
    // network can only work stand-alone: approving against no manager would
    // refuse every member.
    if ((f_NetOpts.no_ManagersMask & f_Host->SysMansEnabledMask()) == 0 || f_EffManagersMask == 0)
        mode = smm_Standalone;
    if (mode == f_EffManagerMode)
        return;
    f_EffManagerMode = mode;
    if (mode != smm_PLX)
        ReleaseAttachHold();
    if (mode == smm_Standalone || mode == smm_Notify)
        return;
    for (int i = f_VisualOper.Count() - 1; i >= 0; --i) {
        TPLXSVCContext* ctx = f_VisualOper.GetObject(i);
        if (ctx == f_Parrot)
            continue;
        TClientErrorType error = cet_NONE;
        if (ctx->CheckApproved(mode, static_cast<std::uint32_t>(f_EffManagersMask), error) ||
            error == cet_NONE)
            continue;
        LeaveVisual(ctx);
        DeleteExtraMember(ctx, ManagerCause(error));
    }
}

void TPLXServNetwork::SetEffectiveManagers(const TPLXEffectiveManagers& aEm) {
    f_EffManagersMask = aEm.em_Mask;
    f_EffManagersCount = aEm.em_Count;
    f_EffManagerMode = aEm.em_Mode;
    // Clients held for managers are never left waiting: the network works
    // stand-alone now (or in a mode that does not hold), so they go on.
    if (f_EffManagerMode != smm_PLX)
        ReleaseAttachHold();
}

} // namespace plx
