// UTF-8 <-> network charset conversion for the client tool.
#include "pcl_charset.h"

#include <algorithm>

#include "pcl_wire.h"

namespace plx {

namespace {

// Bytes of the UTF-8 sequence starting with aLead (1 for a stray byte).
std::size_t Utf8Step(unsigned char aLead) {
    // Classifies by lead byte only. Continuation bytes 0x80–0xBF fall through as single stray
    // bytes.
    if (aLead >= 0xF0) {
        return 4;
    }
    if (aLead >= 0xE0) {
        return 3;
    }
    if (aLead >= 0xC0) {
        return 2;
    }
    return 1;
}

} // namespace

bool TPLXClientCharset::Open(const std::string& aCharset) {
    // Both directions must open. A failure in either makes the charset unusable.
    return f_ToCharset.Open(aCharset, "UTF-8") && f_ToUtf8.Open("UTF-8", aCharset);
}

std::string TPLXClientCharset::FromUtf8(std::string_view aText) {
    // Sanitising first means the steps taken by Utf8Step land on character boundaries.
    const std::string clean = PLXSanitizeUtf8(aText);
    std::string out;
    const char* in = clean.data();
    std::size_t left = clean.size();
    f_ToCharset.Reset();
    // Each failed conversion replaces the whole UTF-8 character at in with one "?", then resets
    // the converter and resumes after that character.
    while (left > 0 && !f_ToCharset.Convert(in, left, out)) {
        // min guards against a lead byte whose sequence would run past the end of the text.
        const std::size_t step = std::min(left, Utf8Step(static_cast<unsigned char>(*in)));
        out += '?';
        in += step;
        left -= step;
        f_ToCharset.Reset();
    }
    return out;
}

std::string TPLXClientCharset::ToUtf8(std::string_view aBytes) {
    std::string out;
    const char* in = aBytes.data();
    std::size_t left = aBytes.size();
    f_ToUtf8.Reset();
    while (left > 0 && !f_ToUtf8.Convert(in, left, out)) {
        // The UTF-8 encoding of U+FFFD, one per bad byte. The input advances one byte because the
        // charset side is 8-bit.
        out += "\xEF\xBF\xBD";
        ++in;
        --left;
        f_ToUtf8.Reset();
    }
    return out;
}

} // namespace plx
