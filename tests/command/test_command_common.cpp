// The command channel's byte format: counted numbers and fields, answer
// codes and their classification, exit codes and the uptime text.
#include <gtest/gtest.h>

#include <string>

#include "command/command_common.h"

namespace plx {
namespace {

// Value is what is written and Written the exact text expected.
struct TNumberCase {
    std::int64_t Value;
    const char* Written;
};

// Values below 128 take two hex digits. From 128 on, a header "8n" announces n bytes as hex pairs:
// 128 is "81" "80", 256 is "82" "0100", and 16777216 is "84" "01000000". Negatives are written as
// zero.
TEST(ChannelCountedNumber, WritesTheShortestForm) {
    const TNumberCase cases[] = {
        {0, "00"},       {127, "7F"},       {128, "8180"},       {255, "81FF"},
        {256, "820100"}, {65535, "82FFFF"}, {65536, "83010000"}, {16777216, "8401000000"},
        {-5, "00"},
    };
    for (const TNumberCase& c : cases) {
        std::string out;
        ChannelPutNumber(out, c.Value);
        EXPECT_EQ(out, c.Written) << c.Value;
        // The reader must give the value back (zero for -5, through the max with 0) and consume
        // every written byte.
        TChannelFieldReader reader(out);
        EXPECT_EQ(reader.ReadNumber(),
                  static_cast<std::uint32_t>(std::max<std::int64_t>(c.Value, 0)));
        EXPECT_TRUE(reader.AtEnd());
    }
}

// A field's header is the counted number of its byte length, so the 127/128/256 boundaries match
// the number cases.
TEST(ChannelCountedField, HeadersOfLongFields) {
    EXPECT_EQ(ChannelField(std::string(127, 'x')).substr(0, 2), "7F");
    EXPECT_EQ(ChannelField(std::string(128, 'x')).substr(0, 4), "8180");
    EXPECT_EQ(ChannelField(std::string(256, 'x')).substr(0, 6), "820100");
    EXPECT_EQ(ChannelField(""), "00");
}

// A bare "80" header reads as length 128, not as a header announcing zero bytes. Hex digits may be
// lower case on reading ("0a" is 10, "81ff" is 255) though the writer uses upper case.
TEST(ChannelCountedField, ReadsEightyAsOneHundredTwentyEightAndLowerCaseHex) {
    const std::string body(128, 'y');
    const std::string eightyText = "80" + body;
    TChannelFieldReader eighty(eightyText);
    EXPECT_EQ(eighty.ReadField(), body);
    TChannelFieldReader lower("0aabcdefghij");
    EXPECT_EQ(lower.ReadField(), "abcdefghij");
    const std::string extendedText = "81ff" + std::string(255, 'z');
    TChannelFieldReader extended(extendedText);
    EXPECT_EQ(extended.ReadField()->size(), 255u);
}

TEST(ChannelCountedField, BadInputFailsAndLeavesTheReaderWhereItWas) {
    // Among these: no header, half a header, a non-hex digit, a length past the end ("05abc"), a
    // long header short of its bytes ("82FF") and a header announcing five bytes.
    const char* bad[] = {"", "0", "G1", "05abc", "82FF", "8X00", "85000000000001", "03\xff"};
    for (const char* text : bad) {
        TChannelFieldReader reader{std::string_view(text)};
        // On failure Rest() must equal its value before the read, so a failed read consumes
        // nothing.
        const std::string_view before = reader.Rest();
        EXPECT_FALSE(reader.ReadField()) << text;
        EXPECT_EQ(reader.Rest(), before) << text;
    }
}

TEST(ChannelText, ValidUtf8Only) {
    // Empty text is valid. A lone lead byte, bytes that never occur in UTF-8 and an overlong
    // encoding are each refused.
    EXPECT_TRUE(ChannelTextValid(""));
    EXPECT_TRUE(ChannelTextValid("Net\xc3\xa4"));
    EXPECT_FALSE(ChannelTextValid("\xc3"));
    EXPECT_FALSE(ChannelTextValid("\xff\xfe"));
    EXPECT_FALSE(ChannelTextValid("\xc0\xaf")); // overlong form of "/"
}

struct TAnswerCase {
    const char* Line;
    TPLXChannelCommandAnswer Code;
};

// Empty or blank lines mean no answer, and any line starting with "+" counts as OK whatever
// follows. Each known "-" word has its own code. Other "-" words and lines with neither sign, such
// as an HTTP status line, are unknown.
TEST(ChannelAnswer, SingleLineClassification) {
    const TAnswerCase cases[] = {
        {"", fsca_NoAnswer},
        {"  ", fsca_NoAnswer},
        {"+OK", fsca_OK},
        {"+anything", fsca_OK},
        {"+OK \t", fsca_OK},
        {"-NONET", fsca_NoNetwork},
        {"-NOSUPPORT", fsca_NotSupported},
        {"-NOCLIENT", fsca_NoClientOnline},
        {"-FAKE", fsca_Fake},
        {"-DENIED", fsca_Denied},
        {"-BUSY", fsca_Busy},
        {"-NOTCONNECTED", fsca_NotConnectedToServer},
        {"-NOTADMIN", fsca_NotAdmin},
        {"-NOTOWNER", fsca_NotOwner},
        {"-NOLIST", fsca_NoListMode},
        {"-ERROR", fsca_OperationError},
        {"-WHATEVER", fsca_Unknown},
        {"HTTP/1.1 400 Bad Request", fsca_Unknown},
    };
    for (const TAnswerCase& c : cases)
        EXPECT_EQ(ClassifySingleAnswer(c.Line), c.Code) << c.Line;
}

// The first line of a list answer must be "+" followed by a decimal count, which is stored in the
// out parameter. "+OK" and a bare "+" therefore count as unknown here though a single answer would
// accept them. Known "-" words map as in single answers.
TEST(ChannelAnswer, ListFirstLineNeedsACount) {
    std::uint32_t count = 99;
    EXPECT_EQ(ClassifyListFirstLine("+3", count), fsca_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(ClassifyListFirstLine("+0", count), fsca_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ClassifyListFirstLine("+OK", count), fsca_Unknown);
    EXPECT_EQ(ClassifyListFirstLine("+", count), fsca_Unknown);
    EXPECT_EQ(ClassifyListFirstLine("-NOTADMIN", count), fsca_NotAdmin);
    EXPECT_EQ(ClassifyListFirstLine("-OTHER", count), fsca_Unknown);
    EXPECT_EQ(ClassifyListFirstLine("3", count), fsca_Unknown);
    EXPECT_EQ(ClassifyListFirstLine("", count), fsca_NoAnswer);
}

// Codes that never travel on the wire (no answer, unknown, invalid parameter, time-out) have an
// empty wire line. ChannelAnswerText falls back to "Unknown answer" for codes without text, as 99
// shows.
TEST(ChannelAnswer, WireLinesTextsAndExitCodes) {
    EXPECT_EQ(ChannelAnswerLine(fsca_OK), "+OK\r\n");
    EXPECT_EQ(ChannelAnswerLine(fsca_NoNetwork), "-NONET\r\n");
    for (int code : {fsca_NoAnswer, fsca_Unknown, fsca_InvalidParameter, fsca_AnswerTimeout})
        EXPECT_EQ(ChannelAnswerLine(code), "") << code;
    EXPECT_EQ(ChannelAnswerText(fsca_NotAdmin), "Not admin");
    EXPECT_EQ(ChannelAnswerText(fsca_Unknown), "Unknown answer");
    EXPECT_EQ(ChannelAnswerText(99), "Unknown answer");
    // Exit codes group the answers: 0 for OK, 20 for not supported, 18 for refusals, 21 for busy,
    // 19 for not connected, and 16 for the rest, including no network.
    const std::pair<int, int> exits[] = {
        {fsca_OK, 0},
        {fsca_NotSupported, 20},
        {fsca_NoListMode, 20},
        {fsca_Denied, 18},
        {fsca_NotAdmin, 18},
        {fsca_NotOwner, 18},
        {fsca_Busy, 21},
        {fsca_NotConnectedToServer, 19},
        {fsca_NoAnswer, 16},
        {fsca_Unknown, 16},
        {fsca_AnswerTimeout, 16},
        {fsca_NoNetwork, 16},
    };
    for (const auto& [code, exit] : exits)
        EXPECT_EQ(ChannelAnswerExitCode(code), exit) << code;
}

// The first unit has no padding and every later one has two digits. Example: 90061 is 86400 + 3600
// + 60 + 1, so "1d01h01m01s", while 65 gives "1m05s".
TEST(ChannelUptime, UnitsAfterTheFirstHaveTwoDigits) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {90061, "1d01h01m01s"}, {3605, "1h00m05s"}, {65, "1m05s"}, {5, "5s"}, {0, "0s"},
        {86400, "1d00h00m00s"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(ChannelUptimeText(seconds), text) << seconds;
}

// The decimal must fit 32 bits (4294967295 passes, one more fails) and consist of digits only: no
// sign, no blank, not empty.
TEST(ChannelDecimal, Bounds) {
    EXPECT_EQ(ChannelParseDecimal("0"), 0u);
    EXPECT_EQ(ChannelParseDecimal("4294967295"), 4294967295u);
    EXPECT_FALSE(ChannelParseDecimal("4294967296"));
    EXPECT_FALSE(ChannelParseDecimal(""));
    EXPECT_FALSE(ChannelParseDecimal("-1"));
    EXPECT_FALSE(ChannelParseDecimal("1 "));
}

} // namespace
} // namespace plx
