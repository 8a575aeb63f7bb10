// The network's places: how a client joins (the joining checks, the
// duplicate indexes, the way through approval, quarantine and the newbie
// place), how it leaves (delete, extra delete, the two-step disposal) and
// the list-variant counters that follow the members. Timer thread only.
// The holds and indexes only point at contexts: the service owns them, and a
// context reaches the dispose hold before the heartbeat hands it back.
#include "networks/network.h"

#include <algorithm>

#include "clients/client_context.h"
#include "networks/network_context_flags.h"

namespace plx {

namespace {

using netctx::FlagsOf;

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
// Joining, approval, attaching

void TPLXServNetwork::CmdNetHandshakeClient(TPLXSVCContext* aContext) {
    if (HoldsContext(aContext)) {
        throw EPLXNetworkError("_CmdNetHandshakeClient: context already in the network");
    }
    f_Members.insert(aContext);
    aContext->SetNetwork(this);
    if (f_Host->ServLogClientLevel() >= 5) {
        f_Host->NetLog(aContext->ClientString() + " HANDSHAKE_STR_OK " +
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
        if (aHolder != nullptr && aHolder->InDupl() && aHolder->QueuedToDisconnect())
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
    f_Host->SendHandshakeAnswerError(aContext);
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
        f_Host->UnregisterWithManagers(aContext, this);
        DisposeExtraMember(aContext);
    } else if (f_AttachHold.DeleteIfExist(aContext) >= 0) {
        DisposeMember(aContext);
    } else if (f_ApprovedHold.DeleteIfExist(aContext) >= 0 ||
               f_QuarantineHold.DeleteIfExist(aContext) >= 0) {
        f_Host->UnregisterWithManagers(aContext, this);
        DisposeMember(aContext);
    } else if (f_NewbieHold.DeleteIfExist(aContext) >= 0) {
        f_Host->UnregisterWithManagers(aContext, this);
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
        f_Host->NetLog(aContext->DisconnectLogLine());
    }
}

void TPLXServNetwork::DeleteMember(TPLXSVCContext* aContext, TPLXSVCDisconnectCause aCause) {
    aContext->SetCtxFlagBits(ncf_NotWork);
    AddToHold(f_DelHold, aContext, fscp_Del);
    aContext->ClientTerminateSignal(aCause);
}

void TPLXServNetwork::DeleteExtraMember(TPLXSVCContext* aContext, TPLXSVCDisconnectCause aCause) {
    f_Host->UnregisterWithManagers(aContext, this);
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
                f_Host->UnregisterWithManagers(ctx, this);
            }
            DeleteMember(ctx, aCause);
        }
    }
    f_Fast = true;
}

} // namespace plx
