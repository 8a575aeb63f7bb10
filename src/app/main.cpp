// Program entry: parses the command line, carries out the selected command
// once and ends with its exit code.
//
// Exit codes: 0 success; 1 wrong command, flags or parameters (short help);
// 2 configuration file not found; 3 UTF-8 not supported or an error on the
// run path; 8 no or several enabled managers with the address given to
// setmanpassaddr; 16 daemon commands not allowed or failed. run and debug end
// with 3 when the daemon refuses to start; checkconfig ends with 3 when it
// found errors and 4 when it found warnings only.
#include "app/command_line.h"
#include "app/console_printer.h"
#include "app/daemon_commands.h"
#include "app/run_path.h"
#include "app/startup_check.h"
#include "config/config_path.h"
#include "config/service_config.h"
#include "foundation/ansi_unicode_converter.h"
#include "foundation/charset.h"
#include "foundation/version.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "protocol/client_id.h"

#include <exception>
#include <string>
#include <vector>

namespace plx {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitWrongCommandLine = 1;
constexpr int kExitConfigNotFound = 2;
constexpr int kExitRunError = 3;
constexpr int kExitCheckWarnings = 4;
constexpr int kExitDaemonFailed = 16;

// What every step of the program needs: the parsed command line, where the
// executable lives and the console.
struct TProgram {
    TPLXCommandLine cl;
    std::string exeDir;
    std::string exeFileName;
    TPLXConsolePrinter& console;
};

int ReportRunError(TPLXConsolePrinter& console, const std::exception& e) {
    console.PrintErrorLine(std::string("Error: ") + e.what());
    return kExitRunError;
}

// Loads the configuration and switches the console to its charset unless a
// flag chose one.
void LoadConfig(const TProgram& p, const std::string& configPath, TPLXServiceConfig& config) {
    LoadServiceConfig(configPath, PlatformConfigCharsets(), config);
    ResolveConfigPaths(config, configPath, p.exeDir);
    p.console.SetCharsetName(ConsoleCharsetName(p.cl.cl_Encoding, config.SystemCharsetName));
}

// ------------------------------------------------------- informational ----

int PrintClientId(const TProgram& p) {
    // The e-mail in the system's default ANSI charset, as a client sends it.
    const std::u16string email = Utf8ToUnicode(p.cl.cl_Text2);
    TAnsiUnicodeConverter ansi(SharedCharsetCodeList(), DefaultAnsiCharsetName());
    p.console.PrintLine(MakeClientIdFromEMail(ansi.UnicodeToAnsi(email)));
    return kExitOk;
}

bool PlatformSupportsUtf8() {
    try {
        TAnsiUnicodeConverter check(SharedCharsetCodeList(), "UTF-8");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

int PrintCharsets(const TProgram& p) {
    const TPLXCharsetRecords& records = SharedCharsetRecords();
    if (records.empty()) {
        p.console.PrintLines({"", "WARNING: MLang charset names list is empty"});
        return kExitOk;
    }
    p.console.PrintLines(CharsetListingLines(records));
    return kExitOk;
}

int PrintDefaultCharset(const TProgram& p) {
    const bool ansi = p.cl.cl_Command == rrc_ANSI;
    const std::string& name = ansi ? DefaultAnsiCharsetName() : DefaultOemCharsetName();
    p.console.PrintLine("");
    if (!name.empty()) {
        p.console.PrintLine(name);
        return kExitOk;
    }
    const std::uint32_t codePage = ansi ? DefaultAnsiCodePage() : DefaultOemCodePage();
    p.console.PrintLine(std::string(ansi ? "No ANSI" : "No OEM") +
                        " charset name detected, just the code: " + std::to_string(codePage));
    return kExitOk;
}

// ---------------------------------------------------------- passwords ----

int SetManagerPassword(const TProgram& p, const std::string& configPath) {
    const TPLXCommandOutcome outcome =
        p.cl.cl_Command == rrc_SETMANPASSIDX
            ? SetManagerPasswordByIndex(configPath, p.cl.cl_ManagerIndex, p.cl.cl_Password)
            : SetManagerPasswordByAddress(configPath, p.cl.cl_ManagerAddress, p.cl.cl_Password,
                                          PlatformConfigCharsets());
    if (!outcome.ErrorLine.empty())
        p.console.PrintErrorLine(outcome.ErrorLine);
    return outcome.ExitCode;
}

// -------------------------------------------------------- checkconfig ----

// Loads the configuration and the networks file as the daemon would and
// prints every warning and error.
int CheckConfig(const TProgram& p, const std::string& configPath) {
    TPLXServiceConfig config;
    try {
        LoadConfig(p, configPath, config);
    } catch (const std::exception& e) {
        return ReportRunError(p.console, e);
    }
    const TPLXStartupFindings findings = CheckConfigFindings(config, p.exeDir);
    p.console.PrintLines(findings.Lines);
    p.console.PrintLine("Configuration \"" + configPath + "\": " + std::to_string(findings.Errors) +
                        " error(s), " + std::to_string(findings.Warnings) + " warning(s)");
    if (findings.Errors > 0)
        return kExitRunError;
    return findings.Warnings > 0 ? kExitCheckWarnings : kExitOk;
}

// ------------------------------------------------------------- daemon ----

// Carries out one daemon command over the command channel of the running
// daemon.
int RunDaemonCommand(const TProgram& p, const std::string& configPath) {
    TPLXServiceConfig config;
    try {
        LoadConfig(p, configPath, config);
    } catch (const std::exception& e) {
        return ReportRunError(p.console, e);
    }
    if (!config.cmd_channel.cfg_CmdEnabled) {
        p.console.PrintErrorLine("ERROR: Commands for daemon are not allowed");
        return kExitDaemonFailed;
    }
    return RunDaemonCommandExchange(p.cl, config, configPath, p.console);
}

// -------------------------------------------------------------- service ----

// Runs the server until its service ends: debug logs to the console, run to
// the log file.
int RunService(const TProgram& p, TPLXServiceConfig& config, const std::string& logFileName) {
    TPLXRunPathParams params;
    params.rp_RunMode = p.cl.cl_Command == rrc_RUN;
    params.rp_LogFileName = logFileName;
    // The data-change script is handed the configuration file that was
    // loaded (named on the command line, beside the executable or the
    // system-wide one), so that it can read the same settings.
    params.rp_ConfigFileName = config.ServParams.ssp_ConfigFileName;
    return RunServiceConsole(params, config, p.console);
}

// The log file (made absolute with the configuration's other paths).
std::string LogFileName(const TProgram& p, const TPLXServiceConfig& config) {
    const std::string name = config.LogFile.empty() ? "plxserver.log" : config.LogFile;
    return plxResolvePath(name, p.exeDir);
}

// run, debug and logfilename.
int RunPath(const TProgram& p, const std::string& configPath) {
    try {
        TPLXServiceConfig config;
        LoadConfig(p, configPath, config);
        const TPLXServiceNetOptions netOptions = BuildNetOptions(config);
        if (p.cl.cl_Command == rrc_LOGFILENAME) {
            p.console.PrintLine(LogFileName(p, config));
            return kExitOk;
        }
        (void)netOptions;
        return RunService(p, config, LogFileName(p, config));
    } catch (const std::exception& e) {
        return ReportRunError(p.console, e);
    }
}

// ------------------------------------------------------------ the entry ----

int Dispatch(const TProgram& p) {
    switch (p.cl.cl_Command) {
    case rrc_UNKNOWN:
        if (!p.cl.cl_Error.empty()) {
            p.console.PrintErrorLine("ERROR: " + p.cl.cl_Error);
            return kExitWrongCommandLine;
        }
        p.console.PrintErrorLines(ShortHelpLines(p.exeFileName));
        return kExitWrongCommandLine;
    case rrc_HELP:
        p.console.PrintLines(FullHelpLines());
        return kExitOk;
    case rrc_VERSION:
        p.console.PrintLines(VersionLines());
        return kExitOk;
    case rrc_SERVERID:
        return PrintClientId(p);
    default:
        break;
    }
    if (!PlatformSupportsUtf8()) {
        p.console.PrintErrorLine(
            "ERROR: Your operating system does not support UTF-8 charset encoding");
        return kExitRunError;
    }
    if (p.cl.cl_Command == rrc_CHARSETS)
        return PrintCharsets(p);
    if (p.cl.cl_Command == rrc_ANSI || p.cl.cl_Command == rrc_OEM)
        return PrintDefaultCharset(p);

    const std::string configPath = LocateConfigFile(p.cl.cl_ConfigFileName, p.cl.cl_ConfigGiven,
                                                    plxCurrentDir(), p.exeDir, SystemConfigFile());
    if (!plxFileExists(configPath)) {
        p.console.PrintErrorLine("ERROR: Configuration file not found: \"" + configPath + "\"");
        return kExitConfigNotFound;
    }
    if (IsDaemonCommand(p.cl.cl_Command))
        return RunDaemonCommand(p, configPath);
    if (p.cl.cl_Command == rrc_SETMANPASSIDX || p.cl.cl_Command == rrc_SETMANPASSADDR)
        return SetManagerPassword(p, configPath);
    if (p.cl.cl_Command == rrc_CHECKCONFIG)
        return CheckConfig(p, configPath);
    return RunPath(p, configPath);
}

int ProgramMain(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::string exePath = argc > 0 && argv[0] != nullptr ? argv[0] : "plxserver";
    TPLXConsolePrinter console(SharedCharsetCodeList());
    TProgram p{ParseCommandLine(args, plxCurrentDir()), plxExecutableDir(),
               plxExtractFileName(exePath), console};
    console.SetCharsetName(ConsoleCharsetName(p.cl.cl_Encoding, ""));
    // The daemon takes its stop signals on a thread of its own; blocked this
    // early, a stop during start-up waits for that thread instead of ending
    // the process without its last log line.
    if (p.cl.cl_Command == rrc_RUN || p.cl.cl_Command == rrc_DEBUG) {
        plxLimitAllocatorArenas();
        plxBlockControlSignals();
    }
    return Dispatch(p);
}

} // namespace
} // namespace plx

int main(int argc, char** argv) {
    try {
        return plx::ProgramMain(argc, argv);
    } catch (const std::exception& e) {
        plx::plxConsoleWrite(plx::TConsoleStream::Error,
                             std::string("Error: ") + e.what() + std::string(plx::kPLXLineEnd));
        return 3;
    } catch (...) {
        plx::plxConsoleWrite(plx::TConsoleStream::Error,
                             "Error: unknown failure" + std::string(plx::kPLXLineEnd));
        return 3;
    }
}
