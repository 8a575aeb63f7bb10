// Command lines of the command channel (see channel_commands.h).
#include "command/channel_commands.h"

#include "command/command_common.h"
#include "foundation/ansi_unicode_converter.h"
#include "protocol/client_id.h"

namespace plx {

namespace {

using TParse = std::optional<TChannelCommand>;

// Any byte below 32 other than TAB (9) rejects the line, and the check runs before trimming. An
// embedded CR or NUL makes ParseChannelLine return nothing, while a TAB passes and is removed
// later only if it stands at either end.
bool HasControlBytes(std::string_view aLine) {
    for (char c : aLine) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 32 && b != 9)
            return true;
    }
    return false;
}

// Reads the fields of one command; every read also checks the text is valid
// UTF-8. A failed read makes the whole parse fail.
class TFields {
public:
    // Every accessor consumes from the front of the reader, so the order of calls in ParseFields
    // must be the order of the fields on the line.
    explicit TFields(std::string_view aRest) : f_Reader(aRest) {}

    // A field is taken only when the counted read succeeds and its bytes pass ChannelTextValid;
    // aOut is left unchanged on either failure.
    bool Text(std::string& aOut) {
        const std::optional<std::string_view> field = f_Reader.ReadField();
        if (!field || !ChannelTextValid(*field))
            return false;
        aOut.assign(*field);
        return true;
    }
    bool NonEmptyText(std::string& aOut) { return Text(aOut) && !aOut.empty(); }
    // The checks run left to right, so IsValidClientId never sees an empty or invalid-UTF-8
    // string.
    bool ClientId(std::string& aOut) { return NonEmptyText(aOut) && IsValidClientId(aOut); }
    // A decimal field within [aMin, aMax]; an empty field is 0 when allowed.
    bool Decimal(std::uint32_t& aOut, std::uint32_t aMin, std::uint32_t aMax, bool aEmptyIsZero) {
        // The number travels as decimal text inside a counted field. For the log level, text "6"
        // gives 6 and "7" fails the [0, 6] range. An empty field writes 0 but succeeds only when
        // aEmptyIsZero is set.
        std::string text;
        if (!Text(text))
            return false;
        if (text.empty()) {
            aOut = 0;
            return aEmptyIsZero;
        }
        const std::optional<std::uint32_t> v = ChannelParseDecimal(text);
        if (!v || *v < aMin || *v > aMax)
            return false;
        aOut = *v;
        return true;
    }
    // Reads a counted number straight from the line rather than decimal text inside a field; only
    // the move time uses it.
    bool Number(std::uint32_t& aOut) {
        const std::optional<std::uint32_t> v = f_Reader.ReadNumber();
        if (!v)
            return false;
        aOut = *v;
        return true;
    }
    // The one trailing character, which must be one of aAllowed.
    bool Flag(std::int32_t& aAction, std::string_view aAllowed) {
        // Exactly one byte may remain, so the flag is the last character of the line. '1' gives 1
        // and '0' gives 0; any other allowed character (the '?' of the mode words) gives -1, a
        // query.
        const std::string_view rest = f_Reader.Rest();
        if (rest.size() != 1 || aAllowed.find(rest[0]) == std::string_view::npos)
            return false;
        aAction = rest[0] == '1' ? 1 : rest[0] == '0' ? 0 : -1;
        // Every caller of Flag ends its chain with it, so emptying the reader here marks the whole
        // line as consumed.
        f_Reader = TChannelFieldReader({});
        return true;
    }
    bool End() const { return f_Reader.AtEnd(); }
    std::string_view Rest() const { return f_Reader.Rest(); }

private:
    TChannelFieldReader f_Reader;
};

// "00" and nothing else: the empty field of a command without parameters.
bool EmptyField(std::string_view aRest) {
    // A command without parameters must carry exactly the empty field; a missing field or anything
    // after it rejects the line.
    return aRest == "00";
}

// Two decimal digits "00" to aMax.
bool TwoDigitMode(std::string_view aRest, std::uint32_t aMax, std::uint32_t& aOut) {
    // Works on the raw remainder, not on a counted field. "03" gives 3 and passes when aMax is 3.
    // "04" is written to aOut but then fails the aMax check. "13" and "3" fail the shape check.
    if (aRest.size() != 2 || aRest[0] != '0' || aRest[1] < '0' || aRest[1] > '9')
        return false;
    aOut = static_cast<std::uint32_t>(aRest[1] - '0');
    return aOut <= aMax;
}

// The line order is network, then an optional decimal time (empty gives 0, any 32-bit value is
// accepted), then the client ID stored in cc_Text, then a trailing '1' or '0'.
bool ParseMuteBlock(TFields& f, TChannelCommand& c) {
    return f.NonEmptyText(c.cc_Network) && f.Decimal(c.cc_Number, 0, 0xFFFFFFFFu, true) &&
           f.ClientId(c.cc_Text) && f.Flag(c.cc_Action, "10");
}

// Fields are read in the order client ID, source network into cc_Network, target network into
// cc_Text2. A move whose source and target are equal is rejected.
bool ParseMove(TFields& f, TChannelCommand& c) {
    if (!f.ClientId(c.cc_Text) || !f.NonEmptyText(c.cc_Network) || !f.NonEmptyText(c.cc_Text2))
        return false;
    if (c.cc_Network == c.cc_Text2)
        return false;
    // The time is optional: read only when a counted number can follow.
    if (f.Rest().size() >= 2 && !f.Number(c.cc_Number))
        return false;
    // If one stray byte follows the networks, the time read is skipped and End fails here. When no
    // time is given, cc_Number keeps its default of 0.
    return f.End();
}

// Three shapes are accepted, as the encoder produces them: both fields empty, network only, or
// network plus a valid client ID. A client ID without a network is rejected.
bool ParseDisconnect(TFields& f, TChannelCommand& c) {
    if (!f.Text(c.cc_Network) || !f.Text(c.cc_Text) || !f.End())
        return false;
    if (c.cc_Text.empty())
        return true;
    return !c.cc_Network.empty() && IsValidClientId(c.cc_Text);
}

// Each case both checks the remainder and fills c. A partly filled c may remain after a false
// return, but ParseChannelLine then discards it. chw_NoOperation accepts any remainder without
// reading it.
bool ParseFields(TChannelWord aWord, std::string_view aRest, TChannelCommand& c) {
    TFields f(aRest);
    switch (aWord) {
    case chw_ManagerPasswordByIndex:
        return f.Decimal(c.cc_Number, 0, 2, false) && f.Text(c.cc_Text) && f.End();
    case chw_ManagerPasswordByAddress:
        return f.NonEmptyText(c.cc_Text) && f.NonEmptyText(c.cc_Text2) && f.End();
    case chw_RereadAdmins:
    case chw_RereadMutes:
    case chw_RereadBlocks:
    case chw_RereadRights:
    case chw_RereadModes:
    case chw_RereadNotices:
        return f.Text(c.cc_Text) && f.End();
    case chw_NoOperation:
        return true;
    case chw_RereadAll:
    case chw_Stop:
    case chw_ReopenLog:
    case chw_Threads:
    case chw_FlushData:
    case chw_Uptime:
    case chw_Pid:
        return EmptyField(aRest);
    case chw_List:
        // "00" alone selects the whole server; otherwise the remainder must be exactly one
        // non-empty network field.
        c.cc_WholeServer = EmptyField(aRest);
        return c.cc_WholeServer || (f.NonEmptyText(c.cc_Network) && f.End());
    case chw_Mute:
    case chw_Block:
        return ParseMuteBlock(f, c);
    case chw_Admin:
        return f.NonEmptyText(c.cc_Network) && f.ClientId(c.cc_Text) && f.Flag(c.cc_Action, "10");
    case chw_Right:
    case chw_RightMark:
        return f.NonEmptyText(c.cc_Network) && f.NonEmptyText(c.cc_Text) &&
               f.Flag(c.cc_Action, "10");
    case chw_NoticeSet:
        return f.NonEmptyText(c.cc_Network) && f.NonEmptyText(c.cc_Text) && f.End();
    case chw_NoticeClear:
        return f.NonEmptyText(c.cc_Network) && f.End();
    case chw_ConnectListedOnly:
    case chw_TalkMarkedOnly:
        return f.NonEmptyText(c.cc_Network) && f.Flag(c.cc_Action, "10?");
    case chw_ServerManagerMode:
        return TwoDigitMode(aRest, 3, c.cc_Number);
    case chw_NetworkManagerMode:
        // The mode digits follow the network field as raw characters, not as a counted field, so
        // they are checked on whatever the reader leaves.
        return f.NonEmptyText(c.cc_Network) && TwoDigitMode(f.Rest(), 3, c.cc_Number);
    case chw_MoveClient:
        return ParseMove(f, c);
    case chw_Disconnect:
        return ParseDisconnect(f, c);
    case chw_LogText:
        return aRest.size() >= 2 && f.Text(c.cc_Text) && f.End();
    case chw_DisconnectManagerIdx:
        return aRest.size() == 2 && aRest[0] == '0' && TwoDigitMode(aRest, 2, c.cc_Number);
    case chw_DisconnectManagerAddrPort:
        // The port must be within 1 to 65535; an empty field is refused because aEmptyIsZero is
        // false here.
        return f.NonEmptyText(c.cc_Text) && f.Decimal(c.cc_Number, 1, 65535, false) && f.End();
    case chw_LogLevel:
        return f.Decimal(c.cc_Number, 0, 6, false) && f.End();
    }
    return false;
}

bool KnownWord(char aWord) {
    // Must hold the same characters as the TChannelWord values. A character missing here is
    // rejected before ParseFields, and a word missing from the switch is rejected there.
    constexpr std::string_view kWords = "123456789ABCDEFGHIJKLMNOPQRSTWXYZb";
    return kWords.find(aWord) != std::string_view::npos;
}

// Builds the "00", word, ":" prefix that ParseChannelLine checks at offsets 0 to 3.
std::string Line(TChannelWord aWord) {
    std::string line = "00";
    line += static_cast<char>(aWord);
    line += ':';
    return line;
}

std::string End(std::string aLine) {
    aLine += "\r\n";
    return aLine;
}

// Produces decimal text inside a counted field, the form TFields::Decimal reads back; port 8080
// becomes a field holding "8080".
std::string Decimal(std::int64_t aValue) {
    return ChannelField(std::to_string(aValue));
}

// The first aMax characters of a UTF-8 text (a text that is not valid UTF-8
// is cut by bytes).
std::string CutUtf8(std::string_view aText, std::size_t aMax) {
    // Counts characters, not UTF-16 units: a high surrogate followed by another unit advances end
    // by 2 but chars by 1. With aMax 2, "aé" plus an emoji keeps "aé". An empty conversion (empty
    // or invalid input) falls back to a byte cut.
    const std::u16string text = Utf8ToUnicode(aText);
    if (text.empty())
        return std::string(aText.substr(0, aMax));
    std::size_t chars = 0;
    std::size_t end = 0;
    while (end < text.size() && chars < aMax) {
        const bool pair = text[end] >= 0xD800 && text[end] <= 0xDBFF && end + 1 < text.size();
        end += pair ? 2 : 1;
        ++chars;
    }
    return UnicodeToUtf8(std::u16string_view(text).substr(0, end));
}

} // namespace

// The control-byte check sees the untrimmed line, so trimming can only remove spaces and TABs. At
// least 6 bytes are needed: "00", the word, ':' and two bytes. "00A:00" passes, while "00A:" is
// too short even though NoOperation reads no fields.
std::optional<TChannelCommand> ParseChannelLine(std::string_view aLine) {
    if (HasControlBytes(aLine))
        return std::nullopt;
    aLine = ChannelTrimBlanks(aLine);
    if (aLine.size() < 6 || aLine[0] != '0' || aLine[1] != '0' || aLine[3] != ':' ||
        !KnownWord(aLine[2]))
        return std::nullopt;
    TChannelCommand c;
    c.cc_Word = static_cast<TChannelWord>(aLine[2]);
    if (!ParseFields(c.cc_Word, aLine.substr(4), c))
        return std::nullopt;
    return c;
}

// --- encoders -------------------------------------------------------------------

std::string ChannelLineNoParams(TChannelWord aWord) {
    // Every parameterless line carries the empty field "00", the only remainder EmptyField
    // accepts.
    return End(Line(aWord) + "00");
}

std::string ChannelLineManagerPasswordByIndex(int aIndex, std::string_view aPassword) {
    return End(Line(chw_ManagerPasswordByIndex) + Decimal(aIndex) + ChannelField(aPassword));
}

std::string ChannelLineManagerPasswordByAddress(std::string_view aAddress,
                                                std::string_view aPassword) {
    return End(Line(chw_ManagerPasswordByAddress) + ChannelField(aAddress) +
               ChannelField(aPassword));
}

std::string ChannelLineReread(TChannelWord aWord, std::string_view aFile) {
    return End(Line(aWord) + ChannelField(aFile));
}

std::string ChannelLineListNetwork(std::string_view aNetwork) {
    return End(Line(chw_List) + ChannelField(aNetwork));
}

std::string ChannelLineMuteBlock(TChannelWord aWord, std::string_view aNetwork,
                                 std::int64_t aTimeSeconds, std::string_view aClientId, bool aAdd) {
    // A time of 0 or less becomes the empty field, which ParseMuteBlock reads back as 0.
    const std::string time = aTimeSeconds > 0 ? std::to_string(aTimeSeconds) : std::string();
    return End(Line(aWord) + ChannelField(aNetwork) + ChannelField(time) + ChannelField(aClientId) +
               (aAdd ? "1" : "0"));
}

std::string ChannelLineNetworkTextFlag(TChannelWord aWord, std::string_view aNetwork,
                                       std::string_view aText, bool aSet) {
    return End(Line(aWord) + ChannelField(aNetwork) + ChannelField(aText) + (aSet ? "1" : "0"));
}

std::string ChannelLineNoticeSet(std::string_view aNetwork, std::string_view aNotice) {
    return End(Line(chw_NoticeSet) + ChannelField(aNetwork) + ChannelField(aNotice));
}

std::string ChannelLineNoticeClear(std::string_view aNetwork) {
    return End(Line(chw_NoticeClear) + ChannelField(aNetwork));
}

std::string ChannelLineNetworkMode(TChannelWord aWord, std::string_view aNetwork, char aFlag) {
    // aFlag is appended raw as the last byte, where TFields::Flag accepts only '1', '0' or '?' for
    // these words.
    return End(Line(aWord) + ChannelField(aNetwork) + aFlag);
}

std::string ChannelLineServerManagerMode(int aMode) {
    // Writes "0" plus the decimal mode, the form TwoDigitMode reads back. Modes 0 to 3 give "00"
    // to "03".
    return End(Line(chw_ServerManagerMode) + "0" + std::to_string(aMode));
}

std::string ChannelLineNetworkManagerMode(std::string_view aNetwork, int aMode) {
    return End(Line(chw_NetworkManagerMode) + ChannelField(aNetwork) + "0" + std::to_string(aMode));
}

std::string ChannelLineMoveClient(std::string_view aClientId, std::string_view aFrom,
                                  std::string_view aTo, std::int64_t aTimeSeconds) {
    std::string line =
        Line(chw_MoveClient) + ChannelField(aClientId) + ChannelField(aFrom) + ChannelField(aTo);
    // The time is a counted number clamped by ChannelPutNumber. Even a time of 0 writes two bytes,
    // so ParseMove always reads a time from these lines.
    ChannelPutNumber(line, aTimeSeconds);
    return End(std::move(line));
}

std::string ChannelLineDisconnect(std::string_view aNetwork, std::string_view aClientId) {
    return End(Line(chw_Disconnect) + ChannelField(aNetwork) + ChannelField(aClientId));
}

std::string ChannelLineLogText(std::string_view aTextUTF8) {
    // The text is cut before encoding, so the counted length describes the cut bytes.
    return End(Line(chw_LogText) + ChannelField(CutUtf8(aTextUTF8, kChannelLogTextMaxChars)));
}

std::string ChannelLineDisconnectManagerIdx(int aIndex) {
    return End(Line(chw_DisconnectManagerIdx) + "0" + std::to_string(aIndex));
}

std::string ChannelLineDisconnectManagerAddrPort(std::string_view aAddress, int aPort) {
    return End(Line(chw_DisconnectManagerAddrPort) + ChannelField(aAddress) + Decimal(aPort));
}

std::string ChannelLineLogLevel(int aLevel) {
    return End(Line(chw_LogLevel) + Decimal(aLevel));
}

} // namespace plx
