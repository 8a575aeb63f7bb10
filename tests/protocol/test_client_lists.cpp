// Client-list records, list messages, in-place patches and the difference
// walk.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "protocol/client_lists.h"

namespace plx {
namespace {

using namespace std::string_literals;

// --- records ------------------------------------------------------------

struct TRecordCase {
    // Each case holds the flags and the expected records: version 0, version 1 with the ASCII
    // status and version 1 with the UTF-8 status.
    const char* name;
    std::uint32_t flags;
    std::string v0;
    std::string v1a;
    std::string v1u;
};

// A version 1 record is two hex status digits followed by fields, each a one-digit tag, a hex
// length and the text: "604Bonn" is tag 6, length 4, "Bonn". The ASCII status drops bit 0x80,
// which the UTF-8 status keeps (0x9E gives "1E" and "9E"), and bits above the low byte never
// appear.
TEST(ClientListRecords, VersionZeroAndOneBytes) {
    const std::vector<TRecordCase> cases = {
        {"available PC user", 0x20,
         "<S>0</S><M>0</M><NN>DE</NN><CT>Bonn</CT><BC>PC Only</BC><CL>2</CL>"
         "<ON>DL1AB Otto</ON><ID>ID24</ID><DS>hi</DS>\r\n",
         "20502DE604Bonn307PC Only20ADL1AB Otto804ID24402hi\r\n",
         "20502DE604Bonn307PC Only20ADL1AB Otto804ID24402hi\r\n"},
        {"absent, listen only, muted gateway, UTF-8", 0x80 | 0x10 | 0x8 | 0x4 | 0x2,
         "<S>7</S><M>1</M><NN>DE</NN><CT>Bonn</CT><BC>PC Only</BC><CL>1</CL>"
         "<ON>DL1AB Otto</ON><ID>ID24</ID><DS>hi</DS>\r\n",
         "1E502DE604Bonn307PC Only20ADL1AB Otto804ID24402hi\r\n",
         "9E502DE604Bonn307PC Only20ADL1AB Otto804ID24402hi\r\n"},
        {"high bits never reach the status byte", 0x40000000 | 0x1000 | 0x3,
         "<S>3</S><M>0</M><NN>DE</NN><CT>Bonn</CT><BC>PC Only</BC><CL>0</CL>"
         "<ON>DL1AB Otto</ON><ID>ID24</ID><DS>hi</DS>\r\n",
         "03502DE604Bonn307PC Only20ADL1AB Otto804ID24402hi\r\n",
         "03502DE604Bonn307PC Only20ADL1AB Otto804ID24402hi\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TPLXClientListFields f;
        f.clf_Flags = c.flags;
        f.clf_Country = "DE";
        f.clf_City = "Bonn";
        f.clf_BandChannel = "PC Only";
        f.clf_CallsignOpname = "DL1AB Otto";
        f.clf_ClientId = "ID24";
        f.clf_Description = "hi";
        const std::string v0 = PLXClientListItemV0(f);
        EXPECT_EQ(v0, c.v0);
        // The status and mute characters sit at fixed offsets in a version 0 record, which is what
        // lets them be patched in place.
        EXPECT_EQ(v0[kPLXItemV0StatusOffset], PLXClientListStatusCharV0(c.flags));
        EXPECT_EQ(v0[kPLXItemV0MuteOffset], PLXClientListMuteCharV0(c.flags));
        EXPECT_EQ(PLXClientListItemV1(PLXClientListStatusV1A(c.flags), f), c.v1a);
        EXPECT_EQ(PLXClientListItemV1(PLXClientListStatusV1U(c.flags), f), c.v1u);
    }
}

// A length up to 127 is two hex digits. A longer one starts with 0x80 plus the number of bytes
// that follow, so 300 = 0x012C is written "82012C" and 200 is written "81C8".
TEST(ClientListRecords, LongFieldsTakeMultiByteLengths) {
    const std::string big(300, 'x');
    const std::string mid(200, 'y');
    TPLXClientListFields f;
    f.clf_Description = big;
    f.clf_City = mid;
    const std::string v1 = PLXClientListItemV1(0, f);
    EXPECT_NE(v1.find("482012C" + big), std::string::npos);
    EXPECT_NE(v1.find("681C8" + mid), std::string::npos);
    EXPECT_EQ(PLXHexLengthField(std::string(127, 'z')).substr(0, 2), "7F");
    EXPECT_EQ(PLXHexLengthField(std::string(128, 'z')).substr(0, 4), "8180");
    // PLXHexNum writes two uppercase hex digits.
    EXPECT_EQ(PLXHexNum(5), "05");
    EXPECT_EQ(PLXHexNum(31), "1F");
}

TEST(ClientListRecords, PatchesInPlaceAndRefusesOutsideTheList) {
    TPLXClientListFields f;
    f.clf_ClientId = "ID";
    const std::string rec0 = PLXClientListItemV0(f);
    const std::string rec1 = PLXClientListItemV1(0, f);
    FastStringA list0;
    PLXStartFullList(list0, kPLXListTypeV0, 2);
    // off0 is where the record starts, just after the list header.
    const int off0 = list0.fs_Len;
    list0.Append(rec0);
    // Flags 0x0D rewrite the record's status to 6 and its mute to 1 in place.
    ASSERT_TRUE(PLXPatchClientListStatusV0(list0, off0, 0x8 | 0x4 | 0x1));
    EXPECT_EQ(list0.View().substr(off0, 12), "<S>6</S><M>1");
    // Five bytes before the end leave no room for the fields, so the patch is refused, as is a
    // negative offset.
    EXPECT_FALSE(PLXPatchClientListStatusV0(list0, list0.fs_Len - 5, 0));
    EXPECT_FALSE(PLXPatchClientListStatusV0(list0, -1, 0));

    FastStringA list1;
    PLXStartFullList(list1, kPLXListTypeV1Full, 1);
    const int off1 = list1.fs_Len;
    list1.Append(rec1);
    ASSERT_TRUE(PLXPatchClientListStatusV1(list1, off1, 0x9E));
    EXPECT_EQ(list1.View().substr(off1, 2), "9E");
    // The version 1 status needs two bytes, and one byte before the end leaves room for only one.
    EXPECT_FALSE(PLXPatchClientListStatusV1(list1, list1.fs_Len - 1, 0));
}

// A full list starts with byte 0x83, a two-byte speaker index (high byte first, zero until set),
// then the decimal count and CRLF. An index of 0x0102 becomes the bytes 01 02.
TEST(ClientListMessages, HeadersSpeakerIndexAndCount) {
    FastStringA list;
    PLXStartFullList(list, kPLXListTypeV1Full, 12);
    EXPECT_EQ(list.View(), "\x83\x00\x00"s
                           "12\r\n");
    PLXSetListSpeakerIndex(list, 0x0102);
    EXPECT_EQ(list.View(), "\x83\x01\x02"s
                           "12\r\n");
    EXPECT_EQ(PLXCountListCommand(7), "\x82"s
                                      "7\r\n");
    FastStringA shortList;
    // An empty list has no header to patch, so its length stays 0.
    PLXSetListSpeakerIndex(shortList, 5); // nothing to patch, nothing breaks
    EXPECT_EQ(shortList.fs_Len, 0);
}

TEST(ClientListMessages, ChannelHeaderAndLine) {
    // Each header field carries a two-digit length: "03Net".
    EXPECT_EQ(PLXChannelListHeader("Net", "UTF-8", "HASH"), "03Net05UTF-804HASH\r\n");
    TPLXChannelListMember m;
    m.clm_Privilege = 1;
    m.clm_PeerName = "1.2.3.4:5";
    m.clm_EMail = "a@b";
    m.clm_HasAnswer = {false, true, false};
    m.clm_Answer = {"ignored", "OK", ""};
    m.clm_AnswExtFlags = 515;
    // The three answers come out as "00", "02OK" and "00". An answer whose clm_HasAnswer entry is
    // false is written empty, whatever its text, and the extension flags follow in decimal.
    EXPECT_EQ(PLXChannelListLine(m), "1091.2.3.4:503a@b030002OK00515\r\n");
}

// --- difference walk -------------------------------------------------------

struct TItem {
    std::string Name;
    std::uint16_t Index = 0;
    std::uint32_t Flags = 0;
    // Record is "0A" followed by the name, so an entry for A ends "0AA\r\n".
    std::string Record() const { return "0A" + Name + "\r\n"; }
};

// These are the callbacks the walk calls on members; Now is the current order.
struct TOps {
    std::vector<TItem*> Now;
    std::vector<std::string> DroppedNames;
    std::uint16_t Index(TItem* m) { return m->Index; }
    std::uint32_t Flags(TItem* m) { return m->Flags; }
    void ClearChanges(TItem* m) { m->Flags &= ~(clf_RecordChanged | clf_StatusChanged); }
    // The returned view points into f_Scratch and so is only valid until the next Record call.
    std::string_view Record(TItem* m) {
        f_Scratch = m->Record();
        return f_Scratch;
    }
    void Dropped(TItem* m) { DroppedNames.push_back(m->Name); }
    int NewCount() { return static_cast<int>(Now.size()); }
    TItem* NewAt(int i) { return Now[static_cast<std::size_t>(i)]; }

private:
    std::string f_Scratch;
};

struct TDiffCase {
    const char* name;
    std::string before;                  // names in the order last sent
    std::string after;                   // names in the order now
    std::map<char, std::uint32_t> flags; // change bits per name
    std::vector<std::string> entries;    // expected entries
    std::string dropped;                 // names dropped, in order
};

// The difference header is byte 0x84, the speaker index high byte then low byte, a six-digit count
// and CRLF. Header(2, 3) gives "\x84\x00\x03000002\r\n".
std::string Header(int n, std::uint16_t speaker = 0) {
    char count[8];
    std::snprintf(count, sizeof count, "%06d", n);
    return "\x84"s + static_cast<char>(speaker >> 8) + static_cast<char>(speaker & 0xFF) + count +
           "\r\n";
}

// An entry is a four-digit position and an operation. '+' adds with the record, '-n' removes n
// members, '=' carries a changed record, and '*' carries only the record's first two characters.
// Positions count in the list as already edited: ABC to BD removes A at 0, then C at 1 (B is now
// at 0), then adds D at 1.
TEST(ClientListDiff, WalkOnTrickyOrders) {
    const std::uint32_t R = clf_RecordChanged;
    const std::uint32_t S = clf_StatusChanged;
    const std::vector<TDiffCase> cases = {
        {"first list: all added", "", "AB", {}, {"0000+0AA\r\n", "0001+0AB\r\n"}, ""},
        {"empty change", "AB", "AB", {}, {}, ""},
        {"three adjacent removals make one run", "ABCDE", "AE", {}, {"0001-3\r\n"}, "BCD"},
        {"insert between two", "AC", "ABC", {}, {"0001+0AB\r\n"}, ""},
        {"status change only", "AB", "AB", {{'B', S}}, {"0001*0A\r\n"}, ""},
        {"record change wins over status", "AB", "AB", {{'A', R | S}}, {"0000=0AA\r\n"}, ""},
        {"first and last removed, one added",
         "ABC",
         "BD",
         {},
         {"0000-1\r\n", "0001-1\r\n", "0001+0AD\r\n"},
         "AC"},
        {"replaced in the middle", "ABC", "AXC", {}, {"0001-1\r\n", "0001+0AX\r\n"}, "B"},
        {"two joins around an old one", "A", "BAC", {}, {"0000+0AB\r\n", "0002+0AC\r\n"}, ""},
        {"everybody leaves", "AB", "", {}, {"0000-2\r\n"}, "AB"},
        {"removal run ends at a changed member",
         "ABCD",
         "AD",
         {{'D', S}},
         {"0001-2\r\n", "0001*0A\r\n"},
         "BC"},
        {"order changed: removed and added again",
         "AB",
         "BA",
         {},
         {"0000-1\r\n", "0001+0AA\r\n"},
         "A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<char, TItem> items;
        for (char n : c.before + c.after) {
            items[n].Name = std::string(1, n);
        }
        // bias holds the order last sent, with indices numbered from 1. Members that appear only
        // in the new order keep index 0.
        TPLXObjectList<TItem> bias;
        for (std::size_t p = 0; p < c.before.size(); ++p) {
            TItem& it = items[c.before[p]];
            it.Index = static_cast<std::uint16_t>(p + 1);
            bias.Add(&it);
        }
        for (const auto& [n, f] : c.flags) {
            items[n].Flags = f;
        }
        TOps ops;
        for (char n : c.after) {
            ops.Now.push_back(&items[n]);
        }
        FastStringA list;
        // Speaker 0x0003 appears as bytes 00 03 in the header.
        const TPLXDiffCounts counts = PLXDiffClientsList(bias, ops, list, 0x0003);

        std::string expected = Header(static_cast<int>(c.entries.size()), 3);
        for (const auto& e : c.entries) {
            expected += e;
        }
        EXPECT_EQ(list.View(), expected);
        EXPECT_EQ(counts.Entries() > 0, !c.entries.empty());
        std::string order;
        // The walk rewrites bias into the current order.
        for (int p = 0; p < bias.Count(); ++p) {
            order += bias.GetObject(p)->Name;
        }
        EXPECT_EQ(order, c.after) << "the sent order becomes the order now";
        std::string dropped;
        for (const auto& d : ops.DroppedNames) {
            dropped += d;
        }
        EXPECT_EQ(dropped, c.dropped);
        // The walk clears the change bits of every current member through ClearChanges.
        for (char n : c.after) {
            EXPECT_EQ(items[n].Flags & (R | S), 0u) << n;
        }
    }
}

// A has a status change, B is removed, C has a record change and D (index 0) is new, so each count
// is 1.
TEST(ClientListDiff, CountsSeparateTheKindsOfChange) {
    TItem a{"A", 1, clf_StatusChanged}, b{"B", 2, 0}, c{"C", 3, clf_RecordChanged}, d{"D", 0, 0};
    TPLXObjectList<TItem> bias;
    bias.Add(&a);
    bias.Add(&b);
    bias.Add(&c);
    TOps ops;
    ops.Now = {&a, &c, &d};
    FastStringA list;
    const TPLXDiffCounts counts = PLXDiffClientsList(bias, ops, list, 0);
    EXPECT_EQ(counts.dc_Added, 1);
    EXPECT_EQ(counts.dc_Removed, 1);
    EXPECT_EQ(counts.dc_Changed, 1);
    EXPECT_EQ(counts.dc_StatusChanged, 1);
}

} // namespace
} // namespace plx
