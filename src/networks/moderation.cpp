// A network's moderation (see moderation.h for the thread contract).
#include "networks/moderation.h"

#include <algorithm>

#include "lists/svc_modes_list.h"
#include "protocol/client_id.h"

namespace plx {

namespace {

// Who receives the lists: mask and the values of version 1 and version 0.
constexpr std::uint32_t kListMask = 0x880480;
// SendList masks a client's flags with the mask and compares the result to these values. An exact
// match with the V1 value gets the V1 text, a match with the V0 value gets the V0 text, and any
// other client gets nothing.
constexpr std::uint32_t kListV1 = 0x80080, kListV0 = 0x80000;
constexpr std::uint32_t kNoticeMask = 0x980480;
constexpr std::uint32_t kNoticeV1 = 0x180080, kNoticeV0 = 0x180000;
constexpr std::uint32_t kModesMask = 0x980400;
// Modes use a single value for both versions, so every matching client receives the same modes
// text.
constexpr std::uint32_t kModesValue = 0x180000;

// Flags are read with acquire ordering. They decide whether a client is already muted and which
// version of a list it receives.
std::uint32_t FlagsOf(const TPLXSVCContext* aCtx) {
    return aCtx->CtxFlags(std::memory_order_acquire);
}

// What the moderation lists keep of an online client. Runs on the timer
// thread, which owns the context.
TPLXClientDetails PLXClientDetailsOf(const TPLXSVCContext& aCtx) {
    // A fresh details record is built on every look-up and command, so the lists always compare
    // against the client's current identity. UTF8 follows the context's ctxf_Utf8 flag.
    TPLXClientDetails details;
    details.CliHashA = aCtx.Identity().CliHashA;
    details.EMailA = aCtx.Identity().EMailANSI;
    details.EMailSort = aCtx.Identity().EMailSort;
    details.CountryANSI = aCtx.Identity().CountryANSI;
    details.CityCityPartANSI = aCtx.Identity().CityCityPartANSI;
    details.BandChannelANSI = aCtx.Identity().BandChannelANSI;
    details.CallsignOpnameANSI = aCtx.Identity().CallsignOpnameANSI;
    details.CountryUTF8 = aCtx.Identity().CountryUTF8;
    details.CityCityPartUTF8 = aCtx.Identity().CityCityPartUTF8;
    details.BandChannelUTF8 = aCtx.Identity().BandChannelUTF8;
    details.CallsignOpnameUTF8 = aCtx.Identity().CallsignOpnameUTF8;
    details.ClientType = static_cast<std::uint8_t>(aCtx.Identity().ClientType);
    details.UTF8 = (aCtx.CtxFlags() & ctxf_Utf8) != 0;
    return details;
}

} // namespace

TPLXNetModeration::TPLXNetModeration(TPLXNetModerationHost& aHost) : e_Host(aHost) {
    // Creating the four lists here means every later member can dereference f_Mutes, f_Blocks,
    // f_Admins and f_Rights without a null check.
    SetNetworkName({});
}

void TPLXNetModeration::SetNetworkName(const std::string& aNetworkNameUTF8) {
    // New list objects replace the old ones, and whatever the old lists held is destroyed with
    // them. f_Modes, f_Notice and f_Waiting are left as they are.
    f_Mutes =
        std::make_unique<TPLXSVCMuteBlockList>(aNetworkNameUTF8, TPLXMuteBlockKind::mbk_Mutes);
    f_Blocks =
        std::make_unique<TPLXSVCMuteBlockList>(aNetworkNameUTF8, TPLXMuteBlockKind::mbk_Blocks);
    f_Admins = std::make_unique<TPLXSVCAdminList>(aNetworkNameUTF8);
    f_Rights = std::make_unique<TPLXSVCRightsList>(aNetworkNameUTF8);
}

// ---------------------------------------------------------------------------
// Look-ups

bool TPLXNetModeration::IsNetOrServerOwnerByHash(std::string_view aHash) const {
    // The network owner is checked through the host first. An empty server owner hash never
    // matches, so the second test cannot succeed for an unset server owner.
    if (e_Host.tmModIsNetOwnerHash(aHash)) {
        return true;
    }
    const std::string server = e_Host.tmModServerOwnerHash();
    return !server.empty() && server == aHash;
}

bool TPLXNetModeration::FindAdmin(const TPLXSVCContext& aCtx, bool& rDiffers) const {
    // rDiffers is handed straight to the list's look-up, and so is the result.
    return f_Admins->FindAdminForClient(PLXClientDetailsOf(aCtx), rDiffers);
}

bool TPLXNetModeration::IsBlocked(const TPLXSVCContext& aCtx, bool& rDiffers) const {
    return f_Blocks->FindMuteBlockForClient(PLXClientDetailsOf(aCtx), rDiffers);
}

bool TPLXNetModeration::IsMuted(const TPLXSVCContext& aCtx, bool& rDiffers) const {
    return f_Mutes->FindMuteBlockForClient(PLXClientDetailsOf(aCtx), rDiffers);
}

TPLXRightsVerdict TPLXNetModeration::GetRights(const TPLXSVCContext& aCtx) const {
    // The verdict depends on the client's details and on both switches: connect-only-listed and
    // talk-only-marked.
    return f_Rights->GetRights(PLXClientDetailsOf(aCtx), f_Modes.md_ConnectOnlyListed,
                               f_Modes.md_TalkOnlyMarked);
}

void TPLXNetModeration::tmRefreshFromClient(TPLXSVCContext* aCtx) {
    const TPLXClientDetails details = PLXClientDetailsOf(*aCtx);
    const std::string& id = aCtx->Identity().CliHashA;
    // Only entries that still exist are refreshed; each keeps its maker,
    // times and duration, and only the client's details change.
    const TPLXMuteBlockIssuer keep;
    // A list entry is rewritten only when the context reports that its details differ from that
    // list and an entry for its id exists. The default issuer and the zero time and clock values
    // ask the list to keep the entry's own.
    auto refresh = [&](TPLXSVCMuteBlockList& aList, bool aDiffers, std::uint32_t aBit) {
        if (aDiffers && aList.Find(id) != nullptr &&
            aList.AddMuteBlockFromClient(details, keep, 0, 0, Rules())) {
            Changed(aBit);
        }
    };
    refresh(*f_Mutes, aCtx->CliDiffersWithMutes(), fmod_MutesChanged);
    refresh(*f_Blocks, aCtx->CliDiffersWithBlocks(), fmod_BlocksChanged);
    if (aCtx->CliDiffersWithAdmins() && f_Admins->Find(id) != nullptr &&
        f_Admins->AddAdminFromClient(details, 0)) {
        Changed(fmod_AdminsChanged);
    }
    // Rights have no Find step. Whether an entry exists is left to UpdateAccessFromContext, and a
    // true result is reported as a change.
    if (aCtx->CliDiffersWithRights() && f_Rights->UpdateAccessFromContext(details)) {
        Changed(fmod_RightsChanged);
    }
}

// ---------------------------------------------------------------------------
// Commands

TPLXModIssuer TPLXNetModeration::IssuerOf(TPLXSVCContext* aCtx) const {
    TPLXModIssuer issuer;
    issuer.Context = aCtx;
    issuer.By.Privilege = static_cast<std::uint8_t>(aCtx->CliPrivilege());
    issuer.By.Id = aCtx->Identity().CliHashA;
    issuer.By.NameANSI = aCtx->Identity().CallsignOpnameANSI;
    // The UTF-8 name is recorded only for a client that uses UTF-8; for other clients it stays
    // empty.
    issuer.By.NameUTF8 =
        aCtx->Identity().CliUtf8 ? aCtx->Identity().CallsignOpnameUTF8 : std::string();
    return issuer;
}

TPLXModIssuer TPLXNetModeration::ChannelIssuer() const {
    TPLXModIssuer issuer;
    // Channel commands act as the server owner. With no Context set, Wait is skipped and
    // LogAdminAdded leaves the e-mail empty.
    issuer.By.Privilege = static_cast<std::uint8_t>(clpr_SERVOWNER);
    issuer.By.Id = e_Host.tmModServerOwnerHash();
    issuer.By.NameANSI = e_Host.tmModServerOwner().CallsignOpnameANSI;
    issuer.By.NameUTF8 = e_Host.tmModServerOwner().CallsignOpnameUTF8;
    return issuer;
}

TPLXMuteBlockRules TPLXNetModeration::Rules() const {
    const TPLXSVCNetworkOptions& o = e_Host.tmModOptions();
    // Bundles the three mute/block options in the order the lists take them: temporary, level,
    // exact.
    return {o.no_TempMuteBlock, o.no_LevelMuteBlock, o.no_ExactMuteBlock};
}

void TPLXNetModeration::Wait(TPLXSVCContext* aIssuer, std::uint32_t aBit) {
    // Channel commands pass a null issuer, and they never join a waiting list.
    if (aIssuer == nullptr) {
        return;
    }
    auto& list = f_Waiting[aBit];
    // A client is listed once per wait bit, however many commands it sends before the lists go
    // out.
    if (std::find(list.begin(), list.end(), aIssuer) == list.end()) {
        list.push_back(aIssuer);
    }
    // The wait bit is raised with the host. In tmSendLists, a due wait bit without its changed bit
    // sends the list only to newbies and waiters, not to everyone.
    e_Host.tmModResults(aBit, 0);
}

void TPLXNetModeration::Changed(std::uint32_t aBits) {
    // The same bits are passed in both arguments. tmSendLists treats a changed bit as a reason to
    // send the list to every visible client.
    e_Host.tmModResults(aBits, aBits);
}

void TPLXNetModeration::tmForget(const TPLXSVCContext* aContext) {
    // Drops the context from every waiting list so no pointer to it stays behind for a later
    // SendList.
    for (auto& [bit, list] : f_Waiting) {
        std::erase(list, aContext);
    }
}

bool TPLXNetModeration::IsProtectedTarget(const TPLXSVCContext* aTarget) const {
    // The parrot and the network or server owner cannot be blocked or made an administrator.
    return aTarget == e_Host.tmModParrot() ||
           IsNetOrServerOwnerByHash(aTarget->Identity().CliHashA);
}

bool TPLXNetModeration::tmExecuteCommand(const TPLXSVCNetQueueRecord& aRec,
                                         TPLXSVCContext* aIssuerCtx) {
    // A command with a context acts with that client's privilege and id; without one it acts as
    // the server owner.
    const TPLXModIssuer by = aIssuerCtx ? IssuerOf(aIssuerCtx) : ChannelIssuer();
    const std::string_view s1 = aRec.nqr_DataS1;
    // Returns false only for commands this switch does not handle. Every handled command returns
    // true whether or not it changed anything.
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
        // Channel mute and block take the target from DataS2, use DataI1 to choose add or remove
        // and DataI0 as the time, and register no waiter.
        aRec.nqr_DataI1 ? CmdMute(by, aRec.nqr_DataS2, aRec.nqr_DataI0)
                        : CmdUnmute(by, aRec.nqr_DataS2);
        return true;
    case snc_ChannelBlock:
        aRec.nqr_DataI1 ? CmdBlock(by, aRec.nqr_DataS2, aRec.nqr_DataI0)
                        : CmdUnblock(by, aRec.nqr_DataS2);
        return true;
    case snc_ChannelAdmin:
        // Channel admin uses DataI0 as the add/remove choice and S1 as the target.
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
        // An empty e-mail still registers the waiter but marks nothing.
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
        // The notice bit is raised only when the trimmed notice actually differs from the one
        // held.
        if (SetAccessNotice(s1, aRec.nqr_DataS2)) {
            Changed(fmod_NoticeChanged);
        }
        return true;
    default:
        return false;
    }
}

bool TPLXNetModeration::AddMuteBlock(TPLXSVCMuteBlockList& aList, const TPLXModIssuer& aBy,
                                     std::string_view aTarget, const TPLXSVCContext* aOnline,
                                     std::int32_t aTime) {
    // An offline target has only its id to go on. A non-positive time is passed to the list as 0.
    const TPLXClientDetails patient =
        aOnline != nullptr ? PLXClientDetailsOf(*aOnline) : PLXClientDetailsOfId(aTarget);
    return aList.AddMuteBlockFromClient(patient, aBy.By, aTime > 0 ? aTime : 0,
                                        e_Host.tmModUnixNow(), Rules());
}

bool TPLXNetModeration::SetClientMuted(TPLXSVCContext* aCtx, bool aMuted) {
    const bool allowProtected = e_Host.tmModOptions().no_Parrot.ParrotMuteEnable;
    // SetMuted may refuse, for example for a protected client unless the parrot option allows
    // muting. After a refusal neither the floor nor the status is touched.
    if (!aCtx->SetMuted(aMuted, allowProtected)) {
        return false;
    }
    if (aMuted) {
        // Muting a client that holds the floor releases it at once, so its transmission ends.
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
        // A locked parrot or a client already muted gets neither a new mute nor a list entry.
        if (parrotLocked || (FlagsOf(online) & ctxf_Muted) != 0) {
            return;
        }
        SetClientMuted(online, true);
    }
    // The online client is muted before the list entry is added. An offline target only gets the
    // list entry.
    if (AddMuteBlock(*f_Mutes, aBy, aTarget, online, aTime)) {
        Changed(fmod_MutesChanged);
    }
}

void TPLXNetModeration::CmdUnmute(const TPLXModIssuer& aBy, std::string_view aTarget) {
    // Nothing happens unless the list removes the entry; the issuer and the rules may refuse. Only
    // then is an online client unmuted.
    if (!f_Mutes->RemoveMuteBlock(aTarget, aBy.By, Rules())) {
        return;
    }
    Changed(fmod_MutesChanged);
    AutoMuteClient(aTarget, false);
}

void TPLXNetModeration::CmdBlock(const TPLXModIssuer& aBy, std::string_view aTarget,
                                 std::int32_t aTime) {
    TPLXSVCContext* online = e_Host.tmModFindClient(aTarget);
    // Protection is checked on the context when the target is online, and otherwise on the hash
    // alone, which leaves out the parrot test.
    if (online != nullptr ? IsProtectedTarget(online) : IsNetOrServerOwnerByHash(aTarget)) {
        return;
    }
    if (!AddMuteBlock(*f_Blocks, aBy, aTarget, online, aTime)) {
        return;
    }
    Changed(fmod_BlocksChanged);
    if (online != nullptr) {
        // The client is disconnected only after its entry is stored, so a refused entry leaves it
        // connected.
        e_Host.tmModDisconnect(online, fsdc_ServerBlock);
    }
}

void TPLXNetModeration::CmdUnblock(const TPLXModIssuer& aBy, std::string_view aTarget) {
    if (f_Blocks->RemoveMuteBlock(aTarget, aBy.By, Rules())) {
        Changed(fmod_BlocksChanged);
    }
}

void TPLXNetModeration::CmdMakeAdmin(const TPLXModIssuer& aBy, std::string_view aTarget) {
    TPLXSVCContext* online = e_Host.tmModFindClient(aTarget);
    if (online != nullptr ? IsProtectedTarget(online) : IsNetOrServerOwnerByHash(aTarget)) {
        return;
    }
    const TPLXClientDetails details =
        online != nullptr ? PLXClientDetailsOf(*online) : PLXClientDetailsOfId(aTarget);
    if (online == nullptr && f_Admins->Find(aTarget) != nullptr) {
        // Re-adding an offline administrator would replace stored details with id-only ones, so it
        // is skipped.
        return; // an offline administrator's stored details stay
    }
    if (!f_Admins->AddAdminFromClient(details, e_Host.tmModUnixNow())) {
        return;
    }
    Changed(fmod_AdminsChanged);
    if (online == nullptr) {
        return;
    }
    // The log line reads the target's description, so it is written before the disconnect.
    LogAdminAdded(aBy, *online);
    // An online client that becomes an administrator is disconnected with the change-role cause.
    e_Host.tmModDisconnect(online, fsdc_ChangeRole);
}

void TPLXNetModeration::LogAdminAdded(const TPLXModIssuer& aBy, const TPLXSVCContext& aTarget) {
    if (!e_Host.tmModOptions().no_LogAdmin) {
        return;
    }
    const std::string email = aBy.Context ? aBy.Context->Identity().EMailANSI : std::string();
    std::string description = aTarget.ClientLogDescription();
    // The log line already begins with ClientString, so a description that starts with it loses
    // that prefix. Example: ClientString "X" and description "X info" give "... byEMail=`...`"
    // followed by " info".
    if (description.rfind(aTarget.ClientString(), 0) == 0) {
        description.erase(0, aTarget.ClientString().size());
    }
    e_Host.tmModLog(
        aTarget.ClientString() + " ADDED_INTO_ADMINS: by=" +
        std::string(PLXClientPrivilegeName(static_cast<TPLXClientPrivilege>(aBy.By.Privilege))) +
        " byCall=`" + aBy.By.NameANSI + "` byEMail=`" + email + "`" + description);
}

void TPLXNetModeration::CmdDeleteAdmin(std::string_view aTarget) {
    // A removed administrator who is online is disconnected the same way as when one is added.
    if (!f_Admins->RemoveAdmin(aTarget)) {
        return;
    }
    Changed(fmod_AdminsChanged);
    TerminateOnChangeAttributes(aTarget);
}

void TPLXNetModeration::CmdSwitchQuery(const TPLXSVCNetQueueRecord& aRec, bool aTalkSwitch) {
    const bool on = aTalkSwitch ? f_Modes.md_TalkOnlyMarked : f_Modes.md_ConnectOnlyListed;
    // A negative DataI0 is a query. The answer is "+1" followed by 1 or 0 for the current switch.
    if (aRec.nqr_DataI0 < 0) {
        e_Host.tmModAnswerSession(aRec, on ? "+1\r\n1\r\n" : "+1\r\n0\r\n");
        return;
    }
    const bool want = aRec.nqr_DataI0 != 0;
    aTalkSwitch ? SetTalkMarkedOnly(want) : SetAccessListEnabled(want);
    // The switch is made (and saved with the modes): the order worked.
    e_Host.tmModAnswerSession(aRec, "+OK\r\n");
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
    // Owners are never disconnected for losing access.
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
    // The online client is found by the id derived from the e-mail. Its details go to the rights
    // list only when it is online.
    const TPLXSVCContext* online = e_Host.tmModFindClient(MakeClientIdFromEMail(aEMail));
    const TPLXClientDetails details = online ? PLXClientDetailsOf(*online) : TPLXClientDetails{};
    if (!f_Rights->RightsAddEmail(aEMail, online ? &details : nullptr, e_Host.tmModUnixNow())) {
        return false;
    }
    Changed(fmod_RightsChanged);
    return true;
}

bool TPLXNetModeration::RightsDelEmail(std::string_view aEMail) {
    if (!f_Rights->RightsDelEmail(aEMail)) {
        return false;
    }
    Changed(fmod_RightsChanged);
    // While connect-only-listed is on, an online client whose e-mail is removed is disconnected.
    if (f_Modes.md_ConnectOnlyListed) {
        TerminateOnBlock(MakeClientIdFromEMail(aEMail));
    }
    return true;
}

bool TPLXNetModeration::RightsMark(std::string_view aEMail, bool aMarked) {
    if (!f_Rights->RightsSetMarked(aEMail, aMarked)) {
        return false;
    }
    // Both bits are reported, with only rights as changed. Access is re-checked only while
    // talk-only-marked is on, because marks matter only then.
    e_Host.tmModResults(fmod_RightsChanged | fmod_ModesChanged, fmod_RightsChanged);
    if (f_Modes.md_TalkOnlyMarked) {
        e_Host.tmModAccessRecheck();
    }
    return true;
}

bool TPLXNetModeration::SetAccessListEnabled(bool aOn) {
    // The current modes are copied with one switch changed, so the other switch keeps its value.
    TPLXSVCModesData modes = f_Modes;
    modes.md_ConnectOnlyListed = aOn;
    return tmTakeModes(modes);
}

bool TPLXNetModeration::SetTalkMarkedOnly(bool aOn) {
    TPLXSVCModesData modes = f_Modes;
    modes.md_TalkOnlyMarked = aOn;
    return tmTakeModes(modes);
}

bool TPLXNetModeration::tmTakeModes(const std::optional<TPLXSVCModesData>& aModes) {
    // An empty optional stands for default modes. Equal modes return false with no report and no
    // access check.
    const TPLXSVCModesData modes = aModes.value_or(TPLXSVCModesData{});
    if (modes == f_Modes) {
        return false;
    }
    f_Modes = modes;
    e_Host.tmModResults(fmod_RightsChanged | fmod_ModesChanged, fmod_ModesChanged);
    // Every accepted change of the modes re-checks the access of connected clients.
    e_Host.tmModAccessRecheck();
    return true;
}

bool TPLXNetModeration::SetAccessNotice(std::string_view aANSI, std::string_view aUTF8) {
    return tmTakeNotice(TPLXSVCNoticeData{std::string(aANSI), std::string(aUTF8)});
}

bool TPLXNetModeration::tmTakeNotice(const std::optional<TPLXSVCNoticeData>& aNotice) {
    // The notice is trimmed before it is compared, so a notice that differs only in what trimming
    // removes counts as no change. Callers report the change themselves.
    const TPLXSVCNoticeData notice = PLXTrimNotice(aNotice.value_or(TPLXSVCNoticeData{}));
    if (notice == f_Notice) {
        return false;
    }
    f_Notice = notice;
    return true;
}

bool TPLXNetModeration::NoticeShown() const {
    switch (e_Host.tmModOptions().no_AccessInfoMode) {
    case fsaim_Always:
        return true;
    case fsaim_Never:
        return false;
    default:
        // In any other mode, the notice is shown only while at least one switch is on.
        return f_Modes.AnyOn();
    }
}

std::string TPLXNetModeration::NoticeActualANSI() const {
    return NoticeShown() ? f_Notice.nod_NoticeANSI : std::string();
}

std::string TPLXNetModeration::NoticeActualUTF8() const {
    return NoticeShown() ? f_Notice.nod_NoticeUTF8 : std::string();
}

// ---------------------------------------------------------------------------
// Heartbeat

void TPLXNetModeration::tmExpire() {
    // Lists with nothing in them skip the clock read and both sweeps.
    if (f_Mutes->Empty() && f_Blocks->Empty()) {
        return;
    }
    const std::int64_t now = e_Host.tmModUnixNow();
    const std::vector<std::string> unmuted = f_Mutes->ReleaseExpiredMuteBlocks(now);
    for (const std::string& id : unmuted) {
        // Clients whose mutes expired are unmuted if online. Expired blocks need no client action,
        // only a list report.
        AutoMuteClient(id, false);
    }
    if (!unmuted.empty()) {
        Changed(fmod_MutesChanged);
    }
    if (!f_Blocks->ReleaseExpiredMuteBlocks(now).empty()) {
        Changed(fmod_BlocksChanged);
    }
}

void TPLXNetModeration::SendList(std::uint32_t aChangedBit, std::uint32_t aWaitBit,
                                 std::uint32_t aNetResults, std::string_view aV0,
                                 std::string_view aV1, std::uint32_t aMask, std::uint32_t aValueV1,
                                 std::uint32_t aValueV0) {
    // Each version of the text is turned into a shared buffer at most once per call and then
    // shared by every receiver.
    TSharedBuffer sharedV0, sharedV1; // one copy of each list for every receiver
    auto sendTo = [&](TPLXSVCContext* aCtx) {
        const std::uint32_t flags = FlagsOf(aCtx) & aMask;
        if (flags == aValueV1) {
            aCtx->vSendShared(SharedOnce(sharedV1, aV1), true);
        } else if (flags == aValueV0) {
            aCtx->vSendShared(SharedOnce(sharedV0, aV0), true);
        }
    };
    std::vector<TPLXSVCContext*> waiting;
    // The waiting list is emptied on every call, including the broadcast case, so a waiter is
    // served at most once per wait.
    waiting.swap(f_Waiting[aWaitBit]);
    // A changed list goes to every visible client except the parrot.
    if ((aNetResults & aChangedBit) != 0) {
        for (TPLXSVCContext* ctx : e_Host.tmModVisibleClients()) {
            if (ctx != e_Host.tmModParrot()) {
                sendTo(ctx);
            }
        }
        return;
    }
    for (TPLXSVCContext* ctx : e_Host.tmModNewbies()) {
        // A newbie is removed from the waiters so it does not receive the list twice.
        std::erase(waiting, ctx);
        sendTo(ctx);
    }
    const auto visible = e_Host.tmModVisibleClients();
    for (TPLXSVCContext* ctx : waiting) {
        // Waiters receive the list only if they are still visible.
        if (std::find(visible.begin(), visible.end(), ctx) != visible.end()) {
            sendTo(ctx);
        }
    }
}

void TPLXNetModeration::tmSendLists(std::uint32_t aNetResults) {
    auto due = [aNetResults](std::uint32_t aBits) { return (aNetResults & aBits) != 0; };
    // Each list is sent when either its changed bit or its wait bit is due, in the order blocks,
    // mutes, admins, modes, rights, notice.
    if (due(fmod_BlocksChanged | fmod_BlocksWait)) {
        SendList(fmod_BlocksChanged, fmod_BlocksWait, aNetResults, f_Blocks->PrepareListV0(),
                 f_Blocks->PrepareListV1(), kListMask, kListV1, kListV0);
    }
    if (due(fmod_MutesChanged | fmod_MutesWait)) {
        SendList(fmod_MutesChanged, fmod_MutesWait, aNetResults, f_Mutes->PrepareListV0(),
                 f_Mutes->PrepareListV1(), kListMask, kListV1, kListV0);
    }
    if (due(fmod_AdminsChanged | fmod_AdminsWait)) {
        SendList(fmod_AdminsChanged, fmod_AdminsWait, aNetResults, f_Admins->PrepareListV0(),
                 f_Admins->PrepareListV1(), kListMask, kListV1, kListV0);
    }
    if (due(fmod_ModesChanged | fmod_ModesWait)) {
        const std::string modes = PLXModesMessage(f_Modes);
        SendList(fmod_ModesChanged, fmod_ModesWait, aNetResults, modes, modes, kModesMask,
                 kModesValue, kModesValue);
    }
    if (due(fmod_RightsChanged | fmod_RightsWait)) {
        SendList(fmod_RightsChanged, fmod_RightsWait, aNetResults,
                 f_Rights->PrepareListOfRightsV0(), f_Rights->PrepareListOfRightsV1U(), kListMask,
                 kListV1, kListV0);
    }
    if (due(fmod_NoticeChanged | fmod_NoticeWait)) {
        SendList(fmod_NoticeChanged, fmod_NoticeWait, aNetResults, PLXNoticeMessageV0(f_Notice),
                 PLXNoticeMessageV1U(f_Notice), kNoticeMask, kNoticeV1, kNoticeV0);
    }
}

// ---------------------------------------------------------------------------
// Lists from files

bool TPLXNetModeration::tmUpdateList(TPLXServNetworkCommand aCmd, TPLXNetListUpdate& aUpdate) {
    bool changed = false;
    std::uint32_t bit = 0;
    switch (aCmd) {
    case snc_UpdateMutesList:
        // A missing list in the update means no change.
        changed = aUpdate.Mutes && tmTakeMutes(*aUpdate.Mutes);
        bit = fmod_MutesChanged;
        break;
    case snc_UpdateBlocksList:
        changed = aUpdate.Blocks && tmTakeBlocks(*aUpdate.Blocks);
        bit = fmod_BlocksChanged;
        break;
    case snc_UpdateAdminsList:
        changed = aUpdate.Admins && tmTakeAdmins(*aUpdate.Admins);
        bit = fmod_AdminsChanged;
        break;
    case snc_UpdateRightsList:
        changed = aUpdate.Rights && tmTakeRights(*aUpdate.Rights);
        bit = fmod_RightsChanged;
        break;
    case snc_UpdateModesList:
        // A change of the switches sets its own bits and re-checks access.
        return tmTakeModes(aUpdate.Modes);
    case snc_UpdateNoticesList:
        changed = tmTakeNotice(aUpdate.Notice);
        bit = fmod_NoticeChanged;
        break;
    default:
        return false;
    }
    if (changed) {
        // The changed bit is reported with an empty second argument, unlike Changed.
        e_Host.tmModResults(bit, 0);
    }
    return changed;
}

bool TPLXNetModeration::tmTakeMutes(TPLXSVCMuteBlockList& aList) {
    const auto result = f_Mutes->MergeMuteBlocksReread(aList, f_RereadCompareAttr);
    // The merge's additions and removals are applied to online clients: newly listed clients are
    // muted, delisted ones unmuted.
    for (const std::string& id : result.Added) {
        AutoMuteClient(id, true);
    }
    for (const std::string& id : result.Removed) {
        AutoMuteClient(id, false);
    }
    return result.Changed;
}

bool TPLXNetModeration::tmTakeBlocks(TPLXSVCMuteBlockList& aList) {
    const auto result = f_Blocks->MergeMuteBlocksReread(aList, f_RereadCompareAttr);
    for (const std::string& id : result.Added) {
        // Newly blocked online clients are disconnected, owners excepted. Removed blocks need no
        // action.
        TerminateOnBlock(id);
    }
    return result.Changed;
}

bool TPLXNetModeration::tmTakeAdmins(TPLXSVCAdminList& aList) {
    const auto result = f_Admins->MergeAdminsReread(aList, f_RereadCompareAttr);
    // Administrators who are added or removed are both disconnected with the change-role cause.
    for (const auto* ids : {&result.Added, &result.Removed}) {
        for (const std::string& id : *ids) {
            TerminateOnChangeAttributes(id);
        }
    }
    return result.Changed;
}

bool TPLXNetModeration::tmTakeRights(TPLXSVCRightsList& aList) {
    const bool changed = f_Rights->MergeRightsReread(aList, f_RereadCompareAttr);
    if (changed) {
        e_Host.tmModAccessRecheck();
    }
    return changed;
}

void TPLXNetModeration::AppendFileLines(TPLXModList aList, std::vector<std::string>& rLines) const {
    switch (aList) {
    case TPLXModList::Admins:
        return f_Admins->AppendFileLines(rLines);
    case TPLXModList::Mutes:
        return f_Mutes->AppendFileLines(rLines);
    case TPLXModList::Blocks:
        return f_Blocks->AppendFileLines(rLines);
    case TPLXModList::Rights:
        return f_Rights->AppendFileLines(rLines);
    case TPLXModList::Modes:
        // Modes are written only while a switch is on, and the notice only when it is not empty.
        if (f_Modes.AnyOn()) {
            rLines.push_back(PLXModesFileLine(e_Host.tmModNetworkNameUTF8(), f_Modes));
        }
        return;
    case TPLXModList::Notices:
        if (!f_Notice.Empty()) {
            rLines.push_back(PLXNoticeFileLine(e_Host.tmModNetworkNameUTF8(), f_Notice));
        }
        return;
    }
}

} // namespace plx
