// Modes, notices and the owner file: lines, messages, readers and grouping.
#include <gtest/gtest.h>

#include "lists/svc_modes_list.h"
#include "lists/svc_notice_list.h"
#include "lists/svc_owner_info.h"
#include "lists_test_data.h"

namespace plx {
namespace {

TEST(ModesFile, LinesAndMessage) {
    // A modes line is the name followed by each switch as 1 or 0, ended by CRLF. With both
    // switches off no line is written at all, so the file only holds names with a switch on. The
    // message is a single code byte followed by CRLF-ended lines; for {true, false} those lines
    // are 2, 1 and 0.
    EXPECT_EQ(PLXModesFileLine("Alpha", {true, false}), "Alpha|1|0\r\n");
    EXPECT_EQ(PLXModesFileLine("Alpha", {false, true}), "Alpha|0|1\r\n");
    EXPECT_EQ(PLXModesFileLine("Alpha", {false, false}), "");
    EXPECT_EQ(PLXModesMessage({true, false}), "\x0A"
                                              "2\r\n1\r\n0\r\n");
}

// Each case is a raw line without its CRLF. Blanks around fields are dropped. A switch of 2 loads
// as on but sets the repaired flag, so the file is rewritten. A line with both switches off is
// refused just like a malformed one.
TEST(ModesFile, ReaderRules) {
    struct Case {
        const char* Name;
        const char* Line;
        bool Loads;
        bool Repaired;
        TPLXSVCModesData Data;
    };
    const Case cases[] = {
        {"1 and 0", "Alpha|1|0", true, false, {true, false}},
        {"0 and 1 with blanks", " Alpha | 0 | 1 ", true, false, {false, true}},
        {"2 is on and rewritten", "Alpha|2|0", true, true, {true, false}},
        {"both off is dropped", "Alpha|0|0", false, false, {}},
        {"missing switch", "Alpha|1", false, false, {}},
        {"switch not a number", "Alpha|on|0", false, false, {}},
        {"empty name", "|1|1", false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TPLXSVCModesRecord record;
        std::string reason;
        bool repaired = false;
        // The reason is streamed only on a failed check, so an unexpected refusal shows the
        // reader's own explanation.
        EXPECT_EQ(ParseModesFileLine(c.Line, record, reason, repaired), c.Loads) << reason;
        // A refused line leaves nothing to compare, so the repaired flag and data are checked only
        // for loaded cases.
        if (!c.Loads)
            continue;
        EXPECT_EQ(repaired, c.Repaired);
        EXPECT_EQ(record.mr_Data, c.Data);
    }
}

TEST(ModesFile, SemicolonCommentsAndSecondRecords) {
    // Lines starting with ';' are skipped. Reading alone reports no change; duplicates and unknown
    // names are judged only when grouping.
    auto read = ParseModesText("; comment\r\nAlpha|1|0\r\nBeta|0|1\r\nAlpha|0|1\r\nGamma|1|1\r\n",
                               "/d/modes.dat");
    EXPECT_FALSE(read.Changed);
    // Grouping writes Changed and Issues into the result it is given. A copy is grouped here so
    // that the untouched read can be grouped again below with another rule.
    auto last = read;
    const auto modes = GroupModesRecords(last, test::TwoNetworks());
    EXPECT_TRUE(last.Changed);
    ASSERT_EQ(modes.size(), 2u);
    // By default the later of the two Alpha lines wins, giving 0 and 1.
    EXPECT_EQ(modes[0], (TPLXSVCModesData{false, true}));
    EXPECT_EQ(modes[1], (TPLXSVCModesData{false, true}));
    // One issue is for the second Alpha line and one is for Gamma, which is not among the two
    // known networks.
    EXPECT_EQ(last.Issues.size(), 2u);
    // With sr_KeepFirst the first Alpha line, 1 and 0, is kept instead.
    const auto first = GroupModesRecords(read, test::TwoNetworks(), TPLXSecondRecord::sr_KeepFirst);
    EXPECT_EQ(first[0], (TPLXSVCModesData{true, false}));
}

TEST(NoticeFile, LinesAndMessages) {
    const TPLXSVCNoticeData notice{"Hallo", "Gr\xC3\xBC\xC3\x9F"
                                            "e"};
    // Each form is written as uppercase hex of its bytes, so the bars and CRLF of the file cannot
    // occur inside them. The first form comes first, then the UTF-8 form.
    EXPECT_EQ(PLXNoticeFileLine("Alpha", notice), "Alpha|48616C6C6F|4772C3BCC39F65\r\n");
    // With both forms empty no line is written, while an empty first form alone stays an empty
    // field, as in Alpha||78.
    EXPECT_EQ(PLXNoticeFileLine("Alpha", {"", ""}), "");
    EXPECT_EQ(PLXNoticeFileLine("Alpha", {"", "x"}), "Alpha||78\r\n");
    // The V0 message carries only the first form, under its own code byte.
    EXPECT_EQ(PLXNoticeMessageV0(notice), "\x0B"
                                          "1\r\nHallo\r\n");
    // V1U sends the UTF-8 form under a different code byte. When the UTF-8 form is empty it falls
    // back to the same message as V0.
    EXPECT_EQ(PLXNoticeMessageV1U(notice), "\x8A"
                                           "1\r\nGr\xC3\xBC\xC3\x9F"
                                           "e\r\n");
    EXPECT_EQ(PLXNoticeMessageV1U({"Hallo", ""}), "\x0B"
                                                  "1\r\nHallo\r\n");
    // Blanks, tabs, CR and LF are trimmed from both ends of each form.
    EXPECT_EQ(PLXTrimNotice({" a \r\n", "\tb "}), (TPLXSVCNoticeData{"a", "b"}));
}

// The UTF-8 field may be left out entirely, but at least one form must be present. Any odd-length
// hex or non-UTF-8 decoded bytes refuse the line; the name itself must also be UTF-8.
TEST(NoticeFile, ReaderRules) {
    struct Case {
        const char* Name;
        const char* Line;
        bool Loads;
    };
    const Case cases[] = {
        {"both forms", "Alpha|41|42", true},
        {"ANSI only", "Alpha|41", true},
        {"both empty", "Alpha||", false},
        {"bad hex", "Alpha|4|42", false},
        {"UTF-8 form not UTF-8", "Alpha|41|FF", false},
        {"name not UTF-8", "\xFF|41|42", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TPLXSVCNoticeRecord record;
        std::string reason;
        EXPECT_EQ(ParseNoticeFileLine(c.Line, record, reason), c.Loads) << reason;
    }
}

TEST(NoticeFile, RoundTripAndTheFirstOfTwoRecordsCounts) {
    const std::string line = PLXNoticeFileLine("Beta", {"Hi", "H\xC3\xAF"});
    // The second Beta line is the duplicate here; for notices the first record per network counts,
    // not the last.
    auto read = ParseNoticesText(line + "Beta|4F|\r\n", "/d/notices.dat");
    const auto notices = GroupNoticeRecords(read, test::TwoNetworks());
    // Alpha has no line, so its slot is empty rather than holding an empty notice.
    EXPECT_FALSE(notices[0].has_value());
    ASSERT_TRUE(notices[1].has_value());
    // Writing the grouped notice again reproduces the first line byte for byte.
    EXPECT_EQ(PLXNoticeFileLine("Beta", *notices[1]), line);
    EXPECT_TRUE(read.Changed);
    ASSERT_EQ(read.Issues.size(), 1u);
    // The issue points at the dropped second line, counted from 1.
    EXPECT_EQ(read.Issues[0].Line, 2);
}

TEST(OwnerFile, LineAndRoundTrip) {
    const TPLXSVCOwnerInfo owner{"OWNER", "\xC3\x96WNER"};
    // The key is CALLSIGN, followed by the two forms as hex, the same way notices are written.
    EXPECT_EQ(PLXOwnerFileLine(owner), "CALLSIGN|4F574E4552|C396574E4552\r\n");
    const auto read =
        ParseOwnerText(std::string(kPLXDataFileHeader) + PLXOwnerFileLine(owner), "/d/owner.dat");
    EXPECT_TRUE(read.Found);
    EXPECT_FALSE(read.Changed);
    EXPECT_EQ(read.Info, owner);
}

TEST(OwnerFile, LowerCaseKeyAndTheLastValidLineCount) {
    // The key matches regardless of case. The unknown NAME key and the odd hex on the last line
    // each raise an issue at their own line. Of the valid lines the last one, CallSign|43|44, wins
    // without an issue for the one it replaces.
    auto read = ParseOwnerText("callsign|41|\r\nNAME|42|42\r\nCallSign|43|44\r\nCALLSIGN|4|\r\n",
                               "/d/owner.dat");
    EXPECT_TRUE(read.Found);
    EXPECT_EQ(read.Info, (TPLXSVCOwnerInfo{"C", "D"}));
    EXPECT_TRUE(read.Changed);
    ASSERT_EQ(read.Issues.size(), 2u);
    EXPECT_EQ(read.Issues[0].Line, 2);
    EXPECT_EQ(read.Issues[1].Line, 4);

    // Without a CRLF the only line still reads, and an empty second field gives an empty UTF-8
    // form.
    const auto single = ParseOwnerText("callsign|41|", "/d/owner.dat");
    EXPECT_EQ(single.Info, (TPLXSVCOwnerInfo{"A", ""}));
    EXPECT_FALSE(ParseOwnerText("", "/d/owner.dat").Found);
}

} // namespace
} // namespace plx
