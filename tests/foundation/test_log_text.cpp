// Escaping of control characters and invalid UTF-8 for log lines.
#include "foundation/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace plx {
namespace {

struct TEscapeCase {
    const char* Name;
    // Bytes is a std::string, so the case with an embedded NUL keeps its full length.
    std::string Bytes;
    std::string Logged;
};

class LogEscape : public ::testing::TestWithParam<TEscapeCase> {};

TEST_P(LogEscape, WritesControlAndInvalidBytesAsHex) {
    // The second check shows that escaped output contains no byte needing escape and that the
    // backslash is not escaped, so escaping twice changes nothing.
    EXPECT_EQ(PLXLogEscape(GetParam().Bytes), GetParam().Logged);
    // Escaping is stable: an escaped text is written as it is.
    EXPECT_EQ(PLXLogEscape(GetParam().Logged), GetParam().Logged);
}

// Each offending byte becomes "\x" plus two uppercase hex digits. Control bytes, bytes of
// sequences that are cut off, overlong, surrogate, above the Unicode range or stray continuation
// bytes are escaped, while valid multi-byte sequences pass unchanged. The lambda names each
// instance after its Name field.
INSTANTIATE_TEST_SUITE_P(
    Log, LogEscape,
    ::testing::Values(
        TEscapeCase{"Empty", "", ""},
        TEscapeCase{"PlainAscii", "Client: 127.0.0.1 5000 LOGIN", "Client: 127.0.0.1 5000 LOGIN"},
        TEscapeCase{"TerminalEscape", "a\x1B[2Jb", "a\\x1B[2Jb"},
        TEscapeCase{"Nul", std::string("a\0b", 3), "a\\x00b"},
        TEscapeCase{"LineBreaks", "one\r\ntwo", "one\\x0D\\x0Atwo"},
        TEscapeCase{"TabAndDelete", "a\tb\x7F", "a\\x09b\\x7F"},
        TEscapeCase{"ValidUtf8Stays", "\xD0\xA1\xD0\xB5\xD1\x82\xD1\x8C \xF0\x9F\x98\x80",
                    "\xD0\xA1\xD0\xB5\xD1\x82\xD1\x8C \xF0\x9F\x98\x80"},
        TEscapeCase{"C1ControlInUtf8",
                    "a\xC2\x9B"
                    "31m",
                    "a\\xC2\\x9B31m"},
        TEscapeCase{"LoneHighByte", "caf\xE9!", "caf\\xE9!"},
        TEscapeCase{"CutSequence", "a\xE2\x82", "a\\xE2\\x82"},
        TEscapeCase{"Overlong", "\xC0\xAF", "\\xC0\\xAF"},
        TEscapeCase{"Surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        TEscapeCase{"AboveUnicode", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        TEscapeCase{"StrayContinuation", "\x80x", "\\x80x"}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

} // namespace
} // namespace plx
