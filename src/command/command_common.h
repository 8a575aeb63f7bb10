// The byte format shared by both ends of the command channel: hex bytes,
// counted numbers and counted fields, the answer codes with their printed
// texts and wire lines, the classification of a received answer line and the
// uptime text.
//
// Pure functions and plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plx {

// The outcome of one channel command as both ends see it; the numeric value
// is fixed. Codes 1, 2, 4 and 11 describe what the control tool observed and
// are never sent by the daemon.
enum TPLXChannelCommandAnswer : std::uint8_t {
    fsca_OK = 0,
    fsca_NoAnswer = 1,
    fsca_Unknown = 2,
    fsca_NoNetwork = 3,
    fsca_InvalidParameter = 4,
    fsca_NotSupported = 5,
    fsca_NoClientOnline = 6,
    fsca_Fake = 7,
    fsca_Denied = 8,
    fsca_Busy = 9,
    fsca_NotConnectedToServer = 10,
    fsca_AnswerTimeout = 11,
    fsca_NotAdmin = 12,
    fsca_NotOwner = 13,
    fsca_NoListMode = 14,
    fsca_OperationError = 15,
};
inline constexpr int kChannelAnswerCount = 16;

// The text the control tool prints for a code ("OK", "Wrong network", ...);
// "Unknown answer" for a value outside the table.
std::string_view ChannelAnswerText(int aCode);
// The answer word without CR LF ("+OK", "-NONET", ...); empty for the codes
// the daemon never sends.
std::string_view ChannelAnswerWord(int aCode);
// The answer word with CR LF, as the daemon writes it; empty as above.
std::string ChannelAnswerLine(int aCode);

// A single answer line (without its line end): nothing or empty is
// fsca_NoAnswer, a "+" line fsca_OK, an answer word its code, anything else
// fsca_Unknown. Trailing white space is ignored.
TPLXChannelCommandAnswer ClassifySingleAnswer(std::string_view aLine);

// The first line of a list answer: "+" and a decimal count gives fsca_OK and
// the count; a "-" line is classified as a single answer; anything else is
// fsca_Unknown.
TPLXChannelCommandAnswer ClassifyListFirstLine(std::string_view aLine, std::uint32_t& aCount);

// The exit code of the control tool for an answer code (0 for fsca_OK).
int ChannelAnswerExitCode(int aCode);
// The exit code of a failure without an answer (a socket error).
inline constexpr int kChannelSocketErrorExitCode = 16;

// --- writing ----------------------------------------------------------------

// Appends a counted number: two hex digits below 128, else "8n" and n bytes,
// most significant first. A negative value is written as 0.
void ChannelPutNumber(std::string& aOut, std::int64_t aValue);
// Appends a counted field: the counted length, then the raw bytes.
void ChannelPutField(std::string& aOut, std::string_view aBytes);
// A counted field on its own.
std::string ChannelField(std::string_view aBytes);

// --- reading ----------------------------------------------------------------

// Reads counted numbers and fields from the front of a byte span. A failed
// read leaves the reader where it was and returns nothing.
class TChannelFieldReader {
public:
    explicit TChannelFieldReader(std::string_view aBytes) : f_Rest(aBytes) {}
    std::optional<std::uint32_t> ReadNumber();
    // A counted field whose length does not exceed what remains.
    std::optional<std::string_view> ReadField();
    std::string_view Rest() const { return f_Rest; }
    bool AtEnd() const { return f_Rest.empty(); }

private:
    std::string_view f_Rest;
};

// True when the bytes are empty or valid UTF-8 that re-encodes to the same
// length.
bool ChannelTextValid(std::string_view aBytes);

// Unsigned decimal text without sign or blanks; nothing for anything else or
// a value above 4294967295.
std::optional<std::uint32_t> ChannelParseDecimal(std::string_view aText);

// The text without the bytes of value 32 and below at both ends.
std::string_view ChannelTrimBlanks(std::string_view aText);

// "1d01h01m01s": the leading non-zero unit plain, every later unit with two
// digits; "0s" for 0.
std::string ChannelUptimeText(std::uint32_t aSeconds);

} // namespace plx
