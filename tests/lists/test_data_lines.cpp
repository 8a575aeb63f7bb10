// The shared text rules of the data files: hex texts, decimal integers,
// registration times, line and field splitting, record fields.
#include "lists/svc_data_lines.h"

#include <gtest/gtest.h>

namespace plx {
namespace {

TEST(DataLines, HexTexts) {
    EXPECT_EQ(PLXHexEncode(std::string("\x00\x7F\xFF a", 5)), "007FFF2061");
    struct Case {
        const char* Hex;
        bool Ok;
        std::string Bytes;
    };
    const Case cases[] = {
        {"", true, ""},     {"4142", true, "AB"}, {"4a4B", true, "JK"}, {"41 4\t2", true, "AB"},
        {"414", false, ""}, {"41G2", false, ""},  {"0x41", false, ""},  {"4-1", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Hex);
        std::string bytes = "unchanged";
        EXPECT_EQ(PLXHexDecode(c.Hex, bytes), c.Ok);
        if (c.Ok) {
            EXPECT_EQ(bytes, c.Bytes);
        }
    }
    std::string bytes;
    EXPECT_TRUE(PLXHexDecode(std::string(2 * kPLXDataFieldLimit, 'A'), bytes));
    EXPECT_FALSE(PLXHexDecode(std::string(2 * kPLXDataFieldLimit + 2, 'A'), bytes));
}

TEST(DataLines, DecimalIntegers) {
    struct Case {
        const char* Text;
        bool Ok;
        std::int32_t Value;
    };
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
    EXPECT_TRUE(PLXParseDecimal64("9223372036854775807", big));
    EXPECT_FALSE(PLXParseDecimal64("9223372036854775808", big));
}

TEST(DataLines, RegistrationTimes) {
    struct Case {
        const char* Field;
        TPLXRegTimeForm Form;
        bool Positive;
    };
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
        EXPECT_EQ(value > 0, c.Positive);
    }
    std::int64_t value = 0;
    PLXParseRegTime("u1700000000", value);
    EXPECT_EQ(value, 1700000000);
    EXPECT_EQ(PLXFormatRegTime(1700000000), "u1700000000");
    EXPECT_EQ(PLXFormatRegTime(0), "");
}

TEST(DataLines, LinesAndFields) {
    TPLXDataFileIssues issues;
    const std::string overlong(kPLXDataLineLimit + 1, 'x');
    const std::string content =
        "\xEF\xBB\xBF a|b\r\n#c\r\n;d\n\n" + overlong + "\r\n\x01 e | f |g\r";
    const auto lines = PLXSplitDataLines(content, "/f", issues, true);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].Text, "a|b");
    EXPECT_EQ(lines[0].Number, 1);
    EXPECT_EQ(lines[1].Number, 6);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].Line, 5);
    EXPECT_EQ(PLXSplitDataFields(lines[1].Text, 2), (std::vector<std::string_view>{"e", "f"}));
    EXPECT_EQ(PLXSplitDataFields(lines[1].Text, 9), (std::vector<std::string_view>{"e", "f", "g"}));
    TPLXDataFileIssues none;
    EXPECT_EQ(PLXSplitDataLines(";d\r\n", "/f", none).size(), 1u);
}

TEST(DataLines, VersionOneRecordFields) {
    std::string out;
    PLXAppendRecordFieldV1(out, '2', "AB");
    PLXAppendRecordFieldV1(out, '3', "");
    PLXAppendRecordFieldV1(out, '4', "", true);
    PLXAppendRecordFieldV1(out, '5', std::string(300, 'z'));
    EXPECT_EQ(out, "202AB"
                   "300"
                   "582012C" +
                       std::string(300, 'z'));
    EXPECT_EQ(PLXListMessageHead('\x09', 12), "\x09"
                                              "12\r\n");
}

} // namespace
} // namespace plx
