// Escaping of control characters and invalid UTF-8 for log lines.
#include "foundation/log_text.h"

#include <cstddef>
#include <cstdint>

namespace plx {

namespace {

void AppendEscapedByte(std::string& rOut, unsigned char aByte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    rOut += "\\x";
    rOut += kHex[aByte >> 4];
    rOut += kHex[aByte & 0x0F];
}

bool IsContinuation(unsigned char aByte) {
    return (aByte & 0xC0) == 0x80;
}

bool IsControl(std::uint32_t aCodePoint) {
    return aCodePoint < 0x20 || (aCodePoint >= 0x7F && aCodePoint <= 0x9F);
}

} // namespace

std::size_t PLXUtf8SequenceAt(std::string_view aText, std::size_t aPos, std::uint32_t& rCodePoint) {
    const auto lead = static_cast<unsigned char>(aText[aPos]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (lead < 0x80) {
        rCodePoint = lead;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        min = 0x80;
        rCodePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        min = 0x800;
        rCodePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        min = 0x10000;
        rCodePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (aText.size() - aPos < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(aText[aPos + i]);
        if (!IsContinuation(next))
            return 0;
        rCodePoint = (rCodePoint << 6) | (next & 0x3F);
    }
    if (rCodePoint < min || rCodePoint > 0x10FFFF || (rCodePoint >= 0xD800 && rCodePoint <= 0xDFFF))
        return 0;
    return length;
}

std::string PLXLogEscape(std::string_view aBytes) {
    std::string out;
    out.reserve(aBytes.size());
    std::size_t pos = 0;
    while (pos < aBytes.size()) {
        std::uint32_t codePoint = 0;
        const std::size_t length = PLXUtf8SequenceAt(aBytes, pos, codePoint);
        if (length == 0) {
            AppendEscapedByte(out, static_cast<unsigned char>(aBytes[pos]));
            ++pos;
            continue;
        }
        if (IsControl(codePoint)) {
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
