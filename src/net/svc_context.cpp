// The client context's state and log texts (see svc_context.h).
#include "net/svc_context.h"

#include "foundation/ansi_unicode_converter.h"

namespace plx {

namespace {

// Appends ` aName=`aValue`` when the value is not empty.
void AppendValue(std::string& aOut, std::string_view aName, std::string_view aValue) {
    // An empty value adds nothing, so fields the client never sent leave no trace in the log line.
    if (aValue.empty())
        return;
    aOut += aName;
    aOut += "=`";
    aOut += aValue;
    aOut += '`';
}

// The UTF-8 form when the client sent one, else the ANSI form as UTF-8.
std::string PreferUtf8(const std::string& aUtf8, const std::u16string& aAnsiA2) {
    // The UTF-8 form wins even when an ANSI form exists; e.g. an empty UTF-8 callsign with ANSI
    // u"K1" yields "K1" through UnicodeToUtf8.
    if (!aUtf8.empty())
        return aUtf8;
    return UnicodeToUtf8(aAnsiA2);
}

std::string_view ListFormatWord(std::uint32_t aFormat) {
    static constexpr std::string_view kWords[] = {"PLX", "NOLIST", "COUNT", "DIFF"};
    // Masking with 3 keeps the index inside the four words, so any input maps to one of them.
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
    // The tag kCtxTagClient marks this work context as a client context.
    CtxWrkTagInt = kCtxTagClient;
    // The session start is taken when the context is built, before any handshake.
    SessionStartTick = plxGetTick32();
}

TPLXSVCContext::~TPLXSVCContext() = default;

std::string TPLXSVCContext::NetworkLogName() const {
    // The network names itself once clients are attached to networks; a
    // context that never finished its handshake has none.
    return {};
}

std::string TPLXSVCContext::LogDescriptionValues() const {
    std::string out;
    AppendValue(out, " EMail", PreferUtf8(f_EMailUTF8, f_EMailA2));
    AppendValue(out, " Call", PreferUtf8(f_CallsignOpnameUTF8, f_CallsignOpnameA2));
    AppendValue(out, " Net", NetworkLogName());
    // Every manager slot is tried and empty ids are skipped, so the number keeps the slot index:
    // only slot 2 set gives " MID2=`id`".
    for (std::size_t i = 0; i < CliManagersInfo.size(); ++i)
        AppendValue(out, " MID" + std::to_string(i), CliManagersInfo[i].cmi_ManagerId);
    AppendValue(out, " SID", f_CliHashA);
    AppendValue(out, " City", PreferUtf8(f_CityCityPartUTF8, f_CityCityPartA2));
    AppendValue(out, " Band", PreferUtf8(f_BandChannelUTF8, f_BandChannelA2));
    AppendValue(out, " Descr", PreferUtf8(f_DescriptionUTF8, f_DescriptionA2));
    AppendValue(out, " Country", PreferUtf8(f_CountryUTF8, f_CountryA2));
    // A plain user gets no Priv word; any other privilege is named.
    if (CliPrivilege != clpr_USER) {
        out += " Priv=";
        out += PLXClientPrivilegeName(CliPrivilege);
    }
    // One acquire load gives a single snapshot of the bits, since other threads may set bits while
    // the line is built.
    const std::uint32_t flags = f_CtxFlags.load(std::memory_order_acquire);
    // The two list-format bits sit at bits 8 and 9; e.g. flags 0x200 gives (0x200 & 0x300) >> 8 =
    // 2, printed as "COUNT".
    const std::uint32_t listFormat = (flags & ctxf_ListFormatMask) >> 8;
    AppendFlagWord(out, flags & ctxf_ListenOnly, "ListenOnly");
    AppendFlagWord(out, flags & ctxf_Utf8, "UTF8");
    AppendFlagWord(out, flags & ctxf_SoundAck, "SoundAck");
    // Format 0 prints no ListFormat word, so "PLX" never appears.
    if (listFormat != 0) {
        out += " ListFormat=";
        out += ListFormatWord(listFormat);
    }
    AppendFlagWord(out, flags & ctxf_ShortFrames, "ShortFrames");
    AppendFlagWord(out, flags & ctxf_CompressList, "CompressList");
    AppendFlagWord(out, flags & ctxf_SpeakerInfo, "SpeakerInfo");
    // These words come from the extension flags granted in the handshake, not from the status
    // word.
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
    // The cause is read once, so the cause word and the wrong-command test below agree.
    const TPLXSVCDisconnectCause cause = DisconnectCauseRL();
    std::string out = f_ClientStringU;
    out += ' ';
    out += PLXDisconnectCauseName(cause);
    // The refused command is shown only when the cause is a wrong command.
    if (cause == fsdc_ClientWrongCommand)
        AppendValue(out, " WRONG_CMD", f_CmdErr);
    AppendValue(out, " ERROR_TEXT", InternalErrorText());
    out += LogDescriptionValues();
    return out;
}

std::string TPLXSVCContext::UndefinedDisconnectLogLine() const {
    std::string out = DisconnectLogLine();
    // Without a connect string the line ends with no ": " suffix.
    if (f_ClientHandshakeString.empty())
        return out;
    out += ": ";
    out += f_ClientHandshakeString;
    return out;
}

} // namespace plx
