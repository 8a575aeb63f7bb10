// Mutes and blocks: file lines, client records, the reader's rules, matching,
// removal rules, expiry and rereads.
#include "lists/svc_muteblock_list.h"

#include <gtest/gtest.h>

#include "lists_test_data.h"

namespace plx {
namespace {

using test::AdminNamed;
using test::ClientNamed;
using test::IdOf;
using test::kNow;
using test::MuteOf;

// Parses one line that must load; otherwise the test fails with the line and the reason. The
// repaired flag is passed back only when a pointer is given, and the expired flag is dropped.
TPLXSVCMuteBlockRecord ParseOk(std::string_view aLine, std::int64_t aNow = kNow,
                               bool* rRepaired = nullptr) {
    TPLXSVCMuteBlockRecord record;
    std::string reason;
    bool repaired = false;
    bool expired = false;
    EXPECT_TRUE(ParseMuteBlockFileLine(aLine, aNow, record, reason, repaired, expired))
        << aLine << ": " << reason;
    if (rRepaired != nullptr)
        *rRepaired = repaired;
    return record;
}

TEST(MuteBlockFile, LineHasTheWrittenFormExactly) {
    // The written line has 17 bar-separated fields in this order: network, ID, the five ANSI texts
    // as hex, client type, registration as u plus Unix seconds, the five UTF-8 texts as hex,
    // privilege, administrator ID and duration. The release time is registration plus duration,
    // here kNow + 600.
    TPLXSVCMuteBlockData data = MuteOf("pat@x", kNow, 600);
    TPLXSVCMuteBlock entry("Alpha", data);
    const std::string id = IdOf("pat@x");
    EXPECT_EQ(entry.RecordForFile(),
              "Alpha|" + id + "|41444D|4445|4265726C696E|5043204F6E6C79|43414C4C|2|u" +
                  std::to_string(kNow) + "|41444DC3A9|||||1|" + IdOf("admin@x") + "|600\r\n");
    EXPECT_EQ(entry.ReleaseTime(), std::to_string(kNow + 600));
    EXPECT_EQ(entry.Data().mbd_ReleaseUnixTime, kNow + 600);
}

TEST(MuteBlockFile, PermanentEntryLeavesTimeFieldsEmpty) {
    // Registration 0 and no duration leave the registration and duration fields empty. With the
    // administrator ID cleared, the line ends in three empty fields after the privilege.
    TPLXSVCMuteBlockData data = MuteOf("pat@x", 0);
    data.mbd_ByAdminId.clear();
    TPLXSVCMuteBlock entry("Alpha", data);
    EXPECT_TRUE(entry.RecordForFile().ends_with("|2||41444DC3A9|||||1||\r\n"))
        << entry.RecordForFile();
    // A permanent entry gives an empty release time string rather than 0.
    EXPECT_EQ(entry.ReleaseTime(), "");
}

struct RoundTripCase {
    const char* Name;
    TPLXSVCMuteBlockData Data;
};

TEST(MuteBlockFile, EveryWrittenLineReadsBackTheSameData) {
    // Without an administrator and with privilege 3, the line must still read back to the same
    // values.
    TPLXSVCMuteBlockData noAdmin = MuteOf("c@x", kNow);
    noAdmin.mbd_ByAdminId.clear();
    noAdmin.mbd_ByAdminNameUTF8.clear();
    noAdmin.mbd_ByAdminPrivlege = 3;
    // Every text is written as hex, so a bar inside the band text does not split the field.
    TPLXSVCMuteBlockData gateway = MuteOf("d@x", kNow - 5);
    gateway.mbd_ClientType = 1;
    gateway.mbd_BandChannelANSI = "2m|FM";
    const RoundTripCase cases[] = {
        {"ansi permanent", MuteOf("a@x", kNow)},
        {"utf8 temporary", MuteOf("b@x", kNow, 3600, true)},
        {"no administrator", noAdmin},
        {"gateway with a bar in its band", gateway},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TPLXSVCMuteBlock entry("Alpha", c.Data);
        // It is preset to true, so the false expected below must come from the reader.
        bool repaired = true;
        std::string line = entry.RecordForFile();
        // The CRLF is cut off because the line reader takes a line without its ending.
        line.resize(line.size() - 2);
        const TPLXSVCMuteBlockRecord record = ParseOk(line, kNow, &repaired);
        EXPECT_FALSE(repaired);
        EXPECT_EQ(record.mbr_NetworkNameUTF8, "Alpha");
        EXPECT_EQ(record.mbr_Data, entry.Data());
    }
}

TEST(MuteBlockFile, ClientRecordsHaveBothListForms) {
    TPLXSVCMuteBlock ansi("Alpha", MuteOf("pat@x", kNow, 600));
    const std::string id = IdOf("pat@x");
    const std::string release = std::to_string(kNow + 600);
    // V0 is a tagged form carrying the ANSI texts, the ID and the release time.
    EXPECT_EQ(ansi.RecordForClientV0(), "<AI>ADM</AI><NN>DE</NN><CT>Berlin</CT><BC>PC Only</BC>"
                                        "<CM>2</CM><ON>CALL</ON><ID>" +
                                            id + "</ID><RT>" + release + "</RT>\r\n");
    // V1 starts with a two-character head whose first character is 0 for an ANSI entry. Each field
    // is then one tag character, a two-hex-digit length and the text. For example, 903ADM is tag 9
    // with 3 characters, and 818 prefixes the 24-character ID. The registration time is under C
    // and the release time under B.
    EXPECT_EQ(ansi.RecordForClientV1(), "02"
                                        "903ADM"
                                        "502DE"
                                        "606Berlin"
                                        "307PC Only"
                                        "204CALL"
                                        "818" +
                                            id + "C0A" + std::to_string(kNow) + "B0A" + release +
                                            "\r\n");

    TPLXSVCMuteBlock utf8("Alpha", MuteOf("pat@x", kNow, 0, true));
    // For a UTF-8 entry the head starts with 1, and the administrator's UTF-8 name is added under
    // A. The country, city and callsign fields carry the UTF-8 forms, whose lengths count bytes;
    // A05 covers the five bytes of ADM plus é.
    EXPECT_EQ(utf8.RecordForClientV1(), "12"
                                        "903ADM"
                                        "A05ADM\xC3\xA9"
                                        "50BDeutschland"
                                        "608M\xC3\xBCnchen"
                                        "307PC Only"
                                        "207CALL \xC3\x9C"
                                        "818" +
                                            id + "C0A" + std::to_string(kNow) + "\r\n");
    // A permanent entry has no release time, so V0 has no RT tag and V1 no B field.
    EXPECT_EQ(utf8.RecordForClientV0().find("<RT>"), std::string::npos);
}

TEST(MuteBlockFile, EmptyFieldsStillAppearInVersionOneRecords) {
    // Only the ID is set; every other field keeps its default value.
    TPLXSVCMuteBlockData data;
    data.mbd_EMailHashA = IdOf("e@x");
    TPLXSVCMuteBlock entry("Alpha", data);
    // Empty texts still appear, with length 00. A registration time of 0 is written as the single
    // digit 0 under C01.
    EXPECT_EQ(entry.RecordForClientV1(), "02"
                                         "900"
                                         "500"
                                         "600"
                                         "300"
                                         "200"
                                         "818" +
                                             IdOf("e@x") +
                                             "C010"
                                             "\r\n");
}

TEST(MuteBlockFile, ReaderRulesOfSingleLines) {
    const std::string id = IdOf("pat@x");
    // body is the ID without its last two characters, which the reader checks and can restore.
    const std::string body = id.substr(0, 22);
    struct Case {
        const char* Name;
        std::string Line;
        bool Loads;
        bool Repaired;
    };
    // A 22-character ID, or one padded with ==, is completed and marked repaired, but wrong check
    // characters refuse the line. Hex fields refuse odd or non-hex digits, yet accept lower case
    // and blanks between digits unrepaired. Client type 3 or a missing type refuses the line.
    // Every malformed registration text still loads, marked repaired, and fields after the 17th
    // are ignored.
    const Case cases[] = {
        {"22-character ID is repaired", "Alpha|" + body + "||||||2", true, true},
        {"unchecked base64 ID is repaired", "Alpha|" + body + "==||||||2", true, true},
        {"wrong check characters", "Alpha|" + body + "AA||||||2", false, false},
        {"odd hex digits in country", "Alpha|" + id + "||444||||2", false, false},
        {"non-hex in callsign", "Alpha|" + id + "|||||XY|2", false, false},
        {"client type 3", "Alpha|" + id + "||||||3", false, false},
        {"client type missing", "Alpha|" + id, false, false},
        {"privilege 7 loads as 1", "Alpha|" + id + "||||||2|u5||||||7", true, true},
        {"network name missing", "|" + id + "||||||2", false, false},
        {"network name not UTF-8", "Al\xFFpha|" + id + "||||||2", false, false},
        {"lower-case hex and blanks between digits", "Alpha|" + id + "|4 1|6d||||2", true, false},
        {"u registration time", "Alpha|" + id + "||||||2|U17", true, false},
        {"registration time not a number", "Alpha|" + id + "||||||2|u17x", true, true},
        {"registration time 0", "Alpha|" + id + "||||||2|u0", true, true},
        {"legacy 17-character time", "Alpha|" + id + "||||||2|20231114221320000", true, true},
        {"other registration text", "Alpha|" + id + "||||||2|yesterday", true, true},
        {"fields after the 17th ignored", "Alpha|" + id + "||||||2|u5||||||1|||x|y", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TPLXSVCMuteBlockRecord record;
        std::string reason;
        bool repaired = false;
        bool expired = false;
        EXPECT_EQ(ParseMuteBlockFileLine(c.Line, kNow, record, reason, repaired, expired), c.Loads)
            << reason;
        if (c.Loads) {
            EXPECT_EQ(repaired, c.Repaired) << reason;
            // Every loaded case, including the repaired ones, ends up with the full 24-character
            // ID.
            EXPECT_EQ(record.mbr_Data.mbd_EMailHashA, id);
        }
    }
}

TEST(MuteBlockFile, FieldValuesOfTheReaderRules) {
    const std::string id = IdOf("pat@x");
    EXPECT_EQ(ParseOk("Alpha|" + id + "||||||2|u5||||||7").mbr_Data.mbd_ByAdminPrivlege, 1);
    // The blank between the hex digits 4 and 1 is skipped, giving A.
    EXPECT_EQ(ParseOk("Alpha|" + id + "|4 1|||||2").mbr_Data.mbd_ByAdminNameANSI, "A");
    // A registration of u0 loads as 0, although the line counts as repaired.
    EXPECT_EQ(ParseOk("Alpha|" + id + "||||||2|u0").mbr_Data.mbd_RegUnixTime, 0);
    EXPECT_GT(ParseOk("Alpha|" + id + "||||||2|20231114221320000").mbr_Data.mbd_RegUnixTime,
              1699000000);
    // A duration without a registration time is permanent.
    const auto noReg = ParseOk("Alpha|" + id + "||||||2|||||||1||300").mbr_Data;
    EXPECT_EQ(noReg.mbd_Time, 0);
    EXPECT_EQ(noReg.mbd_ReleaseUnixTime, 0);
    // An administrator ID that cannot be repaired is emptied; a 22-character
    // one is completed.
    const std::string adminBody = IdOf("admin@x").substr(0, 22);
    EXPECT_EQ(ParseOk("Alpha|" + id + "||||||2|u5||||||1|" + adminBody).mbr_Data.mbd_ByAdminId,
              IdOf("admin@x"));
    // An administrator ID that cannot be repaired only empties that field; the line still loads.
    EXPECT_EQ(ParseOk("Alpha|" + id + "||||||2|u5||||||1|short").mbr_Data.mbd_ByAdminId, "");
}

// A duration longer than its field holds keeps the entry temporary for the
// longest time the field holds (reported as a repair), never permanent; the
// line written of it reads back the same without a report.
TEST(MuteBlockFile, ADurationTooLongForItsFieldIsTheLongestTemporaryOne) {
    // The line is cut after the duration's separator, so each case appends only its duration text.
    // With registration 1700000000 and duration 600, the release time is 1700000600.
    const std::string line = "Alpha|" + IdOf("pat@x") + "||||||2|u1700000000||||||1||";
    struct Case {
        const char* Time;
        std::int32_t Seconds;
        bool Repaired;
    };
    const Case cases[] = {
        {"2147483647", 2147483647, false},
        {"2147483648", 2147483647, true},
        {"99999999999", 2147483647, true},
        {"600", 600, false},
        {"x", 0, true},
        {"-99999999999", 0, true},
    };
    // Any value above 2147483647 is clamped to it and repaired. A non-number or negative value
    // becomes 0, permanent, also repaired.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Time);
        bool repaired = false;
        const TPLXSVCMuteBlockData data = ParseOk(line + c.Time, kNow, &repaired).mbr_Data;
        EXPECT_EQ(data.mbd_Time, c.Seconds);
        EXPECT_EQ(repaired, c.Repaired);
        EXPECT_EQ(data.mbd_ReleaseUnixTime,
                  c.Seconds > 0 ? std::int64_t{1700000000} + c.Seconds : 0);
        // Rewriting the clamped data and reading it again gives the same data with no repair, so
        // the stored value is already in range.
        const std::string written = TPLXSVCMuteBlock("Alpha", data).RecordForFile();
        bool again = false;
        EXPECT_EQ(ParseOk(written.substr(0, written.size() - 2), kNow, &again).mbr_Data, data);
        EXPECT_FALSE(again);
    }
}

TEST(MuteBlockFile, BadUtf8DetailsEmptyAllFiveUtf8Fields) {
    const std::string id = IdOf("pat@x");
    bool repaired = false;
    // The five UTF-8 fields here are 41, FF, 4142 and two empty ones. The invalid FF in the
    // country field empties all five, turns mbd_UTF8 off and sets repaired.
    const auto bad = ParseOk("Alpha|" + id + "||||||2|u5|41|FF|4142||", kNow, &repaired);
    EXPECT_TRUE(repaired);
    EXPECT_FALSE(bad.mbr_Data.mbd_UTF8);
    EXPECT_EQ(bad.mbr_Data.mbd_ByAdminNameUTF8, "");
    EXPECT_EQ(bad.mbr_Data.mbd_CityCityPartUTF8, "");

    // An invalid administrator UTF-8 name empties only that field. mbd_UTF8 stays on and the
    // country A is kept.
    const auto badAdmin = ParseOk("Alpha|" + id + "||||||2|u5|FF|41||||", kNow, &repaired);
    EXPECT_TRUE(badAdmin.mbr_Data.mbd_UTF8);
    EXPECT_EQ(badAdmin.mbr_Data.mbd_ByAdminNameUTF8, "");
    EXPECT_EQ(badAdmin.mbr_Data.mbd_CountryUTF8, "A");
}

TEST(MuteBlockFile, TemporaryEntryExpiresAfterItsReleaseTime) {
    // The release time is 1700000000 + 600. At exactly that second the entry still loads; one
    // second later it is refused with expired set.
    const std::string line = "Alpha|" + IdOf("pat@x") + "||||||2|u1700000000||||||1||600";
    TPLXSVCMuteBlockRecord record;
    std::string reason;
    bool repaired = false, expired = false;
    EXPECT_TRUE(ParseMuteBlockFileLine(line, 1700000600, record, reason, repaired, expired));
    EXPECT_FALSE(expired);
    EXPECT_FALSE(ParseMuteBlockFileLine(line, 1700000601, record, reason, repaired, expired));
    EXPECT_TRUE(expired);
}

TEST(MuteBlockFile, WholeFileReadsWithBomCommentsAndBareLineFeeds) {
    const std::string a = IdOf("a@x"), b = IdOf("b@x");
    // The UTF-8 BOM, # comments (indented ones too), blank lines, LF-only endings and blanks
    // before the network name are all accepted without any change.
    const std::string text = "\xEF\xBB\xBF# header\r\n\r\n   # indented comment\n"
                             "Alpha|" +
                             a +
                             "||||||2|u10\r\n"
                             "\t Beta|" +
                             b + "||||||1|u20\n";
    auto read = ParseMutesBlocksText(text, "/d/mutes.dat", kNow);
    EXPECT_FALSE(read.Changed);
    EXPECT_TRUE(read.Issues.empty());
    ASSERT_EQ(read.Records.size(), 2u);
    EXPECT_EQ(read.Records[0].rec_Line, 4);
    EXPECT_EQ(read.Records[1].mbr_NetworkNameUTF8, "Beta");
    EXPECT_EQ(read.Records[1].rec_Line, 5);
}

TEST(MuteBlockFile, FileRoundTripsThroughTheNetworksLists) {
    // Within Alpha the registrations kNow - 100 and kNow - 50 are already in time order, so the
    // lists write the same text back.
    const std::string text =
        TPLXSVCMuteBlock("Alpha", MuteOf("a@x", kNow - 100)).RecordForFile() +
        TPLXSVCMuteBlock("Alpha", MuteOf("b@x", kNow - 50, 900, true)).RecordForFile() +
        TPLXSVCMuteBlock("Beta", MuteOf("c@x", kNow - 70)).RecordForFile();
    auto read = ParseMutesBlocksText(text, "/d/mutes.dat", kNow);
    // The result holds one list per known network, in the order of TwoNetworks.
    auto lists = GroupMuteBlockRecords(read, test::TwoNetworks(), TPLXMuteBlockKind::mbk_Mutes);
    EXPECT_FALSE(read.Changed);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(test::LinesOf(*lists[0]) + test::LinesOf(*lists[1]), text);
}

TEST(MuteBlockGrouping, LaterRegistrationWinsAndUnknownNetworksAreDropped) {
    const std::string a = IdOf("a@x");
    // The same ID appears four times in Alpha, with registrations 100, 200, 150 and 200. Only a
    // strictly later registration replaces an entry, so the second line (name 2) wins over the
    // equal 200 on the fourth. Gamma is unknown.
    const std::string text = "Alpha|" + a +
                             "|31|||||2|u100\r\n"
                             "Alpha|" +
                             a +
                             "|32|||||2|u200\r\n"
                             "Alpha|" +
                             a +
                             "|33|||||2|u150\r\n"
                             "Alpha|" +
                             a +
                             "|34|||||2|u200\r\n"
                             "Gamma|" +
                             a + "||||||2|u100\r\n";
    auto read = ParseMutesBlocksText(text, "/d/mutes.dat", kNow);
    EXPECT_FALSE(read.Changed);
    auto lists = GroupMuteBlockRecords(read, test::TwoNetworks(), TPLXMuteBlockKind::mbk_Mutes);
    // Duplicates and unknown networks are judged only during grouping, which then marks the file
    // for rewriting.
    EXPECT_TRUE(read.Changed);
    ASSERT_EQ(lists[0]->Count(), 1);
    EXPECT_EQ(lists[0]->Find(a)->Data().mbd_ByAdminNameANSI, "2");
    EXPECT_EQ(lists[1]->Count(), 0);
    ASSERT_EQ(read.Issues.size(), 4u);
    EXPECT_EQ(read.Issues[3].LogText(), "/d/mutes.dat: line 5: unknown network \"Gamma\" dropped");
    EXPECT_EQ(read.Issues[0].Line, 2);
}

TEST(MuteBlockGrouping, NetworkNamesAreFoundByTheGivenLookUp) {
    TPLXKnownNetworks networks = test::TwoNetworks();
    // The look-up returns the network's index or -1, here matching without regard to case.
    networks.Find = [](std::string_view aName) { return PLXUpperAscii(aName) == "BETA" ? 1 : -1; };
    auto read = ParseMutesBlocksText("beta|" + IdOf("a@x") + "||||||2\r\n", "/m", kNow);
    auto lists = GroupMuteBlockRecords(read, networks, TPLXMuteBlockKind::mbk_Blocks);
    ASSERT_EQ(lists[1]->Count(), 1);
    // The stored entry takes the network's own spelling, Beta, not the lower-case text from the
    // file.
    EXPECT_TRUE(test::LinesOf(*lists[1]).starts_with("Beta|"));
    // The Blocks kind selects the blocks code byte for the list message.
    EXPECT_EQ(lists[1]->PrepareListV0().front(), kPLXListBlocksV0);
}

// --- list operations ------------------------------------------------------

TEST(MuteBlockList, ClientMatchingTellsWhenDetailsDiffer) {
    // Entries are matched by the client's ID. The differs flag reports whether the stored texts no
    // longer equal the client's current details.
    TPLXSVCMuteBlockList list("Alpha", TPLXMuteBlockKind::mbk_Mutes);
    TPLXClientDetails pat = ClientNamed("pat@x", "PAT");
    EXPECT_TRUE(list.AddMuteBlockFromClient(pat, AdminNamed("admin@x"), 0, kNow, {}));
    bool differs = true;
    EXPECT_TRUE(list.FindMuteBlockForClient(pat, differs));
    EXPECT_FALSE(differs);
    EXPECT_FALSE(list.FindMuteBlockForClient(ClientNamed("other@x", "PAT"), differs));

    TPLXClientDetails moved = pat;
    moved.CityCityPartANSI = "Hamburg";
    EXPECT_TRUE(list.FindMuteBlockForClient(moved, differs));
    EXPECT_TRUE(differs);
    // Re-adding refreshes the details and keeps who made it and when.
    EXPECT_TRUE(list.AddMuteBlockFromClient(moved, AdminNamed("other-admin@x"), 60, kNow + 9, {}));
    const auto& data = list.Find(pat.CliHashA)->Data();
    EXPECT_EQ(data.mbd_CityCityPartANSI, "Hamburg");
    EXPECT_EQ(data.mbd_ByAdminId, IdOf("admin@x"));
    EXPECT_EQ(data.mbd_RegUnixTime, kNow);
    EXPECT_EQ(data.mbd_Time, 0);
    // With nothing to refresh, adding the same details again returns false.
    EXPECT_FALSE(list.AddMuteBlockFromClient(moved, AdminNamed("admin@x"), 0, kNow, {}));
}

TEST(MuteBlockList, AnOfflineClientIsMutedByIdWithoutTouchingAnExistingEntry) {
    TPLXSVCMuteBlockList list("Alpha", TPLXMuteBlockKind::mbk_Mutes);
    const std::string pat = IdOf("pat@x");
    // An entry added only by ID has empty texts but still records the administrator and the
    // release time, kNow + 300.
    EXPECT_TRUE(list.AddMuteBlockForId(pat, AdminNamed("admin@x"), 300, kNow, {}));
    const auto& data = list.Find(pat)->Data();
    EXPECT_EQ(data.mbd_CallsignOpnameANSI, "");
    EXPECT_EQ(data.mbd_ByAdminId, IdOf("admin@x"));
    EXPECT_EQ(data.mbd_ReleaseUnixTime, kNow + 300);

    list.AddMuteBlockFromClient(ClientNamed("known@x", "KNOWN"), AdminNamed("admin@x"), 0, kNow,
                                {});
    // An existing entry is left completely untouched and the call returns false, so the details
    // already known survive.
    EXPECT_FALSE(list.AddMuteBlockForId(IdOf("known@x"), AdminNamed("other@x"), 60, kNow + 5, {}));
    EXPECT_EQ(list.Find(IdOf("known@x"))->Data().mbd_CallsignOpnameANSI, "KNOWN");
}

TEST(MuteBlockList, DurationsNeedTheTemporaryRule) {
    TPLXSVCMuteBlockList list("Alpha", TPLXMuteBlockKind::mbk_Mutes);
    // With Temporary off, the 60-second duration is dropped and the entry is permanent. Default
    // rules keep durations.
    TPLXMuteBlockRules noTemporary;
    noTemporary.Temporary = false;
    list.AddMuteBlockFromClient(ClientNamed("a@x", "A"), AdminNamed("admin@x"), 60, kNow, {});
    list.AddMuteBlockFromClient(ClientNamed("b@x", "B"), AdminNamed("admin@x"), 60, kNow,
                                noTemporary);
    EXPECT_TRUE(list.Find(IdOf("a@x"))->IsTemporary());
    EXPECT_EQ(list.Find(IdOf("a@x"))->Data().mbd_ReleaseUnixTime, kNow + 60);
    EXPECT_FALSE(list.Find(IdOf("b@x"))->IsTemporary());
}

// EntryLevel is the privilege of the entry's author, and RemoverLevel that of the one removing it;
// a higher number means more rights.
struct RemoveCase {
    const char* Name;
    TPLXMuteBlockRules Rules;
    std::uint8_t EntryLevel;
    bool SameAuthor;
    std::uint8_t RemoverLevel;
    bool Removed;
};

TEST(MuteBlockList, RemovalFollowsTheLevelAndExactRules) {
    // Under the level rule, a remover needs at least the author's level. Under the exact rule, the
    // remover must be the author. With both rules, a higher level suffices, an equal level also
    // needs authorship, and a lower level always fails.
    const TPLXMuteBlockRules none{true, false, false}, level{true, true, false},
        exact{true, false, true}, both{true, true, true};
    const RemoveCase cases[] = {
        {"no rules: anyone", none, 3, false, 1, true},
        {"level: lower remover refused", level, 2, true, 1, false},
        {"level: equal remover", level, 2, false, 2, true},
        {"level: higher remover", level, 1, false, 3, true},
        {"exact: other author refused", exact, 1, false, 3, false},
        {"exact: same author", exact, 1, true, 1, true},
        {"both: higher level overrides exact", both, 1, false, 2, true},
        {"both: equal level needs the author", both, 2, false, 2, false},
        {"both: equal level, same author", both, 2, true, 2, true},
        {"both: lower level refused even as author", both, 3, true, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TPLXSVCMuteBlockList list("Alpha", TPLXMuteBlockKind::mbk_Blocks);
        TPLXClientDetails pat = ClientNamed("pat@x", "PAT");
        // The entry is permanent, so only the rules decide whether removal succeeds.
        list.AddMuteBlockFromClient(pat, AdminNamed("author@x", c.EntryLevel), 0, kNow, c.Rules);
        const auto remover = AdminNamed(c.SameAuthor ? "author@x" : "someone@x", c.RemoverLevel);
        EXPECT_EQ(list.RemoveMuteBlock(pat.CliHashA, remover, c.Rules), c.Removed);
        EXPECT_EQ(list.Count(), c.Removed ? 0 : 1);
    }
}

TEST(MuteBlockList, ExpiryRemovesOnlyTemporaryEntriesThatAreOver) {
    TPLXSVCMuteBlockList list("Alpha", TPLXMuteBlockKind::mbk_Mutes);
    // Release times: over at kNow - 900, edge at kNow, later at kNow + 90; perm has none.
    list.AddMuteBlockFromData(MuteOf("perm@x", kNow - 1000));
    list.AddMuteBlockFromData(MuteOf("over@x", kNow - 1000, 100));
    list.AddMuteBlockFromData(MuteOf("edge@x", kNow - 100, 100));
    list.AddMuteBlockFromData(MuteOf("later@x", kNow - 10, 100));
    // Only an entry whose release time is already past is freed, so edge, due exactly at kNow,
    // survives this call. The IDs of freed entries are returned.
    EXPECT_EQ(list.ReleaseExpiredMuteBlocks(kNow), std::vector<std::string>{IdOf("over@x")});
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.ReleaseExpiredMuteBlocks(kNow + 1), std::vector<std::string>{IdOf("edge@x")});
    EXPECT_EQ(list.ReleaseExpiredMuteBlocks(kNow + 100000),
              std::vector<std::string>{IdOf("later@x")});
    // The permanent entry outlives every call.
    EXPECT_NE(list.Find(IdOf("perm@x")), nullptr);
}

TEST(MuteBlockList, FromDataOnlyALaterRegistrationReplaces) {
    TPLXSVCMuteBlockList list("Alpha", TPLXMuteBlockKind::mbk_Mutes);
    EXPECT_TRUE(list.AddMuteBlockFromData(MuteOf("a@x", 100)));
    EXPECT_TRUE(list.AddMuteBlockFromData(MuteOf("b@x", 200)));
    // The same registration time does not replace the entry, even with a different duration.
    EXPECT_FALSE(list.AddMuteBlockFromData(MuteOf("a@x", 100, 60)));
    EXPECT_TRUE(list.AddMuteBlockFromData(MuteOf("a@x", 300, 60)));
    // The list order follows the registration time.
    EXPECT_EQ(list.ByTime(0)->Key(), IdOf("b@x"));
    EXPECT_EQ(list.ByTime(1)->Key(), IdOf("a@x"));
}

TEST(MuteBlockList, ListMessagesCountRecordsInTimeOrder) {
    TPLXSVCMuteBlockList list("Alpha", TPLXMuteBlockKind::mbk_Mutes);
    TPLXSVCMuteBlockData late = MuteOf("late@x", 200), early = MuteOf("early@x", 100);
    list.AddMuteBlockFromData(late);
    list.AddMuteBlockFromData(early);
    // A list message is a code byte, the count on a CRLF line, then the records in registration
    // order. early is first although it was added second.
    EXPECT_EQ(list.PrepareListV0(), "\x09"
                                    "2\r\n" +
                                        TPLXSVCMuteBlock("Alpha", early).RecordForClientV0() +
                                        TPLXSVCMuteBlock("Alpha", late).RecordForClientV0());
    EXPECT_EQ(list.PrepareListV1(), "\x87"
                                    "2\r\n" +
                                        TPLXSVCMuteBlock("Alpha", early).RecordForClientV1() +
                                        TPLXSVCMuteBlock("Alpha", late).RecordForClientV1());
    TPLXSVCMuteBlockList blocks("Alpha", TPLXMuteBlockKind::mbk_Blocks);
    // The blocks kind uses other code bytes, and an empty list still sends a count of 0.
    EXPECT_EQ(blocks.PrepareListV0(), "\x08"
                                      "0\r\n");
    EXPECT_EQ(blocks.PrepareListV1(), "\x86"
                                      "0\r\n");
}

TEST(MuteBlockList, RereadReportsWhomToMuteAndUnmute) {
    TPLXSVCMuteBlockList list("Alpha", TPLXMuteBlockKind::mbk_Mutes);
    list.AddMuteBlockFromData(MuteOf("stays@x", 100));
    list.AddMuteBlockFromData(MuteOf("goes@x", 100));
    TPLXSVCMuteBlockList fresh("Alpha", TPLXMuteBlockKind::mbk_Mutes);
    TPLXSVCMuteBlockData changed = MuteOf("stays@x", 100);
    changed.mbd_CountryANSI = "FR";
    fresh.AddMuteBlockFromData(changed);
    fresh.AddMuteBlockFromData(MuteOf("comes@x", 150));

    // The reread list is taken over and emptied. IDs found only in it are reported as added and
    // IDs missing from it as removed. With false, the details of existing entries are kept, so
    // stays keeps DE.
    const auto result = list.MergeMuteBlocksReread(fresh, false);
    EXPECT_TRUE(result.Changed);
    EXPECT_EQ(result.Added, std::vector<std::string>{IdOf("comes@x")});
    EXPECT_EQ(result.Removed, std::vector<std::string>{IdOf("goes@x")});
    EXPECT_EQ(fresh.Count(), 0);
    EXPECT_EQ(list.Find(IdOf("stays@x"))->Data().mbd_CountryANSI, "DE");

    TPLXSVCMuteBlockList again("Alpha", TPLXMuteBlockKind::mbk_Mutes);
    again.AddMuteBlockFromData(changed);
    again.AddMuteBlockFromData(MuteOf("comes@x", 150));
    // With true, changed details are adopted, and that alone sets Changed; comes is already
    // present, so nothing is added.
    const auto compared = list.MergeMuteBlocksReread(again, true);
    EXPECT_TRUE(compared.Changed);
    EXPECT_TRUE(compared.Added.empty());
    EXPECT_EQ(list.Find(IdOf("stays@x"))->Data().mbd_CountryANSI, "FR");

    TPLXSVCMuteBlockList same("Alpha", TPLXMuteBlockKind::mbk_Mutes);
    same.AddMuteBlockFromData(changed);
    same.AddMuteBlockFromData(MuteOf("comes@x", 150));
    // When the reread content matches entry for entry, nothing is reported as changed.
    EXPECT_FALSE(list.MergeMuteBlocksReread(same, true).Changed);
}

} // namespace
} // namespace plx
