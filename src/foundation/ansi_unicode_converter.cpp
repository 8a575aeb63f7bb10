// Conversion between 8-bit charsets and UTF-16 through the C library's
// iconv, with the byte-per-character "BIN" mode and the UTF-8 routines.
#include "foundation/ansi_unicode_converter.h"

namespace plx {

namespace {

// The Unicode side of every iconv pair: UTF-16 as little-endian bytes, which ToUtf16LeBytes and
// FromUtf16LeBytes write and read whatever the host byte order.
const std::string kIconvUnicode = "UTF-16LE";
const std::string kIconvUtf8 = "UTF-8";
// SetCharsetName compares this with the trimmed, upper-cased name, so " bin " also selects binary
// mode.
const std::string kBinaryName = "BIN";

constexpr char16_t kReplacementChar = 0xFFFD;
constexpr char kUnrepresentableByte = '?';

bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Writes each unit low byte first, so U+0141 becomes 0x41 then 0x01, the byte order kIconvUnicode
// names.
std::string ToUtf16LeBytes(std::u16string_view text) {
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

// Reads whole byte pairs only: from 5 bytes it builds 2 units and never reads the fifth byte.
std::u16string FromUtf16LeBytes(const std::string& bytes) {
    std::u16string text;
    text.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        auto lo = static_cast<unsigned char>(bytes[i]);
        auto hi = static_cast<unsigned char>(bytes[i + 1]);
        text.push_back(static_cast<char16_t>(lo | (hi << 8)));
    }
    return text;
}

// Converts 8-bit or UTF-8 bytes to UTF-16; every byte that starts no valid
// sequence becomes U+FFFD. Empty when the converter is not open.
std::u16string DecodeReplacing(TIconvConverter& toUnicode, std::string_view bytes) {
    if (!toUnicode.IsOpen())
        return {};
    std::string out;
    const char* in = bytes.data();
    std::size_t left = bytes.size();
    toUnicode.Reset();
    // The loop treats a false return as a stop at the byte `in` points to, with `left` counting
    // the bytes not yet read. It replaces that one byte and goes on with the next.
    while (!toUnicode.Convert(in, left, out)) {
        // A letter held back for combining marks comes before the
        // replacement of the byte that follows it.
        toUnicode.Flush(out);
        // With no bytes left there is nothing to replace, so the loop ends with what was
        // converted.
        if (left == 0)
            break;
        out += ToUtf16LeBytes(std::u16string_view(&kReplacementChar, 1));
        // One byte is skipped per failure: if Convert stops at 0xFF in 0x41 0xFF 0x42, the result
        // is A, U+FFFD, B.
        ++in;
        --left;
        toUnicode.Reset();
    }
    return FromUtf16LeBytes(out);
}

// Units of UTF-16 text (at `pos`, in LE bytes) to skip over one character the
// target cannot take: a whole surrogate pair, else one unit.
std::size_t UnitsToSkip(const char* at, std::size_t left) {
    // Reads unit `index` from the little-endian pairs, the same way FromUtf16LeBytes does.
    auto unitAt = [at](std::size_t index) {
        auto lo = static_cast<unsigned char>(at[index * 2]);
        auto hi = static_cast<unsigned char>(at[index * 2 + 1]);
        return static_cast<char16_t>(lo | (hi << 8));
    };
    // A pair needs four bytes. D800 DC00 gives 2, so 4 bytes are skipped. A lone D800, or one
    // followed by a unit that is not a low surrogate, gives 1, so an unpaired surrogate costs one
    // replacement.
    if (left >= 4 && IsHighSurrogate(unitAt(0)) && IsLowSurrogate(unitAt(1)))
        return 2;
    return 1;
}

// Converts UTF-16 to the converter's target; every character the target
// cannot represent (and every unpaired surrogate) becomes `replacement`.
// Empty when the converter is not open.
std::string EncodeReplacing(TIconvConverter& fromUnicode, std::u16string_view text,
                            std::string_view replacement) {
    if (!fromUnicode.IsOpen())
        return {};
    const std::string bytes = ToUtf16LeBytes(text);
    std::string out;
    const char* in = bytes.data();
    std::size_t left = bytes.size();
    fromUnicode.Reset();
    while (!fromUnicode.Convert(in, left, out)) {
        // With less than one whole unit left, no character can be skipped, so the output so far is
        // returned.
        if (left < 2)
            break;
        std::size_t skip = UnitsToSkip(in, left) * 2;
        // One replacement per character, so a surrogate pair the target lacks yields one
        // `replacement`, not two.
        out += replacement;
        in += skip;
        left -= skip;
        fromUnicode.Reset();
    }
    return out;
}

std::u16string AsciiToUnicode(std::string_view ascii) {
    // Widens each byte to one unit with no decoding. The converter applies it only to the charset
    // names it stores.
    return std::u16string(ascii.begin(), ascii.end());
}

// The iconv name that converts when no charset is set: the default ANSI one.
std::string DefaultAnsiIconvName() {
    // For code page 1252 this returns that record's iconv name. The "CP" + number form is used
    // only when no shared record has the code page.
    const TPLXCharsetRecord* record =
        FindCharsetRecord(SharedCharsetRecords(), DefaultAnsiCodePage());
    if (record != nullptr)
        return record->cr_IconvName;
    return "CP" + std::to_string(DefaultAnsiCodePage());
}

[[noreturn]] void ThrowEmptyList() {
    throw EAnsiUnicodeConverterEmptyCharsetList("Empty charset list");
}

} // namespace

TAnsiUnicodeConverter::TAnsiUnicodeConverter(const TPLXCharsetCodeList& codeList,
                                             std::string_view name) {
    SetCodeList(codeList);
    SetCharsetName(name);
}

// Code page -1 makes EnsureHandles fall back to the default ANSI converter. f_IconvName and the
// open handles are kept.
void TAnsiUnicodeConverter::Clear() {
    f_CodePage = -1;
    f_Binary = false;
    f_CharsetNameA.clear();
    f_CharsetNameU.clear();
    f_PendingName.clear();
}

void TAnsiUnicodeConverter::SetCodeList(const TPLXCharsetCodeList& codeList) {
    // The check comes before the list is stored, so an empty list leaves the earlier list in
    // place.
    if (codeList.Empty())
        ThrowEmptyList();
    e_CodeList = &codeList;
    // Replays a name set before any list, so it can throw here. SetCharsetName copies the name
    // before Clear empties f_PendingName.
    if (!f_PendingName.empty())
        SetCharsetName(std::string(f_PendingName));
}

void TAnsiUnicodeConverter::SetCharsetName(std::string_view name) {
    const std::string given(name);
    // Clearing first means a throw from LookUp leaves the converter with no charset rather than
    // the previous one.
    Clear();
    const std::string upper = UpperCharsetName(TrimCharsetName(given));
    // This test comes before the list is consulted, so "BIN" works with no code list and needs no
    // entry.
    if (upper == kBinaryName) {
        f_Binary = true;
        f_CharsetNameA = kBinaryName;
        f_CharsetNameU = AsciiToUnicode(kBinaryName);
        return;
    }
    if (e_CodeList == nullptr) {
        // Stored as given; Find trims and upper-cases it when SetCodeList replays it.
        f_PendingName = given;
        return;
    }
    LookUp(given);
}

void TAnsiUnicodeConverter::LookUp(const std::string& given) {
    if (e_CodeList->Empty())
        ThrowEmptyList();
    const TPLXCharsetCodeEntry* entry = e_CodeList->Find(given);
    if (entry == nullptr)
        throw EAnsiUnicodeConverterInvalidCharsetName("Invalid or unknown charset name: " + given);
    // The stored name comes from the entry, so " koi8-r " is kept as "KOI8-R".
    f_CodePage = entry->cce_CodePage;
    f_IconvName = entry->cce_IconvName;
    f_CharsetNameA = entry->cce_Name;
    f_CharsetNameU = AsciiToUnicode(entry->cce_Name);
}

bool TAnsiUnicodeConverter::EnsureHandles() {
    // Code page -1 (none set, or the lookup failed) selects the default ANSI converter.
    const std::string wanted = f_CodePage >= 0 ? f_IconvName : DefaultAnsiIconvName();
    if (wanted == f_OpenIconvName && f_ToUnicode.IsOpen() && f_FromUnicode.IsOpen())
        return true;
    // Emptied before reopening so that after a failed Open the next call does not match and
    // retries.
    f_OpenIconvName.clear();
    if (!f_ToUnicode.Open(kIconvUnicode, wanted) || !f_FromUnicode.Open(wanted, kIconvUnicode))
        return false;
    f_OpenIconvName = wanted;
    return true;
}

std::u16string TAnsiUnicodeConverter::AnsiToUnicode(std::string_view bytes) {
    if (bytes.empty())
        return {};
    // Going through unsigned char maps byte 0xE9 to U+00E9 rather than to a sign-extended unit.
    if (f_Binary) {
        std::u16string text;
        text.reserve(bytes.size());
        for (char b : bytes)
            text.push_back(static_cast<char16_t>(static_cast<unsigned char>(b)));
        return text;
    }
    // An iconv pair that cannot open gives an empty string, not an exception.
    if (!EnsureHandles())
        return {};
    return DecodeReplacing(f_ToUnicode, bytes);
}

std::u16string TAnsiUnicodeConverter::AnsiBufToUnicode(const char* buffer, std::size_t length) {
    if (buffer == nullptr || length == 0)
        return {};
    return AnsiToUnicode(std::string_view(buffer, length));
}

std::string TAnsiUnicodeConverter::UnicodeToAnsi(std::u16string_view text) {
    if (text.empty())
        return {};
    if (f_Binary) {
        std::string bytes;
        bytes.reserve(text.size());
        for (char16_t c : text)
            bytes.push_back(c <= 0xFF ? static_cast<char>(c) : kUnrepresentableByte);
        return bytes;
    }
    if (!EnsureHandles())
        return {};
    return EncodeReplacing(f_FromUnicode, text, std::string_view(&kUnrepresentableByte, 1));
}

void CheckCharsetName(std::string_view name, std::string_view context,
                      const TPLXCharsetCodeList& codeList) {
    const std::string prefix = std::string(context) + ": ";
    // Only the two converter errors are rewrapped; any other exception passes through unchanged.
    try {
        TAnsiUnicodeConverter converter;
        converter.SetCodeList(codeList);
        converter.SetCharsetName(name);
    } catch (const EAnsiUnicodeConverterInvalidCharsetName& e) {
        // With context "charset", an unknown name gives "charset: Invalid or unknown charset name:
        // " followed by the name.
        throw EAnsiUnicodeConverterInvalidCharsetName(prefix + e.what());
    } catch (const EAnsiUnicodeConverterEmptyCharsetList& e) {
        throw EAnsiUnicodeConverterEmptyCharsetList(prefix + e.what());
    }
}

std::u16string Utf8ToUnicode(std::string_view bytes) {
    if (bytes.empty())
        return {};
    // One converter per thread, opened on first use and kept for the thread's life, so threads
    // never share it.
    thread_local TIconvConverter toUnicode;
    if (!toUnicode.IsOpen() && !toUnicode.Open(kIconvUnicode, kIconvUtf8))
        return {};
    std::string out;
    const char* in = bytes.data();
    std::size_t left = bytes.size();
    toUnicode.Reset();
    // Unlike DecodeReplacing, any failure returns empty rather than replacing bytes.
    if (!toUnicode.Convert(in, left, out))
        return {};
    return FromUtf16LeBytes(out);
}

std::string UnicodeToUtf8(std::u16string_view text) {
    if (text.empty())
        return {};
    thread_local TIconvConverter fromUnicode;
    if (!fromUnicode.IsOpen() && !fromUnicode.Open(kIconvUtf8, kIconvUnicode))
        return {};
    // Goes through EncodeReplacing, so each character UTF-8 cannot take, such as an unpaired
    // surrogate, becomes these three bytes.
    return EncodeReplacing(fromUnicode, text, "\xEF\xBF\xBD");
}

} // namespace plx
