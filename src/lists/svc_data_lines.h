// The text rules every moderation data file shares: the written header, line
// splitting with the byte order mark, comments and blanks, "|" fields, hex
// texts, "u" registration times (and the older 17-character local form), the
// record forms sent to clients, the known networks a file is sorted into and
// the report of what a reader dropped or repaired.
//
// Reading never stops at a bad line: the line is dropped, a TPLXDataFileIssue
// names the file, the line number and the reason, and the read is marked
// "changed" so that the owner rewrites the file clean. A hostile file cannot
// make a reader hold it whole or report it line by line: files are cut into
// lines as their blocks come, a file beyond kPLXDataFileSizeLimit is refused
// whole, and only the first kPLXDataFileIssuesShown reports of a file are
// kept, the rest counted.
//
// The functions are pure and safe from any thread; the objects (the reports
// of a file, the line cutter) belong to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text.h"

namespace plx {

// The four lines every written data file starts with (63 bytes).
inline constexpr std::string_view kPLXDataFileHeader =
    "# This file was created automaticly.\r\n# DO NOT EDIT !!!!\r\n#\r\n\r\n";

// Longest line a reader accepts, in bytes without its line end. Longer lines
// are dropped whole (a cut line would load a damaged record); the daemon's own
// longest lines (notices of 500 four-byte characters, records with UTF-8
// details) stay far below it.
inline constexpr std::size_t kPLXDataLineLimit = 131072;
// Longest decoded text of one field. A field beyond it drops its line.
inline constexpr std::size_t kPLXDataFieldLimit = 4096;
// Largest data file a reader accepts, in bytes. A larger file is refused with
// a file error and left as it is: a year of records of a busy server stays
// far below it, and a file beyond it is damage or an attack, not moderation.
inline constexpr std::uint64_t kPLXDataFileSizeLimit = 64ull * 1024 * 1024;
// How many reports of one file are kept with their line; further ones are
// only counted (a file of a million bad lines gives these and one count).
inline constexpr std::size_t kPLXDataFileIssuesShown = 10;

// Client types and privileges as stored in the files.
inline constexpr std::uint8_t kPLXClientTypeMax = 2;      // crosslink 0, gateway 1, PC 2
inline constexpr std::uint8_t kPLXClientPrivilegeMax = 3; // user 0 .. server owner 3
inline constexpr std::uint8_t kPLXPrivilegeAdmin = 1;

// One thing a reader noticed: a dropped or repaired line, or a record dropped
// while sorted into networks. Line is 1-based (0: the whole file).
struct TPLXDataFileIssue {
    std::string File;
    int Line = 0;
    std::string Text;
    bool Dropped = true; // false: the line loaded after a repair

    // "<file>: line <n>: <text>" ("<file>: <text>" for line 0), for the log.
    std::string LogText() const;
};

// The reports of one file: the first kPLXDataFileIssuesShown by line, in
// line order (reports of one line in the order they came), and the number of
// the others, which are not kept. Reports may come in any order.
class TPLXDataFileIssues {
public:
    void Add(TPLXDataFileIssue aIssue);
    // Counts reports that are known to lie after the kept ones.
    void AddNotShown(std::int64_t aCount) { f_NotShown += aCount; }

    // Every report, kept or not.
    std::int64_t Count() const { return static_cast<std::int64_t>(f_Shown.size()) + f_NotShown; }
    std::int64_t NotShown() const { return f_NotShown; }
    // "<n> more warnings in <file> not shown", for the log.
    std::string NotShownLogText(std::string_view aFile) const;

    // The kept reports.
    bool empty() const { return Count() == 0; }
    std::size_t size() const { return f_Shown.size(); }
    const TPLXDataFileIssue& operator[](std::size_t aIndex) const { return f_Shown[aIndex]; }
    std::vector<TPLXDataFileIssue>::const_iterator begin() const { return f_Shown.begin(); }
    std::vector<TPLXDataFileIssue>::const_iterator end() const { return f_Shown.end(); }

private:
    std::vector<TPLXDataFileIssue> f_Shown;
    std::int64_t f_NotShown = 0;
};

// A line whose record repeated the network name (and key) of an earlier
// record and was folded into it while read; sorting into networks reports
// it.
struct TPLXRepeatedLine {
    int Line = 0;
    std::string NetworkNameUTF8;
};

// Result of reading one data file: its records in file order, whether the
// file must be rewritten, and what was dropped or repaired. A record that
// repeats an earlier one's network name and key is folded into that one as
// it is read (see TPLXRecordFold), so that repeated lines never pile up:
// Records holds one record per network name and key (the files with one
// record per network: the first and the last), RepeatCount counts the lines
// folded and Repeats keeps the first kPLXDataFileIssuesShown of them.
template <typename TRecord> struct TPLXDataFileRead {
    std::string File;
    std::vector<TRecord> Records;
    bool Changed = false;
    bool Missing = false; // the file does not exist (an empty list, not an error)
    TPLXDataFileIssues Issues;
    std::vector<TPLXRepeatedLine> Repeats;
    std::int64_t RepeatCount = 0;
};

// The networks a file's records are sorted into: the networks' own UTF-8
// names in network index order, and how a name read from a file finds its
// network. Without a Find function a name must equal one of NamesUTF8 byte
// for byte.
struct TPLXKnownNetworks {
    std::vector<std::string> NamesUTF8;
    std::function<int(std::string_view aNameUTF8)> Find;

    // The index of the network a file names, or -1.
    int IndexOf(std::string_view aNameUTF8) const;
    int Count() const { return static_cast<int>(NamesUTF8.size()); }
};

// One line of a data file, ready for its field parser.
struct TPLXDataLine {
    int Number = 0;        // 1-based
    std::string_view Text; // leading bytes below 33 skipped, line end removed
};

// Cuts a file's bytes into its record lines as they come, block by block: a
// byte order mark before the first line is skipped; CR LF or a bare LF ends a
// line; leading bytes below 33 are skipped; empty lines and lines starting
// with "#" (and, when aSemicolonComments, ";") are left out. Lines longer
// than kPLXDataLineLimit are dropped and reported in rIssues; of such a line
// no more than the limit is ever held. Each record line goes to aLine.
//
// Owned by one reader on one thread; the file name and rIssues must outlive
// it.
class TPLXDataLineCutter {
public:
    TPLXDataLineCutter(const std::string& aFileName, bool aSemicolonComments,
                       TPLXDataFileIssues& rIssues, std::function<void(const TPLXDataLine&)> aLine);

    // The next bytes of the file; aEnd: the file ends with them (its last
    // line needs no line end). A line's text is valid during the aLine call
    // only; a line that began and ended within aBytes points into aBytes, so
    // a whole content fed at once with aEnd gives texts into that content.
    void Feed(std::string_view aBytes, bool aEnd = false);

private:
    // The line that ends with aLast (its start may be pending).
    void EndLine(std::string_view aLast);
    // Holds the start of a line that goes on in a later block.
    void Keep(std::string_view aPart);
    // Reports or passes on one whole line.
    void Cut(std::string_view aRaw, bool aOverlong);

    std::string f_FileName; // a copy: callers may pass a temporary
    bool f_SemicolonComments;
    TPLXDataFileIssues& f_Issues;
    std::function<void(const TPLXDataLine&)> f_Line;
    std::string f_Pending;   // the start of a line that began in an earlier block
    bool f_Overlong = false; // the pending line is past the limit (its bytes are not kept)
    int f_Number = 0;
};

// The record lines of a whole content (see TPLXDataLineCutter); the lines'
// texts point into aContent.
std::vector<TPLXDataLine> PLXSplitDataLines(std::string_view aContent, const std::string& aFileName,
                                            TPLXDataFileIssues& rIssues,
                                            bool aSemicolonComments = false);

// The "|" fields of a line: the first aMaxFields pieces (further pieces are
// ignored), each trimmed of bytes below 33 at both ends.
std::vector<std::string_view> PLXSplitDataFields(std::string_view aLine, std::size_t aMaxFields);

// Hex pairs (either case; bytes below 33 between digits ignored) to bytes.
// False for another character, an odd number of digits or more than
// kPLXDataFieldLimit decoded bytes.
bool PLXHexDecode(std::string_view aHex, std::string& rBytes);

// A decimal integer with optional leading blanks and an optional sign that
// fits the type; nothing may follow.
bool PLXParseDecimal32(std::string_view aText, std::int32_t& rValue);
bool PLXParseDecimal64(std::string_view aText, std::int64_t& rValue);

// How a registration time field was written.
enum class TPLXRegTimeForm : std::uint8_t {
    rtf_Empty,   // no value: 0
    rtf_Unix,    // "u" + seconds, the current form
    rtf_Legacy,  // the older 17-character local date and time
    rtf_Invalid, // anything else, or a "u" value that is no number or not above 0: 0
};
// Reads a registration time field; rValue is 0 unless the form gives a time.
// Every form but rtf_Unix and rtf_Empty means the file must be rewritten.
TPLXRegTimeForm PLXParseRegTime(std::string_view aField, std::int64_t& rValue);
// "u" + decimal seconds, or empty when aUnixTime <= 0.
std::string PLXFormatRegTime(std::int64_t aUnixTime);

// Appends the version-1 record field: one tag character, the value's hex
// length and the value. aSkipEmpty leaves an empty value out entirely.
void PLXAppendRecordFieldV1(std::string& rOut, char aTag, std::string_view aValue,
                            bool aSkipEmpty = false);

// A list message: the type byte, the record count in decimal and CR LF, then
// the records (each already ends with CR LF).
std::string PLXListMessageHead(char aType, int aCount);

// --- Field readers shared by the line parsers -------------------------------
// Each returns false with rReason ("field <n>: ...") when the line must be
// rejected, and sets rRepaired (never clears it) when the value loads in a
// form that must be written back differently.

// Field aIndex, or empty when the line has fewer fields.
std::string_view PLXFieldAt(const std::vector<std::string_view>& aFields, std::size_t aIndex);
// A hex text field.
bool PLXReadHexField(const std::vector<std::string_view>& aFields, std::size_t aIndex,
                     std::string& rBytes, std::string& rReason);
// A required network name: non-empty, valid UTF-8.
bool PLXReadNetworkNameField(const std::vector<std::string_view>& aFields, std::size_t aIndex,
                             std::string& rName, std::string& rReason);
// A required client ID of 22 or 24 characters, repaired to its checked form.
bool PLXReadClientIdField(const std::vector<std::string_view>& aFields, std::size_t aIndex,
                          std::string& rId, std::string& rReason, bool& rRepaired);
// A required client type digit 0..2.
bool PLXReadClientTypeField(const std::vector<std::string_view>& aFields, std::size_t aIndex,
                            std::uint8_t& rType, std::string& rReason);
// A registration time (never rejects: an invalid value gives 0).
std::int64_t PLXReadRegTimeField(const std::vector<std::string_view>& aFields, std::size_t aIndex,
                                 std::string& rReason, bool& rRepaired);
// A group of UTF-8 detail texts: when a non-empty one is not valid UTF-8,
// all of them are emptied (reported as a repair). Returns whether any text
// is left non-empty (the record's UTF-8 flag).
bool PLXCheckUtf8Details(std::initializer_list<std::string*> aTexts, std::string& rReason,
                         bool& rRepaired);

// aText without the bytes below 33 at both ends.
std::string_view PLXTrimBlanks(std::string_view aText);

// ASCII letters to upper case, other bytes unchanged.
std::string PLXUpperAscii(std::string_view aText);

} // namespace plx
