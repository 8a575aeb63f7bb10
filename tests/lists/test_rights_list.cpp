// Rights: file lines, client records, the marked flag, the reader, the access
// verdict and rereads.
#include "lists/svc_rights_list.h"

#include <gtest/gtest.h>

#include "lists_test_data.h"

namespace plx {
namespace {

using test::ClientNamed;
using test::kNow;

constexpr std::string_view kPatHex = "7061744078"; // "pat@x"

// Parses one access-file line and returns the record even when it is rejected. A rejection fails
// the test and prints the line with the parser's reason. rRepaired, when given, receives whether
// the parser had to repair a field.
TPLXSVCAccessRecord ParseOk(const std::string& aLine, bool* rRepaired = nullptr) {
    TPLXSVCAccessRecord record;
    std::string reason;
    bool repaired = false;
    EXPECT_TRUE(ParseAccessFileLine(aLine, record, reason, repaired)) << aLine << ": " << reason;
    if (rRepaired != nullptr)
        *rRepaired = repaired;
    return record;
}

// Builds the stored data for one address in a local list for network Alpha. The entry gets client
// details from ClientNamed under callsign CALL and registration time aReg, then the mark is set,
// and a copy of the entry's data is returned.
TPLXSVCAccessData RightOf(std::string_view aEMail, std::int64_t aReg, bool aMarked = false,
                          bool aUtf8 = false) {
    TPLXSVCRightsList list("Alpha");
    const TPLXClientDetails client = ClientNamed(aEMail, "CALL", aUtf8);
    list.RightsAddEmail(aEMail, &client, aReg);
    list.RightsSetMarked(aEMail, aMarked);
    return list.FindEMail(aEMail)->Data();
}

// The written line is pipe-separated: network name, mark digit, the hex e-mail, four more hex text
// fields, client type 2, then u followed by the registration time. Five empty fields and CR LF
// close it.
TEST(RightsFile, LineHasTheWrittenFormExactly) {
    TPLXSVCAccess entry("Alpha", RightOf("pat@x", kNow));
    EXPECT_EQ(entry.AccessRecordFile(), "Alpha|0|" + std::string(kPatHex) +
                                            "|4445|4265726C696E|5043204F6E6C79|43414C4C|2|u" +
                                            std::to_string(kNow) + "|||||\r\n");
    // Only the second field changes with the mark: 0 when unmarked, 1 when marked.
    EXPECT_TRUE(TPLXSVCAccess("Alpha", RightOf("pat@x", kNow, true))
                    .AccessRecordFile()
                    .starts_with("Alpha|1|"));
}

TEST(RightsFile, EveryWrittenLineReadsBackTheSameData) {
    for (const bool marked : {false, true}) {
        for (const bool utf8 : {false, true}) {
            SCOPED_TRACE(std::to_string(marked) + std::to_string(utf8));
            TPLXSVCAccess entry("Alpha", RightOf("pat@x", kNow, marked, utf8));
            const std::string& line = entry.AccessRecordFile();
            // Starts true so the check below proves the parser clears it for a clean line.
            bool repaired = true;
            // The parser takes a line without its ending, so the two bytes of CR LF are cut off
            // first.
            EXPECT_EQ(ParseOk(line.substr(0, line.size() - 2), &repaired).acr_Data, entry.Data());
            EXPECT_FALSE(repaired);
        }
    }
}

TEST(RightsFile, ClientRecordsCarryTheMarkAsADigit) {
    TPLXSVCAccess unmarked("Alpha", RightOf("pat@x", kNow));
    // V0 is tagged text; AI holds 1 for an unmarked entry and 0 for a marked one, the reverse of
    // the file's mark digit.
    EXPECT_EQ(unmarked.AccessRecordV0(), "<AI>1</AI><NN>DE</NN><CT>Berlin</CT><BC>PC Only</BC>"
                                         "<ON>CALL</ON><ID>pat@x</ID>\r\n");
    // V1 opens with two digits, 01 unmarked and 10 marked. Each field follows as a one-character
    // tag, a two-digit hex length and the value: 005pat@x is tag 0, length 5, and C0A is tag C
    // with the 10 digits of kNow.
    EXPECT_EQ(unmarked.AccessRecordV1(), "01"
                                         "502DE"
                                         "606Berlin"
                                         "307PC Only"
                                         "204CALL"
                                         "005pat@x"
                                         "C0A" +
                                             std::to_string(kNow) + "\r\n");
    TPLXSVCAccess marked("Alpha", RightOf("pat@x", kNow, true, true));
    EXPECT_TRUE(marked.AccessRecordV0().starts_with("<AI>0</AI>"));
    // The country field, tag 5 with hex length 0B, holds the 11 characters of Deutschland.
    EXPECT_TRUE(marked.AccessRecordV1().starts_with("10"
                                                    "50BDeutschland"));

    // Data with only an e-mail leaves its empty fields out of V1. The zero registration time is
    // still written, as C010: tag C, length 1, value 0.
    TPLXSVCAccessData bare;
    bare.acd_EMailA = "who@x";
    TPLXSVCAccess onlyEMail("Alpha", bare);
    EXPECT_EQ(onlyEMail.AccessRecordV1(), "01"
                                          "005who@x"
                                          "C010"
                                          "\r\n");
}

TEST(RightsFile, MarkFieldRules) {
    // Each case line is network, mark, then the e-mail, so only the mark field varies.
    const std::string tail = "|" + std::string(kPatHex);
    struct Case {
        const char* Name;
        std::string Mark;
        bool Marked;
        bool Repaired;
    };
    // 0, 1 and an empty mark are read as written with no repair; X and abc are both repaired, X to
    // marked and abc to unmarked.
    const Case cases[] = {
        {"0", "0", false, false},
        {"1", "1", true, false},
        {"empty", "", false, false},
        {"X", "X", true, true},
        {"three characters", "abc", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        bool repaired = false;
        const auto record = ParseOk("Alpha|" + c.Mark + tail, &repaired);
        EXPECT_EQ(record.acr_Data.acd_Marked, c.Marked);
        EXPECT_EQ(repaired, c.Repaired);
    }
    // A repaired mark is written back in the normal form, 1.
    TPLXSVCAccess x("Alpha", ParseOk("Alpha|X" + tail).acr_Data);
    EXPECT_TRUE(x.AccessRecordFile().starts_with("Alpha|1|"));
}

TEST(RightsFile, ReaderRules) {
    const std::string e(kPatHex);
    struct Case {
        const char* Name;
        std::string Line;
        bool Loads;
    };
    // A line needs at least network, mark and a non-empty hex e-mail. Odd-length hex in a later
    // field such as the city fails, as do client type 5 and a network name that is not valid
    // UTF-8. A trailing separator after the last field is accepted.
    const Case cases[] = {
        {"name, empty mark and e-mail only", "Alpha||" + e, true},
        {"two fields only", "Alpha|1", false},
        {"empty e-mail", "Alpha|1|", false},
        {"e-mail not hex", "Alpha|1|pat@x", false},
        {"odd hex in city", "Alpha|1|" + e + "||123", false},
        {"client type 5", "Alpha|1|" + e + "|||||5", false},
        {"client type given", "Alpha|1|" + e + "|||||1|u9", true},
        {"network not UTF-8", "\xC0\xAF|1|" + e, false},
        {"trailing separator", "Alpha|1|" + e + "|||||2|u9|||||", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TPLXSVCAccessRecord record;
        std::string reason;
        bool repaired = false;
        EXPECT_EQ(ParseAccessFileLine(c.Line, record, reason, repaired), c.Loads) << reason;
    }
    // The shortest accepted line leaves every other field empty, and the sort key is computed from
    // the e-mail on load.
    const auto bare = ParseOk("Alpha||" + e).acr_Data;
    EXPECT_EQ(bare.acd_EMailA, "pat@x");
    EXPECT_FALSE(bare.acd_Marked);
    EXPECT_EQ(bare.acd_CountryANSI, "");
    EXPECT_EQ(bare.acd_EMailSort, PLXSortKey("pat@x"));
}

// Addresses match exactly, so Pat@X and pat@x are two entries; the repeated add returns false and
// the count stays at 2.
TEST(RightsList, LetterCaseMakesSeparateEntries) {
    TPLXSVCRightsList list("Alpha");
    EXPECT_TRUE(list.RightsAddEmail("Pat@X", nullptr, kNow));
    EXPECT_TRUE(list.RightsAddEmail("pat@x", nullptr, kNow));
    EXPECT_FALSE(list.RightsAddEmail("pat@x", nullptr, kNow));
    EXPECT_EQ(list.Count(), 2);
    EXPECT_TRUE(list.RightsDelEmail("Pat@X"));
    EXPECT_EQ(list.FindEMail("Pat@X"), nullptr);
    EXPECT_NE(list.FindEMail("pat@x"), nullptr);
}

TEST(RightsList, AddingAKnownAddressRefreshesItFromTheOnlineClient) {
    TPLXSVCRightsList list("Alpha");
    // Added without client details, the entry has no callsign.
    EXPECT_TRUE(list.RightsAddEmail("pat@x", nullptr, kNow));
    EXPECT_EQ(list.FindEMail("pat@x")->Data().acd_CallsignOpnameANSI, "");
    const TPLXClientDetails pat = ClientNamed("pat@x", "PAT");
    // Adding a known address with details returns true because it changed the entry; the same
    // details again return false.
    EXPECT_TRUE(list.RightsAddEmail("pat@x", &pat, kNow + 5));
    EXPECT_FALSE(list.RightsAddEmail("pat@x", &pat, kNow + 9));
    EXPECT_EQ(list.FindEMail("pat@x")->Data().acd_CallsignOpnameANSI, "PAT");
    // The refresh keeps the first registration time, kNow, not kNow + 5.
    EXPECT_EQ(list.FindEMail("pat@x")->accRegUnixTime(), kNow);
    TPLXClientDetails moved = pat;
    moved.CountryANSI = "AT";
    // A changed country from the online client updates the entry once; the repeat finds nothing to
    // change.
    EXPECT_TRUE(list.UpdateAccessFromContext(moved));
    EXPECT_FALSE(list.UpdateAccessFromContext(moved));
}

TEST(RightsList, MarkChangesOnlyWhenItDiffers) {
    TPLXSVCRightsList list("Alpha");
    list.RightsAddEmail("pat@x", nullptr, kNow);
    // Returns true only when the stored mark flips; setting it again, or on an unknown address,
    // returns false.
    EXPECT_TRUE(list.RightsSetMarked("pat@x", true));
    EXPECT_FALSE(list.RightsSetMarked("pat@x", true));
    EXPECT_TRUE(list.FindEMail("pat@x")->AccessRecordFile().starts_with("Alpha|1|"));
    EXPECT_TRUE(list.RightsSetMarked("pat@x", false));
    EXPECT_FALSE(list.RightsSetMarked("nobody@x", true));
}

TEST(RightsList, VerdictUnderTheTwoSwitches) {
    TPLXSVCRightsList list("Alpha");
    list.RightsAddEmail("listed@x", nullptr, kNow);
    list.RightsAddEmail("marked@x", nullptr, kNow);
    list.RightsSetMarked("marked@x", true);
    struct Case {
        const char* EMail;
        bool ConnectOnlyListed, TalkOnlyMarked;
        bool Access, Talk;
    };
    // ConnectOnlyListed refuses access to unlisted addresses and TalkOnlyMarked refuses talk to
    // unmarked ones, each leaving the other verdict alone. A stranger under ConnectOnlyListed
    // still gets talk, and a listed but unmarked address under both switches gets access without
    // talk.
    const Case cases[] = {
        {"stranger@x", false, false, true, true}, {"stranger@x", true, false, false, true},
        {"stranger@x", false, true, true, false}, {"listed@x", true, true, true, false},
        {"marked@x", true, true, true, true},     {"listed@x", false, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.EMail) + std::to_string(c.ConnectOnlyListed) +
                     std::to_string(c.TalkOnlyMarked));
        const auto verdict =
            list.GetRights(ClientNamed(c.EMail, "X"), c.ConnectOnlyListed, c.TalkOnlyMarked);
        EXPECT_EQ(verdict.AccessEnabled, c.Access);
        EXPECT_EQ(verdict.TalkEnabled, c.Talk);
        // Listed is true for both entries in the list and false only for the stranger.
        EXPECT_EQ(verdict.Listed, std::string(c.EMail) != "stranger@x");
    }
    // listed@x was added without client details, so the online client's details differ from the
    // stored entry.
    EXPECT_TRUE(list.GetRights(ClientNamed("listed@x", "X"), false, false).Differs);
}

TEST(RightsList, RereadCountsAMarkOnlyDifferenceWithoutTakingIt) {
    TPLXSVCRightsList list("Alpha");
    list.AddRightFromData(RightOf("pat@x", 100));
    TPLXSVCRightsList fresh("Alpha");
    fresh.AddRightFromData(RightOf("pat@x", 100, true));
    // A reread that differs only in the mark returns true but keeps the old unmarked state. Its
    // entries are taken out of fresh, leaving it empty.
    EXPECT_TRUE(list.MergeRightsReread(fresh, true));
    EXPECT_FALSE(list.FindEMail("pat@x")->accMarked());
    EXPECT_EQ(fresh.Count(), 0);

    TPLXSVCRightsList other("Alpha");
    TPLXSVCAccessData changed = RightOf("pat@x", 100, true);
    changed.acd_CountryANSI = "PL";
    other.AddRightFromData(changed);
    other.AddRightFromData(RightOf("new@x", 100));
    // When another field changes too, the new mark comes along, and new@x is added, giving 2
    // entries.
    EXPECT_TRUE(list.MergeRightsReread(other, true));
    EXPECT_TRUE(list.FindEMail("pat@x")->accMarked());
    EXPECT_EQ(list.Count(), 2);

    TPLXSVCRightsList empty("Alpha");
    // With false, an empty reread removes both entries; a second such merge changes nothing and
    // returns false.
    EXPECT_TRUE(list.MergeRightsReread(empty, false));
    EXPECT_EQ(list.Count(), 0);
    EXPECT_FALSE(list.MergeRightsReread(empty, false));
}

TEST(RightsList, ListMessagesInTimeOrder) {
    TPLXSVCRightsList list("Alpha");
    list.RightsAddEmail("late@x", nullptr, 300);
    list.RightsAddEmail("early@x", nullptr, 100);
    // Entries are listed by registration time, so early@x (100) comes before late@x (300) although
    // it was added second.
    const std::string v0 = list.PrepareListOfRightsV0();
    // After a one-byte prefix, the entry count 2 and CR LF come before the records.
    EXPECT_TRUE(v0.starts_with("\x07"
                               "2\r\n<AI>1</AI>"));
    EXPECT_LT(v0.find("early@x"), v0.find("late@x"));
    // The first V1U record is early@x: mark digits 01, then tag 0, length 07 and the e-mail. No
    // other fields follow, since it was added without details.
    EXPECT_TRUE(list.PrepareListOfRightsV1U().starts_with("\x8B"
                                                          "2\r\n01007early@x"));
}

} // namespace
} // namespace plx
