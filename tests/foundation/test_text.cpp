// The shared text primitives: UTF-8 validation and repair, hex digits and
// JSON string literals, each against a table of cases.
#include "foundation/text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace plx {
namespace {

// --- UTF-8 ----------------------------------------------------------------

struct TUtf8Case {
    // Becomes the test's name suffix through the lambda at the instantiation, so it may hold only
    // letters, digits and underscores.
    const char* Name;
    // A std::string rather than a char pointer, so a case such as Nul can carry an embedded zero
    // byte that must count as valid text.
    std::string Text;
    bool Valid;
};

// An empty fixture that only gives TEST_P its parameter type.
class Utf8Validity : public ::testing::TestWithParam<TUtf8Case> {};

TEST_P(Utf8Validity, AcceptsOnlyWellFormedText) {
    // Validity must match the table exactly: every valid case is accepted and every invalid case
    // is rejected.
    EXPECT_EQ(PLXIsValidUtf8(GetParam().Text), GetParam().Valid);
    // Repair leaves valid text alone and makes any other text valid.
    bool invalid = false;
    // The flag tells whether anything had to be replaced, so it is false for each valid case and
    // true for each invalid one.
    const std::string clean = PLXSanitizeUtf8(GetParam().Text, &invalid);
    EXPECT_EQ(invalid, !GetParam().Valid);
    EXPECT_TRUE(PLXIsValidUtf8(clean));
    if (GetParam().Valid) {
        EXPECT_EQ(clean, GetParam().Text);
    }
}

// Valid cases sit just inside the limits (the last code point, the neighbours of the surrogate
// block), and invalid ones just outside them: overlong forms, surrogates, values past the last
// code point, impossible lead bytes, cut sequences, broken or stray continuations, and 8-bit
// single-byte text.
INSTANTIATE_TEST_SUITE_P(Text, Utf8Validity,
                         ::testing::Values(TUtf8Case{"Empty", "", true},
                                           TUtf8Case{"Plain", "plain", true},
                                           TUtf8Case{"Nul", std::string("a\0b", 3), true},
                                           TUtf8Case{"TwoBytes", "\xC3\xA9", true},
                                           TUtf8Case{"ThreeBytes", "\xE2\x82\xAC", true},
                                           TUtf8Case{"FourBytes", "\xF0\x9F\x98\x80", true},
                                           TUtf8Case{"Mixed", "K\xC3\xB6ln \xE2\x82\xAC", true},
                                           TUtf8Case{"LastCodePoint", "\xF4\x8F\xBF\xBF", true},
                                           TUtf8Case{"BeforeSurrogates", "\xED\x9F\xBF", true},
                                           TUtf8Case{"AfterSurrogates", "\xEE\x80\x80", true},
                                           TUtf8Case{"OverlongNul", "\xC0\x80", false},
                                           TUtf8Case{"OverlongC1", "\xC1\xBF", false},
                                           TUtf8Case{"OverlongThree", "\xE0\x80\xAF", false},
                                           TUtf8Case{"OverlongFour", "\xF0\x8F\xBF\xBF", false},
                                           TUtf8Case{"HighSurrogate", "\xED\xA0\x80", false},
                                           TUtf8Case{"LowSurrogate", "\xED\xBF\xBF", false},
                                           TUtf8Case{"AboveUnicode", "\xF4\x90\x80\x80", false},
                                           TUtf8Case{"LeadF5", "\xF5\x80\x80\x80", false},
                                           TUtf8Case{"LeadFF", "a\xFFz", false},
                                           TUtf8Case{"TruncatedTwo", "\xC3", false},
                                           TUtf8Case{"TruncatedThree", "a\xE2\x82", false},
                                           TUtf8Case{"TruncatedFour", "\xF0\x9F\x98", false},
                                           TUtf8Case{"BrokenContinuation", "\xE2\x28\xA1", false},
                                           TUtf8Case{"StrayContinuation", "\x80", false},
                                           TUtf8Case{"EightBitText", "\xE9t\xE9", false}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// PLXUtf8SequenceAt returns the length of the sequence that starts at the given index and stores
// its code point in cp. Worked case for C3 A9 at index 1: (0xC3 & 0x1F) << 6 is 0xC0, OR (0xA9 &
// 0x3F) = 0x29, which gives 0xE9 and a length of 2.
TEST(Utf8Sequence, GivesLengthAndCodePoint) {
    std::uint32_t cp = 0;
    EXPECT_EQ(PLXUtf8SequenceAt("a", 0, cp), 1u);
    EXPECT_EQ(cp, 0x61u);
    EXPECT_EQ(PLXUtf8SequenceAt("x\xC3\xA9", 1, cp), 2u);
    EXPECT_EQ(cp, 0xE9u);
    EXPECT_EQ(PLXUtf8SequenceAt("\xE2\x82\xAC", 0, cp), 3u);
    EXPECT_EQ(cp, 0x20ACu);
    EXPECT_EQ(PLXUtf8SequenceAt("\xF0\x9F\x98\x80", 0, cp), 4u);
    EXPECT_EQ(cp, 0x1F600u);
    // A sequence cut short yields length 0; cp is not checked after that call.
    EXPECT_EQ(PLXUtf8SequenceAt("\xE2\x82", 0, cp), 0u);
}

// Each byte that cannot start or finish a valid sequence becomes its own U+FFFD (EF BF BD). The
// cut E2 82 therefore gives two replacements, and the overlong C0 AF also gives two, not one.
TEST(Utf8Sanitize, ReplacesEachBadByte) {
    bool invalid = false;
    EXPECT_EQ(PLXSanitizeUtf8("a\xFFz", &invalid), "a\xEF\xBF\xBDz");
    EXPECT_TRUE(invalid);
    // The flag pointer is optional; these calls leave it out.
    EXPECT_EQ(PLXSanitizeUtf8("a\xE2\x82"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(PLXSanitizeUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// --- Hexadecimal digits ---------------------------------------------------

TEST(HexDigits, ValuesOfBothCases) {
    // PLXHexDigit writes only upper-case digits, so the table doubles as its expected output.
    const std::string digits = "0123456789ABCDEF";
    for (int v = 0; v < 16; ++v) {
        EXPECT_EQ(PLXHexDigit(static_cast<unsigned>(v)), digits[static_cast<std::size_t>(v)]);
        // Every digit must round-trip back to its value, 0 to 15.
        EXPECT_EQ(PLXHexDigitValue(digits[static_cast<std::size_t>(v)]), v);
    }
    EXPECT_EQ(PLXHexDigit(0x1A), 'A'); // only the low four bits count
    // PLXHexDigitValue also accepts lower case, so 'a' to 'f' map to 10 to 15.
    for (const char c : std::string("abcdef"))
        EXPECT_EQ(PLXHexDigitValue(c), c - 'a' + 10);
    // These are the characters just outside the digit ranges ('/' and ':' around the digits, '@'
    // and '`' before the letters, 'g' and 'G' after them), plus a high byte that is negative where
    // char is signed; the streamed number names the failing character.
    for (const char c : std::string("gG/:@`x \xFF"))
        EXPECT_EQ(PLXHexDigitValue(c), -1) << static_cast<int>(c);
}

TEST(HexDigits, BytesRoundTrip) {
    // The explicit length of 5 keeps the leading zero byte. Each byte becomes two upper-case
    // digits, so space gives 20 and 'a' gives 61.
    EXPECT_EQ(PLXHexBytes(std::string("\x00\x7F\xFF a", 5)), "007FFF2061");
    std::string all;
    // Covers every byte value once, 0 through 255.
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    const std::string hex = PLXHexBytes(all);
    // There are two digits per byte, so 256 bytes give 512 digits, which also keeps the i + 1
    // index below in range.
    ASSERT_EQ(hex.size(), 512u);
    std::string back;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = PLXHexDigitValue(hex[i]);
        const int lo = PLXHexDigitValue(hex[i + 1]);
        // ASSERT stops the test here, before a -1 could be folded into a wrong byte.
        ASSERT_GE(hi, 0);
        ASSERT_GE(lo, 0);
        // The high digit is worth sixteen, so "C3" gives 12 * 16 + 3 = 195.
        back += static_cast<char>(hi * 16 + lo);
    }
    EXPECT_EQ(back, all);
    std::string one;
    // PLXAppendHexByte appends to the string it is given rather than returning a new one.
    PLXAppendHexByte(one, 0xC3);
    EXPECT_EQ(one, "C3");
}

// --- JSON -----------------------------------------------------------------

struct TJsonStringCase {
    const char* Name;
    std::string Bytes;
    // The exact expected output, surrounding quotes included.
    std::string Literal;
};

class JsonString : public ::testing::TestWithParam<TJsonStringCase> {};

TEST_P(JsonString, IsEscapedValidJsonAndReadsBack) {
    const TJsonStringCase& c = GetParam();
    const std::string literal = PLXJsonString(c.Bytes);
    EXPECT_EQ(literal, c.Literal);
    // With no callback and exceptions turned off, a parse error returns a discarded value instead
    // of throwing, so the ASSERT below reports it with the literal.
    const nlohmann::json parsed = nlohmann::json::parse(literal, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << literal;
    ASSERT_TRUE(parsed.is_string());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonString,
    ::testing::Values(
        TJsonStringCase{"Plain", "alpha", "\"alpha\""},
        TJsonStringCase{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        TJsonStringCase{"LineBreaksAndTab", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        TJsonStringCase{"ControlBytes", std::string("a\x01\x1F\x7F", 4) + std::string(1, '\0'),
                        "\"a\\u0001\\u001F\\u007F\\u0000\""},
        TJsonStringCase{"MarkupKept", "<script>x</script>", "\"<script>x</script>\""},
        TJsonStringCase{"ValidUtf8Kept", "caf\xC3\xA9 \xE2\x82\xAC",
                        "\"caf\xC3\xA9 \xE2\x82\xAC\""},
        TJsonStringCase{"C1ControlKept", "a\xC2\x85z", "\"a\xC2\x85z\""},
        TJsonStringCase{"LoneByteReplaced", "caf\xE9", "\"caf\xEF\xBF\xBD\""},
        TJsonStringCase{"CutSequenceReplaced", "a\xE2\x82", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
        TJsonStringCase{"OverlongReplaced", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        TJsonStringCase{"SurrogateReplaced", "\xED\xA0\x80",
                        "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        TJsonStringCase{"LineSeparatorEscaped", "a\xE2\x80\xA8z", "\"a\\u2028z\""},
        TJsonStringCase{"ParagraphSeparatorEscaped", "a\xE2\x80\xA9z", "\"a\\u2029z\""}),
    [](const ::testing::TestParamInfo<TJsonStringCase>& aInfo) { return aInfo.param.Name; });

// With jls_Kept, U+2028 and U+2029 pass through raw, even at the very end of the text.
TEST(JsonString, LineSeparatorsKeptOnRequest) {
    EXPECT_EQ(PLXJsonString("a\xE2\x80\xA8z\xE2\x80\xA9", TPLXJsonLineSeparators::jls_Kept),
              "\"a\xE2\x80\xA8z\xE2\x80\xA9\"");
    // Everything else is escaped alike.
    EXPECT_EQ(PLXJsonString("q\"\\\n\x01\xFF", TPLXJsonLineSeparators::jls_Kept),
              "\"q\\\"\\\\\\n\\u0001\xEF\xBF\xBD\"");
    // For text without separators, jls_Escaped and jls_Kept give the same output.
    EXPECT_EQ(PLXJsonString("q\"\\\n\x01\xFF", TPLXJsonLineSeparators::jls_Escaped),
              "\"q\\\"\\\\\\n\\u0001\xEF\xBF\xBD\"");
}

} // namespace
} // namespace plx
