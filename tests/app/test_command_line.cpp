// Tests of the command line: command words, flags, parameter rules, surplus
// and junk words, and the help texts.
#include "app/command_line.h"
#include "foundation/version.h"
#include "protocol/client_id.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>

namespace plx {
namespace {

using Args = std::vector<std::string>;

// Working directory handed to the parser; relative file names of the reread commands are resolved
// against it, as RereadFileNamesBecomeAbsolute expects.
constexpr const char* kCwd = "/home/op/work";

TPLXCommandLine Parse(const Args& args) {
    return ParseCommandLine(args, kCwd);
}

std::string Lower(std::string s) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// ------------------------------------------------------------ command words --

TEST(CommandLineWords, TableHasEveryWordOnceAndCoversEveryCommand) {
    const auto& table = CommandWordTable();
    // 114 words map to fewer commands, so several words are aliases of one command, such as
    // "nostdout" for rrc_RUN below.
    EXPECT_EQ(table.size(), 114u);
    std::set<std::string> words;
    std::set<int> commands;
    for (const auto& w : table) {
        // insert returns false as its second member for a word already in the set, which flags a
        // duplicate.
        EXPECT_TRUE(words.insert(w.cw_Word).second) << w.cw_Word;
        commands.insert(w.cw_Command);
    }
    // Every command value from 1 up to kPLXCommandLineCommandCount - 1 needs at least one word,
    // while rrc_UNKNOWN must have none, so no word can select it.
    for (int c = 1; c < kPLXCommandLineCommandCount; ++c)
        EXPECT_TRUE(commands.count(c)) << "command without a word: " << c;
    EXPECT_FALSE(commands.count(rrc_UNKNOWN));
}

TEST(CommandLineWords, EveryWordMapsToItsCommandInAnyCaseAndTrimmed) {
    for (const auto& w : CommandWordTable()) {
        EXPECT_EQ(LookupCommandWord(w.cw_Word), w.cw_Command) << w.cw_Word;
        // Lookup ignores case and strips the blank, tab, CR and LF around the word.
        EXPECT_EQ(LookupCommandWord(Lower(w.cw_Word)), w.cw_Command) << w.cw_Word;
        EXPECT_EQ(LookupCommandWord(std::string(" \t") + w.cw_Word + "\r\n"), w.cw_Command)
            << w.cw_Word;
    }
}

TEST(CommandLineWords, SpotChecksOfTheTable) {
    // Aliases whose spelling differs from the name of the command they select.
    const std::vector<std::pair<std::string, TPLXCommandLineCommand>> cases = {
        {"clientid", rrc_SERVERID},
        {"nostdout", rrc_RUN},
        {"tempclientmove", rrc_DAEMON_MOVE_CLIENT_TEMP},
        {"plx", rrc_ANSI},
        {"consolecharset", rrc_OEM},
        {"alllist", rrc_DAEMON_LISTALL},
        {"clrnotice", rrc_DAEMON_NOTICE_CLEAR},
        {"memoryreport", rrc_DAEMON_MEMORY_REPORT},
        {"frereadnotices", rrc_FILE_REREAD_NOTICES},
        {"daemonsetmanpassaddr", rrc_DAEMON_SETMANPASSADDR},
    };
    for (const auto& [word, cmd] : cases)
        EXPECT_EQ(LookupCommandWord(word), cmd) << word;
}

TEST(CommandLineWords, DaemonCommandsAreExactlyTheChannelOnes) {
    // The thirteen commands the tool handles itself; every other value, checked from 0 upward,
    // must count as a daemon command.
    const std::set<int> local = {
        rrc_UNKNOWN,        rrc_CHARSETS, rrc_ANSI,       rrc_OEM,  rrc_SETMANPASSIDX,
        rrc_SETMANPASSADDR, rrc_RUN,      rrc_DEBUG,      rrc_HELP, rrc_SERVERID,
        rrc_LOGFILENAME,    rrc_VERSION,  rrc_CHECKCONFIG};
    for (int c = 0; c < kPLXCommandLineCommandCount; ++c)
        EXPECT_EQ(IsDaemonCommand(static_cast<TPLXCommandLineCommand>(c)), !local.count(c)) << c;
}

// -------------------------------------------------------------------- flags --

TEST(CommandLineFlags, NoWordsRunsDebugWithTheDefaultConfiguration) {
    // With no words the defaults show: debug mode, server.ini, no encoding chosen, log level 2 and
    // no time.
    const TPLXCommandLine cl = Parse({});
    EXPECT_EQ(cl.cl_Command, rrc_DEBUG);
    EXPECT_EQ(cl.cl_ConfigFileName, "server.ini");
    EXPECT_EQ(cl.cl_Encoding, ce_None);
    EXPECT_EQ(cl.cl_LogLevel, 2);
    EXPECT_EQ(cl.cl_TimeSeconds, 0);
}

TEST(CommandLineFlags, EncodingFlags) {
    // Long forms ignore case and may be shortened to "--utf", and blanks around a flag are
    // trimmed; "help" follows so that the flag is parsed before a command word.
    const std::vector<std::pair<std::string, TPLXConsoleEncoding>> cases = {
        {"-u", ce_UTF8}, {"--utf8", ce_UTF8}, {"--UTF", ce_UTF8}, {" -U ", ce_UTF8},
        {"-a", ce_ANSI}, {"--Ansi", ce_ANSI}, {"-o", ce_OEM},     {"--oem", ce_OEM},
    };
    for (const auto& [flag, enc] : cases) {
        const TPLXCommandLine cl = Parse({flag, "help"});
        EXPECT_EQ(cl.cl_Command, rrc_HELP) << flag;
        EXPECT_EQ(cl.cl_Encoding, enc) << flag;
    }
}

TEST(CommandLineFlags, HelpAndVersionFlagsSelectTheirCommandWhateverFollows) {
    // A help or version flag decides the command even when other words follow, including a word
    // that would be refused on its own.
    const std::vector<std::pair<Args, TPLXCommandLineCommand>> cases = {
        {{"--help"}, rrc_HELP},         {{"-h"}, rrc_HELP},
        {{"-H", "nonsense"}, rrc_HELP}, {{"-u", "--help"}, rrc_HELP},
        {{"--version"}, rrc_VERSION},   {{"--VERSION", "run"}, rrc_VERSION},
    };
    for (const auto& [args, cmd] : cases)
        EXPECT_EQ(Parse(args).cl_Command, cmd) << args[0];
}

TEST(CommandLineWords, CheckConfigTakesAnOptionalConfiguration) {
    EXPECT_EQ(Parse({"checkconfig"}).cl_Command, rrc_CHECKCONFIG);
    EXPECT_EQ(Parse({"checkconfig"}).cl_ConfigFileName, "server.ini");
    // The word after checkconfig replaces the default configuration name.
    const TPLXCommandLine cl = Parse({"CheckConfig", "other.ini"});
    EXPECT_EQ(cl.cl_Command, rrc_CHECKCONFIG);
    EXPECT_EQ(cl.cl_ConfigFileName, "other.ini");
}

TEST(CommandLineFlags, ASecondEncodingFlagIsAnError) {
    // Any second encoding flag, even the same one or one separated from the first by list flags,
    // makes the whole line unknown.
    const std::vector<Args> cases = {
        {"-u", "-a", "list"}, {"-u", "-u"}, {"--oem", "-l", "--utf8", "help"}, {"-a", "-o"}};
    for (const auto& args : cases)
        EXPECT_EQ(Parse(args).cl_Command, rrc_UNKNOWN) << args[0] << " " << args[1];
}

TEST(CommandLineFlags, ListFlags) {
    struct Case {
        Args words;
        TPLXCommandLineListFlags expected;
    };
    // Arguments follow the field order of TPLXCommandLineListFlags; 1 and 0 convert to true and
    // false.
    auto F = [](bool id, bool ip, bool em, bool pr, bool flat, bool empty, bool man) {
        return TPLXCommandLineListFlags{id, ip, em, pr, flat, empty, man};
    };
    // "-f" sets id, ip, email, proto and man but not flat or empty, which must be added as in the
    // "--full -l -t" case; repeating a flag or mixing in an encoding flag leaves the list flags as
    // they are. "--mananager" is accepted as spelled.
    const std::vector<Case> cases = {
        {{"-d"}, F(1, 0, 0, 0, 0, 0, 0)},
        {{"--id"}, F(1, 0, 0, 0, 0, 0, 0)},
        {{"-i"}, F(0, 1, 0, 0, 0, 0, 0)},
        {{"--ip"}, F(0, 1, 0, 0, 0, 0, 0)},
        {{"-e"}, F(0, 0, 1, 0, 0, 0, 0)},
        {{"--email"}, F(0, 0, 1, 0, 0, 0, 0)},
        {{"-p"}, F(0, 0, 0, 1, 0, 0, 0)},
        {{"--proto"}, F(0, 0, 0, 1, 0, 0, 0)},
        {{"-l"}, F(0, 0, 0, 0, 1, 0, 0)},
        {{"--flat"}, F(0, 0, 0, 0, 1, 0, 0)},
        {{"-t"}, F(0, 0, 0, 0, 0, 1, 0)},
        {{"--empty"}, F(0, 0, 0, 0, 0, 1, 0)},
        {{"-m"}, F(0, 0, 0, 0, 0, 0, 1)},
        {{"--man"}, F(0, 0, 0, 0, 0, 0, 1)},
        {{"--mananager"}, F(0, 0, 0, 0, 0, 0, 1)},
        {{"-f"}, F(1, 1, 1, 1, 0, 0, 1)},
        {{"--full", "-l", "-t"}, F(1, 1, 1, 1, 1, 1, 1)},
        {{"-d", "-d", "-u"}, F(1, 0, 0, 0, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        Args args = c.words;
        // Each flag set is followed by "list" so the flags apply to a command that uses them.
        args.push_back("list");
        const TPLXCommandLine cl = Parse(args);
        EXPECT_EQ(cl.cl_Command, rrc_DAEMON_LISTALL) << c.words[0];
        // Compares the whole flag struct at once, so a flag set by mistake fails as well as one
        // left unset.
        EXPECT_EQ(cl.cl_ListFlags, c.expected) << c.words[0];
    }
}

TEST(CommandLineFlags, FlagsEndAtTheFirstOtherWord) {
    // "-l" is still read as a flag, but once "listnet" is seen the later "-u" becomes its network
    // parameter, not an encoding flag.
    const TPLXCommandLine cl = Parse({"-l", "listnet", "-u"});
    EXPECT_EQ(cl.cl_Command, rrc_DAEMON_LISTNET);
    EXPECT_EQ(cl.cl_NetworkName, "-u");
    EXPECT_EQ(cl.cl_Encoding, ce_None);
    EXPECT_TRUE(cl.cl_ListFlags.clf_Flat);
}

TEST(CommandLineFlags, OnlyFlagsRunsDebug) {
    // Flags alone still fall back to debug, keeping the chosen encoding.
    const TPLXCommandLine cl = Parse({"-u", "-f"});
    EXPECT_EQ(cl.cl_Command, rrc_DEBUG);
    EXPECT_EQ(cl.cl_Encoding, ce_UTF8);
}

// --------------------------------------------------------- word:anything ----

TEST(CommandLineHelpWord, KnownWordWithColonRunsHelp) {
    // A known word followed by a colon and any text, further colons included, asks for help; an
    // unknown or empty word before the colon is refused.
    const std::vector<std::pair<std::string, TPLXCommandLineCommand>> cases = {
        {"mute:x", rrc_HELP},         {"MUTE:", rrc_HELP}, {"list:a:b", rrc_HELP},
        {"nosuch:x", rrc_UNKNOWN},    {":x", rrc_UNKNOWN}, {":", rrc_UNKNOWN},
        {"run:server.ini", rrc_HELP},
    };
    for (const auto& [word, cmd] : cases)
        EXPECT_EQ(Parse({word}).cl_Command, cmd) << word;
    // This holds after a flag and with a surplus word behind it.
    EXPECT_EQ(Parse({"-u", "mute:x", "surplus"}).cl_Command, rrc_HELP);
}

// --------------------------------------------------------------- parameters --

// One parameter case: the words, the command expected (rrc_UNKNOWN for a
// refusal) and the fields expected on success (unset fields keep defaults).
// A client ID of the form the daemon accepts.
const std::string kId = MakeClientIdFromEMail("someone@example.org");

// Defaults equal what the parser sets when no parameter is given, so a case names only the fields
// it changes; designated initializers must keep this declaration order.
struct ParamCase {
    Args words{};
    TPLXCommandLineCommand command = rrc_UNKNOWN;
    std::string config = "server.ini";
    std::string network{};
    std::string text2{};
    std::string text3{};
    std::int64_t time = 0;
    int index = 0;
    int logLevel = 2;
    std::string address{};
    int port = 0;
    std::string password{};
    std::string file{};
    TPLXSystemManagerMode mode = smm_Standalone;
};

void ExpectCase(const ParamCase& c) {
    std::string label;
    // Brackets make empty and blank words visible in failure messages.
    for (const auto& w : c.words)
        label += "[" + w + "]";
    const TPLXCommandLine cl = Parse(c.words);
    // ASSERT stops on a wrong command, so the field checks below run only after the expected
    // command, and a refusal checks nothing more.
    ASSERT_EQ(cl.cl_Command, c.command) << label;
    if (c.command == rrc_UNKNOWN)
        return;
    EXPECT_EQ(cl.cl_ConfigFileName, c.config) << label;
    EXPECT_EQ(cl.cl_NetworkName, c.network) << label;
    EXPECT_EQ(cl.cl_Text2, c.text2) << label;
    EXPECT_EQ(cl.cl_Text3, c.text3) << label;
    EXPECT_EQ(cl.cl_TimeSeconds, c.time) << label;
    EXPECT_EQ(cl.cl_ManagerIndex, c.index) << label;
    EXPECT_EQ(cl.cl_LogLevel, c.logLevel) << label;
    EXPECT_EQ(cl.cl_ManagerAddress, c.address) << label;
    EXPECT_EQ(cl.cl_ManagerPort, c.port) << label;
    EXPECT_EQ(cl.cl_Password, c.password) << label;
    EXPECT_EQ(cl.cl_FileName, c.file) << label;
    EXPECT_EQ(cl.cl_ManagerMode, c.mode) << label;
}

TEST(CommandLineParameters, ConfigOnlyCommands) {
    // The config name is trimmed and words after it are ignored, but a given name that is empty or
    // only blanks is refused rather than replaced by server.ini; help and charsets accept any
    // following word.
    const std::vector<ParamCase> cases = {
        {{"debug"}, rrc_DEBUG},
        {{"run", "alt.ini"}, rrc_RUN, "alt.ini"},
        {{"RUN", "  alt.ini  ", "surplus", "words"}, rrc_RUN, "alt.ini"},
        {{"run", ""}, rrc_UNKNOWN},
        {{"run", " \t "}, rrc_UNKNOWN},
        {{"logfilename", "x.ini"}, rrc_LOGFILENAME, "x.ini"},
        {{"list"}, rrc_DAEMON_LISTALL},
        {{"list", "extra.ini"}, rrc_DAEMON_LISTALL, "extra.ini"},
        {{"dstop"}, rrc_DAEMON_STOP},
        {{"dpid", "c.ini"}, rrc_DAEMON_PID, "c.ini"},
        {{"uptime"}, rrc_DAEMON_UPTIME},
        {{"drereadall"}, rrc_DAEMON_REREAD_ALL},
        {{"drereadmutes"}, rrc_DEFAULT_REREAD_MUTES},
        {{"memoryreport"}, rrc_DAEMON_MEMORY_REPORT},
        {{"flushdata"}, rrc_DAEMON_FLUSH_DATA},
        {{"threads"}, rrc_DAEMON_THREADS},
        {{"disconnectall"}, rrc_DAEMON_DISCONNECT_ALL},
        {{"dreopenlog"}, rrc_DAEMON_REOPEN_LOG},
        {{"help", "anything"}, rrc_HELP},
        {{"charsets", "x"}, rrc_CHARSETS},
        {{"ansi"}, rrc_ANSI},
        {{"oem"}, rrc_OEM},
    };
    for (const auto& c : cases)
        ExpectCase(c);
}

TEST(CommandLineParameters, IndexPortLogLevelAndMode) {
    // Manager index runs 0 to 2 and must be a number, and the password must be present and
    // non-empty. A port lies in 1 to 65535. Log level runs 0 to 6; a number too large for an
    // integer and digits with trailing text are refused. Server manager mode takes a name or a
    // number up to 3, and the network form needs both the network and the mode.
    const std::vector<ParamCase> cases = {
        {.words = {"setmanpassidx", "0", "secret"},
         .command = rrc_SETMANPASSIDX,
         .password = "secret"},
        {.words = {"setmanpassidx", "2", "pw", "m.ini"},
         .command = rrc_SETMANPASSIDX,
         .config = "m.ini",
         .index = 2,
         .password = "pw"},
        {.words = {"dsetmanpassidx", "1", "pw"},
         .command = rrc_DAEMON_SETMANPASSIDX,
         .index = 1,
         .password = "pw"},
        {.words = {"setmanpassidx", "3", "pw"}, .command = rrc_UNKNOWN},
        {.words = {"setmanpassidx", "-1", "pw"}, .command = rrc_UNKNOWN},
        {.words = {"setmanpassidx", "x", "pw"}, .command = rrc_UNKNOWN},
        {.words = {"setmanpassidx", "1"}, .command = rrc_UNKNOWN},
        {.words = {"setmanpassidx", "1", ""}, .command = rrc_UNKNOWN},
        {.words = {"setmanpassaddr", "sm.example", "pw"},
         .command = rrc_SETMANPASSADDR,
         .address = "sm.example",
         .password = "pw"},
        {.words = {"dsetmanpassaddr", "sm.example", "pw", "c.ini"},
         .command = rrc_DAEMON_SETMANPASSADDR,
         .config = "c.ini",
         .address = "sm.example",
         .password = "pw"},
        {.words = {"setmanpassaddr", "", "pw"}, .command = rrc_UNKNOWN},
        {.words = {"disconnectmanidx", "2"}, .command = rrc_DAEMON_DISCONNECT_MAN_IDX, .index = 2},
        {.words = {"disconnectmanidx", "9"}, .command = rrc_UNKNOWN},
        {.words = {"disconnectmanaddrport", "sm", "10025", "c.ini"},
         .command = rrc_DAEMON_DISCONNECT_MAN_ADDR_PORT,
         .config = "c.ini",
         .address = "sm",
         .port = 10025},
        {.words = {"disconnectmanaddrport", "sm", "1"},
         .command = rrc_DAEMON_DISCONNECT_MAN_ADDR_PORT,
         .address = "sm",
         .port = 1},
        {.words = {"disconnectmanaddrport", "sm", "65535"},
         .command = rrc_DAEMON_DISCONNECT_MAN_ADDR_PORT,
         .address = "sm",
         .port = 65535},
        {.words = {"disconnectmanaddrport", "sm", "0"}, .command = rrc_UNKNOWN},
        {.words = {"disconnectmanaddrport", "sm", "65536"}, .command = rrc_UNKNOWN},
        {.words = {"disconnectmanaddrport", "sm"}, .command = rrc_UNKNOWN},
        {.words = {"setloglevel", "0"}, .command = rrc_DAEMON_LOGLEVEL, .logLevel = 0},
        {.words = {"setloglevel", "6", "c.ini"},
         .command = rrc_DAEMON_LOGLEVEL,
         .config = "c.ini",
         .logLevel = 6},
        {.words = {"setloglevel", "7"}, .command = rrc_UNKNOWN},
        {.words = {"setloglevel", "99999999999999999999"}, .command = rrc_UNKNOWN},
        {.words = {"setloglevel", "3x"}, .command = rrc_UNKNOWN},
        {.words = {"dservmanmode", "light"},
         .command = rrc_DAEMON_SERVER_MANAGER_MODE,
         .mode = smm_Light},
        {.words = {"dservmanmode", "3"},
         .command = rrc_DAEMON_SERVER_MANAGER_MODE,
         .mode = smm_PLX},
        {.words = {"dservmanmode", "4"}, .command = rrc_UNKNOWN},
        {.words = {"dservmanmode", "maybe"}, .command = rrc_UNKNOWN},
        {.words = {"dnetmanmode", "Net01", "N"},
         .command = rrc_DAEMON_NETWORK_MANAGER_MODE,
         .network = "Net01",
         .mode = smm_Notify},
        {.words = {"dnetmanmode", "Net01"}, .command = rrc_UNKNOWN},
    };
    for (const auto& c : cases)
        ExpectCase(c);
}

TEST(CommandLineParameters, NetworksClientsAndTexts) {
    // A network name must be present and non-empty. logtext trims its text but refuses an empty
    // one, while clientid takes any text. mute and similar commands need a well-formed client ID.
    // For move the order is client ID, source network, target network, stored as text2, network
    // and text3.
    const std::vector<ParamCase> cases = {
        {.words = {"listnet", "Net01"}, .command = rrc_DAEMON_LISTNET, .network = "Net01"},
        {.words = {"listnet"}, .command = rrc_UNKNOWN},
        {.words = {"listnet", ""}, .command = rrc_UNKNOWN},
        {.words = {"connstatus", "N"}, .command = rrc_DAEMON_MODE_CONN_STATUS, .network = "N"},
        {.words = {"talkdisable", "N", "c.ini"},
         .command = rrc_DAEMON_MODE_TALK_DISABLE,
         .config = "c.ini",
         .network = "N"},
        {.words = {"noticeclear", "N"}, .command = rrc_DAEMON_NOTICE_CLEAR, .network = "N"},
        {.words = {"logtext", "  hello world  "},
         .command = rrc_DAEMON_LOGTEXT,
         .text2 = "hello world"},
        {.words = {"logtext", ""}, .command = rrc_UNKNOWN},
        {.words = {"clientid", "abc"}, .command = rrc_SERVERID, .text2 = "abc"},
        {.words = {"clientid"}, .command = rrc_UNKNOWN},
        {.words = {"mute", "Net01", kId},
         .command = rrc_DAEMON_MUTE,
         .network = "Net01",
         .text2 = kId},
        {.words = {"mute", "Net01"}, .command = rrc_UNKNOWN},
        {.words = {"mute", "Net01", ""}, .command = rrc_UNKNOWN},
        {.words = {"rightadd", "Net01", "a@b.c", "c.ini"},
         .command = rrc_DAEMON_RIGHT_ADD,
         .config = "c.ini",
         .network = "Net01",
         .text2 = "a@b.c"},
        {.words = {"noticeset", "Net01", "Members only"},
         .command = rrc_DAEMON_NOTICE_SET,
         .network = "Net01",
         .text2 = "Members only"},
        {.words = {"clidisconnect", "Net01", kId},
         .command = rrc_DAEMON_DISCONNECT_CLIENT,
         .network = "Net01",
         .text2 = kId},
        {.words = {"move", kId, "From", "To"},
         .command = rrc_DAEMON_MOVE_CLIENT,
         .network = "From",
         .text2 = kId,
         .text3 = "To"},
        {.words = {"move", kId, "From"}, .command = rrc_UNKNOWN},
        {.words = {"move", kId, "", "To"}, .command = rrc_UNKNOWN},
        // Network names are UTF-8 text; bytes that are not UTF-8 are refused.
        {.words = {"listnet", "Сеть"}, .command = rrc_DAEMON_LISTNET, .network = "Сеть"},
        {.words = {"listnet", "\xFF\xFE"}, .command = rrc_UNKNOWN},
    };
    for (const auto& c : cases)
        ExpectCase(c);
}

TEST(CommandLineParameters, AWordThatIsNotAClientIdIsNamedInTheError) {
    // Each error names the command word as typed, quotes the rejected word and adds this fixed
    // explanation.
    const std::string why =
        " is not a client ID (24 characters, as the command clientid computes it from an "
        "e-mail address)";
    // Words one character shorter or longer than kId are refused just like plain text; for
    // movetemp the client ID is the first parameter.
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"mute", "Net01", "notAnId"}, "mute: \"notAnId\"" + why},
        {{"unmute", "Net01", "abc"}, "unmute: \"abc\"" + why},
        {{"blocktemp", "Net01", "1h", kId.substr(1)}, "blocktemp: \"" + kId.substr(1) + "\"" + why},
        {{"adminadd", "Net01", kId + "A"}, "adminadd: \"" + kId + "A\"" + why},
        {{"clientdisconnect", "Net01", "x"}, "clientdisconnect: \"x\"" + why},
        {{"movetemp", "x", "1h", "A", "B"}, "movetemp: \"x\"" + why},
    };
    for (const auto& [words, error] : cases) {
        const TPLXCommandLine cl = ParseCommandLine(words, "/tmp");
        EXPECT_EQ(cl.cl_Command, rrc_UNKNOWN) << words[0];
        EXPECT_EQ(cl.cl_Error, error) << words[0];
    }
    // A parameter missing altogether names nothing in particular.
    EXPECT_EQ(ParseCommandLine({"mute", "Net01"}, "/tmp").cl_Error, "");
}

TEST(CommandLineParameters, Durations) {
    // "2h" gives 7200, "1h30m" 3600 + 1800 = 5400, a bare number counts seconds and "1d" gives
    // 86400; an unknown unit, a repeated unit as in "1h1h", a unit without a number or a missing
    // client ID is refused. A year counts 31556736 seconds: 136y is 4291716096, within 4294967295,
    // while 137y is 4323272832 and refused. Move times stop at 2147483647: 68y is 2145858048, 69y
    // is 2177414784.
    const std::vector<ParamCase> cases = {
        {.words = {"mutetemp", "Net01", "2h", kId},
         .command = rrc_DAEMON_MUTE_TEMP,
         .network = "Net01",
         .text2 = kId,
         .time = 7200},
        {.words = {"mutetemp", "Net01", "2x", kId}, .command = rrc_UNKNOWN},
        {.words = {"blocktemp", "Net01", "1h30m", kId},
         .command = rrc_DAEMON_BLOCK_TEMP,
         .network = "Net01",
         .text2 = kId,
         .time = 5400},
        {.words = {"tempblock", "N", "300", kId},
         .command = rrc_DAEMON_BLOCK_TEMP,
         .network = "N",
         .text2 = kId,
         .time = 300},
        // The largest time is 4294967295 s; a number has at most 9 digits.
        {.words = {"mutetemp", "N", "136y", kId},
         .command = rrc_DAEMON_MUTE_TEMP,
         .network = "N",
         .text2 = kId,
         .time = 136LL * 31556736},
        {.words = {"mutetemp", "N", "137y", kId}, .command = rrc_UNKNOWN},
        {.words = {"mutetemp", "N", "999999999", kId},
         .command = rrc_DAEMON_MUTE_TEMP,
         .network = "N",
         .text2 = kId,
         .time = 999999999},
        {.words = {"mutetemp", "N", "1000000000", kId}, .command = rrc_UNKNOWN},
        {.words = {"mutetemp", "N", "1h1h", kId}, .command = rrc_UNKNOWN},
        {.words = {"mutetemp", "N", "h", kId}, .command = rrc_UNKNOWN},
        {.words = {"mutetemp", "N", "2h"}, .command = rrc_UNKNOWN},
        {.words = {"movetemp", kId, "1d", "A", "B"},
         .command = rrc_DAEMON_MOVE_CLIENT_TEMP,
         .network = "A",
         .text2 = kId,
         .text3 = "B",
         .time = 86400},
        // The largest move time is 2147483647 s.
        {.words = {"movetemp", kId, "68y", "A", "B"},
         .command = rrc_DAEMON_MOVE_CLIENT_TEMP,
         .network = "A",
         .text2 = kId,
         .text3 = "B",
         .time = 68LL * 31556736},
        {.words = {"movetemp", kId, "69y", "A", "B"}, .command = rrc_UNKNOWN},
        {.words = {"movetemp", kId, "1d", "A"}, .command = rrc_UNKNOWN},
    };
    for (const auto& c : cases)
        ExpectCase(c);
}

TEST(CommandLineParameters, RereadFileNamesBecomeAbsolute) {
    // Relative names are joined to kCwd and normalized, so "sub/../a.dat" becomes
    // /home/op/work/a.dat and "./r.dat" loses its dot; an absolute name is kept as given, and a
    // missing or empty name is refused.
    const std::vector<ParamCase> cases = {
        {.words = {"frereadmutes", "m.dat"},
         .command = rrc_FILE_REREAD_MUTES,
         .file = "/home/op/work/m.dat"},
        {.words = {"frereadadmins", "sub/../a.dat", "c.ini"},
         .command = rrc_FILE_REREAD_ADMINS,
         .config = "c.ini",
         .file = "/home/op/work/a.dat"},
        {.words = {"frereadblocks", "/var/lib/plx/b.dat"},
         .command = rrc_FILE_REREAD_BLOCKS,
         .file = "/var/lib/plx/b.dat"},
        {.words = {"frereadrights", "./r.dat"},
         .command = rrc_FILE_REREAD_RIGHTS,
         .file = "/home/op/work/r.dat"},
        {.words = {"frereadmodes", "x"},
         .command = rrc_FILE_REREAD_MODES,
         .file = "/home/op/work/x"},
        {.words = {"frereadnotices", ""}, .command = rrc_UNKNOWN},
        {.words = {"frereadnotices"}, .command = rrc_UNKNOWN},
    };
    for (const auto& c : cases)
        ExpectCase(c);
}

// --------------------------------------------------------------------- junk --

TEST(CommandLineJunk, JunkCommandWordsAreUnknown) {
    // Each word is refused both alone and as the command word after a flag with a valid word
    // behind it; the list holds empty and blank words, a 100000-character word, an embedded NUL,
    // an unknown flag and a word with trailing punctuation.
    const std::vector<std::string> junk = {
        "",   " ",  "nosuch",        "\xFF\xFE\xFD",           "Сеть",   std::string(100000, 'x'),
        "-x", "--", "\x01list\x02x", std::string("li\0st", 5), "debug!", "\xC2\xA0-q"};
    for (const auto& word : junk) {
        // Only the first 20 bytes go into the failure message, so the long word does not flood the
        // output.
        EXPECT_EQ(Parse({word}).cl_Command, rrc_UNKNOWN) << word.substr(0, 20);
        EXPECT_EQ(Parse({"-u", word, "run"}).cl_Command, rrc_UNKNOWN) << word.substr(0, 20);
    }
}

TEST(CommandLineJunk, RandomWordsNeverCrash) {
    // A fixed seed makes every run draw the same words, so a failure repeats.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> byte(0, 255), count(0, 6), len(0, 40);
    const auto& table = CommandWordTable();
    for (int round = 0; round < 3000; ++round) {
        Args args;
        const int n = count(rng);
        for (int i = 0; i < n; ++i) {
            std::string w;
            // About one word in three starts with a real command word; the random bytes appended
            // may number zero, leaving the exact word, so parsing sometimes reaches the parameter
            // rules.
            if (rng() % 3 == 0)
                w = table[rng() % table.size()].cw_Word;
            const int l = len(rng);
            for (int k = 0; k < l; ++k)
                w.push_back(static_cast<char>(byte(rng)));
            args.push_back(w);
        }
        const TPLXCommandLine cl = Parse(args);
        // Whatever the input, the result must be a valid command value, rrc_UNKNOWN included.
        EXPECT_GE(cl.cl_Command, rrc_UNKNOWN);
        EXPECT_LT(cl.cl_Command, kPLXCommandLineCommandCount);
    }
}

// --------------------------------------------------------------------- help --

TEST(CommandLineHelp, ShortHelp) {
    // The program name given is set into the format line, and the five lines must match exactly
    // and in this order.
    EXPECT_THAT(ShortHelpLines("plxserver"),
                testing::ElementsAre(
                    kPLXVersionLine, "ERROR: wrong command or flags or parameters",
                    "Command line format:", "  plxserver [flags ...] [command [parameters ...]]",
                    "Use HELP command for full help"));
}

TEST(CommandLineHelp, FullHelpHeaderFlagsAndCommandOrder) {
    const std::vector<std::string> lines = FullHelpLines();
    // At least 20 lines must exist before the fixed indexes below are read.
    ASSERT_GT(lines.size(), 20u);
    EXPECT_EQ(lines[0], "PLXServer-console (Linux) revision 6584");
    EXPECT_EQ(lines[1], "Quorvane-Server-v6584-Linux");
    EXPECT_EQ(lines[2], "Site: https://quorvane.example/plxserver");
    EXPECT_EQ(lines[3], "Origin: Quorvane PLX server for Linux");
    EXPECT_EQ(lines[4], "E-Mail: plxserver@quorvane.example");
    EXPECT_EQ(lines[5], "Flags:");

    // The flag list must end at a "Commands:" line; the ASSERT stops before the ranges below would
    // use end().
    const auto flagsEnd = std::find(lines.begin(), lines.end(), "Commands:");
    ASSERT_NE(flagsEnd, lines.end());
    // Flag lines run from index 6, just after "Flags:", up to the "Commands:" line.
    const std::vector<std::string> flags(lines.begin() + 6, flagsEnd);
    const std::vector<std::string> flagPrefixes = {
        " -u, --utf8: ",  " -o, --oem: ",   " -a, --ansi: ", " -d, --id: ",   " -i, --ip: ",
        " -e, --email: ", " -p, --proto: ", " -m, --man: ",  " -f, --full: ", " -l, --flat: ",
        " -t, --empty: ", " -h, --help: ",  " --version: "};
    // The size check keeps the list complete: a flag line added or dropped fails until these
    // prefixes change too.
    ASSERT_EQ(flags.size(), flagPrefixes.size());
    for (std::size_t i = 0; i < flags.size(); ++i)
        EXPECT_TRUE(flags[i].starts_with(flagPrefixes[i])) << flags[i];

    const std::vector<std::string> order = {"debug",
                                            "run",
                                            "logfilename",
                                            "version",
                                            "checkconfig",
                                            "setmanpassidx",
                                            "dsetmanpassidx",
                                            "setmanpassaddr",
                                            "dsetmanpassaddr",
                                            "dstop",
                                            "dpid",
                                            "uptime",
                                            "dreopenlog",
                                            "list",
                                            "listnet",
                                            "drereadmutes",
                                            "frereadmutes",
                                            "drereadblocks",
                                            "frereadblocks",
                                            "drereadadmins",
                                            "frereadadmins",
                                            "drereadmodes",
                                            "frereadmodes",
                                            "drereadrights",
                                            "frereadrights",
                                            "drereadnotices",
                                            "frereadnotices",
                                            "drereadall",
                                            "mute",
                                            "mutetemp",
                                            "unmute",
                                            "block",
                                            "blocktemp",
                                            "unblock",
                                            "adminadd",
                                            "admindel",
                                            "rightadd",
                                            "rightdel",
                                            "rightmark",
                                            "rightunmark",
                                            "connenable",
                                            "conndisable",
                                            "connstatus",
                                            "talkenable",
                                            "talkdisable",
                                            "talkstatus",
                                            "noticeset",
                                            "noticeclear",
                                            "move",
                                            "movetemp",
                                            "alldisconnect",
                                            "netdisconnect",
                                            "clientdisconnect",
                                            "disconnectmanidx",
                                            "disconnectmanaddrport",
                                            "dservmanmode",
                                            "dnetmanmode",
                                            "threads",
                                            "flushdata",
                                            "logtext",
                                            "setloglevel",
                                            "charsets",
                                            "ansi",
                                            "oem",
                                            "clientid"};
    // Every line after "Commands:" counts as a command line, and the count must equal the order
    // list, so no trailing text may follow.
    const std::vector<std::string> commands(flagsEnd + 1, lines.end());
    ASSERT_EQ(commands.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        // The blanks on both sides keep one word from matching as the prefix of a longer one, such
        // as "mute" of "mutetemp".
        EXPECT_TRUE(commands[i].starts_with(" " + order[i] + " ")) << commands[i];
        EXPECT_NE(LookupCommandWord(order[i]), rrc_UNKNOWN) << order[i];
    }
    // HelpCommandWords must give the same words in the same order as the help text.
    EXPECT_EQ(HelpCommandWords(), order);
}

// The words a manual page sets in bold (\fBword\fR, or .B / .BR lines)
// between its COMMANDS heading and the next heading.
std::set<std::string> BoldCommandWords(const std::string& aPage) {
    std::set<std::string> words;
    std::istringstream in(aPage);
    std::string line;
    // Set again at every .SH heading and true only for exactly ".SH COMMANDS", so the section ends
    // at the next heading.
    bool inCommands = false;
    // Only non-empty words of lowercase ASCII letters are kept, so placeholders such as <network>,
    // numbers and punctuation drop out.
    const auto add = [&words](const std::string& aWord) {
        if (!aWord.empty() &&
            std::all_of(aWord.begin(), aWord.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
            words.insert(aWord);
    };
    while (std::getline(in, line)) {
        if (line.starts_with(".SH "))
            inCommands = line == ".SH COMMANDS";
        if (!inCommands)
            continue;
        // Each \fB starts a bold run that ends at the next font escape, or at the line's end if
        // none follows; "\fBmute\fR <network>" yields "mute".
        for (std::size_t at = line.find("\\fB"); at != std::string::npos;
             at = line.find("\\fB", at + 3)) {
            const std::size_t end = line.find("\\f", at + 3);
            add(line.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3));
        }
        // .B sets all its arguments in bold, .BR and .BI every other one,
        // starting with the first; arguments are split at blanks outside
        // double quotes.
        const bool all = line.starts_with(".B ");
        if (!all && !line.starts_with(".BR ") && !line.starts_with(".BI "))
            continue;
        // Starts with one empty argument; a blank outside quotes opens a new one only when the
        // current one has text, so runs of blanks make no empty arguments, and the quote marks
        // themselves are dropped.
        std::vector<std::string> args(1);
        bool quoted = false;
        // The arguments start after the first blank, which follows the macro name.
        for (const char c : line.substr(line.find(' ') + 1)) {
            if (c == '"')
                quoted = !quoted;
            else if (c == ' ' && !quoted && !args.back().empty())
                args.emplace_back();
            else if (c != ' ' || quoted)
                args.back() += c;
        }
        // With .BR or .BI only arguments 0, 2, 4 and so on are read; .BR mute " <network>" gives
        // the arguments "mute" and " <network>", and only "mute" is taken.
        for (std::size_t i = 0; i < args.size(); i += all ? 1 : 2) {
            std::istringstream parts(args[i]);
            std::string part;
            while (parts >> part) {
                // A quoted argument may hold several words, so it is split again and trailing
                // commas are removed, turning "list," into "list".
                while (!part.empty() && part.back() == ',')
                    part.pop_back();
                add(part);
            }
        }
    }
    return words;
}

TEST(CommandLineHelp, TheManualPageAndTheHelpNameTheSameCommands) {
    // PLX_SOURCE_DIR must be defined at build time for this path to reach the source tree.
    std::ifstream file(std::string(PLX_SOURCE_DIR) + "/packaging/man/plxserver.8");
    ASSERT_TRUE(file) << "the manual page is in packaging/man";
    const std::string page((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // Both directions are checked: every help word must appear in bold in the page, and every bold
    // word there must be a command the parser accepts.
    const std::set<std::string> manWords = BoldCommandWords(page);
    for (const std::string& word : HelpCommandWords())
        EXPECT_TRUE(manWords.contains(word)) << "plxserver.8 does not document " << word;
    // Words of the man page's COMMANDS section that are not commands.
    const std::set<std::string> notCommands = {"config", "help", "email", "filename"};
    for (const std::string& word : manWords) {
        if (notCommands.contains(word))
            continue;
        EXPECT_NE(LookupCommandWord(word), rrc_UNKNOWN)
            << "plxserver.8 documents " << word << ", which the program does not accept";
    }
}

TEST(CommandLineHelp, FullHelpCarriesTheGivenLinesVerbatim) {
    const std::vector<std::string> lines = FullHelpLines();
    // Each line must appear whole and exactly as written, not as a prefix; the mutetemp entry is
    // split over string literals that join into one line.
    const std::vector<std::string> verbatim = {
        " -u, --utf8: use UTF8 encoding for console output",
        " -o, --oem: use the OEM charset (see oem) for console output; default",
        " -a, --ansi: use the ANSI charset (see ansi) for console output",
        " -l, --flat: show flat list of connected clients",
        " debug [config] - debug mode; default",
        " run [config] - run synchronously",
        " logfilename [config] - show fact LOG-file name",
        " mutetemp <network> <time> <clientid> [config] - temporary mute the client <clientid> on "
        "the "
        "network <network> on the time <time>",
        " logtext \"text to log\" [config] - write any text to log file",
        " clientid <email> - calculate Quorvane client ID for <email>",
        " mute <network> <clientid> [config] - mute the client <clientid> on the network <network>",
    };
    for (const auto& v : verbatim)
        EXPECT_NE(std::find(lines.begin(), lines.end(), v), lines.end()) << v;
}

} // namespace
} // namespace plx
