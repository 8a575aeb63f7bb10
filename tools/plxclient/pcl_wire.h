// Byte-level pieces of the client protocol shared by the plxclient units:
// tagged elements and character counts. Hex lengths, UTF-8 checks, hex and
// JSON texts are the server's own (protocol/tagged_fields.h,
// protocol/client_lists.h, foundation/text.h), included here for the units.
//
// Pure functions without state; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/text.h"
#include "protocol/client_lists.h"
#include "protocol/tagged_fields.h"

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

// Number of characters of well-formed UTF-8 text.
std::size_t PLXUtf8Length(std::string_view aText);

} // namespace plx
