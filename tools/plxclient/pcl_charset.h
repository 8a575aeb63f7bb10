// Conversion between the operator's UTF-8 text and the server's 8-bit
// network charset (the "ANSI" form of the protocol).
//
// Thread contract: an instance belongs to the thread that uses it (it keeps
// two open iconv conversions).
#pragma once

#include <string>
#include <string_view>

#include "platform/iconv_conv.h"

namespace plx {

class TPLXClientCharset {
public:
    // False when the C library does not know aCharset.
    bool Open(const std::string& aCharset);

    // UTF-8 to the charset; every character it cannot hold becomes one "?",
    // so the character count stays the same.
    std::string FromUtf8(std::string_view aText);

    // The charset to UTF-8; undecodable bytes become U+FFFD.
    std::string ToUtf8(std::string_view aBytes);

private:
    TIconvConverter f_ToCharset;
    TIconvConverter f_ToUtf8;
};

} // namespace plx
