// Tests of the console lines: the charset chosen by the flags and the
// conversion of each line with its line end (LF).
#include "app/console_printer.h"

#include "foundation/charset.h"

#include <gtest/gtest.h>

namespace plx {
namespace {

TEST(ConsolePrinter, CharsetNameByFlag) {
    EXPECT_EQ(ConsoleCharsetName(ce_UTF8, "KOI8-R"), "UTF-8");
    EXPECT_EQ(ConsoleCharsetName(ce_ANSI, "KOI8-R"), DefaultAnsiCharsetName());
    EXPECT_EQ(ConsoleCharsetName(ce_OEM, "KOI8-R"), DefaultOemCharsetName());
    EXPECT_EQ(ConsoleCharsetName(ce_None, "KOI8-R"), "KOI8-R");
    EXPECT_EQ(ConsoleCharsetName(ce_None, ""), DefaultOemCharsetName());
}

TEST(ConsolePrinter, LinesAreConvertedAndEndWithLineFeed) {
    TPLXConsolePrinter printer(SharedCharsetCodeList());
    ASSERT_TRUE(printer.SetCharsetName("UTF-8"));
    EXPECT_EQ(printer.EncodeLine("Сеть"), "Сеть\n");
    EXPECT_EQ(printer.EncodeLine(""), "\n");

    ASSERT_TRUE(printer.SetCharsetName("windows-1251"));
    EXPECT_EQ(printer.EncodeLine("Сеть"), "\xD1\xE5\xF2\xFC\n");
    EXPECT_EQ(printer.EncodeLine("plain"), "plain\n");
    // Bytes that are not UTF-8 are written as they are rather than dropped.
    EXPECT_EQ(printer.EncodeLine("\xFF\xFE"), "\xFF\xFE\n");
}

TEST(ConsolePrinter, UnknownCharsetKeepsUtf8) {
    TPLXConsolePrinter printer(SharedCharsetCodeList());
    EXPECT_FALSE(printer.SetCharsetName("NO-SUCH-CHARSET"));
    EXPECT_EQ(printer.EncodeLine("Сеть"), "Сеть\n");
}

} // namespace
} // namespace plx
