// Escaping of control characters and invalid UTF-8 for log lines.
#include "foundation/log_text.h"

#include <cstddef>
#include <cstdint>

namespace plx {

namespace {

// Writes a backslash, an x and two upper-case hex digits, so byte 0x1B becomes "\x1B". The
// backslash is written but never escaped itself.
void AppendEscapedByte(std::string& rOut, unsigned char aByte) {
    rOut += "\\x";
    PLXAppendHexByte(rOut, aByte);
}

// Tests decoded code points, so a C1 control is seen here only when it arrives as a two-byte
// sequence (C2 80..C2 9F). A lone byte 0x85 decodes to nothing and is escaped as an invalid byte
// instead.
bool IsControl(std::uint32_t aCodePoint) {
    return aCodePoint < 0x20 || (aCodePoint >= 0x7F && aCodePoint <= 0x9F);
}

} // namespace

std::string PLXLogEscape(std::string_view aBytes) {
    std::string out;
    out.reserve(aBytes.size());
    std::size_t pos = 0;
    while (pos < aBytes.size()) {
        std::uint32_t codePoint = 0;
        const std::size_t length = PLXUtf8SequenceAt(aBytes, pos, codePoint);
        // A byte that starts no valid sequence is escaped on its own, and the scan goes on at the
        // next byte. One broken lead byte therefore never swallows the valid text after it.
        if (length == 0) {
            AppendEscapedByte(out, static_cast<unsigned char>(aBytes[pos]));
            ++pos;
            continue;
        }
        if (IsControl(codePoint)) {
            // Every byte of the control's sequence is escaped, so U+0085 (C2 85) becomes
            // "\xC2\x85".
            for (std::size_t i = 0; i < length; ++i)
                AppendEscapedByte(out, static_cast<unsigned char>(aBytes[pos + i]));
        } else {
            out.append(aBytes.substr(pos, length));
        }
        pos += length;
    }
    return out;
}

} // namespace plx
