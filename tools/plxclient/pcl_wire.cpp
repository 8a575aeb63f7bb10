// Tagged elements and character counts of the client protocol tool.
#include "pcl_wire.h"

namespace plx {

std::string PLXTagged(std::string_view aTag, std::string_view aValue) {
    std::string out;
    // Five extra bytes cover the "<", ">", "</" and ">" around the tag, which appears twice.
    out.reserve(aTag.size() * 2 + aValue.size() + 5);
    PLXAppendTaggedElement(out, aTag, aValue);
    return out;
}

// "<a>1</a> <b>x</b>" gives (a,1),(b,x); empty or blank text gives an empty list, not nothing.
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
        // An empty name such as "<>" is a format fault.
        if (close == std::string_view::npos || close == pos + 1) {
            return std::nullopt;
        }
        const std::string_view name = aText.substr(pos + 1, close - pos - 1);
        if (name.find_first_of(" \t/<") != std::string_view::npos) {
            return std::nullopt;
        }
        const std::string closing = "</" + std::string(name) + ">";
        // The value stops at the first closing tag of its name, so a nested element of the same
        // name cuts it short.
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
    // With duplicate names, only the first value is returned.
    for (const auto& [name, value] : aElements) {
        if (name == aTag) {
            return value;
        }
    }
    return std::nullopt;
}

std::size_t PLXUtf8Length(std::string_view aText) {
    std::size_t count = 0;
    for (const char ch : aText) {
        // Continuation bytes (10xxxxxx) are not counted, so "é" as C3 A9 counts as 1; the bytes
        // themselves are not validated.
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

} // namespace plx
