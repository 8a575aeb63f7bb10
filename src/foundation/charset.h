// The charsets this server knows: one record per code page, the code list of
// names that configuration keys and connect strings select them by, and the
// process-wide default ANSI and OEM charset names.
//
// On Linux the code pages come from a fixed table of the 8-bit charsets this
// protocol's clients and data files use, each backed by a C library iconv
// converter and kept only when iconv can open it. Code page numbers are the
// Windows ones (1250..1258, 866, 20866, 21866, 28591.., 65001) so that numbers
// printed or configured elsewhere keep their meaning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plx {

// Code page numbers of the charsets the server relies on by number.
inline constexpr std::uint32_t kCodePageUtf8 = 65001;
inline constexpr std::uint32_t kCodePageWindows1252 = 1252;

// One known charset.
struct TPLXCharsetRecord {
    std::uint32_t cr_CodePage = 0;
    std::uint32_t cr_FamilyCodePage = 0;
    std::string cr_Description;          // human-readable, may be empty
    std::string cr_CharsetName;          // upper-case, the name the code list selects it by
    std::string cr_IconvName;            // the C library converter that implements it
    std::vector<std::string> cr_Aliases; // further upper-case names for the same code page
};

using TPLXCharsetRecords = std::vector<TPLXCharsetRecord>;

// One name of the code list with the code page it selects.
struct TPLXCharsetCodeEntry {
    std::string cce_Name; // upper-case
    std::uint32_t cce_CodePage = 0;
    std::string cce_IconvName;
};

// Charset names, each carrying its code page, in enumeration order.
//
// Thread contract: filled once by its creator, then only read; concurrent
// reads from any thread are safe.
class TPLXCharsetCodeList {
public:
    // Adds a name (stored upper-case); a name already present is ignored.
    void Add(std::string_view name, std::uint32_t codePage, std::string_view iconvName);

    // Case-insensitive lookup of a name, blanks around it ignored. Returns
    // nullptr when absent.
    const TPLXCharsetCodeEntry* Find(std::string_view name) const;
    bool Contains(std::string_view name) const { return Find(name) != nullptr; }

    bool Empty() const { return f_Entries.empty(); }
    std::size_t Count() const { return f_Entries.size(); }
    const TPLXCharsetCodeEntry& Entry(std::size_t index) const { return f_Entries[index]; }

private:
    std::vector<TPLXCharsetCodeEntry> f_Entries;
};

// Name helpers shared by the charset code: blanks (bytes up to the space)
// trimmed at both ends, ASCII letters upper-cased.
std::string TrimCharsetName(std::string_view name);
std::string UpperCharsetName(std::string_view name);

// The charsets of this platform: the built-in table, keeping only what iconv
// can open, then completed by CompleteCharsetRecords with the default ANSI
// and OEM code pages.
TPLXCharsetRecords BuildCharsetList();

// When `oemCodePage` is not among the records, appends a record named "CP" +
// the number; then the same for `ansiCodePage` when it differs from the OEM
// one. The added records convert through the iconv name "CP" + number.
void CompleteCharsetRecords(TPLXCharsetRecords& records, std::uint32_t ansiCodePage,
                            std::uint32_t oemCodePage);

// The code list of the records: each record's name and then its aliases,
// in record order.
TPLXCharsetCodeList BuildCharsetCodeList(const TPLXCharsetRecords& records);

// The record of a code page, or nullptr.
const TPLXCharsetRecord* FindCharsetRecord(const TPLXCharsetRecords& records,
                                           std::uint32_t codePage);

// Process-wide records and code list, built on first use (thread-safe) and
// read-only afterwards.
const TPLXCharsetRecords& SharedCharsetRecords();
const TPLXCharsetCodeList& SharedCharsetCodeList();

// The platform's default code pages and their charset names (empty when no
// record has the code page).
std::uint32_t DefaultAnsiCodePage();
std::uint32_t DefaultOemCodePage();
const std::string& DefaultAnsiCharsetName();
const std::string& DefaultOemCharsetName();

// The lines of the `charsets` listing, without line ends: an empty line,
// " - NAME" (+ " / description") per record, then the two default-name lines.
std::vector<std::string> CharsetListingLines(const TPLXCharsetRecords& records);

} // namespace plx
