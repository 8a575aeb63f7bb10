// Shared text rules of the moderation data files.
#include "lists/svc_data_lines.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>

#include "foundation/charset.h"
#include "foundation/inifile_utf8.h"
#include "foundation/text.h"
#include "lists/svc_data_read.h"
#include "platform/files.h"
#include "protocol/client_id.h"
#include "protocol/tagged_fields.h"

namespace plx {

namespace {

// Checked only at the very start of the first line, so a mark in the middle of the file stays part
// of its line.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool IsBlank(char aByte) {
    // The cast makes bytes 128 and above count as text, so UTF-8 sequences are never trimmed;
    // every control byte and the space count as blank.
    return static_cast<unsigned char>(aByte) < 33;
}

std::string_view TrimLeft(std::string_view aText) {
    while (!aText.empty() && IsBlank(aText.front()))
        aText.remove_prefix(1);
    return aText;
}

// rValue changes only on success. After blanks and one '+' are removed, std::from_chars must use
// every remaining byte and the value must fit TInt, so " +42" gives 42 while "42x" and an empty
// text give false.
template <typename TInt> bool ParseDecimal(std::string_view aText, TInt& rValue) {
    aText = TrimLeft(aText);
    if (!aText.empty() && aText.front() == '+')
        aText.remove_prefix(1);
    if (aText.empty())
        return false;
    TInt value = 0;
    const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), value);
    if (error != std::errc() || end != aText.data() + aText.size())
        return false;
    rValue = value;
    return true;
}

// The next group of aCount digits at rPos, skipping non-digits before it.
bool ReadDigitGroup(std::string_view aText, std::size_t& rPos, int aCount, int& rValue) {
    // Any run of non-digits, and none at all, separates two groups. The first group may therefore
    // be preceded by any text, and the groups may also be written with no separators.
    while (rPos < aText.size() && (aText[rPos] < '0' || aText[rPos] > '9'))
        ++rPos;
    rValue = 0;
    // Reads exactly aCount digits. A group cut short by the end of the text or by a non-digit
    // fails the whole parse.
    for (int i = 0; i < aCount; ++i, ++rPos) {
        if (rPos >= aText.size() || aText[rPos] < '0' || aText[rPos] > '9')
            return false;
        rValue = rValue * 10 + (aText[rPos] - '0');
    }
    return true;
}

// The older local date-and-time form: groups of 4, 2, 2, 2, 2, 2 digits, a
// fraction after them ignored. False when the groups or their ranges are
// wrong.
bool ParseLegacyTime(std::string_view aField, std::int64_t& rValue) {
    constexpr int kGroups[] = {4, 2, 2, 2, 2, 2};
    int parts[6] = {};
    std::size_t pos = 0;
    // Only six groups are read, so any text after the sixth group, such as a fraction, is never
    // examined.
    for (int i = 0; i < 6; ++i) {
        if (!ReadDigitGroup(aField, pos, kGroups[i], parts[i]))
            return false;
    }
    // Seconds may be 60 to allow a leap second, and day 31 is accepted in every month. std::mktime
    // normalizes such values instead of rejecting them.
    if (parts[1] < 1 || parts[1] > 12 || parts[2] < 1 || parts[2] > 31 || parts[3] > 23 ||
        parts[4] > 59 || parts[5] > 60)
        return false;
    std::tm local{};
    local.tm_year = parts[0] - 1900;
    local.tm_mon = parts[1] - 1;
    local.tm_mday = parts[2];
    local.tm_hour = parts[3];
    local.tm_min = parts[4];
    local.tm_sec = parts[5];
    // -1 lets std::mktime decide from the local time zone whether daylight saving time applies to
    // the date.
    local.tm_isdst = -1;
    const std::time_t utc = std::mktime(&local);
    // std::mktime returns -1 when it fails. That result, and any time at or before the epoch,
    // becomes 0, the same value as an unknown time, but the form is still reported as legacy.
    rValue = utc > 0 ? static_cast<std::int64_t>(utc) : 0;
    return true;
}

} // namespace

std::string TPLXDataFileIssue::LogText() const {
    if (Line <= 0)
        return File + ": " + Text;
    return File + ": line " + std::to_string(Line) + ": " + Text;
}

int TPLXKnownNetworks::IndexOf(std::string_view aNameUTF8) const {
    // A Find function, when set, decides alone, and NamesUTF8 is not consulted. Otherwise the
    // first byte-equal name wins.
    if (Find)
        return Find(aNameUTF8);
    for (std::size_t i = 0; i < NamesUTF8.size(); ++i) {
        if (NamesUTF8[i] == aNameUTF8)
            return static_cast<int>(i);
    }
    return -1;
}

void TPLXDataFileIssues::Add(TPLXDataFileIssue aIssue) {
    // upper_bound places the new report after every kept report of the same line. Reports of one
    // line therefore stay in the order they arrived.
    const auto at = std::upper_bound(
        f_Shown.begin(), f_Shown.end(), aIssue.Line,
        [](int aLine, const TPLXDataFileIssue& aKept) { return aLine < aKept.Line; });
    if (f_Shown.size() == kPLXDataFileIssuesShown) {
        ++f_NotShown;
        if (at == f_Shown.end())
            return;
        f_Shown.pop_back();
    }
    f_Shown.insert(at, std::move(aIssue));
}

std::string TPLXDataFileIssues::NotShownLogText(std::string_view aFile) const {
    // Uses the singular word only for a count of exactly 1.
    return std::to_string(f_NotShown) +
           (f_NotShown == 1 ? " more warning in " : " more warnings in ") + std::string(aFile) +
           " not shown";
}

void PLXReadDataFilePieces(const std::string& aFileName, std::string_view aPrefix,
                           std::uint64_t aSizeLimit, bool& rMissing,
                           const std::function<void(std::string_view)>& aPiece) {
    // Reset first, so a caller's earlier value never leaks into this read.
    rMissing = false;
    // A directory counts as present. It is passed on to plxReadFilePieces rather than treated as a
    // missing file.
    if (!plxFileExists(aFileName) && !plxDirectoryExists(aFileName)) {
        rMissing = true;
        return;
    }
    try {
        plxReadFilePieces(aFileName, aSizeLimit, aPiece);
    } catch (const EPLXFileError& e) {
        // Rethrows with the caller's prefix in front of the message and keeps the original error
        // code.
        throw EPLXFileError(e.Code(), std::string(aPrefix) + e.what());
    }
}

TPLXDataLineCutter::TPLXDataLineCutter(const std::string& aFileName, bool aSemicolonComments,
                                       TPLXDataFileIssues& rIssues,
                                       std::function<void(const TPLXDataLine&)> aLine)
    : f_FileName(aFileName), f_SemicolonComments(aSemicolonComments), f_Issues(rIssues),
      f_Line(std::move(aLine)) {}

void TPLXDataLineCutter::Feed(std::string_view aBytes, bool aEnd) {
    // Every complete line in the block is cut here. Only the bytes after the last LF can be left
    // over.
    for (std::size_t end = aBytes.find('\n'); end != std::string_view::npos;
         end = aBytes.find('\n')) {
        EndLine(aBytes.substr(0, end));
        aBytes.remove_prefix(end + 1);
    }
    // Without aEnd, the unfinished tail is held until a later block ends it. A block with no LF at
    // all only grows the pending line.
    if (!aEnd) {
        Keep(aBytes);
        return;
    }
    // A file that ends with LF leaves nothing here, so no empty last line is produced. Feeding an
    // empty view with aEnd flushes a pending tail.
    if (!aBytes.empty() || !f_Pending.empty() || f_Overlong)
        EndLine(aBytes);
}

void TPLXDataLineCutter::EndLine(std::string_view aLast) {
    // When nothing is pending, the line is cut in place. Its text then points into the caller's
    // bytes, and no copy is made.
    if (f_Pending.empty() && !f_Overlong) {
        Cut(aLast, false);
        return;
    }
    Keep(aLast);
    Cut(f_Pending, f_Overlong);
    // Both pending fields must be cleared after each line. Otherwise the next line would inherit a
    // held start or the overlong mark.
    f_Pending.clear();
    f_Overlong = false;
}

void TPLXDataLineCutter::Keep(std::string_view aPart) {
    // A line is judged after its line end, byte order mark and CR are
    // removed; what is held of it never needs more than those few bytes
    // beyond the limit.
    constexpr std::size_t kHeldLimit = kPLXDataLineLimit + kUtf8Bom.size() + 1;
    if (f_Overlong)
        return;
    if (f_Pending.size() + aPart.size() > kHeldLimit) {
        f_Overlong = true;
        // Swapping with an empty string releases the buffer's capacity, which clear would keep.
        std::string().swap(f_Pending);
        return;
    }
    f_Pending.append(aPart);
}

void TPLXDataLineCutter::Cut(std::string_view aRaw, bool aOverlong) {
    // Counted before any skip, so dropped, comment and blank lines still advance the number.
    // Reported numbers therefore match the file's physical lines.
    ++f_Number;
    if (f_Number == 1 && aRaw.starts_with(kUtf8Bom))
        aRaw.remove_prefix(kUtf8Bom.size());
    // Only one CR is removed, the one that comes from a CR LF line end.
    if (!aRaw.empty() && aRaw.back() == '\r')
        aRaw.remove_suffix(1);
    // Length is judged after the mark and the CR are removed. Leading blanks still count toward
    // the limit.
    if (aOverlong || aRaw.size() > kPLXDataLineLimit) {
        f_Issues.Add({f_FileName, f_Number,
                      "line longer than " + std::to_string(kPLXDataLineLimit) + " bytes dropped"});
        return;
    }
    // Comment markers are recognized after leading blanks, so a line of "  # x" is also a comment.
    aRaw = TrimLeft(aRaw);
    if (aRaw.empty() || aRaw.front() == '#' || (f_SemicolonComments && aRaw.front() == ';'))
        return;
    f_Line({f_Number, aRaw});
}

std::vector<TPLXDataLine> PLXSplitDataLines(std::string_view aContent, const std::string& aFileName,
                                            TPLXDataFileIssues& rIssues, bool aSemicolonComments) {
    std::vector<TPLXDataLine> lines;
    TPLXDataLineCutter cutter(aFileName, aSemicolonComments, rIssues,
                              [&lines](const TPLXDataLine& aLine) { lines.push_back(aLine); });
    // The whole content is fed with aEnd in one call, so no line ever goes through the pending
    // buffer. Every text therefore points into aContent.
    cutter.Feed(aContent, true);
    return lines;
}

std::vector<std::string_view> PLXSplitDataFields(std::string_view aLine, std::size_t aMaxFields) {
    std::vector<std::string_view> fields;
    // With aMaxFields 0 the result is empty. Otherwise at least one field is returned, possibly
    // empty. Example: "a| b |c" with 2 gives "a" and "b".
    while (fields.size() < aMaxFields) {
        const std::size_t bar = aLine.find('|');
        // substr(0, npos) takes the rest of the line when no '|' is left.
        fields.push_back(PLXTrimControlAndBlanks(aLine.substr(0, bar)));
        if (bar == std::string_view::npos)
            break;
        aLine.remove_prefix(bar + 1);
    }
    return fields;
}

bool PLXHexDecode(std::string_view aHex, std::string& rBytes) {
    std::string out;
    int high = -1;
    for (const char c : aHex) {
        // Blanks are skipped even between the two digits of one pair, so "4 1" decodes to the
        // single byte 0x41.
        if (IsBlank(c))
            continue;
        const int digit = PLXHexDigitValue(c);
        if (digit < 0)
            return false;
        if (high < 0) {
            high = digit;
            continue;
        }
        // Checked before appending, so exactly kPLXDataFieldLimit bytes are still accepted.
        if (out.size() == kPLXDataFieldLimit)
            return false;
        out += static_cast<char>(high * 16 + digit);
        high = -1;
    }
    if (high >= 0)
        return false;
    // rBytes changes only on success. An empty or all-blank text succeeds with no bytes.
    rBytes = std::move(out);
    return true;
}

bool PLXParseDecimal32(std::string_view aText, std::int32_t& rValue) {
    return ParseDecimal(aText, rValue);
}

bool PLXParseDecimal64(std::string_view aText, std::int64_t& rValue) {
    return ParseDecimal(aText, rValue);
}

TPLXRegTimeForm PLXParseRegTime(std::string_view aField, std::int64_t& rValue) {
    rValue = 0;
    if (aField.empty())
        return TPLXRegTimeForm::rtf_Empty;
    if (aField.front() == 'u' || aField.front() == 'U') {
        std::int64_t value = 0;
        // "u0", a negative value, and "u" with no digits are all invalid.
        if (!PLXParseDecimal64(aField.substr(1), value) || value <= 0)
            return TPLXRegTimeForm::rtf_Invalid;
        rValue = value;
        return TPLXRegTimeForm::rtf_Unix;
    }
    // Only a field of exactly 17 bytes is tried as the legacy form. Any other length that does not
    // start with 'u' is invalid.
    if (aField.size() == 17 && ParseLegacyTime(aField, rValue))
        return TPLXRegTimeForm::rtf_Legacy;
    return TPLXRegTimeForm::rtf_Invalid;
}

std::string PLXFormatRegTime(std::int64_t aUnixTime) {
    // The inverse of the rtf_Unix form. Times of 0 or below become empty, which reads back as
    // rtf_Empty.
    return aUnixTime > 0 ? "u" + std::to_string(aUnixTime) : std::string();
}

void PLXAppendRecordFieldV1(std::string& rOut, char aTag, std::string_view aValue,
                            bool aSkipEmpty) {
    if (aSkipEmpty && aValue.empty())
        return;
    rOut += aTag;
    // The length is cast to 32 bits before it is written in hex.
    rOut += PLXHexLength(static_cast<std::uint32_t>(aValue.size()));
    rOut += aValue;
}

std::string PLXListMessageHead(char aType, int aCount) {
    // Example: 'X' with a count of 3 gives "X3\r\n".
    std::string out(1, aType);
    out += std::to_string(aCount);
    out += "\r\n";
    return out;
}

std::string_view PLXFieldAt(const std::vector<std::string_view>& aFields, std::size_t aIndex) {
    // An absent field reads as empty. Required-field readers therefore reject it, while
    // PLXReadHexField accepts it as empty bytes.
    return aIndex < aFields.size() ? aFields[aIndex] : std::string_view();
}

bool PLXReadHexField(const std::vector<std::string_view>& aFields, std::size_t aIndex,
                     std::string& rBytes, std::string& rReason) {
    if (PLXHexDecode(PLXFieldAt(aFields, aIndex), rBytes))
        return true;
    rReason = "field " + std::to_string(aIndex) + ": invalid or overlong hex text";
    return false;
}

bool PLXReadNetworkNameField(const std::vector<std::string_view>& aFields, std::size_t aIndex,
                             std::string& rName, std::string& rReason) {
    const std::string_view name = PLXFieldAt(aFields, aIndex);
    if (name.empty()) {
        rReason = "no network name";
        return false;
    }
    // A name over the field limit is rejected with the same message as invalid UTF-8.
    if (name.size() > kPLXDataFieldLimit || !PLXIsValidUtf8(name)) {
        rReason = "network name is not valid UTF-8";
        return false;
    }
    rName = std::string(name);
    return true;
}

bool PLXReadClientIdField(const std::vector<std::string_view>& aFields, std::size_t aIndex,
                          std::string& rId, std::string& rReason, bool& rRepaired) {
    std::string id(PLXFieldAt(aFields, aIndex));
    bool changed = false;
    // The length is checked before NormalizeClientId runs. On failure, rId is left unchanged.
    if ((id.size() != kClientIdBodyLength && id.size() != kClientIdLength) ||
        !NormalizeClientId(id, changed)) {
        rReason = "field " + std::to_string(aIndex) + ": invalid client ID";
        return false;
    }
    // A repaired ID still loads. rReason is set only so the caller can report the repair.
    if (changed) {
        rReason = "client ID repaired";
        rRepaired = true;
    }
    rId = std::move(id);
    return true;
}

bool PLXReadClientTypeField(const std::vector<std::string_view>& aFields, std::size_t aIndex,
                            std::uint8_t& rType, std::string& rReason) {
    // Starts at -1 so that a parse failure also fails the range check.
    std::int32_t type = -1;
    if (!PLXParseDecimal32(PLXFieldAt(aFields, aIndex), type) || type < 0 ||
        type > kPLXClientTypeMax) {
        rReason = "field " + std::to_string(aIndex) + ": invalid client type";
        return false;
    }
    rType = static_cast<std::uint8_t>(type);
    return true;
}

std::int64_t PLXReadRegTimeField(const std::vector<std::string_view>& aFields, std::size_t aIndex,
                                 std::string& rReason, bool& rRepaired) {
    std::int64_t value = 0;
    const TPLXRegTimeForm form = PLXParseRegTime(PLXFieldAt(aFields, aIndex), value);
    // For an empty or Unix-form field, rReason and rRepaired are left untouched.
    if (form == TPLXRegTimeForm::rtf_Legacy) {
        rReason = "registration time in the older form, rewritten";
        rRepaired = true;
    } else if (form == TPLXRegTimeForm::rtf_Invalid) {
        rReason = "invalid registration time, taken as unknown";
        rRepaired = true;
    }
    return value;
}

bool PLXCheckUtf8Details(std::initializer_list<std::string*> aTexts, std::string& rReason,
                         bool& rRepaired) {
    bool any = false;
    bool valid = true;
    for (const std::string* text : aTexts) {
        // Checks every text, so the result covers all of them. For example, an empty text with a
        // valid non-empty one returns true.
        any = any || !text->empty();
        valid = valid && PLXIsValidUtf8(*text);
    }
    if (valid)
        return any;
    // Invalid UTF-8 in any single text clears all of them, and the function then reports no text
    // left.
    for (std::string* text : aTexts)
        text->clear();
    rReason = "UTF-8 details are not valid UTF-8, emptied";
    rRepaired = true;
    return false;
}

std::string_view PLXTrimBlanks(std::string_view aText) {
    // Delegates to PLXTrimControlAndBlanks, so both ends lose the same bytes that
    // PLXSplitDataFields trims.
    return PLXTrimControlAndBlanks(aText);
}

std::string PLXUpperAscii(std::string_view aText) {
    // Delegates to UpperCharsetName.
    return UpperCharsetName(aText);
}

} // namespace plx
