// A network's moderation (see svc_net_moderation.h for the thread contract).
#include "networks/svc_net_moderation.h"

#include <algorithm>

#include "lists/hash.h"

namespace plx {

namespace {

// Keeps a network's moderation state: mute, block and administrator indexes keyed by client ID,
// access records keyed by the padded e-mail, two access switches and the access notice. Queue
// commands enter through tmExecuteCommand, which records the issuing client as waiting and calls a
// command method. Each change rebuilds the entry's forms and reports bits through the host's
// tmModResults. tmSendLists later receives the collected bits and either broadcasts a changed list
// or answers only waiting and new clients. File data arrives through the Replace methods, tmExpire
// drops timed entries, and AppendFileLines writes the file forms back.
constexpr std::string_view kCRLF = "\r\n";

// Who receives the lists: mask and the values of version 1 and version 0.
constexpr std::uint32_t kListMask = 0x880480;
// A client gets the version 1 text when its flags under the mask equal the V1 value, the version 0
// text when they equal the V0 value, and nothing otherwise. The modes list uses one value for
// both, so it has a single form.
constexpr std::uint32_t kListV1 = 0x80080, kListV0 = 0x80000;
constexpr std::uint32_t kNoticeMask = 0x980480;
constexpr std::uint32_t kNoticeV1 = 0x180080, kNoticeV0 = 0x180000;
constexpr std::uint32_t kModesMask = 0x980400;
constexpr std::uint32_t kModesValue = 0x180000;

std::uint32_t FlagsOf(const TPLXSVCContext* aCtx) {
    // Reads the atomic context flags with acquire ordering; callers apply the masks.
    return aCtx->f_CtxFlags.load(std::memory_order_acquire);
}

std::string Trimmed(std::string_view aText) {
    // Strips every byte at or below a space (control bytes included) from both ends: "  hi\r\n"
    // gives "hi", and an all-blank text gives an empty string.
    std::size_t b = 0, e = aText.size();
    while (b < e && static_cast<unsigned char>(aText[b]) <= ' ') {
        ++b;
    }
    while (e > b && static_cast<unsigned char>(aText[e - 1]) <= ' ') {
        --e;
    }
    return std::string(aText.substr(b, e - b));
}

// Entries in the order of their registration time (ties: key order).
template <typename Index>
std::vector<const typename Index::mapped_type*> ByTime(const Index& aIdx) {
    // The pointers refer into the index and stay usable only while it is unchanged. The stable
    // sort keeps the index's own order among equal times.
    std::vector<const typename Index::mapped_type*> out;
    out.reserve(aIdx.size());
    for (const auto& [key, entry] : aIdx) {
        out.push_back(&entry);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto* a, const auto* b) { return a->RegUnixTime < b->RegUnixTime; });
    return out;
}

} // namespace

TPLXNetModeration::TPLXNetModeration(TPLXNetModerationHost& aHost) : e_Host(aHost) {}

// ---------------------------------------------------------------------------
// Look-ups

bool TPLXNetModeration::IsNetOrServerOwnerByHash(std::string_view aHash) const {
    // An empty server-owner hash never matches, so only the host's network-owner check can accept
    // a hash when no server owner is set.
    if (e_Host.tmModIsNetOwnerHash(aHash)) {
        return true;
    }
    const std::string server = e_Host.tmModServerOwnerHash();
    return !server.empty() && server == aHash;
}

bool TPLXNetModeration::FindAdmin(const TPLXSVCContext& aCtx, bool& rDiffers) const {
    // rDiffers is written only when the admin is found; it is set when the stored details differ
    // from the client's current ones.
    const auto it = f_Admins.find(aCtx.f_CliHashA);
    if (it == f_Admins.end()) {
        return false;
    }
    rDiffers = !(it->second.Details == TPLXModDetails::FromContext(aCtx));
    return true;
}

bool TPLXNetModeration::IsBlocked(const TPLXSVCContext& aCtx) const {
    return f_Blocks.count(aCtx.f_CliHashA) != 0;
}

bool TPLXNetModeration::IsMuted(const TPLXSVCContext& aCtx) const {
    return f_Mutes.count(aCtx.f_CliHashA) != 0;
}

const TPLXModMuteBlock* TPLXNetModeration::FindMute(std::string_view aHash) const {
    const auto it = f_Mutes.find(aHash);
    return it == f_Mutes.end() ? nullptr : &it->second;
}

const TPLXModAccess* TPLXNetModeration::FindAccess(std::string_view aEMail) const {
    const auto it = f_Rights.find(PLXEMailSortKey(aEMail));
    return it == f_Rights.end() ? nullptr : &it->second;
}

void TPLXNetModeration::GetRights(const TPLXSVCContext& aCtx, bool& rDiffers, bool& rTalkEnabled,
                                  bool& rAccessEnabled) const {
    const TPLXModAccess* rec = FindAccess(aCtx.f_EMailANSI);
    // With neither switch on, both rights are granted. With connect-only-listed on, a client needs
    // a record. With talk-only-marked on, it needs a record that is marked; an unmarked record
    // still connects but cannot talk.
    rDiffers = rec != nullptr && !(rec->Details == TPLXModDetails::FromContext(aCtx));
    rAccessEnabled = !f_ConnectOnlyListed || rec != nullptr;
    rTalkEnabled = !f_TalkOnlyMarked || (rec != nullptr && rec->Marked);
}

// ---------------------------------------------------------------------------
// Commands

TPLXModIssuer TPLXNetModeration::IssuerOf(TPLXSVCContext* aCtx) const {
    // The UTF-8 callsign is taken only from UTF-8 clients, so mute and block entries made by other
    // clients store an empty UTF-8 admin name.
    TPLXModIssuer by;
    by.Context = aCtx;
    by.Privilege = aCtx->CliPrivilege;
    by.Hash = aCtx->f_CliHashA;
    by.CallANSI = aCtx->f_CallsignOpnameANSI;
    by.CallUTF8 = aCtx->f_CliUtf8 ? aCtx->f_CallsignOpnameUTF8 : std::string();
    return by;
}

TPLXModIssuer TPLXNetModeration::ChannelIssuer() const {
    // Channel commands have no context: the issuer gets server-owner privilege, the server-owner
    // hash and empty callsigns.
    TPLXModIssuer by;
    by.Privilege = clpr_SERVOWNER;
    by.Hash = e_Host.tmModServerOwnerHash();
    return by;
}

void TPLXNetModeration::Wait(TPLXSVCContext* aIssuer, std::uint32_t aBit) {
    // Channel commands pass no issuer and are not queued. A client already waiting on this bit is
    // not added twice. The bit is reported with a zero second argument, whereas Changed passes the
    // bits in both.
    if (aIssuer == nullptr) {
        return;
    }
    auto& list = f_Waiting[aBit];
    if (std::find(list.begin(), list.end(), aIssuer) == list.end()) {
        list.push_back(aIssuer);
    }
    e_Host.tmModResults(aBit, 0);
}

void TPLXNetModeration::Changed(std::uint32_t aBits) {
    e_Host.tmModResults(aBits, aBits);
}

void TPLXNetModeration::tmForget(const TPLXSVCContext* aContext) {
    // The waiting lists hold raw context pointers, so a context must be forgotten here before it
    // goes away, or SendList would reach it.
    for (auto& [bit, list] : f_Waiting) {
        std::erase(list, aContext);
    }
}

bool TPLXNetModeration::IsProtectedTarget(const TPLXSVCContext* aTarget) const {
    // The parrot and network or server owners cannot be blocked or made administrators.
    return aTarget == e_Host.tmModParrot() || IsNetOrServerOwnerByHash(aTarget->f_CliHashA);
}

bool TPLXNetModeration::tmExecuteCommand(const TPLXSVCNetQueueRecord& aRec,
                                         TPLXSVCContext* aIssuerCtx) {
    // A null issuer context means a channel command, which acts with server-owner rights.
    const TPLXModIssuer by = aIssuerCtx ? IssuerOf(aIssuerCtx) : ChannelIssuer();
    const std::string_view s1 = aRec.nqr_DataS1;
    switch (aRec.nqr_Cmd) {
    case snc_MuteClient:
        Wait(aIssuerCtx, fmod_MutesWait);
        CmdMute(by, s1, aRec.nqr_DataI0);
        return true;
    case snc_UnmuteClient:
        Wait(aIssuerCtx, fmod_MutesWait);
        CmdUnmute(by, s1);
        return true;
    case snc_BlockClient:
        Wait(aIssuerCtx, fmod_BlocksWait);
        CmdBlock(by, s1, aRec.nqr_DataI0);
        return true;
    case snc_UnblockClient:
        Wait(aIssuerCtx, fmod_BlocksWait);
        CmdUnblock(by, s1);
        return true;
    case snc_MakeAdmin:
        Wait(aIssuerCtx, fmod_AdminsWait);
        CmdMakeAdmin(by, s1);
        return true;
    case snc_DeleteAdmin:
        Wait(aIssuerCtx, fmod_AdminsWait);
        CmdDeleteAdmin(s1);
        return true;
    case snc_ChannelMute:
        // For channel mute and block, DataI1 chooses add or remove, the target comes from DataS2
        // and DataI0 is the duration; these cases register no waiter.
        aRec.nqr_DataI1 ? CmdMute(by, aRec.nqr_DataS2, aRec.nqr_DataI0)
                        : CmdUnmute(by, aRec.nqr_DataS2);
        return true;
    case snc_ChannelBlock:
        aRec.nqr_DataI1 ? CmdBlock(by, aRec.nqr_DataS2, aRec.nqr_DataI0)
                        : CmdUnblock(by, aRec.nqr_DataS2);
        return true;
    case snc_ChannelAdmin:
        aRec.nqr_DataI0 ? CmdMakeAdmin(by, s1) : CmdDeleteAdmin(s1);
        return true;
    case snc_RightsEnableConnectListedOnly:
    case snc_RightsDisableConnectListedOnly:
        Wait(aIssuerCtx, fmod_ModesWait);
        SetAccessListEnabled(aRec.nqr_Cmd == snc_RightsEnableConnectListedOnly);
        return true;
    case snc_RightsEnableTalkMarkedOnly:
    case snc_RightsDisableTalkMarkedOnly:
        Wait(aIssuerCtx, fmod_ModesWait);
        SetTalkMarkedOnly(aRec.nqr_Cmd == snc_RightsEnableTalkMarkedOnly);
        return true;
    case snc_ChannelConnectListedOnly:
        CmdSwitchQuery(aRec, false);
        return true;
    case snc_ChannelTalkMarkedOnly:
        CmdSwitchQuery(aRec, true);
        return true;
    case snc_RightsAddClient:
        Wait(aIssuerCtx, fmod_RightsWait);
        RightsAddEmail(s1);
        return true;
    case snc_RightsDeleteClient:
        Wait(aIssuerCtx, fmod_RightsWait);
        RightsDelEmail(s1);
        return true;
    case snc_RightsMarkClient:
    case snc_RightsUnmarkClient:
        Wait(aIssuerCtx, fmod_RightsWait);
        // An empty address is ignored, but the issuer is still queued for the rights list.
        if (!s1.empty()) {
            RightsMark(s1, aRec.nqr_Cmd == snc_RightsMarkClient);
        }
        return true;
    case snc_ChannelRight:
        aRec.nqr_DataI0 ? RightsAddEmail(s1) : RightsDelEmail(s1);
        return true;
    case snc_ChannelRightMark:
        if (!s1.empty()) {
            RightsMark(s1, aRec.nqr_DataI0 != 0);
        }
        return true;
    case snc_NetworkNotice:
    case snc_NetworkNoticeExt:
    case snc_ChannelRightNoticeSet:
        Wait(aIssuerCtx, fmod_NoticeWait);
        // The notice bit is reported only when the trimmed texts actually changed.
        if (SetAccessNotice(s1, aRec.nqr_DataS2)) {
            Changed(fmod_NoticeChanged);
        }
        return true;
    default:
        return false;
    }
}

TPLXModMuteBlock TPLXNetModeration::MakeMuteBlock(const TPLXModIssuer& aBy,
                                                  std::string_view aTarget,
                                                  const TPLXSVCContext* aOnline,
                                                  std::int32_t aTime) const {
    TPLXModMuteBlock e;
    e.Key = std::string(aTarget);
    e.RegUnixTime = e_Host.tmModUnixNow();
    if (aOnline != nullptr) {
        e.Details = TPLXModDetails::FromContext(*aOnline);
    }
    e.ByAdminNameANSI = aBy.CallANSI;
    e.ByAdminNameUTF8 = aBy.CallUTF8;
    e.ByAdminId = aBy.Hash;
    e.ByAdminPrivilege = aBy.Privilege;
    // A zero or negative duration makes the entry permanent. For an offline target the details
    // stay at their defaults.
    e.Time = aTime > 0 ? aTime : 0;
    e.Rebuild(e_Host.tmModNetworkNameUTF8());
    return e;
}

bool TPLXNetModeration::AddMuteBlock(TMuteBlockIndex& aIndex, TPLXModMuteBlock aEntry) {
    // Returns true for a new entry. A repeated mute or block keeps the first entry's administrator
    // and times, and its details change only when the new details are non-default and differ, so
    // re-muting an offline client changes nothing.
    auto it = aIndex.find(aEntry.Key);
    if (it == aIndex.end()) {
        std::string key = aEntry.Key;
        aIndex.emplace(std::move(key), std::move(aEntry));
        return true;
    }
    // An existing entry keeps its administrator data and times; only the
    // client's details follow.
    if (it->second.Details == aEntry.Details || aEntry.Details == TPLXModDetails{}) {
        return false;
    }
    it->second.Details = aEntry.Details;
    it->second.Rebuild(e_Host.tmModNetworkNameUTF8());
    return true;
}

bool TPLXNetModeration::RemoveMuteBlock(TMuteBlockIndex& aIndex, std::string_view aKey,
                                        const TPLXModIssuer& aBy) {
    const auto it = aIndex.find(aKey);
    if (it == aIndex.end()) {
        return false;
    }
    const TPLXSVCNetworkOptions& opts = e_Host.tmModOptions();
    const TPLXModMuteBlock& e = it->second;
    const bool level = opts.no_LevelMuteBlock;
    // With level checking on, an entry set at a higher privilege than the issuer's is refused.
    // Exact checking then needs the same admin ID only at equal privilege; with level checking
    // off, exact checking applies to every entry.
    if (level && e.ByAdminPrivilege > aBy.Privilege) {
        return false;
    }
    const bool exactApplies = !level || e.ByAdminPrivilege == aBy.Privilege;
    if (opts.no_ExactMuteBlock && exactApplies && e.ByAdminId != aBy.Hash) {
        return false;
    }
    aIndex.erase(it);
    return true;
}

bool TPLXNetModeration::SetClientMuted(TPLXSVCContext* aCtx, bool aMuted) {
    // The parrot option is passed on so SetMuted can refuse a protected client. Muting also takes
    // the client's floor away before the status change is reported.
    const bool allowProtected = e_Host.tmModOptions().no_Parrot.ParrotMuteEnable;
    if (!aCtx->SetMuted(aMuted, allowProtected)) {
        return false;
    }
    if (aMuted) {
        e_Host.tmModReleaseFloor(aCtx);
    }
    e_Host.tmModStatusChanged(aCtx);
    return true;
}

void TPLXNetModeration::CmdMute(const TPLXModIssuer& aBy, std::string_view aTarget,
                                std::int32_t aTime) {
    TPLXSVCContext* online = e_Host.tmModFindClient(aTarget);
    if (online != nullptr) {
        const bool parrotLocked =
            online == e_Host.tmModParrot() && !e_Host.tmModOptions().no_Parrot.ParrotMuteEnable;
        // An online target that is the locked parrot, or is already flagged muted, returns before
        // any entry is added.
        if (parrotLocked || (FlagsOf(online) & ctxf_Muted) != 0) {
            return;
        }
        SetClientMuted(online, true);
    }
    if (AddMuteBlock(f_Mutes, MakeMuteBlock(aBy, aTarget, online, aTime))) {
        Changed(fmod_MutesChanged);
    }
}

void TPLXNetModeration::CmdUnmute(const TPLXModIssuer& aBy, std::string_view aTarget) {
    if (!RemoveMuteBlock(f_Mutes, aTarget, aBy)) {
        return;
    }
    Changed(fmod_MutesChanged);
    // After the entry is removed, an online client is unmuted as well.
    AutoMuteClient(aTarget, false);
}

void TPLXNetModeration::CmdBlock(const TPLXModIssuer& aBy, std::string_view aTarget,
                                 std::int32_t aTime) {
    TPLXSVCContext* online = e_Host.tmModFindClient(aTarget);
    // An offline target is checked by hash alone, since there is no context to compare with the
    // parrot.
    if (online != nullptr ? IsProtectedTarget(online) : IsNetOrServerOwnerByHash(aTarget)) {
        return;
    }
    if (!AddMuteBlock(f_Blocks, MakeMuteBlock(aBy, aTarget, online, aTime))) {
        return;
    }
    Changed(fmod_BlocksChanged);
    if (online != nullptr) {
        // The block is reported before the disconnect, and only an online client is dropped.
        e_Host.tmModDisconnect(online, fsdc_ServerBlock);
    }
}

void TPLXNetModeration::CmdUnblock(const TPLXModIssuer& aBy, std::string_view aTarget) {
    if (RemoveMuteBlock(f_Blocks, aTarget, aBy)) {
        Changed(fmod_BlocksChanged);
    }
}

void TPLXNetModeration::CmdMakeAdmin(const TPLXModIssuer& aBy, std::string_view aTarget) {
    TPLXSVCContext* online = e_Host.tmModFindClient(aTarget);
    if (online != nullptr ? IsProtectedTarget(online) : IsNetOrServerOwnerByHash(aTarget)) {
        return;
    }
    TPLXModAdmin e;
    e.Key = std::string(aTarget);
    e.RegUnixTime = e_Host.tmModUnixNow();
    if (online != nullptr) {
        e.Details = TPLXModDetails::FromContext(*online);
    }
    auto it = f_Admins.find(aTarget);
    if (it != f_Admins.end()) {
        // An existing admin is updated only when the target is online and its details differ; an
        // offline repeat changes nothing.
        if (online == nullptr || it->second.Details == e.Details) {
            return;
        }
        it->second.Details = e.Details;
        it->second.Rebuild(e_Host.tmModNetworkNameUTF8());
    } else {
        e.Rebuild(e_Host.tmModNetworkNameUTF8());
        f_Admins.emplace(e.Key, std::move(e));
    }
    Changed(fmod_AdminsChanged);
    if (online == nullptr) {
        return;
    }
    if (e_Host.tmModOptions().no_LogAdmin) {
        // Channel issuers have no context, so the log names them "owner" with an empty e-mail.
        const std::string by = aBy.Context ? aBy.Context->ClientLogDescription() : "owner";
        e_Host.tmModLog(online->f_ClientStringU + " ADDED_INTO_ADMINS: by=" +
                        std::string(PLXClientPrivilegeName(aBy.Privilege)) + " byCall=`" +
                        aBy.CallANSI + "` byEMail=`" +
                        (aBy.Context ? aBy.Context->f_EMailANSI : std::string()) + "` " +
                        online->ClientLogDescription());
    }
    // An online new or updated admin is disconnected with the role-change reason.
    e_Host.tmModDisconnect(online, fsdc_ChangeRole);
}

void TPLXNetModeration::CmdDeleteAdmin(std::string_view aTarget) {
    const auto it = f_Admins.find(aTarget);
    if (it == f_Admins.end()) {
        return;
    }
    f_Admins.erase(it);
    Changed(fmod_AdminsChanged);
    // An online former admin is disconnected with the role-change reason.
    TerminateOnChangeAttributes(aTarget);
}

void TPLXNetModeration::CmdSwitchQuery(const TPLXSVCNetQueueRecord& aRec, bool aTalkSwitch) {
    const bool on = aTalkSwitch ? f_TalkOnlyMarked : f_ConnectOnlyListed;
    // A negative DataI0 is a query answered with the current switch state; otherwise any non-zero
    // value turns the switch on.
    if (aRec.nqr_DataI0 < 0) {
        e_Host.tmModAnswerSession(aRec, on ? "+1\r\n1\r\n" : "+1\r\n0\r\n");
        return;
    }
    const bool want = aRec.nqr_DataI0 != 0;
    aTalkSwitch ? SetTalkMarkedOnly(want) : SetAccessListEnabled(want);
}

void TPLXNetModeration::AutoMuteClient(std::string_view aHash, bool aMuted) {
    if (TPLXSVCContext* ctx = e_Host.tmModFindClient(aHash)) {
        SetClientMuted(ctx, aMuted);
    }
}

void TPLXNetModeration::TerminateOnChangeAttributes(std::string_view aHash) {
    if (TPLXSVCContext* ctx = e_Host.tmModFindClient(aHash)) {
        e_Host.tmModDisconnect(ctx, fsdc_ChangeRole);
    }
}

void TPLXNetModeration::TerminateOnBlock(std::string_view aHash) {
    // Owners are never disconnected by this path, even when listed.
    if (IsNetOrServerOwnerByHash(aHash)) {
        return;
    }
    if (TPLXSVCContext* ctx = e_Host.tmModFindClient(aHash)) {
        e_Host.tmModDisconnect(ctx, fsdc_ServerAccessDenied);
    }
}

// ---------------------------------------------------------------------------
// Rights, switches, notice

bool TPLXNetModeration::RightsAddEmail(std::string_view aEMail) {
    if (aEMail.empty()) {
        return false;
    }
    // The online client is found by the ID made from the address, while the record is keyed by the
    // padded address.
    TPLXSVCContext* online = e_Host.tmModFindClient(MakeClientIdFromEMail(aEMail));
    const std::string key = PLXEMailSortKey(aEMail);
    auto it = f_Rights.find(key);
    // An existing record changes only when its client is online with different details; the
    // registration time and mark stay.
    if (it != f_Rights.end()) {
        if (online == nullptr) {
            return false;
        }
        const TPLXModDetails d = TPLXModDetails::FromContext(*online);
        if (it->second.Details == d) {
            return false;
        }
        it->second.Details = d;
        it->second.Rebuild(e_Host.tmModNetworkNameUTF8());
        Changed(fmod_RightsChanged);
        return true;
    }
    TPLXModAccess e;
    e.Key = key;
    e.EMailA = std::string(aEMail);
    e.RegUnixTime = e_Host.tmModUnixNow();
    if (online != nullptr) {
        e.Details = TPLXModDetails::FromContext(*online);
    } else {
        // An offline record gets client type 0 instead of the struct's default.
        e.Details.ClientType = 0;
    }
    e.Rebuild(e_Host.tmModNetworkNameUTF8());
    f_Rights.emplace(key, std::move(e));
    Changed(fmod_RightsChanged);
    return true;
}

bool TPLXNetModeration::RightsDelEmail(std::string_view aEMail) {
    const auto it = f_Rights.find(PLXEMailSortKey(aEMail));
    if (it == f_Rights.end()) {
        return false;
    }
    f_Rights.erase(it);
    Changed(fmod_RightsChanged);
    // A removed address drops its online client only when connecting is limited to listed
    // addresses.
    if (f_ConnectOnlyListed) {
        TerminateOnBlock(MakeClientIdFromEMail(aEMail));
    }
    return true;
}

bool TPLXNetModeration::RightsMark(std::string_view aEMail, bool aMarked) {
    const auto it = f_Rights.find(PLXEMailSortKey(aEMail));
    if (it == f_Rights.end() || it->second.Marked == aMarked) {
        return false;
    }
    it->second.Marked = aMarked;
    it->second.Rebuild(e_Host.tmModNetworkNameUTF8());
    // Reports both the rights and the modes bits, but only the rights bit as changed; the access
    // recheck runs only while talking is limited to marked records.
    e_Host.tmModResults(fmod_RightsChanged | fmod_ModesChanged, fmod_RightsChanged);
    if (f_TalkOnlyMarked) {
        e_Host.tmModAccessRecheck();
    }
    return true;
}

bool TPLXNetModeration::SetAccessListEnabled(bool aOn) {
    if (f_ConnectOnlyListed == aOn) {
        return false;
    }
    f_ConnectOnlyListed = aOn;
    // Reports the rights and modes bits with modes as changed, then rechecks every client's access
    // against the new switch.
    e_Host.tmModResults(fmod_RightsChanged | fmod_ModesChanged, fmod_ModesChanged);
    e_Host.tmModAccessRecheck();
    return true;
}

bool TPLXNetModeration::SetTalkMarkedOnly(bool aOn) {
    if (f_TalkOnlyMarked == aOn) {
        return false;
    }
    f_TalkOnlyMarked = aOn;
    e_Host.tmModResults(fmod_RightsChanged | fmod_ModesChanged, fmod_ModesChanged);
    e_Host.tmModAccessRecheck();
    return true;
}

bool TPLXNetModeration::SetAccessNotice(std::string_view aANSI, std::string_view aUTF8) {
    std::string ansi = Trimmed(aANSI);
    std::string utf8 = Trimmed(aUTF8);
    // Texts are compared after trimming, so whitespace-only edits report no change.
    if (ansi == f_NoticeANSI && utf8 == f_NoticeUTF8) {
        return false;
    }
    f_NoticeANSI = std::move(ansi);
    f_NoticeUTF8 = std::move(utf8);
    f_NoticeV0 = std::string("\x0B") + "1" + std::string(kCRLF) + f_NoticeANSI + std::string(kCRLF);
    // When the UTF-8 text is empty, version 1 clients receive the version 0 notice.
    f_NoticeV1U = f_NoticeUTF8.empty() ? f_NoticeV0
                                       : std::string("\x8A") + "1" + std::string(kCRLF) +
                                             f_NoticeUTF8 + std::string(kCRLF);
    return true;
}

bool TPLXNetModeration::NoticeShown() const {
    switch (e_Host.tmModOptions().no_AccessInfoMode) {
    case fsaim_Always:
        return true;
    case fsaim_Never:
        return false;
    default:
        // Outside the always and never modes, the notice shows only while either switch is on.
        return f_ConnectOnlyListed || f_TalkOnlyMarked;
    }
}

std::string TPLXNetModeration::NoticeActualANSI() const {
    return NoticeShown() ? f_NoticeANSI : std::string();
}

std::string TPLXNetModeration::NoticeActualUTF8() const {
    return NoticeShown() ? f_NoticeUTF8 : std::string();
}

// ---------------------------------------------------------------------------
// Heartbeat

void TPLXNetModeration::tmExpire() {
    // Returns early when there is nothing to sweep, skipping the host's time call.
    if (f_Mutes.empty() && f_Blocks.empty()) {
        return;
    }
    const std::int64_t now = e_Host.tmModUnixNow();
    auto sweep = [&](TMuteBlockIndex& aIndex, bool aMutes) {
        bool removed = false;
        for (auto it = aIndex.begin(); it != aIndex.end();) {
            if (!it->second.Expired(now)) {
                ++it;
                continue;
            }
            // The key is copied before the erase because the erased element's key can no longer be
            // read. Only expired mutes unmute an online client; expired blocks touch no client.
            const std::string key = it->first;
            it = aIndex.erase(it);
            removed = true;
            if (aMutes) {
                AutoMuteClient(key, false);
            }
        }
        return removed;
    };
    if (sweep(f_Mutes, true)) {
        Changed(fmod_MutesChanged);
    }
    if (sweep(f_Blocks, false)) {
        Changed(fmod_BlocksChanged);
    }
}

template <typename Index>
void TPLXNetModeration::BuildList(const Index& aIndex, char aTypeV0, char aTypeV1, std::string& rV0,
                                  std::string& rV1) const {
    // Each list is a type byte and the entry count with CRLF, followed by the entries' forms in
    // registration-time order.
    const std::string count = std::to_string(aIndex.size()) + std::string(kCRLF);
    rV0 = std::string(1, aTypeV0) + count;
    rV1 = std::string(1, aTypeV1) + count;
    for (const auto* e : ByTime(aIndex)) {
        rV0 += e->ForClientV0;
        rV1 += e->ForClientV1;
    }
}

std::string TPLXNetModeration::BuildModes() const {
    // The modes list is its type byte, a count of two, then one line per switch.
    std::string out = "\x0A";
    out += "2";
    out += kCRLF;
    out += f_ConnectOnlyListed ? "1" : "0";
    out += kCRLF;
    out += f_TalkOnlyMarked ? "1" : "0";
    out += kCRLF;
    return out;
}

void TPLXNetModeration::SendList(std::uint32_t aChangedBit, std::uint32_t aWaitBit,
                                 std::uint32_t aNetResults, std::string_view aV0,
                                 std::string_view aV1, std::uint32_t aMask, std::uint32_t aValueV1,
                                 std::uint32_t aValueV0) {
    auto sendTo = [&](TPLXSVCContext* aCtx) {
        const std::uint32_t flags = FlagsOf(aCtx) & aMask;
        if (flags == aValueV1) {
            aCtx->vSendBytes(aV1);
        } else if (flags == aValueV0) {
            aCtx->vSendBytes(aV0);
        }
    };
    // The waiting list is taken out and emptied, so each waiter is answered at most once per send.
    std::vector<TPLXSVCContext*> waiting = std::move(f_Waiting[aWaitBit]);
    f_Waiting[aWaitBit].clear();
    // A changed list goes to every visible client except the parrot, and the taken waiters need no
    // separate answer.
    if ((aNetResults & aChangedBit) != 0) {
        for (TPLXSVCContext* ctx : e_Host.tmModVisibleClients()) {
            if (ctx != e_Host.tmModParrot()) {
                sendTo(ctx);
            }
        }
        return;
    }
    // Otherwise new clients always get the list and are removed from the waiters so none receives
    // it twice. The remaining waiters get it only if they are still visible.
    for (TPLXSVCContext* ctx : e_Host.tmModNewbies()) {
        std::erase(waiting, ctx);
        sendTo(ctx);
    }
    const auto visible = e_Host.tmModVisibleClients();
    for (TPLXSVCContext* ctx : waiting) {
        if (std::find(visible.begin(), visible.end(), ctx) != visible.end()) {
            sendTo(ctx);
        }
    }
}

void TPLXNetModeration::tmSendLists(std::uint32_t aNetResults) {
    // v0 and v1 are reused; BuildList overwrites them for each list.
    std::string v0, v1;
    if ((aNetResults & (fmod_BlocksChanged | fmod_BlocksWait)) != 0) {
        BuildList(f_Blocks, '\x08', '\x86', v0, v1);
        SendList(fmod_BlocksChanged, fmod_BlocksWait, aNetResults, v0, v1, kListMask, kListV1,
                 kListV0);
    }
    if ((aNetResults & (fmod_MutesChanged | fmod_MutesWait)) != 0) {
        BuildList(f_Mutes, '\x09', '\x87', v0, v1);
        SendList(fmod_MutesChanged, fmod_MutesWait, aNetResults, v0, v1, kListMask, kListV1,
                 kListV0);
    }
    if ((aNetResults & (fmod_AdminsChanged | fmod_AdminsWait)) != 0) {
        BuildList(f_Admins, '\x06', '\x88', v0, v1);
        SendList(fmod_AdminsChanged, fmod_AdminsWait, aNetResults, v0, v1, kListMask, kListV1,
                 kListV0);
    }
    if ((aNetResults & (fmod_ModesChanged | fmod_ModesWait)) != 0) {
        const std::string modes = BuildModes();
        SendList(fmod_ModesChanged, fmod_ModesWait, aNetResults, modes, modes, kModesMask,
                 kModesValue, kModesValue);
    }
    if ((aNetResults & (fmod_RightsChanged | fmod_RightsWait)) != 0) {
        BuildList(f_Rights, '\x07', '\x8B', v0, v1);
        SendList(fmod_RightsChanged, fmod_RightsWait, aNetResults, v0, v1, kListMask, kListV1,
                 kListV0);
    }
    if ((aNetResults & (fmod_NoticeChanged | fmod_NoticeWait)) != 0) {
        // An empty notice is still sent as the version 0 type byte with an empty text line.
        const std::string v0n = f_NoticeV0.empty() ? std::string("\x0B") + "1\r\n\r\n" : f_NoticeV0;
        const std::string v1n = f_NoticeV1U.empty() ? v0n : f_NoticeV1U;
        SendList(fmod_NoticeChanged, fmod_NoticeWait, aNetResults, v0n, v1n, kNoticeMask, kNoticeV1,
                 kNoticeV0);
    }
}

// ---------------------------------------------------------------------------
// Data from files

bool TPLXNetModeration::AddMuteFromData(TPLXModMuteBlock aEntry) {
    auto it = f_Mutes.find(aEntry.Key);
    // The entry with the later registration time wins; on a tie the existing one stays. With a
    // stored time of 100, an entry at 100 is rejected and one at 150 replaces it.
    if (it != f_Mutes.end() && it->second.RegUnixTime >= aEntry.RegUnixTime) {
        return false;
    }
    aEntry.Rebuild(e_Host.tmModNetworkNameUTF8());
    f_Mutes.insert_or_assign(aEntry.Key, aEntry);
    return true;
}

bool TPLXNetModeration::AddBlockFromData(TPLXModMuteBlock aEntry) {
    auto it = f_Blocks.find(aEntry.Key);
    if (it != f_Blocks.end() && it->second.RegUnixTime >= aEntry.RegUnixTime) {
        return false;
    }
    aEntry.Rebuild(e_Host.tmModNetworkNameUTF8());
    f_Blocks.insert_or_assign(aEntry.Key, aEntry);
    return true;
}

bool TPLXNetModeration::AddAdminFromData(TPLXModAdmin aEntry) {
    auto it = f_Admins.find(aEntry.Key);
    if (it != f_Admins.end() && it->second.RegUnixTime >= aEntry.RegUnixTime) {
        return false;
    }
    aEntry.Rebuild(e_Host.tmModNetworkNameUTF8());
    f_Admins.insert_or_assign(aEntry.Key, aEntry);
    return true;
}

bool TPLXNetModeration::AddAccessFromData(TPLXModAccess aEntry) {
    // The key is recomputed from the address, so file data need not carry it.
    aEntry.Key = PLXEMailSortKey(aEntry.EMailA);
    auto it = f_Rights.find(aEntry.Key);
    if (it != f_Rights.end() && it->second.RegUnixTime >= aEntry.RegUnixTime) {
        return false;
    }
    aEntry.Rebuild(e_Host.tmModNetworkNameUTF8());
    f_Rights.insert_or_assign(aEntry.Key, aEntry);
    return true;
}

bool TPLXNetModeration::ReplaceMutes(std::vector<TPLXModMuteBlock> aEntries) {
    // The old index is moved out and then cleared, so the new one starts empty and the old entries
    // remain for comparison.
    TMuteBlockIndex old = std::move(f_Mutes);
    f_Mutes.clear();
    for (auto& e : aEntries) {
        AddMuteFromData(std::move(e));
    }
    // Only keys count as changes: the same key set with different times or details returns false.
    // Removed keys unmute online clients and new keys mute them.
    bool changed = old.size() != f_Mutes.size();
    for (const auto& [key, e] : old) {
        if (f_Mutes.count(key) == 0) {
            changed = true;
            AutoMuteClient(key, false);
        }
    }
    for (const auto& [key, e] : f_Mutes) {
        if (old.count(key) == 0) {
            changed = true;
            AutoMuteClient(key, true);
        }
    }
    return changed;
}

bool TPLXNetModeration::ReplaceBlocks(std::vector<TPLXModMuteBlock> aEntries) {
    TMuteBlockIndex old = std::move(f_Blocks);
    f_Blocks.clear();
    for (auto& e : aEntries) {
        AddBlockFromData(std::move(e));
    }
    bool changed = old.size() != f_Blocks.size();
    // New keys disconnect online clients through TerminateOnBlock, which spares owners. Keys that
    // disappear need no client action.
    for (const auto& [key, e] : f_Blocks) {
        if (old.count(key) == 0) {
            changed = true;
            TerminateOnBlock(key);
        }
    }
    return changed;
}

bool TPLXNetModeration::ReplaceAdmins(std::vector<TPLXModAdmin> aEntries) {
    auto old = std::move(f_Admins);
    f_Admins.clear();
    for (auto& e : aEntries) {
        AddAdminFromData(std::move(e));
    }
    // Added and removed administrators are both disconnected, so either way an online client is
    // dropped with the role-change reason.
    bool changed = false;
    for (const auto& [key, e] : old) {
        if (f_Admins.count(key) == 0) {
            changed = true;
            TerminateOnChangeAttributes(key);
        }
    }
    for (const auto& [key, e] : f_Admins) {
        if (old.count(key) == 0) {
            changed = true;
            TerminateOnChangeAttributes(key);
        }
    }
    return changed;
}

bool TPLXNetModeration::ReplaceRights(std::vector<TPLXModAccess> aEntries) {
    auto old = std::move(f_Rights);
    f_Rights.clear();
    for (auto& e : aEntries) {
        AddAccessFromData(std::move(e));
    }
    bool changed = old.size() != f_Rights.size();
    for (const auto& [key, e] : f_Rights) {
        const auto it = old.find(key);
        // Besides added or removed addresses, a changed mark on a kept address counts as a change.
        changed = changed || it == old.end() || it->second.Marked != e.Marked;
    }
    // Access is rechecked even when nothing changed.
    e_Host.tmModAccessRecheck();
    return changed;
}

void TPLXNetModeration::AppendFileLines(TPLXModList aList, std::vector<std::string>& rLines) const {
    auto appendAll = [&rLines](const auto& aIndex) {
        for (const auto* e : ByTime(aIndex)) {
            rLines.push_back(e->ForFile);
        }
    };
    const std::string& net = e_Host.tmModNetworkNameUTF8();
    switch (aList) {
    case TPLXModList::Admins:
        return appendAll(f_Admins);
    case TPLXModList::Mutes:
        return appendAll(f_Mutes);
    case TPLXModList::Blocks:
        return appendAll(f_Blocks);
    case TPLXModList::Rights:
        return appendAll(f_Rights);
    case TPLXModList::Modes:
        // A modes line ("net|1|0" and so on) is written only while a switch is on; with both off
        // the list adds no line.
        if (f_ConnectOnlyListed || f_TalkOnlyMarked) {
            rLines.push_back(net + "|" + (f_ConnectOnlyListed ? "1" : "0") + "|" +
                             (f_TalkOnlyMarked ? "1" : "0") + "\r\n");
        }
        return;
    case TPLXModList::Notices:
        // The notice line holds both texts in hex and is left out when both are empty.
        if (!f_NoticeANSI.empty() || !f_NoticeUTF8.empty()) {
            rLines.push_back(net + "|" + PLXHexOfBytes(f_NoticeANSI) + "|" +
                             PLXHexOfBytes(f_NoticeUTF8) + "\r\n");
        }
        return;
    }
}

} // namespace plx
