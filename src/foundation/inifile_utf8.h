// The UTF-8 INI file that holds the server configuration, and the value
// syntaxes (trim rule, integers, logicals, durations) the whole configuration
// and the command line share.
//
// The file is read once, at construction, into memory: sections of
// name=value pairs, section and key names compared without regard to ASCII
// case. Texts are kept as UTF-8 bytes (every line is checked to be valid
// UTF-8 when read). Writes only change the memory copy; UpdateFile() writes
// the whole file anew and swaps it in with one atomic rename, so that a crash
// at any moment leaves either the old or the new file whole.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/text.h"

namespace plx {

// A line of the file is not valid UTF-8: "Invalid characters on line %d".
class EIniFileUTF8ExceptionInvalidCharacters : public std::runtime_error {
public:
    explicit EIniFileUTF8ExceptionInvalidCharacters(int lineNo);
    int LineNo() const { return f_LineNo; }

private:
    int f_LineNo;
};

// --- Value syntaxes -------------------------------------------------------

// The trim rule: characters below 33, U+0085, U+00A0 and U+3000 removed from
// both ends (of UTF-8 text).
std::string TrimIniText(std::string_view text);

// Leading characters below 33 removed.
std::string TrimLeftBlanks(std::string_view text);

// Integer: optional leading characters below 33, an optional "+" or "-", then
// decimal digits only up to the end, within the range of the result type.
bool TryParseInt32(std::string_view text, std::int32_t& value);
bool TryParseInt64(std::string_view text, std::int64_t& value);

// Logical: a 64-bit integer (non-zero is true), or, in any ASCII case,
// "TRUE", "YES", "ON", "T", "Y" (true) and "FALSE", "NO", "OFF", "F", "N"
// (false). Anything else fails.
bool TryParseLogical(std::string_view text, bool& value);

// Duration: numbers each followed by a unit letter in any case, "y" years
// (31556736 s), "o" months (2629728 s), "d" days, "h" hours, "m" minutes,
// "s" seconds; a number followed by a blank or standing last counts as
// seconds; blanks and control characters between items are skipped; each
// unit at most once; at most 9 digits per number. Any other character, a unit
// without digits, a repeated unit or a text without items fails. The result
// is the sum in seconds. Examples: "300" = 300, "5m" = 300, "1h30m" = 5400,
// "2d 3h" = 183600.
bool TryParseDuration(std::string_view text, std::int64_t& seconds);

// The longest duration a text of plain seconds gives (nine digits, about 31
// years), and so the longest the daemon keeps where it writes the duration
// back as seconds for TryParseDuration to read again.
inline constexpr std::int64_t kMaxDurationTextSeconds = 999999999;

// A duration as a field that holds at most `largest` seconds and takes 0 as
// "no limit" keeps it: a longer one becomes `largest`, the longest that still
// means a limit, never a value that wraps or reads back as "no limit". Shorter
// durations, 0 included, stay as they are. Callers warn of the change as they
// warn of their other replaced values.
constexpr std::int64_t LimitDuration(std::int64_t seconds,
                                     std::int64_t largest = kMaxDurationTextSeconds) {
    return seconds > largest ? largest : seconds;
}

// --- The file ---------------------------------------------------------------

// Owned by whoever creates it; used by one thread at a time.
class TIniFileUTF8 {
public:
    // Reads `fileName`. A missing file gives an empty object when `mustExist`
    // is false and raises EPLXFileError when it is true. Raises
    // EIniFileUTF8ExceptionInvalidCharacters for a line that is not UTF-8 and
    // EPLXFileError for any read failure.
    TIniFileUTF8(std::string fileName, bool mustExist);

    // Writes the file back when something was written and not yet saved.
    // Errors here cannot be reported, so callers that write call UpdateFile()
    // themselves and see its errors.
    ~TIniFileUTF8();

    TIniFileUTF8(const TIniFileUTF8&) = delete;
    TIniFileUTF8& operator=(const TIniFileUTF8&) = delete;

    const std::string& FileName() const { return f_FileName; }
    bool Loaded() const { return f_Loaded; }
    bool Modified() const { return f_Modified; }

    bool SectionExists(std::string_view section) const;
    bool ValueExists(std::string_view section, std::string_view key) const;

    // What the reading of the file passed over or found, with line numbers
    // counted from 1, for the reports of a configuration check.
    struct TLineNote {
        int LineNo = 0;
        std::string Text; // the line without its leading blanks
    };
    struct TKeyLine {
        int LineNo = 0;
        std::string Section; // as written in the section head
        std::string Key;
    };
    // Lines that are not empty, not comments, not section heads and not
    // "key = value" lines inside a section; they were ignored.
    const std::vector<TLineNote>& IgnoredLines() const { return f_IgnoredLines; }
    // Every "key = value" line read, in file order.
    const std::vector<TKeyLine>& KeyLines() const { return f_KeyLines; }

    // Readers never fail: a missing section or key, or a value that does not
    // parse, gives the default as described for each.

    // The raw value; `def` when missing.
    std::string ReadStringOriginal(std::string_view section, std::string_view key,
                                   std::string_view def) const;
    // The trimmed value; `def` when missing or when the trimmed value is empty.
    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view def) const;
    // The raw value without its leading blanks; `def` when missing.
    std::string ReadStringTrimLeft(std::string_view section, std::string_view key,
                                   std::string_view def) const;
    // The trimmed value; `defEmpty` when it is empty, `defMissing` when missing.
    std::string ReadStringDef2(std::string_view section, std::string_view key,
                               std::string_view defEmpty, std::string_view defMissing) const;
    // The trimmed value as a 32-bit integer; `def` when that fails.
    std::int32_t ReadInteger(std::string_view section, std::string_view key,
                             std::int32_t def) const;
    // As ReadInteger, telling apart a value that is not an integer, an empty
    // value and a missing key.
    std::int32_t ReadIntegerDef3(std::string_view section, std::string_view key,
                                 std::int32_t defInvalid, std::int32_t defEmpty,
                                 std::int32_t defMissing) const;
    // As ReadInteger, 64 bits.
    std::int64_t ReadInt64(std::string_view section, std::string_view key, std::int64_t def) const;
    // A number (non-zero is true) or "TRUE"/"FALSE" in any case; `def` otherwise.
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;
    // The trimmed value (the default written as "TRUE"/"FALSE" when missing or
    // empty) parsed as a logical; `def` when that fails.
    bool ReadLogical(std::string_view section, std::string_view key, bool def) const;
    // The raw value: an integer is true when non-zero, otherwise a logical
    // word; `def` when missing or unparsable.
    bool ReadLogicalInt(std::string_view section, std::string_view key, bool def) const;
    // As ReadLogicalInt with separate defaults for an unparsable value and a
    // missing key.
    bool ReadLogicalInt2(std::string_view section, std::string_view key, bool defInvalid,
                         bool defMissing) const;

    // Writers: add the section or key when missing, replace the value
    // otherwise, and mark the object modified.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, std::int32_t value);
    void WriteInt64(std::string_view section, std::string_view key, std::int64_t value);
    void WriteBool(std::string_view section, std::string_view key, bool value);
    void WriteLogicalYN(std::string_view section, std::string_view key, bool value);

    // The file content as it would be written: a UTF-8 byte-order mark, then
    // every section with at least one entry ("[name]" and "key=value" lines),
    // sections separated by an empty line, lines ended with CR LF.
    std::string Render() const;

    // Writes Render() to the work file "." + name + ".$new" in the file's
    // directory, flushes it to the disk, replaces the file with it in one
    // rename and flushes the directory. Clears the modified flag. Raises
    // EPLXFileError; on failure the old file stays as it was.
    void UpdateFile();

    // The name of the work file used by UpdateFile().
    std::string WorkFileName() const;

private:
    struct TSection {
        std::string Name;
        std::vector<std::pair<std::string, std::string>> Entries;
    };

    void Parse(std::string_view content);
    const TSection* FindSection(std::string_view name) const;
    TSection& SectionForWrite(std::string_view name);
    // The raw value, or nullptr when the section or key is missing.
    const std::string* FindValue(std::string_view section, std::string_view key) const;
    static void SetEntry(TSection& section, std::string_view key, std::string_view value);

    std::string f_FileName;
    bool f_MustExist;
    bool f_Loaded = false;
    bool f_Modified = false;
    std::vector<TSection> f_Sections;
    std::vector<TLineNote> f_IgnoredLines;
    std::vector<TKeyLine> f_KeyLines;
};

} // namespace plx
