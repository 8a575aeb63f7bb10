// Bad input in the data files and the start-up repair: good records load, bad
// ones are dropped and reported with file and line, and the file written back
// from what loaded reads clean.
#include <functional>
#include <gtest/gtest.h>

#include "lists/filemover.h"
#include "lists/svc_admins_list.h"
#include "lists/svc_modes_list.h"
#include "lists/svc_muteblock_list.h"
#include "lists/svc_notice_list.h"
#include "lists/svc_rights_list.h"
#include "lists_test_data.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace plx {
namespace {

using test::IdOf;
using test::kNow;
using test::TTempDir;

// Reduces issue reports to their line numbers, so tests compare where problems were found without
// depending on message text.
std::vector<int> LinesOf(const TPLXDataFileIssues& aIssues) {
    std::vector<int> lines;
    for (const auto& issue : aIssues)
        lines.push_back(issue.Line);
    return lines;
}

// The lines of every network's list, as the save writes them.
template <typename TList>
std::vector<std::string> FileLinesOf(const std::vector<std::unique_ptr<TList>>& aLists) {
    std::vector<std::string> lines;
    // Lines are appended list after list, so the saved file follows the order of the lists, not
    // the order of the lines originally read.
    for (const auto& list : aLists)
        list->AppendFileLines(lines);
    return lines;
}

TEST(DataFileRepair, MutesFileWithUnknownNetworkAndDuplicateIsRewrittenWithoutThem) {
    TTempDir dir;
    const std::string a = IdOf("a@x"), b = IdOf("b@x"), c = IdOf("c@x");
    dir.WriteFile("mutes.dat", std::string(kPLXDataFileHeader) + "Alpha|" + a +
                                   "||||||2|u100\r\n" // line 5
                                   "Gamma|" +
                                   b +
                                   "||||||2|u100\r\n" // 6: unknown network
                                   "Beta|" +
                                   c +
                                   "||||||1|u300\r\n" // 7
                                   "Alpha|" +
                                   a +
                                   "|41|||||2|u90\r\n" // 8: older duplicate
                                   "Alpha|" +
                                   b + "||||||0|u200\r\n"); // 9
    const std::string file = dir.File("mutes.dat");
    auto read = ReadMutesBlocksList(file, kNow);
    auto lists = GroupMuteBlockRecords(read, test::TwoNetworks(), TPLXMuteBlockKind::mbk_Mutes);
    ASSERT_TRUE(read.Changed);
    EXPECT_EQ(LinesOf(read.Issues), (std::vector<int>{6, 8}));
    EXPECT_EQ(read.Issues[0].LogText(), file + ": line 6: unknown network \"Gamma\" dropped");
    EXPECT_EQ(lists[0]->Count(), 2);
    EXPECT_EQ(lists[0]->Find(a)->Data().mbd_ByAdminNameANSI, "");
    EXPECT_EQ(lists[1]->Count(), 1);

    // Rewritten, Alpha's two lines precede Beta's, and each line gains the trailing fields the
    // short input lacked. The reread then finds nothing to repair and all three records load.
    WriteDataFile(file, dir.Path() + "/work", FileLinesOf(lists));
    EXPECT_EQ(dir.ReadFile("mutes.dat"), std::string(kPLXDataFileHeader) + "Alpha|" + a +
                                             "||||||2|u100||||||1||\r\n"
                                             "Alpha|" +
                                             b +
                                             "||||||0|u200||||||1||\r\n"
                                             "Beta|" +
                                             c + "||||||1|u300||||||1||\r\n");
    auto again = ReadMutesBlocksList(file, kNow);
    GroupMuteBlockRecords(again, test::TwoNetworks(), TPLXMuteBlockKind::mbk_Mutes);
    EXPECT_FALSE(again.Changed);
    EXPECT_EQ(again.Records.size(), 3u);
}

struct BadLine {
    const char* Name;
    std::string Line;
};

// Garbage of every kind between good lines of a mutes file.
TEST(DataFileRepair, BadMuteLinesAreDroppedAndReportedByLine) {
    const std::string good = "Alpha|" + IdOf("good@x") + "||||||2|u100";
    const std::string id = IdOf("bad@x");
    const BadLine bad[] = {
        {"garbage", "this is not a record"},
        {"binary", std::string("\x01\x02|\xFF\xFE", 5)},
        {"bad UTF-8 network name", "Alp\xE9ha|" + id + "||||||2"},
        {"overlong field",
         "Alpha|" + id + "|" + std::string(2 * kPLXDataFieldLimit + 2, 'A') + "|||||2"},
        {"overlong line", "Alpha|" + id + "||||||2|u1|" + std::string(kPLXDataLineLimit, ' ')},
        {"truncated line", "Alpha|" + id.substr(0, 10)},
        {"bad hex", "Alpha|" + id + "|ZZ|||||2"},
        {"expired", "Alpha|" + id + "||||||2|u100||||||1||5"},
    };
    std::string text = good + "\r\n";
    for (const auto& line : bad)
        text += line.Line + "\r\n";
    // Replacing the last character of "u100" with "1" gives u101, a later registration of the same
    // client.
    text += good.substr(0, good.size() - 1) + "1\r\n"; // a later registration of the good one
    auto read = ParseMutesBlocksText(text, "/d/mutes.dat", kNow);
    ASSERT_EQ(read.Issues.size(), std::size(bad));
    for (std::size_t i = 0; i < std::size(bad); ++i) {
        SCOPED_TRACE(bad[i].Name);
        EXPECT_EQ(read.Issues[i].Line, static_cast<int>(i) + 2);
        EXPECT_EQ(read.Issues[i].File, "/d/mutes.dat");
        EXPECT_TRUE(read.Issues[i].Dropped);
    }
    EXPECT_TRUE(read.Changed);
    ASSERT_EQ(read.Records.size(), 1u) << "the later registration is folded into the first line";
    EXPECT_EQ(read.Records[0].rec_Line, 1);
    EXPECT_EQ(read.Records[0].mbr_Data.mbd_RegUnixTime, 101);
}

// A record repeated a thousand times is held once while the file is read
// (the files with one record per network: the first and the last), and of
// the repeats only the first ten are reported with their line.
TEST(DataFileRepair, RepeatedRecordsAreHeldOnceAndTheFirstRepeatsReported) {
    const std::string id = IdOf("rep@x");
    struct Result {
        std::size_t Records = 0; // after reading
        std::vector<int> Lines;  // of the reports after sorting into networks
        bool Loaded = false;     // the first network has the record
    };
    struct Case {
        const char* Name;
        std::string Line;
        std::size_t Records;
        std::function<Result(const std::string&)> Read;
    };
    const auto networks = test::TwoNetworks();
    // keyed serves the per-client lists, and Loaded means the first network's list holds exactly
    // one entry. singles serves the files whose grouping returns one optional value per network,
    // and Loaded means the first one has a value.
    const auto keyed = [&networks](auto aParse, auto aGroup) {
        return [=, &networks](const std::string& aText) {
            auto read = aParse(aText);
            Result r{read.Records.size(), {}, false};
            const auto lists = aGroup(read, networks);
            r.Lines = LinesOf(read.Issues);
            r.Loaded = lists[0]->Count() == 1;
            return r;
        };
    };
    const auto singles = [&networks](auto aParse, auto aGroup) {
        return [=, &networks](const std::string& aText) {
            auto read = aParse(aText);
            Result r{read.Records.size(), {}, false};
            const auto values = aGroup(read, networks);
            r.Lines = LinesOf(read.Issues);
            r.Loaded = values[0].has_value();
            return r;
        };
    };
    const Case cases[] = {
        {"mutes", "Alpha|" + id + "||||||2|u100", 1,
         keyed([](const std::string& t) { return ParseMutesBlocksText(t, "/m", kNow); },
               [](auto& r, const auto& n) {
                   return GroupMuteBlockRecords(r, n, TPLXMuteBlockKind::mbk_Mutes);
               })},
        {"admins", "Alpha|" + id + "|||||2|u100", 1,
         keyed([](const std::string& t) { return ParseAdminsText(t, "/a"); },
               [](auto& r, const auto& n) { return GroupAdminRecords(r, n); })},
        {"rights", "Alpha|1|" + PLXHexBytes("rep@x"), 1,
         keyed([](const std::string& t) { return ParseRightsText(t, "/r"); },
               [](auto& r, const auto& n) { return GroupRightsRecords(r, n); })},
        {"modes", "Alpha|1|0", 2,
         singles([](const std::string& t) { return ParseModesText(t, "/o"); },
                 [](auto& r, const auto& n) { return GroupModesRecords(r, n); })},
        {"notices", "Alpha|41|", 2,
         singles([](const std::string& t) { return ParseNoticesText(t, "/n"); },
                 [](auto& r, const auto& n) { return GroupNoticeRecords(r, n); })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string text;
        for (int i = 0; i < 1000; ++i)
            text += c.Line + "\r\n";
        const Result r = c.Read(text);
        EXPECT_EQ(r.Records, c.Records);
        EXPECT_EQ(r.Lines, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
        EXPECT_TRUE(r.Loaded);
    }

    // Among the repeats the record registered last stays, at the first line.
    const std::string first = "Alpha|" + id + "|41|||||2|u100\r\n";
    const std::string later = "Alpha|" + id + "|42|||||2|u300\r\n";
    const std::string earlier = "Alpha|" + id + "|43|||||2|u200\r\n";
    auto read = ParseMutesBlocksText(first + later + earlier + later, "/m", kNow);
    ASSERT_EQ(read.Records.size(), 1u);
    EXPECT_EQ(read.Records[0].rec_Line, 1);
    const auto lists = GroupMuteBlockRecords(read, networks, TPLXMuteBlockKind::mbk_Mutes);
    EXPECT_EQ(lists[0]->Find(id)->Data().mbd_ByAdminNameANSI, "B");
    EXPECT_EQ(LinesOf(read.Issues), (std::vector<int>{2, 3, 4}));
}

TEST(DataFileRepair, MissingAndEmptyFilesGiveEmptyListsAndNoRewrite) {
    TTempDir dir;
    // A missing file sets Missing without Changed. An empty file is neither missing nor changed,
    // so neither case calls for a rewrite.
    const auto missing = ReadMutesBlocksList(dir.File("none.dat"), kNow);
    EXPECT_TRUE(missing.Missing);
    EXPECT_FALSE(missing.Changed);
    EXPECT_TRUE(missing.Records.empty());
    dir.WriteFile("empty.dat", "");
    const auto empty = ReadAdminsList(dir.File("empty.dat"));
    EXPECT_FALSE(empty.Missing);
    EXPECT_FALSE(empty.Changed);
    EXPECT_TRUE(ReadRightsList(dir.File("none.dat")).Missing);
    EXPECT_TRUE(ReadModesList(dir.File("none.dat")).Missing);
    EXPECT_TRUE(ReadNoticesList(dir.File("none.dat")).Missing);
}

TEST(DataFileRepair, UnreadableFileRaisesWithTheReadersName) {
    TTempDir dir;
    // A directory in place of the file makes the read fail. The thrown EPLXFileError's message
    // begins with the reader's name, and the mutes reader throws the same type.
    plxForceDirectories(dir.File("adir"));
    try {
        ReadAdminsList(dir.File("adir"));
        ADD_FAILURE() << "no error";
    } catch (const EPLXFileError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("ReadAdminsList: ")) << e.what();
    }
    EXPECT_THROW(ReadMutesBlocksList(dir.File("adir"), kNow), EPLXFileError);
}

TEST(DataFileRepair, OtherFilesDropTheirBadLinesByLine) {
    const std::string e = PLXHexBytes("pat@x");
    struct Case {
        const char* Name;
        std::string Text;
        std::vector<int> Lines;
        std::size_t Records;
        std::function<TPLXDataFileIssues(const std::string&, std::size_t&)> Read;
    };
    // Each adapter parses the text under the name "/f", returns the issues and hands the record
    // count back through rCount.
    const auto admins = [](const std::string& aText, std::size_t& rCount) {
        auto read = ParseAdminsText(aText, "/f");
        rCount = read.Records.size();
        return read.Issues;
    };
    const auto rights = [](const std::string& aText, std::size_t& rCount) {
        auto read = ParseRightsText(aText, "/f");
        rCount = read.Records.size();
        return read.Issues;
    };
    const auto modes = [](const std::string& aText, std::size_t& rCount) {
        auto read = ParseModesText(aText, "/f");
        rCount = read.Records.size();
        return read.Issues;
    };
    const auto notices = [](const std::string& aText, std::size_t& rCount) {
        auto read = ParseNoticesText(aText, "/f");
        rCount = read.Records.size();
        return read.Issues;
    };
    const std::string id = IdOf("adm@x");
    // In every case a single line loads and three others are reported. For admins, that is
    // garbage, client type 9 and a lone 0xFF byte; for rights, a non-hex value, an empty network
    // and a line missing fields.
    const Case cases[] = {
        {"admins",
         "garbage\r\nAlpha|" + id + "|||||2\r\nAlpha|" + id + "|||||9\r\n\xFF\r\n",
         {1, 3, 4},
         1,
         admins},
        {"rights",
         "Alpha|1|" + e + "\r\nAlpha|1|zz\r\n|1|" + e + "\r\nAlpha\r\n",
         {2, 3, 4},
         1,
         rights},
        {"modes", "Alpha|1|0\r\nBeta|x|1\r\nAlpha|0|0\r\nBeta\xFF|1|1\r\n", {2, 3, 4}, 1, modes},
        {"notices", "Alpha|41|\r\nBeta|4|\r\nGamma||FF\r\nDelta||\r\n", {2, 3, 4}, 1, notices},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::size_t records = 0;
        EXPECT_EQ(LinesOf(c.Read(c.Text, records)), c.Lines);
        EXPECT_EQ(records, c.Records);
    }
}

TEST(DataFileRepair, RepairedRecordsAreRewrittenInTheirCurrentForm) {
    TTempDir dir;
    const std::string id = IdOf("adm@x");
    // The line combines a 22-character ID with the older time form. It loads with one issue that
    // is not a drop, so it is repaired rather than discarded.
    dir.WriteFile("admins.dat", "Alpha|" + id.substr(0, 22) + "|||||2|20231114221320000\r\n");
    auto read = ReadAdminsList(dir.File("admins.dat"));
    ASSERT_TRUE(read.Changed);
    ASSERT_EQ(read.Issues.size(), 1u);
    EXPECT_FALSE(read.Issues[0].Dropped);
    auto lists = GroupAdminRecords(read, test::TwoNetworks());
    // Written back through grouping, the file rereads unchanged with the full ID and data equal to
    // the repaired record.
    WriteDataFile(dir.File("admins.dat"), dir.Path(), FileLinesOf(lists));
    const auto again = ReadAdminsList(dir.File("admins.dat"));
    EXPECT_FALSE(again.Changed);
    ASSERT_EQ(again.Records.size(), 1u);
    EXPECT_EQ(again.Records[0].adr_Data.add_AdmHashA, id);
    EXPECT_EQ(again.Records[0].adr_Data, read.Records[0].adr_Data);
}

} // namespace
} // namespace plx
