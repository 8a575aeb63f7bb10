// UTF-8, hexadecimal and JSON text primitives: see text.h.
#include "foundation/text.h"

#include <cstdio>

namespace plx {

namespace {

// Continuation bytes have the form 10xxxxxx, that is 0x80..0xBF.
bool IsContinuation(unsigned char aByte) {
    return (aByte & 0xC0) == 0x80;
}

// Appends aText to rOut with every byte that is not part of a valid UTF-8
// sequence replaced by U+FFFD; aAppend(rOut, codePoint, bytes) writes each
// valid sequence. True when any byte was replaced.
template <typename TAppend>
bool AppendRepairedUtf8(std::string& rOut, std::string_view aText, TAppend aAppend) {
    bool invalid = false;
    std::size_t pos = 0;
    while (pos < aText.size()) {
        std::uint32_t codePoint = 0;
        const std::size_t length = PLXUtf8SequenceAt(aText, pos, codePoint);
        // Each invalid byte costs one U+FFFD and a step of one byte. For example, E2 82 'A' gives
        // two replacement characters and then 'A': E2 fails at 'A', and 82 is no lead byte.
        if (length == 0) {
            rOut += kPLXUtf8Replacement;
            invalid = true;
            ++pos;
            continue;
        }
        aAppend(rOut, codePoint, aText.substr(pos, length));
        pos += length;
    }
    return invalid;
}

// Appends the escape of one code point a JSON string may not hold as it is;
// false when it needs none.
bool AppendJsonEscape(std::string& rOut, std::uint32_t aCodePoint,
                      TPLXJsonLineSeparators aSeparators) {
    // The five characters with short JSON escapes are handled first. Everything else falls out of
    // the switch to the numeric check.
    switch (aCodePoint) {
    case '"':
        rOut += "\\\"";
        return true;
    case '\\':
        rOut += "\\\\";
        return true;
    case '\n':
        rOut += "\\n";
        return true;
    case '\r':
        rOut += "\\r";
        return true;
    case '\t':
        rOut += "\\t";
        return true;
    default:
        break;
    }
    // U+2028 and U+2029 are escaped only under jls_Escaped. Under jls_Kept this returns false, and
    // the caller copies their three UTF-8 bytes.
    const bool separator = aCodePoint == 0x2028 || aCodePoint == 0x2029;
    if (aCodePoint < 0x20 || aCodePoint == 0x7F ||
        (separator && aSeparators == TPLXJsonLineSeparators::jls_Escaped)) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(aCodePoint));
        rOut += buf;
        return true;
    }
    return false;
}

} // namespace

// --- UTF-8 ----------------------------------------------------------------

std::size_t PLXUtf8SequenceAt(std::string_view aText, std::size_t aPos, std::uint32_t& rCodePoint) {
    // Reads aText[aPos] unchecked, which relies on the precondition that aPos lies inside aText.
    // An ASCII byte is a sequence of its own.
    const auto lead = static_cast<unsigned char>(aText[aPos]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (lead < 0x80) {
        rCodePoint = lead;
        return 1;
    }
    // The lead byte's high bits give the length and its low bits the start of the value. min is
    // the smallest code point that needs that length. Bytes 0x80..0xBF and 0xF8..0xFF match no
    // pattern and start no sequence.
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
    // A sequence cut short by the end of the text is refused before any continuation byte is read.
    if (aText.size() - aPos < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(aText[aPos + i]);
        if (!IsContinuation(next))
            return 0;
        // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        rCodePoint = (rCodePoint << 6) | (next & 0x3F);
    }
    // C0 80 decodes to 0, below min 0x80, so it is refused as overlong. ED A0 80 decodes to
    // 0xD800, a surrogate. F4 90 80 80 decodes to 0x110000, which is past the range.
    if (rCodePoint < min || rCodePoint > 0x10FFFF || (rCodePoint >= 0xD800 && rCodePoint <= 0xDFFF))
        return 0;
    return length;
}

// Stops at the first byte that starts no sequence. An empty text counts as valid.
bool PLXIsValidUtf8(std::string_view aText) {
    std::size_t pos = 0;
    while (pos < aText.size()) {
        std::uint32_t codePoint = 0;
        const std::size_t length = PLXUtf8SequenceAt(aText, pos, codePoint);
        if (length == 0)
            return false;
        pos += length;
    }
    return true;
}

std::string PLXSanitizeUtf8(std::string_view aText, bool* rHadInvalid) {
    std::string out;
    out.reserve(aText.size());
    const bool invalid = AppendRepairedUtf8(
        out, aText,
        [](std::string& rOut, std::uint32_t, std::string_view aBytes) { rOut += aBytes; });
    // The flag is written only when a pointer is given; the repaired text is returned either way.
    if (rHadInvalid != nullptr)
        *rHadInvalid = invalid;
    return out;
}

// --- Hexadecimal digits ---------------------------------------------------

int PLXHexDigitValue(char aChar) {
    // Both cases are accepted; any other character, including whitespace, gives -1.
    if (aChar >= '0' && aChar <= '9')
        return aChar - '0';
    if (aChar >= 'A' && aChar <= 'F')
        return aChar - 'A' + 10;
    if (aChar >= 'a' && aChar <= 'f')
        return aChar - 'a' + 10;
    return -1;
}

// The high nibble comes first. PLXHexDigit masks to four bits, so 0xA5 gives 'A' and then '5'
// without any further masking here.
void PLXAppendHexByte(std::string& rOut, std::uint8_t aByte) {
    rOut += PLXHexDigit(aByte >> 4);
    rOut += PLXHexDigit(aByte);
}

std::string PLXHexBytes(std::string_view aBytes) {
    std::string out;
    out.reserve(aBytes.size() * 2);
    for (const char c : aBytes)
        PLXAppendHexByte(out, static_cast<std::uint8_t>(c));
    return out;
}

// --- JSON -----------------------------------------------------------------

std::string PLXJsonString(std::string_view aBytes, TPLXJsonLineSeparators aSeparators) {
    std::string out;
    // The reserve covers the input and the two quotes. Escapes and replacement characters can
    // still make the string grow.
    out.reserve(aBytes.size() + 2);
    out += '"';
    AppendRepairedUtf8(
        out, aBytes,
        [aSeparators](std::string& rOut, std::uint32_t aCodePoint, std::string_view aSequence) {
            // A code point that needs no escape is copied as its original bytes rather than
            // re-encoded.
            if (!AppendJsonEscape(rOut, aCodePoint, aSeparators))
                rOut += aSequence;
        });
    out += '"';
    return out;
}

} // namespace plx
