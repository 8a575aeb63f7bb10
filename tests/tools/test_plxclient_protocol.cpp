// The client tool's protocol pieces: tagged elements, the login line, the handshake answer, the
// server stream and the member list.
#include <gtest/gtest.h>

#include "pcl_answer.h"
#include "pcl_charset.h"
#include "pcl_connect_string.h"
#include "pcl_member_list.h"
#include "pcl_stream_decoder.h"
#include "pcl_wire.h"

namespace plx {
namespace {

// Two bytes, high then low, form the stream's 16-bit index: Idx(1, 0) decodes to 256 and Idx(0, 2)
// to 2.
std::string Idx(int aHi, int aLo) {
    return std::string{static_cast<char>(aHi), static_cast<char>(aLo)};
}

// A version-1 record: status, callsign, ID, city; CR LF.
std::string RecV1(const std::string& aStatus, const std::string& aCall, const std::string& aId) {
    // Each field is a one-character code followed by its value in PLXHexLengthField form; in the
    // tests below code 2 carries the callsign and code 4 the description. The status comes first,
    // with no framing.
    return aStatus + "5" + PLXHexLengthField("Land") + "6" + PLXHexLengthField("Town") + "3" +
           PLXHexLengthField("PC Only") + "2" + PLXHexLengthField(aCall) + "8" +
           PLXHexLengthField(aId) + "4" + PLXHexLengthField("") + "\r\n";
}

TEST(PlxClientWire, TaggedElementsParse) {
    // Values may contain '<', and elements may be separated by blanks and tabs. An element with an
    // empty value is present, unlike a missing one.
    const auto e = PLXParseTagged("<A>x<y</A> \t<BB></BB>");
    ASSERT_TRUE(e);
    ASSERT_EQ(e->size(), 2u);
    EXPECT_EQ(PLXTaggedValue(*e, "A"), "x<y");
    EXPECT_EQ(PLXTaggedValue(*e, "BB"), "");
    EXPECT_FALSE(PLXTaggedValue(*e, "C"));
    // Refused inputs: text before the first tag, an unclosed element, a space in the tag name, and
    // an empty tag name.
    for (const char* bad : {"x<A>1</A>", "<A>1", "<A B>1</A B>", "<>1</>"}) {
        EXPECT_FALSE(PLXParseTagged(bad)) << bad;
    }
}

TEST(PlxClientConnectString, CarriesFieldsFlagsAndUtf8Part) {
    TPLXClientCharset cs;
    ASSERT_TRUE(cs.Open("WINDOWS-1252"));
    TPLXClientLogin login;
    login.EMail = "a@b.c";
    login.Password = "pw";
    login.Callsign = "N0CALL J\xC3\xBCrgen";
    login.City = "Town";
    login.Network = "Test";
    login.Country.clear(); // left to the server's default country
    login.ListFormat = fplf_DIFF;
    const std::string line = PLXBuildConnectString(login, cs);
    ASSERT_EQ(line.substr(0, 3), "CT:");
    ASSERT_EQ(line.back(), '\n');
    // Dropping the 3-byte CT: prefix and the final LF leaves only the tagged elements.
    const auto e = PLXParseTagged(line.substr(3, line.size() - 4));
    ASSERT_TRUE(e);
    EXPECT_EQ(PLXTaggedValue(*e, "VX"), "2014004");
    // ON carries the callsign converted to the network charset, so the UTF-8 pair \xC3\xBC becomes
    // the single byte \xFC.
    EXPECT_EQ(PLXTaggedValue(*e, "ON"), "N0CALL J\xFCrgen"); // network charset
    EXPECT_EQ(PLXTaggedValue(*e, "BC"), "PC Only");
    EXPECT_EQ(PLXTaggedValue(*e, "CEF"), "11");
    // U8TF keeps the values in UTF-8, each preceded by a two-hex-digit byte length, such as 0E for
    // the 14 bytes of the callsign.
    EXPECT_EQ(PLXTaggedValue(*e, "U8TF"),
              "2005a@b.c102pw20EN0CALL J\xC3\xBCrgen307PC Only604Town704Test");
    EXPECT_FALSE(PLXTaggedValue(*e, "NN"));
}

TEST(PlxClientConnectString, TypeDigitAndFlags) {
    // Matching is exact: PC Only and an empty type give '2', Crosslink gives '0', and the
    // lower-case "pc only" falls to '1'.
    EXPECT_EQ(PLXClientTypeDigit("PC Only"), '2');
    EXPECT_EQ(PLXClientTypeDigit(""), '2');
    EXPECT_EQ(PLXClientTypeDigit("Crosslink"), '0');
    EXPECT_EQ(PLXClientTypeDigit("pc only"), '1');
    TPLXClientLogin login;
    login.Utf8 = false;
    // With Utf8 off and the other options at their defaults, no flag is requested. Turning on the
    // five options below gives 0x896.
    EXPECT_EQ(PLXRequestedExtFlags(login), 0u);
    login.SoundAck = login.ShortFrames = login.SpeakerInfo = login.CacheList = true;
    login.ListFormat = fplf_COUNT;
    EXPECT_EQ(PLXRequestedExtFlags(login), 0x2u | 0x4 | 0x10 | 0x80 | 0x800);
}

TEST(PlxClientCharset, UnrepresentableCharactersKeepTheCount) {
    TPLXClientCharset cs;
    ASSERT_TRUE(cs.Open("WINDOWS-1252"));
    // The euro sign maps to 0x80 in WINDOWS-1252. The CJK character has no mapping and becomes one
    // '?', so there is one output byte per input character.
    EXPECT_EQ(cs.FromUtf8("a\xE2\x82\xAC\xE4\xB8\xAD"
                          "b"),
              "a\x80?b");
    EXPECT_EQ(cs.ToUtf8("\xFC"), "\xC3\xBC");
}

TEST(PlxClientAnswer, ReadsTwoLinesAndLeavesTheRest) {
    const std::string bytes =
        "2014004\r\n<MT></MT><SV>2014004</SV><AL>OK</AL><ID>ABC</ID><NT>Test</NT>"
        "<EM>S</EM><UT>5</UT><AVR>v6584-Win32</AVR>\r\n\x05";
    TPLXHandshakeAnswer a;
    std::size_t consumed = 0;
    std::string error;
    // Every prefix up to the final CR, still lacking the last LF, must ask for more rather than
    // fail or complete early.
    for (std::size_t cut = 0; cut < bytes.size() - 1; ++cut) {
        EXPECT_EQ(PLXReadHandshakeAnswer(bytes.substr(0, cut), a, consumed, error),
                  TPLXAnswerRead::ar_NeedMore)
            << cut;
    }
    // The whole answer is consumed except the trailing 0x05, which belongs to the server stream
    // that follows.
    ASSERT_EQ(PLXReadHandshakeAnswer(bytes, a, consumed, error), TPLXAnswerRead::ar_Complete);
    EXPECT_EQ(consumed, bytes.size() - 1);
    EXPECT_EQ(a.Verdict, plv_Accepted);
    EXPECT_EQ(a.ClientId, "ABC");
    EXPECT_EQ(a.Network, "Test");
    EXPECT_EQ(a.VersionLine, "2014004");
}

TEST(PlxClientAnswer, VerdictWordsAndBadAnswers) {
    // Access words are case-sensitive: "ok" and the empty word both give plv_Unknown.
    const std::pair<const char*, TPLXLoginVerdict> words[] = {
        {"OK", plv_Accepted},    {"ADMIN", plv_Accepted}, {"NETOWNER", plv_Accepted},
        {"OWNER", plv_Accepted}, {"WRONG", plv_Wrong},    {"BLOCK", plv_Block},
        {"DUPL", plv_Dupl},      {"ERROR", plv_Error},    {"ok", plv_Unknown},
        {"", plv_Unknown}};
    for (const auto& [word, verdict] : words) {
        EXPECT_EQ(PLXVerdictOfAccessWord(word), verdict) << word;
    }
    TPLXHandshakeAnswer a;
    std::size_t consumed = 0;
    std::string error;
    // An HTTP status line in place of the version line, an unclosed AL element, and 9000 bytes
    // without a line end each make the answer bad rather than incomplete.
    EXPECT_EQ(PLXReadHandshakeAnswer("HTTP/1.1 400\r\n<AL>OK</AL>\r\n", a, consumed, error),
              TPLXAnswerRead::ar_Bad);
    EXPECT_EQ(PLXReadHandshakeAnswer("1\r\n<AL>OK\r\n", a, consumed, error),
              TPLXAnswerRead::ar_Bad);
    EXPECT_EQ(PLXReadHandshakeAnswer(std::string(9000, '1'), a, consumed, error),
              TPLXAnswerRead::ar_Bad);
}

// Decodes all of aBytes fed in one piece and byte by byte; both must agree.
std::vector<TPLXServerMessage> DecodeAll(const std::string& aBytes) {
    std::vector<TPLXServerMessage> whole;
    std::vector<TPLXServerMessage> split;
    TPLXServerStreamDecoder a;
    TPLXServerStreamDecoder b;
    TPLXServerMessage m;
    std::string error;
    // Decoder a gets every byte at once; decoder b gets one byte at a time, with a Next loop after
    // each. Together they check that no message depends on how the bytes arrive.
    a.Feed(aBytes);
    while (a.Next(m, error) == TPLXDecodeResult::dr_Message) {
        whole.push_back(m);
    }
    for (const char ch : aBytes) {
        b.Feed(std::string(1, ch));
        while (b.Next(m, error) == TPLXDecodeResult::dr_Message) {
            split.push_back(m);
        }
    }
    // Only the message counts of the two runs are compared. The messages returned come from the
    // whole feed, and a must have nothing left pending.
    EXPECT_EQ(whole.size(), split.size());
    EXPECT_EQ(a.Pending(), 0u) << error;
    return whole;
}

TEST(PlxClientStream, DecodesEveryMessageType) {
    // One message of each known type in a row, including a 325-byte long frame and a 65-byte short
    // one, so the order of the types array is the order of the bytes.
    const std::string frame(325, '\x11');
    std::string s;
    s += std::string(1, '\0');
    s += "\x01" + Idx(0, 2);
    s += "\x02" + Idx(0, 1) + frame;
    s += "\x81" + Idx(1, 0) + std::string(65, 'x');
    s += "\x03" + Idx(0, 0) + "1\r\n" +
         "<S>5</S><M>1</M><NN>L</NN><CT>C</CT><BC>PC Only</BC><CL>2</CL><ON>Al</ON><ID>I1</ID>"
         "<DS></DS>\r\n";
    s += "\x83" + Idx(0, 0) + "2\r\n" + RecV1("A2", "Bo", "I2") + RecV1("20", "Cy", "I3");
    // The difference list gives a count of 2, then entries 0000-1 and 0001*81. These decode to a
    // '-' with count 1 and a '*' with status 0x81.
    s += "\x84" + Idx(0, 0) + "000002\r\n" + "0000-1\r\n" + "0001*81\r\n";
    s += "\x82"
         "7\r\n";
    s += "\x04"
         "3\r\nI2\r\nhello\r\nA\r\n";
    s += "\x85"
         "3\r\nI3\r\nhi\r\nP\r\n";
    s += "\x05"
         "2\r\nTest\r\nNet01\r\n";
    // 0x89 has no body, so the next byte starts a new message.
    s += "\x89";
    s += "\x8E" + RecV1("20", "Sp", "I4");
    // The cache number 1F is hexadecimal and is read as 0x1F.
    s += "\x91"
         "1F" +
         RecV1("20", "Ca", "I5");
    s += "\x92"
         "1F\r\n";
    s += "\x90<AL>OK</AL><NT>Other</NT>\r\n";
    const auto msgs = DecodeAll(s);
    const TPLXServerMessageType types[] = {
        smt_KeepAlive,   smt_TalkApproval, smt_SoundLong,    smt_SoundShort,
        smt_ListV0,      smt_ListV1,       smt_ListDiff,     smt_MemberCount,
        smt_TextV0,      smt_TextV1,       smt_Networks,     smt_KeepAliveExt,
        smt_SpeakerInfo, smt_CacheSet,     smt_CacheSpeaker, smt_NetChange};
    ASSERT_EQ(msgs.size(), std::size(types));
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        EXPECT_EQ(msgs[i].Type, types[i]) << i;
    }
    EXPECT_EQ(msgs[1].Index, 2);
    EXPECT_EQ(msgs[2].Index, 1);
    EXPECT_EQ(msgs[2].Audio, frame);
    EXPECT_EQ(msgs[3].Index, 256);
    EXPECT_EQ(msgs[4].Members.at(0).Status, cms_ListenOnly | cms_Muted | 0x20u);
    EXPECT_EQ(msgs[5].Members.at(1).Callsign, "Cy");
    ASSERT_EQ(msgs[6].Diff.size(), 2u);
    EXPECT_EQ(msgs[6].Diff[0].Op, '-');
    EXPECT_EQ(msgs[6].Diff[0].Count, 1u);
    EXPECT_EQ(msgs[6].Diff[1].Status, 0x81u);
    EXPECT_EQ(msgs[7].Number, 7u);
    EXPECT_EQ(msgs[8].Text, "hello");
    // The two text forms differ in their last line: A gives a public message and P a private one.
    EXPECT_FALSE(msgs[8].Private);
    EXPECT_TRUE(msgs[9].Private);
    EXPECT_EQ(msgs[10].Names, (std::vector<std::string>{"Test", "Net01"}));
    EXPECT_EQ(msgs[13].Number, 0x1Fu);
    EXPECT_EQ(PLXTaggedValue(msgs[15].Elements, "NT"), "Other");
}

TEST(PlxClientStream, ValuesWithLineEndsAndModerationListsKeepTheStreamInStep) {
    // A description holding line ends and field-like bytes is one value; a
    // moderation list, not read by this client, is skipped whole.
    const std::string awkward = "a\r\nb\n2\r\n";
    // The description is read by its hex length, so its CR LF, bare LF and digit-like bytes stay
    // inside the value instead of ending the record.
    const std::string record = std::string("20") + "2" + PLXHexLengthField("Dee") + "8" +
                               PLXHexLengthField("I9") + "4" + PLXHexLengthField(awkward) + "\r\n";
    std::string s = "\x83" + Idx(0, 0) + "1\r\n" + record;
    // Type 0x09 with a count of 2 and two lines is skipped as a whole and reported as smt_Unknown
    // with its type byte.
    s += "\x09"
         "2\r\nm1\r\nm2\r\n";
    s += "\x8F" + record;
    // The closing keep-alive decodes as smt_KeepAlive only if everything before it was consumed
    // exactly.
    s += std::string(1, '\0');
    const auto msgs = DecodeAll(s);
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[0].Type, smt_ListV1);
    ASSERT_EQ(msgs[0].Members.size(), 1u);
    EXPECT_EQ(msgs[0].Members[0].Description, awkward);
    EXPECT_EQ(msgs[1].Type, smt_Unknown);
    EXPECT_EQ(msgs[1].TypeByte, 0x09);
    EXPECT_EQ(msgs[2].Type, smt_MessengerInfo);
    EXPECT_EQ(msgs[2].Members.at(0).Callsign, "Dee");
    EXPECT_EQ(msgs[3].Type, smt_KeepAlive);
}

TEST(PlxClientStream, UnknownTypeIsSkippedAndBadInputStops) {
    // 0x7F is unknown and has no body here, so after it the NUL is read as a keep-alive, which
    // makes two messages.
    const auto msgs = DecodeAll(std::string("\x7F\x00", 2));
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].Type, smt_Unknown);
    EXPECT_EQ(msgs[0].TypeByte, 0x7F);

    const std::string bad[] = {
        "\x03" + Idx(0, 0) + "4294967295\r\n", // huge count
        "\x03" + Idx(0, 0) + "99999999999999\r\n",
        "\x83" + Idx(0, 0) + "1\r\nZZ",          // status not hexadecimal
        "\x83" + Idx(0, 0) + "1\r\n205FF",       // impossible field length prefix
        "\x84" + Idx(0, 0) + "000001\r\n0000?x", // unknown operation
        "\x04"
        "9\r\n", // unknown text form
        "\x92"
        "01xx", // no line end
    };
    // Each bad input gets a new decoder. The error must carry a message and must stick: a second
    // Next returns dr_Error again.
    for (const auto& b : bad) {
        TPLXServerStreamDecoder d;
        d.Feed(b);
        TPLXServerMessage m;
        std::string error;
        EXPECT_EQ(d.Next(m, error), TPLXDecodeResult::dr_Error) << PLXHexBytes(b);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(d.Next(m, error), TPLXDecodeResult::dr_Error);
    }
}

TEST(PlxClientStream, TruncatedMessageWaitsAndEndlessOneFails) {
    TPLXServerStreamDecoder d;
    d.Feed("\x02" + Idx(0, 1) + std::string(100, 'a'));
    TPLXServerMessage m;
    std::string error;
    // An incomplete long frame consumes nothing: Pending is 1 type byte + 2 index bytes + 100
    // audio bytes = 103.
    EXPECT_EQ(d.Next(m, error), TPLXDecodeResult::dr_NeedMore);
    EXPECT_EQ(d.Pending(), 103u);

    TPLXServerStreamDecoder endless;
    // A networks list of one name whose line never ends. Fed 1 MiB at a time, the decoder must
    // give up with dr_Error within six chunks instead of buffering without end.
    endless.Feed(std::string("\x05") + "1\r\n");
    const std::string chunk(1 << 20, 'n');
    TPLXDecodeResult r = TPLXDecodeResult::dr_NeedMore;
    for (int i = 0; i < 6 && r == TPLXDecodeResult::dr_NeedMore; ++i) {
        endless.Feed(chunk);
        r = endless.Next(m, error);
    }
    EXPECT_EQ(r, TPLXDecodeResult::dr_Error);
}

// A member whose callsign is C followed by its ID, with status 0x20 unless another is given.
TPLXClientMember Member(const std::string& aId, std::uint32_t aStatus = 0x20) {
    TPLXClientMember m;
    m.Id = aId;
    m.Callsign = "C" + aId;
    m.Status = aStatus;
    return m;
}

TEST(PlxClientMemberList, FullListsReportJoinsLeavesAndChanges) {
    TPLXClientMemberList list;
    // Two members put into an empty list produce two changes.
    EXPECT_EQ(list.ApplyFull({Member("a"), Member("b")}).size(), 2u);
    TPLXClientMember b2 = Member("b", 0x28);
    const auto changes = list.ApplyFull({b2, Member("c")});
    // The changes come in this order: b's status going from 0x20 to 0x28, then c joining, then a
    // leaving.
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].Kind, mck_Status);
    EXPECT_EQ(changes[0].OldStatus, 0x20u);
    EXPECT_EQ(changes[1].Kind, mck_Joined);
    EXPECT_EQ(changes[2].Kind, mck_Left);
    EXPECT_EQ(changes[2].Member.Id, "a");
    // AtIndex counts from 1 in list order, so 2 is c, and both 0 and 3 give nullptr.
    EXPECT_EQ(list.AtIndex(2)->Id, "c");
    EXPECT_EQ(list.AtIndex(0), nullptr);
    EXPECT_EQ(list.AtIndex(3), nullptr);
}

TEST(PlxClientMemberList, DifferencesApplyInOrder) {
    TPLXClientMemberList list;
    list.ApplyFull({Member("a"), Member("b"), Member("c"), Member("d")});
    // Diff positions count from 0, and each entry works on the list left by the one before.
    // Starting from a b c d, the first entry drops b and c (from position 1, two members), x is
    // inserted at 1, a gets status 0x21, and the record at 2 replaces d, leaving a x d.
    TPLXListDiffEntry removeRun{'-', 1, 2, 0, {}};
    TPLXListDiffEntry add{'+', 1, 0, 0, Member("x")};
    TPLXListDiffEntry status{'*', 0, 0, 0x21, {}};
    TPLXClientMember renamed = Member("d");
    renamed.City = "New";
    TPLXListDiffEntry record{'=', 2, 0, 0, renamed};
    std::vector<TPLXMemberChange> changes;
    std::string error;
    ASSERT_TRUE(list.ApplyDiff({removeRun, add, status, record}, changes, error)) << error;
    ASSERT_EQ(list.Members().size(), 3u);
    EXPECT_EQ(list.Members()[0].Status, 0x21u);
    EXPECT_EQ(list.Members()[1].Id, "x");
    EXPECT_EQ(list.Members()[2].City, "New");
    EXPECT_EQ(changes.size(), 5u); // status a, join x, record d, left b and c

    // Each bad diff must be refused with the list still three long. The bad diffs are a removal
    // running past the end, an insertion at 9, a status change at 3, and a removal of 0 members.
    const std::vector<TPLXListDiffEntry> bad[] = {{{'-', 2, 5, 0, {}}},
                                                  {{'+', 9, 0, 0, Member("y")}},
                                                  {{'*', 3, 0, 0, {}}},
                                                  {{'-', 0, 0, 0, {}}}};
    for (const auto& entries : bad) {
        EXPECT_FALSE(list.ApplyDiff(entries, changes, error));
        EXPECT_EQ(list.Members().size(), 3u);
    }
}

} // namespace
} // namespace plx
