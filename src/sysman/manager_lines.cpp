// Lines of the manager protocol.
#include "sysman/manager_lines.h"

#include <charconv>

#include "platform/resolver.h"
#include "protocol/tagged_fields.h"

namespace plx {

namespace {

// Accepts only when the whole text is one base-10 number that fits in int32_t; "12x" fails because
// from_chars stops before the end, "" is rejected up front, and a value past the int32_t range
// fails on the error code. A leading '+' or blank is not accepted.
bool ParseDecimal(std::string_view aText, std::int32_t& rOut) {
    if (aText.empty())
        return false;
    const char* end = aText.data() + aText.size();
    const auto [ptr, ec] = std::from_chars(aText.data(), end, rOut);
    return ec == std::errc() && ptr == end;
}

// Writes the one-character code, the hex length that PLXHexLength makes from the byte count, and
// then the raw bytes. For code '1' and text "abc", the code, PLXHexLength(3) and "abc" are
// appended. An empty text writes nothing, so its code is missing from the part.
void AppendUtf8Field(std::string& rOut, char aCode, std::string_view aText) {
    if (aText.empty())
        return;
    rOut += aCode;
    rOut += PLXHexLength(static_cast<std::uint32_t>(aText.size()));
    rOut += aText;
}

} // namespace

std::string PLXSysManLoginLine(const TPLXSysManLogin& aLogin) {
    std::string out = "SC:";
    // The elements follow "SC:" in a fixed order: VX as decimal, then SN, PT, OW and PW.
    PLXAppendTaggedElement(out, "VX", std::to_string(aLogin.ServerVersion));
    PLXAppendTaggedElement(out, "SN", plxHostToAscii(aLogin.PresentServerAddr));
    PLXAppendTaggedElement(out, "PT", aLogin.PresentServerPort);
    PLXAppendTaggedElement(out, "OW", aLogin.AuthEMail);
    PLXAppendTaggedElement(out, "PW", aLogin.AuthPassword);
    return out;
}

TPLXSysManLoginAnswer PLXSysManParseLoginAnswer(std::string_view aLine) {
    TPLXTaggedFields fields;
    // Only kPLXSysManLoginAnswerMaxElements elements are read. A parse failure, a missing "AL" or
    // a non-decimal "AL" each return the default answer, with Valid false and Code 0.
    if (fields.Parse(aLine, kPLXSysManLoginAnswerMaxElements) != tfr_OK)
        return {};
    const auto al = fields.Find("AL");
    TPLXSysManLoginAnswer out;
    if (!al || !ParseDecimal(*al, out.Code))
        return {};
    out.Valid = true;
    return out;
}

// Only -1, -3, -4, -5, -8 and -9 get a bracketed text with a meaning. Any other code, such as -2,
// gives the plain "manager returned code -2". For -5 with "host" and "8000", the text ends "no
// working PLX server at host:8000".
std::string PLXSysManLoginCodeText(std::int32_t aCode, std::string_view aPresentAddr,
                                   std::string_view aPresentPort) {
    std::string meaning;
    switch (aCode) {
    case -1:
        meaning = "access denied (ip blocked)";
        break;
    case -3:
        meaning = "no e-mail";
        break;
    case -4:
        meaning = "invalid e-mail and/or password";
        break;
    case -5:
        meaning = "no working PLX server at " + std::string(aPresentAddr) + ":" +
                  std::string(aPresentPort);
        break;
    case -8:
        meaning = "[temporary] administrative block";
        break;
    case -9:
        meaning = "e-mail already used from other server";
        break;
    default:
        return "manager returned code " + std::to_string(aCode);
    }
    return "manager returned code [" + std::to_string(aCode) + "]: " + meaning;
}

// Whole-line, case-sensitive comparisons: "error" or "ERROR " falls through to 1.
std::int32_t PLXSysManAnswerCode(std::string_view aLine) {
    if (aLine == "ERROR")
        return 2;
    if (aLine == "WRONG")
        return 3;
    if (aLine == "BLOCK")
        return 4;
    if (aLine == "DUPL")
        return 5;
    return 1;
}

std::string PLXSysManAnswerId(std::string_view aLine) {
    TPLXTaggedFields fields;
    // A parse failure and a missing "ID" both give an empty string.
    if (fields.Parse(aLine) != tfr_OK)
        return {};
    const auto id = fields.Find("ID");
    return id ? std::string(*id) : std::string();
}

std::string PLXSysManRegisterLine(std::string_view aConnectStrA, std::string_view aNetNameUTF8,
                                  std::string_view aPeerAddress, std::string_view aUtf8Part,
                                  bool aUnicode, bool aSubstituteSource) {
    // The client's connect string is copied as it stands. aUnicode controls both the NTU element
    // and the UTF-8 part, so with it false neither is written.
    std::string out(aConnectStrA);
    if (aUnicode)
        PLXAppendTaggedElement(out, "NTU", aNetNameUTF8);
    if (aSubstituteSource)
        out += "<IP>127.0.0.1</IP>";
    else
        PLXAppendTaggedElement(out, "IP", aPeerAddress);
    if (aUnicode)
        out += aUtf8Part;
    return out;
}

std::string PLXSysManUnregisterLine(std::string_view aManagerId, std::string_view aNetNameA,
                                    std::string_view aNetNameUTF8, bool aUnicode) {
    std::string out = "CD:";
    PLXAppendTaggedElement(out, "ID", aManagerId);
    PLXAppendTaggedElement(out, "NT", aNetNameA);
    if (aUnicode)
        PLXAppendTaggedElement(out, "NTU", aNetNameUTF8);
    return out;
}

// Field codes '0' to '7' keep this order. The client type becomes a single character '0' +
// ClientType, which is a digit only for 0 to 9.
std::string PLXSysManUtf8Part(const TPLXSysManUtf8Fields& aFields) {
    std::string out = "<U8TF>";
    out += static_cast<char>('0' + aFields.ClientType);
    AppendUtf8Field(out, '0', aFields.EMail);
    AppendUtf8Field(out, '1', aFields.Password);
    AppendUtf8Field(out, '2', aFields.CallsignOpname);
    AppendUtf8Field(out, '3', aFields.BandChannel);
    AppendUtf8Field(out, '4', aFields.Description);
    AppendUtf8Field(out, '5', aFields.Country);
    AppendUtf8Field(out, '6', aFields.City);
    AppendUtf8Field(out, '7', aFields.Network);
    out += "</U8TF>";
    return out;
}

bool PLXSysManIsTagged(std::string_view aLine) {
    TPLXTaggedFields fields;
    // Uses the parser's default element limit, unlike the login answer.
    return fields.Parse(aLine) == tfr_OK;
}

} // namespace plx
