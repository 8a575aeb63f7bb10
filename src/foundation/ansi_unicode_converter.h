// Conversion between 8-bit text in one named charset and UTF-16, and the
// UTF-8 <-> UTF-16 routines.
//
// Clients, system managers and data files carry 8-bit text in a per-network or
// per-link charset; the server works in UTF-16 (std::u16string). A converter
// is set to one charset name of the code list (or "BIN", which maps every
// byte to the character of the same code) and converts both ways. Conversion
// never throws: a character the charset cannot represent becomes "?", an
// undecodable byte becomes U+FFFD, and a conversion that cannot run at all
// gives an empty result.
#pragma once

#include "foundation/charset.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/iconv_conv.h"

namespace plx {

// "Invalid or unknown charset name: <name>"
class EAnsiUnicodeConverterInvalidCharsetName : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "Empty charset list"
class EAnsiUnicodeConverterEmptyCharsetList : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Converter between one 8-bit charset and UTF-16.
//
// Thread contract: used by one thread at a time (each network, link and the
// console own their own); it may be handed to another thread while idle. The
// code list is referenced, not owned, and must outlive the converter.
// Without a charset name the converter uses the default ANSI charset.
class TAnsiUnicodeConverter {
public:
    TAnsiUnicodeConverter() = default;
    // Same as SetCodeList(codeList) followed by SetCharsetName(name).
    TAnsiUnicodeConverter(const TPLXCharsetCodeList& codeList, std::string_view name);

    TAnsiUnicodeConverter(TAnsiUnicodeConverter&&) noexcept = default;
    TAnsiUnicodeConverter& operator=(TAnsiUnicodeConverter&&) noexcept = default;
    TAnsiUnicodeConverter(const TAnsiUnicodeConverter&) = delete;
    TAnsiUnicodeConverter& operator=(const TAnsiUnicodeConverter&) = delete;

    // Stores the list; an empty list raises EAnsiUnicodeConverterEmptyCharsetList.
    // A name set before the list is looked up now.
    void SetCodeList(const TPLXCharsetCodeList& codeList);

    // Selects the charset by name (blanks trimmed, any letter case). "BIN"
    // selects the byte-per-character mode. An unknown name raises
    // EAnsiUnicodeConverterInvalidCharsetName and leaves the converter with no
    // charset; an empty list raises EAnsiUnicodeConverterEmptyCharsetList.
    // Without a list yet, the name is kept and looked up by SetCodeList.
    void SetCharsetName(std::string_view name);

    // The selected name, upper-case ("BIN" in binary mode; empty when none).
    const std::string& GetCharsetName() const { return f_CharsetNameA; }
    const std::u16string& GetCharsetNameU() const { return f_CharsetNameU; }
    // The selected code page, or -1 when none is set.
    std::int64_t GetCodePage() const { return f_CodePage; }
    bool IsBinary() const { return f_Binary; }

    std::u16string AnsiToUnicode(std::string_view bytes);
    std::u16string AnsiBufToUnicode(const char* buffer, std::size_t length);
    std::string UnicodeToAnsi(std::u16string_view text);

private:
    void Clear();
    void LookUp(const std::string& given);
    // Opens the iconv pair of the selected charset (or of the default ANSI
    // one) unless already open. False when iconv cannot open it.
    bool EnsureHandles();

    const TPLXCharsetCodeList* e_CodeList = nullptr;
    std::int64_t f_CodePage = -1;
    bool f_Binary = false;
    std::string f_CharsetNameA;
    std::u16string f_CharsetNameU;
    std::string f_PendingName;   // set before the code list, looked up by SetCodeList
    std::string f_IconvName;     // converter of the selected code page
    std::string f_OpenIconvName; // converter the two handles are open for
    TIconvConverter f_ToUnicode;
    TIconvConverter f_FromUnicode;
};

// Creates a temporary converter with the list and the name; a failure raises
// the converter's exception with the message prefixed by context + ": ".
void CheckCharsetName(std::string_view name, std::string_view context,
                      const TPLXCharsetCodeList& codeList);

// UTF-8 bytes to UTF-16; any invalid or incomplete sequence gives an empty
// string. Safe from any thread.
std::u16string Utf8ToUnicode(std::string_view bytes);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD. Safe from any thread.
std::string UnicodeToUtf8(std::u16string_view text);

} // namespace plx
