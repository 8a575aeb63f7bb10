// The command line of the program: flags, the command word and its
// parameters, and the short and full help texts.
//
// One executable is both the server and its control tool; the first word that
// is not a flag selects what it does. ParseCommandLine() is a pure function of
// the argument words (and the current directory used to make file names
// absolute), so every rule can be checked without starting a process. The
// caller (the program entry) acts on the result once and ends.
#pragma once

#include "protocol/config_enums.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plx {

// The command selected by the command line. The ordinals are fixed.
enum TPLXCommandLineCommand : int {
    rrc_UNKNOWN = 0,
    rrc_CHARSETS = 1,
    rrc_ANSI = 2,
    rrc_OEM = 3,
    rrc_SETMANPASSIDX = 4,
    rrc_DAEMON_SETMANPASSIDX = 5,
    rrc_SETMANPASSADDR = 6,
    rrc_DAEMON_SETMANPASSADDR = 7,
    rrc_DEFAULT_REREAD_ADMINS = 8,
    rrc_FILE_REREAD_ADMINS = 9,
    rrc_DEFAULT_REREAD_MUTES = 10,
    rrc_FILE_REREAD_MUTES = 11,
    rrc_DEFAULT_REREAD_BLOCKS = 12,
    rrc_FILE_REREAD_BLOCKS = 13,
    rrc_DEFAULT_REREAD_RIGHTS = 14,
    rrc_FILE_REREAD_RIGHTS = 15,
    rrc_DEFAULT_REREAD_MODES = 16,
    rrc_FILE_REREAD_MODES = 17,
    rrc_DEFAULT_REREAD_NOTICES = 18,
    rrc_FILE_REREAD_NOTICES = 19,
    rrc_DAEMON_REREAD_ALL = 20,
    rrc_DAEMON_MEMORY_REPORT = 21,
    rrc_DAEMON_SERVER_MANAGER_MODE = 22,
    rrc_DAEMON_NETWORK_MANAGER_MODE = 23,
    rrc_DAEMON_FLUSH_DATA = 24,
    rrc_DAEMON_THREADS = 25,
    rrc_DAEMON_LISTNET = 26,
    rrc_DAEMON_DISCONNECT_MAN_IDX = 27,
    rrc_DAEMON_DISCONNECT_MAN_ADDR_PORT = 28,
    rrc_DAEMON_LOGLEVEL = 29,
    rrc_DAEMON_DISCONNECT_ALL = 30,
    rrc_DAEMON_DISCONNECT_CLIENT = 31,
    rrc_DAEMON_DISCONNECT_NET = 32,
    rrc_DAEMON_MODE_CONN_ENABLE = 33,
    rrc_DAEMON_MODE_CONN_DISABLE = 34,
    rrc_DAEMON_MODE_CONN_STATUS = 35,
    rrc_DAEMON_MODE_TALK_ENABLE = 36,
    rrc_DAEMON_MODE_TALK_DISABLE = 37,
    rrc_DAEMON_MODE_TALK_STATUS = 38,
    rrc_DAEMON_MOVE_CLIENT = 39,
    rrc_DAEMON_MOVE_CLIENT_TEMP = 40,
    rrc_DAEMON_RIGHT_ADD = 41,
    rrc_DAEMON_RIGHT_DEL = 42,
    rrc_DAEMON_RIGHT_MARK = 43,
    rrc_DAEMON_RIGHT_UNMARK = 44,
    rrc_DAEMON_ADMIN_ADD = 45,
    rrc_DAEMON_ADMIN_DEL = 46,
    rrc_DAEMON_MUTE = 47,
    rrc_DAEMON_MUTE_TEMP = 48,
    rrc_DAEMON_UNMUTE = 49,
    rrc_DAEMON_BLOCK = 50,
    rrc_DAEMON_BLOCK_TEMP = 51,
    rrc_DAEMON_UNBLOCK = 52,
    rrc_DAEMON_NOTICE_SET = 53,
    rrc_DAEMON_NOTICE_CLEAR = 54,
    rrc_RUN = 55,
    rrc_DEBUG = 56,
    rrc_HELP = 57,
    rrc_DAEMON_LISTALL = 58,
    rrc_DAEMON_REOPEN_LOG = 59,
    rrc_DAEMON_STOP = 60,
    rrc_DAEMON_UPTIME = 61,
    rrc_DAEMON_LOGTEXT = 62,
    rrc_DAEMON_PID = 63,
    rrc_SERVERID = 64,
    rrc_LOGFILENAME = 65,
    rrc_VERSION = 66,
    rrc_CHECKCONFIG = 67,
};

inline constexpr int kPLXCommandLineCommandCount = 68;

// Console encoding chosen by a flag.
enum TPLXConsoleEncoding : std::uint8_t {
    ce_None = 0, // no flag: the configuration's SystemCharsetName
    ce_UTF8 = 1,
    ce_ANSI = 2,
    ce_OEM = 3,
};

// Columns and options of the client-list printers (list, listnet).
struct TPLXCommandLineListFlags {
    bool clf_ShowId = false;
    bool clf_ShowIp = false;
    bool clf_ShowEMail = false;
    bool clf_ShowProto = false;
    bool clf_Flat = false;
    bool clf_Empty = false;
    bool clf_ShowManagerIds = false;

    bool operator==(const TPLXCommandLineListFlags&) const = default;
};

// The result of parsing the command line. A plain record, filled once.
struct TPLXCommandLine {
    TPLXCommandLineCommand cl_Command = rrc_DEBUG;
    TPLXConsoleEncoding cl_Encoding = ce_None;
    TPLXCommandLineListFlags cl_ListFlags;
    // The configuration file as given (the caller finds it: see
    // LocateConfigFile).
    std::string cl_ConfigFileName = "server.ini";
    // The configuration was named on the command line (relative names are
    // then taken from the current directory).
    bool cl_ConfigGiven = false;
    int cl_ManagerIndex = 0;       // 0..2
    std::string cl_Password;       // setmanpass*
    std::string cl_ManagerAddress; // setmanpassaddr, disconnectmanaddrport
    int cl_ManagerPort = 0;        // 1..65535
    int cl_LogLevel = 2;           // 0..6
    std::string cl_FileName;       // freread*, absolute
    TPLXSystemManagerMode cl_ManagerMode = smm_Standalone;
    std::string cl_NetworkName;      // network, or the source network of a move
    std::string cl_Text2;            // client ID, e-mail, notice or log text
    std::string cl_Text3;            // target network of a move
    std::int64_t cl_TimeSeconds = 0; // mutetemp, blocktemp, movetemp
    // With rrc_UNKNOWN: what exactly is wrong with a parameter, when that is
    // known (empty: the words as a whole were not understood).
    std::string cl_Error;
};

// Parses the argument words (without the program name). "--help" or "-h"
// and "--version" in the place of a flag select the help and the version. `currentDir` is the
// absolute directory against which freread file names are made absolute.
// Never throws; any fault in the words gives rrc_UNKNOWN.
TPLXCommandLine ParseCommandLine(const std::vector<std::string>& args, std::string_view currentDir);

// The command of a command word (any letter case, blanks around it trimmed);
// rrc_UNKNOWN when the word is not in the table.
TPLXCommandLineCommand LookupCommandWord(std::string_view word);

// Every command word of the table with its command, in table order.
struct TPLXCommandWord {
    const char* cw_Word;
    TPLXCommandLineCommand cw_Command;
};
const std::vector<TPLXCommandWord>& CommandWordTable();

// True for the commands that talk to the running daemon over the command
// channel.
bool IsDaemonCommand(TPLXCommandLineCommand cmd);

// The short help, printed to the error output on a wrong command line.
std::vector<std::string> ShortHelpLines(std::string_view exeFileName);

// The version lines, printed by --version.
std::vector<std::string> VersionLines();

// The full help, printed by the help command.
std::vector<std::string> FullHelpLines();
// The command words of the full help, in its order.
std::vector<std::string> HelpCommandWords();

} // namespace plx
