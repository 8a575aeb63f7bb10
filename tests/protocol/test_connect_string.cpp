// Tests of the client handshake: tagged elements, hex lengths, the connect
// string with its verdicts and messages, extension and protocol flags, and
// the exact bytes of the handshake answers.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/ansi_unicode_converter.h"
#include "protocol/client_id.h"
#include "protocol/connect_string.h"
#include "protocol/tagged_fields.h"
#include "support/param_names.h"

namespace plx {
namespace {

// --- tagged elements ---------------------------------------------------------

struct TaggedCase {
    // Name becomes the gtest case name through the naming lambda at the end of the table, so it
    // must stay a valid test name and be unique in the table.
    const char* Name;
    std::string Text;
    // Result is what Parse must return and Count is the element count afterwards; every failing
    // row expects a count of 0.
    TPLXTaggedFieldsResult Result;
    std::size_t Count;
};

class TaggedFieldsTable : public ::testing::TestWithParam<TaggedCase> {};

// Parse is called on a fresh object here, so each row is checked alone and does not depend on
// earlier rows.
TEST_P(TaggedFieldsTable, ReadsOrRefuses) {
    const TaggedCase& c = GetParam();
    TPLXTaggedFields fields;
    EXPECT_EQ(fields.Parse(c.Text), c.Result);
    EXPECT_EQ(fields.Count(), c.Count);
}

// The rows show the syntax rules. Tags need a non-empty name without blanks or tabs and a matching
// closing tag. Only spaces and tabs may stand between elements. Bytes below 0x20 other than tab
// are refused anywhere, including NUL, LF and a trailing CR. The character check wins over a
// format error: "junk\x1F" gives tfr_WrongCharacter, not tfr_FormatError. Tab and the bytes 0x7F
// to 0xFF pass.
INSTANTIATE_TEST_SUITE_P(
    Syntax, TaggedFieldsTable,
    ::testing::Values(TaggedCase{"One", "<A>1</A>", tfr_OK, 1},
                      TaggedCase{"ShortestElement", "<A></A>", tfr_OK, 1},
                      TaggedCase{"GapsOfTabsAndSpaces", " \t<A>1</A> \t <BB>x<y</BB>\t", tfr_OK, 2},
                      TaggedCase{"Empty", "", tfr_NoFields, 0},
                      TaggedCase{"OnlyBlanks", " \t ", tfr_NoFields, 0},
                      TaggedCase{"NoOpeningBracket", "A>1</A>", tfr_FormatError, 0},
                      TaggedCase{"ClosingTagFirst", "</A>1</A>", tfr_FormatError, 0},
                      TaggedCase{"BlankInName", "<A B>1</A B>", tfr_FormatError, 0},
                      TaggedCase{"TabInName", "<A\tB>1</A\tB>", tfr_FormatError, 0},
                      TaggedCase{"EmptyName", "<>xyz</>", tfr_FormatError, 0},
                      TaggedCase{"NoClosingTag", "<A>1234567", tfr_FormatError, 0},
                      TaggedCase{"OtherClosingTag", "<A>1</B>", tfr_FormatError, 0},
                      TaggedCase{"NameWithoutEnd", "<ABCDEFGH", tfr_FormatError, 0},
                      TaggedCase{"TruncatedTag", "<A>1</A><B>2</", tfr_FormatError, 0},
                      TaggedCase{"TooShortRest", "<A>1</A><B>", tfr_FormatError, 0},
                      TaggedCase{"JunkAfterElement", "<A>1</A>junk!!!", tfr_FormatError, 0},
                      TaggedCase{"ControlByte", "<A>\x01</A>", tfr_WrongCharacter, 0},
                      TaggedCase{"ZeroByte", std::string("<A>1\0</A>", 9), tfr_WrongCharacter, 0},
                      TaggedCase{"LineFeedInside", "<A>1\n2</A>", tfr_WrongCharacter, 0},
                      TaggedCase{"CarriageReturnAtEnd", "<A>1</A>\r", tfr_WrongCharacter, 0},
                      TaggedCase{"ControlByteAfterFormatError", "junk\x1F", tfr_WrongCharacter, 0},
                      TaggedCase{"TabAndHighBytesAllowed", "<A>\t\x7F\x80\xFF</A>", tfr_OK, 1}),
    [](const auto& info) { return std::string(info.param.Name); });

// "<A>" appears twice, and Find returns the first value, "1". Names are compared case-sensitively,
// so "a" is a separate element. A '<' inside a value does no harm, because an element ends only at
// its own closing tag.
TEST(TaggedFields, FirstElementOfANameCountsAndNamesAreCaseSensitive) {
    TPLXTaggedFields fields;
    ASSERT_EQ(fields.Parse("<A>1</A><A>2</A><a>3</a><M>a<b</M>"), tfr_OK);
    // Find returns an optional, so it is compared against a plain string here and checked with
    // has_value() below; Has only tells whether the name is present.
    EXPECT_EQ(fields.Find("A"), "1");
    EXPECT_EQ(fields.Find("a"), "3");
    EXPECT_EQ(fields.Find("M"), "a<b");
    EXPECT_FALSE(fields.Find("B").has_value());
    EXPECT_FALSE(fields.Has("AA"));
}

// Find strips spaces and tabs from both ends of a value, while FindRaw returns every byte between
// the tags. An empty element is still present, with an empty value, which is not the same as a
// missing one.
TEST(TaggedFields, ValuesAreTrimmedOfBlanksButRawValuesAreKept) {
    TPLXTaggedFields fields;
    ASSERT_EQ(fields.Parse("<A> \t x y \t </A><E></E>"), tfr_OK);
    EXPECT_EQ(fields.Find("A"), "x y");
    EXPECT_EQ(fields.FindRaw("A"), " \t x y \t ");
    ASSERT_TRUE(fields.Find("E").has_value());
    EXPECT_EQ(fields.Find("E"), "");
}

// Builds aCount elements named T0, T1, … with the index as each value, so test 90 can look up T63
// by its known value.
std::string Elements(int aCount) {
    std::string text;
    for (int i = 0; i < aCount; ++i)
        PLXAppendTaggedElement(text, "T" + std::to_string(i), std::to_string(i));
    return text;
}

// After 64 elements the parser stops reading. The late element is therefore not stored, and the
// text after it, which is not a valid element, does not make the parse fail.
TEST(TaggedFields, ReadsAtMost64ElementsAndIgnoresTheRest) {
    TPLXTaggedFields fields;
    ASSERT_EQ(fields.Parse(Elements(64) + "<LATE>x</LATE>not even an element"), tfr_OK);
    EXPECT_EQ(fields.Count(), 64u);
    EXPECT_EQ(fields.Find("T63"), "63");
    EXPECT_FALSE(fields.Has("LATE"));

    // The second argument lowers the limit: of 20 well-formed elements only the first 10 are kept,
    // and the result is still tfr_OK.
    ASSERT_EQ(fields.Parse(Elements(20), 10), tfr_OK);
    EXPECT_EQ(fields.Count(), 10u);
}

// A failing Parse leaves no elements behind, not even those a previous successful call stored.
// Callers cannot read half of a broken text.
TEST(TaggedFields, AFailedParseForgetsEarlierElements) {
    TPLXTaggedFields fields;
    ASSERT_EQ(fields.Parse("<A>1</A>"), tfr_OK);
    EXPECT_EQ(fields.Parse("<A>1</A><B>"), tfr_FormatError);
    EXPECT_EQ(fields.Count(), 0u);
    EXPECT_FALSE(fields.Has("A"));
}

// --- hex lengths -------------------------------------------------------------

struct HexLengthCase {
    // Text is the input, Ok the expected return, Length the decoded value and End the position
    // just past the length. Length and End are only checked when Ok is true.
    std::string Text;
    bool Ok;
    std::uint32_t Length;
    std::size_t End;
};

class HexLengthTable : public ::testing::TestWithParam<HexLengthCase> {};

TEST_P(HexLengthTable, Reads) {
    const HexLengthCase& c = GetParam();
    std::size_t pos = 0;
    // 12345 matches no row's expected value, so a successful call that failed to write the output
    // would show up as a mismatch.
    std::uint32_t length = 12345;
    EXPECT_EQ(PLXReadHexLength(c.Text, pos, length), c.Ok) << c.Text;
    if (c.Ok) {
        EXPECT_EQ(length, c.Length) << c.Text;
        EXPECT_EQ(pos, c.End) << c.Text;
    } else {
        // On failure the position must stay where it was (0), so a caller can report or skip from
        // the same place.
        EXPECT_EQ(pos, 0u) << c.Text;
    }
}

// Encoding: a first byte below 0x80 is the length itself. A first byte 0x81 to 0x84 gives the
// count of big-endian length bytes after it, e.g. "820100" is 2 bytes, 0x0100 = 256, end 6. Hex
// digits may be lower case, and "7fzz" stops after "7f". "80" reads as 128 although the writer
// emits "8180". Failures: "FF" asks for 0x7F bytes, "850000000001" for five, and "82FF" has only
// one of its two bytes.
INSTANTIATE_TEST_SUITE_P(
    Lengths, HexLengthTable,
    ::testing::Values(HexLengthCase{"00", true, 0, 2}, HexLengthCase{"7F", true, 127, 2},
                      HexLengthCase{"7fzz", true, 127, 2}, HexLengthCase{"80", true, 128, 2},
                      HexLengthCase{"81FF", true, 255, 4}, HexLengthCase{"81ff", true, 255, 4},
                      HexLengthCase{"820100", true, 256, 6},
                      HexLengthCase{"84FFFFFFFF", true, 0xFFFFFFFFu, 10},
                      HexLengthCase{"", false, 0, 0}, HexLengthCase{"8", false, 0, 0},
                      HexLengthCase{"G0", false, 0, 0}, HexLengthCase{"0G", false, 0, 0},
                      HexLengthCase{"81", false, 0, 0}, HexLengthCase{"81F", false, 0, 0},
                      HexLengthCase{"82FF", false, 0, 0}, HexLengthCase{"81-1", false, 0, 0},
                      HexLengthCase{"850000000001", false, 0, 0}, HexLengthCase{"FF", false, 0, 0}),
    [](const auto& info) { return "Text_" + test::ParamNameOf(info.param.Text); });

TEST(HexLength, FieldMustFitInTheRestOfTheText) {
    std::string_view value;
    std::size_t pos = 1;
    // Reading starts at position 1, past the 'x'. "03" gives length 3, the value is the 3 bytes
    // "abc" at positions 3 to 5, and pos ends at 6, just past the value rather than the length.
    ASSERT_TRUE(PLXReadHexLengthField("x03abcd", pos, value));
    EXPECT_EQ(value, "abc");
    EXPECT_EQ(pos, 6u);

    // Each text declares more bytes than remain: "04abc" wants 4 but has 3, "84FFFFFFFFabc" wants
    // 0xFFFFFFFF, "8102x" wants 2 but has 1, and "0" has no complete length at all. pos must stay
    // at 0 each time.
    for (const char* text : {"04abc", "84FFFFFFFFabc", "8102x", "0"}) {
        pos = 0;
        EXPECT_FALSE(PLXReadHexLengthField(text, pos, value)) << text;
        EXPECT_EQ(pos, 0u) << text;
    }
    pos = 0;
    // A zero length with nothing after it is a valid, empty field, not a failure.
    ASSERT_TRUE(PLXReadHexLengthField("00", pos, value));
    EXPECT_EQ(value, "");
}

// The writer uses a single byte up to 127 and otherwise 0x80 plus the smallest byte count that
// holds the value. For example, 300 = 0x012C needs two bytes and gives "82012C", while 128 already
// needs "8180".
TEST(HexLength, WriterUsesTheFewestLengthBytesAndReadsBack) {
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {{0, "00"},
                                                                      {127, "7F"},
                                                                      {128, "8180"},
                                                                      {255, "81FF"},
                                                                      {256, "820100"},
                                                                      {300, "82012C"},
                                                                      {65535, "82FFFF"},
                                                                      {65536, "83010000"},
                                                                      {16777216, "8401000000"},
                                                                      {0xFFFFFFFFu, "84FFFFFFFF"}};
    for (const auto& [length, text] : cases) {
        EXPECT_EQ(PLXHexLength(length), text);
        std::size_t pos = 0;
        std::uint32_t back = 0;
        // Each written form must read back to the same number, so the writer and the reader agree
        // on the format.
        ASSERT_TRUE(PLXReadHexLength(text, pos, back));
        EXPECT_EQ(back, length);
    }
}

// --- flags -------------------------------------------------------------------

TEST(ExtFlags, Normalisation) {
    // The low two bits hold the list format and the other bits are extensions. 0xFFFFFFFF becomes
    // 0x71F: list format 3 forces UTF-8 (0x8) and keeps 0x4, 0x10, 0x100, 0x200 and 0x400. It
    // drops 0x80, 0x800, 0x40 and every bit above 0x400.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
        {0x0, 0x0},         // nothing asked
        {0x4, 0x4},         // sound acknowledgements alone
        {0x8, 0x0},         // UTF-8 without a list format is dropped
        {0x10, 0x10},       // short frames alone
        {0x100, 0x100},     // temporary mutes alone
        {0x200, 0x0},       // network change information needs a list format
        {0x1, 0x1},         // no list
        {0x2, 0x2},         // count only
        {0x3, 0xB},         // differences imply UTF-8
        {0x9, 0x9},         // no list with UTF-8 keeps everything
        {0x8A, 0x8A},       // count, UTF-8, speaker information
        {0x82, 0x2},        // speaker information needs UTF-8
        {0x41, 0x1},        // undefined flag dropped
        {0x49, 0x9},        // undefined flag masked out
        {0x715, 0x115},     // list format 1 keeps 4, 0x10, 0x100 only
        {0xA83, 0x20B},     // list format 3 drops 0x80 and 0x800
        {0xE09, 0xE09},     // UTF-8 with moves, change info and cache list
        {0xFFFFFFFF, 0x71F} // everything
    };
    // std::hex makes a failing row print the request in hexadecimal, the same form the table is
    // written in.
    for (const auto& [requested, normalised] : cases)
        EXPECT_EQ(PLXNormalizeExtFlags(requested), normalised) << std::hex << requested;
}

// PLXAnswerExtFlags turns a request into the flags answered to the client, the context bits to set
// and whether the client uses UTF-8. The context bits seen here are 0x100, 0x200 and 0x300 for
// list formats 1 to 3, 0x80 for UTF-8, 0x2000 for flag 0x4, 0x2000000 for speaker information and
// 0x4000000 for the cache list.
TEST(ExtFlags, AnsweredFlagsAndContextBits) {
    struct Case {
        std::uint32_t Request;
        // When Utf8Complete is false the UTF-8 bit is never answered, and CliUtf8 stays false even
        // if UTF-8 was requested.
        bool Utf8Complete;
        std::uint32_t Answered;
        std::uint32_t CtxBits;
        bool CliUtf8;
    };
    // Trace of 0xB with Utf8Complete true: list format 3 plus UTF-8 is answered as 0xB, context
    // 0x300 | 0x80 = 0x380, CliUtf8 true. With Utf8Complete false the same request is answered 0x3
    // with context 0x300.
    const std::vector<Case> cases = {
        {0x0, true, 0x0, 0x0, false},
        {0x1, false, 0x1, 0x100, false},
        {0x2, false, 0x2, 0x200, false},
        {0xB, false, 0x3, 0x300, false},
        {0xB, true, 0xB, 0x380, true},
        {0x4, false, 0x4, 0x2000, false},
        {0x9, true, 0x9, 0x180, true},
        {0x9, false, 0x1, 0x100, false},
        {0x8, true, 0x8, 0x80, true},
        {0x88, true, 0x8, 0x80, true},         // speaker info needs list format 1 or 2
        {0x8A, true, 0x8A, 0x2000280, true},   // speaker information
        {0x8A, false, 0x2, 0x200, false},      // ... only with UTF-8 in use
        {0x889, true, 0x809, 0x4000180, true}, // cache list replaces speaker info
        {0x8B, true, 0xB, 0x380, true},        // not with list format 3
        {0x710, true, 0x0, 0x0, false},        // granted later by the network
    };
    for (const Case& c : cases) {
        const TPLXAnsweredExtFlags a = PLXAnswerExtFlags(c.Request, c.Utf8Complete);
        EXPECT_EQ(a.AnswExtFlags, c.Answered) << std::hex << c.Request;
        EXPECT_EQ(a.CtxFlagsSet, c.CtxBits) << std::hex << c.Request;
        EXPECT_EQ(a.CliUtf8, c.CliUtf8) << std::hex << c.Request;
    }
}

// Versions fall into four bands. Up to 2010001 the flags are 9, up to 2012002 they are 8, up to
// 2014002 they are 0, and from 2014003 on they are 4. Negative and zero versions fall into the
// first band, and the int32 maximum into the last.
TEST(ProtocolFlags, FollowTheClientVersion) {
    const std::vector<std::pair<std::int32_t, std::uint32_t>> cases = {
        {-5, 9},      {0, 9},       {2010001, 9}, {2010002, 8}, {2012002, 8},
        {2012003, 0}, {2014002, 0}, {2014003, 4}, {2014004, 4}, {2147483647, 4}};
    for (const auto& [version, flags] : cases)
        EXPECT_EQ(PLXProtocolFlagsFromVersion(version), flags) << version;
}

// Only the exact texts "Crosslink" and "PC Only" are recognised; case, extra blanks or any other
// text give clt_GATEWAY. Trimming, where it happens, is up to the caller (see test 604).
TEST(ClientType, DetectedFromTheExactBandChannelText) {
    EXPECT_EQ(PLXDetectClientType("Crosslink"), clt_CROSSLINK);
    EXPECT_EQ(PLXDetectClientType("PC Only"), clt_PC);
    for (const char* text :
         {"crosslink", "CROSSLINK", "pc only", "PC  Only", "PC Only ", "145.500 FM", ""})
        EXPECT_EQ(PLXDetectClientType(text), clt_GATEWAY) << text;
}

// --- connect string ------------------------------------------------------------

using Fields = std::vector<std::pair<std::string, std::string>>;

// A connect string of the given elements, in order.
std::string ConnectString(const Fields& aFields) {
    // Each pair is written in the given order with PLXAppendTaggedElement, so tests control where
    // an element appears in the string.
    std::string out;
    for (const auto& [tag, value] : aFields)
        PLXAppendTaggedElement(out, tag, value);
    return out;
}

// The UTF-8 part: the type digit, then code, hex length and bytes per field.
std::string Utf8Part(char aType, const std::vector<std::pair<char, std::string>>& aFields) {
    // The part begins with the type digit. Each field adds its one-character code, the hex length
    // of its byte count, then the bytes, e.g. {'3', "PC Only"} adds "307PC Only".
    std::string out(1, aType);
    for (const auto& [code, value] : aFields) {
        out += code;
        out += PLXHexLength(static_cast<std::uint32_t>(value.size()));
        out += value;
    }
    return out;
}

// Two byte spellings of one name, the first multi-byte and the second single-byte. Server() lists
// them as one network's two names, so the tests can match that network either way.
const std::string kZurichUtf8 = "Z\xC3\xBCrich";
const std::string kZurichLatin1 = "Z\xFCrich";

// A complete, valid ANSI connect string: version 2014004 and band "PC Only", so client type PC.
// Tests change or remove single elements of it.
Fields BaseFields() {
    return {{"VX", "2014004"}, {"EA", "john@example.com"}, {"PW", "secret"}, {"ON", "K1ABC John"},
            {"BC", "PC Only"}, {"CT", "Boston"},           {"NN", "USA"},    {"NT", "Main"},
            {"DS", "Desk"}};
}

// These are the UTF-8 fields of the base string under codes 0, 1, 2, 3 and 6. The password holds
// one two-byte character, so it decodes to six characters, the same count as the ANSI "secret".
std::vector<std::pair<char, std::string>> BaseUtf8Fields() {
    return {{'0', "john@example.com"},
            {'1', "s\xC3\xA9"
                  "cret"},
            {'2', "K1ABC J\xC3\xB6hn"},
            {'3', "PC Only"},
            {'6', kZurichUtf8}};
}

// An existing tag keeps its position and gets the new value; otherwise the element is appended at
// the end. This is why CEF and U8TF come after all base elements.
void SetField(Fields& rFields, const std::string& aTag, const std::string& aValue) {
    for (auto& [tag, value] : rFields) {
        if (tag == aTag) {
            value = aValue;
            return;
        }
    }
    rFields.emplace_back(aTag, aValue);
}

// Removes every element with this tag, not only the first.
void RemoveField(Fields& rFields, const std::string& aTag) {
    std::erase_if(rFields, [&](const auto& f) { return f.first == aTag; });
}

// Default network index 2 is "Lobby". LogClientLevel 6 is high enough that the level-6 information
// and UTF-8 messages in these tests are returned.
TPLXConnectStrServerInfo Server() {
    TPLXConnectStrServerInfo s;
    s.DefaultCountryANSI = "Nowhere";
    s.DefaultCountryUCS2 = u"Nowhere";
    s.DefaultCountryUTF8 = "Nowhere";
    s.Networks = {{"Main", "Main"}, {kZurichUtf8, kZurichLatin1}, {"Lobby", "Lobby"}};
    s.DefaultNetworkIndex = 2;
    s.LogClientLevel = 6;
    return s;
}

// With empty country defaults and index -1, a missing or empty country or network is an error
// instead of being filled in.
TPLXConnectStrServerInfo ServerWithoutDefaults() {
    TPLXConnectStrServerInfo s = Server();
    s.DefaultCountryANSI.clear();
    s.DefaultCountryUCS2.clear();
    s.DefaultCountryUTF8.clear();
    s.DefaultNetworkIndex = -1;
    return s;
}

// Only the message texts, in the order they were logged, so whole message lists can be compared.
std::vector<std::string> Texts(const TPLXConnectStrResult& aResult) {
    std::vector<std::string> out;
    for (const TPLXConnectLogLine& line : aResult.LogLines)
        out.push_back(line.Text);
    return out;
}

// The error messages only (without the information line about the flags).
std::vector<TPLXConnectLogLine> Errors(const TPLXConnectStrResult& aResult) {
    // Keeps only lines with IsError set, so the level-6 information line about the requested flags
    // does not disturb counts.
    std::vector<TPLXConnectLogLine> out;
    for (const TPLXConnectLogLine& line : aResult.LogLines) {
        if (line.IsError)
            out.push_back(line);
    }
    return out;
}

// A successful parse leaves Cause at fsdc_DisconnectWithoutAuth and logs nothing, since no CEF was
// sent. CtxFlagsSet 0x20 is only the client type PC shifted left by 4. Protocol flags 4 come from
// version 2014004. The manager key is the callsign text, a blank, then the e-mail.
TEST(ConnectString, CompleteAnsiStringIsAcceptedAndStored) {
    const TPLXConnectStrResult r = PLXParseClientConnectStr(ConnectString(BaseFields()), Server());
    EXPECT_EQ(r.f_ClientError, cet_OK);
    EXPECT_EQ(r.Cause, fsdc_DisconnectWithoutAuth);
    EXPECT_TRUE(r.LogLines.empty());
    EXPECT_EQ(r.CliVersion, 2014004);
    EXPECT_EQ(r.f_LastClientVersion, 2014004);
    EXPECT_EQ(r.f_ClientType, clt_PC);
    EXPECT_EQ(r.EMailANSI, "john@example.com");
    // The 16-byte e-mail appears unchanged in the sort key, while the 10-byte callsign below is
    // padded with two zero bytes to 12.
    EXPECT_EQ(r.EMailSort, std::string("john@example.com", 16));
    EXPECT_EQ(r.EMailA2, u"john@example.com");
    EXPECT_EQ(r.PasswordANSI, "secret");
    EXPECT_EQ(r.CallsignOpnameANSI, "K1ABC John");
    EXPECT_EQ(r.CallsignOpnameANSISort, std::string("K1ABC John\0\0", 12));
    EXPECT_EQ(r.CallsignOpnameA2, u"K1ABC John");
    EXPECT_EQ(r.BandChannelANSI, "PC Only");
    EXPECT_EQ(r.CityCityPartANSI, "Boston");
    EXPECT_EQ(r.CountryANSI, "USA");
    EXPECT_EQ(r.CountryA2, u"USA");
    EXPECT_EQ(r.WishedNetworkA, "Main");
    EXPECT_EQ(r.DescriptionANSI, "Desk");
    EXPECT_EQ(r.f_ProtocolFlags, 4u);
    EXPECT_EQ(r.f_RequestExtFlags, 0u);
    EXPECT_EQ(r.f_AnswExtFlags, 0u);
    EXPECT_EQ(r.CtxFlagsSet, 0x20u);
    EXPECT_FALSE(r.f_CliUtf8);
    EXPECT_EQ(r.NetworkIndex, 0);
    // The client hash is the value MakeClientIdFromEMail computes from the stored e-mail, so the
    // two must stay in step.
    EXPECT_EQ(r.f_CliHashA, MakeClientIdFromEMail("john@example.com"));
    EXPECT_EQ(r.f_ManagerUKeyANSI, "K1ABC John john@example.com");
    EXPECT_EQ(r.f_ManagerUKeyUTF8, "");
    EXPECT_TRUE(r.EMailUTF8.empty());
}

// A trailing LF or CR LF, an unknown element such as CL before or after, and blanks around the
// whole string are all accepted. The client type is still read from BC.
TEST(ConnectString, LineEndsAndUnknownElementsAreAccepted) {
    const std::string base = ConnectString(BaseFields());
    for (const std::string& line : {base + "\n", base + "\r\n", base + "<CL>2</CL>",
                                    "<CL>2</CL>" + base + "\n", "  " + base + " \t"}) {
        const TPLXConnectStrResult r = PLXParseClientConnectStr(line, Server());
        EXPECT_EQ(r.f_ClientError, cet_OK) << line;
        EXPECT_EQ(r.f_ClientType, clt_PC) << line;
    }
}

// Strings that cannot be read give the verdict cet_NONE. These are dropped with a disconnect cause
// and a single error line at level 1, not refused with an answer word.
TEST(ConnectString, UnreadableStringsAreDroppedWithTheirCause) {
    struct Case {
        std::string Line;
        TPLXSVCDisconnectCause Cause;
        std::string Message;
    };
    const std::string base = ConnectString(BaseFields());
    // A truncated closing tag and "<XX>open" are format errors, yet they log the same message as
    // an empty string. A LF between two copies is not a line end and counts as a wrong character,
    // as does ESC inside a value.
    const std::vector<Case> cases = {
        {"", fsdc_InvalidConnectString, "No fields on connect string"},
        {"\r\n", fsdc_InvalidConnectString, "No fields on connect string"},
        {base.substr(0, base.size() - 2), fsdc_InvalidConnectString, "No fields on connect string"},
        {base + "<XX>open", fsdc_InvalidConnectString, "No fields on connect string"},
        {"VX=2014004", fsdc_InvalidConnectString, "No fields on connect string"},
        {base + "\x07", fsdc_InvalidCharacter, "Connect string contains wrong characters"},
        {"<VX>20\x1B"
         "14004</VX>" +
             base,
         fsdc_InvalidCharacter, "Connect string contains wrong characters"},
        {base + "\n" + base, fsdc_InvalidCharacter, "Connect string contains wrong characters"},
    };
    for (const Case& c : cases) {
        const TPLXConnectStrResult r = PLXParseClientConnectStr(c.Line, Server());
        EXPECT_EQ(r.f_ClientError, cet_NONE) << c.Line;
        EXPECT_EQ(r.Cause, c.Cause) << c.Line;
        EXPECT_EQ(Texts(r), std::vector<std::string>{c.Message}) << c.Line;
        EXPECT_EQ(r.LogLines.at(0).Level, 1);
        EXPECT_TRUE(r.LogLines.at(0).IsError);
    }
}

// Only the first missing field is reported, in the fixed order VX, EA, PW, ON, BC, CT, NN, NT,
// whatever the order in the string. Removing EA and VX therefore reports VX.
TEST(ConnectString, MissingFieldsAreReportedInOrder) {
    struct Case {
        std::vector<std::string> Remove;
        bool Defaults;
        std::string Message;
    };
    const std::vector<Case> cases = {
        {{"VX"}, true, "No ANSI VX [ClientVersion] field"},
        {{"EA", "VX"}, true, "No ANSI VX [ClientVersion] field"},
        {{"EA"}, true, "No ANSI EA [EmailAddress] field"},
        {{"PW"}, true, "No ANSI PW [Password] field"},
        {{"ON", "CT"}, true, "No ANSI ON [CallsignOpname] field"},
        {{"BC"}, true, "No ANSI BC [BandChannel] field"},
        {{"CT"}, true, "No ANSI CT [City - CityPart] field"},
        {{"NN"}, false, "No ANSI NN [Country] field"},
        {{"NT"}, false, "No ANSI NT [Network] field"},
        {{"NN", "NT"}, false, "No ANSI NN [Country] field"},
    };
    for (const Case& c : cases) {
        Fields fields = BaseFields();
        for (const std::string& tag : c.Remove)
            RemoveField(fields, tag);
        // Only the NN and NT rows need a server without defaults, because with defaults a missing
        // country or network is filled in.
        const TPLXConnectStrResult r = PLXParseClientConnectStr(
            ConnectString(fields), c.Defaults ? Server() : ServerWithoutDefaults());
        EXPECT_EQ(r.f_ClientError, cet_NONE) << c.Message;
        EXPECT_EQ(r.Cause, fsdc_InvalidConnectString) << c.Message;
        EXPECT_EQ(Texts(r), std::vector<std::string>{c.Message});
    }
}

// The country is taken from the server defaults in both text forms, and the network from
// DefaultNetworkIndex 2, whose name is "Lobby".
TEST(ConnectString, MissingCountryAndNetworkTakeTheDefaults) {
    Fields fields = BaseFields();
    RemoveField(fields, "NN");
    RemoveField(fields, "NT");
    const TPLXConnectStrResult r = PLXParseClientConnectStr(ConnectString(fields), Server());
    ASSERT_EQ(r.f_ClientError, cet_OK);
    EXPECT_EQ(r.CountryANSI, "Nowhere");
    EXPECT_EQ(r.CountryA2, u"Nowhere");
    EXPECT_EQ(r.WishedNetworkA, "Lobby");
    EXPECT_EQ(r.NetworkIndex, 2);
}

// Refusals after the fields are known: the verdict each failing step leaves.
struct RefusalCase {
    // Tag and Value are set on the base string with SetField. Verdict and Messages are the
    // expected verdict and log texts; Messages can be empty.
    const char* Name;
    std::string Tag;
    std::string Value;
    TClientErrorType Verdict;
    std::vector<std::string> Messages;
};

class ConnectStringRefusals : public ::testing::TestWithParam<RefusalCase> {};

// All these refusals keep Cause at fsdc_DisconnectWithoutAuth, so they are answered rather than
// dropped. NetworkIndex stays -1 in each, so the network is not chosen after a refusal.
TEST_P(ConnectStringRefusals, LeaveTheirVerdict) {
    const RefusalCase& c = GetParam();
    Fields fields = BaseFields();
    SetField(fields, c.Tag, c.Value);
    const TPLXConnectStrResult r =
        PLXParseClientConnectStr(ConnectString(fields), ServerWithoutDefaults());
    EXPECT_EQ(r.f_ClientError, c.Verdict);
    EXPECT_EQ(r.Cause, fsdc_DisconnectWithoutAuth);
    EXPECT_EQ(Texts(r), c.Messages);
    EXPECT_EQ(r.NetworkIndex, -1);
}

// Version: empty, blank, non-numeric or too large for an int32 gives BLOCK. E-mail: empty gives
// WRONG, while "@" alone, also after trimming " @ ", gives BLOCK with no message. CEF is read as a
// decimal number, and a non-number or an empty value gives BLOCK with the raw value in the
// message.
INSTANTIATE_TEST_SUITE_P(
    Steps, ConnectStringRefusals,
    ::testing::Values(
        RefusalCase{"EmptyVersion", "VX", "", cet_BLOCK, {"Empty ANSI VX [ClientVersion] field"}},
        RefusalCase{"BlankVersion", "VX", "  ", cet_BLOCK, {"Empty ANSI VX [ClientVersion] field"}},
        RefusalCase{"TextVersion",
                    "VX",
                    "20x",
                    cet_BLOCK,
                    {"Wrong value of ANSI VX [ClientVersion] field"}},
        RefusalCase{"HugeVersion",
                    "VX",
                    "99999999999",
                    cet_BLOCK,
                    {"Wrong value of ANSI VX [ClientVersion] field"}},
        RefusalCase{"EmptyEMail", "EA", "", cet_WRONG, {"Empty ANSI EA [EmailAddress] field"}},
        RefusalCase{"AtSignEMail", "EA", "@", cet_BLOCK, {}},
        RefusalCase{"AtSignEMailWithBlanks", "EA", " @ ", cet_BLOCK, {}},
        RefusalCase{"EmptyCallsign", "ON", "", cet_WRONG, {"Empty ANSI ON [CallsignOpname] field"}},
        RefusalCase{
            "BlankCallsign", "ON", " \t ", cet_WRONG, {"Empty ANSI ON [CallsignOpname] field"}},
        RefusalCase{"EmptyCity", "CT", "", cet_WRONG, {"Empty ANSI CT [CityCityPart] field"}},
        RefusalCase{"TextExtensionFlags",
                    "CEF",
                    "abc",
                    cet_BLOCK,
                    {"Wrong CEF [Quorvane Extention Flags] field: abc"}},
        RefusalCase{"EmptyExtensionFlags",
                    "CEF",
                    "",
                    cet_BLOCK,
                    {"Wrong CEF [Quorvane Extention Flags] field: "}},
        RefusalCase{
            "EmptyCountryWithoutDefault", "NN", "", cet_WRONG, {"Empty NN \"Country\" fileld"}}),
    [](const auto& info) { return std::string(info.param.Name); });

// Shows how a parse verdict reaches the client: PLXClientErrorAnswer gives the disconnect cause,
// and PrepareHandshakeAnswerError writes the matching word in the AL element.
TEST(ConnectString, RefusalsMapToTheirAnswer) {
    // An empty callsign is answered WRONG with the wrong-password cause.
    Fields fields = BaseFields();
    SetField(fields, "ON", "");
    const TPLXConnectStrResult r = PLXParseClientConnectStr(ConnectString(fields), Server());
    ASSERT_EQ(r.f_ClientError, cet_WRONG);
    EXPECT_EQ(PLXClientErrorAnswer(r.f_ClientError, false).Cause, fsdc_ServerWrongPassword);
    // Only the client version is set on the input; the rest keeps its defaults, which is enough to
    // find the AL element.
    TPLXHandshakeAnswerInput in;
    in.f_LastClientVersion = r.f_LastClientVersion;
    EXPECT_NE(PrepareHandshakeAnswerError(in, r.f_ClientError, false).find("<AL>WRONG</AL>"),
              std::string::npos);

    // An e-mail of "@" alone is answered BLOCK.
    SetField(fields, "ON", "K1ABC John");
    SetField(fields, "EA", "@");
    const TPLXConnectStrResult b = PLXParseClientConnectStr(ConnectString(fields), Server());
    ASSERT_EQ(b.f_ClientError, cet_BLOCK);
    EXPECT_EQ(PLXClientErrorAnswer(b.f_ClientError, false).Cause, fsdc_ServerBlock);
    EXPECT_NE(PrepareHandshakeAnswerError(in, b.f_ClientError, false).find("<AL>BLOCK</AL>"),
              std::string::npos);
}

// Messages are returned only up to LogClientLevel. At level 0 the WRONG refusal logs nothing, yet
// the verdict is unchanged. The CEF line is level-6 information: decimal 13 is shown with its
// 32-digit binary form ending in 1101, and it is hidden at level 5.
TEST(ConnectString, MessagesAboveTheClientLogLevelAreNotReturned) {
    Fields fields = BaseFields();
    SetField(fields, "ON", "");
    TPLXConnectStrServerInfo server = Server();
    server.LogClientLevel = 0;
    TPLXConnectStrResult r = PLXParseClientConnectStr(ConnectString(fields), server);
    EXPECT_EQ(r.f_ClientError, cet_WRONG);
    EXPECT_TRUE(r.LogLines.empty());

    fields = BaseFields();
    SetField(fields, "CEF", "13");
    r = PLXParseClientConnectStr(ConnectString(fields), Server());
    ASSERT_EQ(r.LogLines.size(), 1u);
    EXPECT_EQ(r.LogLines[0].Text,
              "Requested Quorvane Extention Flags: 13: 00000000000000000000000000001101");
    EXPECT_EQ(r.LogLines[0].Level, 6);
    EXPECT_FALSE(r.LogLines[0].IsError);
    server.LogClientLevel = 5;
    r = PLXParseClientConnectStr(ConnectString(fields), server);
    EXPECT_TRUE(r.LogLines.empty());
    EXPECT_EQ(r.f_ClientError, cet_OK);
}

// Field holds a pointer to the result member, so one loop checks every limit. Each value is 300
// 'x' bytes, and the result must hold exactly Limit of them. For EA the limit equals the input
// length, so that row only shows a 300-byte e-mail is kept whole.
TEST(ConnectString, LongValuesAreCutToTheirLimits) {
    struct Case {
        std::string Tag;
        std::size_t Limit;
        std::string TPLXConnectStrResult::*Field;
    };
    using R = TPLXConnectStrResult;
    const std::vector<Case> cases = {
        {"PW", 100, &R::PasswordANSI},   {"ON", 50, &R::CallsignOpnameANSI},
        {"BC", 36, &R::BandChannelANSI}, {"CT", 64, &R::CityCityPartANSI},
        {"NN", 36, &R::CountryANSI},     {"NT", 32, &R::WishedNetworkA},
        {"DS", 70, &R::DescriptionANSI}, {"EA", 300, &R::EMailANSI}};
    for (const Case& c : cases) {
        Fields fields = BaseFields();
        SetField(fields, c.Tag, std::string(300, 'x'));
        const TPLXConnectStrResult r = PLXParseClientConnectStr(ConnectString(fields), Server());
        EXPECT_EQ(r.f_ClientError, cet_OK) << c.Tag;
        EXPECT_EQ(r.*(c.Field), std::string(c.Limit, 'x')) << c.Tag;
    }
}

// An empty password becomes the one-character placeholder. An empty band becomes "PC Only", which
// then also makes the client type PC.
TEST(ConnectString, EmptyPasswordAndBandTakeTheirPlaceholders) {
    Fields fields = BaseFields();
    SetField(fields, "PW", "");
    SetField(fields, "BC", "");
    const TPLXConnectStrResult r = PLXParseClientConnectStr(ConnectString(fields), Server());
    ASSERT_EQ(r.f_ClientError, cet_OK);
    EXPECT_EQ(r.PasswordANSI, kPLXEmptyPasswordPlaceholder);
    EXPECT_EQ(r.PasswordANSI.size(), 1u);
    EXPECT_EQ(r.BandChannelANSI, "PC Only");
    EXPECT_EQ(r.f_ClientType, clt_PC);
}

// "  Crosslink " is recognised because Find trims the value before the exact comparison of test
// 252. The client-type bits of CtxFlagsSet equal the type shifted left by 4.
TEST(ConnectString, ClientTypeFromBandChannel) {
    const std::vector<std::pair<std::string, TPLXClientType>> cases = {
        {"Crosslink", clt_CROSSLINK}, {"PC Only", clt_PC},      {"crosslink", clt_GATEWAY},
        {"pc only", clt_GATEWAY},     {"145.500", clt_GATEWAY}, {"  Crosslink ", clt_CROSSLINK}};
    for (const auto& [band, type] : cases) {
        Fields fields = BaseFields();
        SetField(fields, "BC", band);
        const TPLXConnectStrResult r = PLXParseClientConnectStr(ConnectString(fields), Server());
        ASSERT_EQ(r.f_ClientError, cet_OK) << band;
        EXPECT_EQ(r.f_ClientType, type) << band;
        EXPECT_EQ(r.CtxFlagsSet & csf_ClientTypeMask, static_cast<std::uint32_t>(type) << 4)
            << band;
    }
}

// Version 2010001 falls into the first band, so the protocol flags are 9, and a CEF element adds
// pf_ExtFlags. CEF 4 is answered as 4, and the context is 0x2000 for flag 4 plus 0x20 for type PC.
TEST(ConnectString, OldClientVersionNeedsTheKPAnswer) {
    Fields fields = BaseFields();
    SetField(fields, "VX", "2010001");
    SetField(fields, "CEF", "4");
    const TPLXConnectStrResult r = PLXParseClientConnectStr(ConnectString(fields), Server());
    ASSERT_EQ(r.f_ClientError, cet_OK);
    EXPECT_EQ(r.f_ProtocolFlags, 9u | pf_ExtFlags);
    EXPECT_EQ(r.f_LastClientVersion, 2010001);
    EXPECT_EQ(r.f_AnswExtFlags, 4u);
    EXPECT_EQ(r.CtxFlagsSet, 0x2020u);

    TPLXHandshakeAnswerInput in;
    in.f_LastClientVersion = r.f_LastClientVersion;
    in.f_ProtocolFlags = r.f_ProtocolFlags;
    in.f_CliHashA = r.f_CliHashA;
    // The answer's first line is the client's own version, and with these protocol flags it
    // carries a KP element.
    const std::string answer = PrepareHandshakeAnswer(in, true, "OK");
    EXPECT_EQ(answer.rfind("2010001\r\n", 0), 0u);
    EXPECT_NE(answer.find("<KP>630518</KP>"), std::string::npos);
}

TEST(ConnectString, NetworkChoice) {
    struct Case {
        const char* Name;
        std::string Wish;
        int DefaultIndex;
        int Expected;
    };
    // Wishes match case-insensitively against both name forms. An empty wish takes the default. An
    // unknown wish takes the default, or the first network when there is no default. Index 7 is
    // beyond the three networks and also ends at the first network.
    const std::vector<Case> cases = {
        {"Exact", "Main", 2, 0},
        {"AnyCase", "mAIN", 2, 0},
        {"AnsiName", kZurichLatin1, 2, 1},
        {"Utf8BytesAsAnsiWish", kZurichUtf8, 2, 1},
        {"UnknownGoesToDefault", "Nope", 2, 2},
        {"UnknownWithoutDefaultGoesToFirst", "Nope", -1, 0},
        {"EmptyWishTakesDefault", "", 2, 2},
        {"DefaultOutOfRangeIsNone", "Nope", 7, 0},
    };
    for (const Case& c : cases) {
        Fields fields = BaseFields();
        SetField(fields, "NT", c.Wish);
        TPLXConnectStrServerInfo server = Server();
        server.DefaultNetworkIndex = c.DefaultIndex;
        const TPLXConnectStrResult r = PLXParseClientConnectStr(ConnectString(fields), server);
        EXPECT_EQ(r.f_ClientError, cet_OK) << c.Name;
        EXPECT_EQ(r.NetworkIndex, c.Expected) << c.Name;
    }
}

// "X" is the ANSI name of entry 0 and the UTF-8 name of entry 1. Index 1 shows that all UTF-8
// names are checked before any ANSI name.
TEST(ConnectString, Utf8NamesWinOverAnsiNames) {
    TPLXConnectStrServerInfo server = Server();
    server.Networks = {{"Other", "X"}, {"X", "Else"}};
    const TPLXConnectStrResult r = [&] {
        Fields fields = BaseFields();
        SetField(fields, "NT", "X");
        return PLXParseClientConnectStr(ConnectString(fields), server);
    }();
    EXPECT_EQ(r.NetworkIndex, 1);
}

// With no networks, even an otherwise valid string is refused with WRONG and no index.
TEST(ConnectString, WithoutNetworksTheVerdictStaysWrong) {
    TPLXConnectStrServerInfo server = Server();
    server.Networks.clear();
    server.DefaultNetworkIndex = -1;
    const TPLXConnectStrResult r = PLXParseClientConnectStr(ConnectString(BaseFields()), server);
    EXPECT_EQ(r.f_ClientError, cet_WRONG);
    EXPECT_EQ(r.NetworkIndex, -1);
}

// With the windows-1252 converter, byte 0x80 becomes U+20AC. Without a converter, each byte
// becomes the code point of the same value, here U+0080.
TEST(ConnectString, AnsiTextGoesThroughTheServerCharset) {
    TAnsiUnicodeConverter converter(SharedCharsetCodeList(), "windows-1252");
    TPLXConnectStrServerInfo server = Server();
    server.e_Converter = &converter;
    Fields fields = BaseFields();
    SetField(fields, "DS", "Price \x80 5");
    const TPLXConnectStrResult r = PLXParseClientConnectStr(ConnectString(fields), server);
    ASSERT_EQ(r.f_ClientError, cet_OK);
    EXPECT_EQ(r.DescriptionA2, u"Price \u20AC 5");

    server.e_Converter = nullptr;
    const TPLXConnectStrResult bytes = PLXParseClientConnectStr(ConnectString(fields), server);
    EXPECT_EQ(bytes.DescriptionA2, u"Price \u0080 5");
}

// --- the UTF-8 part ------------------------------------------------------------

Fields Utf8Fields(const std::string& aPart, const std::string& aCef = "9") {
    // The default CEF "9" is decimal: list format 1 (0x1) plus UTF-8 (0x8). Any test using the
    // UTF-8 part therefore asks for it unless it passes another value.
    Fields fields = BaseFields();
    SetField(fields, "CEF", aCef);
    SetField(fields, "U8TF", aPart);
    return fields;
}

// Adds the network name (code 7) and the description (code 4) to the mandatory fields. The context
// 0x20 | 0x100 | 0x80 is type PC, list format 1 and UTF-8.
TEST(ConnectStringUtf8, CompletePartIsStoredAndGranted) {
    auto sub = BaseUtf8Fields();
    sub.emplace_back('7', kZurichUtf8);
    sub.emplace_back('4', "Schreibtisch \xE2\x82\xAC");
    const TPLXConnectStrResult r =
        PLXParseClientConnectStr(ConnectString(Utf8Fields(Utf8Part('2', sub))), Server());
    ASSERT_EQ(r.f_ClientError, cet_OK) << ::testing::PrintToString(Texts(r));
    EXPECT_TRUE(r.f_CliUtf8);
    EXPECT_EQ(r.f_RequestExtFlags, 9u);
    EXPECT_EQ(r.f_AnswExtFlags, 9u);
    EXPECT_EQ(r.CtxFlagsSet, 0x20u | 0x100u | 0x80u);
    EXPECT_EQ(r.f_ProtocolFlags, 4u | pf_ExtFlags);
    EXPECT_EQ(r.EMailUTF8, "john@example.com");
    EXPECT_EQ(r.PasswordUCS2, u"s\u00E9cret");
    EXPECT_EQ(r.CallsignOpnameUCS2, u"K1ABC J\u00F6hn");
    EXPECT_EQ(r.CityCityPartUTF8, kZurichUtf8);
    EXPECT_EQ(r.DescriptionUCS2, u"Schreibtisch \u20AC");
    EXPECT_EQ(r.f_ManagerUKeyUTF8, "K1ABC J\xC3\xB6hn john@example.com");
    // The UTF-8 wish beats the ANSI one ("Main").
    EXPECT_EQ(r.NetworkIndex, 1);
    // No UTF-8 country: the default one.
    EXPECT_EQ(r.CountryUTF8, "Nowhere");
    EXPECT_EQ(r.CountryANSI, "USA");
}

// "137" is 0x89: list format 1, UTF-8 and speaker information, all answered. "2185" is 0x889 and
// adds the cache list 0x800, which pushes speaker information out, so 0x809 is answered and only
// the cache-list context bit is set.
TEST(ConnectStringUtf8, SpeakerInformationAndCacheList) {
    const std::string part = Utf8Part('2', BaseUtf8Fields());
    TPLXConnectStrResult r =
        PLXParseClientConnectStr(ConnectString(Utf8Fields(part, "137")), Server()); // 0x89
    ASSERT_EQ(r.f_ClientError, cet_OK);
    EXPECT_EQ(r.f_AnswExtFlags, 0x89u);
    EXPECT_EQ(r.CtxFlagsSet & (csf_SpeakerInfo | csf_CacheList), csf_SpeakerInfo);

    r = PLXParseClientConnectStr(ConnectString(Utf8Fields(part, "2185")), Server()); // 0x889
    ASSERT_EQ(r.f_ClientError, cet_OK);
    EXPECT_EQ(r.f_AnswExtFlags, 0x809u);
    EXPECT_EQ(r.CtxFlagsSet & (csf_SpeakerInfo | csf_CacheList), csf_CacheList);
}

TEST(ConnectStringUtf8, LongLengthFormReadsTheWholeField) {
    // "81" + "FF": a 255-byte description, followed by the mandatory fields.
    std::vector<std::pair<char, std::string>> sub = {{'4', std::string(255, 'd')}};
    for (const auto& f : BaseUtf8Fields())
        sub.push_back(f);
    const std::string part = Utf8Part('2', sub);
    // After the type digit come code '4' and the long length form "81FF", which is one length
    // byte, 0xFF = 255.
    ASSERT_EQ(part.substr(1, 5), "481FF");
    const TPLXConnectStrResult r =
        PLXParseClientConnectStr(ConnectString(Utf8Fields(part)), Server());
    ASSERT_EQ(r.f_ClientError, cet_OK) << ::testing::PrintToString(Texts(r));
    // The 255-byte value is cut to 70 bytes, the same limit as the ANSI description. The fields
    // after it are still found, so reading skips the full declared length.
    EXPECT_EQ(r.DescriptionUTF8, std::string(70, 'd'));
    EXPECT_EQ(r.CityCityPartUTF8, kZurichUtf8);
}

// The part value is trimmed like any element, so the blanks around it are not junk. Blanks inside
// a field are counted by its length, so "desk  " keeps both trailing blanks.
TEST(ConnectStringUtf8, BlanksAfterTheLastFieldAreNotJunkButBlanksInsideAreKept) {
    auto sub = BaseUtf8Fields();
    sub.emplace_back('4', "desk  ");
    const TPLXConnectStrResult r = PLXParseClientConnectStr(
        ConnectString(Utf8Fields(" " + Utf8Part('2', sub) + "  \t")), Server());
    ASSERT_EQ(r.f_ClientError, cet_OK) << ::testing::PrintToString(Texts(r));
    EXPECT_EQ(r.DescriptionUTF8, "desk  ");
}

// With CEF "1" the UTF-8 bit is not requested, so "2zz" is never parsed. With CEF "9" and no part,
// the parse succeeds, but only list format 1 is answered.
TEST(ConnectStringUtf8, IgnoredUnlessRequestedAndOptionalWhenRequested) {
    // Not requested: even an unreadable part is not looked at.
    TPLXConnectStrResult r =
        PLXParseClientConnectStr(ConnectString(Utf8Fields("2zz", "1")), Server());
    EXPECT_EQ(r.f_ClientError, cet_OK);
    EXPECT_FALSE(r.f_CliUtf8);
    // Requested without a part: no UTF-8, the rest is granted.
    Fields fields = BaseFields();
    SetField(fields, "CEF", "9");
    r = PLXParseClientConnectStr(ConnectString(fields), Server());
    EXPECT_EQ(r.f_ClientError, cet_OK);
    EXPECT_FALSE(r.f_CliUtf8);
    EXPECT_EQ(r.f_AnswExtFlags, 1u);
}

struct Utf8FailureCase {
    const char* Name;
    // Part is the raw U8TF value. Message and Level are the one expected error line and its log
    // level.
    std::string Part;
    std::string Message;
    std::int32_t Level;
};

// Replaces the value of an existing code in place, or appends a new field, so single fields can be
// corrupted while all others stay valid.
std::vector<std::pair<char, std::string>> WithField(char aCode, const std::string& aValue) {
    auto sub = BaseUtf8Fields();
    for (auto& [code, value] : sub) {
        if (code == aCode) {
            value = aValue;
            return sub;
        }
    }
    sub.emplace_back(aCode, aValue);
    return sub;
}

// Removes a code from the base UTF-8 fields to test which fields are mandatory.
std::vector<std::pair<char, std::string>> Without(char aCode) {
    auto sub = BaseUtf8Fields();
    std::erase_if(sub, [&](const auto& f) { return f.first == aCode; });
    return sub;
}

class ConnectStringUtf8Failures : public ::testing::TestWithParam<Utf8FailureCase> {};

// UTF-8 failures give cet_NONE with fsdc_WrongUnicodePart, so the connection is dropped without an
// answer. Exactly one error line is expected.
TEST_P(ConnectStringUtf8Failures, DropTheConnectionWithoutAnswer) {
    const Utf8FailureCase& c = GetParam();
    const TPLXConnectStrResult r =
        PLXParseClientConnectStr(ConnectString(Utf8Fields(c.Part)), Server());
    EXPECT_EQ(r.f_ClientError, cet_NONE);
    EXPECT_EQ(r.Cause, fsdc_WrongUnicodePart);
    const std::vector<TPLXConnectLogLine> errors = Errors(r);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Text, c.Message);
    EXPECT_EQ(errors[0].Level, c.Level);

    // Below the message's level nothing is returned, the verdict is the same.
    TPLXConnectStrServerInfo quiet = Server();
    // One level below the message's own level, the same input must return no error lines but still
    // the same cause.
    quiet.LogClientLevel = c.Level - 1;
    const TPLXConnectStrResult q =
        PLXParseClientConnectStr(ConnectString(Utf8Fields(c.Part)), quiet);
    EXPECT_EQ(q.Cause, fsdc_WrongUnicodePart);
    EXPECT_TRUE(Errors(q).empty());
}

// 0xC3 starts a two-byte sequence, but '(' is not a continuation byte (those are 0x80 to 0xBF), so
// the text is not valid UTF-8.
const std::string kBadUtf8 = "a\xC3(";

// The field code is what "Wrong UTF8 field" reports. In "2003abc21Gxyz", field 0 reads "abc", and
// field 2 then fails on "1G". In "2081FF…" the declared 255 bytes pass the end, and "89" asks for
// nine length bytes. "secrets" decodes to seven characters where the ANSI password has six. Junk
// after the last field and missing fields are logged at level 2.
INSTANTIATE_TEST_SUITE_P(
    Steps, ConnectStringUtf8Failures,
    ::testing::Values(
        Utf8FailureCase{"TooShort", "2", "Wrong length of Unicode(UTF8) part", 6},
        Utf8FailureCase{"TypeDigitMismatch", Utf8Part('1', BaseUtf8Fields()),
                        "Wrong client type on Unicode(UTF8) part", 6},
        Utf8FailureCase{"UnreadableLength", "20G1john", "Wrong UTF8 field: 0", 6},
        Utf8FailureCase{"OddLengthDigits", "2003abc21Gxyz", "Wrong UTF8 field: 2", 6},
        Utf8FailureCase{"LengthPastTheEnd", "2081FFjohn@example.com", "Wrong UTF8 field: 0", 6},
        Utf8FailureCase{"AbsurdLengthBytes", "20890000000000000000001x", "Wrong UTF8 field: 0", 6},
        Utf8FailureCase{"BadEMail", Utf8Part('2', WithField('0', kBadUtf8)),
                        "Check UTF8 failed: EMail", 6},
        Utf8FailureCase{"BadPassword", Utf8Part('2', WithField('1', kBadUtf8)),
                        "Check UTF8 failed: Password", 6},
        Utf8FailureCase{"PasswordLengthDiffers", Utf8Part('2', WithField('1', "secrets")),
                        "Check UTF8 failed: Password", 6},
        Utf8FailureCase{"BadCallsign", Utf8Part('2', WithField('2', kBadUtf8)),
                        "Check UTF8 failed: CallsignOpname", 6},
        Utf8FailureCase{"BadBand", Utf8Part('2', WithField('3', kBadUtf8)),
                        "Check UTF8 failed: BandChannel", 6},
        Utf8FailureCase{"BadDescription", Utf8Part('2', WithField('4', kBadUtf8)),
                        "Check UTF8 failed: Description field", 6},
        Utf8FailureCase{"BadCountry", Utf8Part('2', WithField('5', kBadUtf8)),
                        "Check UTF8 failed: Country field", 6},
        Utf8FailureCase{"BadCity", Utf8Part('2', WithField('6', kBadUtf8)),
                        "Check UTF8 failed: CityCityPart", 6},
        Utf8FailureCase{"BadNetwork", Utf8Part('2', WithField('7', kBadUtf8)),
                        "Check UTF8 failed: Network", 6},
        Utf8FailureCase{"OverlongEncoding", Utf8Part('2', WithField('2', "\xC0\xAF")),
                        "Check UTF8 failed: CallsignOpname", 6},
        Utf8FailureCase{"Junk", Utf8Part('2', BaseUtf8Fields()) + "0x", "Junk on UTF8 part", 2},
        Utf8FailureCase{"MissingCity", Utf8Part('2', Without('6')),
                        "Got not all of mandatory fields on Unicode(UTF8) part", 2},
        Utf8FailureCase{"MissingEMail", Utf8Part('2', Without('0')),
                        "Got not all of mandatory fields on Unicode(UTF8) part", 2}),
    [](const auto& info) { return std::string(info.param.Name); });

// Cuts the string at every length and puts each replacement byte at every position from the type
// digit on, so every possible early end and misread length is exercised.
TEST(ConnectStringUtf8, EveryTruncationAndByteChangeIsHandled) {
    // Run under the address sanitizer this shows that no input reads out of
    // bounds; every outcome is one of the defined verdicts.
    auto sub = BaseUtf8Fields();
    sub.emplace_back('4', std::string(200, 'd'));
    const std::string line = ConnectString(Utf8Fields(Utf8Part('2', sub)));
    // Any verdict up to cet_BLOCK is accepted. Whenever the result is cet_OK, a network must have
    // been chosen.
    const auto check = [](const std::string& aLine) {
        const TPLXConnectStrResult r = PLXParseClientConnectStr(aLine, Server());
        EXPECT_LE(r.f_ClientError, cet_BLOCK) << aLine;
        if (r.f_ClientError == cet_OK) {
            EXPECT_GE(r.NetworkIndex, 0) << aLine;
        }
    };
    for (std::size_t n = 0; n <= line.size(); ++n)
        check(line.substr(0, n));
    // Adding 6, the length of "<U8TF>", makes the changes start at the type digit of the part.
    const std::size_t partStart = line.find("<U8TF>") + 6;
    for (std::size_t i = partStart; i < line.size(); ++i) {
        // The replacement bytes are hex digits that form short or long length prefixes, '<' that
        // can end the element, a blank, and two high bytes.
        for (const char b : {'0', '8', 'F', 'f', '<', ' ', '\x80', '\xFF'}) {
            std::string changed = line;
            changed[i] = b;
            check(changed);
        }
    }
}

// --- refusal words and answers ---------------------------------------------------

TEST(HandshakeWords, VerdictsMapToCauseAndWord) {
    struct Case {
        TClientErrorType Error;
        bool DisableDUPL;
        TPLXSVCDisconnectCause Cause;
        std::string_view Word;
    };
    // Each verdict has its own cause and word. DisableDUPL turns only DUPL into BLOCK; the other
    // verdicts are unaffected by it.
    const std::vector<Case> cases = {
        {cet_ERROR, false, fsdc_ServerError, "ERROR"},
        {cet_WRONG, false, fsdc_ServerWrongPassword, "WRONG"},
        {cet_BLOCK, false, fsdc_ServerBlock, "BLOCK"},
        {cet_DUPL, false, fsdc_ServerDuplicate, "DUPL"},
        {cet_DUPL, true, fsdc_ServerBlock, "BLOCK"},
        {cet_WRONG, true, fsdc_ServerWrongPassword, "WRONG"},
    };
    for (const Case& c : cases) {
        const TPLXClientErrorAnswer a = PLXClientErrorAnswer(c.Error, c.DisableDUPL);
        EXPECT_EQ(a.Cause, c.Cause) << c.Word;
        EXPECT_EQ(a.Word, c.Word);
        // PLXAccessLevelErrorWord must give the same word as PLXClientErrorAnswer for every row.
        EXPECT_EQ(PLXAccessLevelErrorWord(c.Error, c.DisableDUPL), c.Word);
    }
}

// Returns the message of an EPLXHandshakeError, or "no error" when none is thrown. Any other
// exception passes through and fails the test.
template <typename F> std::string ErrorText(F&& aCall) {
    try {
        aCall();
    } catch (const EPLXHandshakeError& e) {
        return e.what();
    }
    return "no error";
}

// cet_OK and cet_NONE cannot be answered as refusals, and neither can an out-of-range verdict, so
// they raise. Privilege value 4 lies outside the known privileges and raises a separate message.
TEST(HandshakeWords, ImpossibleValuesRaise) {
    EXPECT_EQ(ErrorText([] { PLXClientErrorAnswer(cet_OK, false); }),
              "TCP_client_error: there is no any error");
    EXPECT_EQ(ErrorText([] { PLXClientErrorAnswer(cet_NONE, false); }), "Unknown login error");
    EXPECT_EQ(ErrorText([] { PLXClientErrorAnswer(static_cast<TClientErrorType>(9), false); }),
              "Unknown login error");
    EXPECT_EQ(ErrorText([] { PLXAccessLevelErrorWord(cet_OK, false); }), "Unknown login error");
    EXPECT_EQ(ErrorText([] { PrepareHandshakeAnswerError({}, cet_NONE, true); }),
              "Unknown login error");
    EXPECT_EQ(ErrorText([] { PLXAccessLevelWord(static_cast<TPLXClientPrivilege>(4), 0); }),
              "Undetected client mode");
}

// NETOWNER is sent as "NETOWNER" with a second argument of 0 or 4, but as "OWNER" with 8 or 9.
// SERVOWNER is always "OWNER".
TEST(HandshakeWords, AccessLevelOfPositiveAnswers) {
    EXPECT_EQ(PLXAccessLevelWord(clpr_USER, 0), "OK");
    EXPECT_EQ(PLXAccessLevelWord(clpr_ADMIN, 0), "ADMIN");
    EXPECT_EQ(PLXAccessLevelWord(clpr_NETOWNER, 0), "NETOWNER");
    EXPECT_EQ(PLXAccessLevelWord(clpr_NETOWNER, 4), "NETOWNER");
    EXPECT_EQ(PLXAccessLevelWord(clpr_NETOWNER, 8), "OWNER");
    EXPECT_EQ(PLXAccessLevelWord(clpr_NETOWNER, 9), "OWNER");
    EXPECT_EQ(PLXAccessLevelWord(clpr_SERVOWNER, 0), "OWNER");
}

// The answered flags 9 include UTF-8 and protocol flags 0 ask for no KP element, so texts are sent
// in their UTF-8 forms. The ID value is only carried through into the answer.
TPLXHandshakeAnswerInput NetworkAnswerInput() {
    TPLXHandshakeAnswerInput in;
    in.f_LastClientVersion = 2014004;
    in.f_ActLikeServerVersion = 2014004;
    in.f_ProtocolFlags = 0;
    in.f_AnswExtFlags = 9;
    in.f_CliHashA = "kAFQmDzST7DWlj99KOF]cgkd";
    in.PresentServerAddr = "plx.example.net";
    in.PresentServerPort = "41000";
    in.HasNetwork = true;
    in.NoticeActualANSI = "Notice";
    in.NoticeActualUTF8 = "Not\xC3\xAD"
                          "ce";
    in.NetworkNameANSI = kZurichLatin1;
    in.NetworkNameUTF8 = kZurichUtf8;
    in.SpeechLimitTime = 120;
    in.ManagerMode = smm_Light;
    in.ServUptime = 3600;
    return in;
}

// The first line is the client's version. The elements follow in a fixed order, and any change
// alters these bytes. SEF is written in decimal. MTU and NT use the UTF-8 texts because the
// answered flags include 0x8. EM "L" stands for smm_Light.
TEST(HandshakeAnswer, PositiveAnswerBytes) {
    EXPECT_EQ(PrepareHandshakeAnswer(NetworkAnswerInput(), true, "OK"),
              "2014004\r\n"
              "<MT>Notice</MT><SV>2014004</SV><AL>OK</AL>"
              "<BN>plx.example.net</BN><BP>41000</BP><SEF>9</SEF><MTU>Not\xC3\xAD"
              "ce</MTU>"
              "<ID>kAFQmDzST7DWlj99KOF]cgkd</ID><NT>Z\xC3\xBCrich</NT><TT>120</TT>"
              "<EM>L</EM><UT>3600</UT><AVR>v6584-Win32</AVR>\r\n");
}

// Compared with the positive answer, the refusal drops ID, NT and TT, sends SEF as 8 instead of 9,
// and keeps MT, MTU, EM, UT and AVR.
TEST(HandshakeAnswer, NegativeAnswerBytes) {
    EXPECT_EQ(PrepareHandshakeAnswerError(NetworkAnswerInput(), cet_DUPL, false),
              "2014004\r\n"
              "<MT>Notice</MT><SV>2014004</SV><AL>DUPL</AL>"
              "<BN>plx.example.net</BN><BP>41000</BP><SEF>8</SEF><MTU>Not\xC3\xAD"
              "ce</MTU>"
              "<EM>L</EM><UT>3600</UT><AVR>v6584-Win32</AVR>\r\n");

    // A refusal straight after the connect string: no network yet.
    TPLXHandshakeAnswerInput in;
    // With only these fields set, SV still reads 2014004 and an empty MT is written. DUPL with
    // DisableDUPL becomes BLOCK. Answered flags of 3 produce no SEF, and UT is 0; no EM element
    // appears.
    in.f_LastClientVersion = 2012345;
    in.PresentServerAddr = "10.0.0.1";
    in.PresentServerPort = "41000";
    in.f_AnswExtFlags = 3;
    EXPECT_EQ(PrepareHandshakeAnswerError(in, cet_DUPL, true),
              "2012345\r\n"
              "<MT></MT><SV>2014004</SV><AL>BLOCK</AL><BN>10.0.0.1</BN><BP>41000</BP>"
              "<UT>0</UT><AVR>v6584-Win32</AVR>\r\n");
}

// 0x801 is written as SEF 2049. It lacks the UTF-8 bit, so there is no MTU and NT uses the
// single-byte name. Protocol flags 9 add KP and send the backup server in BN and BP. A speech
// limit of 0 drops TT, while CZ 32 appears. EM "P" stands for smm_PLX.
TEST(HandshakeAnswer, OptionalElements) {
    TPLXHandshakeAnswerInput in = NetworkAnswerInput();
    in.f_ProtocolFlags = 9;
    in.f_AnswExtFlags = 0x801;
    in.SpeechLimitTime = 0;
    in.BackupServerAddr = "backup.example.net";
    in.BackupServerPort = "41001";
    in.ManagerMode = smm_PLX;
    EXPECT_EQ(PrepareHandshakeAnswer(in, true, "OWNER"),
              "2014004\r\n"
              "<MT>Notice</MT><SV>2014004</SV><AL>OWNER</AL>"
              "<BN>backup.example.net</BN><BP>41001</BP><SEF>2049</SEF>"
              "<KP>630518</KP><ID>kAFQmDzST7DWlj99KOF]cgkd</ID><NT>Z\xFCrich</NT><CZ>32</CZ>"
              "<EM>P</EM><UT>3600</UT><AVR>v6584-Win32</AVR>\r\n");

    // Newer clients get no own address as backup.
    in = NetworkAnswerInput();
    // With protocol flags 4, BN and BP are sent empty. Answered flags of 0 give no SEF, and no MTU
    // appears. EM "S" stands for smm_Standalone.
    in.f_ProtocolFlags = 4;
    in.f_AnswExtFlags = 0;
    in.NoticeActualANSI.clear();
    in.ManagerMode = smm_Standalone;
    EXPECT_EQ(PrepareHandshakeAnswer(in, true, "ADMIN"),
              "2014004\r\n"
              "<MT></MT><SV>2014004</SV><AL>ADMIN</AL><BN></BN><BP></BP>"
              "<ID>kAFQmDzST7DWlj99KOF]cgkd</ID><NT>Z\xFCrich</NT><TT>120</TT>"
              "<EM>S</EM><UT>3600</UT><AVR>v6584-Win32</AVR>\r\n");
}

// Every answer, including a refusal built from an empty input, is digits followed by CR LF, then
// one tagged line ending in the only other CR LF. It contains no bare LF.
TEST(HandshakeAnswer, EveryAnswerIsTwoLinesWithTheVersionFirst) {
    TPLXHandshakeAnswerInput in = NetworkAnswerInput();
    in.f_LastClientVersion = 2010001;
    in.f_ProtocolFlags = 9;
    for (const std::string& answer :
         {PrepareHandshakeAnswer(in, true, "OK"), PrepareHandshakeAnswerError(in, cet_WRONG, false),
          PrepareHandshakeAnswerError(TPLXHandshakeAnswerInput{}, cet_ERROR, false)}) {
        const std::size_t first = answer.find("\r\n");
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(answer.find_first_not_of("0123456789"), first) << answer;
        EXPECT_EQ(answer.find("\r\n", first + 2), answer.size() - 2) << answer;
        EXPECT_EQ(answer.find('\n'), first + 1);
        TPLXTaggedFields fields;
        // The substring leaves out both CR LF pairs: it starts after the first one, and its length
        // drops the first line and the last two bytes.
        EXPECT_EQ(fields.Parse(answer.substr(first + 2, answer.size() - first - 4)), tfr_OK);
        EXPECT_EQ(fields.Find("AVR"), "v6584-Win32");
    }
}

// --- passwords and control bytes in the log -------------------------------------

struct TMaskCase {
    // Text is the line before logging and Logged the expected line after masking.
    const char* Name;
    std::string Text;
    std::string Logged;
};

class LogMaskTable : public ::testing::TestWithParam<TMaskCase> {};

TEST_P(LogMaskTable, PasswordsAreMaskedEverythingElseIsKept) {
    EXPECT_EQ(PLXLogMaskPasswords(GetParam().Text), GetParam().Logged);
}

// The masked version replaces the code-1 value with "*****", so its length becomes 05. The other
// fields keep their bytes and lengths.
const std::string kAnnUtf8Part = Utf8Part('2', {{'0', "ann@example.org"},
                                                {'1', "h\xC3\xBCnter2"},
                                                {'2', "AB1CD Ann"},
                                                {'3', "PC Only"},
                                                {'6', "Berlin"}});
const std::string kAnnUtf8Masked = Utf8Part('2', {{'0', "ann@example.org"},
                                                  {'1', "*****"},
                                                  {'2', "AB1CD Ann"},
                                                  {'3', "PC Only"},
                                                  {'6', "Berlin"}});

// Every PW value becomes "*****", empty ones too, and a value holding '<' is masked up to "</PW>".
// An unclosed PW is masked to the end of the line. If a U8TF field cannot be read, everything
// after the type digit is masked. In the last row, length 0x19 = 25 covers
// "</EA><PW>secret</PW><ON>A", so the rest "nn</ON>" is masked. The PW value is masked separately.
INSTANTIATE_TEST_SUITE_P(
    Log, LogMaskTable,
    ::testing::Values(
        TMaskCase{"NoPassword", "CT:<VX>1</VX><EA>a@b</EA>", "CT:<VX>1</VX><EA>a@b</EA>"},
        TMaskCase{"ConnectString", "CT:<VX>1</VX><PW>hunter2</PW><ON>Ann</ON>",
                  "CT:<VX>1</VX><PW>*****</PW><ON>Ann</ON>"},
        TMaskCase{"EmptyPasswordIsMaskedToo", "<PW></PW>", "<PW>*****</PW>"},
        TMaskCase{"EveryPasswordElement", "<PW>a</PW><DS>x</DS><PW>b</PW>",
                  "<PW>*****</PW><DS>x</DS><PW>*****</PW>"},
        TMaskCase{"ValueWithBrackets", "<PW>a<b>c</PW><ON>x</ON>", "<PW>*****</PW><ON>x</ON>"},
        TMaskCase{"UnclosedPasswordToTheEnd", "CT:<VX>1</VX><PW>hunter2<ON>Ann",
                  "CT:<VX>1</VX><PW>*****"},
        TMaskCase{"ManagerLogin", "SC:<VX>2014004</VX><OW>op@example.org</OW><PW>mgr</PW>",
                  "SC:<VX>2014004</VX><OW>op@example.org</OW><PW>*****</PW>"},
        TMaskCase{"Utf8Part", "<PW>x</PW><U8TF>" + kAnnUtf8Part + "</U8TF>",
                  "<PW>*****</PW><U8TF>" + kAnnUtf8Masked + "</U8TF>"},
        TMaskCase{"Utf8PartWithBlanks", "<U8TF> " + kAnnUtf8Part + " </U8TF><IP>1</IP>",
                  "<U8TF> " + kAnnUtf8Masked + " </U8TF><IP>1</IP>"},
        TMaskCase{"Utf8PartUnclosed", "<U8TF>" + kAnnUtf8Part, "<U8TF>" + kAnnUtf8Masked},
        TMaskCase{"UnreadableUtf8PartRestIsMasked",
                  "<U8TF>20" + std::string("0Fa@b1zzsecret") + "</U8TF>", "<U8TF>2*****</U8TF>"},
        TMaskCase{"PasswordAfterUnreadableField", "<U8TF>27GG1" + std::string("02pw") + "</U8TF>",
                  "<U8TF>2*****</U8TF>"},
        TMaskCase{"PartInsideAValueDoesNotHideThePasswordAfterIt",
                  "<EA>a<U8TF>2" + std::string("419") + "</EA><PW>secret</PW><ON>Ann</ON>",
                  "<EA>a<U8TF>2" + std::string("419") + "</EA><PW>*****</PW><ON>A*****"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Masking runs first, so the ESC inside the password disappears with it. The remaining ESC, CR, LF
// and 0xFF bytes are written as \x followed by two upper-case hex digits.
TEST(LogTaggedText, MasksThenEscapes) {
    EXPECT_EQ(PLXLogTaggedText("CT:<PW>a\x1B</PW><DS>b\x1B[2J\r\n</DS>\xFF"),
              "CT:<PW>*****</PW><DS>b\\x1B[2J\\x0D\\x0A</DS>\\xFF");
}

} // namespace
} // namespace plx
