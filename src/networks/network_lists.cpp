// The network's client lists: the difference pass against the order last
// sent, the full lists rebuilt from it, the status patched in place, and the
// sending of data and of the list messages to the visible clients that take
// each form. Timer thread only. The network owns the full and difference
// lists; its members point at them (pNetworkClientsList*) from the newbie
// place until they leave, and a send hands each receiver a shared copy.
#include "networks/network.h"

#include <functional>

#include "clients/client_context.h"
#include "net/status_counters.h"
#include "networks/network_context_flags.h"

namespace plx {

namespace {

using netctx::FlagsOf;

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

// The network's side of a difference pass: the visible list is the new order.
struct TNetDiffOps {
    const TPLXSortedAnsiStringList<TPLXSVCContext>& Visible;
    std::function<void(TPLXSVCContext*)> OnDropped;
    std::uint16_t Index(TPLXSVCContext* m) { return m->PLXNetworkIndex(); }
    std::uint32_t Flags(TPLXSVCContext* m) { return FlagsOf(m); }
    void ClearChanges(TPLXSVCContext* m) { m->ClearCtxFlagBits(ncf_ListChanges); }
    std::string_view Record(TPLXSVCContext* m) {
        return (FlagsOf(m) & ncf_Utf8) ? m->ClientListItemV1U() : m->ClientListItemV1A();
    }
    void Dropped(TPLXSVCContext* m) { OnDropped(m); }
    int NewCount() { return Visible.Count(); }
    TPLXSVCContext* NewAt(int i) { return Visible.GetObject(i); }
};

} // namespace

void TPLXServNetwork::hbDiffClientsList() {
    TNetDiffOps ops{f_VisualOper, [this](TPLXSVCContext* ctx) {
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

void TPLXServNetwork::hbRebuildClientsList() {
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
        if (aParams.sp_Kind != TSharedKind::sk_Plain)
            ctx->vSendSharedState(SharedOnce(shared, data), aParams.sp_Kind);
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
                                     std::uint32_t aValue, TSharedKind aKind) {
    TPLXNetSendParams p;
    p.sp_ExceptContext = f_Parrot;
    p.sp_DataPtr = aData.data();
    p.sp_DataLen = static_cast<std::int32_t>(aData.size());
    p.sp_FlagsMask = static_cast<std::int32_t>(aMask);
    p.sp_FlagsValue = static_cast<std::int32_t>(aValue);
    p.sp_Kind = aKind;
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
    // A full list replaces the list a client holds, so a newer one makes an
    // older one it has not begun to receive obsolete, and the differences
    // queued before it with it; a client that falls behind then holds no
    // more than the list it is receiving and the newest. The member count is
    // not a list and goes as it is.
    constexpr TSharedKind kFull = TSharedKind::sk_WholeState;
    SendToMatching(f_ClientsV1FU.View(), kFullV1Mask, kFullV1Value, kFull);
    SendToMatching(f_ClientsV1FU.View(), kFullV1Mask, kFullV1DiffNewbieValue, kFull);
    SendToMatching(f_ClientsV1DU.View(), kDiffV1Mask, kDiffV1Value, TSharedKind::sk_Change);
    SendToMatching(f_ClientsV0.View(), kFullV0Mask, kFullV0Value, kFull);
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
