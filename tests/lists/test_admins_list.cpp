// Administrators: file lines, client records, the reader and list operations.
#include "lists/svc_admins_list.h"

#include <gtest/gtest.h>

#include "lists_test_data.h"

namespace plx {
namespace {

using test::ClientNamed;
using test::IdOf;
using test::kNow;

TPLXSVCAdminData AdminData(std::string_view aEMail, std::int64_t aReg, bool aUtf8 = false) {
    TPLXSVCAdmin admin("Alpha", {});
    admin.SetAdminFromContext(true, aReg, ClientNamed(aEMail, "CALL", aUtf8));
    return admin.Data();
}

// The expected line pins the file form field by field: network name, full client ID, the text
// details in their encoded form, the client type, the registration time with its "u" prefix, four
// empty trailing fields and the CRLF ending. Any change to the writer's field order or encoding
// fails here first.
TEST(AdminFile, LineHasTheWrittenFormExactly) {
    TPLXSVCAdmin admin("Alpha", AdminData("adm@x", kNow));
    EXPECT_EQ(admin.RecordForFile(), "Alpha|" + IdOf("adm@x") +
                                         "|4445|4265726C696E|5043204F6E6C79|43414C4C|2|u" +
                                         std::to_string(kNow) + "||||\r\n");
}

TEST(AdminFile, EveryWrittenLineReadsBackTheSameData) {
    // Both an ANSI-only record and one carrying UTF-8 details must survive writing and reading
    // unchanged.
    for (const bool utf8 : {false, true}) {
        SCOPED_TRACE(utf8);
        TPLXSVCAdmin admin("Alpha", AdminData("adm@x", kNow, utf8));
        std::string line = admin.RecordForFile();
        TPLXSVCAdminRecord record;
        std::string reason;
        bool repaired = false;
        // The two characters cut off are the CRLF that RecordForFile appends; the reader is given
        // one line without its terminator.
        ASSERT_TRUE(ParseAdminFileLine(line.substr(0, line.size() - 2), record, reason, repaired))
            << reason;
        // A line the writer produced must load without the reader having to repair anything.
        EXPECT_FALSE(repaired);
        EXPECT_EQ(record.adr_Data, admin.Data());
    }
}

// Clearing the callsign shows how the two network forms treat an empty value: version 0 still
// writes an empty <ON></ON> tag, while version 1 leaves the value out entirely. Version 1 also
// carries the registration time, which version 0 lacks.
TEST(AdminFile, ClientRecordsLeaveEmptyValuesOutOfVersionOne) {
    TPLXSVCAdminData data = AdminData("adm@x", kNow);
    data.add_CallsignOpnameANSI.clear();
    TPLXSVCAdmin admin("Alpha", data);
    const std::string id = IdOf("adm@x");
    EXPECT_EQ(admin.RecordForNetworkV0(), "<NN>DE</NN><CT>Berlin</CT><BC>PC Only</BC><CM>2</CM>"
                                          "<ON></ON><ID>" +
                                              id + "</ID>\r\n");
    EXPECT_EQ(admin.RecordForNetworkV1(), "02"
                                          "502DE"
                                          "606Berlin"
                                          "307PC Only"
                                          "818" +
                                              id + "C0A" + std::to_string(kNow) + "\r\n");
}

// A 200-character callsign is too long for the short length form, so the fragment checks the long
// length form directly followed by all 200 characters.
TEST(AdminFile, LongCallsignUsesTheLongLengthForm) {
    TPLXSVCAdminData data = AdminData("adm@x", kNow);
    data.add_CallsignOpnameANSI = std::string(200, 'K');
    TPLXSVCAdmin admin("Alpha", data);
    EXPECT_NE(admin.RecordForNetworkV1().find("281C8" + std::string(200, 'K')), std::string::npos);
}

// With UTF-8 details present, version 1 opens with a different leading marker and carries the
// UTF-8 country and city instead of the ANSI ones.
TEST(AdminFile, UtfEightRecordUsesTheUtfEightForms) {
    TPLXSVCAdmin admin("Alpha", AdminData("adm@x", kNow, true));
    EXPECT_TRUE(admin.RecordForNetworkV1().starts_with("12"
                                                       "50BDeutschland"
                                                       "608M\xC3\xBCnchen"));
}

// Each case gives a raw line, whether it loads, whether the reader reports a repair and the
// expected UTF-8 flag. Every loaded case, including the 22-character ID, must come out with the
// full ID, so the reader restores the short form.
TEST(AdminFile, ReaderRules) {
    const std::string id = IdOf("adm@x");
    struct Case {
        const char* Name;
        std::string Line;
        bool Loads;
        bool Repaired;
        bool Utf8;
    };
    const Case cases[] = {
        {"eight fields: no UTF-8 part", "Alpha|" + id + "|4445||||2|u5", true, false, false},
        {"UTF-8 part", "Alpha|" + id + "|||||2|u5|4445", true, false, true},
        {"bad UTF-8 clears the part", "Alpha|" + id + "|||||2|u5|FF", true, true, false},
        {"22-character ID", "Alpha|" + id.substr(0, 22) + "|||||2", true, true, false},
        {"invalid ID", "Alpha|" + id.substr(0, 23) + "|||||2", false, false, false},
        {"odd hex", "Alpha|" + id + "|444||||2", false, false, false},
        {"missing client type", "Alpha|" + id + "|||||", false, false, false},
        {"legacy time", "Alpha|" + id + "|||||2|2023-11-14 221320", true, true, false},
        {"fields beyond the 16th ignored", "Alpha|" + id + "|||||2|u5|||||||||x|y", true, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TPLXSVCAdminRecord record;
        std::string reason;
        bool repaired = false;
        EXPECT_EQ(ParseAdminFileLine(c.Line, record, reason, repaired), c.Loads) << reason;
        // A rejected line's record is not checked; on a mismatch the reader's reason is streamed
        // with the failure.
        if (!c.Loads)
            continue;
        EXPECT_EQ(repaired, c.Repaired) << reason;
        EXPECT_EQ(record.adr_Data.add_UTF8, c.Utf8);
        EXPECT_EQ(record.adr_Data.add_AdmHashA, id);
    }
}

TEST(AdminList, ReAddingAnUnchangedAdministratorChangesNothing) {
    TPLXSVCAdminList list("Alpha");
    TPLXClientDetails adm = ClientNamed("adm@x", "ADM");
    // A repeated add with identical details returns false and keeps the existing entry.
    // FindAdminForClient reports through differs whether the stored details still match the
    // client's.
    EXPECT_TRUE(list.AddAdminFromClient(adm, kNow));
    EXPECT_FALSE(list.AddAdminFromClient(adm, kNow + 10));
    bool differs = true;
    EXPECT_TRUE(list.FindAdminForClient(adm, differs));
    EXPECT_FALSE(differs);

    adm.BandChannelANSI = "70cm";
    EXPECT_TRUE(list.FindAdminForClient(adm, differs));
    EXPECT_TRUE(differs);
    // After the band changes, the add returns true and updates the details, but the registration
    // time stays at the first add (kNow), not kNow + 20.
    EXPECT_TRUE(list.AddAdminFromClient(adm, kNow + 20));
    EXPECT_EQ(list.Find(adm.CliHashA)->Data().add_BandChannelANSI, "70cm");
    EXPECT_EQ(list.Find(adm.CliHashA)->admRegUnixTime(), kNow);
    EXPECT_TRUE(list.RemoveAdmin(adm.CliHashA));
    // The second removal returns false because the entry is already gone.
    EXPECT_FALSE(list.RemoveAdmin(adm.CliHashA));
}

TEST(AdminList, AnOfflineAdministratorIsAddedById) {
    TPLXSVCAdminList list("Alpha");
    // Adding by ID returns false whenever the ID is already present, whether it came from an
    // earlier ID add or from a client. In the client case the record with its callsign is left
    // untouched.
    EXPECT_TRUE(list.AddAdminForId(IdOf("far@x"), kNow));
    EXPECT_EQ(list.Find(IdOf("far@x"))->admRegUnixTime(), kNow);
    EXPECT_FALSE(list.AddAdminForId(IdOf("far@x"), kNow + 1));
    list.AddAdminFromClient(ClientNamed("near@x", "NEAR"), kNow);
    EXPECT_FALSE(list.AddAdminForId(IdOf("near@x"), kNow + 1));
    EXPECT_EQ(list.Find(IdOf("near@x"))->Data().add_CallsignOpnameANSI, "NEAR");
}

TEST(AdminList, ListMessagesAndFileLinesFollowTheRegistrationTime) {
    TPLXSVCAdminList list("Alpha");
    // The entries are added in reverse order of registration time, yet messages and file lines
    // both come out earliest first. A repeated add with equal data returns false.
    list.AddAdminFromData(AdminData("late@x", 300));
    list.AddAdminFromData(AdminData("early@x", 100));
    EXPECT_FALSE(list.AddAdminFromData(AdminData("late@x", 300)));
    const TPLXSVCAdmin early("Alpha", AdminData("early@x", 100));
    const TPLXSVCAdmin late("Alpha", AdminData("late@x", 300));
    // Each message is a leading byte and the count 2 with CRLF, followed by the records in order;
    // the leading byte differs between the two versions.
    EXPECT_EQ(list.PrepareListV0(), "\x06"
                                    "2\r\n" +
                                        early.RecordForNetworkV0() + late.RecordForNetworkV0());
    EXPECT_EQ(list.PrepareListV1(), "\x88"
                                    "2\r\n" +
                                        early.RecordForNetworkV1() + late.RecordForNetworkV1());
    EXPECT_EQ(test::LinesOf(list), early.RecordForFile() + late.RecordForFile());
}

TEST(AdminList, RereadReportsWhoMustLogInAgain) {
    TPLXSVCAdminList list("Alpha");
    list.AddAdminFromData(AdminData("stays@x", 100));
    list.AddAdminFromData(AdminData("goes@x", 100));
    TPLXSVCAdminList fresh("Alpha");
    TPLXSVCAdminData moved = AdminData("stays@x", 100);
    moved.add_CityCityPartANSI = "Bonn";
    fresh.AddAdminFromData(moved);
    fresh.AddAdminFromData(AdminData("comes@x", 100));
    // The fresh list's IDs missing from the old list land in Added, and the old list's IDs missing
    // from the fresh one land in Removed. stays@x is in both, so it appears in neither, but it
    // takes the fresh details ("Bonn").
    const auto result = list.MergeAdminsReread(fresh, true);
    EXPECT_TRUE(result.Changed);
    EXPECT_EQ(result.Added, std::vector<std::string>{IdOf("comes@x")});
    EXPECT_EQ(result.Removed, std::vector<std::string>{IdOf("goes@x")});
    EXPECT_EQ(list.Find(IdOf("stays@x"))->Data().add_CityCityPartANSI, "Bonn");
}

TEST(AdminGrouping, StartUpRepairDropsUnknownNetworksAndDuplicates) {
    const std::string a = IdOf("a@x");
    auto read = ParseAdminsText("Alpha|" + a +
                                    "|||||2|u100\r\n"
                                    "Nowhere|" +
                                    a +
                                    "|||||2|u100\r\n"
                                    "Alpha|" +
                                    a + "|4445||||2|u50\r\n",
                                "/d/admins.dat");
    auto lists = GroupAdminRecords(read, test::TwoNetworks());
    EXPECT_TRUE(read.Changed);
    ASSERT_EQ(lists[0]->Count(), 1);
    EXPECT_EQ(lists[0]->Find(a)->Data().add_CountryANSI, "");
    ASSERT_EQ(read.Issues.size(), 2u);
    EXPECT_EQ(read.Issues[0].Line, 2);
    EXPECT_EQ(read.Issues[1].Line, 3);
}

} // namespace
} // namespace plx
