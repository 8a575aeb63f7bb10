// Reading of tagged elements and hex lengths in client texts.
#include "protocol/tagged_fields.h"

#include <algorithm>

#include "foundation/log_text.h"
#include "foundation/text.h"

namespace plx {

namespace {

// Only space and tab separate elements, so a line end between two elements ends reading with
// tfr_FormatError at the '<' check.
bool IsElementGap(char aByte) {
    return aByte == ' ' || aByte == '\t';
}

// Every byte 0..32 counts: ASCII control bytes as well as the blank.
bool IsTrimmedByte(char aByte) {
    return static_cast<unsigned char>(aByte) <= 32;
}

// One byte as two hex digits at aPos.
TPLXHexLengthRead ReadHexByte(std::string_view aText, std::size_t aPos, std::uint32_t& rByte) {
    // Testing the size first keeps aText.size() - 2 from wrapping below zero; a pair that would
    // run past the end asks for more text rather than failing.
    if (aText.size() < 2 || aPos > aText.size() - 2)
        return TPLXHexLengthRead::hlr_NeedMore;
    const int high = PLXHexDigitValue(aText[aPos]);
    const int low = PLXHexDigitValue(aText[aPos + 1]);
    if (high < 0 || low < 0)
        return TPLXHexLengthRead::hlr_Bad;
    // For example "8A" gives 8 * 16 + 10 = 138.
    rByte = static_cast<std::uint32_t>(high * 16 + low);
    return TPLXHexLengthRead::hlr_Ok;
}

} // namespace

bool PLXHasWrongTextBytes(std::string_view aText) {
    return std::any_of(aText.begin(), aText.end(),
                       [](char c) { return PLXIsWrongTextByte(static_cast<unsigned char>(c)); });
}

std::string_view PLXTrimControlAndBlanks(std::string_view aText) {
    while (!aText.empty() && IsTrimmedByte(aText.front()))
        aText.remove_prefix(1);
    while (!aText.empty() && IsTrimmedByte(aText.back()))
        aText.remove_suffix(1);
    return aText;
}

// --- TPLXTaggedFields ------------------------------------------------------------

TPLXTaggedFieldsResult TPLXTaggedFields::Parse(std::string_view aText, std::size_t aMaxElements) {
    // Cleared first, so any failed parse leaves no elements behind.
    f_Elements.clear();
    // A single wrong byte anywhere rejects the whole text before any element is read.
    if (PLXHasWrongTextBytes(aText))
        return tfr_WrongCharacter;
    const TPLXTaggedFieldsResult result = ReadElements(aText, aMaxElements);
    if (result != tfr_OK) {
        f_Elements.clear();
        return result;
    }
    // A text that is empty or holds only gaps parses cleanly but reports tfr_NoFields.
    return f_Elements.empty() ? tfr_NoFields : tfr_OK;
}

TPLXTaggedFieldsResult TPLXTaggedFields::ReadElements(std::string_view aText,
                                                      std::size_t aMaxElements) {
    std::size_t pos = 0;
    // Reading stops at aMaxElements, and any text after that element is neither read nor checked.
    while (f_Elements.size() < aMaxElements) {
        while (pos < aText.size() && IsElementGap(aText[pos]))
            ++pos;
        if (pos == aText.size())
            return tfr_OK;
        if (aText.size() - pos < kPLXTaggedElementMinLength)
            return tfr_FormatError;
        // An element must open with '<' and must not be a closing tag.
        if (aText[pos] != '<' || aText[pos + 1] == '/')
            return tfr_FormatError;
        const std::size_t nameEnd = aText.find('>', pos + 1);
        if (nameEnd == std::string_view::npos)
            return tfr_FormatError;
        const std::string_view name = aText.substr(pos + 1, nameEnd - pos - 1);
        if (name.empty() || std::any_of(name.begin(), name.end(), IsElementGap))
            return tfr_FormatError;
        std::string closing = "</";
        closing += name;
        closing += '>';
        const std::size_t valueStart = nameEnd + 1;
        // The value runs to the first "</name>" after it, so it may hold other tags, but an inner
        // element of the same name ends the outer one early. For example "<A>x</A> <B>y</B>" gives
        // A = "x", B = "y".
        const std::size_t closePos = aText.find(closing, valueStart);
        if (closePos == std::string_view::npos)
            return tfr_FormatError;
        // Duplicate names are all kept; lookups see only the first.
        f_Elements.push_back(
            {std::string(name), std::string(aText.substr(valueStart, closePos - valueStart))});
        pos = closePos + closing.size();
    }
    return tfr_OK;
}

// Linear search in parse order; the first element of that name wins.
const TPLXTaggedFields::TElement* TPLXTaggedFields::FindElement(std::string_view aName) const {
    for (const TElement& element : f_Elements) {
        if (element.Name == aName)
            return &element;
    }
    return nullptr;
}

// Find trims control bytes and blanks from both ends; FindRaw returns the value exactly as it
// stood between the tags.
std::optional<std::string_view> TPLXTaggedFields::Find(std::string_view aName) const {
    const TElement* element = FindElement(aName);
    if (element == nullptr)
        return std::nullopt;
    return PLXTrimControlAndBlanks(element->RawValue);
}

std::optional<std::string_view> TPLXTaggedFields::FindRaw(std::string_view aName) const {
    const TElement* element = FindElement(aName);
    if (element == nullptr)
        return std::nullopt;
    return std::string_view(element->RawValue);
}

// The value is written as given, without escaping, so a value holding "</tag>" would end the
// element early when read back.
void PLXAppendTaggedElement(std::string& rOut, std::string_view aTag, std::string_view aValue) {
    rOut += '<';
    rOut += aTag;
    rOut += '>';
    rOut += aValue;
    rOut += "</";
    rOut += aTag;
    rOut += '>';
}

// --- hex lengths -----------------------------------------------------------------

TPLXHexLengthRead PLXTryReadHexLength(std::string_view aText, std::size_t& rPos,
                                      std::uint32_t& rLength) {
    std::uint32_t first = 0;
    const TPLXHexLengthRead head = ReadHexByte(aText, rPos, first);
    if (head != TPLXHexLengthRead::hlr_Ok)
        return head;
    // Up to 128 the first byte is the length itself. Above that, first - 128 big-endian bytes
    // follow; "8201F4" gives 2 bytes, length 0x01F4 = 500, and rPos moves on by 6. On any failure
    // rPos is left unchanged.
    if (first <= 128) {
        rLength = first;
        rPos += 2;
        return TPLXHexLengthRead::hlr_Ok;
    }
    const std::uint32_t byteCount = first - 128;
    if (byteCount > kPLXHexLengthMaxBytes)
        return TPLXHexLengthRead::hlr_Bad;
    std::uint32_t length = 0;
    std::size_t pos = rPos + 2;
    for (std::uint32_t i = 0; i < byteCount; ++i, pos += 2) {
        std::uint32_t next = 0;
        const TPLXHexLengthRead part = ReadHexByte(aText, pos, next);
        if (part != TPLXHexLengthRead::hlr_Ok)
            return part;
        length = (length << 8) | next;
    }
    rLength = length;
    rPos = pos;
    return TPLXHexLengthRead::hlr_Ok;
}

bool PLXReadHexLength(std::string_view aText, std::size_t& rPos, std::uint32_t& rLength) {
    return PLXTryReadHexLength(aText, rPos, rLength) == TPLXHexLengthRead::hlr_Ok;
}

bool PLXReadHexLengthField(std::string_view aText, std::size_t& rPos, std::string_view& rValue) {
    std::size_t pos = rPos;
    std::uint32_t length = 0;
    if (!PLXReadHexLength(aText, pos, length))
        return false;
    // Written as a subtraction so it cannot overflow; pos is within the text because the read
    // succeeded.
    if (length > aText.size() - pos)
        return false;
    rValue = aText.substr(pos, length);
    rPos = pos + length;
    return true;
}

std::string PLXHexLength(std::uint32_t aLength) {
    std::string out;
    if (aLength < 128) {
        PLXAppendHexByte(out, static_cast<std::uint8_t>(aLength));
        return out;
    }
    // Grows until no bits are left above the bytes counted, capped at kPLXHexLengthMaxBytes. For
    // 500 = 0x1F4 this gives 2, so the output is "8201F4". A length of 128 is written as "8180",
    // which reads back as 128.
    std::uint32_t byteCount = 1;
    while (byteCount < kPLXHexLengthMaxBytes && (aLength >> (8 * byteCount)) != 0)
        ++byteCount;
    PLXAppendHexByte(out, static_cast<std::uint8_t>(128 + byteCount));
    for (std::uint32_t i = byteCount; i > 0; --i)
        PLXAppendHexByte(out, static_cast<std::uint8_t>((aLength >> (8 * (i - 1))) & 0xFF));
    return out;
}

} // namespace plx

namespace plx {

namespace {

constexpr std::string_view kPasswordOpen = "<PW>";
constexpr std::string_view kPasswordClose = "</PW>";
constexpr std::string_view kUtf8PartOpen = "<U8TF>";
constexpr std::string_view kUtf8PartClose = "</U8TF>";
constexpr char kUtf8PasswordCode = '1';

// The UTF-8 part as read by the connect-string check: blanks, the client
// type digit, then code, hex length and bytes per sub-field.
void AppendMaskedUtf8Part(std::string& rOut, std::string_view aPart) {
    // Leading control bytes and blanks, then the client type digit, are copied unchanged; each
    // sub-field after them is a code byte followed by a hex-length field.
    std::size_t pos = 0;
    while (pos < aPart.size() && IsTrimmedByte(aPart[pos]))
        ++pos;
    if (pos < aPart.size())
        ++pos; // the client type digit
    rOut.append(aPart.substr(0, pos));
    while (pos < aPart.size()) {
        // Trailing blanks and control bytes are copied as they stand.
        if (PLXTrimControlAndBlanks(aPart.substr(pos)).empty()) {
            rOut.append(aPart.substr(pos));
            return;
        }
        const char code = aPart[pos];
        std::size_t next = pos + 1;
        std::string_view value;
        // A sub-field that does not parse ends the part: the mask stands for everything left in
        // it.
        if (!PLXReadHexLengthField(aPart, next, value)) {
            rOut += kPLXLogPasswordMask;
            return;
        }
        if (code == kUtf8PasswordCode) {
            rOut += code;
            // The length is encoded again for the mask, so the masked part still parses field by
            // field.
            rOut += PLXHexLength(static_cast<std::uint32_t>(kPLXLogPasswordMask.size()));
            rOut += kPLXLogPasswordMask;
        } else {
            // A part opened inside another element's value may run over the
            // password element after it: its values are masked in turn.
            rOut.append(aPart.substr(pos, next - pos - value.size()));
            rOut += PLXLogMaskPasswords(value);
        }
        pos = next;
    }
}

// The value of an element opened at aValueStart: up to its closing tag, or
// the rest of the text.
std::size_t ValueEnd(std::string_view aText, std::size_t aValueStart, std::string_view aClose) {
    // An element that is never closed runs to the end of the text.
    const std::size_t end = aText.find(aClose, aValueStart);
    return end == std::string_view::npos ? aText.size() : end;
}

} // namespace

std::string PLXLogMaskPasswords(std::string_view aText) {
    std::string out;
    out.reserve(aText.size());
    std::size_t pos = 0;
    while (pos < aText.size()) {
        // The text is scanned from '<' to '<'; only password elements and UTF-8 parts change, and
        // their closing tags are copied later because pos stops at them.
        const std::size_t open = aText.find('<', pos);
        if (open == std::string_view::npos) {
            out.append(aText.substr(pos));
            break;
        }
        const std::string_view rest = aText.substr(open);
        if (rest.starts_with(kPasswordOpen)) {
            const std::size_t start = open + kPasswordOpen.size();
            out.append(aText.substr(pos, start - pos));
            out += kPLXLogPasswordMask;
            // "<PW>secret</PW>" becomes "<PW>", the mask, then "</PW>". Without a closing tag,
            // everything after "<PW>" is replaced by the mask.
            pos = ValueEnd(aText, start, kPasswordClose);
            continue;
        }
        if (rest.starts_with(kUtf8PartOpen)) {
            const std::size_t start = open + kUtf8PartOpen.size();
            const std::size_t end = ValueEnd(aText, start, kUtf8PartClose);
            out.append(aText.substr(pos, start - pos));
            AppendMaskedUtf8Part(out, aText.substr(start, end - start));
            pos = end;
            continue;
        }
        // Only up to and including this '<' is copied, so an element opened inside another's value
        // is still found.
        out.append(aText.substr(pos, open + 1 - pos));
        pos = open + 1;
    }
    return out;
}

std::string PLXLogTaggedText(std::string_view aText) {
    // Masking runs before escaping, so the escape step sees only masked text.
    return PLXLogEscape(PLXLogMaskPasswords(aText));
}

} // namespace plx
