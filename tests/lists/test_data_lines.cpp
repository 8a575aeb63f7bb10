// The shared text rules of the data files: hex texts, decimal integers,
// registration times, line and field splitting (whole or block by block),
// the kept and counted reports, record fields.
#include "lists/svc_data_lines.h"

#include <gtest/gtest.h>

namespace plx {
namespace {

TEST(DataLines, HexTexts) {
    // Each byte becomes two uppercase hex digits, e.g. 0x7F gives "7F"; the explicit length 5
    // keeps the leading zero byte in the input.
    EXPECT_EQ(PLXHexBytes(std::string("\x00\x7F\xFF a", 5)), "007FFF2061");
    struct Case {
        const char* Hex;
        bool Ok;
        std::string Bytes;
    };
    // Either letter case and whitespace between digits are accepted; an odd digit count, a non-hex
    // character, a "0x" prefix or a sign are refused.
    const Case cases[] = {
        {"", true, ""},     {"4142", true, "AB"}, {"4a4B", true, "JK"}, {"41 4\t2", true, "AB"},
        {"414", false, ""}, {"41G2", false, ""},  {"0x41", false, ""},  {"4-1", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Hex);
        // The sentinel makes an untouched result visible; it is compared only on success, so what
        // a refused decode leaves behind is not pinned down.
        std::string bytes = "unchanged";
        EXPECT_EQ(PLXHexDecode(c.Hex, bytes), c.Ok);
        if (c.Ok) {
            EXPECT_EQ(bytes, c.Bytes);
        }
    }
    std::string bytes;
    // Up to kPLXDataFieldLimit decoded bytes are accepted; one byte more, two more hex digits, is
    // refused.
    EXPECT_TRUE(PLXHexDecode(std::string(2 * kPLXDataFieldLimit, 'A'), bytes));
    EXPECT_FALSE(PLXHexDecode(std::string(2 * kPLXDataFieldLimit + 2, 'A'), bytes));
}

TEST(DataLines, DecimalIntegers) {
    struct Case {
        const char* Text;
        bool Ok;
        std::int32_t Value;
    };
    // Leading spaces and one sign are allowed; 2147483648 is one past the 32-bit maximum and is
    // refused, as are trailing junk, a double sign and a lone sign.
    const Case cases[] = {
        {"0", true, 0},           {"+5", true, 5},
        {"  -7", true, -7},       {"2147483647", true, 2147483647},
        {"2147483648", false, 0}, {"", false, 0},
        {"5x", false, 0},         {"--5", false, 0},
        {"+", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        std::int32_t value = -1;
        EXPECT_EQ(PLXParseDecimal32(c.Text, value), c.Ok);
        if (c.Ok) {
            EXPECT_EQ(value, c.Value);
        }
    }
    std::int64_t big = 0;
    // The 64-bit parser takes its maximum and refuses one more.
    EXPECT_TRUE(PLXParseDecimal64("9223372036854775807", big));
    EXPECT_FALSE(PLXParseDecimal64("9223372036854775808", big));
}

TEST(DataLines, RegistrationTimes) {
    struct Case {
        const char* Field;
        TPLXRegTimeForm Form;
        bool Positive;
    };
    // A "u" or "U" prefix marks a positive count of seconds, and zero, negative or junk is
    // invalid; a 17-digit legacy stamp, or one with dots and a space, is accepted, while two
    // changed digits or one digit too few make it invalid, and bare digits without the prefix are
    // not read as seconds.
    const Case cases[] = {
        {"", TPLXRegTimeForm::rtf_Empty, false},
        {"u1700000000", TPLXRegTimeForm::rtf_Unix, true},
        {"U12", TPLXRegTimeForm::rtf_Unix, true},
        {"u0", TPLXRegTimeForm::rtf_Invalid, false},
        {"u-5", TPLXRegTimeForm::rtf_Invalid, false},
        {"u12a", TPLXRegTimeForm::rtf_Invalid, false},
        {"20231114221320123", TPLXRegTimeForm::rtf_Legacy, true},
        {"2023.11.14 221320", TPLXRegTimeForm::rtf_Legacy, true},
        {"20231314221320123", TPLXRegTimeForm::rtf_Invalid, false},
        {"2023111422132012", TPLXRegTimeForm::rtf_Invalid, false},
        {"1700000000", TPLXRegTimeForm::rtf_Invalid, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Field);
        std::int64_t value = -1;
        EXPECT_EQ(PLXParseRegTime(c.Field, value), c.Form);
        // The value is positive exactly for the accepted non-empty forms; for empty and invalid
        // fields it ends at zero or below.
        EXPECT_EQ(value > 0, c.Positive);
    }
    std::int64_t value = 0;
    PLXParseRegTime("u1700000000", value);
    EXPECT_EQ(value, 1700000000);
    // The written form uses a lowercase "u"; a zero time writes an empty field, which reads back
    // as rtf_Empty.
    EXPECT_EQ(PLXFormatRegTime(1700000000), "u1700000000");
    EXPECT_EQ(PLXFormatRegTime(0), "");
}

TEST(DataLines, LinesAndFields) {
    TPLXDataFileIssues issues;
    const std::string overlong(kPLXDataLineLimit + 1, 'x');
    // Numbered lines: 1 is "a|b" after the byte order mark and a trimmed space, 2 and 3 are
    // comments, 4 is blank, 5 is the overlong line, and 6 is the last line, ending in a lone CR.
    const std::string content =
        "\xEF\xBB\xBF a|b\r\n#c\r\n;d\n\n" + overlong + "\r\n\x01 e | f |g\r";
    const auto lines = PLXSplitDataLines(content, "/f", issues, true);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].Text, "a|b");
    EXPECT_EQ(lines[0].Number, 1);
    EXPECT_EQ(lines[1].Number, 6);
    // The overlong line is the only report, at its own line number 5.
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].Line, 5);
    // The field limit keeps the first fields and drops the rest; spaces around each field are
    // trimmed.
    EXPECT_EQ(PLXSplitDataFields(lines[1].Text, 2), (std::vector<std::string_view>{"e", "f"}));
    EXPECT_EQ(PLXSplitDataFields(lines[1].Text, 9), (std::vector<std::string_view>{"e", "f", "g"}));
    TPLXDataFileIssues none;
    // Without the last argument, a line starting with ';' is kept as data.
    EXPECT_EQ(PLXSplitDataLines(";d\r\n", "/f", none).size(), 1u);
}

// A file's bytes cut into lines give the same lines and reports whatever
// blocks they come in: a line end, a CR, a byte order mark or the limit of a
// line may fall on any block boundary.
TEST(DataLines, LinesAreTheSameInBlocksOfAnySize) {
    // A line exactly this long is kept; one byte more is dropped with a report.
    const std::string limit(kPLXDataLineLimit, 'x');
    struct Case {
        const char* Name;
        std::string Content;
        std::vector<std::pair<int, std::string>> Lines;
        std::vector<int> Dropped;
    };
    // In the first case a CR before the CRLF stays in the text as "e\r", and a lone CR at the very
    // end gives no line; a byte order mark is skipped only at the start of the file, while
    // elsewhere it stays in the text and counts toward the limit.
    const Case cases[] = {
        {"line ends, comments and blanks",
         "\xEF\xBB\xBF a|b\r\n#c\r\n;d\n\n\t e\r\r\nf",
         {{1, "a|b"}, {5, "e\r"}, {6, "f"}},
         {}},
        {"a last line end and a lone CR", "a\r\n\r", {{1, "a"}}, {}},
        {"a byte order mark alone", "\xEF\xBB\xBF", {}, {}},
        {"lines at the limit and one byte over",
         limit + "\r\n" + limit + "y\r\n\xEF\xBB\xBF" + limit.substr(3) + "\n" + limit +
             "yyyy\r\nz",
         {{1, limit}, {3, "\xEF\xBB\xBF" + limit.substr(3)}, {5, "z"}},
         {2, 4}},
        {"a first line at the limit after its byte order mark",
         "\xEF\xBB\xBF" + limit + "\r\n",
         {{1, limit}},
         {}},
        {"a long line last, without a line end", "a\n" + limit + "yy", {{1, "a"}}, {2}},
    };
    for (const Case& c : cases) {
        // Blocks of 1, 2 and 3 bytes split line ends, the byte order mark and the limit across
        // feeds; the whole content feeds everything in one block.
        for (const std::size_t block : {std::size_t{1}, std::size_t{2}, std::size_t{3},
                                        std::size_t{7}, std::size_t{65536}, c.Content.size()}) {
            SCOPED_TRACE(std::string(c.Name) + ", blocks of " + std::to_string(block));
            TPLXDataFileIssues issues;
            std::vector<std::pair<int, std::string>> lines;
            TPLXDataLineCutter cutter("/f", true, issues, [&](const TPLXDataLine& aLine) {
                lines.emplace_back(aLine.Number, std::string(aLine.Text));
            });
            for (std::size_t at = 0; at < c.Content.size(); at += block)
                cutter.Feed(std::string_view(c.Content).substr(at, block));
            // The final call with true flushes a last line that has no line end, such as "f" or
            // "z", and reports a last line that is overlong.
            cutter.Feed({}, true);
            EXPECT_EQ(lines, c.Lines);
            std::vector<int> dropped;
            for (const TPLXDataFileIssue& issue : issues)
                dropped.push_back(issue.Line);
            EXPECT_EQ(dropped, c.Dropped);
        }
    }
}

// Of the reports of a file the first ten by line are kept, in line order
// (reports of one line in the order they came), whatever order they come
// in; the others are counted.
TEST(DataLines, ReportsKeepTheFirstTenByLineAndCountTheRest) {
    struct Case {
        const char* Name;
        std::vector<int> Added;
        std::vector<int> Kept;
        std::int64_t NotShown;
    };
    const Case cases[] = {
        {"none", {}, {}, 0},
        {"ten", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0},
        {"eleven in line order",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         1},
        {"backwards",
         {20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         10},
        {"an early line after many late ones",
         {30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 3},
         {3, 30, 31, 32, 33, 34, 35, 36, 37, 38},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TPLXDataFileIssues issues;
        for (const int line : c.Added)
            issues.Add({"/f", line, "r"});
        std::vector<int> kept;
        for (const TPLXDataFileIssue& issue : issues)
            kept.push_back(issue.Line);
        EXPECT_EQ(kept, c.Kept);
        EXPECT_EQ(issues.NotShown(), c.NotShown);
        // Count covers kept and not-shown reports alike; empty is true only when none were added.
        EXPECT_EQ(issues.Count(), static_cast<std::int64_t>(c.Added.size()));
        EXPECT_EQ(issues.empty(), c.Added.empty());
    }

    TPLXDataFileIssues sameLine;
    sameLine.Add({"/f", 4, "second"});
    sameLine.Add({"/f", 2, "x"});
    sameLine.Add({"/f", 4, "third"});
    sameLine.Add({"/f", 3, "first"});
    ASSERT_EQ(sameLine.size(), 4u);
    EXPECT_EQ(sameLine[2].Text, "second");
    EXPECT_EQ(sameLine[3].Text, "third");

    TPLXDataFileIssues many;
    for (int line = 1; line <= 12; ++line)
        many.Add({"/f", line, "r"});
    // Twelve reports keep ten and leave 2 not shown, worded in the plural; lowering the count by
    // one gives the singular form.
    EXPECT_EQ(many.NotShownLogText("/d/mutes.dat"), "2 more warnings in /d/mutes.dat not shown");
    many.AddNotShown(-1);
    EXPECT_EQ(many.NotShownLogText("/d/mutes.dat"), "1 more warning in /d/mutes.dat not shown");
}

TEST(DataLines, VersionOneRecordFields) {
    std::string out;
    // A field is its letter, a two-digit length and the bytes, as '2' with "AB" gives "202AB"; an
    // empty field gives its letter and "00" unless the flag is set, in which case nothing is
    // written; the 300-byte value takes a longer length form.
    PLXAppendRecordFieldV1(out, '2', "AB");
    PLXAppendRecordFieldV1(out, '3', "");
    PLXAppendRecordFieldV1(out, '4', "", true);
    PLXAppendRecordFieldV1(out, '5', std::string(300, 'z'));
    EXPECT_EQ(out, "202AB"
                   "300"
                   "582012C" +
                       std::string(300, 'z'));
    // The head is the given byte, the number in decimal, then CRLF.
    EXPECT_EQ(PLXListMessageHead('\x09', 12), "\x09"
                                              "12\r\n");
}

} // namespace
} // namespace plx
