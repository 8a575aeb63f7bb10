// Tests of the UTF-8 INI file: value syntaxes, parsing rules, readers,
// writers, the rendered file and its crash-safe replacement.
#include "foundation/inifile_utf8.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <poll.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace plx {
namespace {

using test::TTempDir;

// Writes `content` to `name` in `dir` and returns the file's path.
std::string WriteIn(const TTempDir& dir, std::string_view name, std::string_view content) {
    dir.WriteFile(name, content);
    return dir.File(name);
}

// --- Value syntaxes ---------------------------------------------------------

struct TIntCase {
    std::string_view Text;
    bool Ok;
    // Value is 64-bit so one table type serves both the Int32 and Int64 tests; it is only compared
    // when Ok is true.
    std::int64_t Value;
};

// The 32-bit parser allows leading blanks and one sign, but rejects trailing blanks, inner blanks,
// hex and doubled signs. The range is exactly [-2147483648, 2147483647]: "2147483648" is one past
// the top and fails.
TEST(IniValueSyntax, Int32) {
    const TIntCase cases[] = {
        {"0", true, 0},
        {"  42", true, 42},
        {"\t+7", true, 7},
        {"-15", true, -15},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483648LL},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"+", false, 0},
        {"12abc", false, 0},
        {"12 ", false, 0},
        {"1 2", false, 0},
        {"0x10", false, 0},
        {"--1", false, 0},
    };
    for (const auto& c : cases) {
        // v is compared only on success, because the test does not check what a failed parse
        // leaves in it.
        std::int32_t v = -99;
        EXPECT_EQ(TryParseInt32(c.Text, v), c.Ok) << "'" << c.Text << "'";
        if (c.Ok) {
            EXPECT_EQ(v, c.Value) << "'" << c.Text << "'";
        }
    }
}

// "2147483648" succeeds here although the 32-bit parser refuses it. One past INT64_MAX still
// fails.
TEST(IniValueSyntax, Int64) {
    const TIntCase cases[] = {
        {"9223372036854775807", true, INT64_MAX}, {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},        {"99999999999999999999", false, 0},
        {"2147483648", true, 2147483648LL},
    };
    for (const auto& c : cases) {
        std::int64_t v = -99;
        EXPECT_EQ(TryParseInt64(c.Text, v), c.Ok) << "'" << c.Text << "'";
        if (c.Ok) {
            EXPECT_EQ(v, c.Value) << "'" << c.Text << "'";
        }
    }
}

// Any integer is accepted, and nonzero means true, so "-1" and "2" are true. Words match in any
// case and have one-letter forms. Empty text and trailing punctuation fail.
TEST(IniValueSyntax, Logical) {
    struct {
        std::string_view Text;
        bool Ok;
        bool Value;
    } const cases[] = {
        {"1", true, true},    {"2", true, true},      {"0", true, false},
        {"-1", true, true},   {"yes", true, true},    {"On", true, true},
        {"TRUE", true, true}, {"t", true, true},      {"Y", true, true},
        {"no", true, false},  {"off", true, false},   {"False", true, false},
        {"f", true, false},   {"N", true, false},     {"maybe", false, false},
        {"", false, false},   {"yes!", false, false},
    };
    for (const auto& c : cases) {
        // v starts opposite to the expected value, so a parse that reports success without writing
        // v fails the check.
        bool v = !c.Value;
        EXPECT_EQ(TryParseLogical(c.Text, v), c.Ok) << "'" << c.Text << "'";
        if (c.Ok) {
            EXPECT_EQ(v, c.Value) << "'" << c.Text << "'";
        }
    }
}

// Units combine in any letter case, each at most once ("5m5m" fails). One bare number counts as
// seconds, before or after the units: "10 5m" is 10 + 300 = 310. Worked sum: "2d 3h" = 2*86400 +
// 3*3600 = 183600. A second bare number, a sign, a fraction or a blank between a number and its
// unit fails.
TEST(IniValueSyntax, Duration) {
    const TIntCase cases[] = {
        {"300", true, 300},
        {"5m", true, 300},
        {"1h30m", true, 5400},
        {"2d 3h", true, 183600},
        {"1H30M", true, 5400},
        {"1y", true, 31556736},
        {"1o", true, 2629728},
        {"10 5m", true, 310},
        {"5m 10", true, 310},
        {" \t1h\t", true, 3600},
        {"1y1o1d1h1m1s", true, 31556736 + 2629728 + 86400 + 3600 + 60 + 1},
        {"999999999y", true, 999999999LL * 31556736},
        {"1234567890", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"m", false, 0},
        {"5m5m", false, 0},
        {"5 6", false, 0},
        {"5s 6", false, 0},
        {"10x", false, 0},
        {"-5", false, 0},
        {"+5", false, 0},
        {"1h 30 m", false, 0},
        {"1.5h", false, 0},
    };
    for (const auto& c : cases) {
        std::int64_t v = -99;
        EXPECT_EQ(TryParseDuration(c.Text, v), c.Ok) << "'" << c.Text << "'";
        if (c.Ok) {
            EXPECT_EQ(v, c.Value) << "'" << c.Text << "'";
        }
    }
}

TEST(IniValueSyntax, TrimRemovesBlanksAndWideSpaces) {
    // Tabs, control bytes and the trailing CR/LF go from both ends; the inner blank of "value x"
    // stays.
    EXPECT_EQ(TrimIniText(" \t\x01value x\r\n"), "value x");
    EXPECT_EQ(TrimIniText("\xC2\xA0\xE3\x80\x80v\xC2\x85"), "v");
    // Trimming works only at the ends, so a multi-byte space between letters is kept.
    EXPECT_EQ(TrimIniText("a\xC2\xA0"
                          "b"),
              "a\xC2\xA0"
              "b");
    // Text made only of such spaces trims to empty.
    EXPECT_EQ(TrimIniText("\xE3\x80\x80 \xC2\xA0"), "");
    // TrimLeftBlanks touches only the start, so the trailing blanks survive.
    EXPECT_EQ(TrimLeftBlanks("  a b  "), "a b  ");
}

// --- Parsing --------------------------------------------------------------------

class IniFileTest : public testing::Test {
protected:
    // Every fixture test uses server.ini in its own temporary directory; the work-file name
    // checked after a save derives from it.
    std::string Make(std::string_view content) { return WriteIn(f_Dir, "server.ini", content); }
    TTempDir f_Dir;
};

// A key before any section is ignored. Lines starting with ';' or '#', even after blanks, are
// comments. "[]" and "[broken" open no section and do not close [Server], so "after=broken" lands
// there. Section names match case-insensitively, so [server] merges into [Server].
TEST_F(IniFileTest, ParsesSectionsKeysAndComments) {
    TIniFileUTF8 ini(Make("\xEF\xBB\xBF\r\n"
                          "orphan=ignored\r\n"
                          "; comment\n"
                          "   # another\n"
                          "[Server]\r\n"
                          "key = value\r\n"
                          "  Indented\t \t=x\n"
                          "=novalue\n"
                          "no equals sign\n"
                          "[]\n"
                          "[broken\n"
                          "after=broken\n"
                          "[Other]\n"
                          "a=1\n"
                          "[server]\n"
                          "KEY=last\n"
                          "extra=y=z"),
                     true);
    // Passing true makes a missing file an error; this file exists.
    EXPECT_TRUE(ini.Loaded());
    // Loading alone never marks the object as modified.
    EXPECT_FALSE(ini.Modified());
    EXPECT_TRUE(ini.SectionExists("SERVER"));
    EXPECT_TRUE(ini.SectionExists("other"));
    EXPECT_FALSE(ini.SectionExists("broken"));
    EXPECT_FALSE(ini.ValueExists("Server", "orphan"));
    // Keys match case-insensitively, and "KEY=last" in the merged section overrides the earlier
    // "key = value".
    EXPECT_EQ(ini.ReadStringOriginal("Server", "key", "d"), "last");
    // The key is trimmed of blanks and tabs on both sides: "  Indented\t \t" becomes "Indented".
    EXPECT_EQ(ini.ReadStringOriginal("Server", "indented", "d"), "x");
    EXPECT_EQ(ini.ReadStringOriginal("Server", "after", "d"), "broken");
    // Only the first '=' splits the line, so the value is "y=z".
    EXPECT_EQ(ini.ReadStringOriginal("Server", "extra", "d"), "y=z");
    // "=novalue" creates no empty key.
    EXPECT_FALSE(ini.ValueExists("Server", ""));
    // Merged sections keep the first section's name and order; the repeated key
    // keeps its first place with the last value.
    EXPECT_EQ(ini.Render(), "\xEF\xBB\xBF[Server]\r\nkey=last\r\nIndented=x\r\nafter=broken\r\n"
                            "extra=y=z\r\n\r\n[Other]\r\na=1\r\n");
}

// Line numbers start at 1. Comment and blank lines appear in neither list, and a section header is
// not an ignored line.
TEST_F(IniFileTest, KeyLinesAndIgnoredLinesCarryTheirLineNumbers) {
    TIniFileUTF8 ini(Make("orphan=ignored\r\n" // 1
                          "; comment\n"        // 2
                          "[Server]\r\n"       // 3
                          "key = value\r\n"    // 4
                          "\n"                 // 5
                          "=novalue\n"         // 6
                          "  no equals sign\n" // 7
                          "[]\n"               // 8
                          "[server]\n"         // 9
                          "KEY=again\n"),      // 10
                     true);
    std::vector<std::string> keys;
    for (const auto& k : ini.KeyLines())
        keys.push_back(std::to_string(k.LineNo) + " " + k.Section + " " + k.Key);
    EXPECT_THAT(keys, testing::ElementsAre("4 Server key", "10 Server KEY"));
    std::vector<std::string> ignored;
    for (const auto& l : ini.IgnoredLines())
        ignored.push_back(std::to_string(l.LineNo) + " " + l.Text);
    EXPECT_THAT(ignored,
                testing::ElementsAre("1 orphan=ignored", "6 =novalue", "7 no equals sign", "8 []"));
}

TEST_F(IniFileTest, KeyValueWithBlanksKeepsRawValue) {
    // The raw value keeps the blank after '=' and the trailing blank. ReadString trims both ends,
    // and ReadStringTrimLeft trims only the start.
    TIniFileUTF8 ini(Make("[S]\nkey = value \n"), true);
    EXPECT_EQ(ini.ReadStringOriginal("S", "key", ""), " value ");
    EXPECT_EQ(ini.ReadString("S", "key", ""), "value");
    EXPECT_EQ(ini.ReadStringTrimLeft("S", "key", ""), "value ");
}

TEST_F(IniFileTest, ByteOrderMarkOnlyOnFirstLine) {
    // The BOM is stripped only at the file's start. On a later line it stays part of the key.
    TIniFileUTF8 ini(Make("\xEF\xBB\xBF[S]\n\xEF\xBB\xBFk=v\n"), true);
    EXPECT_TRUE(ini.SectionExists("S"));
    EXPECT_FALSE(ini.ValueExists("S", "k"));
    EXPECT_TRUE(ini.ValueExists("S", "\xEF\xBB\xBFk"));
}

TEST_F(IniFileTest, InvalidUtf8ReportsLineNumber) {
    const std::string path = Make("[S]\r\nok=1\r\nbad=\xE9t\xE9\r\n");
    try {
        TIniFileUTF8 ini(path, true);
        // Reached only if the constructor did not throw.
        FAIL() << "no exception";
    } catch (const EIniFileUTF8ExceptionInvalidCharacters& e) {
        EXPECT_STREQ(e.what(), "Invalid characters on line 3");
        EXPECT_EQ(e.LineNo(), 3);
    }
}

TEST_F(IniFileTest, MissingFile) {
    const std::string path = f_Dir.File("none.ini");
    // With true a missing file throws. With false the object is empty and unloaded, and every read
    // returns its default.
    EXPECT_THROW(TIniFileUTF8(path, true), EPLXFileError);
    TIniFileUTF8 ini(path, false);
    EXPECT_FALSE(ini.Loaded());
    EXPECT_EQ(ini.ReadString("S", "k", "def"), "def");
}

// --- Readers --------------------------------------------------------------------

TEST_F(IniFileTest, StringReadersDefaults) {
    TIniFileUTF8 ini(Make("[S]\nempty=\nblank= \t\nv= x \n"), true);
    EXPECT_EQ(ini.ReadString("S", "missing", "d"), "d");
    EXPECT_EQ(ini.ReadString("Nope", "v", "d"), "d");
    // ReadString treats empty and blank-only values like missing ones.
    EXPECT_EQ(ini.ReadString("S", "empty", "d"), "d");
    EXPECT_EQ(ini.ReadString("S", "blank", "d"), "d");
    // Section and key lookups ignore case, and the value comes back trimmed.
    EXPECT_EQ(ini.ReadString("s", "V", "d"), "x");
    // ReadStringOriginal returns an empty value as found; only a missing key yields the default.
    EXPECT_EQ(ini.ReadStringOriginal("S", "empty", "d"), "");
    EXPECT_EQ(ini.ReadStringOriginal("S", "missing", "d"), "d");
    EXPECT_EQ(ini.ReadStringTrimLeft("S", "missing", "d"), "d");
    // The first default covers a present but blank value, the second a missing key.
    EXPECT_EQ(ini.ReadStringDef2("S", "blank", "E", "M"), "E");
    EXPECT_EQ(ini.ReadStringDef2("S", "missing", "E", "M"), "M");
    EXPECT_EQ(ini.ReadStringDef2("S", "v", "E", "M"), "x");
}

TEST_F(IniFileTest, NumberReaders) {
    TIniFileUTF8 ini(Make("[S]\nn= 12 \nneg=-3\nbad=12abc\nempty=\nbig=99999999999999999999\n"
                          "i64=8589934592\n"),
                     true);
    EXPECT_EQ(ini.ReadInteger("S", "n", 0), 12);
    EXPECT_EQ(ini.ReadInteger("S", "neg", 0), -3);
    // ReadInteger falls back to the default on trailing junk, on values beyond 32 bits such as
    // 8589934592 = 2^33, and on missing keys.
    EXPECT_EQ(ini.ReadInteger("S", "bad", 5), 5);
    EXPECT_EQ(ini.ReadInteger("S", "big", 5), 5);
    EXPECT_EQ(ini.ReadInteger("S", "i64", 5), 5);
    EXPECT_EQ(ini.ReadInteger("S", "missing", 5), 5);
    // The three defaults cover invalid, empty and missing values, in that order.
    EXPECT_EQ(ini.ReadIntegerDef3("S", "bad", 1, 2, 3), 1);
    EXPECT_EQ(ini.ReadIntegerDef3("S", "empty", 1, 2, 3), 2);
    EXPECT_EQ(ini.ReadIntegerDef3("S", "missing", 1, 2, 3), 3);
    EXPECT_EQ(ini.ReadIntegerDef3("S", "n", 1, 2, 3), 12);
    // ReadInt64 accepts the value ReadInteger refused.
    EXPECT_EQ(ini.ReadInt64("S", "i64", 0), 8589934592LL);
    EXPECT_EQ(ini.ReadInt64("S", "big", 7), 7);
}

TEST_F(IniFileTest, LogicalReaders) {
    TIniFileUTF8 ini(Make("[S]\none=1\nyes=yes\non= On \ntwo=2\nmaybe=maybe\nfalse=FALSE\n"
                          "empty=\nraw= yes\n"),
                     true);
    for (const char* key : {"one", "yes", "on", "two"})
        EXPECT_TRUE(ini.ReadLogical("S", key, false)) << key;
    // Unparsable text yields whatever default is passed.
    EXPECT_TRUE(ini.ReadLogical("S", "maybe", true));
    EXPECT_FALSE(ini.ReadLogical("S", "maybe", false));
    EXPECT_FALSE(ini.ReadLogical("S", "false", true));
    // An empty value yields the default, not false.
    EXPECT_TRUE(ini.ReadLogical("S", "empty", true));
    EXPECT_TRUE(ini.ReadLogical("S", "missing", true));

    // ReadBool takes numbers and true/false words but not "yes", unlike ReadLogical.
    EXPECT_TRUE(ini.ReadBool("S", "two", false));
    EXPECT_FALSE(ini.ReadBool("S", "false", true));
    EXPECT_TRUE(ini.ReadBool("S", "yes", true)); // not a boolean text: the default
    EXPECT_FALSE(ini.ReadBool("S", "yes", false));

    // ReadLogicalInt accepts both numbers and words.
    EXPECT_TRUE(ini.ReadLogicalInt("S", "two", false));
    EXPECT_TRUE(ini.ReadLogicalInt("S", "yes", false));
    // The first default serves invalid text and the second a missing key: "maybe" gives false,
    // missing gives true.
    EXPECT_FALSE(ini.ReadLogicalInt2("S", "maybe", false, true));
    EXPECT_TRUE(ini.ReadLogicalInt2("S", "missing", false, true));
    // The raw value is used: a leading blank is not a logical word.
    EXPECT_FALSE(ini.ReadLogicalInt2("S", "raw", false, true));
}

// --- Writers and the written file -------------------------------------------

TEST_F(IniFileTest, WritingRewritesWithBomAndCrLf) {
    // After the save, comments and the empty [Empty] section are gone. A BOM and CRLF line ends
    // are added, and sections are separated by a blank line. "x = 1" becomes "x= 1": the key is
    // trimmed, the raw value " 1" kept.
    const std::string path = Make("; my comment\n[A]\nx = 1\n[Empty]\n[B]\ny=2\n");
    {
        TIniFileUTF8 ini(path, true);
        // The lookup ignores case, so this updates the existing entry in place; the file keeps the
        // spellings "B" and "y".
        ini.WriteString("b", "Y", "3");
        // An unknown section is appended after the existing ones.
        ini.WriteString("New", "k", " spaced ");
        ini.WriteInteger("A", "int", -5);
        ini.WriteInt64("A", "i64", 8589934592LL);
        ini.WriteBool("A", "b", true);
        ini.WriteLogicalYN("A", "yn", false);
        EXPECT_TRUE(ini.Modified());
        // UpdateFile writes the file and clears Modified.
        ini.UpdateFile();
        EXPECT_FALSE(ini.Modified());
    }
    EXPECT_EQ(plxReadWholeFile(path),
              "\xEF\xBB\xBF[A]\r\nx= 1\r\nint=-5\r\ni64=8589934592\r\nb=TRUE\r\nyn=no\r\n\r\n"
              "[B]\r\ny=3\r\n\r\n[New]\r\nk= spaced \r\n");
    // The work file, a dot plus the file name plus "$new" in the same directory, is gone after a
    // successful save.
    EXPECT_FALSE(plxFileExists(f_Dir.File(".server.ini.$new")));
    // Reloading shows that a value's leading and trailing blanks survive the round trip.
    TIniFileUTF8 again(path, true);
    EXPECT_EQ(again.ReadStringOriginal("New", "k", ""), " spaced ");
}

TEST_F(IniFileTest, DestructorSavesPendingWrites) {
    const std::string path = f_Dir.File("fresh.ini");
    {
        // false lets the constructor accept the file that does not exist yet.
        TIniFileUTF8 ini(path, false);
        ini.WriteString("S", "k", "v");
    }
    // The destructor saved the pending write, creating the file.
    EXPECT_EQ(plxReadWholeFile(path), "\xEF\xBB\xBF[S]\r\nk=v\r\n");
}

TEST_F(IniFileTest, UnchangedFileIsNotRewritten) {
    const std::string content = "; keep me\n[S]\nk=v\n";
    const std::string path = Make(content);
    { TIniFileUTF8 ini(path, true); }
    EXPECT_EQ(plxReadWholeFile(path), content);
}

TEST_F(IniFileTest, WriterRefusesTextThatWouldBreakTheFile) {
    TIniFileUTF8 ini(Make("[S]\nk=v\n"), true);
    struct {
        std::string_view Section, Key, Value;
    } const bad[] = {
        {"S", "k", "a\r\nb=c"}, {"S", "k", "line\n"}, {"S", "k", "\xE9"}, {"S", "a=b", "v"},
        {"S", "", "v"},         {"S", " k", "v"},     {"S", "k ", "v"},   {"S", ";k", "v"},
        {"S", "[k", "v"},       {"S]", "k", "v"},     {"", "k", "v"},     {"S\n", "k", "v"},
    };
    for (const auto& b : bad)
        EXPECT_THROW(ini.WriteString(b.Section, b.Key, b.Value), std::invalid_argument)
            << b.Section << "/" << b.Key;
    // A rejected write changes neither the stored value nor the Modified flag.
    EXPECT_FALSE(ini.Modified());
    EXPECT_EQ(ini.ReadStringOriginal("S", "k", ""), "v");
}

TEST_F(IniFileTest, KeepsPermissionsOfTheFile) {
    const std::string path = Make("[S]\nk=v\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
    TIniFileUTF8 ini(path, true);
    ini.WriteString("S", "k", "w");
    ini.UpdateFile();
    unsigned mode = 0;
    ASSERT_TRUE(plxGetFileMode(path, mode));
    // The saved file keeps the owner-only read/write mode (0600) set before the save.
    EXPECT_EQ(mode, 0600u);
}

TEST_F(IniFileTest, FailedSaveLeavesOldFileAndReports) {
    const std::string path = Make("[S]\nk=v\n");
    TIniFileUTF8 ini(path, true);
    ini.WriteString("S", "k", "w");
    // A directory in the way of the work file makes the save fail.
    std::filesystem::create_directory(ini.WorkFileName());
    EXPECT_THROW(ini.UpdateFile(), EPLXFileError);
    // The object stays modified, so the change is not lost, and the original file is untouched.
    EXPECT_TRUE(ini.Modified());
    EXPECT_EQ(plxReadWholeFile(path), "[S]\nk=v\n");
    // Removing the directory before ini is destroyed lets the destructor's save of the pending
    // write proceed.
    std::filesystem::remove(ini.WorkFileName());
}

// A process rewriting the file is killed at arbitrary moments; the file must
// always be whole: either the old or the new version, never a mix or nothing.
TEST_F(IniFileTest, KilledWriterLeavesOldOrNewFile) {
    const std::string path = f_Dir.File("crash.ini");
    constexpr int kKeys = 300;
    // Every save sets all keys to one version number, so a torn file shows up as keys with
    // different numbers.
    auto writeVersion = [&](TIniFileUTF8& ini, int version) {
        for (int k = 0; k < kKeys; ++k)
            ini.WriteInteger("Data", "key" + std::to_string(k), version);
        ini.UpdateFile();
    };
    {
        TIniFileUTF8 ini(path, false);
        writeVersion(ini, 0);
    }
    // A fixed seed repeats the number of saves per round; the exact moment of each kill still
    // varies.
    std::mt19937 rng(12345);
    // The forked child inherits this value and starts writing at the next version.
    int lastVersionSeen = 0;
    for (int round = 0; round < 20; ++round) {
        int fds[2];
        // The child writes one byte after each completed save, and the parent counts these bytes.
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            try {
                TIniFileUTF8 ini(path, true);
                for (int version = lastVersionSeen + 1;; ++version) {
                    writeVersion(ini, version);
                    const char tick = 1;
                    // A child that exits by itself (code 2 or 3) fails the WIFSIGNALED check below
                    // instead of passing silently.
                    if (::write(fds[1], &tick, 1) != 1)
                        ::_exit(2);
                }
            } catch (...) {
                ::_exit(3);
            }
        }
        ::close(fds[1]);
        // Let the child complete a random number of saves, then kill it at
        // whatever point of the next one it has reached.
        const int saves = std::uniform_int_distribution<int>(1, 4)(rng);
        for (int i = 0; i < saves; ++i) {
            pollfd pfd{fds[0], POLLIN, 0};
            // The 20-second bound makes a stuck child fail the test rather than hang it.
            ASSERT_EQ(::poll(&pfd, 1, 20000), 1) << "child made no progress";
            char tick;
            ASSERT_EQ(::read(fds[0], &tick, 1), 1);
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child must have died from SIGKILL, not ended on its own.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << status;
        ::close(fds[0]);

        TIniFileUTF8 ini(path, true);
        const std::int32_t first = ini.ReadInteger("Data", "key0", -1);
        // At least `saves` saves finished. One more may have completed before the kill without its
        // byte being read. For example, with lastVersionSeen 5 and saves 3, key0 must be 8 or 9.
        ASSERT_GE(first, lastVersionSeen + saves) << "round " << round;
        ASSERT_LE(first, lastVersionSeen + saves + 1) << "round " << round;
        // Every other key must equal key0: the file holds one whole version, never a mix.
        for (int k = 1; k < kKeys; ++k)
            ASSERT_EQ(ini.ReadInteger("Data", "key" + std::to_string(k), -1), first)
                << "round " << round << " key " << k;
        // The next round's child continues above the version actually on disk.
        lastVersionSeen = first;
    }
}

} // namespace
} // namespace plx
