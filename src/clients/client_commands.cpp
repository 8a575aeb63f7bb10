// The client context's commands: each checks one client command line and
// turns it into a record on the server queue (see client_context.h). Serving
// worker's thread.
#include <atomic>
#include <charconv>
#include <stdexcept>

#include "clients/client_context.h"
#include "foundation/ansi_unicode_converter.h"
#include "net/context_host.h"
#include "protocol/client_id.h"
#include "protocol/tagged_fields.h"

namespace plx {

namespace {

// Separates the parts of a line built by BuildMessage.
constexpr std::string_view kCRLF = "\r\n";

// A UTF-8 text is valid when it decodes and re-encodes to as many bytes.
bool IsSoundUtf8(std::string_view aText) {
    // An empty text passes, which lets an absent optional UTF-8 field through.
    return UnicodeToUtf8(Utf8ToUnicode(aText)).size() == aText.size();
}

// The UTF-8 text cut to at most aLimit characters, never inside a pair.
std::string CutUtf8(std::string_view aText, std::size_t aLimit) {
    // aLimit counts UTF-16 code units. A text within the limit is returned as given, with its
    // bytes unchanged. Otherwise, a high surrogate left last by the cut is dropped as well.
    // Example: limit 3 and "ab" plus one emoji (units a, b, D83D, DE00) keeps 3 units; the third
    // is high, so the result is "ab".
    std::u16string text = Utf8ToUnicode(aText);
    if (text.size() <= aLimit)
        return std::string(aText);
    std::size_t len = aLimit;
    if (len > 0 && text[len - 1] >= 0xD800 && text[len - 1] <= 0xDBFF)
        --len;
    text.resize(len);
    return UnicodeToUtf8(text);
}

// A non-negative decimal number filling the whole text.
bool ReadNonNegative(std::string_view aText, std::int32_t& rValue) {
    // from_chars accepts a leading minus for a signed type, so "-5" parses and is then rejected by
    // the sign test. "+5", "12x" and a value beyond the int32 range all fail; the last gives
    // result_out_of_range.
    if (aText.empty())
        return false;
    const char* end = aText.data() + aText.size();
    auto [ptr, ec] = std::from_chars(aText.data(), end, rValue);
    return ec == std::errc() && ptr == end && rValue >= 0;
}

std::string Quoted(std::string_view aLine) {
    std::string out = "\"";
    out += aLine;
    out += '"';
    return out;
}

// Privilege rights of client commands: right 1 mutes and blocks, right 2
// manages administrators.
constexpr std::uint32_t kRightMuteBlock = 1;
constexpr std::uint32_t kRightAdmins = 2;

// HasRight tests these values as bits. An administrator gets 1, for mute and block only. Both
// owner kinds get 7, which covers 1 and 2. Any other privilege gets 0 and is refused every ranked
// command.
std::uint32_t PrivilegeRights(TPLXClientPrivilege aPrivilege) {
    switch (aPrivilege) {
    case clpr_ADMIN:
        return 1;
    case clpr_NETOWNER:
    case clpr_SERVOWNER:
        return 7;
    default:
        return 0;
    }
}

// Wraps a handler so that an escaping failure names it.
template <typename F> bool Guarded(std::string_view aName, F&& aBody) {
    // The handler's own result passes through, and refusals return false without throwing.
    // bad_alloc is rethrown as it is. Any other std::exception is replaced by a runtime_error
    // prefixed with aName. Exceptions not derived from std::exception pass through untouched.
    try {
        return aBody();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(aName) + ": " + e.what());
    }
}

} // namespace

// --- records --------------------------------------------------------------------

std::unique_ptr<TPLXSVCNetQueueRecord>
TPLXSVCContext::MakeRecord(TPLXServNetworkCommand aCmd) const {
    // Every record carries the command, this context, its global key and, as default receiver, the
    // network the client is in. Handlers that target another network overwrite nqr_ReceiverObj.
    // const_cast is needed because the record stores non-const pointers and this method is const.
    auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
    rec->nqr_Cmd = aCmd;
    rec->nqr_Context = const_cast<TPLXSVCContext*>(this);
    rec->nqr_GlobalKey = GlobalKey();
    // A move changes f_Network on the timer thread while the worker serves.
    rec->nqr_ReceiverObj =
        std::atomic_ref<TPLXServNetwork*>(const_cast<TPLXSVCContext*>(this)->f_Network).load();
    return rec;
}

// Without a host, the record is discarded when aRecord goes out of scope.
void TPLXSVCContext::Queue(std::unique_ptr<TPLXSVCNetQueueRecord> aRecord) {
    if (Host())
        Host()->ServQueuePush(std::move(aRecord));
}

void TPLXSVCContext::QueueSimple(TPLXServNetworkCommand aCmd) {
    Queue(MakeRecord(aCmd));
}

// Returns false so that a handler can end with return Refuse(...). The text replaces any earlier
// f_CmdErr, and the cause is set through DisconnectCauseW.
bool TPLXSVCContext::Refuse(TPLXSVCDisconnectCause aCause, std::string aText) {
    f_CmdErr = std::move(aText);
    DisconnectCauseW(aCause);
    return false;
}

// Example: an administrator asking for AA has rights 1, and 1 & kRightAdmins is 0, so the client
// is refused with "Client has no privilege for AA command".
bool TPLXSVCContext::HasRight(std::uint32_t aRight, std::string_view aWord) {
    if (PrivilegeRights(f_CliPrivilege) & aRight)
        return true;
    return Refuse(fsdc_PrivilegeViolation,
                  "Client has no privilege for " + std::string(aWord) + " command");
}

// Reads the privilege bits of the atomic f_CtxFlags, not f_CliPrivilege as HasRight does.
bool TPLXSVCContext::IsNetworkOwner() {
    if ((f_CtxFlags.load() & ctxf_PrivilegeMask) == ctxf_PrivilegeOwner)
        return true;
    return Refuse(fsdc_PrivilegeViolation, "Client is not a network owner");
}

// --- command dispatch -------------------------------------------------------------

bool TPLXSVCContext::M2_PLX_ProcessCommandLine(std::string_view aLine) {
    // Prefixes are tried in a fixed order, but none is a prefix of another ("TM:" does not match
    // "TME:", nor "AI:" match "AIU:"), so the order never changes which handler runs. The lines
    // "P" and "-" are accepted and queue nothing.
    const auto starts = [&](std::string_view aWord) { return aLine.starts_with(aWord); };
    if (aLine == "P" || aLine == "-")
        return true;
    // Three-character lines are matched exactly first. TX1 and TX8 only set f_SoundFlag to the
    // long or short frame and queue nothing.
    if (aLine.size() == 3) {
        if (aLine == "TX0")
            return M2_PLX_Process_Tx_Request();
        if (aLine == "RX0")
            return M2_PLX_Process_Rx_Request();
        if (aLine == "TX1") {
            f_SoundFlag = SoundFrameLong;
            return true;
        }
        if (aLine == "TX8") {
            f_SoundFlag = SoundFrameShort;
            return true;
        }
    }
    if (starts("TM:"))
        return M2_PLX_Process_Message_Base(aLine);
    if (starts("TME:"))
        return M2_PLX_Process_MessageV1_Base(aLine);
    if (starts("ST:"))
        return M2_PLX_Process_Visible_Status_Base(aLine);
    if (starts("MC:"))
        return M2_PLX_Process_Mute_Client_Base(aLine);
    if (starts("UM:"))
        return M2_PLX_Process_UnMute_Client_Base(aLine);
    if (starts("BC:"))
        return M2_PLX_Process_Block_Client_Base(aLine);
    if (starts("UC:"))
        return M2_PLX_Process_UnBlock_Client_Base(aLine);
    if (starts("AA:"))
        return M2_PLX_Process_MakeAdmin_Base(aLine);
    if (starts("DA:"))
        return M2_PLX_Process_DeleteAdmin_Base(aLine);
    // The ENA and TXR switches match whole lines only, so "ENA:2" or "ENA:1 " reaches the refusal
    // below.
    if (aLine == "ENA:1")
        return M2_PLX_Process_AccessListEnable_Base();
    if (aLine == "ENA:0")
        return M2_PLX_Process_AccessListDisable_Base();
    if (aLine == "TXR:1")
        return M2_PLX_Process_AccessMarkedEnable_Base();
    if (aLine == "TXR:0")
        return M2_PLX_Process_AccessMarkedDisable_Base();
    if (starts("AI:"))
        return M2_PLX_Process_NetworkNotice_Base(aLine);
    if (starts("AIU:"))
        return M2_PLX_Process_NetworkNoticeExt_Base(aLine);
    if (starts("AT:"))
        return M2_PLX_Process_AccessAddClient_Base(aLine);
    if (starts("DT:"))
        return M2_PLX_Process_AccessDelClient_Base(aLine);
    if (starts("ETX:"))
        return M2_PLX_Process_AccessEnableTX_Base(aLine);
    if (starts("RTX:"))
        return M2_PLX_Process_AccessDisableTX_Base(aLine);
    if (starts("MVU:"))
        return M2_PLX_Process_MoveClient_Base(aLine);
    // Any unrecognised line disconnects the client, with the whole line as the error text.
    return Refuse(fsdc_ClientWrongCommand, std::string(aLine));
}

// --- talk floor and audio ---------------------------------------------------------

bool TPLXSVCContext::M2_PLX_Process_Tx_Request() {
    // A talk request is queued whatever the attachment state.
    QueueSimple(snc_TxRequest);
    return true;
}

// A receive request from an unattached client is ignored, not refused: the call returns true and
// the connection stays.
bool TPLXSVCContext::M2_PLX_Process_Rx_Request() {
    if (f_CtxFlags.load() & ctxf_NotAttached)
        return true;
    QueueSimple(snc_RxRequest);
    return true;
}

// Frames from an unattached client are dropped the same way. The copy takes at most f_Sound.size()
// bytes, so a size larger than the buffer never reads past it. When ServRelayNow returns false,
// the same record goes to the server queue instead.
bool TPLXSVCContext::ProcessSoundFrame(TPLXServNetworkCommand aCmd, std::size_t aSize) {
    if (f_CtxFlags.load() & ctxf_NotAttached)
        return true;
    auto rec = MakeRecord(aCmd);
    rec->nqr_DataS1.assign(f_Sound.data(), std::min(aSize, f_Sound.size()));
    // A frame relayed by this worker reaches the listeners without waking the
    // timer thread; when the service cannot take it now, it waits its turn.
    if (Host() && Host()->ServRelayNow(rec))
        return true;
    Queue(std::move(rec));
    return true;
}

bool TPLXSVCContext::M2_PLX_Process_Sound_Frame_Long() {
    // The expected size is the frame header plus the payload for this frame kind.
    return ProcessSoundFrame(snc_TxSoundLong, kPLXSoundHeader + kPLXSoundLong);
}

bool TPLXSVCContext::M2_PLX_Process_Sound_Frame_Short() {
    return ProcessSoundFrame(snc_TxSoundShort, kPLXSoundHeader + kPLXSoundShort);
}

// --- messages and status ----------------------------------------------------------

std::string TPLXSVCContext::BuildMessage(char aMarker, std::string_view aText,
                                         bool aPrivate) const {
    // The layout is the marker, then '3', the sender's hash, the text, and 'P' for private or 'A'
    // for all, each followed by CRLF. Marker 0x04, hash h and private text hi give 0x04, "3",
    // CRLF, "h", CRLF, "hi", CRLF, "P", CRLF.
    std::string out(1, aMarker);
    out += '3';
    out += kCRLF;
    out += f_Identity.CliHashA;
    out += kCRLF;
    out += aText;
    out += kCRLF;
    out += aPrivate ? 'P' : 'A';
    out += kCRLF;
    return out;
}

bool TPLXSVCContext::M2_PLX_Process_Message_Base(std::string_view aLine) {
    // Tagged fields after "TM:" are parsed. A bad character is refused with its own cause; any
    // other parse failure or a missing MS field is refused as a wrong command. ID is optional:
    // empty sends to all, while a non-empty ID must be a valid client ID and makes the message
    // private. The text is cut to kPLXMessageLimit bytes. f_FastC is cleared first because it is
    // reused from call to call.
    return Guarded("M2_PLX_Process_Message_Base", [&] {
        const std::string invalid = "invalid message command: " + Quoted(aLine);
        TPLXTaggedFields fields;
        const TPLXTaggedFieldsResult res = fields.Parse(aLine.substr(3), kPLXCommandMaxFields);
        if (res == tfr_WrongCharacter)
            return Refuse(fsdc_InvalidCharacter, invalid);
        const auto text = fields.Find("MS");
        if (res != tfr_OK || !text)
            return Refuse(fsdc_ClientWrongCommand, invalid);
        const std::string_view to = fields.Find("ID").value_or("");
        if (!to.empty() && !IsValidClientId(to))
            return Refuse(fsdc_ClientWrongCommand, invalid);
        auto rec = MakeRecord(snc_MessageV0);
        rec->nqr_DataS1.assign(to);
        f_FastC.Clear();
        f_FastC.Append(BuildMessage('\x04', text->substr(0, kPLXMessageLimit), !to.empty()));
        rec->nqr_DataS2.assign(f_FastC.View());
        Queue(std::move(rec));
        return true;
    });
}

// The min keeps substr from throwing out_of_range on a line shorter than "TME:"; the length test
// then refuses such a line. Three hex-length fields follow, in order: recipient, ANSI text, UTF-8
// text. The ANSI form is cut by bytes and marked 0x04 in S2. The UTF-8 form is cut by UTF-16 units
// with CutUtf8 and marked 0x85 in S3.
bool TPLXSVCContext::M2_PLX_Process_MessageV1_Base(std::string_view aLine) {
    return Guarded("M2_PLX_Process_MessageV1_Base", [&] {
        const std::string invalid = "invalid message(EXT) command: " + Quoted(aLine);
        if (PLXHasWrongTextBytes(aLine))
            return Refuse(fsdc_InvalidCharacter, invalid);
        const std::string_view params = aLine.substr(std::min<std::size_t>(4, aLine.size()));
        std::size_t pos = 0;
        std::string_view to, ansi, utf8;
        if (aLine.size() < 10 || !PLXReadHexLengthField(params, pos, to) ||
            !PLXReadHexLengthField(params, pos, ansi) || !PLXReadHexLengthField(params, pos, utf8))
            return Refuse(fsdc_ClientWrongCommand, invalid);
        if (!to.empty() && !IsValidClientId(to))
            return Refuse(fsdc_ClientWrongCommand, invalid);
        auto rec = MakeRecord(snc_MessageV1);
        rec->nqr_DataS1.assign(to);
        rec->nqr_DataS2 = BuildMessage('\x04', ansi.substr(0, kPLXMessageLimit), !to.empty());
        rec->nqr_DataS3 = BuildMessage('\x85', CutUtf8(utf8, kPLXMessageLimit), !to.empty());
        Queue(std::move(rec));
        return true;
    });
}

// Allowed only when f_AnswExtFlags has aef_MoveClient. After "MVU:" come two hex-length fields,
// the target client and the network name, and the rest of the line must be a non-negative decimal
// move time. The network must exist on the host under that UTF-8 name. The record's receiver is
// then switched from the client's own network to that network.
bool TPLXSVCContext::M2_PLX_Process_MoveClient_Base(std::string_view aLine) {
    return Guarded("M2_PLX_Process_MoveClient_Base", [&] {
        if (!(f_AnswExtFlags & aef_MoveClient))
            return Refuse(fsdc_PrivilegeViolation, "Client has no privilege for MVU command");
        const std::string invalid = "invalid \"move client\" command: " + Quoted(aLine);
        if (PLXHasWrongTextBytes(aLine))
            return Refuse(fsdc_InvalidCharacter, invalid);
        const std::string_view params = aLine.substr(std::min<std::size_t>(4, aLine.size()));
        std::size_t pos = 0;
        std::string_view target, network;
        std::int32_t moveTime = 0;
        if (aLine.size() < 12 || !PLXReadHexLengthField(params, pos, target) ||
            !PLXReadHexLengthField(params, pos, network) ||
            !ReadNonNegative(params.substr(pos), moveTime))
            return Refuse(fsdc_ClientWrongCommand, invalid);
        if (!IsValidClientId(target) || !IsSoundUtf8(network))
            return Refuse(fsdc_ClientWrongCommand, invalid);
        TPLXServNetwork* netTo = Host() ? Host()->FindNetworkUTF8(network) : nullptr;
        if (!netTo)
            return Refuse(fsdc_ClientWrongCommand, invalid);
        auto rec = MakeRecord(snc_ContextMoveClient);
        rec->nqr_ReceiverObj = netTo;
        rec->nqr_DataS1.assign(target);
        rec->nqr_DataI0 = moveTime;
        Queue(std::move(rec));
        return true;
    });
}

// Accepts exactly "ST:" and one digit from 0 to 2: "ST:2" queues 2, while "ST:3" or "ST:12" is
// refused.
bool TPLXSVCContext::M2_PLX_Process_Visible_Status_Base(std::string_view aLine) {
    return Guarded("M2_PLX_Process_Visible_Status_Base", [&] {
        if (aLine.size() != 4 || aLine[3] < '0' || aLine[3] > '2')
            return Refuse(fsdc_ClientWrongCommand, "Invalid status command: " + Quoted(aLine));
        auto rec = MakeRecord(snc_VisibleStatus);
        rec->nqr_DataI0 = aLine[3] - '0';
        Queue(std::move(rec));
        return true;
    });
}

// --- moderation -------------------------------------------------------------------

// The optional duration element of mutes and blocks for clients granted
// temporary mutes and blocks.
constexpr std::string_view kDurationTag = "TM";

// The right is checked before parsing, so a client without it is refused whatever the line holds.
// The three characters skipped by substr(3) fit the two-letter words of every caller. A TM
// duration is read only for mutes and blocks, and only from a client granted aef_TempMuteBlock.
// Otherwise, or when TM is absent, the duration is 0, and a TM sent by any other client is ignored
// rather than refused.
bool TPLXSVCContext::ProcessTargetCommand(std::string_view aLine, std::string_view aWord,
                                          std::uint32_t aRight, bool aWithDuration,
                                          TPLXServNetworkCommand aCmd) {
    if (!HasRight(aRight, aWord))
        return false;
    const std::string invalid = "Invalid " + std::string(aWord) + " command: " + std::string(aLine);
    TPLXTaggedFields fields;
    const TPLXTaggedFieldsResult res = fields.Parse(aLine.substr(3), kPLXCommandMaxFields);
    if (res == tfr_WrongCharacter)
        return Refuse(fsdc_InvalidCharacter, invalid);
    const auto target = fields.Find("IP");
    if (res != tfr_OK || !target || !IsValidClientId(*target))
        return Refuse(fsdc_ClientWrongCommand, invalid);
    std::int32_t duration = 0;
    if (aWithDuration && (f_AnswExtFlags & aef_TempMuteBlock)) {
        const auto value = fields.Find(kDurationTag);
        if (value && !ReadNonNegative(*value, duration))
            return Refuse(fsdc_ClientWrongCommand, invalid);
    }
    auto rec = MakeRecord(aCmd);
    rec->nqr_DataS1.assign(*target);
    rec->nqr_DataI0 = duration;
    Queue(std::move(rec));
    return true;
}

// Mutes and blocks pass a duration; unmute and unblock never do.
bool TPLXSVCContext::M2_PLX_Process_Mute_Client_Base(std::string_view aLine) {
    return Guarded("M2_PLX_Process_Mute_Client_Base", [&] {
        return ProcessTargetCommand(aLine, "MC", kRightMuteBlock, true, snc_MuteClient);
    });
}

bool TPLXSVCContext::M2_PLX_Process_UnMute_Client_Base(std::string_view aLine) {
    return Guarded("M2_PLX_Process_UnMute_Client_Base", [&] {
        return ProcessTargetCommand(aLine, "UM", kRightMuteBlock, false, snc_UnmuteClient);
    });
}

bool TPLXSVCContext::M2_PLX_Process_Block_Client_Base(std::string_view aLine) {
    return Guarded("M2_PLX_Process_Block_Client_Base", [&] {
        return ProcessTargetCommand(aLine, "BC", kRightMuteBlock, true, snc_BlockClient);
    });
}

bool TPLXSVCContext::M2_PLX_Process_UnBlock_Client_Base(std::string_view aLine) {
    return Guarded("M2_PLX_Process_UnBlock_Client_Base", [&] {
        return ProcessTargetCommand(aLine, "UC", kRightMuteBlock, false, snc_UnblockClient);
    });
}

// Making and removing administrators needs kRightAdmins, which only the two owner privileges
// carry.
bool TPLXSVCContext::M2_PLX_Process_MakeAdmin_Base(std::string_view aLine) {
    return Guarded("M2_PLX_Process_MakeAdmin_Base", [&] {
        return ProcessTargetCommand(aLine, "AA", kRightAdmins, false, snc_MakeAdmin);
    });
}

bool TPLXSVCContext::M2_PLX_Process_DeleteAdmin_Base(std::string_view aLine) {
    return Guarded("M2_PLX_Process_DeleteAdmin_Base", [&] {
        return ProcessTargetCommand(aLine, "DA", kRightAdmins, false, snc_DeleteAdmin);
    });
}

// --- network owner commands ---------------------------------------------------------

bool TPLXSVCContext::ProcessOwnerSwitch(TPLXServNetworkCommand aCmd) {
    // The four ENA and TXR switches carry no data: after the owner check, only the command is
    // queued.
    if (!IsNetworkOwner())
        return false;
    QueueSimple(aCmd);
    return true;
}

bool TPLXSVCContext::M2_PLX_Process_AccessListEnable_Base() {
    return ProcessOwnerSwitch(snc_RightsEnableConnectListedOnly);
}

bool TPLXSVCContext::M2_PLX_Process_AccessListDisable_Base() {
    return ProcessOwnerSwitch(snc_RightsDisableConnectListedOnly);
}

bool TPLXSVCContext::M2_PLX_Process_AccessMarkedEnable_Base() {
    return ProcessOwnerSwitch(snc_RightsEnableTalkMarkedOnly);
}

bool TPLXSVCContext::M2_PLX_Process_AccessMarkedDisable_Base() {
    return ProcessOwnerSwitch(snc_RightsDisableTalkMarkedOnly);
}

// The notice must be present and at most kPLXMessageLimit bytes. Unlike a message, a notice that
// is too long is refused, not cut.
bool TPLXSVCContext::M2_PLX_Process_NetworkNotice_Base(std::string_view aLine) {
    return Guarded("M2_PLX_Process_NetworkNotice_Base", [&] {
        if (!IsNetworkOwner())
            return false;
        const std::string invalid = "Invalid AI command: " + std::string(aLine);
        TPLXTaggedFields fields;
        const TPLXTaggedFieldsResult res = fields.Parse(aLine.substr(3), kPLXCommandMaxFields);
        if (res == tfr_WrongCharacter)
            return Refuse(fsdc_InvalidCharacter, invalid);
        const auto notice = fields.Find("SMS");
        if (res != tfr_OK || !notice || notice->size() > kPLXMessageLimit)
            return Refuse(fsdc_ClientWrongCommand, invalid);
        auto rec = MakeRecord(snc_NetworkNotice);
        rec->nqr_DataS1.assign(*notice);
        Queue(std::move(rec));
        return true;
    });
}

// After the four characters of "AIU:", the notice must be valid UTF-8 of at most kPLXMessageLimit
// UTF-16 units. It goes into S2, and S1 is left empty.
bool TPLXSVCContext::M2_PLX_Process_NetworkNoticeExt_Base(std::string_view aLine) {
    return Guarded("M2_PLX_Process_NetworkNoticeExt_Base", [&] {
        if (!IsNetworkOwner())
            return false;
        const std::string invalid = "Invalid AIU(EXT) command: " + std::string(aLine);
        TPLXTaggedFields fields;
        const TPLXTaggedFieldsResult res = fields.Parse(aLine.substr(4), kPLXCommandMaxFields);
        if (res == tfr_WrongCharacter)
            return Refuse(fsdc_InvalidCharacter, invalid);
        const auto notice = fields.Find("SMS");
        if (res != tfr_OK || !notice || !IsSoundUtf8(*notice) ||
            Utf8ToUnicode(*notice).size() > kPLXMessageLimit)
            return Refuse(fsdc_ClientWrongCommand, invalid);
        // The network adds the form in its own charset.
        auto rec = MakeRecord(snc_NetworkNoticeExt);
        rec->nqr_DataS2.assign(*notice);
        Queue(std::move(rec));
        return true;
    });
}

// substr skips the word and its colon: four characters for "ETX:", three for "AT:". EA must be
// present and non-empty. EAU is read only when the client's identity is UTF-8; otherwise, or when
// absent, it is empty, which passes the UTF-8 test.
bool TPLXSVCContext::ProcessAccessCommand(std::string_view aLine, std::string_view aWord,
                                          TPLXServNetworkCommand aCmd) {
    if (!IsNetworkOwner())
        return false;
    const std::string invalid = "Invalid " + std::string(aWord) + " command: " + std::string(aLine);
    TPLXTaggedFields fields;
    const TPLXTaggedFieldsResult res =
        fields.Parse(aLine.substr(aWord.size() + 1), kPLXCommandMaxFields);
    if (res == tfr_WrongCharacter)
        return Refuse(fsdc_InvalidCharacter, invalid);
    const auto email = fields.Find("EA");
    if (res != tfr_OK || !email || email->empty())
        return Refuse(fsdc_ClientWrongCommand, invalid);
    const std::string_view emailUtf8 = f_Identity.CliUtf8 ? fields.Find("EAU").value_or("") : "";
    if (!IsSoundUtf8(emailUtf8))
        return Refuse(fsdc_ClientWrongCommand, invalid);
    auto rec = MakeRecord(aCmd);
    rec->nqr_DataS1.assign(*email);
    rec->nqr_DataS2.assign(emailUtf8);
    Queue(std::move(rec));
    return true;
}

// The four access commands differ only in their word and the command queued; all of them pass the
// owner check in ProcessAccessCommand.
bool TPLXSVCContext::M2_PLX_Process_AccessAddClient_Base(std::string_view aLine) {
    return Guarded("M2_PLX_Process_AccessAddClient_Base",
                   [&] { return ProcessAccessCommand(aLine, "AT", snc_RightsAddClient); });
}

bool TPLXSVCContext::M2_PLX_Process_AccessDelClient_Base(std::string_view aLine) {
    return Guarded("M2_PLX_Process_AccessDelClient_Base",
                   [&] { return ProcessAccessCommand(aLine, "DT", snc_RightsDeleteClient); });
}

bool TPLXSVCContext::M2_PLX_Process_AccessEnableTX_Base(std::string_view aLine) {
    return Guarded("M2_PLX_Process_AccessEnableTX_Base",
                   [&] { return ProcessAccessCommand(aLine, "ETX", snc_RightsMarkClient); });
}

bool TPLXSVCContext::M2_PLX_Process_AccessDisableTX_Base(std::string_view aLine) {
    return Guarded("M2_PLX_Process_AccessDisableTX_Base",
                   [&] { return ProcessAccessCommand(aLine, "RTX", snc_RightsUnmarkClient); });
}

} // namespace plx
