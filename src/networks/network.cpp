// The network's creation, its answers to the attribute check, and what the
// talk floor and the moderation need from it (their host interfaces), with
// the access re-check that follows a rights or switch change. The places,
// the command table, the heartbeat and the lists live in their own files
// (network_membership.cpp, network_commands.cpp, network_heartbeat.cpp,
// network_lists.cpp). See network.h for the thread contract.
#include "networks/network.h"

#include <vector>

#include "clients/client_context.h"
#include "foundation/ansi_unicode_converter.h"
#include "networks/network_context_flags.h"
#include "networks/parrot.h"
#include "protocol/client_id.h"

namespace plx {

namespace {

using netctx::FlagsOf;
using netctx::IsWorking;

// Every code unit at or below the space is cut from both ends, control characters included: u"\t
// Net 1 \r" gives u"Net 1", and an all-blank name gives an empty string.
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

} // namespace

// ---------------------------------------------------------------------------
// Creation

TPLXServNetwork::TPLXServNetwork(TPLXNetworkHost* aPLXService,
                                 const TPLXServNetworkRec& aNetworkRec,
                                 TAnsiUnicodeConverter* aConverter, TPLXNetworksList* aNetworksList)
    : f_Host(aPLXService), e_NetworksList(aNetworksList), e_tmConverter(aConverter) {
    // Create guards each use of the host, so a network can be built with none; the last-heard
    // capacity is applied only when a host exists.
    Create(aNetworkRec);
    if (f_Host != nullptr)
        f_Talk.SetLastHeardCapacity(f_Host->NetLastHeardCapacity());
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

// The UTF-8 and ANSI names both derive from the trimmed UCS-2 name. Owner e-mails become client
// IDs through their ANSI form; any that convert to empty are skipped, and duplicates are added
// once. The network's own charset wins over the server's. The heartbeat and ping ticks start
// equal, so the first ping is timed from creation. When the parrot is enabled, f_ParrotOwned owns
// it, f_Parrot only points to it, and it joins directly, bypassing the holds.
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
    if (charset.empty() && f_Host != nullptr) {
        charset = f_Host->ServerCharsetName();
    }
    const std::string parrotHash = f_Host ? f_Host->ParrotHash() : std::string();
    f_ChannelListHeader = PLXChannelListHeader(f_NetworkName_UTF8, charset, parrotHash);
    PLXStartFullList(f_ClientsV0, kPLXListTypeV0, 0);
    PLXStartFullList(f_ClientsV1FU, kPLXListTypeV1Full, 0);
    PLXStartDiffList(f_ClientsV1DU, 0);
    f_HeartBeatTick = plxGetTick32();
    f_NetPingLastTick = f_HeartBeatTick;
    f_Moderation.SetNetworkName(f_NetworkName_UTF8);
    if (f_Host != nullptr) {
        f_Moderation.f_RereadCompareAttr = f_Host->RereadCompareAttr();
    }
    if (f_NetOpts.no_Parrot.ParrotEnable) {
        TPLXSVCContextHost* host = f_Host ? f_Host->ParrotContextHost() : nullptr;
        f_ParrotOwned =
            std::make_unique<TPLXSVCContextParrot>(host, f_NetOpts.no_Parrot, parrotHash);
        f_Parrot = f_ParrotOwned.get();
        AddClient_Direct(f_Parrot);
    }
}

// Matches the identity's ANSI hash against the client IDs built from the owner e-mails in Create.
bool TPLXServNetwork::IsNetworkOwner(const TPLXSVCContext& aCtx) const {
    return f_Owners.FindExact(aCtx.Identity().CliHashA) >= 0;
}

bool TPLXServNetwork::FindAdmin(const TPLXSVCContext& aCtx, bool& rDiffers) const {
    return f_Moderation.FindAdmin(aCtx, rDiffers);
}

// The differs answer is not wanted here, only the verdict.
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

// Each flag is true only when the client is listed and its stored record differs. differs is reset
// between calls so the mute answer cannot carry into the block check.
void TPLXServNetwork::NoteListDifferences(TPLXSVCContext* aContext) const {
    bool differs = false;
    aContext->SetCliDiffersWithMutes(f_Moderation.IsMuted(*aContext, differs) && differs);
    differs = false;
    aContext->SetCliDiffersWithBlocks(f_Moderation.IsBlocked(*aContext, differs) && differs);
    const TPLXRightsVerdict rights = f_Moderation.GetRights(*aContext);
    aContext->SetCliDiffersWithRights(rights.Listed && rights.Differs);
}

// Any manager mode other than standalone counts as using the system managers.
TPLXCtxAttributeInput TPLXServNetwork::AttributeInput() const {
    TPLXCtxAttributeInput in;
    in.ServerOwnerId = f_Host->ServerOwnerHash();
    in.NetworkNameANSI = f_NetworkName_ANSI;
    in.UsesSystemManagers = f_EffManagerMode != smm_Standalone;
    in.AllowShortFrames = f_NetOpts.no_ShortFrames;
    in.TempMuteBlockEnabled = f_NetOpts.no_TempMuteBlock;
    in.AdminsMayMoveClients = f_NetOpts.no_AdminMoveClient;
    return in;
}

// ---------------------------------------------------------------------------
// What the floor needs from the network

namespace {

// The contexts of a list, in its order, copied into rOut.
template <typename TList>
std::span<TPLXSVCContext* const> Snapshot(const TList& aList, std::vector<TPLXSVCContext*>& rOut) {
    // The returned span views rOut, so it stays valid only until the next Snapshot into the same
    // vector.
    rOut.clear();
    for (int i = 0; i < aList.Count(); ++i) {
        rOut.push_back(aList.GetObject(i));
    }
    return rOut;
}

} // namespace

// The copy is rebuilt only after f_TalkVisibleStale is set; otherwise the span of the previous
// copy is returned as it is.
std::span<TPLXSVCContext* const> TPLXServNetwork::tmTalkVisibleClients() {
    if (!f_TalkVisibleStale) {
        return f_TalkVisible;
    }
    f_TalkVisibleStale = false;
    return Snapshot(f_VisualOper, f_TalkVisible);
}

TPLXSVCContext* TPLXServNetwork::tmTalkFindClient(std::string_view aClientId) {
    // Looks up the e-mail hash index by client ID; a miss (index below 0) gives nullptr.
    const int index = f_EMailHash.FindExact(aClientId);
    return index >= 0 ? f_EMailHash.GetObject(index) : nullptr;
}

std::int32_t TPLXServNetwork::tmTalkActivityTimeout() const {
    return f_Host->ClientActivityTimeout();
}

TTick32 TPLXServNetwork::tmTalkActivityTimeoutTicks() const {
    return f_Host->ClientActivityTimeoutTicks();
}

std::int64_t TPLXServNetwork::tmTalkUnixMs() const {
    return f_Host->NetUnixNowMs();
}

// Heard entries go to the server-wide last-heard list only when the host has one; otherwise they
// are dropped.
void TPLXServNetwork::tmTalkHeard(const TPLXHeardEntry& aEntry) {
    if (TPLXLastHeard* server = f_Host->NetServerLastHeard())
        server->Add(aEntry);
}

void TPLXServNetwork::tmTalkExtraDeleteClient(TPLXSVCContext* aContext,
                                              TPLXSVCDisconnectCause aCause) {
    // LeaveVisual returns false for a client already leaving, so a second call neither deletes it
    // again nor marks the floor as having dropped someone.
    if (!LeaveVisual(aContext)) {
        return; // already on its way out
    }
    DeleteExtraMember(aContext, aCause);
    f_TalkDropped = true;
}

// ---------------------------------------------------------------------------
// What the moderation needs from the network

std::span<TPLXSVCContext* const> TPLXServNetwork::tmModVisibleClients() {
    // The moderation shares the floor's cached snapshot of the visible clients.
    return tmTalkVisibleClients();
}

std::span<TPLXSVCContext* const> TPLXServNetwork::tmModNewbies() {
    // Rebuilt on every call into f_ModScratch, so a span from an earlier call no longer holds its
    // old contents.
    return Snapshot(f_NewbieHold, f_ModScratch);
}

TPLXSVCContext* TPLXServNetwork::tmModFindClient(std::string_view aClientId) {
    TPLXSVCContext* ctx = tmTalkFindClient(aClientId);
    // Only a working member counts, so a client found but not working is reported as absent.
    return ctx != nullptr && IsWorking(ctx) ? ctx : nullptr;
}

bool TPLXServNetwork::tmModIsNetOwnerHash(std::string_view aHash) const {
    return f_Owners.FindExact(aHash) >= 0;
}

std::string TPLXServNetwork::tmModServerOwnerHash() const {
    return f_Host->ServerOwnerHash();
}

// Network bits accumulate in f_NetResults; the service word is touched only when some bit is
// given.
void TPLXServNetwork::tmModResults(std::uint32_t aNetBits, std::uint32_t aServiceBits) {
    f_NetResults |= aNetBits;
    if (aServiceBits != 0) {
        f_Host->AddTimerResults(aServiceBits);
    }
}

void TPLXServNetwork::tmModStatusChanged(TPLXSVCContext* aContext) {
    f_NetResults |= fnr_Status;
    PatchClientStatus(aContext);
}

void TPLXServNetwork::tmModDisconnect(TPLXSVCContext* aContext, TPLXSVCDisconnectCause aCause) {
    // A visible member's transmission is stopped before it leaves the visual list, so the floor
    // records the disconnect cause.
    if (aContext->Place() == fscp_Visual) {
        f_Talk.TXStop(aContext, TPLXTxEnd::Disconnected, aCause);
        if (LeaveVisual(aContext)) {
            DeleteExtraMember(aContext, aCause);
        }
        return;
    }
    // The holds are searched in this order and only the first one holding the client acts; a
    // client in none of them is left untouched.
    for (auto* hold : {&f_AttachHold, &f_ApprovedHold, &f_NewbieHold, &f_QuarantineHold}) {
        if (hold->DeleteIfExist(aContext) < 0) {
            continue;
        }
        // A client in the attach hold is not unregistered with the managers, while one in any
        // other hold is.
        if (hold != &f_AttachHold) {
            f_Host->UnregisterWithManagers(aContext, this);
        }
        if (hold == &f_NewbieHold) {
            f_NetResults |= fnr_Membership;
        }
        aContext->DisconnectCauseW(aCause);
        DeleteMember(aContext, aCause);
        return;
    }
}

// Returns 0 to keep the client, 1 when SetTalkEnabled reports true for its talk right, or 2 to
// deny access. The parrot and owners always get 0. Example: a client listed with access but
// without talk, who could talk before, gets 1.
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

void TPLXServNetwork::ProcessAccessModes() {
    // Each loop runs backwards because a disconnect removes the client from the list being walked,
    // which leaves the lower indexes valid.
    for (int i = f_VisualOper.Count() - 1; i >= 0; --i) {
        TPLXSVCContext* ctx = f_VisualOper.GetObject(i);
        const int verdict = AccessVerdict(ctx);
        if (verdict == 1) {
            if ((FlagsOf(ctx) & ctxf_ListenOnly) != 0) {
                f_Talk.TXStop(ctx, TPLXTxEnd::TalkRight); // an unmarked speaker loses the floor
            }
            // A changed talk right must reach the client lists, so the status change is queued for
            // the next pass.
            tmModStatusChanged(ctx);
        } else if (verdict == 2) {
            tmModDisconnect(ctx, fsdc_ServerAccessDenied);
        }
    }
    // In these holds the talk right is not applied here, and only a denial acts.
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
        // An attaching client is removed by index before it is refused, so it is no longer held
        // when RefuseClient runs; it is refused with the block cause rather than the access-denied
        // one.
        f_AttachHold.Delete(i);
        RefuseClient(ctx, cet_BLOCK, fsdc_ServerBlock);
    }
}

} // namespace plx
