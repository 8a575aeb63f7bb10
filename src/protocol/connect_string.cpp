// Connect-string parse, extension and protocol flags, and handshake answers.
#include "protocol/connect_string.h"

#include <array>
#include <limits>

#include "foundation/ansi_unicode_converter.h"
#include "foundation/classes.h"
#include "foundation/log_text.h"
#include "protocol/client_id.h"
#include "protocol/tagged_fields.h"

namespace plx {

namespace {

// Levels of the parse's messages.
constexpr std::int32_t kLevelError = 1;
constexpr std::int32_t kLevelUtf8Summary = 2;
constexpr std::int32_t kLevelDetail = 6;

// The band/channel texts that name a client type, and what an empty one means.
constexpr std::string_view kBandCrosslink = "Crosslink";
constexpr std::string_view kBandPCOnly = "PC Only";

// The shortest UTF-8 part worth reading: the type digit and one sub-field
// header (a code and two length digits).
constexpr std::size_t kUtf8PartMinLength = 4;
// Codes 0, 1, 2, 3 and 6 must all be present.
constexpr std::uint32_t kUtf8MandatoryCodes =
    (1u << 0) | (1u << 1) | (1u << 2) | (1u << 3) | (1u << 6);

// A decimal 32-bit signed number with an optional sign, nothing else.
bool ParseDecimalInt32(std::string_view aText, std::int32_t& rValue) {
    // Works in 64 bits against a sign-dependent limit: 2147483648 for negatives, 2147483647
    // otherwise. "-2147483648" is accepted and "2147483648" is refused. Checking after each digit
    // keeps value*10+9 inside 64 bits.
    bool negative = false;
    if (!aText.empty() && (aText.front() == '+' || aText.front() == '-')) {
        negative = aText.front() == '-';
        aText.remove_prefix(1);
    }
    // A sign with no digits ("+" or "-") is refused, as is an empty text.
    if (aText.empty())
        return false;
    const std::int64_t limit =
        negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                 : std::numeric_limits<std::int32_t>::max();
    std::int64_t value = 0;
    for (const char c : aText) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
        if (value > limit)
            return false;
    }
    rValue = static_cast<std::int32_t>(negative ? -value : value);
    return true;
}

// The most significant bit comes first. For example, 10 gives 28 zeros followed by "1010".
std::string Binary32(std::uint32_t aValue) {
    std::string out(32, '0');
    for (int i = 0; i < 32; ++i) {
        if (aValue & (1u << (31 - i)))
            out[i] = '1';
    }
    return out;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        // Only ASCII letters are folded. Other bytes must match exactly.
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Characters (code points) of a UTF-16 text; a surrogate pair counts once.
std::size_t CountCharacters(std::u16string_view aText) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < aText.size(); ++i) {
        // A low surrogate counts only when it directly follows a high one. Unpaired surrogates
        // each count as one character.
        if (IsLowSurrogate(aText[i]) && i > 0 && IsHighSurrogate(aText[i - 1]))
            continue;
        ++count;
    }
    return count;
}

// The first aLimit characters of a UTF-16 text, never splitting a pair.
std::u16string CutCharacters(std::u16string_view aText, std::size_t aLimit) {
    std::size_t units = 0;
    for (std::size_t chars = 0; chars < aLimit && units < aText.size(); ++chars) {
        // A trailing high surrogate without its partner is taken as one unit.
        const bool pair = IsHighSurrogate(aText[units]) && units + 1 < aText.size() &&
                          IsLowSurrogate(aText[units + 1]);
        units += pair ? 2 : 1;
    }
    return std::u16string(aText.substr(0, units));
}

// A UTF-8 value is valid when it decodes and re-encodes to as many bytes.
bool DecodeUtf8Value(std::string_view aBytes, std::u16string& rText) {
    if (aBytes.empty()) {
        rText.clear();
        return true;
    }
    rText = Utf8ToUnicode(aBytes);
    // A non-empty input that converts to an empty text is refused. So is one whose re-encoding has
    // a different byte count.
    return !rText.empty() && UnicodeToUtf8(rText).size() == aBytes.size();
}

// One sub-field of the UTF-8 part: its code, character limit, whether it is
// mandatory, the name its check failure is logged with, and where it goes.
struct TUtf8FieldRule {
    char Code;
    std::size_t Limit;
    std::string_view CheckName;
    // These pointers to members let one rule write both forms of its field into the result.
    std::u16string TPLXConnectStrResult::*Ucs2;
    std::string TPLXConnectStrResult::*Utf8;
};

using R = TPLXConnectStrResult;
const std::array<TUtf8FieldRule, 8> kUtf8Fields{{
    {'0', 64, "EMail", &R::EMailUCS2, &R::EMailUTF8},
    {'1', 100, "Password", &R::PasswordUCS2, &R::PasswordUTF8},
    {'2', 50, "CallsignOpname", &R::CallsignOpnameUCS2, &R::CallsignOpnameUTF8},
    {'3', 36, "BandChannel", &R::BandChannelUCS2, &R::BandChannelUTF8},
    {'4', 70, "Description field", &R::DescriptionUCS2, &R::DescriptionUTF8},
    {'5', 64, "Country field", &R::CountryUCS2, &R::CountryUTF8},
    {'6', 64, "CityCityPart", &R::CityCityPartUCS2, &R::CityCityPartUTF8},
    {'7', 32, "Network", &R::WishedNetworkUCS2, &R::WishedNetworkUTF8},
}};

// Linear search over the eight rules. It returns nullptr for any code outside '0' through '7'.
const TUtf8FieldRule* FindUtf8Field(char aCode) {
    for (const TUtf8FieldRule& rule : kUtf8Fields) {
        if (rule.Code == aCode)
            return &rule;
    }
    return nullptr;
}

// The required ANSI fields in the order they are checked, with the message
// of a missing one.
struct TRequiredField {
    std::string_view Tag;
    std::string_view Missing;
};
constexpr std::array<TRequiredField, 6> kRequiredFields{{
    {"VX", "No ANSI VX [ClientVersion] field"},
    {"EA", "No ANSI EA [EmailAddress] field"},
    {"PW", "No ANSI PW [Password] field"},
    {"ON", "No ANSI ON [CallsignOpname] field"},
    {"BC", "No ANSI BC [BandChannel] field"},
    {"CT", "No ANSI CT [City - CityPart] field"},
}};

// Runs the steps of the parse in order; each step returns false when the
// parse stops there, with the verdict and cause it leaves.
class TConnectStrParser {
public:
    TConnectStrParser(const TPLXConnectStrServerInfo& aServer, TPLXConnectStrResult& rResult)
        : f_Server(aServer), f_R(rResult) {}

    // The order matters because each step sets the verdict that a later failure leaves behind.
    // Failures before ReadVersion keep cet_NONE, so the client is dropped. ReadVersion sets
    // cet_BLOCK. After ReadBandChannel, failures give cet_WRONG unless a step sets another
    // verdict. Only a run through every step reaches cet_OK.
    void Run(std::string_view aLine) {
        if (!Tokenise(aLine) || !RequireFields() || !ReadVersion())
            return;
        // Never fails. An empty BC becomes "PC Only".
        ReadBandChannel();
        if (!ReadEMail() || !ReadIdentity() || !ReadExtFlags() || !ReadUtf8Part())
            return;
        ApplyExtFlags();
        // Computed only after ReadEMail has stored EMailANSI.
        f_R.f_CliHashA = MakeClientIdFromEMail(f_R.EMailANSI);
        if (!ChooseNetwork() || !ApplyCountry())
            return;
        f_R.f_ClientError = cet_OK;
    }

private:
    // Drops any message whose level exceeds the server's LogClientLevel. With the default of 2,
    // the level-6 detail messages are never stored, while errors (1) and UTF-8 summaries (2) are.
    void Log(std::int32_t aLevel, bool aIsError, std::string aText) {
        if (aLevel > f_Server.LogClientLevel)
            return;
        f_R.LogLines.push_back({aLevel, aIsError, std::move(aText)});
    }

    // Always returns false, so that a step can end with "return Fail(...)". The verdict is left as
    // the step found it.
    bool Fail(std::int32_t aLevel, std::string aText) {
        Log(aLevel, true, std::move(aText));
        return false;
    }

    bool FailWithCause(TPLXSVCDisconnectCause aCause, std::int32_t aLevel, std::string aText) {
        f_R.Cause = aCause;
        return Fail(aLevel, std::move(aText));
    }

    // A failure in the UTF-8 part resets the verdict to cet_NONE. The client is then dropped
    // without an answer, whatever verdict the earlier steps had set.
    bool FailUtf8(std::int32_t aLevel, std::string aText) {
        f_R.f_ClientError = cet_NONE;
        return FailWithCause(fsdc_WrongUnicodePart, aLevel, std::move(aText));
    }

    // An absent tag and an empty value both give an empty view. Presence itself is checked only in
    // RequireFields.
    std::string_view Field(std::string_view aTag) const {
        return f_Fields.Find(aTag).value_or(std::string_view());
    }

    // Without a converter, each byte becomes the UTF-16 unit of the same value, 0 to 255. The cast
    // through unsigned char keeps bytes of 0x80 and above from turning negative.
    std::u16string ToUnicode(std::string_view aBytes) const {
        if (f_Server.e_Converter != nullptr)
            return f_Server.e_Converter->AnsiToUnicode(aBytes);
        std::u16string out;
        out.reserve(aBytes.size());
        for (const char c : aBytes)
            out += static_cast<char16_t>(static_cast<unsigned char>(c));
        return out;
    }

    void StoreAnsi(std::string_view aValue, std::size_t aLimit, std::string& rAnsi,
                   std::u16string& rA2) const {
        // The ANSI value is cut to aLimit bytes before it is converted, so the A2 form always
        // matches the stored, shortened bytes.
        rAnsi.assign(aValue.substr(0, aLimit));
        rA2 = ToUnicode(rAnsi);
    }

    // Holds only when the index lies within Networks, so -1 or a stale index counts as no default.
    bool HasDefaultNetwork() const {
        return f_Server.DefaultNetworkIndex >= 0 &&
               static_cast<std::size_t>(f_Server.DefaultNetworkIndex) < f_Server.Networks.size();
    }

    // 1. The elements; line ends of any kind at the end are not part of them.
    bool Tokenise(std::string_view aLine) {
        // Strips any run of trailing CR and LF bytes, so "...\r\n\r\n" loses all four.
        while (!aLine.empty() && (aLine.back() == '\n' || aLine.back() == '\r'))
            aLine.remove_suffix(1);
        switch (f_Fields.Parse(aLine)) {
        case tfr_OK:
            return true;
        case tfr_WrongCharacter:
            return FailWithCause(fsdc_InvalidCharacter, kLevelError,
                                 "Connect string contains wrong characters");
        // A format error is reported with the same cause and message as a line without fields.
        case tfr_NoFields:
        case tfr_FormatError:
            break;
        }
        return FailWithCause(fsdc_InvalidConnectString, kLevelError, "No fields on connect string");
    }

    // 2. The required fields, then country and network unless defaults exist.
    bool RequireFields() {
        // Only presence is checked here, in table order, so the first missing tag is the one
        // reported. Empty values are refused later, by ReadVersion, ReadEMail and ReadIdentity.
        for (const TRequiredField& field : kRequiredFields) {
            if (!f_Fields.Has(field.Tag))
                return FailWithCause(fsdc_InvalidConnectString, kLevelError,
                                     std::string(field.Missing));
        }
        // NN and NT may be left out only when the server can fill them in: NN needs a default
        // country, and NT needs a valid default network index.
        if (!f_Fields.Has("NN") && f_Server.DefaultCountryANSI.empty())
            return FailWithCause(fsdc_InvalidConnectString, kLevelError,
                                 "No ANSI NN [Country] field");
        if (!f_Fields.Has("NT") && !HasDefaultNetwork())
            return FailWithCause(fsdc_InvalidConnectString, kLevelError,
                                 "No ANSI NT [Network] field");
        return true;
    }

    // 3. The client version.
    bool ReadVersion() {
        // Set before the checks, so an empty or malformed VX refuses the client with BLOCK.
        f_R.f_ClientError = cet_BLOCK;
        const std::string_view vx = Field("VX");
        if (vx.empty())
            return Fail(kLevelError, "Empty ANSI VX [ClientVersion] field");
        std::int32_t version = 0;
        if (!ParseDecimalInt32(vx, version))
            return Fail(kLevelError, "Wrong value of ANSI VX [ClientVersion] field");
        f_R.CliVersion = version;
        // f_LastClientVersion also becomes the first line of the handshake answer.
        f_R.f_LastClientVersion = version;
        return true;
    }

    // 4. Band and channel, and the client type they give.
    void ReadBandChannel() {
        std::string_view bc = Field("BC");
        if (bc.empty())
            bc = kBandPCOnly;
        StoreAnsi(bc, kPLXBandChannelLimit, f_R.BandChannelANSI, f_R.BandChannelA2);
        // The type is read from the text after it has been cut to kPLXBandChannelLimit bytes. An
        // empty BC therefore yields clt_PC.
        f_R.f_ClientType = PLXDetectClientType(f_R.BandChannelANSI);
        // From here on, a failing step leaves the verdict WRONG unless it sets another one.
        f_R.f_ClientError = cet_WRONG;
    }

    // 5. The e-mail address.
    bool ReadEMail() {
        const std::string_view ea = Field("EA");
        if (ea.empty())
            return Fail(kLevelError, "Empty ANSI EA [EmailAddress] field");
        // An address of just "@" is blocked without any log line.
        if (ea == "@") {
            f_R.f_ClientError = cet_BLOCK;
            return false;
        }
        f_R.EMailANSI.assign(ea);
        f_R.EMailSort = PLXSortKey(ea);
        f_R.EMailA2 = ToUnicode(ea);
        return true;
    }

    // 6. Password, callsign, city; type and protocol flags; network wish,
    // description and country.
    bool ReadIdentity() {
        const std::string_view on = Field("ON");
        if (on.empty())
            return Fail(kLevelError, "Empty ANSI ON [CallsignOpname] field");
        const std::string_view ct = Field("CT");
        if (ct.empty())
            return Fail(kLevelError, "Empty ANSI CT [CityCityPart] field");

        StoreAnsi(Field("PW"), kPLXPasswordLimit, f_R.PasswordANSI, f_R.PasswordA2);
        // The character count is taken before the placeholder is stored. An empty ANSI password
        // therefore gives 0, and the UTF-8 password must then be empty as well.
        f_AnsiPasswordChars = CountCharacters(f_R.PasswordA2);
        if (f_R.PasswordANSI.empty())
            StoreAnsi(kPLXEmptyPasswordPlaceholder, kPLXPasswordLimit, f_R.PasswordANSI,
                      f_R.PasswordA2);
        StoreAnsi(on, kPLXCallsignOpnameLimit, f_R.CallsignOpnameANSI, f_R.CallsignOpnameA2);
        f_R.CallsignOpnameANSISort = PLXSortKey(f_R.CallsignOpnameANSI);
        StoreAnsi(ct, kPLXCityCityPartLimit, f_R.CityCityPartANSI, f_R.CityCityPartA2);

        // The client type's value is shifted into bits 4 and 5 and then masked, so no other status
        // bit can be touched.
        f_R.CtxFlagsSet |= (static_cast<std::uint32_t>(f_R.f_ClientType) << csf_ClientTypeShift) &
                           csf_ClientTypeMask;
        // Assigned rather than OR-ed. This is safe only because ReadExtFlags, which ORs in
        // pf_ExtFlags, runs afterwards.
        f_R.f_ProtocolFlags = PLXProtocolFlagsFromVersion(f_R.CliVersion);

        std::string_view nt = Field("NT");
        // An empty or missing NT takes the default network's ANSI name as the wish.
        if (nt.empty() && HasDefaultNetwork())
            nt = f_Server.Networks[static_cast<std::size_t>(f_Server.DefaultNetworkIndex)].NameANSI;
        StoreAnsi(nt, kPLXWishedNetworkLimit, f_R.WishedNetworkA, f_R.WishedNetworkA2);
        StoreAnsi(Field("DS"), kPLXDescriptionLimit, f_R.DescriptionANSI, f_R.DescriptionA2);
        // Description and country may be empty here. An empty country is filled in, or refused,
        // later in ApplyCountry.
        StoreAnsi(Field("NN"), kPLXCountryLimit, f_R.CountryANSI, f_R.CountryA2);
        return true;
    }

    // 7. The requested extension flags.
    bool ReadExtFlags() {
        const std::optional<std::string_view> cef = f_Fields.Find("CEF");
        // Without CEF, the request stays 0 and pf_ExtFlags is not set.
        if (!cef)
            return true;
        std::int32_t value = 0;
        if (!ParseDecimalInt32(*cef, value)) {
            f_R.f_ClientError = cet_BLOCK;
            return Fail(kLevelError,
                        "Wrong CEF [Quorvane Extention Flags] field: " + PLXLogEscape(*cef));
        }
        // The value is parsed as signed and then reinterpreted, so "-1" becomes 0xFFFFFFFF before
        // it is normalised.
        const auto requested = static_cast<std::uint32_t>(value);
        Log(kLevelDetail, false,
            "Requested Quorvane Extention Flags: " + std::to_string(value) + ": " +
                Binary32(requested));
        f_R.f_ProtocolFlags |= pf_ExtFlags;
        f_R.f_RequestExtFlags = PLXNormalizeExtFlags(requested);
        return true;
    }

    // 8. The UTF-8 part, read only when UTF-8 is requested. Trailing blanks
    // after the last sub-field are not junk; blanks inside a sub-field belong
    // to its text.
    bool ReadUtf8Part() {
        // Because the request is normalised first, list format 3 alone is enough to make the UTF-8
        // part be read, since normalisation implies UTF-8.
        if ((f_R.f_RequestExtFlags & ef_Utf8) == 0)
            return true;
        const std::optional<std::string_view> raw = f_Fields.FindRaw("U8TF");
        // When UTF-8 is requested but U8TF is absent, the parse goes on. f_Utf8Complete stays
        // false, so UTF-8 is not granted.
        if (!raw)
            return true;
        std::string_view part = *raw;
        // Leading control bytes and blanks (every byte up to 32) are skipped, so that the first
        // remaining byte is the type digit.
        while (!part.empty() && static_cast<unsigned char>(part.front()) <= 32)
            part.remove_prefix(1);
        if (PLXTrimControlAndBlanks(part).size() < kUtf8PartMinLength)
            return FailUtf8(kLevelDetail, "Wrong length of Unicode(UTF8) part");
        // The type digit must match the type taken from the ANSI band/channel. For example, with a
        // client type value of 1, the part must start with '1'.
        if (part.front() != static_cast<char>('0' + f_R.f_ClientType))
            return FailUtf8(kLevelDetail, "Wrong client type on Unicode(UTF8) part");

        std::uint32_t seen = 0;
        // Position 1 is just past the type digit.
        std::size_t pos = 1;
        while (pos < part.size()) {
            // A rest made only of controls and blanks ends the part normally.
            if (PLXTrimControlAndBlanks(part.substr(pos)).empty())
                break;
            // Fewer than three bytes left cannot hold a code and its two length digits.
            if (part.size() - pos < 3)
                return FailUtf8(kLevelUtf8Summary, "Junk on UTF8 part");
            const char code = part[pos++];
            std::string_view value;
            if (!PLXReadHexLengthField(part, pos, value))
                return FailUtf8(kLevelDetail,
                                "Wrong UTF8 field: " + PLXLogEscape(std::string_view(&code, 1)));
            if (!StoreUtf8Field(code, value, seen))
                return false;
        }
        // Codes 0, 1, 2, 3 and 6 (e-mail, password, callsign, band/channel and city) must each
        // have been stored once. Otherwise the client is dropped.
        if ((seen & kUtf8MandatoryCodes) != kUtf8MandatoryCodes)
            return FailUtf8(kLevelUtf8Summary,
                            "Got not all of mandatory fields on Unicode(UTF8) part");
        // Set only here, so a UTF-8 part that breaks off anywhere grants no UTF-8.
        f_Utf8Complete = true;
        return true;
    }

    // One sub-field; unknown codes and repeated ones are skipped.
    bool StoreUtf8Field(char aCode, std::string_view aValue, std::uint32_t& rSeen) {
        const TUtf8FieldRule* rule = FindUtf8Field(aCode);
        // An unknown code, for example '9', is skipped, but its value has already been read past.
        if (rule == nullptr)
            return true;
        // The rule lookup has already limited aCode to '0' through '7', so the shift is between 0
        // and 7.
        const std::uint32_t bit = 1u << (aCode - '0');
        // The first occurrence of a code wins, and later repeats are ignored without being
        // decoded.
        if (rSeen & bit)
            return true;
        std::u16string text;
        if (!DecodeUtf8Value(aValue, text))
            return FailUtf8(kLevelDetail, "Check UTF8 failed: " + std::string(rule->CheckName));
        // The limit counts characters, not bytes. Surrogate pairs are kept whole.
        text = CutCharacters(text, rule->Limit);
        // The UTF-8 password must have exactly as many characters as the ANSI one. For example,
        // ANSI "abc" (3) with UTF-8 "abcd" (4) is dropped.
        if (aCode == '1' && CountCharacters(text) != f_AnsiPasswordChars)
            return FailUtf8(kLevelDetail, "Check UTF8 failed: " + std::string(rule->CheckName));
        f_R.*(rule->Ucs2) = text;
        // The UTF-8 form is re-encoded from the shortened text, so it can be shorter than what the
        // client sent.
        f_R.*(rule->Utf8) = UnicodeToUtf8(text);
        rSeen |= bit;
        return true;
    }

    // 9. Granted flags and the keys the system managers know the client by.
    void ApplyExtFlags() {
        const TPLXAnsweredExtFlags answered =
            PLXAnswerExtFlags(f_R.f_RequestExtFlags, f_Utf8Complete);
        f_R.f_AnswExtFlags = answered.AnswExtFlags;
        f_R.CtxFlagsSet |= answered.CtxFlagsSet;
        f_R.f_CliUtf8 = answered.CliUtf8;
        // Keys take the form callsign, one blank, e-mail.
        f_R.f_ManagerUKeyANSI = f_R.CallsignOpnameANSI + " " + f_R.EMailANSI;
        // The UTF-8 key needs CliUtf8, which is granted only with a complete UTF-8 part. Its
        // callsign and e-mail fields are therefore filled.
        if (f_R.f_CliUtf8)
            f_R.f_ManagerUKeyUTF8 = f_R.CallsignOpnameUTF8 + " " + f_R.EMailUTF8;
    }

    // 11. The network: the UTF-8 wish against UTF-8 names, the ANSI wish
    // against UTF-8 names, ANSI names, ANSI names in any case; else the
    // default network; else the first one.
    bool ChooseNetwork() {
        const std::vector<TPLXConnectNetworkNames>& nets = f_Server.Networks;
        // With no networks, the parse stops without a log line, leaving the verdict WRONG.
        if (nets.empty())
            return false;
        int index = -1;
        // Every later search is a no-op once an index has been found, so the earliest matching
        // rule, and within it the earliest network, wins.
        const auto findFirst = [&](auto&& aMatches) {
            for (std::size_t i = 0; index < 0 && i < nets.size(); ++i) {
                if (aMatches(nets[i]))
                    index = static_cast<int>(i);
            }
        };
        const std::string& wishUtf8 = f_R.WishedNetworkUTF8;
        const std::string& wishAnsi = f_R.WishedNetworkA;
        if (f_R.f_CliUtf8 && !wishUtf8.empty())
            findFirst([&](const TPLXConnectNetworkNames& n) { return n.NameUTF8 == wishUtf8; });
        if (!wishAnsi.empty()) {
            findFirst([&](const TPLXConnectNetworkNames& n) { return n.NameUTF8 == wishAnsi; });
            findFirst([&](const TPLXConnectNetworkNames& n) { return n.NameANSI == wishAnsi; });
            // Only a to z are folded. For example, wish "alpha" matches an ANSI name "ALPHA" here
            // after both exact tests have failed.
            findFirst([&](const TPLXConnectNetworkNames& n) {
                return EqualsIgnoreAsciiCase(n.NameANSI, wishAnsi);
            });
        }
        // The fallback means that NetworkIndex is never -1 when this step succeeds.
        if (index < 0)
            index = HasDefaultNetwork() ? f_Server.DefaultNetworkIndex : 0;
        f_R.NetworkIndex = index;
        return true;
    }

    // 12. An empty country takes the default one; none at all is refused.
    bool ApplyCountry() {
        // The ANSI and UTF-8 forms are filled independently. A UTF-8 client with an ANSI country
        // but no sub-field 5 still gets the default UTF-8 country.
        if (f_R.CountryANSI.empty()) {
            f_R.CountryANSI = f_Server.DefaultCountryANSI;
            f_R.CountryA2 = f_Server.DefaultCountryUCS2;
        }
        if (f_R.f_CliUtf8 && f_R.CountryUTF8.empty()) {
            f_R.CountryUTF8 = f_Server.DefaultCountryUTF8;
            f_R.CountryUCS2 = f_Server.DefaultCountryUCS2;
        }
        if (f_R.CountryANSI.empty()) {
            // NetworkIndex is cleared because the parse fails after ChooseNetwork has set it. The
            // verdict stays WRONG.
            f_R.NetworkIndex = -1;
            return Fail(kLevelError, "Empty NN \"Country\" fileld");
        }
        return true;
    }

    // Both references must outlive the parser. PLXParseClientConnectStr uses it only as a
    // temporary within the call.
    const TPLXConnectStrServerInfo& f_Server;
    TPLXConnectStrResult& f_R;
    // Filled by Tokenise and read by every later step.
    TPLXTaggedFields f_Fields;
    // Written by ReadIdentity and compared in StoreUtf8Field, which relies on ReadIdentity running
    // first.
    std::size_t f_AnsiPasswordChars = 0;
    bool f_Utf8Complete = false;
};

// The three tagged elements every answer writes with a decimal value.
void AppendNumberElement(std::string& rOut, std::string_view aTag, std::int64_t aValue) {
    // The value is written in decimal. For example, flags 0x8A become "138".
    PLXAppendTaggedElement(rOut, aTag, std::to_string(aValue));
}

} // namespace

// --- flags -----------------------------------------------------------------------

std::uint32_t PLXProtocolFlagsFromVersion(std::int32_t aClientVersion) {
    // The version boundaries are these: 2010002 is already past the KP case, 2012002 still counts
    // as the old owner word, and 2014003 is the first version without its own address.
    if (aClientVersion < kPLXVersionOldKP)
        return pf_KPAnswer | pf_OldOwnerWord;
    if (aClientVersion <= kPLXVersionOldOwner)
        return pf_OldOwnerWord;
    if (aClientVersion < kPLXVersionNoOwnAddress)
        return 0;
    return pf_NoOwnAddress;
}

std::uint32_t PLXNormalizeExtFlags(std::uint32_t aRequested) {
    const std::uint32_t r = aRequested;
    // Bits 0, 1 and 3 of s are the list format together with ef_Utf8. Only a value of exactly 1 or
    // 2, that is list format 1 or 2 without UTF-8, takes the first two branches.
    const bool hasListFormat = (r & ef_ListFormatMask) != 0;
    const std::uint32_t s = hasListFormat ? (r & 11u) : 0u;
    // 0x114 is ef_SoundAck | ef_ShortFrames | ef_TempMuteBlock.
    const std::uint32_t t = r & 0x114u;
    std::uint32_t result = 0;
    // As an example, a request of 0x86 gives s = 2, so result = 0x04 | 2 = 0x06 and speaker
    // information is dropped. A request of 0x8A has s = 0xA, so the whole request is kept.
    if (s == 2)
        result = t | 2u;
    else if (s == 1)
        result = t | 1u;
    else
        result = hasListFormat ? r : t;
    if ((result & ef_ListFormatMask) == ef_ListFormatMask) {
        // List format 3 clears speaker info and the cache list and forces ef_Utf8.
        result &= ~(ef_SpeakerInfo | ef_CacheList);
        result |= ef_Utf8;
    }
    return result & 0xF9Fu;
}

TPLXAnsweredExtFlags PLXAnswerExtFlags(std::uint32_t aRequestNormalized, bool aUtf8Complete) {
    TPLXAnsweredExtFlags out;
    const std::uint32_t listFormat = aRequestNormalized & ef_ListFormatMask;
    // The list format is granted as requested and copied into status bits 8 and 9. For example, 3
    // becomes 0x300.
    if (listFormat != 0) {
        out.AnswExtFlags |= listFormat;
        out.CtxFlagsSet |= listFormat << csf_ListFormatShift;
    }
    if (aRequestNormalized & ef_SoundAck) {
        out.AnswExtFlags |= ef_SoundAck;
        out.CtxFlagsSet |= csf_SoundAck;
    }
    // Without a complete UTF-8 part, the function returns before speaker information or the cache
    // list can be granted.
    if ((aRequestNormalized & ef_Utf8) == 0 || !aUtf8Complete)
        return out;
    out.AnswExtFlags |= ef_Utf8;
    out.CtxFlagsSet |= csf_Utf8;
    out.CliUtf8 = true;
    // Only list formats NOLIST (1) and COUNT (2) go on to the extras.
    if (listFormat != fplf_NOLIST && listFormat != fplf_COUNT)
        return out;
    // When both are requested, the cache list wins over speaker information. Trace for request
    // 0x8A with a complete part: AnswExtFlags 0x8A, CtxFlagsSet 0x200 | 0x80 | 0x2000000.
    if (aRequestNormalized & ef_CacheList) {
        out.AnswExtFlags |= ef_CacheList;
        out.CtxFlagsSet |= csf_CacheList;
    } else if (aRequestNormalized & ef_SpeakerInfo) {
        out.AnswExtFlags |= ef_SpeakerInfo;
        out.CtxFlagsSet |= csf_SpeakerInfo;
    }
    return out;
}

TPLXClientType PLXDetectClientType(std::string_view aBandChannel) {
    // The comparison is exact and case-sensitive, so "crosslink" makes a gateway.
    if (aBandChannel == kBandCrosslink)
        return clt_CROSSLINK;
    if (aBandChannel == kBandPCOnly)
        return clt_PC;
    return clt_GATEWAY;
}

// --- connect string ----------------------------------------------------------

TPLXConnectStrResult PLXParseClientConnectStr(std::string_view aLine,
                                              const TPLXConnectStrServerInfo& aServer) {
    TPLXConnectStrResult result;
    // The parser writes straight into result. Failed steps leave their partial values in it.
    TConnectStrParser(aServer, result).Run(aLine);
    return result;
}

// --- refusals and answers ----------------------------------------------------

TPLXClientErrorAnswer PLXClientErrorAnswer(TClientErrorType aError, bool aDisableDUPL) {
    switch (aError) {
    case cet_ERROR:
        return {fsdc_ServerError, "ERROR"};
    case cet_WRONG:
        return {fsdc_ServerWrongPassword, "WRONG"};
    case cet_BLOCK:
        return {fsdc_ServerBlock, "BLOCK"};
    case cet_DUPL:
        // With aDisableDUPL set, a duplicate is refused as a block, with the block cause.
        if (aDisableDUPL)
            return {fsdc_ServerBlock, "BLOCK"};
        return {fsdc_ServerDuplicate, "DUPL"};
    case cet_OK:
        throw EPLXHandshakeError("TCP_client_error: there is no any error");
    // cet_NONE leaves the switch and raises "Unknown login error".
    case cet_NONE:
        break;
    }
    throw EPLXHandshakeError("Unknown login error");
}

std::string_view PLXAccessLevelWord(TPLXClientPrivilege aPrivilege, std::uint32_t aProtocolFlags) {
    switch (aPrivilege) {
    case clpr_USER:
        return "OK";
    case clpr_ADMIN:
        return "ADMIN";
    case clpr_NETOWNER:
        return (aProtocolFlags & pf_OldOwnerWord) ? "OWNER" : "NETOWNER";
    case clpr_SERVOWNER:
        return "OWNER";
    }
    // Reached only for a value outside the four enumerators.
    throw EPLXHandshakeError("Undetected client mode");
}

std::string_view PLXAccessLevelErrorWord(TClientErrorType aError, bool aDisableDUPL) {
    // OK and NONE are caught here, so both raise "Unknown login error" rather than the cet_OK
    // message.
    if (aError == cet_OK || aError == cet_NONE)
        throw EPLXHandshakeError("Unknown login error");
    return PLXClientErrorAnswer(aError, aDisableDUPL).Word;
}

std::string PrepareHandshakeAnswer(const TPLXHandshakeAnswerInput& aIn, bool aPositive,
                                   std::string_view aAccessLevel) {
    // Deployed clients read the version number as a line of its own.
    std::string out = std::to_string(aIn.f_LastClientVersion);
    out += "\r\n";
    // The MT element is always written, and its value is empty until a network is chosen.
    PLXAppendTaggedElement(out, "MT", aIn.HasNetwork ? aIn.NoticeActualANSI : std::string());
    AppendNumberElement(out, "SV", aIn.f_ActLikeServerVersion);
    PLXAppendTaggedElement(out, "AL", aAccessLevel);

    const bool hasBackup = !aIn.BackupServerAddr.empty();
    // A configured backup wins. Otherwise the server's own address is sent, unless the client has
    // pf_NoOwnAddress, in which case BN and BP are written empty.
    const bool ownAddress = !hasBackup && (aIn.f_ProtocolFlags & pf_NoOwnAddress) == 0;
    PLXAppendTaggedElement(out, "BN",
                           hasBackup    ? aIn.BackupServerAddr
                           : ownAddress ? aIn.PresentServerAddr
                                        : std::string());
    PLXAppendTaggedElement(out, "BP",
                           hasBackup    ? aIn.BackupServerPort
                           : ownAddress ? aIn.PresentServerPort
                                        : std::string());

    // A negative answer keeps only the UTF-8 bit. For example, 0x8A becomes 8, so SEF is "8"
    // instead of "138".
    const std::uint32_t flags = aPositive ? aIn.f_AnswExtFlags : (aIn.f_AnswExtFlags & ef_Utf8);
    if (flags != 0)
        AppendNumberElement(out, "SEF", flags);
    // MTU is sent only to UTF-8 clients that have a network with a non-empty UTF-8 notice.
    if ((flags & ef_Utf8) && aIn.HasNetwork && !aIn.NoticeActualUTF8.empty())
        PLXAppendTaggedElement(out, "MTU", aIn.NoticeActualUTF8);

    if (aPositive) {
        if (aIn.f_ProtocolFlags & pf_KPAnswer)
            PLXAppendTaggedElement(out, "KP", kPLXKPValue);
        PLXAppendTaggedElement(out, "ID", aIn.f_CliHashA);
        // UTF-8 clients receive the network name in UTF-8, and all others in ANSI.
        PLXAppendTaggedElement(out, "NT",
                               (flags & ef_Utf8) ? aIn.NetworkNameUTF8 : aIn.NetworkNameANSI);
        if (flags & ef_CacheList)
            PLXAppendTaggedElement(out, "CZ", kPLXCacheListSize);
        if (aIn.HasNetwork && aIn.SpeechLimitTime > 0)
            AppendNumberElement(out, "TT", aIn.SpeechLimitTime);
    }

    if (aIn.HasNetwork) {
        const std::string_view mode = SystemManagerModeName(aIn.ManagerMode);
        if (!mode.empty())
            PLXAppendTaggedElement(out, "EM", mode.substr(0, 1));
    }
    // UT and AVR close every answer, whether positive or negative.
    AppendNumberElement(out, "UT", aIn.ServUptime);
    PLXAppendTaggedElement(out, "AVR", kPLXAnswerBuild);
    out += "\r\n";
    return out;
}

std::string PrepareHandshakeAnswerError(const TPLXHandshakeAnswerInput& aIn,
                                        TClientErrorType aError, bool aDisableDUPL) {
    // The error word is looked up first, so a verdict of OK or NONE raises before any answer text
    // is built.
    return PrepareHandshakeAnswer(aIn, false, PLXAccessLevelErrorWord(aError, aDisableDUPL));
}

} // namespace plx
