// The command channel's byte format (see command_common.h).
#include "command/command_common.h"

#include <algorithm>
#include <array>

#include "foundation/ansi_unicode_converter.h"
#include "protocol/client_lists.h"
#include "protocol/tagged_fields.h"

namespace plx {

namespace {

// Holds one row per answer code, indexed by the code's numeric value. Word is empty for the codes
// the daemon never sends, and ExitCode is the control tool's exit code for that answer.
struct TAnswerRow {
    std::string_view Text;
    std::string_view Word;
    int ExitCode;
};

// The rows must follow the values of TPLXChannelCommandAnswer in order, since every look-up
// indexes this table by code.
constexpr std::array<TAnswerRow, kChannelAnswerCount> kAnswers{{
    {"OK", "+OK", 0},
    {"No answer", "", 16},
    {"Unknown answer", "", 16},
    {"Wrong network", "-NONET", 16},
    {"Wrong parameter(s)", "", 16},
    {"Not supported", "-NOSUPPORT", 20},
    {"No client online", "-NOCLIENT", 16},
    {"Fake", "-FAKE", 16},
    {"Operation denied", "-DENIED", 18},
    {"Busy", "-BUSY", 21},
    {"Not connected", "-NOTCONNECTED", 19},
    {"Answer timed out", "", 16},
    {"Not admin", "-NOTADMIN", 18},
    {"Not owner", "-NOTOWNER", 18},
    {"No clients list mode", "-NOLIST", 20},
    {"Operation error", "-ERROR", 16},
}};

bool InTable(int aCode) {
    return aCode >= 0 && aCode < kChannelAnswerCount;
}

// Removes trailing bytes of value 32 and below, so a received "+OK\r" or "-BUSY " compares equal
// to its word.
std::string_view TrimRight(std::string_view aLine) {
    while (!aLine.empty() && static_cast<unsigned char>(aLine.back()) <= 32)
        aLine.remove_suffix(1);
    return aLine;
}

} // namespace

std::string_view ChannelAnswerText(int aCode) {
    // Any code outside the table, negative ones included, prints the text of fsca_Unknown.
    return InTable(aCode) ? kAnswers[static_cast<std::size_t>(aCode)].Text
                          : kAnswers[fsca_Unknown].Text;
}

std::string_view ChannelAnswerWord(int aCode) {
    return InTable(aCode) ? kAnswers[static_cast<std::size_t>(aCode)].Word : std::string_view{};
}

std::string ChannelAnswerLine(int aCode) {
    const std::string_view word = ChannelAnswerWord(aCode);
    // Returns an empty string, not a bare CR LF, for the codes without a wire word.
    if (word.empty())
        return {};
    return std::string(word) + "\r\n";
}

int ChannelAnswerExitCode(int aCode) {
    // A code outside the table exits like a socket error.
    return InTable(aCode) ? kAnswers[static_cast<std::size_t>(aCode)].ExitCode
                          : kChannelSocketErrorExitCode;
}

TPLXChannelCommandAnswer ClassifySingleAnswer(std::string_view aLine) {
    aLine = TrimRight(aLine);
    if (aLine.empty())
        return fsca_NoAnswer;
    // Any line starting with '+' counts as OK, not only "+OK".
    if (aLine.front() == '+')
        return fsca_OK;
    // Scans linearly and skips the empty words, so only words the daemon sends can match. The
    // match must be whole: "-BUSYX" gives fsca_Unknown.
    for (int code = 0; code < kChannelAnswerCount; ++code) {
        const std::string_view word = ChannelAnswerWord(code);
        if (!word.empty() && word == aLine)
            return static_cast<TPLXChannelCommandAnswer>(code);
    }
    return fsca_Unknown;
}

// aCount is reset first so it reads 0 after every result other than OK. "+12" gives fsca_OK and
// 12; "+" or "+1a" gives fsca_Unknown; "-NONET" gives fsca_NoNetwork.
TPLXChannelCommandAnswer ClassifyListFirstLine(std::string_view aLine, std::uint32_t& aCount) {
    aCount = 0;
    aLine = TrimRight(aLine);
    if (aLine.empty())
        return fsca_NoAnswer;
    if (aLine.front() == '-')
        return ClassifySingleAnswer(aLine);
    if (aLine.front() != '+')
        return fsca_Unknown;
    const std::optional<std::uint32_t> count = ChannelParseDecimal(aLine.substr(1));
    if (!count)
        return fsca_Unknown;
    aCount = *count;
    return fsca_OK;
}

// --- writing ------------------------------------------------------------------

void ChannelPutNumber(std::string& aOut, std::int64_t aValue) {
    // Values below 0 become 0 and values above 0xFFFFFFFF become 0xFFFFFFFF before the unsigned
    // cast, so the cast never wraps.
    aOut += PLXHexNum(static_cast<std::uint32_t>(std::clamp<std::int64_t>(aValue, 0, 0xFFFFFFFF)));
}

void ChannelPutField(std::string& aOut, std::string_view aBytes) {
    aOut += PLXHexLengthField(aBytes);
}

std::string ChannelField(std::string_view aBytes) {
    std::string out;
    ChannelPutField(out, aBytes);
    return out;
}

// --- reading ------------------------------------------------------------------

std::optional<std::uint32_t> TChannelFieldReader::ReadNumber() {
    std::size_t pos = 0;
    std::uint32_t value = 0;
    // pos is applied to f_Rest only after a successful read, so a failed read leaves the reader
    // where it was.
    if (!PLXReadHexLength(f_Rest, pos, value))
        return std::nullopt;
    f_Rest.remove_prefix(pos);
    return value;
}

std::optional<std::string_view> TChannelFieldReader::ReadField() {
    std::size_t pos = 0;
    std::string_view field;
    if (!PLXReadHexLengthField(f_Rest, pos, field))
        return std::nullopt;
    f_Rest.remove_prefix(pos);
    return field;
}

bool ChannelTextValid(std::string_view aBytes) {
    if (aBytes.empty())
        return true;
    const std::u16string text = Utf8ToUnicode(aBytes);
    // Checks by round trip: the conversion must yield something, and re-encoding must give the
    // same byte count.
    return !text.empty() && UnicodeToUtf8(text).size() == aBytes.size();
}

std::optional<std::uint32_t> ChannelParseDecimal(std::string_view aText) {
    // Input is capped at 10 digits, so the 64-bit accumulator cannot overflow. "9999999999" is
    // accumulated and then rejected by the range check.
    if (aText.empty() || aText.size() > 10)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : aText) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFu)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::string_view ChannelTrimBlanks(std::string_view aText) {
    while (!aText.empty() && static_cast<unsigned char>(aText.front()) <= 32)
        aText.remove_prefix(1);
    return TrimRight(aText);
}

std::string ChannelUptimeText(std::uint32_t aSeconds) {
    // 90061 seconds gives "1d01h01m01s", and 61 seconds skips the zero day and hour units to give
    // "1m01s". The seconds unit is always written, so 0 gives "0s".
    const std::array<std::uint32_t, 4> units{aSeconds / 86400, aSeconds / 3600 % 24,
                                             aSeconds / 60 % 60, aSeconds % 60};
    constexpr std::array<char, 4> letters{'d', 'h', 'm', 's'};
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const bool last = i + 1 == units.size();
        // Only leading zero units are skipped; once output has started, zeros are kept, so 86400
        // gives "1d00h00m00s".
        if (out.empty() && units[i] == 0 && !last)
            continue;
        std::string digits = std::to_string(units[i]);
        if (!out.empty() && digits.size() < 2)
            digits.insert(0, 1, '0');
        out += digits;
        out += letters[i];
    }
    return out;
}

} // namespace plx
