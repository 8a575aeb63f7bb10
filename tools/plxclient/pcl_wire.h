// Byte-level pieces of the client protocol shared by the plxclient units:
// tagged elements, hexadecimal length prefixes, UTF-8 checks and JSON text.
//
// Pure functions without state; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plx {

using TPLXTaggedElements = std::vector<std::pair<std::string, std::string>>;

// "<" aTag ">" aValue "</" aTag ">".
std::string PLXTagged(std::string_view aTag, std::string_view aValue);

// Splits a run of tagged elements (blanks and tabs allowed between them).
// A value runs to the first closing tag of its own name. Nothing on a format
// fault.
std::optional<TPLXTaggedElements> PLXParseTagged(std::string_view aText);

// The value of the first element named aTag, or nothing.
std::optional<std::string> PLXTaggedValue(const TPLXTaggedElements& aElements,
                                          std::string_view aTag);

// Length prefix in upper-case hexadecimal: two digits below 128, otherwise
// "8n" followed by the n bytes of the length, most significant first.
std::string PLXHexLength(std::uint64_t aLength);

// Reads a length prefix (or a prefixed hexadecimal number) at aPos and
// advances aPos past it. Two digits give L; L up to 128 is the value itself,
// L from 0x81 to 0x84 means that many bytes of value follow. Upper- and
// lower-case digits are read.
enum class TPLXHexLengthRead { hlr_Ok, hlr_NeedMore, hlr_Bad };
TPLXHexLengthRead PLXReadHexLength(std::string_view aText, std::size_t& aPos,
                                   std::uint64_t& aValue);

// PLXHexLength(aBytes.size()) + aBytes.
std::string PLXLengthPrefixed(std::string_view aBytes);

// True when aText is well-formed UTF-8 (no overlongs, no surrogates).
bool PLXIsValidUtf8(std::string_view aText);

// aText with every invalid UTF-8 sequence replaced by U+FFFD; aHadInvalid
// tells whether any was.
std::string PLXSanitizeUtf8(std::string_view aText, bool* aHadInvalid = nullptr);

// Number of characters of well-formed UTF-8 text.
std::size_t PLXUtf8Length(std::string_view aText);

// A JSON string literal (quotes included) of UTF-8 text; invalid sequences
// become U+FFFD, control characters are escaped.
std::string PLXJsonString(std::string_view aText);

// Two upper-case hexadecimal digits per byte.
std::string PLXHexBytes(std::string_view aBytes);

} // namespace plx
