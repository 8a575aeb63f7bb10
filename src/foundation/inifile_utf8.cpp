// The UTF-8 INI file: parsing, readers, writers, the rendering of the file
// and its atomic replacement; and the value syntaxes shared with the command
// line.
#include "foundation/inifile_utf8.h"

#include <limits>
#include <stdexcept>

#include "platform/files.h"

namespace plx {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Only the ASCII letters a to z change. Bytes of multi-byte UTF-8 characters pass through
// unchanged, so names match without regard to case only in their ASCII letters.
char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Compares byte by byte after the length check, so the two texts must have the same byte length to
// match.
bool SameTextAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i]))
            return false;
    return true;
}

// The cast to unsigned makes UTF-8 lead and continuation bytes (128 and up) count as not blank;
// only space and control bytes are blank.
bool IsBlank(char c) {
    return static_cast<unsigned char>(c) < 33;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Length of the trimmable character at the start of `s`, 0 when none.
std::size_t TrimmableAtFront(std::string_view s) {
    if (s.empty())
        return 0;
    if (IsBlank(s[0]))
        return 1;
    // Returns the byte length of the whole multi-byte character, so the caller never cuts a UTF-8
    // sequence in half.
    if (s.starts_with("\xC2\x85") || s.starts_with("\xC2\xA0"))
        return 2;
    if (s.starts_with("\xE3\x80\x80"))
        return 3;
    return 0;
}

// Length of the trimmable character at the end of `s`, 0 when none.
std::size_t TrimmableAtBack(std::string_view s) {
    if (s.empty())
        return 0;
    // The last byte of a multi-byte character is a continuation byte and never blank, so only the
    // byte patterns below can remove such a character.
    if (IsBlank(s.back()))
        return 1;
    if (s.ends_with("\xC2\x85") || s.ends_with("\xC2\xA0"))
        return 2;
    if (s.ends_with("\xE3\x80\x80"))
        return 3;
    return 0;
}

// Parses optional blanks, sign and digits into a magnitude with the sign;
// fails on anything else or when the magnitude exceeds `limitPos` (positive)
// or `limitPos` + 1 (negative).
bool ParseSignedDecimal(std::string_view text, std::uint64_t limitPos, bool& negative,
                        std::uint64_t& magnitude) {
    // Only leading blanks are skipped; a trailing blank is not a digit and fails, so callers trim
    // first when they allow blanks after the number.
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Empty text, blanks only, or a sign with no digits fails.
    if (i == text.size())
        return false;
    // A negative number may be one larger, so "-2147483648" is accepted for 32 bits while
    // "2147483648" is not.
    const std::uint64_t limit = negative ? limitPos + 1 : limitPos;
    magnitude = 0;
    for (; i < text.size(); ++i) {
        if (!IsDigit(text[i]))
            return false;
        const auto d = static_cast<std::uint64_t>(text[i] - '0');
        // This is magnitude * 10 + d <= limit rearranged so it cannot overflow. For 32 bits,
        // 214748364 with d = 8 fails because (2147483647 - 8) / 10 = 214748363, while d = 7 passes
        // and gives 2147483647.
        if (magnitude > (limit - d) / 10)
            return false;
        magnitude = magnitude * 10 + d;
    }
    return true;
}

std::int64_t ApplySign(bool negative, std::uint64_t magnitude) {
    if (!negative)
        return static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(0 - magnitude); // two's complement, covers the minimum
}

// The return of 0 marks an unknown unit; TryParseDuration rejects on it.
std::int64_t DurationUnitSeconds(char unit) {
    switch (unit) {
    case 'y':
        return 31556736;
    case 'o':
        return 2629728;
    case 'd':
        return 86400;
    case 'h':
        return 3600;
    case 'm':
        return 60;
    case 's':
        return 1;
    default:
        return 0;
    }
}

// Rejects what Parse would read back differently. A ']' in a section name would end the name
// early. An '=' in a key would split it at the wrong place. A key starting with ';', '#' or '['
// would read as a comment or a section head. Leading blanks and trailing spaces or tabs are
// stripped from keys on reading. A line break would split the entry, and invalid UTF-8 would make
// the next read throw.
void CheckWritable(std::string_view section, std::string_view key, std::string_view value) {
    auto hasLineBreak = [](std::string_view s) {
        return s.find_first_of("\r\n") != std::string_view::npos;
    };
    if (section.empty() || section.find(']') != std::string_view::npos || hasLineBreak(section) ||
        !PLXIsValidUtf8(section))
        throw std::invalid_argument("Invalid section name: [" + std::string(section) + "]");
    if (key.empty() || key.find('=') != std::string_view::npos || hasLineBreak(key) ||
        !PLXIsValidUtf8(key) || IsBlank(key.front()) || key.back() == ' ' || key.back() == '\t' ||
        key.front() == ';' || key.front() == '#' || key.front() == '[')
        throw std::invalid_argument("Invalid key name: " + std::string(key));
    if (hasLineBreak(value) || !PLXIsValidUtf8(value))
        throw std::invalid_argument("Invalid characters in the value of key " + std::string(key));
}

} // namespace

EIniFileUTF8ExceptionInvalidCharacters::EIniFileUTF8ExceptionInvalidCharacters(int lineNo)
    : std::runtime_error("Invalid characters on line " + std::to_string(lineNo)), f_LineNo(lineNo) {
}

// --- Value syntaxes -----------------------------------------------------------

std::string TrimIniText(std::string_view text) {
    // Repeats on each end until nothing trimmable is left. For example, " \tabc \r" becomes "abc".
    while (std::size_t n = TrimmableAtFront(text))
        text.remove_prefix(n);
    while (std::size_t n = TrimmableAtBack(text))
        text.remove_suffix(n);
    return std::string(text);
}

std::string TrimLeftBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    return std::string(text);
}

// The limit passed in guarantees the signed value fits, so the narrowing cast is exact.
bool TryParseInt32(std::string_view text, std::int32_t& value) {
    bool negative;
    std::uint64_t magnitude;
    if (!ParseSignedDecimal(text, std::numeric_limits<std::int32_t>::max(), negative, magnitude))
        return false;
    value = static_cast<std::int32_t>(ApplySign(negative, magnitude));
    return true;
}

bool TryParseInt64(std::string_view text, std::int64_t& value) {
    bool negative;
    std::uint64_t magnitude;
    if (!ParseSignedDecimal(text, std::numeric_limits<std::int64_t>::max(), negative, magnitude))
        return false;
    value = ApplySign(negative, magnitude);
    return true;
}

// Numbers are tried first, so "0" and "-5" count as numbers. The words must match the whole text
// exactly, so a word with blanks around it fails.
bool TryParseLogical(std::string_view text, bool& value) {
    std::int64_t number;
    if (TryParseInt64(text, number)) {
        value = number != 0;
        return true;
    }
    for (std::string_view word : {"TRUE", "YES", "ON", "T", "Y"}) {
        if (SameTextAscii(text, word)) {
            value = true;
            return true;
        }
    }
    for (std::string_view word : {"FALSE", "NO", "OFF", "F", "N"}) {
        if (SameTextAscii(text, word)) {
            value = false;
            return true;
        }
    }
    return false;
}

bool TryParseDuration(std::string_view text, std::int64_t& seconds) {
    constexpr std::size_t kMaxDigits = 9;
    std::string usedUnits;
    std::int64_t sum = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (IsBlank(text[i])) {
            ++i;
            continue;
        }
        if (!IsDigit(text[i]))
            return false;
        std::int64_t number = 0;
        std::size_t digits = 0;
        for (; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
            // A ninth digit is the last one allowed. Each number is then at most 999999999, and
            // even with all six units the sum stays far inside 64 bits.
            if (digits == kMaxDigits)
                return false;
            number = number * 10 + (text[i] - '0');
        }
        // A number ends at the first non-digit. A blank or the end of the text makes it seconds;
        // any other character is taken as its unit. OR-ing 0x20 turns only 'Y', 'O', 'D', 'H', 'M'
        // and 'S' into unit letters, so every other character still gives factor 0.
        char unit = 's';
        if (i < text.size() && !IsBlank(text[i])) {
            unit = static_cast<char>(text[i] | 0x20); // ASCII lower case
            ++i;
        }
        const std::int64_t factor = DurationUnitSeconds(unit);
        // A second bare number also counts as seconds, so "5s 3" fails as a repeated unit. "5 m"
        // fails because the 'm' has no digits in front of it. "1d1s" gives 86401.
        if (factor == 0 || usedUnits.find(unit) != std::string::npos)
            return false;
        usedUnits += unit;
        sum += number * factor;
    }
    // An empty text or one with only blanks fails.
    if (usedUnits.empty())
        return false;
    seconds = sum;
    return true;
}

// --- The file -----------------------------------------------------------------

TIniFileUTF8::TIniFileUTF8(std::string fileName, bool mustExist)
    : f_FileName(std::move(fileName)), f_MustExist(mustExist) {
    // With `mustExist` false, a missing file leaves no sections and Loaded() false. Otherwise
    // reading a missing file raises, and f_Loaded is set only after Parse succeeds.
    if (!f_MustExist && !plxFileExists(f_FileName))
        return;
    Parse(plxReadWholeFile(f_FileName));
    f_Loaded = true;
}

// Exceptions must not leave a destructor, so a failed save here is lost; the object stays modified
// only until it is gone.
TIniFileUTF8::~TIniFileUTF8() {
    if (!f_Modified)
        return;
    try {
        UpdateFile();
    } catch (...) {
        // Nothing can be reported from here; writers call UpdateFile() themselves.
    }
}

void TIniFileUTF8::Parse(std::string_view content) {
    TSection* current = nullptr;
    int lineNo = 0;
    while (!content.empty()) {
        const std::size_t eol = content.find('\n');
        std::string_view line = content.substr(0, eol);
        // A last line without '\n' has eol == npos and takes the rest of the content, which ends
        // the loop.
        content.remove_prefix(eol == std::string_view::npos ? content.size() : eol + 1);
        ++lineNo;
        // Dropping the CR lets CR LF files parse like LF files.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (lineNo == 1 && line.starts_with(kBom))
            line.remove_prefix(kBom.size());
        if (!PLXIsValidUtf8(line))
            throw EIniFileUTF8ExceptionInvalidCharacters(lineNo);
        while (!line.empty() && IsBlank(line.front()))
            line.remove_prefix(1);
        // A comment is recognised only when ';' or '#' is the first non-blank character. These
        // characters later in a value stay part of the value.
        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        const auto ignore = [&] { f_IgnoredLines.push_back({lineNo, std::string(line)}); };
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            // "[]" and a head without ']' are ignored. Any text after the first ']' is dropped.
            if (close == std::string_view::npos || close == 1) {
                ignore();
                continue;
            }
            // A repeated section head continues the existing section, matched without regard to
            // ASCII case, instead of making a second one.
            current = &SectionForWrite(line.substr(1, close - 1));
            continue;
        }
        const std::size_t eq = line.find('=');
        // Key lines before the first section head, lines without '=' and lines starting with '='
        // are recorded as ignored.
        if (current == nullptr || eq == std::string_view::npos || eq == 0) {
            ignore();
            continue;
        }
        std::string_view key = line.substr(0, eq);
        // Only trailing spaces and tabs leave the key. The value is kept raw; readers trim it.
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
            key.remove_suffix(1);
        // Every key line is recorded, duplicates included, while SetEntry lets a later duplicate
        // replace the earlier value.
        f_KeyLines.push_back({lineNo, current->Name, std::string(key)});
        SetEntry(*current, key, line.substr(eq + 1));
    }
}

const TIniFileUTF8::TSection* TIniFileUTF8::FindSection(std::string_view name) const {
    for (const TSection& s : f_Sections)
        if (SameTextAscii(s.Name, name))
            return &s;
    return nullptr;
}

// New sections are appended, so Render writes sections in the order they first appeared. The first
// spelling of the name is kept.
TIniFileUTF8::TSection& TIniFileUTF8::SectionForWrite(std::string_view name) {
    for (TSection& s : f_Sections)
        if (SameTextAscii(s.Name, name))
            return s;
    f_Sections.push_back(TSection{std::string(name), {}});
    return f_Sections.back();
}

// A matching key keeps its first spelling and position, and only its value changes.
void TIniFileUTF8::SetEntry(TSection& section, std::string_view key, std::string_view value) {
    for (auto& entry : section.Entries) {
        if (SameTextAscii(entry.first, key)) {
            entry.second = std::string(value);
            return;
        }
    }
    section.Entries.emplace_back(std::string(key), std::string(value));
}

const std::string* TIniFileUTF8::FindValue(std::string_view section, std::string_view key) const {
    const TSection* s = FindSection(section);
    if (s == nullptr)
        return nullptr;
    for (const auto& entry : s->Entries)
        if (SameTextAscii(entry.first, key))
            return &entry.second;
    return nullptr;
}

bool TIniFileUTF8::SectionExists(std::string_view section) const {
    return FindSection(section) != nullptr;
}

bool TIniFileUTF8::ValueExists(std::string_view section, std::string_view key) const {
    return FindValue(section, key) != nullptr;
}

std::string TIniFileUTF8::ReadStringOriginal(std::string_view section, std::string_view key,
                                             std::string_view def) const {
    const std::string* v = FindValue(section, key);
    return v ? *v : std::string(def);
}

// The same default covers a missing key and a value that is empty after trimming.
std::string TIniFileUTF8::ReadString(std::string_view section, std::string_view key,
                                     std::string_view def) const {
    return ReadStringDef2(section, key, def, def);
}

std::string TIniFileUTF8::ReadStringTrimLeft(std::string_view section, std::string_view key,
                                             std::string_view def) const {
    const std::string* v = FindValue(section, key);
    return v ? TrimLeftBlanks(*v) : std::string(def);
}

std::string TIniFileUTF8::ReadStringDef2(std::string_view section, std::string_view key,
                                         std::string_view defEmpty,
                                         std::string_view defMissing) const {
    const std::string* v = FindValue(section, key);
    if (v == nullptr)
        return std::string(defMissing);
    std::string trimmed = TrimIniText(*v);
    return trimmed.empty() ? std::string(defEmpty) : trimmed;
}

std::int32_t TIniFileUTF8::ReadInteger(std::string_view section, std::string_view key,
                                       std::int32_t def) const {
    return ReadIntegerDef3(section, key, def, def, def);
}

// For example, "  12 " gives 12, "" or " " gives `defEmpty`, and "12abc" or "99999999999" gives
// `defInvalid`.
std::int32_t TIniFileUTF8::ReadIntegerDef3(std::string_view section, std::string_view key,
                                           std::int32_t defInvalid, std::int32_t defEmpty,
                                           std::int32_t defMissing) const {
    const std::string* v = FindValue(section, key);
    if (v == nullptr)
        return defMissing;
    const std::string trimmed = TrimIniText(*v);
    if (trimmed.empty())
        return defEmpty;
    std::int32_t value;
    return TryParseInt32(trimmed, value) ? value : defInvalid;
}

std::int64_t TIniFileUTF8::ReadInt64(std::string_view section, std::string_view key,
                                     std::int64_t def) const {
    std::int64_t value;
    // ReadString turns a missing or empty value into "", which fails to parse and so gives `def`.
    return TryParseInt64(ReadString(section, key, ""), value) ? value : def;
}

// Accepts only numbers and the words TRUE and FALSE; "yes" and "no" give `def`.
bool TIniFileUTF8::ReadBool(std::string_view section, std::string_view key, bool def) const {
    const std::string text = ReadString(section, key, "");
    std::int64_t number;
    if (TryParseInt64(text, number))
        return number != 0;
    if (SameTextAscii(text, "TRUE"))
        return true;
    if (SameTextAscii(text, "FALSE"))
        return false;
    return def;
}

bool TIniFileUTF8::ReadLogical(std::string_view section, std::string_view key, bool def) const {
    bool value;
    // A missing or empty value becomes the word for `def`, which parses back to `def`.
    return TryParseLogical(ReadString(section, key, def ? "TRUE" : "FALSE"), value) ? value : def;
}

bool TIniFileUTF8::ReadLogicalInt(std::string_view section, std::string_view key, bool def) const {
    return ReadLogicalInt2(section, key, def, def);
}

bool TIniFileUTF8::ReadLogicalInt2(std::string_view section, std::string_view key, bool defInvalid,
                                   bool defMissing) const {
    const std::string* v = FindValue(section, key);
    if (v == nullptr)
        return defMissing;
    bool value;
    // The value is not trimmed. Leading blanks are accepted before a number, but "1 " or "yes "
    // fails and gives `defInvalid`.
    return TryParseLogical(*v, value) ? value : defInvalid;
}

void TIniFileUTF8::WriteString(std::string_view section, std::string_view key,
                               std::string_view value) {
    // The check runs before anything changes, so a call that throws leaves the object as it was.
    CheckWritable(section, key, value);
    SetEntry(SectionForWrite(section), key, value);
    f_Modified = true;
}

void TIniFileUTF8::WriteInteger(std::string_view section, std::string_view key,
                                std::int32_t value) {
    WriteString(section, key, std::to_string(value));
}

void TIniFileUTF8::WriteInt64(std::string_view section, std::string_view key, std::int64_t value) {
    WriteString(section, key, std::to_string(value));
}

void TIniFileUTF8::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteString(section, key, value ? "TRUE" : "FALSE");
}

void TIniFileUTF8::WriteLogicalYN(std::string_view section, std::string_view key, bool value) {
    // "yes" and "no" read back through ReadLogical or ReadLogicalInt, not through ReadBool.
    WriteString(section, key, value ? "yes" : "no");
}

std::string TIniFileUTF8::Render() const {
    std::string out(kBom);
    bool first = true;
    for (const TSection& s : f_Sections) {
        // A section with no entries is not written, and neither are comments or ignored lines, so
        // the saved file holds only sections and entries.
        if (s.Entries.empty())
            continue;
        if (!first)
            out += "\r\n";
        first = false;
        out += "[" + s.Name + "]\r\n";
        for (const auto& [key, value] : s.Entries)
            out += key + "=" + value + "\r\n";
    }
    return out;
}

std::string TIniFileUTF8::WorkFileName() const {
    const std::string dir = plxExtractFileDir(f_FileName);
    // For a file whose directory is "/etc/plx", the work file is "/etc/plx/.name.$new". The "/"
    // case avoids a doubled slash for files in the root directory.
    return (dir == "/" ? dir : dir + "/") + "." + plxExtractFileName(f_FileName) + ".$new";
}

void TIniFileUTF8::UpdateFile() {
    // 0644 is used unless plxGetFileMode supplies the mode of the existing file.
    unsigned mode = 0644;
    plxGetFileMode(f_FileName, mode);
    const std::string work = WorkFileName();
    plxWriteFileSync(work, Render(), mode);
    try {
        plxReplaceFileAtomic(work, f_FileName);
    } catch (...) {
        // The work file is removed after a failed replace. A failure to delete it is swallowed so
        // that the replace error is rethrown.
        try {
            plxDeleteFile(work);
        } catch (const EPLXFileError&) {
            // The rename error is the one worth reporting.
        }
        throw;
    }
    // The flags change only after the replace succeeds, so after a failure the object stays
    // modified and the destructor tries again.
    f_Modified = false;
    f_Loaded = true;
}

} // namespace plx
