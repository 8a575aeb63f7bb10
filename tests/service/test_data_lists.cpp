// Saving the moderation data files: header and lines, the failed save that
// leaves the old file whole and the next change that writes it again, the
// data-change counter, and the data-change script started from an argument
// vector (quotes and "$" in names run nothing) or logged when it cannot
// start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "protocol/client_id.h"
#include "service/data_lists.h"
#include "support/temp_dir.h"

namespace plx::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHeader =
    "# This file was created automaticly.\r\n# DO NOT EDIT !!!!\r\n#\r\n\r\n";

const TPLXDataListKind& Kind(TPLXModList aList) {
    for (const TPLXDataListKind& kind : PLXDataListKinds()) {
        if (kind.dlk_List == aList) {
            return kind;
        }
    }
    throw std::logic_error("no such list");
}

class DataListsTest : public ::testing::Test {
protected:
    TPLXSVCDataListsConfig Config() const {
        TPLXSVCDataListsConfig c;
        c.DataDir = f_Dir.Path();
        c.MutesFile = f_Dir.File("mutes.dat");
        c.BlocksFile = f_Dir.File("blocks.dat");
        c.AdminsFile = f_Dir.File("admins.dat");
        c.ModesFile = f_Dir.File("modes.dat");
        c.RightsFile = f_Dir.File("rights.dat");
        c.NoticesFile = f_Dir.File("notices.dat");
        c.ConfigFileName = f_Dir.File("server.ini");
        c.Pid = 4321;
        return c;
    }
    TPLXSVCDataLists Lists(TPLXSVCDataListsConfig aConfig) {
        return TPLXSVCDataLists(
            std::move(aConfig), [this](std::string_view aLine) { f_Log.emplace_back(aLine); },
            [this](const std::vector<std::string>& aArgv) {
                f_Started.push_back(aArgv);
                return f_StartResult;
            });
    }
    TTempDir f_Dir;
    std::vector<std::string> f_Log;
    std::vector<std::vector<std::string>> f_Started;
    int f_StartResult = 0;
};

TEST_F(DataListsTest, SaveWritesTheHeaderAndTheLinesAndLogsTheFile) {
    TPLXSVCDataLists lists = Lists(Config());
    ASSERT_TRUE(lists.trSave(Kind(TPLXModList::Mutes), {"Net01|A\r\n", "", "Net01|B\r\n"}));
    EXPECT_EQ(f_Dir.ReadFile("mutes.dat"), std::string(kHeader) + "Net01|A\r\nNet01|B\r\n");
    ASSERT_EQ(f_Log.size(), 1u);
    EXPECT_EQ(f_Log[0], "Mutes are saved: " + f_Dir.File("mutes.dat"));
    EXPECT_EQ(lists.DataChangeCounter(), 1);
    EXPECT_TRUE(f_Started.empty()) << "no script configured: nothing starts";
}

TEST_F(DataListsTest, AHeldListLeavesItsFileAsItIsUntilReleased) {
    f_Dir.WriteFile("mutes.dat", "records the daemon could not read");
    TPLXSVCDataLists lists = Lists(Config());
    lists.trHold(TPLXModList::Mutes);
    EXPECT_FALSE(lists.trSave(Kind(TPLXModList::Mutes), {"Net01|A\r\n"}));
    EXPECT_EQ(f_Dir.ReadFile("mutes.dat"), "records the daemon could not read");
    ASSERT_EQ(f_Log.size(), 1u);
    EXPECT_EQ(f_Log[0].rfind("ERROR: Saving list of muted clients: " + f_Dir.File("mutes.dat") +
                                 ": not saved",
                             0),
              0u)
        << f_Log[0];
    EXPECT_TRUE(lists.trSave(Kind(TPLXModList::Blocks), {"Net01|B\r\n"}))
        << "other lists are saved as usual";

    lists.trRelease(TPLXModList::Mutes);
    ASSERT_TRUE(lists.trSave(Kind(TPLXModList::Mutes), {"Net01|A\r\n"}));
    EXPECT_EQ(f_Dir.ReadFile("mutes.dat"), std::string(kHeader) + "Net01|A\r\n");
}

// A missing file reads as an empty list (the start-up read of a daemon
// that has saved nothing yet); a reread that requires the file raises, for
// every list, and logs nothing of its own.
TEST_F(DataListsTest, AMissingFileIsAnEmptyListUnlessTheReadRequiresIt) {
    TPLXSVCDataLists lists = Lists(Config());
    const TPLXKnownNetworks nets{{"Net01"}, {}};
    const TPLXDataListRead empty =
        lists.trReadList(TPLXModList::Mutes, f_Dir.File("absent.dat"), nets, 1700000000);
    ASSERT_EQ(empty.Updates.size(), 1u);
    ASSERT_NE(empty.Updates[0]->Mutes, nullptr);
    EXPECT_TRUE(empty.Updates[0]->Mutes->Empty());
    EXPECT_FALSE(empty.Lossy);
    for (TPLXModList list : {TPLXModList::Admins, TPLXModList::Mutes, TPLXModList::Blocks,
                             TPLXModList::Rights, TPLXModList::Modes, TPLXModList::Notices}) {
        SCOPED_TRACE(static_cast<int>(list));
        try {
            lists.trReadList(list, f_Dir.File("absent.dat"), nets, 1700000000, true);
            ADD_FAILURE() << "a required file that is missing must raise";
        } catch (const EPLXFileError& e) {
            EXPECT_EQ(e.Code(), ENOENT);
            EXPECT_EQ(std::string(e.what()),
                      "file not found: \"" + f_Dir.File("absent.dat") + "\"");
        }
    }
    EXPECT_TRUE(f_Log.empty()) << f_Log.front();

    // An existing file is read the same way whether it is required or not.
    f_Dir.WriteFile("present.dat", "Net01|" + MakeClientIdFromEMail("a@example.org") +
                                       "||||||2|u1700000000||||||1||\r\n");
    const TPLXDataListRead read =
        lists.trReadList(TPLXModList::Mutes, f_Dir.File("present.dat"), nets, 1700000000, true);
    ASSERT_EQ(read.Updates.size(), 1u);
    EXPECT_EQ(read.Updates[0]->Mutes->Count(), 1);
}

// The warnings of one file: the first ten by line, each as it always was,
// then one line with the number of the others, whatever their kind and
// however many (bad lines, records repeated, unknown networks; reported by
// the reader and by the sorting into networks, in one line order).
TEST_F(DataListsTest, WarningsOfAFileAreTheFirstTenAndOneCountOfTheRest) {
    const std::string id = MakeClientIdFromEMail("a@example.org");
    const std::string record = "Net01|" + id + "||||||2|u1700000000||||||1||";
    const std::string unknown = "Gamma|" + MakeClientIdFromEMail("b@example.org") + "||||||2";
    const auto times = [](int aCount, const std::string& aLine) {
        return std::vector<std::string>(static_cast<std::size_t>(aCount), aLine);
    };
    const auto join = [](std::initializer_list<std::vector<std::string>> aParts) {
        std::vector<std::string> out;
        for (const auto& part : aParts) {
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    };
    const std::string bad = "field 1: invalid client ID";
    const std::string second =
        "second record for the same key in network \"Net01\": the later registration time kept";
    struct Case {
        const char* Name;
        std::vector<std::string> Lines; // after the four header lines: the first is line 5
        std::vector<std::pair<int, std::string>> Shown;
        const char* Rest; // the count line's start, or "" for none
    };
    const Case cases[] = {
        {"ten bad lines, all shown",
         times(10, "garbage"),
         {{5, bad},
          {6, bad},
          {7, bad},
          {8, bad},
          {9, bad},
          {10, bad},
          {11, bad},
          {12, bad},
          {13, bad},
          {14, bad}},
         ""},
        {"eleven bad lines",
         times(11, "garbage"),
         {{5, bad},
          {6, bad},
          {7, bad},
          {8, bad},
          {9, bad},
          {10, bad},
          {11, bad},
          {12, bad},
          {13, bad},
          {14, bad}},
         "1 more warning in "},
        {"a record repeated 300 times",
         times(301, record),
         {{6, second},
          {7, second},
          {8, second},
          {9, second},
          {10, second},
          {11, second},
          {12, second},
          {13, second},
          {14, second},
          {15, second}},
         "290 more warnings in "},
        {"repeats, unknown networks and bad lines in one line order",
         join({{record, "garbage", record, unknown},
               times(2, unknown),
               times(20, "garbage"),
               times(50, record)}),
         {{6, bad},
          {7, second},
          {8, "unknown network \"Gamma\" dropped"},
          {9, "unknown network \"Gamma\" dropped"},
          {10, "unknown network \"Gamma\" dropped"},
          {11, bad},
          {12, bad},
          {13, bad},
          {14, bad},
          {15, bad}},
         "65 more warnings in "},
    };
    const TPLXKnownNetworks nets{{"Net01"}, {}};
    TPLXSVCDataLists lists = Lists(Config());
    const std::string file = f_Dir.File("mutes.dat");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string content(kHeader);
        for (const std::string& line : c.Lines) {
            content += line + "\r\n";
        }
        f_Dir.WriteFile("mutes.dat", content);
        f_Log.clear();
        const TPLXDataListRead read = lists.trReadList(TPLXModList::Mutes, file, nets, 1700000000);
        EXPECT_TRUE(read.Lossy);
        std::vector<std::string> expected;
        for (const auto& [line, text] : c.Shown) {
            expected.push_back("WARNING: Read mutes: " + file + ": line " + std::to_string(line) +
                               ": " + text);
        }
        const bool rest = std::string_view(c.Rest) != "";
        ASSERT_EQ(f_Log.size(), expected.size() + (rest ? 1 : 0))
            << ::testing::PrintToString(f_Log);
        EXPECT_EQ(std::vector<std::string>(f_Log.begin(), f_Log.begin() + 10), expected);
        if (rest) {
            EXPECT_EQ(f_Log.back(),
                      "WARNING: Read mutes: " + std::string(c.Rest) + file + " not shown");
        }
        ASSERT_EQ(read.Updates.size(), 1u);
        EXPECT_EQ(read.Updates[0]->Mutes->Count(), c.Lines.front() == record ? 1 : 0);
    }
}

// A temporary mute that ran out while the daemon was down is left out with
// an INFO line; a broken line stays a WARNING.
TEST_F(DataListsTest, AnExpiredTemporaryEntryIsInformationNotAWarning) {
    const std::string id = MakeClientIdFromEMail("someone@example.org");
    f_Dir.WriteFile("mutes.dat",
                    std::string(kHeader) + "Net01|" + id + "||||||2|u100||||||1||5\r\ngarbage\r\n");
    TPLXSVCDataLists lists = Lists(Config());
    const std::string file = f_Dir.File("mutes.dat");
    lists.trReadList(TPLXModList::Mutes, file, TPLXKnownNetworks{{"Net01"}, {}}, 1700000000);
    EXPECT_THAT(f_Log,
                ::testing::ElementsAre(
                    "INFO: Read mutes: " + file + ": line 5: temporary entry expired",
                    "WARNING: Read mutes: " + file + ": line 6: field 1: invalid client ID"));
}

// Every list file, and the owner file, is refused whole when it is larger
// than the configured limit: the read raises a file error that names the
// reader, the size and the limit (the caller then keeps the list and holds
// it), and logs nothing else. A file of exactly the limit is read.
TEST_F(DataListsTest, AFileLargerThanTheLimitRaisesWithItsSizeAndTheLimit) {
    TPLXSVCDataListsConfig config = Config();
    config.OwnerFile = f_Dir.File("owner.dat");
    config.DataFileSizeLimit = 100;
    TPLXSVCDataLists lists = Lists(config);
    const TPLXKnownNetworks nets{{"Net01"}, {}};
    struct Case {
        const char* Reader;
        std::optional<TPLXModList> List; // none: the owner file
        std::string File;
    };
    const Case cases[] = {
        {"ReadMutesBlocksList", TPLXModList::Mutes, config.MutesFile},
        {"ReadMutesBlocksList", TPLXModList::Blocks, config.BlocksFile},
        {"ReadAdminsList", TPLXModList::Admins, config.AdminsFile},
        {"ReadRightsList", TPLXModList::Rights, config.RightsFile},
        {"ReadModesList", TPLXModList::Modes, config.ModesFile},
        {"ReadNoticesList", TPLXModList::Notices, config.NoticesFile},
        {"ReadOwnerInfo", std::nullopt, config.OwnerFile},
    };
    const auto read = [&](const Case& c) {
        if (c.List) {
            lists.trReadList(*c.List, c.File, nets, 1700000000);
        } else {
            lists.trReadOwner();
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.File);
        const std::string name = c.File.substr(f_Dir.Path().size() + 1);
        f_Dir.WriteFile(name, std::string(kHeader) + std::string(100 - kHeader.size(), '#'));
        EXPECT_NO_THROW(read(c)) << "a file of exactly the limit is read";
        f_Dir.WriteFile(name, std::string(kHeader) + std::string(101 - kHeader.size(), '#'));
        try {
            read(c);
            ADD_FAILURE() << "a file beyond the limit must raise";
        } catch (const EPLXFileError& e) {
            EXPECT_EQ(e.Code(), EFBIG);
            EXPECT_EQ(std::string(e.what()), std::string(c.Reader) +
                                                 ": error [27] of reading file \"" + c.File +
                                                 "\": 101 bytes, more than the limit of 100 bytes");
        }
    }
    EXPECT_TRUE(f_Log.empty()) << f_Log.front();
}

TEST_F(DataListsTest, FailedSaveKeepsTheOldFileAndTheNextChangeWritesAgain) {
    f_Dir.WriteFile("blocks.dat", "old content");
    // The work directory cannot be made: a file stands where the temporary
    // directory should be.
    TPLXSVCDataListsConfig config = Config();
    config.TempDir = f_Dir.File("work");
    f_Dir.WriteFile("work", "");
    TPLXSVCDataLists lists = Lists(config);
    EXPECT_FALSE(lists.trSave(Kind(TPLXModList::Blocks), {"Net01|X\r\n"}));
    EXPECT_EQ(f_Dir.ReadFile("blocks.dat"), "old content");
    ASSERT_EQ(f_Log.size(), 1u);
    EXPECT_EQ(f_Log[0].rfind("ERROR: Saving list of blocked clients: ", 0), 0u) << f_Log[0];
    EXPECT_TRUE(f_Started.empty()) << "no script after a failed save";
    plxDeleteFile(f_Dir.File("work"));
    ASSERT_EQ(::mkdir(f_Dir.File("work").c_str(), 0755), 0);
    EXPECT_TRUE(lists.trSave(Kind(TPLXModList::Blocks), {"Net01|X\r\n"}));
    EXPECT_EQ(f_Dir.ReadFile("blocks.dat"), std::string(kHeader) + "Net01|X\r\n");
}

TEST_F(DataListsTest, UnwritableDataDirectoryIsLoggedAndNothingElseChanges) {
    TPLXSVCDataListsConfig config = Config();
    f_Dir.WriteFile("not-a-dir", "");
    config.AdminsFile = f_Dir.File("not-a-dir") + "/admins.dat";
    TPLXSVCDataLists lists = Lists(config);
    EXPECT_FALSE(lists.trSave(Kind(TPLXModList::Admins), {"Net01|A\r\n"}));
    ASSERT_EQ(f_Log.size(), 1u);
    EXPECT_EQ(f_Log[0].rfind("ERROR: Saving list of admins: ", 0), 0u);
    EXPECT_EQ(f_Dir.ReadFile("not-a-dir"), "");
}

// The command line as logged: blanks quoted, empty arguments as "".
struct TLineCase {
    const char* Name;
    std::vector<std::string> Argv;
    const char* Line;
};

class ScriptLineTest : public ::testing::TestWithParam<TLineCase> {};

TEST_P(ScriptLineTest, ArgumentsAreQuotedOnlyWhenTheyHoldABlank) {
    EXPECT_EQ(PLXScriptCommandLine(GetParam().Argv), GetParam().Line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptLineTest,
    ::testing::Values(TLineCase{"Plain", {"/s/run", "MUTES", "/d/m.dat"}, "/s/run MUTES /d/m.dat"},
                      TLineCase{"Blank", {"/s/run", "/my dir/m.dat"}, "/s/run \"/my dir/m.dat\""},
                      TLineCase{"Empty", {"/s/run", "", "x"}, "/s/run \"\" x"}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

TEST_F(DataListsTest, ScriptGetsListFileConfigPidAndCounterAndIsLogged) {
    TPLXSVCDataListsConfig config = Config();
    config.DataChangeScript = "/opt/hooks/data changed";
    TPLXSVCDataLists lists = Lists(config);
    ASSERT_TRUE(lists.trSave(Kind(TPLXModList::Rights), {}));
    ASSERT_TRUE(lists.trSave(Kind(TPLXModList::Notices), {}));
    ASSERT_EQ(f_Started.size(), 2u);
    EXPECT_EQ(f_Started[1], (std::vector<std::string>{"/opt/hooks/data changed", "NOTICES",
                                                      f_Dir.File("notices.dat"),
                                                      f_Dir.File("server.ini"), "4321", "2"}));
    EXPECT_EQ(f_Log.back(), "EXEC: \"/opt/hooks/data changed\" NOTICES " +
                                f_Dir.File("notices.dat") + " " + f_Dir.File("server.ini") +
                                " 4321 2");
}

TEST_F(DataListsTest, ScriptThatCannotStartIsLoggedAndTheSaveStands) {
    TPLXSVCDataListsConfig config = Config();
    config.DataChangeScript = f_Dir.File("missing-script");
    TPLXSVCDataLists lists(config, [this](std::string_view aLine) { f_Log.emplace_back(aLine); });
    ASSERT_TRUE(lists.trSave(Kind(TPLXModList::Modes), {"Net01|1|0\r\n"}));
    ASSERT_EQ(f_Log.size(), 2u);
    EXPECT_EQ(f_Log[1], "ERROR: EXEC: error [2] of execute \"" + f_Dir.File("missing-script") +
                            " MODES " + f_Dir.File("modes.dat") + " " + f_Dir.File("server.ini") +
                            " 4321 1\": No such file or directory");
    EXPECT_EQ(f_Dir.ReadFile("modes.dat"), std::string(kHeader) + "Net01|1|0\r\n");
}

TEST_F(DataListsTest, QuotesAndDollarsInNamesReachTheScriptAsTheyAre) {
    const std::string script = f_Dir.File("hook.sh");
    f_Dir.WriteFile("hook.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + f_Dir.File("args.tmp") +
                                   "\"\nmv \"" + f_Dir.File("args.tmp") + "\" \"" +
                                   f_Dir.File("args.txt") + "\"\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    TPLXSVCDataListsConfig config = Config();
    config.DataChangeScript = script;
    config.ConfigFileName = f_Dir.File("it's \"$(touch PWNED)\" `touch PWNED2`.ini");
    TPLXSVCDataLists lists(config, [this](std::string_view aLine) { f_Log.emplace_back(aLine); });
    ASSERT_TRUE(lists.trSave(Kind(TPLXModList::Mutes), {}));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!plxFileExists(f_Dir.File("args.txt")) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(plxFileExists(f_Dir.File("args.txt"))) << "the script ran";
    EXPECT_EQ(f_Dir.ReadFile("args.txt"), "MUTES\n" + f_Dir.File("mutes.dat") + "\n" +
                                              config.ConfigFileName + "\n" + std::to_string(4321) +
                                              "\n1\n");
    EXPECT_FALSE(plxFileExists(f_Dir.File("PWNED")));
    EXPECT_FALSE(plxFileExists("PWNED2"));
}

} // namespace
} // namespace plx::test

namespace plx::test {
namespace {

TEST(DataListsOwner, OwnerFileIsOneCallsignLineAndStartsNoScript) {
    TTempDir dir;
    TPLXSVCDataListsConfig config;
    config.OwnerFile = dir.File("owner.dat");
    config.DataChangeScript = dir.File("never-started");
    std::vector<std::string> log;
    int started = 0;
    TPLXSVCDataLists lists(
        config, [&](std::string_view aLine) { log.emplace_back(aLine); },
        [&](const std::vector<std::string>&) { return ++started, 0; });
    ASSERT_TRUE(lists.trSaveOwner({PLXOwnerFileLine({"Op", "Op\xC3\xA9"})}));
    EXPECT_EQ(dir.ReadFile("owner.dat"), std::string(kHeader) + "CALLSIGN|4F70|4F70C3A9\r\n");
    EXPECT_EQ(log, (std::vector<std::string>{"Owner is saved: " + dir.File("owner.dat")}));
    EXPECT_EQ(started, 0);
    EXPECT_EQ(lists.DataChangeCounter(), 0);
}

} // namespace
} // namespace plx::test
