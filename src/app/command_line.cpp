// The command line: flags, command words, parameter rules and help texts.
#include "app/command_line.h"

#include "foundation/inifile_utf8.h"
#include "foundation/version.h"
#include "platform/files.h"
#include "protocol/client_id.h"
#include "protocol/config_enums.h"

#include <array>
#include <optional>
#include <utility>

namespace plx {

namespace {

// ---------------------------------------------------------------- words ----

const std::vector<TPLXCommandWord> kCommandWords = {
    {"CHARSETS", rrc_CHARSETS},
    {"CHARSET", rrc_CHARSETS},
    {"ANSI", rrc_ANSI},
    {"PLX", rrc_ANSI},
    {"ANSICHARSET", rrc_ANSI},
    {"PLXCHARSET", rrc_ANSI},
    {"DEFAULTCHARSET", rrc_ANSI},
    {"OEM", rrc_OEM},
    {"OEMCHARSET", rrc_OEM},
    {"CONSOLECHARSET", rrc_OEM},
    {"SETMANPASSIDX", rrc_SETMANPASSIDX},
    {"DSETMANPASSIDX", rrc_DAEMON_SETMANPASSIDX},
    {"DAEMONSETMANPASSIDX", rrc_DAEMON_SETMANPASSIDX},
    {"SETMANPASSADDR", rrc_SETMANPASSADDR},
    {"DSETMANPASSADDR", rrc_DAEMON_SETMANPASSADDR},
    {"DAEMONSETMANPASSADDR", rrc_DAEMON_SETMANPASSADDR},
    {"DREREADADMINS", rrc_DEFAULT_REREAD_ADMINS},
    {"FREREADADMINS", rrc_FILE_REREAD_ADMINS},
    {"DREREADMUTES", rrc_DEFAULT_REREAD_MUTES},
    {"FREREADMUTES", rrc_FILE_REREAD_MUTES},
    {"DREREADBLOCKS", rrc_DEFAULT_REREAD_BLOCKS},
    {"FREREADBLOCKS", rrc_FILE_REREAD_BLOCKS},
    {"DREREADRIGHTS", rrc_DEFAULT_REREAD_RIGHTS},
    {"FREREADRIGHTS", rrc_FILE_REREAD_RIGHTS},
    {"DREREADMODES", rrc_DEFAULT_REREAD_MODES},
    {"FREREADMODES", rrc_FILE_REREAD_MODES},
    {"DREREADNOTICES", rrc_DEFAULT_REREAD_NOTICES},
    {"FREREADNOTICES", rrc_FILE_REREAD_NOTICES},
    {"DREREADALL", rrc_DAEMON_REREAD_ALL},
    {"MEMORYREPORT", rrc_DAEMON_MEMORY_REPORT},
    {"DSERVMANMODE", rrc_DAEMON_SERVER_MANAGER_MODE},
    {"DNETMANMODE", rrc_DAEMON_NETWORK_MANAGER_MODE},
    {"DISCONNECTMANIDX", rrc_DAEMON_DISCONNECT_MAN_IDX},
    {"DISCONNECTMANADDRPORT", rrc_DAEMON_DISCONNECT_MAN_ADDR_PORT},
    {"FLUSHDATA", rrc_DAEMON_FLUSH_DATA},
    {"LISTNET", rrc_DAEMON_LISTNET},
    {"NETLIST", rrc_DAEMON_LISTNET},
    {"THREADS", rrc_DAEMON_THREADS},
    {"SETLOGLEVEL", rrc_DAEMON_LOGLEVEL},
    {"LOGLEVELSET", rrc_DAEMON_LOGLEVEL},
    {"DISCONNECTALL", rrc_DAEMON_DISCONNECT_ALL},
    {"ALLDISCONNECT", rrc_DAEMON_DISCONNECT_ALL},
    {"DISCONNECTNET", rrc_DAEMON_DISCONNECT_NET},
    {"NETDISCONNECT", rrc_DAEMON_DISCONNECT_NET},
    {"DISCONNECTNETWORK", rrc_DAEMON_DISCONNECT_NET},
    {"NETWORKDISCONNECT", rrc_DAEMON_DISCONNECT_NET},
    {"DISCONNECTCLI", rrc_DAEMON_DISCONNECT_CLIENT},
    {"CLIDISCONNECT", rrc_DAEMON_DISCONNECT_CLIENT},
    {"DISCONNECTCLIENT", rrc_DAEMON_DISCONNECT_CLIENT},
    {"CLIENTDISCONNECT", rrc_DAEMON_DISCONNECT_CLIENT},
    {"SERVERID", rrc_SERVERID},
    {"CLIENTID", rrc_SERVERID},
    {"LOGFILENAME", rrc_LOGFILENAME},
    {"UPTIME", rrc_DAEMON_UPTIME},
    {"DSTOP", rrc_DAEMON_STOP},
    {"DREOPENLOG", rrc_DAEMON_REOPEN_LOG},
    {"MUTE", rrc_DAEMON_MUTE},
    {"MUTETEMP", rrc_DAEMON_MUTE_TEMP},
    {"TEMPMUTE", rrc_DAEMON_MUTE_TEMP},
    {"UNMUTE", rrc_DAEMON_UNMUTE},
    {"BLOCK", rrc_DAEMON_BLOCK},
    {"BLOCKTEMP", rrc_DAEMON_BLOCK_TEMP},
    {"TEMPBLOCK", rrc_DAEMON_BLOCK_TEMP},
    {"UNBLOCK", rrc_DAEMON_UNBLOCK},
    {"ADMINADD", rrc_DAEMON_ADMIN_ADD},
    {"ADDADMIN", rrc_DAEMON_ADMIN_ADD},
    {"ADMINDEL", rrc_DAEMON_ADMIN_DEL},
    {"DELADMIN", rrc_DAEMON_ADMIN_DEL},
    {"RIGHTADD", rrc_DAEMON_RIGHT_ADD},
    {"ADDRIGHT", rrc_DAEMON_RIGHT_ADD},
    {"RIGHTDEL", rrc_DAEMON_RIGHT_DEL},
    {"DELRIGHT", rrc_DAEMON_RIGHT_DEL},
    {"RIGHTMARK", rrc_DAEMON_RIGHT_MARK},
    {"MARKRIGHT", rrc_DAEMON_RIGHT_MARK},
    {"RIGHTUNMARK", rrc_DAEMON_RIGHT_UNMARK},
    {"UNMARKRIGHT", rrc_DAEMON_RIGHT_UNMARK},
    {"CONNENABLE", rrc_DAEMON_MODE_CONN_ENABLE},
    {"ENABLECONN", rrc_DAEMON_MODE_CONN_ENABLE},
    {"CONNDISABLE", rrc_DAEMON_MODE_CONN_DISABLE},
    {"DISABLECONN", rrc_DAEMON_MODE_CONN_DISABLE},
    {"CONNSTATUS", rrc_DAEMON_MODE_CONN_STATUS},
    {"STATUSCONN", rrc_DAEMON_MODE_CONN_STATUS},
    {"TALKENABLE", rrc_DAEMON_MODE_TALK_ENABLE},
    {"ENABLETALK", rrc_DAEMON_MODE_TALK_ENABLE},
    {"TALKDISABLE", rrc_DAEMON_MODE_TALK_DISABLE},
    {"DISABLETALK", rrc_DAEMON_MODE_TALK_DISABLE},
    {"TALKSTATUS", rrc_DAEMON_MODE_TALK_STATUS},
    {"STATUSTALK", rrc_DAEMON_MODE_TALK_STATUS},
    {"CLIENTMOVE", rrc_DAEMON_MOVE_CLIENT},
    {"MOVECLIENT", rrc_DAEMON_MOVE_CLIENT},
    {"MOVE", rrc_DAEMON_MOVE_CLIENT},
    {"MOVETEMP", rrc_DAEMON_MOVE_CLIENT_TEMP},
    {"TEMPMOVE", rrc_DAEMON_MOVE_CLIENT_TEMP},
    {"MOVECLIENTTEMP", rrc_DAEMON_MOVE_CLIENT_TEMP},
    {"CLIENTMOVETEMP", rrc_DAEMON_MOVE_CLIENT_TEMP},
    {"TEMPMOVECLIENT", rrc_DAEMON_MOVE_CLIENT_TEMP},
    {"TEMPCLIENTMOVE", rrc_DAEMON_MOVE_CLIENT_TEMP},
    {"LIST", rrc_DAEMON_LISTALL},
    {"LISTALL", rrc_DAEMON_LISTALL},
    {"ALLLIST", rrc_DAEMON_LISTALL},
    {"LOGTEXT", rrc_DAEMON_LOGTEXT},
    {"DPID", rrc_DAEMON_PID},
    {"NOTICESET", rrc_DAEMON_NOTICE_SET},
    {"SETNOTICE", rrc_DAEMON_NOTICE_SET},
    {"NOTICECLEAR", rrc_DAEMON_NOTICE_CLEAR},
    {"CLEARNOTICE", rrc_DAEMON_NOTICE_CLEAR},
    {"NOTICECLR", rrc_DAEMON_NOTICE_CLEAR},
    {"CLRNOTICE", rrc_DAEMON_NOTICE_CLEAR},
    {"RUN", rrc_RUN},
    {"NOSTDOUT", rrc_RUN},
    {"DEBUG", rrc_DEBUG},
    {"HELP", rrc_HELP},
    {"CHECKCONFIG", rrc_CHECKCONFIG},
    {"VERSION", rrc_VERSION},
};

// ------------------------------------------------------------- text rules ---

// ASCII upper case; other bytes are kept as they are.
std::string UpperAscii(std::string_view s) {
    // Only a-z change, so bytes of a multi-byte UTF-8 character are never altered. The command
    // words and flags only need ASCII, so they match in any ASCII case.
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// A decimal integer (optional sign, digits only) within [lo, hi].
std::optional<std::int64_t> ParseBoundedInt(std::string_view s, std::int64_t lo, std::int64_t hi) {
    // A value that parses but falls outside the bounds is treated like one that does not parse.
    // For example, "3" with bounds [0, 2] gives nullopt.
    std::int64_t v = 0;
    if (!TryParseInt64(s, v) || v < lo || v > hi)
        return std::nullopt;
    return v;
}

// ------------------------------------------------------------ parameters ---

// Reads the parameter words of one command in order. Every getter returns
// false when the word is missing or breaks its rule; the command then becomes
// unknown.
class TParamReader {
public:
    // The reader keeps a reference to args, so args must outlive it. pos is the index of the first
    // word after the command word.
    TParamReader(const std::vector<std::string>& args, std::size_t pos)
        : f_Args(args), f_Pos(pos) {}

    // The word is consumed even when it is refused, and out is written only on success. The
    // trimmed word must be non-empty and valid UTF-8.
    bool NonEmpty(std::string& out) {
        if (f_Pos >= f_Args.size())
            return false;
        std::string w = TrimIniText(f_Args[f_Pos++]);
        if (w.empty() || !PLXIsValidUtf8(w))
            return false;
        out = std::move(w);
        return true;
    }

    // A client ID as the daemon accepts it; anything else is named in the
    // error, so that nothing the daemon would refuse is sent.
    bool ClientId(std::string& out) {
        // A missing or empty word leaves f_Error empty, so ParseCommandLine then gives no message.
        // Only a word that is present but is not a valid ID gets named.
        if (!NonEmpty(out))
            return false;
        if (IsValidClientId(out))
            return true;
        f_Error = "\"" + out +
                  "\" is not a client ID (24 characters, as the command clientid "
                  "computes it from an e-mail address)";
        return false;
    }

    const std::string& Error() const { return f_Error; }

    // The callers pass bounds of at most 0..65535, so the value always fits into an int.
    bool Int(std::int64_t lo, std::int64_t hi, int& out) {
        std::string w;
        if (!NonEmpty(w))
            return false;
        auto v = ParseBoundedInt(w, lo, hi);
        if (!v)
            return false;
        out = static_cast<int>(*v);
        return true;
    }

    // The parsed duration must lie within 0..max; the form of the text is whatever
    // TryParseDuration accepts.
    bool Duration(std::int64_t max, std::int64_t& out) {
        std::string w;
        if (!NonEmpty(w))
            return false;
        std::int64_t v = 0;
        if (!TryParseDuration(w, v) || v < 0 || v > max)
            return false;
        out = v;
        return true;
    }

    // The word is valid only when TryParseSystemManagerMode accepts it; the result of that call is
    // returned as it is.
    bool Mode(TPLXSystemManagerMode& out) {
        std::string w;
        if (!NonEmpty(w))
            return false;
        return TryParseSystemManagerMode(w, out);
    }

    // The optional trailing configuration name: absent is fine, present must
    // not be empty.
    bool Config(std::string& out) {
        // Any word at this place marks the configuration as given, even when NonEmpty then refuses
        // it. An absent word leaves out unchanged.
        if (f_Pos >= f_Args.size())
            return true;
        f_ConfigGiven = true;
        return NonEmpty(out);
    }
    bool ConfigGiven() const { return f_ConfigGiven; }

private:
    const std::vector<std::string>& f_Args;
    std::size_t f_Pos;
    std::string f_Error;
    bool f_ConfigGiven = false;
};

// The largest value of an unsigned 32-bit integer; it is the upper bound of the mutetemp and
// blocktemp duration.
constexpr std::int64_t kMaxTempTime = 4294967295LL;
// The largest value of a signed 32-bit integer; it is the upper bound of the movetemp duration.
constexpr std::int64_t kMaxMoveTime = 2147483647LL;

// These six commands take a file name before the optional configuration name.
bool IsFileReread(TPLXCommandLineCommand c) {
    switch (c) {
    case rrc_FILE_REREAD_ADMINS:
    case rrc_FILE_REREAD_MUTES:
    case rrc_FILE_REREAD_BLOCKS:
    case rrc_FILE_REREAD_RIGHTS:
    case rrc_FILE_REREAD_MODES:
    case rrc_FILE_REREAD_NOTICES:
        return true;
    default:
        return false;
    }
}

// Reads the parameters of `cl.cl_Command`; false when one is missing or
// invalid.
bool ReadParameters(TParamReader& r, TPLXCommandLine& cl, std::string_view currentDir) {
    // Every Config call in this function writes into cl_ConfigFileName through this reference.
    std::string& cfg = cl.cl_ConfigFileName;
    const TPLXCommandLineCommand cmd = cl.cl_Command;
    // Parameters are read strictly in the order the help shows. Because of the && chains, reading
    // stops at the first word that fails. Words left over after the last parameter are not looked
    // at.
    if (IsFileReread(cmd)) {
        if (!r.NonEmpty(cl.cl_FileName))
            return false;
        // The file name is resolved against the caller's current directory before anything is
        // sent.
        cl.cl_FileName = plxResolvePath(cl.cl_FileName, currentDir);
        return r.Config(cfg);
    }
    switch (cmd) {
    // These commands take no parameters at all, not even a configuration name.
    case rrc_HELP:
    case rrc_CHARSETS:
    case rrc_ANSI:
    case rrc_OEM:
        return true;
    // SERVERID (the clientid command) takes only the e-mail text, with no configuration name.
    case rrc_SERVERID:
        return r.NonEmpty(cl.cl_Text2);
    case rrc_SETMANPASSIDX:
    case rrc_DAEMON_SETMANPASSIDX:
        // The words are read in this order: the manager index 0..2, then the password, then the
        // optional configuration name.
        return r.Int(0, 2, cl.cl_ManagerIndex) && r.NonEmpty(cl.cl_Password) && r.Config(cfg);
    case rrc_SETMANPASSADDR:
    case rrc_DAEMON_SETMANPASSADDR:
        return r.NonEmpty(cl.cl_ManagerAddress) && r.NonEmpty(cl.cl_Password) && r.Config(cfg);
    case rrc_DAEMON_DISCONNECT_MAN_IDX:
        return r.Int(0, 2, cl.cl_ManagerIndex) && r.Config(cfg);
    case rrc_DAEMON_DISCONNECT_MAN_ADDR_PORT:
        // Takes the configuration like every other daemon command: without
        // it the order went to the daemon of the default configuration.
        return r.NonEmpty(cl.cl_ManagerAddress) && r.Int(1, 65535, cl.cl_ManagerPort) &&
               r.Config(cfg);
    case rrc_DAEMON_LOGLEVEL:
        return r.Int(0, 6, cl.cl_LogLevel) && r.Config(cfg);
    case rrc_DAEMON_SERVER_MANAGER_MODE:
        return r.Mode(cl.cl_ManagerMode) && r.Config(cfg);
    case rrc_DAEMON_NETWORK_MANAGER_MODE:
        return r.NonEmpty(cl.cl_NetworkName) && r.Mode(cl.cl_ManagerMode) && r.Config(cfg);
    case rrc_DAEMON_LISTNET:
    case rrc_DAEMON_DISCONNECT_NET:
    case rrc_DAEMON_MODE_CONN_ENABLE:
    case rrc_DAEMON_MODE_CONN_DISABLE:
    case rrc_DAEMON_MODE_CONN_STATUS:
    case rrc_DAEMON_MODE_TALK_ENABLE:
    case rrc_DAEMON_MODE_TALK_DISABLE:
    case rrc_DAEMON_MODE_TALK_STATUS:
    case rrc_DAEMON_NOTICE_CLEAR:
        return r.NonEmpty(cl.cl_NetworkName) && r.Config(cfg);
    case rrc_DAEMON_LOGTEXT:
        return r.NonEmpty(cl.cl_Text2) && r.Config(cfg);
    case rrc_DAEMON_DISCONNECT_CLIENT:
    case rrc_DAEMON_MUTE:
    case rrc_DAEMON_UNMUTE:
    case rrc_DAEMON_BLOCK:
    case rrc_DAEMON_UNBLOCK:
    case rrc_DAEMON_ADMIN_ADD:
    case rrc_DAEMON_ADMIN_DEL:
        return r.NonEmpty(cl.cl_NetworkName) && r.ClientId(cl.cl_Text2) && r.Config(cfg);
    case rrc_DAEMON_RIGHT_ADD:
    case rrc_DAEMON_RIGHT_DEL:
    case rrc_DAEMON_RIGHT_MARK:
    case rrc_DAEMON_RIGHT_UNMARK:
    case rrc_DAEMON_NOTICE_SET:
        return r.NonEmpty(cl.cl_NetworkName) && r.NonEmpty(cl.cl_Text2) && r.Config(cfg);
    case rrc_DAEMON_MUTE_TEMP:
    case rrc_DAEMON_BLOCK_TEMP:
        // The time comes before the client ID here, but after it in movetemp. The ID check runs
        // only after the network name and the duration have passed.
        return r.NonEmpty(cl.cl_NetworkName) && r.Duration(kMaxTempTime, cl.cl_TimeSeconds) &&
               r.ClientId(cl.cl_Text2) && r.Config(cfg);
    // The client ID comes first, then the source network (into cl_NetworkName), then the target
    // network (into cl_Text3).
    case rrc_DAEMON_MOVE_CLIENT:
        return r.ClientId(cl.cl_Text2) && r.NonEmpty(cl.cl_NetworkName) &&
               r.NonEmpty(cl.cl_Text3) && r.Config(cfg);
    case rrc_DAEMON_MOVE_CLIENT_TEMP:
        return r.ClientId(cl.cl_Text2) && r.Duration(kMaxMoveTime, cl.cl_TimeSeconds) &&
               r.NonEmpty(cl.cl_NetworkName) && r.NonEmpty(cl.cl_Text3) && r.Config(cfg);
    // This returns false without an error text, so the caller reports no reason.
    case rrc_UNKNOWN:
        return false;
    default:
        // This covers every command not listed above, for example DSTOP, LIST, RUN, CHECKCONFIG
        // and VERSION. Each takes only the optional configuration name.
        return r.Config(cfg); // commands whose only parameter is [config]
    }
}

// ----------------------------------------------------------------- flags ---

enum class TFlagResult { NotAFlag, Accepted, Error };

// The word arrives already trimmed and upper-cased, so "-u" and "--Utf8" both match. Encoding
// flags exclude each other: a second one, even the same one repeated, gives Error and the command
// line becomes unknown. List flags may repeat freely.
TFlagResult ApplyFlag(const std::string& word, TPLXCommandLine& cl) {
    auto setEncoding = [&cl](TPLXConsoleEncoding e) {
        if (cl.cl_Encoding != ce_None)
            return TFlagResult::Error;
        cl.cl_Encoding = e;
        return TFlagResult::Accepted;
    };
    auto set = [](bool& flag) {
        flag = true;
        return TFlagResult::Accepted;
    };
    TPLXCommandLineListFlags& f = cl.cl_ListFlags;
    if (word == "-U" || word == "--UTF8" || word == "--UTF")
        return setEncoding(ce_UTF8);
    if (word == "-A" || word == "--ANSI")
        return setEncoding(ce_ANSI);
    if (word == "-O" || word == "--OEM")
        return setEncoding(ce_OEM);
    if (word == "-D" || word == "--ID")
        return set(f.clf_ShowId);
    if (word == "-I" || word == "--IP")
        return set(f.clf_ShowIp);
    if (word == "-E" || word == "--EMAIL")
        return set(f.clf_ShowEMail);
    if (word == "-P" || word == "--PROTO")
        return set(f.clf_ShowProto);
    if (word == "-M" || word == "--MAN" || word == "--MANANAGER")
        return set(f.clf_ShowManagerIds);
    if (word == "-L" || word == "--FLAT")
        return set(f.clf_Flat);
    if (word == "-T" || word == "--EMPTY")
        return set(f.clf_Empty);
    // -F turns on the five column flags but leaves -L and -T as they were.
    if (word == "-F" || word == "--FULL") {
        f.clf_ShowId = f.clf_ShowIp = f.clf_ShowEMail = f.clf_ShowProto = f.clf_ShowManagerIds =
            true;
        return TFlagResult::Accepted;
    }
    // NotAFlag ends the flag scan, and the caller then takes this word as the command word.
    return TFlagResult::NotAFlag;
}

// cl is taken by value and returned with only the command replaced, so cl_Error and every other
// field stay as they were.
TPLXCommandLine Unknown(TPLXCommandLine cl) {
    cl.cl_Command = rrc_UNKNOWN;
    return cl;
}

} // namespace

// ------------------------------------------------------------------ API ----

const std::vector<TPLXCommandWord>& CommandWordTable() {
    return kCommandWords;
}

// The word is trimmed and upper-cased, then compared with each table entry in order. For example,
// " listnet " becomes "LISTNET", which gives rrc_DAEMON_LISTNET. No match gives rrc_UNKNOWN.
TPLXCommandLineCommand LookupCommandWord(std::string_view word) {
    const std::string w = UpperAscii(TrimIniText(word));
    for (const TPLXCommandWord& cw : kCommandWords) {
        if (w == cw.cw_Word)
            return cw.cw_Command;
    }
    return rrc_UNKNOWN;
}

bool IsDaemonCommand(TPLXCommandLineCommand cmd) {
    // This compares enum values by range, so it depends on the declaration order of
    // TPLXCommandLineCommand. A command declared inside either range becomes a daemon command.
    return cmd == rrc_DAEMON_SETMANPASSIDX || cmd == rrc_DAEMON_SETMANPASSADDR ||
           (cmd >= rrc_DEFAULT_REREAD_ADMINS && cmd <= rrc_DAEMON_NOTICE_CLEAR) ||
           (cmd >= rrc_DAEMON_LISTALL && cmd <= rrc_DAEMON_PID);
}

// Flags are read until the first word that is not one. That word is the command word, and every
// word after it is a parameter, so a later "-f" is read as, for example, a configuration name.
TPLXCommandLine ParseCommandLine(const std::vector<std::string>& args,
                                 std::string_view currentDir) {
    TPLXCommandLine cl;
    std::size_t pos = 0;
    for (; pos < args.size(); ++pos) {
        const std::string flag = UpperAscii(TrimIniText(args[pos]));
        // These three stop the parse at once: words after them are not read, and flags before them
        // have no effect on the command.
        if (flag == "--HELP" || flag == "-H" || flag == "--VERSION") {
            cl.cl_Command = flag == "--VERSION" ? rrc_VERSION : rrc_HELP;
            return cl;
        }
        const TFlagResult r = ApplyFlag(flag, cl);
        if (r == TFlagResult::Error)
            return Unknown(cl);
        if (r == TFlagResult::NotAFlag)
            break;
    }
    // Here cl still holds its defaults, together with the flags read so far.
    if (pos >= args.size())
        return cl; // no command word: debug

    // The command word keeps the case the user typed. LookupCommandWord upper-cases its own copy,
    // and the error text below uses this form.
    const std::string word = TrimIniText(args[pos++]);
    const std::size_t colon = word.find(':');
    // A word with a colon asks for help: "list:" gives HELP, while "foo:" gives UNKNOWN. No
    // parameters are read in either case.
    if (colon != std::string::npos) {
        cl.cl_Command =
            LookupCommandWord(word.substr(0, colon)) == rrc_UNKNOWN ? rrc_UNKNOWN : rrc_HELP;
        return cl;
    }
    // An unknown word still passes through ReadParameters, which returns false for rrc_UNKNOWN.
    cl.cl_Command = LookupCommandWord(word);
    TParamReader reader(args, pos);
    if (!ReadParameters(reader, cl, currentDir)) {
        // A message appears only when a client ID was refused. For example, "mute net abc" gives
        // `mute: "abc" is not a client ID (...)`.
        cl.cl_Error = reader.Error().empty() ? std::string() : word + ": " + reader.Error();
        return Unknown(cl);
    }
    // This is true whenever a word stood at the configuration name's place.
    cl.cl_ConfigGiven = reader.ConfigGiven();
    return cl;
}

// ------------------------------------------------------------------ help ---

std::vector<std::string> ShortHelpLines(std::string_view exeFileName) {
    // The program's own file name is shown in the usage line.
    return {
        kPLXVersionLine,
        "ERROR: wrong command or flags or parameters",
        "Command line format:",
        "  " + std::string(exeFileName) + " [flags ...] [command [parameters ...]]",
        "Use HELP command for full help",
    };
}

std::vector<std::string> VersionLines() {
    return {kPLXVersionLine, kPLXBuildLine};
}

namespace {

// One command of the full help: its word (which the parser accepts), its
// parameters and what it does. The help is made from this table alone, and
// the tests hold the manual page against it.
struct THelpCommand {
    // The word is in lower case; the parser upper-cases what it reads, so the word matches its
    // table entry.
    std::string_view Word;
    // The parameters are written as shown in the help, with <...> for required ones and [...] for
    // optional ones.
    std::string_view Params; // empty: none
    std::string_view Text;
};

const std::vector<THelpCommand>& HelpCommands() {
    // The table is built once, on the first call, as a function-local static. Its order is: the
    // fixed list, then the reread pairs, then the rest.
    static const std::vector<THelpCommand> kHelp = [] {
        std::vector<THelpCommand> help = {
            {"debug", "[config]", "debug mode; default"},
            {"run", "[config]", "run synchronously"},
            {"logfilename", "[config]", "show fact LOG-file name"},
            {"version", "", "show the version"},
            {"checkconfig", "[config]",
             "check the configuration and the networks file, show every warning and error; exit "
             "code 0 only when there are none"},
            {"setmanpassidx", "<index> <password> [config]",
             "set password <password> for PLX System manager with index <index> (0..2) in "
             "configuration file"},
            {"dsetmanpassidx", "<index> <password> [config]",
             "set password <password> for PLX System manager with index <index> (0..2) in running "
             "daemon"},
            {"setmanpassaddr", "<address> <password> [config]",
             "set password <password> for active PLX System manager with address <address> in "
             "configuration file"},
            {"dsetmanpassaddr", "<address> <password> [config]",
             "set password <password> for active PLX System manager with address <address> in "
             "running daemon"},
            {"dstop", "[config]", "stop the daemon"},
            {"dpid", "[config]", "show process ID of the daemon"},
            {"uptime", "[config]", "show how long the daemon has been running"},
            {"dreopenlog", "[config]", "reopen LOG-file of the daemon"},
            {"list", "[config]", "show list of connected clients for the whole server"},
            {"listnet", "<network> [config]",
             "show list of connected clients for the network <network>"},
        };
        // The rereads, each list from its default file and from a named one.
        static constexpr std::array<std::array<std::string_view, 4>, 6> kRereads = {{
            {"drereadmutes", "frereadmutes", "reread default list of muted clients",
             "reread list of muted clients from file <filename>"},
            {"drereadblocks", "frereadblocks", "reread default list of blocked clients",
             "reread list of blocked clients from file <filename>"},
            {"drereadadmins", "frereadadmins", "reread default list of admins",
             "reread list of admins from file <filename>"},
            {"drereadmodes", "frereadmodes", "reread default list of modes",
             "reread list of modes from file <filename>"},
            {"drereadrights", "frereadrights", "reread default list of rights",
             "reread list of rights from file <filename>"},
            {"drereadnotices", "frereadnotices", "reread default list of notices",
             "reread list of notices from file <filename>"},
        }};
        // Each pair adds the default-file form with [config] and the file form with <filename>
        // [config]. Six pairs give twelve entries.
        for (const auto& [fromDefault, fromFile, defaultText, fileText] : kRereads) {
            help.push_back({fromDefault, "[config]", defaultText});
            help.push_back({fromFile, "<filename> [config]", fileText});
        }
        const std::vector<THelpCommand> rest = {
            {"drereadall", "[config]", "reread all default files"},
            {"mute", "<network> <clientid> [config]",
             "mute the client <clientid> on the network <network>"},
            {"mutetemp", "<network> <time> <clientid> [config]",
             "temporary mute the client <clientid> on the network <network> on the time <time>"},
            {"unmute", "<network> <clientid> [config]",
             "unmute the client <clientid> on the network <network>"},
            {"block", "<network> <clientid> [config]",
             "block the client <clientid> on the network <network>"},
            {"blocktemp", "<network> <time> <clientid> [config]",
             "temporary block the client <clientid> on the network <network> on the time <time>"},
            {"unblock", "<network> <clientid> [config]",
             "unblock the client <clientid> on the network <network>"},
            {"adminadd", "<network> <clientid> [config]",
             "add the client <clientid> to admins of the network <network>"},
            {"admindel", "<network> <clientid> [config]",
             "delete the client <clientid> from admins of the network <network>"},
            {"rightadd", "<network> <email> [config]",
             "add the e-mail <email> to rights of the network <network>"},
            {"rightdel", "<network> <email> [config]",
             "delete the e-mail <email> from rights of the network <network>"},
            {"rightmark", "<network> <email> [config]",
             "mark the e-mail <email> in rights of the network <network> to speak"},
            {"rightunmark", "<network> <email> [config]",
             "unmark the e-mail <email> in rights of the network <network>"},
            {"connenable", "<network> [config]",
             "enable to connect to the network <network> for listed clients only"},
            {"conndisable", "<network> [config]",
             "disable to connect to the network <network> for listed clients only"},
            {"connstatus", "<network> [config]",
             "show 1 when only listed clients may connect to the network <network>, else 0"},
            {"talkenable", "<network> [config]",
             "enable to speak on the network <network> for marked clients only"},
            {"talkdisable", "<network> [config]",
             "disable to speak on the network <network> for marked clients only"},
            {"talkstatus", "<network> [config]",
             "show 1 when only marked clients may speak on the network <network>, else 0"},
            {"noticeset", "<network> <accessinfo> [config]",
             "set access notice <accessinfo> for the network <network>; clients get it when they "
             "log in, by default only while connenable or talkenable is on (network option "
             "AccessInfoMode)"},
            {"noticeclear", "<network> [config]", "clear access notice for the network <network>"},
            {"move", "<clientid> <netfrom> <netto> [config]",
             "move the client <clientid> from the network <netfrom> to the network <netto>"},
            {"movetemp", "<clientid> <time> <netfrom> <netto> [config]",
             "temporary move the client <clientid> from the network <netfrom> to the network "
             "<netto> on the time <time>"},
            {"alldisconnect", "[config]", "disconnect all clients"},
            {"netdisconnect", "<network> [config]",
             "disconnect all clients of the network <network>"},
            {"clientdisconnect", "<network> <clientid> [config]",
             "disconnect the client <clientid> from the network <network>"},
            {"disconnectmanidx", "<index> [config]",
             "disconnect the daemon from the PLX System manager with index <index> (0..2); it "
             "connects again by itself"},
            {"disconnectmanaddrport", "<address> <port> [config]",
             "the same for the PLX System manager with address <address> and port <port>"},
            {"dservmanmode", "<mode> [config]",
             "set the server-wide PLX System manager mode (STANDALONE, NOTIFY, LIGHT, PLX) of "
             "the daemon"},
            {"dnetmanmode", "<network> <mode> [config]",
             "set the PLX System manager mode of the network <network> in the daemon"},
            {"threads", "[config]", "show number of client connections on worker threads"},
            {"flushdata", "[config]", "write changed data files now"},
            {"logtext", "\"text to log\" [config]", "write any text to log file"},
            {"setloglevel", "<loglevel> [config]", "set log level <loglevel> (0..6) of the daemon"},
            {"charsets", "", "show list of supported charsets"},
            {"ansi", "", "show the ANSI charset name (the default charset of networks and files)"},
            {"oem", "", "show the OEM charset name (the default charset of console output)"},
            {"clientid", "<email>", "calculate Quorvane client ID for <email>"},
        };
        // The remaining commands go after the rereads, so the help lists them in this order.
        help.insert(help.end(), rest.begin(), rest.end());
        return help;
    }();
    return kHelp;
}

} // namespace

// The words come back in help order and in lower case.
std::vector<std::string> HelpCommandWords() {
    std::vector<std::string> words;
    for (const THelpCommand& c : HelpCommands())
        words.emplace_back(c.Word);
    return words;
}

// The fixed header and flag lines come first, then one line per help command.
std::vector<std::string> FullHelpLines() {
    std::vector<std::string> lines = {
        kPLXVersionLine,
        kPLXBuildLine,
        kPLXAboutSiteLine,
        kPLXAboutOriginLine,
        kPLXAboutEMailLine,
        "Flags:",
        " -u, --utf8: use UTF8 encoding for console output",
        " -o, --oem: use the OEM charset (see oem) for console output; default",
        " -a, --ansi: use the ANSI charset (see ansi) for console output",
        " -d, --id: show client ID of each client in list of connected clients",
        " -i, --ip: show IP address and port of each client in list of connected clients",
        " -e, --email: show e-mail of each client in list of connected clients",
        " -p, --proto: show protocol flags of each client in list of connected clients",
        " -m, --man: show PLX System manager answers of each client in list of connected clients",
        " -f, --full: show all of -d, -i, -e, -p and -m in list of connected clients",
        " -l, --flat: show flat list of connected clients",
        " -t, --empty: show networks without clients in list of connected clients",
        " -h, --help: show this help and end",
        " --version: show the version and end",
        "Commands:",
    };
    for (const THelpCommand& c : HelpCommands()) {
        // For example, this gives " listnet <network> [config] - show list of connected clients
        // for the network <network>". A command with no parameters gives " version - show the
        // version".
        std::string line = " " + std::string(c.Word);
        if (!c.Params.empty())
            line += " " + std::string(c.Params);
        lines.push_back(line + " - " + std::string(c.Text));
    }
    return lines;
}

} // namespace plx
