// The table of charsets known on Linux, the code list built from it, and the
// default ANSI and OEM charset names.
#include "foundation/charset.h"

#include <algorithm>

#include "platform/iconv_conv.h"

namespace plx {

namespace {

// The UTF-16 form the converters work with.
const std::string kIconvUnicode = "UTF-16LE";

// One row of the built-in table, which MakeRecord copies into a TPLXCharsetRecord.
struct TKnownCharset {
    std::uint32_t CodePage;
    // Copied to cr_FamilyCodePage; for example, KOI8-R (20866) has family 1251.
    std::uint32_t FamilyCodePage;
    const char* Name;
    const char* IconvName;
    const char* Description;
    const char* Alias; // nullptr when none
};

// The charsets this protocol's clients, system managers and data files are
// configured with, in listing order. Numbers are the Windows code pages.
const TKnownCharset kKnownCharsets[] = {
    {65001, 65001, "UTF-8", "UTF-8", "Unicode (UTF-8)", nullptr},
    {1250, 1250, "WINDOWS-1250", "WINDOWS-1250", "Central European (Windows)", nullptr},
    {1251, 1251, "WINDOWS-1251", "WINDOWS-1251", "Cyrillic (Windows)", nullptr},
    {1252, 1252, "WINDOWS-1252", "WINDOWS-1252", "Western European (Windows)", nullptr},
    {1253, 1253, "WINDOWS-1253", "WINDOWS-1253", "Greek (Windows)", nullptr},
    {1254, 1254, "WINDOWS-1254", "WINDOWS-1254", "Turkish (Windows)", nullptr},
    {1255, 1255, "WINDOWS-1255", "WINDOWS-1255", "Hebrew (Windows)", nullptr},
    {1256, 1256, "WINDOWS-1256", "WINDOWS-1256", "Arabic (Windows)", nullptr},
    {1257, 1257, "WINDOWS-1257", "WINDOWS-1257", "Baltic (Windows)", nullptr},
    {1258, 1258, "WINDOWS-1258", "WINDOWS-1258", "Vietnamese (Windows)", nullptr},
    {866, 1251, "CP866", "CP866", "Cyrillic (DOS)", "IBM866"},
    {20866, 1251, "KOI8-R", "KOI8-R", "Cyrillic (KOI8-R)", nullptr},
    {21866, 1251, "KOI8-U", "KOI8-U", "Cyrillic (KOI8-U)", nullptr},
    {28591, 1252, "ISO-8859-1", "ISO-8859-1", "Western European (ISO)", nullptr},
    {28592, 1250, "ISO-8859-2", "ISO-8859-2", "Central European (ISO)", nullptr},
    {28593, 1254, "ISO-8859-3", "ISO-8859-3", "Latin 3 (ISO)", nullptr},
    {28594, 1257, "ISO-8859-4", "ISO-8859-4", "Baltic (ISO)", nullptr},
    {28595, 1251, "ISO-8859-5", "ISO-8859-5", "Cyrillic (ISO)", nullptr},
    {28596, 1256, "ISO-8859-6", "ISO-8859-6", "Arabic (ISO)", nullptr},
    {28597, 1253, "ISO-8859-7", "ISO-8859-7", "Greek (ISO)", nullptr},
    {28598, 1255, "ISO-8859-8", "ISO-8859-8", "Hebrew (ISO)", nullptr},
    {28599, 1254, "ISO-8859-9", "ISO-8859-9", "Turkish (ISO)", nullptr},
    {28600, 1252, "ISO-8859-10", "ISO-8859-10", "Nordic (ISO)", nullptr},
    {28601, 874, "ISO-8859-11", "ISO-8859-11", "Thai (ISO)", nullptr},
    {28603, 1257, "ISO-8859-13", "ISO-8859-13", "Estonian (ISO)", nullptr},
    {28604, 1252, "ISO-8859-14", "ISO-8859-14", "Celtic (ISO)", nullptr},
    {28605, 1252, "ISO-8859-15", "ISO-8859-15", "Latin 9 (ISO)", nullptr},
    {28606, 1250, "ISO-8859-16", "ISO-8859-16", "South-Eastern European (ISO)", nullptr},
};

// Linux has no system-wide ANSI or OEM code page, so the defaults are chosen:
// - ANSI (the charset of 8-bit protocol text when nothing else is configured)
//   is WINDOWS-1252, the classic 8-bit charset of this protocol's deployed
//   clients;
// - OEM (the console default) is UTF-8, the console charset of current Linux
//   systems.
constexpr std::uint32_t kLinuxAnsiCodePage = kCodePageWindows1252;
constexpr std::uint32_t kLinuxOemCodePage = kCodePageUtf8;

// Any byte up to and including the space counts as blank, control bytes included. The unsigned
// cast keeps bytes 0x80 and above from counting as blank where char is signed.
bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

// The alias, when the row has one, becomes the only entry of cr_Aliases.
TPLXCharsetRecord MakeRecord(const TKnownCharset& known) {
    TPLXCharsetRecord record;
    record.cr_CodePage = known.CodePage;
    record.cr_FamilyCodePage = known.FamilyCodePage;
    record.cr_Description = known.Description;
    record.cr_CharsetName = known.Name;
    record.cr_IconvName = known.IconvName;
    if (known.Alias != nullptr)
        record.cr_Aliases.emplace_back(known.Alias);
    return record;
}

// A row is kept only when iconv supports both directions with UTF-16LE, the same pair the
// converter opens.
bool IconvKnows(const std::string& iconvName) {
    return TIconvConverter::IsSupported(kIconvUnicode, iconvName) &&
           TIconvConverter::IsSupported(iconvName, kIconvUnicode);
}

// If 1252 were missing, this appends a record whose name and iconv name are both "CP1252", with
// 1252 as its family, no description and no aliases.
void AddCodePageRecordIfMissing(TPLXCharsetRecords& records, std::uint32_t codePage) {
    if (FindCharsetRecord(records, codePage) != nullptr)
        return;
    TPLXCharsetRecord record;
    record.cr_CodePage = codePage;
    record.cr_FamilyCodePage = codePage;
    record.cr_CharsetName = "CP" + std::to_string(codePage);
    record.cr_IconvName = record.cr_CharsetName;
    records.push_back(std::move(record));
}

// Built once per process; CodeList and both names are derived from Records.
struct TSharedCharsets {
    TPLXCharsetRecords Records;
    TPLXCharsetCodeList CodeList;
    std::string AnsiName;
    std::string OemName;
};

// Gives an empty string when no record carries the code page.
std::string NameOfCodePage(const TPLXCharsetRecords& records, std::uint32_t codePage) {
    const TPLXCharsetRecord* record = FindCharsetRecord(records, codePage);
    return record != nullptr ? record->cr_CharsetName : std::string();
}

const TSharedCharsets& Shared() {
    // A function-local static is initialized once, even when first calls run concurrently. Records
    // must be filled before CodeList and the names, which read it.
    static const TSharedCharsets shared = [] {
        TSharedCharsets s;
        s.Records = BuildCharsetList();
        s.CodeList = BuildCharsetCodeList(s.Records);
        s.AnsiName = NameOfCodePage(s.Records, kLinuxAnsiCodePage);
        s.OemName = NameOfCodePage(s.Records, kLinuxOemCodePage);
        return s;
    }();
    return shared;
}

} // namespace

// Trims both ends only, so inner blanks stay: " CP 866 " becomes "CP 866".
std::string TrimCharsetName(std::string_view name) {
    while (!name.empty() && IsBlank(name.front()))
        name.remove_prefix(1);
    while (!name.empty() && IsBlank(name.back()))
        name.remove_suffix(1);
    return std::string(name);
}

// Only a to z change; every other byte, including bytes above 0x7F, is copied as it is.
std::string UpperCharsetName(std::string_view name) {
    std::string upper(name);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

void TPLXCharsetCodeList::Add(std::string_view name, std::uint32_t codePage,
                              std::string_view iconvName) {
    // Normalized the same way as in Find, so "koi8-r" and " KOI8-R" count as one name.
    std::string upper = UpperCharsetName(TrimCharsetName(name));
    // The first add wins: a later duplicate keeps the earlier code page and iconv name. A name
    // that is blank after trimming is dropped.
    if (upper.empty() || Find(upper) != nullptr)
        return;
    f_Entries.push_back({std::move(upper), codePage, std::string(iconvName)});
}

const TPLXCharsetCodeEntry* TPLXCharsetCodeList::Find(std::string_view name) const {
    // Scans the list in order. The pointer returned points into f_Entries, so it stays valid only
    // until the next Add.
    const std::string upper = UpperCharsetName(TrimCharsetName(name));
    auto it = std::find_if(f_Entries.begin(), f_Entries.end(),
                           [&](const TPLXCharsetCodeEntry& e) { return e.cce_Name == upper; });
    return it != f_Entries.end() ? &*it : nullptr;
}

TPLXCharsetRecords BuildCharsetList() {
    TPLXCharsetRecords records;
    for (const TKnownCharset& known : kKnownCharsets) {
        // Rows that iconv cannot open both ways are dropped, so which charsets appear depends on
        // the C library.
        if (IconvKnows(known.IconvName))
            records.push_back(MakeRecord(known));
    }
    // Gives the default code pages a record even when iconv rejected their table rows.
    CompleteCharsetRecords(records, kLinuxAnsiCodePage, kLinuxOemCodePage);
    return records;
}

void CompleteCharsetRecords(TPLXCharsetRecords& records, std::uint32_t ansiCodePage,
                            std::uint32_t oemCodePage) {
    // OEM is added before ANSI, so if both are missing, the OEM record comes first; equal code
    // pages add one record.
    AddCodePageRecordIfMissing(records, oemCodePage);
    if (ansiCodePage != oemCodePage)
        AddCodePageRecordIfMissing(records, ansiCodePage);
}

TPLXCharsetCodeList BuildCharsetCodeList(const TPLXCharsetRecords& records) {
    TPLXCharsetCodeList list;
    for (const TPLXCharsetRecord& record : records) {
        // The name goes first, then the aliases. For the CP866 row this yields CP866 and then
        // IBM866, both with page 866; a name already present keeps its first entry.
        list.Add(record.cr_CharsetName, record.cr_CodePage, record.cr_IconvName);
        for (const std::string& alias : record.cr_Aliases)
            list.Add(alias, record.cr_CodePage, record.cr_IconvName);
    }
    return list;
}

const TPLXCharsetRecord* FindCharsetRecord(const TPLXCharsetRecords& records,
                                           std::uint32_t codePage) {
    // If several records share the code page, the first one is returned.
    auto it = std::find_if(records.begin(), records.end(),
                           [&](const TPLXCharsetRecord& r) { return r.cr_CodePage == codePage; });
    return it != records.end() ? &*it : nullptr;
}

const TPLXCharsetRecords& SharedCharsetRecords() {
    return Shared().Records;
}

const TPLXCharsetCodeList& SharedCharsetCodeList() {
    return Shared().CodeList;
}

std::uint32_t DefaultAnsiCodePage() {
    return kLinuxAnsiCodePage;
}

std::uint32_t DefaultOemCodePage() {
    return kLinuxOemCodePage;
}

const std::string& DefaultAnsiCharsetName() {
    return Shared().AnsiName;
}

const std::string& DefaultOemCharsetName() {
    return Shared().OemName;
}

std::vector<std::string> CharsetListingLines(const TPLXCharsetRecords& records) {
    std::vector<std::string> lines;
    // The listing starts with an empty line.
    lines.emplace_back();
    for (const TPLXCharsetRecord& record : records) {
        std::string line = " - " + record.cr_CharsetName;
        if (!record.cr_Description.empty())
            line += " / " + record.cr_Description;
        lines.push_back(std::move(line));
    }
    // The default lines use the platform code pages, not values from the caller, and show an empty
    // name when the given records lack them.
    lines.push_back("Default Windows ANSI charset name: " +
                    NameOfCodePage(records, kLinuxAnsiCodePage));
    lines.push_back("Default Windows OEM charset name: " +
                    NameOfCodePage(records, kLinuxOemCodePage));
    return lines;
}

} // namespace plx
