// The client context's status word, attribute check, list records, sends and
// log texts (see client_context.h).
#include "clients/client_context.h"

#include <atomic>
#include <charconv>
#include <stdexcept>

#include "foundation/ansi_unicode_converter.h"
#include "foundation/log_text.h"
#include "net/context_host.h"
#include "net/status_counters.h"
#include "protocol/client_id.h"
#include "protocol/client_lists.h"
#include "protocol/tagged_fields.h"

namespace plx {

namespace {

// Appends ` aName=`aValue`` when the value is not empty. The values come
// from the client (or a manager) and are escaped for the log.
void AppendValue(std::string& aOut, std::string_view aName, std::string_view aValue) {
    // Empty values are skipped, so a field the client never sent leaves no trace in the line.
    // Names are passed with their leading space, so " City" and a value X give " City=`X`" once
    // PLXLogEscape has escaped X.
    if (aValue.empty())
        return;
    aOut += aName;
    aOut += "=`";
    aOut += PLXLogEscape(aValue);
    aOut += '`';
}

// The UTF-8 form when the client sent one, else the ANSI form as UTF-8.
std::string PreferUtf8(const std::string& aUtf8, const std::u16string& aAnsiA2) {
    // The ANSI text is held as a UTF-16 string and is converted only when the client sent no UTF-8
    // form.
    if (!aUtf8.empty())
        return aUtf8;
    return UnicodeToUtf8(aAnsiA2);
}

// The table has four entries, and the mask with 3 keeps any argument inside it.
std::string_view ListFormatWord(std::uint32_t aFormat) {
    static constexpr std::string_view kWords[] = {"PLX", "NOLIST", "COUNT", "DIFF"};
    return kWords[aFormat & 3];
}

void AppendFlagWord(std::string& aOut, bool aSet, std::string_view aWord) {
    if (!aSet)
        return;
    aOut += ' ';
    aOut += aWord;
}

} // namespace

TPLXSVCContext::TPLXSVCContext(TPLXSVCContextHost* aPLXService, TSocketHandle aSocket,
                               std::string_view aPeerAddr, int aPeerPort, int aPeerSinType)
    : TPLXSVCWrkCtx(aPLXService, aSocket, aPeerAddr, aPeerPort, aPeerSinType) {
    // The session start tick taken here is the base of the session's timing, and
    // SetSessionStartTick can replace it.
    SetWorkerTag(kCtxTagClient);
    f_SessionStartTick = plxGetTick32();
}

TPLXSVCContext::~TPLXSVCContext() = default;

std::string TPLXSVCContext::NetworkLogName() const {
    // Without a network or a host the name is empty, and AppendValue then leaves out " Net".
    if (!f_Network || !Host())
        return {};
    TPLXCtxNetworkInfo info = Host()->NetworkInfo(f_Network);
    // The UTF-8 name wins, and the ANSI name is used only when no UTF-8 name exists.
    return info.NameUTF8.empty() ? info.NameANSI : info.NameUTF8;
}

std::string TPLXSVCContext::LogDescriptionValues() const {
    std::string out;
    AppendValue(out, " EMail", PreferUtf8(f_Identity.EMailUTF8, f_Identity.EMailA2));
    AppendValue(out, " Call",
                PreferUtf8(f_Identity.CallsignOpnameUTF8, f_Identity.CallsignOpnameA2));
    AppendValue(out, " Net", NetworkLogName());
    // Each manager slot gets its own name (" MID0", " MID1", …), and slots with an empty manager
    // ID are skipped.
    for (std::size_t i = 0; i < f_CliManagersInfo.size(); ++i)
        AppendValue(out, " MID" + std::to_string(i), f_CliManagersInfo[i].cmi_ManagerId);
    AppendValue(out, " SID", f_Identity.CliHashA);
    AppendValue(out, " City", PreferUtf8(f_Identity.CityCityPartUTF8, f_Identity.CityCityPartA2));
    AppendValue(out, " Band", PreferUtf8(f_Identity.BandChannelUTF8, f_Identity.BandChannelA2));
    AppendValue(out, " Descr", PreferUtf8(f_Identity.DescriptionUTF8, f_Identity.DescriptionA2));
    AppendValue(out, " Country", PreferUtf8(f_Identity.CountryUTF8, f_Identity.CountryA2));
    // A plain user gets no " Priv" word, so the word appears only for raised privileges.
    if (f_CliPrivilege != clpr_USER) {
        out += " Priv=";
        out += PLXClientPrivilegeName(f_CliPrivilege);
    }
    // The word is loaded once, so every flag word below comes from the same snapshot, even while
    // other threads set bits.
    const std::uint32_t flags = f_CtxFlags.load(std::memory_order_acquire);
    // The list format sits in bits 8 and 9: flags 0x200 give (0x200 & 0x300) >> 8 = 2, which
    // prints "COUNT". Format 0 prints nothing.
    const std::uint32_t listFormat = (flags & ctxf_ListFormatMask) >> 8;
    AppendFlagWord(out, flags & ctxf_ListenOnly, "ListenOnly");
    AppendFlagWord(out, flags & ctxf_Utf8, "UTF8");
    AppendFlagWord(out, flags & ctxf_SoundAck, "SoundAck");
    if (listFormat != 0) {
        out += " ListFormat=";
        out += ListFormatWord(listFormat);
    }
    AppendFlagWord(out, flags & ctxf_ShortFrames, "ShortFrames");
    AppendFlagWord(out, flags & ctxf_CompressList, "CompressList");
    AppendFlagWord(out, flags & ctxf_SpeakerInfo, "SpeakerInfo");
    AppendFlagWord(out, f_AnswExtFlags & aef_TempMuteBlock, "TempMuteBlock");
    AppendFlagWord(out, f_AnswExtFlags & aef_NetChangeInfo, "NetChangeInfo");
    AppendFlagWord(out, f_AnswExtFlags & aef_MoveClient, "MoveClient");
    AppendFlagWord(out, f_AnswExtFlags & aef_CacheList, "CacheList");
    return out;
}

std::string TPLXSVCContext::ClientLogDescription() const {
    return ClientString() + LogDescriptionValues();
}

std::string TPLXSVCContext::DisconnectLogLine() const {
    // The disconnect cause is read once and named right after the client string.
    const TPLXSVCDisconnectCause cause = DisconnectCauseRL();
    std::string out = ClientString();
    out += ' ';
    out += PLXDisconnectCauseName(cause);
    // Every refused command keeps its reason, privilege violations included.
    AppendValue(out, " WRONG_CMD", f_CmdErr);
    // The internal error text is added only when there is one, because AppendValue skips empty
    // values.
    AppendValue(out, " ERROR_TEXT", InternalErrorText());
    out += LogDescriptionValues();
    return out;
}

std::string TPLXSVCContext::UndefinedDisconnectLogLine() const {
    std::string out = DisconnectLogLine();
    // A context that sent nothing gets the plain disconnection line, without the ": " separator.
    if (f_ClientHandshakeString.empty())
        return out;
    out += ": ";
    out += f_ClientHandshakeString;
    return out;
}

// --- sending --------------------------------------------------------------------------

void TPLXSVCContext::SendKA() {
    // The explicit length of 1 is needed: a view of the literal "\0" alone would be empty and
    // would send nothing.
    vSendBytes(std::string_view("\0", 1));
}

void TPLXSVCContext::SendAbortTX() {
    // An aborted transmission is signalled with the same single zero byte as a keep-alive.
    SendKA();
}

void TPLXSVCContext::SendTXAPPROVAL() {
    // Only PLX-protocol clients receive a talk approval; every other protocol gets nothing.
    if (f_CtxProtocol != PROTO_PLX)
        return;
    if (f_Identity.ProtocolFlags & pf_ShortTxApproval) {
        // Clients with pf_ShortTxApproval get only the marker byte 0x01, without their index.
        vSendBytes(std::string_view("\x01", 1));
        return;
    }
    // The index is refreshed before every send, so a client moved to another network is told its
    // current index. For index 0x0102 the bytes are 01, 01, 02.
    f_TxApprovalV0_1.SI = f_PLXNetworkIndex;
    const char bytes[3] = {static_cast<char>(f_TxApprovalV0_1.Marker),
                           static_cast<char>(f_TxApprovalV0_1.SI >> 8),
                           static_cast<char>(f_TxApprovalV0_1.SI & 0xFF)};
    vSendBytes(std::string_view(bytes, sizeof(bytes)));
}

void TPLXSVCContext::PrepareNetChangeInfo(std::string& aBuffer) {
    // The buffer is cleared first, so without a network or host the caller gets an empty message.
    aBuffer.clear();
    if (!f_Network || !Host())
        return;
    const TPLXCtxNetworkInfo net = Host()->NetworkInfo(f_Network);
    const TPLXCtxServerInfo server = Host()->CtxServerInfo();
    // The 0x90 byte opens the message, and the tagged elements follow it.
    aBuffer += '\x90';
    PLXAppendTaggedElement(aBuffer, "AL",
                           PLXAccessLevelWord(f_CliPrivilege, f_Identity.ProtocolFlags));
    // The granted extensions are sent only when at least one is set.
    if (f_AnswExtFlags != 0)
        PLXAppendTaggedElement(aBuffer, "SEF", std::to_string(f_AnswExtFlags));
    PLXAppendTaggedElement(aBuffer, "NT", (f_AnswExtFlags & ef_Utf8) ? net.NameUTF8 : net.NameANSI);
    PLXAppendTaggedElement(aBuffer, "ID", f_Identity.CliHashA);
    PLXAppendTaggedElement(aBuffer, "MT", net.NoticeActualANSI);
    // The UTF-8 notice goes only to UTF-8 clients and only when it is not empty; the ANSI notice
    // is always sent.
    if (f_Identity.CliUtf8 && !net.NoticeActualUTF8.empty())
        PLXAppendTaggedElement(aBuffer, "MTU", net.NoticeActualUTF8);
    // The speech limit is included only when it is positive.
    if (net.SpeechLimitTime > 0)
        PLXAppendTaggedElement(aBuffer, "TT", std::to_string(net.SpeechLimitTime));
    aBuffer += "<EM>";
    // Only the first character of the manager mode's name is sent.
    aBuffer += SystemManagerModeName(net.ManagerMode).substr(0, 1);
    aBuffer += "</EM><UT>";
    aBuffer += std::to_string(server.ServUptime);
    aBuffer += "</UT><AVR>";
    aBuffer += kPLXAnswerBuild;
    aBuffer += "</AVR>\r\n";
}

// --- network bookkeeping ----------------------------------------------------------------

namespace {

// Bits of f_CtxFlags an attribute check keeps: status, type, UTF-8, list
// format, sound acknowledgements and the list extensions.
constexpr std::uint32_t kKeptOnAttributes = ctxf_VisibleStatusMask | ctxf_ClientTypeMask |
                                            ctxf_Utf8 | ctxf_ListFormatMask | ctxf_SoundAck |
                                            ctxf_CompressList | ctxf_SpeakerInfo | ctxf_CacheList;
// Set by the check: the client is not yet working in the network.
constexpr std::uint32_t kSetOnAttributes = 0x700800;
// Granted extension flags the check keeps; the network grants the others.
constexpr std::uint32_t kAnswExtKeptOnAttributes = 0x8CF;
// Bit 17, the administrator's class bit inside ctxf_PrivilegeMask (0x60000).
constexpr std::uint32_t kPrivilegeAdminBits = 0x20000;

// The list-receiving bits (19 to 21) that go with the privilege class: bit
// 19 receives the moderation lists (owners and administrators), bits 19 and
// 20 together mark an owner, who also receives the modes and the notice.
constexpr std::uint32_t kListRightsMask = 0x380000;
constexpr std::uint32_t kListRightsOwner = 0x180000;
constexpr std::uint32_t kListRightsAdmin = 0x280000;
constexpr std::uint32_t kListRightsUser = 0x300000;

// The privilege class bits (17, 18) and the list-receiving bits together.
std::uint32_t PrivilegeBitsOf(TPLXClientPrivilege aPrivilege) {
    // Both owner kinds get the same bits. An administrator gets 0x20000 | 0x280000 = 0x2A0000, an
    // owner 0x40000 | 0x180000 = 0x1C0000, and everybody else only 0x300000.
    switch (aPrivilege) {
    case clpr_NETOWNER:
    case clpr_SERVOWNER:
        return ctxf_PrivilegeOwner | kListRightsOwner;
    case clpr_ADMIN:
        return kPrivilegeAdminBits | kListRightsAdmin;
    default:
        return kListRightsUser;
    }
}

} // namespace

TClientErrorType TPLXSVCContext::tmProcessAttributes(const TPLXCtxAttributeInput& aNet,
                                                     const TPLXCtxListLookups& aLookups,
                                                     TPLXSVCClientHandshakeType aHandshake_Type) {
    (void)aHandshake_Type; // a moved client is checked like a new one
    // The index is reset here, so the network must assign a new one after the check.
    f_PLXNetworkIndex = 0;
    f_CliDiffersWithBlocks = f_CliDiffersWithMutes = f_CliDiffersWithAdmins =
        f_CliDiffersWithRights = false;
    // Mute and listen-only are not among the kept bits. They are decided afresh below, so a mute
    // from an earlier network does not carry over.
    std::uint32_t flags = (f_CtxFlags.load() & kKeptOnAttributes) | kSetOnAttributes;
    f_AnswExtFlags &= kAnswExtKeptOnAttributes;

    bool adminDiffers = false;
    // The order decides the privilege: server owner, then network owner, then administrator, then
    // user. An empty ServerOwnerId means no server owner, so it never matches.
    if (!aNet.ServerOwnerId.empty() && f_Identity.CliHashA == aNet.ServerOwnerId)
        f_CliPrivilege = clpr_SERVOWNER;
    else if (aLookups.IsNetworkOwner(*this))
        f_CliPrivilege = clpr_NETOWNER;
    else if (aLookups.FindAdmin(*this, adminDiffers))
        f_CliPrivilege = clpr_ADMIN;
    else
        f_CliPrivilege = clpr_USER;
    // A differing stored record is noted only when the client really became an administrator.
    f_CliDiffersWithAdmins = f_CliPrivilege == clpr_ADMIN && adminDiffers;
    // Both the class bits and the list-receiving bits (mask 0x3E0000) are replaced together. The
    // word is stored at once, so a refused client still carries its privilege bits.
    flags = (flags & ~(ctxf_PrivilegeMask | kListRightsMask)) | PrivilegeBitsOf(f_CliPrivilege);
    f_CtxFlags = flags;

    // Only plain users are looked up in the block list. The cause is set before cet_BLOCK is
    // returned and kept in f_ClientError.
    if (f_CliPrivilege == clpr_USER && aLookups.IsBlocked(*this)) {
        DisconnectCauseW(fsdc_ServerAdminBlock);
        return f_ClientError = cet_BLOCK;
    }
    const bool ownerLike = f_CliPrivilege == clpr_NETOWNER || f_CliPrivilege == clpr_SERVOWNER;
    // Owners skip the rights check; administrators and users need RightsLetConnect.
    if (!ownerLike && !aLookups.RightsLetConnect(*this)) {
        DisconnectCauseW(fsdc_ServerAccessDenied);
        return f_ClientError = cet_BLOCK;
    }
    if (aLookups.IsMuted(*this))
        flags |= ctxf_Muted;
    if (aLookups.RightsLetTalk(*this))
        flags &= ~ctxf_ListenOnly;
    else
        flags |= ctxf_ListenOnly;

    // Short frames need both the client's request and the network's permission.
    if ((f_Identity.RequestExtFlags & ef_ShortFrames) && aNet.AllowShortFrames) {
        flags |= ctxf_ShortFrames;
        f_AnswExtFlags |= ef_ShortFrames;
    }
    // The temporary mute or block extension is never granted to plain users.
    if ((f_Identity.RequestExtFlags & ef_TempMuteBlock) && aNet.TempMuteBlockEnabled &&
        f_CliPrivilege != clpr_USER)
        f_AnswExtFlags |= ef_TempMuteBlock;
    // The network-change message is granted whenever the client asks for it.
    if (f_Identity.RequestExtFlags & ef_NetChangeInfo)
        f_AnswExtFlags |= ef_NetChangeInfo;
    // Owners may always move clients. Administrators may move them only when the network allows
    // it.
    if ((f_Identity.RequestExtFlags & ef_MoveClient) &&
        (ownerLike || (f_CliPrivilege == clpr_ADMIN && aNet.AdminsMayMoveClients)))
        f_AnswExtFlags |= ef_MoveClient;
    f_CtxFlags = flags;

    // The managers' connect string is cleared first and rebuilt only for networks that use system
    // managers. It carries the ANSI values.
    f_Sysman_ConnectStrV0.clear();
    if (aNet.UsesSystemManagers) {
        std::string& cc = f_Sysman_ConnectStrV0;
        cc = "CC:";
        PLXAppendTaggedElement(cc, "EA", f_Identity.EMailANSI);
        PLXAppendTaggedElement(cc, "PW", f_Identity.PasswordANSI);
        PLXAppendTaggedElement(cc, "ON", f_Identity.CallsignOpnameANSI);
        PLXAppendTaggedElement(cc, "CL", std::to_string(static_cast<int>(f_Identity.ClientType)));
        PLXAppendTaggedElement(cc, "BC", f_Identity.BandChannelANSI);
        PLXAppendTaggedElement(cc, "NN", f_Identity.CountryANSI);
        PLXAppendTaggedElement(cc, "CT", f_Identity.CityCityPartANSI);
        PLXAppendTaggedElement(cc, "DS", f_Identity.DescriptionANSI);
        PLXAppendTaggedElement(cc, "NT", aNet.NetworkNameANSI);
    }
    // The client is detached from the network's pre-built lists until the network gives new
    // offsets and lists through the setters.
    f_OffsetInClientsListV0 = f_OffsetInClientsListV1FU = -1;
    f_NetworkClientsListV0 = f_NetworkClientsListV1FU = f_NetworkClientsListV1DU = nullptr;
    // The records are rebuilt last, so they carry the final flags decided above.
    RebuildClientListItems();
    return f_ClientError = cet_OK;
}

bool TPLXSVCContext::CheckApproved(TPLXSystemManagerMode aManagerMode,
                                   std::uint32_t aEffManagerMask,
                                   TClientErrorType& rErrorByManagers) const {
    // A stand-alone network has no managers to ask, so calling this for one raises.
    if (aManagerMode == smm_Standalone)
        throw std::runtime_error("Manager mode must not be STANDALONE");
    bool seen[6] = {};
    for (std::size_t i = 0; i < f_CliManagersInfo.size(); ++i) {
        // Managers outside the network's mask are ignored, even if they answered.
        if (!(aEffManagerMask & (1u << i)))
            continue;
        // One approval is enough. The method returns true at once and leaves rErrorByManagers
        // untouched.
        if (f_CliManagersInfo[i].cmi_Approved)
            return true;
        // Answers outside the array's six slots are not recorded.
        if (f_CliManagersInfo[i].cmi_ManagerAnswer < std::size(seen))
            seen[f_CliManagersInfo[i].cmi_ManagerAnswer] = true;
    }
    rErrorByManagers = cet_NONE;
    // The first answer in this order wins: if one manager answered WRONG and another BLOCK, the
    // result is cet_WRONG. When none of these were seen, the result is cet_NONE.
    for (TClientErrorType answer : {cet_DUPL, cet_WRONG, cet_BLOCK, cet_ERROR}) {
        if (seen[answer]) {
            rErrorByManagers = answer;
            break;
        }
    }
    return false;
}

void TPLXSVCContext::ClearTheManagerInfo(int aManagerIndex) {
    // An index outside 0 to kPLXManagerCount - 1 is ignored.
    if (aManagerIndex < 0 || aManagerIndex >= kPLXManagerCount)
        return;
    f_CliManagersInfo[static_cast<std::size_t>(aManagerIndex)] = TPLXSVCContextManagerInfo{};
}

void TPLXSVCContext::ClearAllManagersInfo() {
    for (int i = 0; i < kPLXManagerCount; ++i)
        ClearTheManagerInfo(i);
    // The answer count is reset as well, unlike when a single manager is cleared.
    f_CliManagersAnswerCount = 0;
}

void TPLXSVCContext::RebuildClientListItems() {
    TPLXClientListFields ansi;
    // The flags are loaded once and feed all three records.
    ansi.clf_Flags = f_CtxFlags.load();
    ansi.clf_Country = f_Identity.CountryANSI;
    ansi.clf_City = f_Identity.CityCityPartANSI;
    ansi.clf_BandChannel = f_Identity.BandChannelANSI;
    ansi.clf_CallsignOpname = f_Identity.CallsignOpnameANSI;
    ansi.clf_ClientId = f_Identity.CliHashA;
    ansi.clf_Description = f_Identity.DescriptionANSI;
    f_ClientListItemV0 = PLXClientListItemV0(ansi);
    f_ClientListItemV1A = PLXClientListItemV1(PLXClientListStatusV1A(ansi.clf_Flags), ansi);
    // A client without UTF-8 gets a UTF-8 record identical to the ANSI one.
    if (!f_Identity.CliUtf8) {
        f_ClientListItemV1U = f_ClientListItemV1A;
        return;
    }
    // The UTF-8 record keeps the ANSI record's flags and client ID and replaces only the texts.
    TPLXClientListFields utf8 = ansi;
    utf8.clf_Country = f_Identity.CountryUTF8;
    utf8.clf_City = f_Identity.CityCityPartUTF8;
    utf8.clf_BandChannel = f_Identity.BandChannelUTF8;
    utf8.clf_CallsignOpname = f_Identity.CallsignOpnameUTF8;
    utf8.clf_Description = f_Identity.DescriptionUTF8;
    f_ClientListItemV1U = PLXClientListItemV1(PLXClientListStatusV1U(utf8.clf_Flags), utf8);
}

// --- status setters -------------------------------------------------------------------

void TPLXSVCContext::ShownDataChanged() {
    // The bit and the counter are updated before the refresh, so records rebuilt from the word
    // already carry ctxf_ListChanged.
    f_CtxFlags.fetch_or(ctxf_ListChanged);
    ++f_ModifyCounter;
    RefreshStatusInfo();
}

bool TPLXSVCContext::SetMuted(bool aMuted, bool aMuteProtectedAllowed) {
    const std::uint32_t flags = f_CtxFlags.load();
    // Asking for the current state changes nothing and returns false, without marking the data as
    // changed.
    if (static_cast<bool>(flags & ctxf_Muted) == aMuted)
        return false;
    // A protected client can be muted only when the network allows it. Unmuting is never refused.
    if (aMuted && (flags & ctxf_Protected) && !aMuteProtectedAllowed)
        return false;
    if (aMuted)
        f_CtxFlags.fetch_or(ctxf_Muted);
    else
        f_CtxFlags.fetch_and(~(ctxf_Muted | 0x20000000u));
    ShownDataChanged();
    return true;
}

bool TPLXSVCContext::SetVisibleStatus(TPLXVisibleStatus aVisSt) {
    // Only the two low bits of the status are used.
    const std::uint32_t status = static_cast<std::uint32_t>(aVisSt) & ctxf_VisibleStatusMask;
    std::uint32_t flags = f_CtxFlags.load();
    if ((flags & ctxf_VisibleStatusMask) == status)
        return false;
    // The loop replaces only the status bits. On failure compare_exchange_weak reloads flags, so
    // bits set meanwhile by other threads are kept.
    while (!f_CtxFlags.compare_exchange_weak(flags, (flags & ~ctxf_VisibleStatusMask) | status)) {
    }
    ShownDataChanged();
    return true;
}

bool TPLXSVCContext::SetTalkEnabled(bool aTalkEnabled) {
    const std::uint32_t flags = f_CtxFlags.load();
    if (aTalkEnabled) {
        if (!(flags & ctxf_ListenOnly))
            return false;
        f_CtxFlags.fetch_and(~ctxf_ListenOnly);
    } else {
        // Talk can be taken away only from a client that is neither listen-only already nor
        // protected.
        if ((flags & ctxf_ListenOnly) || (flags & ctxf_Protected))
            return false;
        f_CtxFlags.fetch_or(ctxf_ListenOnly);
    }
    ShownDataChanged();
    return true;
}

// Unlike SetTalkEnabled, this ignores protection and does not mark the shown data as changed, so
// the list records are not rebuilt.
void TPLXSVCContext::SetFlagsTalkEnable(bool aTalkEnable) {
    if (aTalkEnable)
        f_CtxFlags.fetch_and(~ctxf_ListenOnly);
    else
        f_CtxFlags.fetch_or(ctxf_ListenOnly);
}

} // namespace plx
