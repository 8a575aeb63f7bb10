// Files built from random pieces (good fields, junk, stray separators, bad
// UTF-8, odd hex, long runs): whatever loads, written back as the save
// writes it, reads again without a single report and gives the same lists.
#include <gtest/gtest.h>
#include <iostream>
#include <random>

#include "lists/svc_admins_list.h"
#include "lists/svc_modes_list.h"
#include "lists/svc_muteblock_list.h"
#include "lists/svc_notice_list.h"
#include "lists/svc_rights_list.h"
#include "lists_test_data.h"

namespace plx {
namespace {

// Each test builds this many random files; the fixed seeds below give the same files on every run.
constexpr int kFiles = 40;
// Lines per file; each is a good line of some kind with its own mutations, so one file mixes all
// kinds of record.
constexpr int kLinesPerFile = 30;

// Pieces a mutation puts into a field.
const std::vector<std::string>& Pieces() {
    // Built once; the ids and hex texts come from the same helpers as the good lines, so a
    // replaced field can still be valid.
    static const std::vector<std::string> pieces = {
        "Alpha",
        "Beta",
        "beta",
        "Gamma",
        "",
        " ",
        "0",
        "1",
        "2",
        "3",
        "7",
        "X",
        "u100",
        "u2000",
        "u0",
        "u-4",
        "U300",
        "20231114221320000",
        "300",
        "-5",
        "41",
        "4142",
        "414",
        "zz",
        "C3A9",
        "FF",
        "E282AC",
        "4 1",
        test::IdOf("a@x"),
        test::IdOf("b@x"),
        test::IdOf("a@x").substr(0, 22),
        test::IdOf("b@x").substr(0, 22) + "==",
        test::IdOf("c@x").substr(0, 23),
        PLXHexBytes("a@x"),
        PLXHexBytes("A@x"),
        "\xC3\xA9t\xC3\xA9",
        "\xFF\xFE",
        "#",
        ";",
        std::string(300, 'A'),
    };
    return pieces;
}

// Good lines of every file kind, without their line ends.
const std::vector<std::string>& GoodLines() {
    // Built once, on first use, by an immediately called lambda from the writers of each record
    // kind, so these are lines the save itself produces.
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> out;
        const auto cut = [&out](std::string aLine) {
            // Drops the two-character line end the record texts end with; RandomFile adds its own.
            out.push_back(aLine.substr(0, aLine.size() - 2));
        };
        // Three addresses give three records of each list kind with different ids, so grouping
        // sees several records per network.
        for (const char* email : {"a@x", "b@x", "c@x"}) {
            cut(TPLXSVCMuteBlock("Alpha", test::MuteOf(email, 1500, 900, true)).RecordForFile());
            cut(TPLXSVCMuteBlock("Beta", test::MuteOf(email, 900)).RecordForFile());
            TPLXSVCAdmin admin("Alpha", {});
            admin.SetAdminFromContext(true, 800, test::ClientNamed(email, "ADM", true));
            cut(admin.RecordForFile());
            TPLXSVCRightsList rights("Beta");
            const TPLXClientDetails client = test::ClientNamed(email, "R");
            rights.RightsAddEmail(email, &client, 700);
            cut(rights.FindEMail(email)->AccessRecordFile());
        }
        // Modes and notices get one line each, not one per address.
        cut(PLXModesFileLine("Alpha", {true, false}));
        cut(PLXNoticeFileLine("Beta", {"Hi", "H\xC3\xAF"}));
        return out;
    }();
    return lines;
}

// A good line with 0 to 3 mutations: a field replaced by a piece, a field
// dropped, a field repeated, or a piece appended.
std::string RandomLine(std::mt19937& rRandom) {
    // Picks one good line and splits it on '|' into at most 64 fields.
    const auto& good = GoodLines();
    std::vector<std::string> fields;
    for (const auto field : PLXSplitDataFields(good[rRandom() % good.size()], 64))
        fields.emplace_back(field);
    // From 0 to 3 mutations, so about a quarter of the lines keep their fields as written.
    const int mutations = static_cast<int>(rRandom() % 4);
    for (int m = 0; m < mutations; ++m) {
        // Case 1 never drops the last field, so the vector stays non-empty and this pick is always
        // in range.
        const std::size_t at = rRandom() % fields.size();
        const std::string& piece = Pieces()[rRandom() % Pieces().size()];
        switch (rRandom() % 4) {
        case 0:
            fields[at] = piece;
            break;
        case 1:
            if (fields.size() > 1)
                fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(at));
            break;
        case 2:
            // Duplicates the field at 'at' in place, shifting the rest right by one.
            fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(at), fields[at]);
            break;
        default:
            // Appends the piece as a new last field, after the fields the record expects.
            fields.push_back(piece);
        }
    }
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i)
        line += (i == 0 ? "" : "|") + fields[i];
    return line;
}

std::string RandomFile(std::mt19937& rRandom) {
    // Half of the files begin with a UTF-8 byte order mark, which the reader must skip.
    std::string text = rRandom() % 2 == 0 ? "\xEF\xBB\xBF" : "";
    for (int i = 0; i < kLinesPerFile; ++i)
        text += RandomLine(rRandom) + (rRandom() % 3 == 0 ? "\n" : "\r\n");
    return text;
}

// The text a save would write: the file header, then each grouped list's lines in the order of
// aLists.
template <typename TList> std::string Written(const std::vector<std::unique_ptr<TList>>& aLists) {
    std::string text(kPLXDataFileHeader);
    for (const auto& list : aLists)
        text += test::LinesOf(*list);
    return text;
}

// Parse, group, write; the written text must read and group without a
// report into the same text. Returns how many records the written text holds.
template <typename FParse, typename FGroup>
std::size_t ExpectCleanRewrite(const std::string& aText, FParse&& aParse, FGroup&& aGroup) {
    auto first = aParse(aText);
    // The first parse may report and drop junk; what survives is grouped and written as a save
    // would.
    const std::string written = Written(aGroup(first));
    // Reading the written text must need no repair: Changed stays false, and if not, the first
    // report is printed.
    auto second = aParse(written);
    const std::string again = Written(aGroup(second));
    EXPECT_FALSE(second.Changed) << (second.Issues.empty() ? "" : second.Issues[0].LogText());
    // Writing the second grouping must give the same text byte for byte, so one load and save
    // reach a fixed point.
    EXPECT_EQ(again, written);
    // Counts the records of the rewritten text; the test sums these to show that some records
    // loaded.
    return second.Records.size();
}

TEST(DataFileRandom, WhatLoadsIsWrittenBackClean) {
    // A fixed seed makes the files repeat from run to run; SCOPED_TRACE names the file number of
    // any failure.
    std::mt19937 random(4242);
    const TPLXKnownNetworks networks = test::TwoNetworks();
    std::size_t mutes = 0, admins = 0, rights = 0;
    for (int file = 0; file < kFiles; ++file) {
        SCOPED_TRACE("file " + std::to_string(file));
        // The same text goes to all three parsers; lines of the other kinds are junk to each of
        // them.
        const std::string text = RandomFile(random);
        mutes += ExpectCleanRewrite(
            text, [](const std::string& t) { return ParseMutesBlocksText(t, "/m", 1000); },
            [&](auto& r) {
                return GroupMuteBlockRecords(r, networks, TPLXMuteBlockKind::mbk_Mutes);
            });
        admins += ExpectCleanRewrite(
            text, [](const std::string& t) { return ParseAdminsText(t, "/a"); },
            [&](auto& r) { return GroupAdminRecords(r, networks); });
        rights += ExpectCleanRewrite(
            text, [](const std::string& t) { return ParseRightsText(t, "/r"); },
            [&](auto& r) { return GroupRightsRecords(r, networks); });
    }
    // The pieces are chosen so that every kind of record loads now and then.
    std::cout << "records kept: mutes " << mutes << ", admins " << admins << ", rights " << rights
              << "\n";
    // Guards against a piece set that makes every line fail, in which case the rewrite checks
    // would pass with nothing to check.
    EXPECT_GT(mutes, 0u);
    EXPECT_GT(admins, 0u);
    EXPECT_GT(rights, 0u);
}

// Modes and notices are grouped per network as optional values, so they are written line by line
// here instead of through Written.
TEST(DataFileRandom, ModesAndNoticesAreWrittenBackClean) {
    std::mt19937 random(777);
    const TPLXKnownNetworks networks = test::TwoNetworks();
    int modesKept = 0, noticesKept = 0;
    for (int file = 0; file < kFiles; ++file) {
        SCOPED_TRACE("file " + std::to_string(file));
        const std::string text = RandomFile(random);
        auto modesRead = ParseModesText(text, "/o");
        const auto modes = GroupModesRecords(modesRead, networks);
        auto noticesRead = ParseNoticesText(text, "/n");
        const auto notices = GroupNoticeRecords(noticesRead, networks);
        std::string modesText, noticesText;
        // One line per known network, in the order of NamesUTF8; a network with no kept record is
        // written with default data.
        for (int i = 0; i < networks.Count(); ++i) {
            const std::string& name = networks.NamesUTF8[static_cast<std::size_t>(i)];
            modesText += PLXModesFileLine(name, modes[i].value_or(TPLXSVCModesData{}));
            noticesText += PLXNoticeFileLine(name, notices[i].value_or(TPLXSVCNoticeData{}));
            modesKept += modes[i].has_value() ? 1 : 0;
            noticesKept += notices[i].has_value() ? 1 : 0;
        }
        // Rereading must give the same per-network values, absent ones included, and must not mark
        // the text as changed.
        auto modesAgain = ParseModesText(modesText, "/o");
        EXPECT_EQ(GroupModesRecords(modesAgain, networks), modes);
        EXPECT_FALSE(modesAgain.Changed);
        auto noticesAgain = ParseNoticesText(noticesText, "/n");
        EXPECT_EQ(GroupNoticeRecords(noticesAgain, networks), notices);
        EXPECT_FALSE(noticesAgain.Changed);
    }
    EXPECT_GT(modesKept, 0);
    EXPECT_GT(noticesKept, 0);
}

} // namespace
} // namespace plx
