// Tagged elements, length prefixes, UTF-8 checks and JSON literals of the
// client protocol tool.
#include "pcl_wire.h"

#include <cstdio>

namespace plx {

namespace {

int HexDigitValue(char aCh) {
    if (aCh >= '0' && aCh <= '9') {
        return aCh - '0';
    }
    if (aCh >= 'A' && aCh <= 'F') {
        return aCh - 'A' + 10;
    }
    if (aCh >= 'a' && aCh <= 'f') {
        return aCh - 'a' + 10;
    }
    return -1;
}

// Reads two hexadecimal digits as one byte value.
TPLXHexLengthRead ReadHexByte(std::string_view aText, std::size_t aPos, unsigned& aOut) {
    if (aPos + 2 > aText.size()) {
        return TPLXHexLengthRead::hlr_NeedMore;
    }
    const int hi = HexDigitValue(aText[aPos]);
    const int lo = HexDigitValue(aText[aPos + 1]);
    if (hi < 0 || lo < 0) {
        return TPLXHexLengthRead::hlr_Bad;
    }
    aOut = static_cast<unsigned>(hi * 16 + lo);
    return TPLXHexLengthRead::hlr_Ok;
}

// Length of the UTF-8 sequence starting at aPos, or 0 when it is invalid.
std::size_t Utf8SequenceLength(std::string_view aText, std::size_t aPos) {
    const auto b0 = static_cast<unsigned char>(aText[aPos]);
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (aPos + len > aText.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(aText[aPos + i]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (overlong || surrogate || cp > 0x10FFFF) {
        return 0;
    }
    return len;
}

} // namespace

std::string PLXTagged(std::string_view aTag, std::string_view aValue) {
    std::string out;
    out.reserve(aTag.size() * 2 + aValue.size() + 5);
    out.append("<").append(aTag).append(">").append(aValue);
    out.append("</").append(aTag).append(">");
    return out;
}

std::optional<TPLXTaggedElements> PLXParseTagged(std::string_view aText) {
    TPLXTaggedElements out;
    std::size_t pos = 0;
    while (true) {
        while (pos < aText.size() && (aText[pos] == ' ' || aText[pos] == '\t')) {
            ++pos;
        }
        if (pos == aText.size()) {
            return out;
        }
        if (aText[pos] != '<') {
            return std::nullopt;
        }
        const std::size_t close = aText.find('>', pos + 1);
        if (close == std::string_view::npos || close == pos + 1) {
            return std::nullopt;
        }
        const std::string_view name = aText.substr(pos + 1, close - pos - 1);
        if (name.find_first_of(" \t/<") != std::string_view::npos) {
            return std::nullopt;
        }
        const std::string closing = "</" + std::string(name) + ">";
        const std::size_t end = aText.find(closing, close + 1);
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        out.emplace_back(std::string(name), std::string(aText.substr(close + 1, end - close - 1)));
        pos = end + closing.size();
    }
}

std::optional<std::string> PLXTaggedValue(const TPLXTaggedElements& aElements,
                                          std::string_view aTag) {
    for (const auto& [name, value] : aElements) {
        if (name == aTag) {
            return value;
        }
    }
    return std::nullopt;
}

std::string PLXHexLength(std::uint64_t aLength) {
    char buf[24];
    if (aLength < 128) {
        std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(aLength));
        return buf;
    }
    int bytes = 1;
    while (bytes < 8 && (aLength >> (8 * bytes)) != 0) {
        ++bytes;
    }
    std::string out;
    std::snprintf(buf, sizeof buf, "%02X", 0x80 + bytes);
    out = buf;
    for (int i = bytes - 1; i >= 0; --i) {
        std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>((aLength >> (8 * i)) & 0xFF));
        out += buf;
    }
    return out;
}

TPLXHexLengthRead PLXReadHexLength(std::string_view aText, std::size_t& aPos,
                                   std::uint64_t& aValue) {
    unsigned first = 0;
    const TPLXHexLengthRead r = ReadHexByte(aText, aPos, first);
    if (r != TPLXHexLengthRead::hlr_Ok) {
        return r;
    }
    if (first <= 0x80) {
        aValue = first;
        aPos += 2;
        return TPLXHexLengthRead::hlr_Ok;
    }
    const unsigned count = first - 0x80;
    if (count > 4) {
        return TPLXHexLengthRead::hlr_Bad;
    }
    std::uint64_t value = 0;
    for (unsigned i = 0; i < count; ++i) {
        unsigned b = 0;
        const TPLXHexLengthRead rb = ReadHexByte(aText, aPos + 2 + 2 * i, b);
        if (rb != TPLXHexLengthRead::hlr_Ok) {
            return rb;
        }
        value = (value << 8) | b;
    }
    aValue = value;
    aPos += 2 + 2 * count;
    return TPLXHexLengthRead::hlr_Ok;
}

std::string PLXLengthPrefixed(std::string_view aBytes) {
    return PLXHexLength(aBytes.size()) + std::string(aBytes);
}

bool PLXIsValidUtf8(std::string_view aText) {
    for (std::size_t pos = 0; pos < aText.size();) {
        const std::size_t len = Utf8SequenceLength(aText, pos);
        if (len == 0) {
            return false;
        }
        pos += len;
    }
    return true;
}

std::string PLXSanitizeUtf8(std::string_view aText, bool* aHadInvalid) {
    std::string out;
    out.reserve(aText.size());
    bool invalid = false;
    for (std::size_t pos = 0; pos < aText.size();) {
        const std::size_t len = Utf8SequenceLength(aText, pos);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            invalid = true;
            ++pos;
            continue;
        }
        out.append(aText.substr(pos, len));
        pos += len;
    }
    if (aHadInvalid != nullptr) {
        *aHadInvalid = invalid;
    }
    return out;
}

std::size_t PLXUtf8Length(std::string_view aText) {
    std::size_t count = 0;
    for (const char ch : aText) {
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

std::string PLXJsonString(std::string_view aText) {
    const std::string clean = PLXSanitizeUtf8(aText);
    std::string out = "\"";
    for (const char ch : clean) {
        const auto b = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        default:
            break;
        }
        if (b < 0x20 || b == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", b);
            out += buf;
            continue;
        }
        out += ch;
    }
    out += "\"";
    return out;
}

std::string PLXHexBytes(std::string_view aBytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(aBytes.size() * 2);
    for (const char ch : aBytes) {
        const auto b = static_cast<unsigned char>(ch);
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

} // namespace plx
