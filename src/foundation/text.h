// Byte-level text primitives shared by every layer and by the tools: UTF-8
// validation and repair, hexadecimal digits and JSON string literals.
//
// This is the one implementation of each; code that needs one of them calls
// it here instead of carrying a copy.
//
// Pure functions of their arguments: callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plx {

// --- UTF-8 ----------------------------------------------------------------

// Length of the valid UTF-8 sequence at aPos (1..4), or 0 when the byte there
// starts none: no lead byte, a cut or broken sequence, an overlong form, a
// surrogate or a code point above U+10FFFF. rCodePoint receives its value.
// aPos must lie inside aText.
std::size_t PLXUtf8SequenceAt(std::string_view aText, std::size_t aPos, std::uint32_t& rCodePoint);

// True when aText is well-formed UTF-8: every sequence as PLXUtf8SequenceAt
// accepts it (no overlong forms, no surrogates, nothing above U+10FFFF, no
// cut sequence at the end).
bool PLXIsValidUtf8(std::string_view aText);

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view kPLXUtf8Replacement = "\xEF\xBF\xBD";

// aText with every byte that does not belong to a valid UTF-8 sequence
// replaced by U+FFFD (one per byte). rHadInvalid, when given, tells whether
// any was.
std::string PLXSanitizeUtf8(std::string_view aText, bool* rHadInvalid = nullptr);

// --- Hexadecimal digits ---------------------------------------------------

// The upper-case digit of the low four bits of aValue.
inline char PLXHexDigit(unsigned aValue) {
    return "0123456789ABCDEF"[aValue & 0xF];
}

// The value of one hex digit in either case, or -1.
int PLXHexDigitValue(char aChar);

// Appends aByte as two upper-case hex digits.
void PLXAppendHexByte(std::string& rOut, std::uint8_t aByte);

// Two upper-case hex digits per byte.
std::string PLXHexBytes(std::string_view aBytes);

// --- JSON -----------------------------------------------------------------

// Whether U+2028 and U+2029 (line breaks to a script, characters to JSON)
// are written as \u escapes.
enum class TPLXJsonLineSeparators : std::uint8_t {
    jls_Escaped, // the status endpoint: its documents may end up in a script
    jls_Kept,    // plxclient's reports: kept as UTF-8
};

// A JSON string literal (quotes included) of arbitrary bytes: every byte that
// is not part of valid UTF-8 replaced by U+FFFD, then quote, backslash, line
// feed, carriage return and tab written as \" \\ \n \r \t and the other
// control characters below 0x20 and 0x7F as \u00XX (upper-case hex). The
// result is valid JSON and valid UTF-8 whatever the input.
std::string PLXJsonString(std::string_view aBytes,
                          TPLXJsonLineSeparators aSeparators = TPLXJsonLineSeparators::jls_Escaped);

} // namespace plx
