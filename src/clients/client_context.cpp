// The client context's state and log texts (see client_context.h).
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
    if (aValue.empty())
        return;
    aOut += aName;
    aOut += "=`";
    aOut += PLXLogEscape(aValue);
    aOut += '`';
}

// The UTF-8 form when the client sent one, else the ANSI form as UTF-8.
std::string PreferUtf8(const std::string& aUtf8, const std::u16string& aAnsiA2) {
    if (!aUtf8.empty())
        return aUtf8;
    return UnicodeToUtf8(aAnsiA2);
}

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
    CtxWrkTagInt = kCtxTagClient;
    SessionStartTick = plxGetTick32();
}

TPLXSVCContext::~TPLXSVCContext() = default;

std::string TPLXSVCContext::NetworkLogName() const {
    if (!f_Network || !e_PLXService)
        return {};
    TPLXCtxNetworkInfo info = e_PLXService->NetworkInfo(f_Network);
    return info.NameUTF8.empty() ? info.NameANSI : info.NameUTF8;
}

std::string TPLXSVCContext::LogDescriptionValues() const {
    std::string out;
    AppendValue(out, " EMail", PreferUtf8(f_EMailUTF8, f_EMailA2));
    AppendValue(out, " Call", PreferUtf8(f_CallsignOpnameUTF8, f_CallsignOpnameA2));
    AppendValue(out, " Net", NetworkLogName());
    for (std::size_t i = 0; i < CliManagersInfo.size(); ++i)
        AppendValue(out, " MID" + std::to_string(i), CliManagersInfo[i].cmi_ManagerId);
    AppendValue(out, " SID", f_CliHashA);
    AppendValue(out, " City", PreferUtf8(f_CityCityPartUTF8, f_CityCityPartA2));
    AppendValue(out, " Band", PreferUtf8(f_BandChannelUTF8, f_BandChannelA2));
    AppendValue(out, " Descr", PreferUtf8(f_DescriptionUTF8, f_DescriptionA2));
    AppendValue(out, " Country", PreferUtf8(f_CountryUTF8, f_CountryA2));
    if (CliPrivilege != clpr_USER) {
        out += " Priv=";
        out += PLXClientPrivilegeName(CliPrivilege);
    }
    const std::uint32_t flags = f_CtxFlags.load(std::memory_order_acquire);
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
    return f_ClientStringU + LogDescriptionValues();
}

std::string TPLXSVCContext::DisconnectLogLine() const {
    const TPLXSVCDisconnectCause cause = DisconnectCauseRL();
    std::string out = f_ClientStringU;
    out += ' ';
    out += PLXDisconnectCauseName(cause);
    // Every refused command keeps its reason, privilege violations included.
    AppendValue(out, " WRONG_CMD", f_CmdErr);
    AppendValue(out, " ERROR_TEXT", InternalErrorText());
    out += LogDescriptionValues();
    return out;
}

std::string TPLXSVCContext::UndefinedDisconnectLogLine() const {
    std::string out = DisconnectLogLine();
    if (f_ClientHandshakeString.empty())
        return out;
    out += ": ";
    out += f_ClientHandshakeString;
    return out;
}

} // namespace plx

// --- handshake ------------------------------------------------------------------

namespace plx {

namespace {

constexpr std::string_view kCRLF = "\r\n";

// A UTF-8 text is valid when it decodes and re-encodes to as many bytes.
bool IsSoundUtf8(std::string_view aText) {
    return UnicodeToUtf8(Utf8ToUnicode(aText)).size() == aText.size();
}

// The UTF-8 text cut to at most aLimit characters, never inside a pair.
std::string CutUtf8(std::string_view aText, std::size_t aLimit) {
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

constexpr std::uint32_t kPrivilegeOwnerBits = 0x40000;

// Wraps a handler so that an escaping failure names it.
template <typename F> bool Guarded(std::string_view aName, F&& aBody) {
    try {
        return aBody();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(aName) + ": " + e.what());
    }
}

} // namespace

void TPLXSVCContext::TCP_PLX_ParseClientConnectStr(std::string_view aLine) {
    TPLXConnectStrServerInfo server;
    if (e_PLXService)
        server = e_PLXService->ConnectStrServerInfo();
    const TPLXConnectStrResult result = PLXParseClientConnectStr(aLine, server);
    ApplyConnectStr(result);
    for (const TPLXConnectLogLine& line : result.LogLines) {
        if (line.IsError)
            call_OnError(line.Text);
        else
            call_OnInfo(line.Text);
    }
    if (result.Cause != fsdc_DisconnectWithoutAuth)
        DisconnectCauseW(result.Cause);
    if (f_ClientError != cet_OK)
        return;
    f_Network = e_PLXService ? e_PLXService->NetworkByIndex(result.NetworkIndex) : nullptr;
    RebuildClientListItems();
}

void TPLXSVCContext::ApplyConnectStr(const TPLXConnectStrResult& r) {
    f_ClientError = r.f_ClientError;
    CliVersion = r.CliVersion;
    f_LastClientVersion = r.f_LastClientVersion;
    f_ClientType = r.f_ClientType;
    f_EMailANSI = r.f_EMailANSI;
    f_EMailSort = r.f_EMailSort;
    f_EMailUTF8 = r.f_EMailUTF8;
    f_EMailA2 = r.f_EMailA2;
    f_EMailUCS2 = r.f_EMailUCS2;
    f_PasswordANSI = r.f_PasswordANSI;
    f_PasswordUTF8 = r.f_PasswordUTF8;
    f_PasswordA2 = r.f_PasswordA2;
    f_PasswordUCS2 = r.f_PasswordUCS2;
    f_CallsignOpnameANSI = r.f_CallsignOpnameANSI;
    f_CallsignOpnameANSISort = r.f_CallsignOpnameANSISort;
    f_CallsignOpnameUTF8 = r.f_CallsignOpnameUTF8;
    f_CallsignOpnameA2 = r.f_CallsignOpnameA2;
    f_CallsignOpnameUCS2 = r.f_CallsignOpnameUCS2;
    f_BandChannelANSI = r.f_BandChannelANSI;
    f_BandChannelUTF8 = r.f_BandChannelUTF8;
    f_BandChannelA2 = r.f_BandChannelA2;
    f_BandChannelUCS2 = r.f_BandChannelUCS2;
    f_CityCityPartANSI = r.f_CityCityPartANSI;
    f_CityCityPartUTF8 = r.f_CityCityPartUTF8;
    f_CityCityPartA2 = r.f_CityCityPartA2;
    f_CityCityPartUCS2 = r.f_CityCityPartUCS2;
    f_CountryANSI = r.f_CountryANSI;
    f_CountryUTF8 = r.f_CountryUTF8;
    f_CountryA2 = r.f_CountryA2;
    f_CountryUCS2 = r.f_CountryUCS2;
    f_DescriptionANSI = r.f_DescriptionANSI;
    f_DescriptionUTF8 = r.f_DescriptionUTF8;
    f_DescriptionA2 = r.f_DescriptionA2;
    f_DescriptionUCS2 = r.f_DescriptionUCS2;
    f_WishedNetworkA = r.f_WishedNetworkA;
    f_WishedNetworkUTF8 = r.f_WishedNetworkUTF8;
    f_WishedNetworkA2 = r.f_WishedNetworkA2;
    f_WishedNetworkUCS2 = r.f_WishedNetworkUCS2;
    f_ProtocolFlags = r.f_ProtocolFlags;
    f_RequestExtFlags = r.f_RequestExtFlags;
    f_AnswExtFlags = r.f_AnswExtFlags;
    f_CliUtf8 = r.f_CliUtf8;
    f_CliHashA = r.f_CliHashA;
    f_ManagerUKeyANSI = r.f_ManagerUKeyANSI;
    f_ManagerUKeyUTF8 = r.f_ManagerUKeyUTF8;
    std::uint32_t flags = f_CtxFlags.load();
    while (!f_CtxFlags.compare_exchange_weak(flags,
                                             (flags & ~csf_ConnectStringMask) | r.CtxFlagsSet)) {
    }
}

void TPLXSVCContext::M2_PLX_Process_ClientError() {
    const TPLXCtxServerInfo server =
        e_PLXService ? e_PLXService->CtxServerInfo() : TPLXCtxServerInfo{};
    const TPLXClientErrorAnswer verdict = PLXClientErrorAnswer(f_ClientError, server.DisableDUPL);
    DisconnectCauseW(verdict.Cause);
    PLXCountLogin(false, DisconnectCauseRL());
    PrepareHandshakeAnswer(false, verdict.Word);
    // A network refuses a client it already holds on the timer thread and
    // has marked it as ending: the service no longer counts such a context as
    // its own, so a queued answer would never be sent and the client would
    // wait for it until its time-out. The answer goes out from here instead;
    // the session's flush-and-close is safe from any thread.
    if ((f_CtxFlags.load() & ctxf_NotWork) != 0) {
        HandshakeError(f_FastC.View());
        return;
    }
    auto rec = MakeRecord(snc_HandshakeError);
    rec->nqr_DataS1.assign(f_FastC.View());
    Queue(std::move(rec));
}

void TPLXSVCContext::HandshakeError(std::string_view aAnswer) {
    vSendBytesFlushAndTerm(aAnswer);
}

void TPLXSVCContext::PrepareHandshakeAnswer(bool aPositive, std::string_view aAccessLevel) {
    TPLXHandshakeAnswerInput in;
    in.f_LastClientVersion = f_LastClientVersion;
    in.f_ActLikeServerVersion = f_ActLikeServerVersion;
    in.f_ProtocolFlags = f_ProtocolFlags;
    in.f_AnswExtFlags = f_AnswExtFlags;
    in.f_CliHashA = f_CliHashA;
    if (e_PLXService) {
        TPLXCtxServerInfo server = e_PLXService->CtxServerInfo();
        in.BackupServerAddr = std::move(server.BackupServerAddr);
        in.BackupServerPort = std::move(server.BackupServerPort);
        in.PresentServerAddr = std::move(server.PresentServerAddr);
        in.PresentServerPort = std::move(server.PresentServerPort);
        in.ServUptime = server.ServUptime;
    }
    if (f_Network && e_PLXService) {
        TPLXCtxNetworkInfo net = e_PLXService->NetworkInfo(f_Network);
        in.HasNetwork = true;
        in.NoticeActualANSI = std::move(net.NoticeActualANSI);
        in.NoticeActualUTF8 = std::move(net.NoticeActualUTF8);
        in.NetworkNameANSI = std::move(net.NameANSI);
        in.NetworkNameUTF8 = std::move(net.NameUTF8);
        in.SpeechLimitTime = net.SpeechLimitTime;
        in.ManagerMode = net.ManagerMode;
    }
    const std::string answer = aPositive ? plx::PrepareHandshakeAnswer(in, true, aAccessLevel)
                                         : plx::PrepareHandshakeAnswer(in, false, aAccessLevel);
    f_FastC.Clear();
    f_FastC.Append(answer);
}

void TPLXSVCContext::SendHandshakeAnswerOK() {
    PrepareHandshakeAnswer(true, PLXAccessLevelWord(CliPrivilege, f_ProtocolFlags));
    PLXCountLogin(true, fsdc_DisconnectWithoutAuth);
    vSendBytesAnswerOK(f_FastC.View());
}

void TPLXSVCContext::M2_PLX_NetQueueAttachNetwork() {
    QueueSimple(snc_AttachNetwork);
}

void TPLXSVCContext::M2_PLX_RebuildClientListNow() {
    QueueSimple(snc_RebuildClientListNow);
}

// --- records --------------------------------------------------------------------

std::unique_ptr<TPLXSVCNetQueueRecord>
TPLXSVCContext::MakeRecord(TPLXServNetworkCommand aCmd) const {
    auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
    rec->nqr_Cmd = aCmd;
    rec->nqr_Context = const_cast<TPLXSVCContext*>(this);
    rec->nqr_GlobalKey = f_GlobalKey;
    // A move changes f_Network on the timer thread while the worker serves.
    rec->nqr_ReceiverObj =
        std::atomic_ref<TPLXServNetwork*>(const_cast<TPLXSVCContext*>(this)->f_Network).load();
    return rec;
}

void TPLXSVCContext::Queue(std::unique_ptr<TPLXSVCNetQueueRecord> aRecord) {
    if (e_PLXService)
        e_PLXService->ServQueuePush(std::move(aRecord));
}

void TPLXSVCContext::QueueSimple(TPLXServNetworkCommand aCmd) {
    Queue(MakeRecord(aCmd));
}

bool TPLXSVCContext::Refuse(TPLXSVCDisconnectCause aCause, std::string aText) {
    f_CmdErr = std::move(aText);
    DisconnectCauseW(aCause);
    return false;
}

bool TPLXSVCContext::HasRight(std::uint32_t aRight, std::string_view aWord) {
    if (PrivilegeRights(CliPrivilege) & aRight)
        return true;
    return Refuse(fsdc_PrivilegeViolation,
                  "Client has no privilege for " + std::string(aWord) + " command");
}

bool TPLXSVCContext::IsNetworkOwner() {
    if ((f_CtxFlags.load() & ctxf_PrivilegeMask) == kPrivilegeOwnerBits)
        return true;
    return Refuse(fsdc_PrivilegeViolation, "Client is not a network owner");
}

// --- command dispatch -------------------------------------------------------------

bool TPLXSVCContext::M2_PLX_ProcessCommandLine(std::string_view aLine) {
    const auto starts = [&](std::string_view aWord) { return aLine.starts_with(aWord); };
    if (aLine == "P" || aLine == "-")
        return true;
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
    return Refuse(fsdc_ClientWrongCommand, std::string(aLine));
}

// --- talk floor and audio ---------------------------------------------------------

bool TPLXSVCContext::M2_PLX_Process_Tx_Request() {
    QueueSimple(snc_TxRequest);
    return true;
}

bool TPLXSVCContext::M2_PLX_Process_Rx_Request() {
    if (f_CtxFlags.load() & ctxf_NotAttached)
        return true;
    QueueSimple(snc_RxRequest);
    return true;
}

bool TPLXSVCContext::ProcessSoundFrame(TPLXServNetworkCommand aCmd, std::size_t aSize) {
    if (f_CtxFlags.load() & ctxf_NotAttached)
        return true;
    auto rec = MakeRecord(aCmd);
    rec->nqr_DataS1.assign(pSound.data(), std::min(aSize, pSound.size()));
    // A frame relayed by this worker reaches the listeners without waking the
    // timer thread; when the service cannot take it now, it waits its turn.
    if (e_PLXService && e_PLXService->ServRelayNow(rec))
        return true;
    Queue(std::move(rec));
    return true;
}

bool TPLXSVCContext::M2_PLX_Process_Sound_Frame_Long() {
    return ProcessSoundFrame(snc_TxSoundLong, kPLXSoundHeader + kPLXSoundLong);
}

bool TPLXSVCContext::M2_PLX_Process_Sound_Frame_Short() {
    return ProcessSoundFrame(snc_TxSoundShort, kPLXSoundHeader + kPLXSoundShort);
}

// --- messages and status ----------------------------------------------------------

std::string TPLXSVCContext::BuildMessage(char aMarker, std::string_view aText,
                                         bool aPrivate) const {
    std::string out(1, aMarker);
    out += '3';
    out += kCRLF;
    out += f_CliHashA;
    out += kCRLF;
    out += aText;
    out += kCRLF;
    out += aPrivate ? 'P' : 'A';
    out += kCRLF;
    return out;
}

bool TPLXSVCContext::M2_PLX_Process_Message_Base(std::string_view aLine) {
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
        TPLXServNetwork* netTo = e_PLXService ? e_PLXService->FindNetworkUTF8(network) : nullptr;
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
    const std::string_view emailUtf8 = f_CliUtf8 ? fields.Find("EAU").value_or("") : "";
    if (!IsSoundUtf8(emailUtf8))
        return Refuse(fsdc_ClientWrongCommand, invalid);
    auto rec = MakeRecord(aCmd);
    rec->nqr_DataS1.assign(*email);
    rec->nqr_DataS2.assign(emailUtf8);
    Queue(std::move(rec));
    return true;
}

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

// --- sending --------------------------------------------------------------------------

void TPLXSVCContext::SendKA() {
    vSendBytes(std::string_view("\0", 1));
}

void TPLXSVCContext::SendAbortTX() {
    SendKA();
}

void TPLXSVCContext::SendTXAPPROVAL() {
    if (CtxProtocol != PROTO_PLX)
        return;
    if (f_ProtocolFlags & pf_ShortTxApproval) {
        vSendBytes(std::string_view("\x01", 1));
        return;
    }
    f_TxApprovalV0_1.SI = f_PLXNetworkIndex;
    const char bytes[3] = {static_cast<char>(f_TxApprovalV0_1.Marker),
                           static_cast<char>(f_TxApprovalV0_1.SI >> 8),
                           static_cast<char>(f_TxApprovalV0_1.SI & 0xFF)};
    vSendBytes(std::string_view(bytes, sizeof(bytes)));
}

void TPLXSVCContext::PrepareNetChangeInfo(std::string& aBuffer) {
    aBuffer.clear();
    if (!f_Network || !e_PLXService)
        return;
    const TPLXCtxNetworkInfo net = e_PLXService->NetworkInfo(f_Network);
    const TPLXCtxServerInfo server = e_PLXService->CtxServerInfo();
    aBuffer += '\x90';
    PLXAppendTaggedElement(aBuffer, "AL", PLXAccessLevelWord(CliPrivilege, f_ProtocolFlags));
    if (f_AnswExtFlags != 0)
        PLXAppendTaggedElement(aBuffer, "SEF", std::to_string(f_AnswExtFlags));
    PLXAppendTaggedElement(aBuffer, "NT", (f_AnswExtFlags & ef_Utf8) ? net.NameUTF8 : net.NameANSI);
    PLXAppendTaggedElement(aBuffer, "ID", f_CliHashA);
    PLXAppendTaggedElement(aBuffer, "MT", net.NoticeActualANSI);
    if (f_CliUtf8 && !net.NoticeActualUTF8.empty())
        PLXAppendTaggedElement(aBuffer, "MTU", net.NoticeActualUTF8);
    if (net.SpeechLimitTime > 0)
        PLXAppendTaggedElement(aBuffer, "TT", std::to_string(net.SpeechLimitTime));
    aBuffer += "<EM>";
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
    switch (aPrivilege) {
    case clpr_NETOWNER:
    case clpr_SERVOWNER:
        return kPrivilegeOwnerBits | kListRightsOwner;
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
    f_PLXNetworkIndex = 0;
    CliDiffersWithBlocks = CliDiffersWithMutes = CliDiffersWithAdmins = CliDiffersWithRights =
        false;
    std::uint32_t flags = (f_CtxFlags.load() & kKeptOnAttributes) | kSetOnAttributes;
    f_AnswExtFlags &= kAnswExtKeptOnAttributes;

    bool adminDiffers = false;
    if (!aNet.ServerOwnerId.empty() && f_CliHashA == aNet.ServerOwnerId)
        CliPrivilege = clpr_SERVOWNER;
    else if (aLookups.IsNetworkOwner(*this))
        CliPrivilege = clpr_NETOWNER;
    else if (aLookups.FindAdmin(*this, adminDiffers))
        CliPrivilege = clpr_ADMIN;
    else
        CliPrivilege = clpr_USER;
    CliDiffersWithAdmins = CliPrivilege == clpr_ADMIN && adminDiffers;
    flags = (flags & ~(ctxf_PrivilegeMask | kListRightsMask)) | PrivilegeBitsOf(CliPrivilege);
    f_CtxFlags = flags;

    if (CliPrivilege == clpr_USER && aLookups.IsBlocked(*this)) {
        DisconnectCauseW(fsdc_ServerAdminBlock);
        return f_ClientError = cet_BLOCK;
    }
    const bool ownerLike = CliPrivilege == clpr_NETOWNER || CliPrivilege == clpr_SERVOWNER;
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

    if ((f_RequestExtFlags & ef_ShortFrames) && aNet.AllowShortFrames) {
        flags |= ctxf_ShortFrames;
        f_AnswExtFlags |= ef_ShortFrames;
    }
    if ((f_RequestExtFlags & ef_TempMuteBlock) && aNet.TempMuteBlockEnabled &&
        CliPrivilege != clpr_USER)
        f_AnswExtFlags |= ef_TempMuteBlock;
    if (f_RequestExtFlags & ef_NetChangeInfo)
        f_AnswExtFlags |= ef_NetChangeInfo;
    if ((f_RequestExtFlags & ef_MoveClient) &&
        (ownerLike || (CliPrivilege == clpr_ADMIN && aNet.AdminsMayMoveClients)))
        f_AnswExtFlags |= ef_MoveClient;
    f_CtxFlags = flags;

    f_Sysman_ConnectStrV0.clear();
    if (aNet.UsesSystemManagers) {
        std::string& cc = f_Sysman_ConnectStrV0;
        cc = "CC:";
        PLXAppendTaggedElement(cc, "EA", f_EMailANSI);
        PLXAppendTaggedElement(cc, "PW", f_PasswordANSI);
        PLXAppendTaggedElement(cc, "ON", f_CallsignOpnameANSI);
        PLXAppendTaggedElement(cc, "CL", std::to_string(static_cast<int>(f_ClientType)));
        PLXAppendTaggedElement(cc, "BC", f_BandChannelANSI);
        PLXAppendTaggedElement(cc, "NN", f_CountryANSI);
        PLXAppendTaggedElement(cc, "CT", f_CityCityPartANSI);
        PLXAppendTaggedElement(cc, "DS", f_DescriptionANSI);
        PLXAppendTaggedElement(cc, "NT", aNet.NetworkNameANSI);
    }
    OffsetInClientsListV0 = OffsetInClientsListV1FU = -1;
    pNetworkClientsListV0 = pNetworkClientsListV1FU = pNetworkClientsListV1DU = nullptr;
    RebuildClientListItems();
    return f_ClientError = cet_OK;
}

bool TPLXSVCContext::CheckApproved(TPLXSystemManagerMode aManagerMode,
                                   std::uint32_t aEffManagerMask,
                                   TClientErrorType& rErrorByManagers) const {
    if (aManagerMode == smm_Standalone)
        throw std::runtime_error("Manager mode must not be STANDALONE");
    bool seen[6] = {};
    for (std::size_t i = 0; i < CliManagersInfo.size(); ++i) {
        if (!(aEffManagerMask & (1u << i)))
            continue;
        if (CliManagersInfo[i].cmi_Approved)
            return true;
        if (CliManagersInfo[i].cmi_ManagerAnswer < std::size(seen))
            seen[CliManagersInfo[i].cmi_ManagerAnswer] = true;
    }
    rErrorByManagers = cet_NONE;
    for (TClientErrorType answer : {cet_DUPL, cet_WRONG, cet_BLOCK, cet_ERROR}) {
        if (seen[answer]) {
            rErrorByManagers = answer;
            break;
        }
    }
    return false;
}

void TPLXSVCContext::ClearTheManagerInfo(int aManagerIndex) {
    if (aManagerIndex < 0 || aManagerIndex >= kPLXManagerCount)
        return;
    CliManagersInfo[static_cast<std::size_t>(aManagerIndex)] = TPLXSVCContextManagerInfo{};
}

void TPLXSVCContext::ClearAllManagersInfo() {
    for (int i = 0; i < kPLXManagerCount; ++i)
        ClearTheManagerInfo(i);
    CliManagersAnswerCount = 0;
}

void TPLXSVCContext::RebuildClientListItems() {
    TPLXClientListFields ansi;
    ansi.clf_Flags = f_CtxFlags.load();
    ansi.clf_Country = f_CountryANSI;
    ansi.clf_City = f_CityCityPartANSI;
    ansi.clf_BandChannel = f_BandChannelANSI;
    ansi.clf_CallsignOpname = f_CallsignOpnameANSI;
    ansi.clf_ClientId = f_CliHashA;
    ansi.clf_Description = f_DescriptionANSI;
    f_ClientListItemV0 = PLXClientListItemV0(ansi);
    f_ClientListItemV1A = PLXClientListItemV1(PLXClientListStatusV1A(ansi.clf_Flags), ansi);
    if (!f_CliUtf8) {
        f_ClientListItemV1U = f_ClientListItemV1A;
        return;
    }
    TPLXClientListFields utf8 = ansi;
    utf8.clf_Country = f_CountryUTF8;
    utf8.clf_City = f_CityCityPartUTF8;
    utf8.clf_BandChannel = f_BandChannelUTF8;
    utf8.clf_CallsignOpname = f_CallsignOpnameUTF8;
    utf8.clf_Description = f_DescriptionUTF8;
    f_ClientListItemV1U = PLXClientListItemV1(PLXClientListStatusV1U(utf8.clf_Flags), utf8);
}

// --- status setters -------------------------------------------------------------------

void TPLXSVCContext::ShownDataChanged() {
    f_CtxFlags.fetch_or(ctxf_ListChanged);
    ++f_ModifyCounter;
    RefreshStatusInfo();
}

bool TPLXSVCContext::SetMuted(bool aMuted, bool aMuteProtectedAllowed) {
    const std::uint32_t flags = f_CtxFlags.load();
    if (static_cast<bool>(flags & ctxf_Muted) == aMuted)
        return false;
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
    const std::uint32_t status = static_cast<std::uint32_t>(aVisSt) & ctxf_VisibleStatusMask;
    std::uint32_t flags = f_CtxFlags.load();
    if ((flags & ctxf_VisibleStatusMask) == status)
        return false;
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
        if ((flags & ctxf_ListenOnly) || (flags & ctxf_Protected))
            return false;
        f_CtxFlags.fetch_or(ctxf_ListenOnly);
    }
    ShownDataChanged();
    return true;
}

void TPLXSVCContext::SetFlagsTalkEnable(bool aTalkEnable) {
    if (aTalkEnable)
        f_CtxFlags.fetch_and(~ctxf_ListenOnly);
    else
        f_CtxFlags.fetch_or(ctxf_ListenOnly);
}

} // namespace plx
