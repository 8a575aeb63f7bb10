// The daemon commands of the command line (see daemon_commands.h).
#include "app/daemon_commands.h"

#include <cerrno>

#include "app/channel_printers.h"
#include "app/command_communicator.h"
#include "command/channel_commands.h"
#include "command/command_common.h"
#include "command/command_peer.h"
#include "foundation/ansi_unicode_converter.h"
#include "platform/files.h"
#include "platform/users.h"

namespace plx {

namespace {

using enum TPLXDaemonAnswerForm;

// Builds a request whose answer is a single line; on success nothing is printed, so only failures
// produce output.
TPLXDaemonRequest Single(std::string aLine, std::string aContext) {
    return {std::move(aLine), daf_Single, std::move(aContext)};
}

// Builds a request with the answer form chosen by the caller. The callers here pass daf_Threads,
// daf_Clients or daf_Plain, and each form picks its printer in RunDaemonCommandExchange.
TPLXDaemonRequest List(std::string aLine, TPLXDaemonAnswerForm aForm, std::string aContext) {
    return {std::move(aLine), aForm, std::move(aContext)};
}

// The reread commands: the word, the context of the default file and the
// context of a named file (which the file name and a quote follow).
struct TRereadRow {
    // The two command-line commands of a row share one channel word. Which of them matched decides
    // whether DaemonRequest sends an empty file name or the one given on the command line.
    TPLXCommandLineCommand DefaultCmd;
    TPLXCommandLineCommand FileCmd;
    TChannelWord Word;
    // Used unchanged as the context of the default-file command.
    const char* DefaultContext;
    // Ends with an opening quote; DaemonRequest appends the file name and a closing quote to it.
    const char* FileContext;
};

// The table is scanned in order by FindReread, and the first row naming the command wins.
constexpr TRereadRow kRereads[] = {
    {rrc_DEFAULT_REREAD_ADMINS, rrc_FILE_REREAD_ADMINS, chw_RereadAdmins,
     "ERROR: Reread default list of admins", "ERROR: Reread list of admins \""},
    {rrc_DEFAULT_REREAD_MUTES, rrc_FILE_REREAD_MUTES, chw_RereadMutes,
     "ERROR: Reread default list of muted clients", "ERROR: Reread list of muted clients: \""},
    {rrc_DEFAULT_REREAD_BLOCKS, rrc_FILE_REREAD_BLOCKS, chw_RereadBlocks,
     "ERROR: Reread default list of blocked clients", "ERROR: Read list of blocked clients: \""},
    {rrc_DEFAULT_REREAD_RIGHTS, rrc_FILE_REREAD_RIGHTS, chw_RereadRights,
     "ERROR: Reread default list of rights", "ERROR: Read list of rights: \""},
    {rrc_DEFAULT_REREAD_MODES, rrc_FILE_REREAD_MODES, chw_RereadModes,
     "ERROR: Reread default list of modes", "ERROR: Read list of modes: \""},
    {rrc_DEFAULT_REREAD_NOTICES, rrc_FILE_REREAD_NOTICES, chw_RereadNotices,
     "ERROR: Reread default list of notices", "ERROR: Read list of notices: \""},
};

// Returns a pointer into the static table, which stays valid for the program's life. It returns
// nullptr when the command is not a reread command, and DaemonRequest then falls through to its
// switch.
const TRereadRow* FindReread(TPLXCommandLineCommand aCmd) {
    for (const TRereadRow& row : kRereads) {
        if (row.DefaultCmd == aCmd || row.FileCmd == aCmd)
            return &row;
    }
    return nullptr;
}

// What to check when an exchange failed without an answer.
std::string Hint(int aSocketError, TPLXChannelCommandAnswer aAnswer, std::int32_t aPort,
                 const std::string& aConfigPath) {
    // For port 4000 and path "/etc/plx.conf" this gives: CommandPort=4000 of "/etc/plx.conf". The
    // hints embed it to point at the setting to check.
    const std::string where =
        "CommandPort=" + std::to_string(aPort) + " of \"" + aConfigPath + "\"";
    // A socket error outranks the answer, since no answer was read. ECONNREFUSED means nothing
    // accepted on the port. Every hint starts with ". " because it is appended directly after the
    // reason text.
    if (aSocketError == ECONNREFUSED)
        return ". Is the daemon running with CommandEnabled=yes and " + where + "?";
    if (aSocketError != 0)
        return ". Check that the daemon of " + where + " is running and responsive.";
    // Reached only without a socket error. Answers not listed, fsca_OK and fsca_NotSupported among
    // them, give an empty hint, so the error line ends with the answer text alone.
    switch (aAnswer) {
    case fsca_NoAnswer:
        return ". The daemon closed the connection without an answer: its log tells why "
               "(a user it does not allow, or a wrong command).";
    case fsca_Unknown:
        return ". The answer is not from this daemon: is another program listening on " + where +
               "?";
    case fsca_AnswerTimeout:
        return ". The daemon stopped answering: check that it is not overloaded and try again.";
    case fsca_Denied:
        return ". The daemon does not serve this user: see CommandAllowedUsers and "
               "CommandAllowedGroups in the [Command] section of \"" +
               aConfigPath + "\".";
    case fsca_OperationError:
        return ". The daemon's log names what failed.";
    default:
        return {};
    }
}

// Besides root and the tool's own user, the users the daemon may run as:
// the owner of its configuration file and the packaged service user.
std::vector<std::uint32_t> DaemonUserIds(const std::string& aConfigPath) {
    // The owner of the configuration file comes first, then the service user. A lookup that fails
    // just adds nothing, so the list may be empty, and it holds the same ID twice when the owner
    // is the service user.
    std::vector<std::uint32_t> uids;
    // Reused as the out-parameter of both lookups; its value is read only when the lookup
    // succeeded.
    std::uint32_t uid = 0;
    if (plxGetFileOwner(aConfigPath, uid))
        uids.push_back(uid);
    if (plxLookupUserId(kPLXServiceUserName, uid))
        uids.push_back(uid);
    return uids;
}

} // namespace

// Maps the parsed command to a request without any I/O. Reread commands are resolved through the
// table first; every other command goes through the switch, and its default case yields daf_None.
TPLXDaemonRequest DaemonRequest(const TPLXCommandLine& aCl) {
    const std::string& net = aCl.cl_NetworkName;
    const std::string& text = aCl.cl_Text2;
    if (const TRereadRow* row = FindReread(aCl.cl_Command)) {
        if (aCl.cl_Command == row->DefaultCmd)
            return Single(ChannelLineReread(row->Word, {}), row->DefaultContext);
        // For the admins row and file "a.txt", the context becomes: ERROR: Reread list of admins
        // "a.txt".
        return Single(ChannelLineReread(row->Word, aCl.cl_FileName),
                      row->FileContext + aCl.cl_FileName + "\"");
    }
    switch (aCl.cl_Command) {
    case rrc_DAEMON_SETMANPASSIDX:
        return Single(ChannelLineManagerPasswordByIndex(aCl.cl_ManagerIndex, aCl.cl_Password),
                      "ERROR: Set password for manager");
    case rrc_DAEMON_SETMANPASSADDR:
        return Single(ChannelLineManagerPasswordByAddress(aCl.cl_ManagerAddress, aCl.cl_Password),
                      "ERROR: Set password for manager");
    case rrc_DAEMON_REREAD_ALL:
        return Single(ChannelLineNoParams(chw_RereadAll), "ERROR: Reread all default files");
    case rrc_DAEMON_MEMORY_REPORT:
        // Nothing is sent for this command. RunDaemonCommandExchange then reports it with the
        // preset not-supported answer.
        return {{}, daf_None, "ERROR: Memory report"};
    case rrc_DAEMON_SERVER_MANAGER_MODE:
        return Single(ChannelLineServerManagerMode(aCl.cl_ManagerMode),
                      "ERROR: server manager mode");
    case rrc_DAEMON_NETWORK_MANAGER_MODE:
        return Single(ChannelLineNetworkManagerMode(net, aCl.cl_ManagerMode),
                      "ERROR: network manager mode");
    case rrc_DAEMON_FLUSH_DATA:
        return Single(ChannelLineNoParams(chw_FlushData), "ERROR: flush data");
    case rrc_DAEMON_THREADS:
        return List(ChannelLineNoParams(chw_Threads), daf_Threads,
                    "ERROR: Number of client connections on worker threads");
    case rrc_DAEMON_LISTNET:
        return List(ChannelLineListNetwork(net), daf_Clients,
                    "ERROR: List of clients for the network");
    case rrc_DAEMON_LISTALL:
        return List(ChannelLineNoParams(chw_List), daf_Clients,
                    "ERROR: List of clients for the whole server");
    case rrc_DAEMON_DISCONNECT_MAN_IDX:
        return Single(ChannelLineDisconnectManagerIdx(aCl.cl_ManagerIndex),
                      "ERROR: disconnect manager by index");
    case rrc_DAEMON_DISCONNECT_MAN_ADDR_PORT:
        return Single(
            ChannelLineDisconnectManagerAddrPort(aCl.cl_ManagerAddress, aCl.cl_ManagerPort),
            "ERROR: disconnect manager by address/port");
    case rrc_DAEMON_LOGLEVEL:
        return Single(ChannelLineLogLevel(aCl.cl_LogLevel), "ERROR: log level");
    case rrc_DAEMON_DISCONNECT_ALL:
        return Single(ChannelLineDisconnect({}, {}), "ERROR: disconnect all");
    case rrc_DAEMON_DISCONNECT_NET:
        return Single(ChannelLineDisconnect(net, {}), "ERROR: disconnect network");
    case rrc_DAEMON_DISCONNECT_CLIENT:
        return Single(ChannelLineDisconnect(net, text), "ERROR: disconnect client");
    case rrc_DAEMON_MODE_CONN_ENABLE:
        // The mode character '1' enables, '0' disables and '?' asks for the current state. Only
        // the '?' form is read as a list, printed plain.
        return Single(ChannelLineNetworkMode(chw_ConnectListedOnly, net, '1'),
                      "ERROR: Enable to connect listed only");
    case rrc_DAEMON_MODE_CONN_DISABLE:
        return Single(ChannelLineNetworkMode(chw_ConnectListedOnly, net, '0'),
                      "ERROR: Disable to connect listed only");
    case rrc_DAEMON_MODE_CONN_STATUS:
        return List(ChannelLineNetworkMode(chw_ConnectListedOnly, net, '?'), daf_Plain,
                    "ERROR: conn status");
    case rrc_DAEMON_MODE_TALK_ENABLE:
        return Single(ChannelLineNetworkMode(chw_TalkMarkedOnly, net, '1'),
                      "ERROR: Enable to speak marked only");
    case rrc_DAEMON_MODE_TALK_DISABLE:
        return Single(ChannelLineNetworkMode(chw_TalkMarkedOnly, net, '0'),
                      "ERROR: Disable to speak marked only");
    case rrc_DAEMON_MODE_TALK_STATUS:
        return List(ChannelLineNetworkMode(chw_TalkMarkedOnly, net, '?'), daf_Plain,
                    "ERROR: talk status");
    case rrc_DAEMON_MOVE_CLIENT:
        // A time of 0 makes the move permanent; the temporary variant passes cl_TimeSeconds
        // instead.
        return Single(ChannelLineMoveClient(text, net, aCl.cl_Text3, 0), "ERROR: move client");
    case rrc_DAEMON_MOVE_CLIENT_TEMP:
        return Single(ChannelLineMoveClient(text, net, aCl.cl_Text3, aCl.cl_TimeSeconds),
                      "ERROR: temp move client");
    case rrc_DAEMON_RIGHT_ADD:
        return Single(ChannelLineNetworkTextFlag(chw_Right, net, text, true), "ERROR: Right add");
    case rrc_DAEMON_RIGHT_DEL:
        return Single(ChannelLineNetworkTextFlag(chw_Right, net, text, false),
                      "ERROR: Right delete");
    case rrc_DAEMON_RIGHT_MARK:
        return Single(ChannelLineNetworkTextFlag(chw_RightMark, net, text, true),
                      "ERROR: Right mark");
    case rrc_DAEMON_RIGHT_UNMARK:
        return Single(ChannelLineNetworkTextFlag(chw_RightMark, net, text, false),
                      "ERROR: Right unmark");
    // Client IDs are case-sensitive: they are passed exactly as given.
    case rrc_DAEMON_ADMIN_ADD:
        return Single(ChannelLineNetworkTextFlag(chw_Admin, net, text, true), "ERROR: Admin add");
    case rrc_DAEMON_ADMIN_DEL:
        return Single(ChannelLineNetworkTextFlag(chw_Admin, net, text, false),
                      "ERROR: Admin delete");
    case rrc_DAEMON_MUTE:
    case rrc_DAEMON_MUTE_TEMP:
        // Both mute commands share this case: the permanent one sends a time of 0 and the
        // temporary one sends cl_TimeSeconds. The block commands below follow the same pattern.
        return Single(ChannelLineMuteBlock(
                          chw_Mute, net, aCl.cl_Command == rrc_DAEMON_MUTE ? 0 : aCl.cl_TimeSeconds,
                          text, true),
                      "ERROR: Mute client");
    case rrc_DAEMON_UNMUTE:
        // Undoing a mute always sends a time of 0 with the flag false.
        return Single(ChannelLineMuteBlock(chw_Mute, net, 0, text, false), "ERROR: Unmute client");
    case rrc_DAEMON_BLOCK:
    case rrc_DAEMON_BLOCK_TEMP:
        return Single(ChannelLineMuteBlock(
                          chw_Block, net,
                          aCl.cl_Command == rrc_DAEMON_BLOCK ? 0 : aCl.cl_TimeSeconds, text, true),
                      "ERROR: Block client");
    case rrc_DAEMON_UNBLOCK:
        return Single(ChannelLineMuteBlock(chw_Block, net, 0, text, false),
                      "ERROR: Unblock client");
    case rrc_DAEMON_NOTICE_SET:
        return Single(ChannelLineNoticeSet(net, text), "ERROR: set notice");
    case rrc_DAEMON_NOTICE_CLEAR:
        return Single(ChannelLineNoticeClear(net), "ERROR: clear notice");
    case rrc_DAEMON_REOPEN_LOG:
        return Single(ChannelLineNoParams(chw_ReopenLog), "ERROR: reopen log");
    case rrc_DAEMON_STOP:
        return Single(ChannelLineNoParams(chw_Stop), "ERROR: stop");
    case rrc_DAEMON_UPTIME:
        return List(ChannelLineNoParams(chw_Uptime), daf_Plain, "ERROR: uptime");
    case rrc_DAEMON_PID:
        return List(ChannelLineNoParams(chw_Pid), daf_Plain, "ERROR: dpid");
    case rrc_DAEMON_LOGTEXT:
        // The text is trimmed of blanks before it is put into the channel line.
        return Single(ChannelLineLogText(ChannelTrimBlanks(text)), "ERROR: log text");
    default:
        return {{}, daf_None, "ERROR: not a daemon command"};
    }
}

int RunDaemonCommandExchange(const TPLXCommandLine& aCl, const TPLXServiceConfig& aConfig,
                             const std::string& aConfigPath, TPLXConsolePrinter& aConsole) {
    // Built even for unsupported commands, because its Context prefixes every error line printed
    // below.
    const TPLXDaemonRequest request = DaemonRequest(aCl);
    TPLXChannelResult result;
    // Preset so that a daf_None request, which never contacts the daemon, ends in the answer
    // branch and is reported as not supported.
    result.Answer = fsca_NotSupported;
    if (request.Form != daf_None) {
        TPLXCommandCommunicator communicator(aConfig.cmd_channel);
        // The communicator calls this with the user ID of the process holding the command port.
        // The list of daemon users is computed once, when the lambda is created, and each check
        // compares against it together with the tool's own effective user ID.
        communicator.TrustListener = [trusted = DaemonUserIds(aConfigPath)](std::uint32_t aUid) {
            return PLXCommandListenerTrusted(aUid, plxEffectiveUserId(), trusted);
        };
        // daf_Single reads one answer line; every other form reads an answer list.
        result = request.Form == daf_Single
                     ? communicator.SendCommandAndGetAnswer(request.Line)
                     : communicator.SendCommandAndGetAnswerList(request.Line);
    }
    const std::int32_t port = aConfig.cmd_channel.cfg_CmdPort;
    // The failures are checked in this order: an untrusted port holder, then a socket error, then
    // a non-OK answer. The first that applies decides the error line and the exit code.
    if (result.UntrustedListener) {
        aConsole.PrintErrorLine(request.Context + ": the command port " + std::to_string(port) +
                                " is held by user ID " + std::to_string(result.ListenerUid) +
                                ", which is not the daemon's user: nothing was sent");
        return kChannelSocketErrorExitCode;
    }
    if (result.SocketError != 0) {
        // The hint is derived from the socket error, so the answer does not affect it here.
        aConsole.PrintErrorLine(request.Context + ": " + sockets::ErrorText(result.SocketError) +
                                Hint(result.SocketError, result.Answer, port, aConfigPath));
        return kChannelSocketErrorExitCode;
    }
    if (result.Answer != fsca_OK) {
        // A move is denied for its own reasons (a temporary stay ends only
        // at home); any other denial is the daemon's refusal of the user.
        const bool moveDenied =
            result.Answer == fsca_Denied && (aCl.cl_Command == rrc_DAEMON_MOVE_CLIENT ||
                                             aCl.cl_Command == rrc_DAEMON_MOVE_CLIENT_TEMP);
        // The exit code depends on the answer. A denied move gets no hint, because its reason lies
        // with the move itself and not with the user's access.
        aConsole.PrintErrorLine(request.Context + ": " +
                                std::string(ChannelAnswerText(result.Answer)) +
                                (moveDenied ? "" : Hint(0, result.Answer, port, aConfigPath)));
        return ChannelAnswerExitCode(result.Answer);
    }
    // Reached only on fsca_OK. daf_Single falls to the default case and prints nothing.
    switch (request.Form) {
    case daf_Plain:
        aConsole.PrintLines(result.Lines);
        break;
    case daf_Threads:
        aConsole.PrintLines(ThreadsPrintLines(result.Lines));
        break;
    case daf_Clients: {
        // The delimiter is a single UTF-16 code unit from the configuration, converted to UTF-8.
        // For example ';' stays one byte, while a non-ASCII delimiter becomes several bytes.
        const std::string delimiter =
            UnicodeToUtf8(std::u16string(1, aConfig.cfg_SystemListDelimiter));
        const TPLXClientListPrint print =
            ClientListPrintLines(result.Lines, aCl.cl_ListFlags, delimiter);
        aConsole.PrintLines(print.Lines);
        // The lines already formatted are printed before the error, so a partial listing stays
        // visible. The command still fails with the socket error exit code.
        if (!print.Error.empty()) {
            aConsole.PrintErrorLine(request.Context + ": " + print.Error);
            return kChannelSocketErrorExitCode;
        }
        break;
    }
    default:
        break;
    }
    // Success, whether or not anything was printed.
    return 0;
}

} // namespace plx
