// Command lines of the command channel: what the encoders write, and which
// lines the daemon's parse accepts or rejects.
#include <gtest/gtest.h>

#include <string>

#include "command/channel_commands.h"
#include "command/command_common.h"
#include "protocol/client_id.h"

namespace plx {
namespace {

// A valid client ID with lower- and upper-case letters.
const std::string& Id() {
    // Built once and shared by every test. The reject table replaces the character at index 23, so
    // this ID must be at least 24 bytes long.
    static const std::string id = MakeClientIdFromEMail("someone@example.org");
    return id;
}

// Short name for writing counted fields into test lines. As ExactBytesOfSomeLines shows, a field
// is its length as a counted number followed by the bytes: F("Test") is "04Test" and F("") is
// "00".
std::string F(std::string_view aBytes) {
    return ChannelField(aBytes);
}

// The line without its CR LF, as the session hands it to the parse.
std::string Bare(std::string aLine) {
    // Every encoder ends its line with CR LF, and the parse gets lines without it. The check makes
    // an encoder that forgot the terminator fail here rather than as a puzzling parse mismatch.
    EXPECT_EQ(aLine.substr(aLine.size() - 2), "\r\n");
    aLine.resize(aLine.size() - 2);
    return aLine;
}

// Name is streamed into the failure message, so a failing entry of the table can be found.
struct TRejectCase {
    const char* Name;
    std::string Line;
};

// A line is "00", a one-character word, ":" and the word's parameters. Each entry breaks exactly
// one rule of that layout or of a word's fields, and ParseChannelLine must return an empty result
// for it.
TEST(ChannelParse, RejectsMalformedLines) {
    const std::string id = Id();
    // Mute lines carry a network field, a time field of decimal text (empty meaning permanent), a
    // client ID field and a flag character. "counted length past the end" claims five bytes where
    // three follow. "move bad time" ends in a lone "8", a counted-number header with no bytes
    // after it.
    const TRejectCase cases[] = {
        {"empty", ""},
        {"too short", "00A:"},
        {"control byte", "00A:0\x01"},
        {"line feed inside", "00X:00\n00X:00"},
        {"unknown word", "00U:00"},
        {"lower-case word", "00x:00"},
        {"no colon", "00X;00"},
        {"not 00", "01X:00"},
        {"parameters where none belong", "00X:0000"},
        {"pid without field", "00X:0"},
        {"counted length past the end", "00C:05Tes"},
        {"bad hex in length", "00C:0GTest"},
        {"bad UTF-8 network", "00C:" + F("\xff\xfe")},
        {"extra bytes after a field", "00C:" + F("Test") + "x"},
        {"mute without flag", "00D:" + F("Test") + F("") + F(id)},
        {"mute flag not 0/1", "00D:" + F("Test") + F("") + F(id) + "?"},
        {"mute with bad time", "00D:" + F("Test") + F("1h") + F(id) + "1"},
        {"mute invalid client ID", "00D:" + F("Test") + F("") + F("abc") + "1"},
        {"mute client ID one letter changed",
         "00D:" + F("Test") + F("") + F(id.substr(0, 23) + (id[23] == 'A' ? "B" : "A")) + "1"},
        {"mute empty network", "00D:" + F("") + F("") + F(id) + "1"},
        {"admin invalid client ID", "00F:" + F("Test") + F("nobody") + "1"},
        {"notice empty", "00I:" + F("Test") + F("")},
        {"mode two flag chars", "00K:" + F("Test") + "11"},
        {"server manager mode 04", "00N:04"},
        {"server manager mode one digit", "00N:1"},
        {"move to the same network", "00S:" + F(id) + F("Test") + F("Test") + "00"},
        {"move bad time", "00S:" + F(id) + F("Test") + F("Net01") + "8"},
        {"disconnect client without network", "00T:" + F("") + F(id)},
        {"disconnect invalid client ID", "00T:" + F("Test") + F("x")},
        {"log text without field", "00W:0"},
        {"manager 3", "00Y:03"},
        {"manager index one digit", "00Y:0"},
        {"manager port 0", "00Z:" + F("host") + F("0")},
        {"manager port 65536", "00Z:" + F("host") + F("65536")},
        {"log level 7", "00b:" + F("7")},
        {"log level empty", "00b:" + F("")},
        {"manager password index 3", "001:" + F("3") + F("pw")},
        {"manager password empty address", "002:" + F("") + F("pw")},
    };
    // The case name is streamed so a failure tells which entry was accepted.
    for (const TRejectCase& c : cases)
        EXPECT_FALSE(ParseChannelLine(c.Line)) << c.Name;
}

// The parse has no length limit of its own. The reader's limit is tested in the session tests.
TEST(ChannelParse, OverlongLinesAreOnlyAFaultOfTheReader) {
    // The parse itself has no limit; the session's reader stops a line past
    // kChannelMaxLine bytes before it gets here.
    const std::string text(2000, 'x');
    // Bare drops the CR LF that the encoder appended, so the parse sees the line as the session
    // would hand it over.
    EXPECT_TRUE(ParseChannelLine(Bare(ChannelLineLogText(text))));
}

TEST(ChannelParse, BlanksAroundTheLineAreTrimmedAndTabIsAllowed) {
    // Blanks before "00" and after the parameters, including a trailing tab, are trimmed before
    // the layout is checked.
    const auto pid = ParseChannelLine("  00X:00 \t");
    ASSERT_TRUE(pid);
    EXPECT_EQ(pid->cc_Word, chw_Pid);
    // A tab inside a field survives into cc_Text. Tab is not refused like the control byte \x01 in
    // the reject table.
    const auto notice = ParseChannelLine(Bare(ChannelLineNoticeSet("Test", "a\tb")));
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->cc_Text, "a\tb");
}

// The no-operation word ignores what its parameters say ("xy" is not "00"), but the line still
// needs its six bytes. The pid word, by contrast, rejects "0000".
TEST(ChannelParse, NoOperationNeedsSixBytes) {
    EXPECT_TRUE(ParseChannelLine("00A:xy"));
    EXPECT_FALSE(ParseChannelLine("00A:x"));
}

TEST(ChannelParse, ListWholeServerOrOneNetwork) {
    // List without parameters asks for the whole server. ListNetwork names one network, clears
    // cc_WholeServer and fills cc_Network.
    const auto all = ParseChannelLine(Bare(ChannelLineNoParams(chw_List)));
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->cc_WholeServer);
    const auto one = ParseChannelLine(Bare(ChannelLineListNetwork("Net01")));
    ASSERT_TRUE(one);
    EXPECT_FALSE(one->cc_WholeServer);
    EXPECT_EQ(one->cc_Network, "Net01");
}

// Every encoder's line must parse back into the same word and fields. The table below shows how
// each word spreads its parameters over the shared TChannelCommand members.
TEST(ChannelEncode, LinesReadBackWithTheirFields) {
    const std::string id = Id();
    struct TCase {
        const char* Name;
        std::string Line;
        TChannelCommand Expected;
    };
    // Builds the expected command. Action is 1 or 0 for a set or cleared flag and -1 for the '?'
    // status query, as in "connect status".
    auto cmd = [](TChannelWord w, std::string net, std::string text, std::string text2,
                  std::uint32_t number, std::int32_t action) {
        TChannelCommand c;
        c.cc_Word = w;
        c.cc_Network = std::move(net);
        c.cc_Text = std::move(text);
        c.cc_Text2 = std::move(text2);
        c.cc_Number = number;
        c.cc_Action = action;
        return c;
    };
    // Password by index puts the index in cc_Number and the password in cc_Text, while password by
    // address uses cc_Text and cc_Text2. Mute puts the client ID in cc_Text and the seconds in
    // cc_Number. Move puts the source network in cc_Network, the ID in cc_Text and the target in
    // cc_Text2.
    const TCase cases[] = {
        {"password by index", ChannelLineManagerPasswordByIndex(2, "pw"),
         cmd(chw_ManagerPasswordByIndex, "", "pw", "", 2, 0)},
        {"password by address", ChannelLineManagerPasswordByAddress("h.example", "pw"),
         cmd(chw_ManagerPasswordByAddress, "", "h.example", "pw", 0, 0)},
        {"reread default", ChannelLineReread(chw_RereadMutes, ""),
         cmd(chw_RereadMutes, "", "", "", 0, 0)},
        {"reread file", ChannelLineReread(chw_RereadNotices, "/tmp/n.txt"),
         cmd(chw_RereadNotices, "", "/tmp/n.txt", "", 0, 0)},
        {"mute permanent", ChannelLineMuteBlock(chw_Mute, "Test", 0, id, true),
         cmd(chw_Mute, "Test", id, "", 0, 1)},
        {"mute for an hour", ChannelLineMuteBlock(chw_Mute, "Test", 3600, id, true),
         cmd(chw_Mute, "Test", id, "", 3600, 1)},
        {"unblock", ChannelLineMuteBlock(chw_Block, "Test", 0, id, false),
         cmd(chw_Block, "Test", id, "", 0, 0)},
        {"admin add", ChannelLineNetworkTextFlag(chw_Admin, "Test", id, true),
         cmd(chw_Admin, "Test", id, "", 0, 1)},
        {"right delete", ChannelLineNetworkTextFlag(chw_Right, "Test", "a@b.c", false),
         cmd(chw_Right, "Test", "a@b.c", "", 0, 0)},
        {"right mark", ChannelLineNetworkTextFlag(chw_RightMark, "Test", "a@b.c", true),
         cmd(chw_RightMark, "Test", "a@b.c", "", 0, 1)},
        {"notice", ChannelLineNoticeSet("Test", "Members only"),
         cmd(chw_NoticeSet, "Test", "Members only", "", 0, 0)},
        {"notice clear", ChannelLineNoticeClear("Test"),
         cmd(chw_NoticeClear, "Test", "", "", 0, 0)},
        {"connect status", ChannelLineNetworkMode(chw_ConnectListedOnly, "Test", '?'),
         cmd(chw_ConnectListedOnly, "Test", "", "", 0, -1)},
        {"talk enable", ChannelLineNetworkMode(chw_TalkMarkedOnly, "Test", '1'),
         cmd(chw_TalkMarkedOnly, "Test", "", "", 0, 1)},
        {"server manager mode", ChannelLineServerManagerMode(3),
         cmd(chw_ServerManagerMode, "", "", "", 3, 0)},
        {"network manager mode", ChannelLineNetworkManagerMode("Test", 1),
         cmd(chw_NetworkManagerMode, "Test", "", "", 1, 0)},
        {"move temporary", ChannelLineMoveClient(id, "Test", "Net01", 300),
         cmd(chw_MoveClient, "Test", id, "Net01", 300, 0)},
        {"move permanent", ChannelLineMoveClient(id, "Test", "Net01", 0),
         cmd(chw_MoveClient, "Test", id, "Net01", 0, 0)},
        {"disconnect all", ChannelLineDisconnect("", ""), cmd(chw_Disconnect, "", "", "", 0, 0)},
        {"disconnect network", ChannelLineDisconnect("Test", ""),
         cmd(chw_Disconnect, "Test", "", "", 0, 0)},
        {"disconnect client", ChannelLineDisconnect("Test", id),
         cmd(chw_Disconnect, "Test", id, "", 0, 0)},
        {"log text", ChannelLineLogText("hello"), cmd(chw_LogText, "", "hello", "", 0, 0)},
        {"manager by index", ChannelLineDisconnectManagerIdx(2),
         cmd(chw_DisconnectManagerIdx, "", "", "", 2, 0)},
        {"manager by address", ChannelLineDisconnectManagerAddrPort("h", 8080),
         cmd(chw_DisconnectManagerAddrPort, "", "h", "", 8080, 0)},
        {"log level", ChannelLineLogLevel(6), cmd(chw_LogLevel, "", "", "", 6, 0)},
        {"flush", ChannelLineNoParams(chw_FlushData), cmd(chw_FlushData, "", "", "", 0, 0)},
    };
    // The raw line is printed with the name, so a failure shows the bytes the encoder wrote.
    for (const TCase& c : cases) {
        const auto parsed = ParseChannelLine(Bare(c.Line));
        ASSERT_TRUE(parsed) << c.Name << ": " << c.Line;
        EXPECT_EQ(parsed->cc_Word, c.Expected.cc_Word) << c.Name;
        EXPECT_EQ(parsed->cc_Network, c.Expected.cc_Network) << c.Name;
        EXPECT_EQ(parsed->cc_Text, c.Expected.cc_Text) << c.Name;
        EXPECT_EQ(parsed->cc_Text2, c.Expected.cc_Text2) << c.Name;
        EXPECT_EQ(parsed->cc_Number, c.Expected.cc_Number) << c.Name;
        EXPECT_EQ(parsed->cc_Action, c.Expected.cc_Action) << c.Name;
    }
}

TEST(ChannelEncode, ExactBytesOfSomeLines) {
    // A word without parameters is written with "00" after the colon.
    EXPECT_EQ(ChannelLineNoParams(chw_Stop), "00B:00\r\n");
    // "04Test" is the network, "00" the empty time field meaning permanent, "02ID" the client and
    // "1" the flag.
    EXPECT_EQ(ChannelLineMuteBlock(chw_Mute, "Test", 0, "ID", true), "00D:04Test0002ID1\r\n");
    // The mute time is a field of decimal text: 90 seconds becomes "0290", not a hex counted
    // number.
    EXPECT_EQ(ChannelLineMuteBlock(chw_Mute, "Test", 90, "ID", true), "00D:04Test029002ID1\r\n");
    // Small numbers are counted numbers of two hex digits, so index 2 is "02". The log level, by
    // contrast, is a decimal text field: 3 becomes "013".
    EXPECT_EQ(ChannelLineDisconnectManagerIdx(2), "00Y:02\r\n");
    EXPECT_EQ(ChannelLineServerManagerMode(1), "00N:01\r\n");
    EXPECT_EQ(ChannelLineLogLevel(3), "00b:013\r\n");
    // The move time is a counted number: 300 is 0x012C, so header "82" announces two bytes,
    // "012C".
    EXPECT_EQ(ChannelLineMoveClient("I", "A", "B", 300), "00S:01I01A01B82012C\r\n");
}

// 600 two-byte characters make 1200 bytes. The cut keeps 500 characters, 1000 bytes, ending on a
// character boundary so the text stays valid UTF-8 for the parse.
TEST(ChannelEncode, LogTextIsCutToFiveHundredCharacters) {
    std::string text;
    for (int i = 0; i < 600; ++i)
        text += "\xc3\xa4"; // two bytes, one character
    const auto parsed = ParseChannelLine(Bare(ChannelLineLogText(text)));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->cc_Text.size(), 1000u);
}

} // namespace
} // namespace plx
