// The daemon refuses to start when it cannot do what it was configured for,
// and reports configuration mistakes: a taken or impossible listening port, a
// second daemon on the same configuration, a networks file that is missing
// or broken, an unknown manager mode; warnings for replaced values and
// unknown keys; the checkconfig command. Each case runs the real binary on
// loopback with a temporary directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "support/process_runner.h"
#include "support/server_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plx::test::RunProcess;
using plx::test::TProcessOptions;
using plx::test::TProcessResult;
using plxtest::TServerProcess;
using testing::HasSubstr;
using testing::Not;

// Exit code of a refused start; the checkconfig cases below show the same 3 for errors, 4 for
// warnings only and 0 for neither.
constexpr int kExitStartupFailed = 3;

// Runs the binary on the server's configuration (written first) and waits
// for its end. A daemon that does start is killed on the deadline, which the
// result then shows.
TProcessResult RunOn(TServerProcess& aServer, const std::string& aCommand) {
    // The configuration is written before each run, so every Set made on aServer up to now reaches
    // the file the binary is given.
    aServer.WriteConfig();
    TProcessOptions options;
    options.Deadline = 60s;
    // The binary runs with the server's temporary directory as its working directory.
    options.WorkDir = aServer.Dir();
    return RunProcess(PLX_SERVER_BINARY, {aCommand, aServer.IniPath()}, options);
}

// Binary mode writes the text byte for byte, so the line ends the caller chose reach the daemon
// unchanged.
void WriteNetworks(const TServerProcess& aServer, const std::string& aText) {
    std::ofstream(aServer.Dir() + "/networks.cfg", std::ios::binary) << aText;
}

// Expects a refused start: exit code, the message on the console (debug) or
// the error output (run), nothing listening.
void ExpectRefused(const TProcessResult& aResult, const std::string& aMode,
                   const std::string& aMessage) {
    // TimedOut means the daemon was still running at the 60 s deadline, that is, it did start.
    EXPECT_FALSE(aResult.TimedOut) << "the daemon started";
    EXPECT_EQ(aResult.ExitCode, kExitStartupFailed) << aResult.Out << aResult.Err;
    // In run mode the message goes to the error output; in debug mode it goes to the console
    // output.
    const std::string& shown = aMode == "run" ? aResult.Err : aResult.Out;
    EXPECT_THAT(shown, HasSubstr(aMessage));
    // Without this line on the console, no listening socket was opened before the refusal.
    EXPECT_THAT(aResult.Out, Not(HasSubstr("Start listening")));
}

// --- listening ports ---------------------------------------------------------

struct TBindingCase {
    // Shown by PrintTo and used as the instance name in test listings.
    const char* Name;
    // The command given to the binary: "debug" or "run".
    const char* Mode;
    bool Command; // the taken port is the command port
};

// Lets gtest print a case as its name instead of the bytes of the struct.
void PrintTo(const TBindingCase& aCase, std::ostream* aOut) {
    *aOut << aCase.Name;
}

class StartupBinding : public testing::TestWithParam<TBindingCase> {};

TEST_P(StartupBinding, ATakenPortEndsTheStartNamingBindingAddressPortAndCause) {
    const TBindingCase& c = GetParam();
    // Holds a port taken for the whole test, so the daemon's bind on it fails with socket error 98
    // (address in use).
    plxtest::TPortHolder taken;
    TServerProcess server;
    if (c.Command) {
        server.Set("Command", "CommandEnabled", "1");
        server.Set("Command", "CommandIPVersion", "4");
        server.Set("Command", "CommandPort", taken.Port());
    } else {
        server.Set("Server", "ListenServerPorts", taken.Port());
    }
    const TProcessResult r = RunOn(server, c.Mode);
    ExpectRefused(r, c.Mode,
                  std::string("ERROR: Listening: ") + (c.Command ? "Command" : "Client") +
                      ": 127.0.0.1:" + taken.Port() + ": Bind: Socket error 98: ");
    // In run mode the bind error is also written to the log file, not only to the error output.
    if (std::string(c.Mode) == "run") {
        EXPECT_THAT(server.LogFileText(), HasSubstr("Socket error 98"));
    }
}

// Three instances: a taken client port in debug and in run mode, and a taken command port in debug
// mode.
INSTANTIATE_TEST_SUITE_P(Cases, StartupBinding,
                         testing::Values(TBindingCase{"ClientDebug", "debug", false},
                                         TBindingCase{"ClientRun", "run", false},
                                         TBindingCase{"CommandDebug", "debug", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Startup, AnAddressThatIsNotLocalEndsTheStart) {
    TServerProcess server;
    server.Set("Server", "ListenAddress", "192.0.2.1"); // a documentation address
    const TProcessResult r = RunOn(server, "debug");
    ExpectRefused(r, "debug",
                  "ERROR: Listening: Client: 192.0.2.1:" + std::to_string(server.ClientPort()) +
                      ": Bind: Socket error 99: ");
}

TEST(Startup, NoValidClientPortEndsTheStart) {
    TServerProcess server;
    // "http" is not a number and 70000 is above 65535, so neither entry is kept: the value is
    // replaced by "" with a warning, and the empty list then ends the start.
    server.Set("Server", "ListenServerPorts", "http 70000");
    const TProcessResult r = RunOn(server, "debug");
    ExpectRefused(r, "debug",
                  "ERROR: Configuration: [Server] ListenServerPorts: no valid port to listen on");
    EXPECT_THAT(r.Out, HasSubstr("WARNING: Configuration: [Server] ListenServerPorts = \"http "
                                 "70000\" is invalid or out of range: using \"\""));
}

// --- one daemon per configuration -------------------------------------------

TEST(Startup, ASecondDaemonOnTheSameConfigurationIsRefusedNamingTheFirst) {
    TServerProcess first;
    ASSERT_TRUE(first.Start()) << first.Log();
    // RunOn writes the same ini in first's directory, so the second daemon is given the very
    // configuration path the first runs on.
    const TProcessResult second = RunOn(first, "debug");
    ExpectRefused(second, "debug",
                  "ERROR: Another plxserver is running on this configuration: PID " +
                      std::to_string(first.Pid()) + ", configuration \"" + first.IniPath() + "\"");
    // The first one serves on.
    const int s = first.Connect();
    EXPECT_GE(s, 0);
    if (s >= 0)
        close(s);
    EXPECT_EQ(first.Stop(SIGTERM), 0);
}

TEST(Startup, ThePidFileHoldsThePidLocksOutASecondDaemonAndGoesAtTheEnd) {
    TServerProcess first;
    const std::string pidFile = first.Dir() + "/plxserver.pid";
    // PidFile is an absolute path here so that a second server with another directory can point at
    // the same file.
    first.Set("System", "PidFile", pidFile);
    ASSERT_TRUE(first.Start()) << first.Log();
    std::ifstream in(pidFile);
    std::string pid;
    std::getline(in, pid);
    EXPECT_EQ(pid, std::to_string(first.Pid()));

    // Another data directory, the same PID file.
    TServerProcess second;
    // The second server has its own directory and ini, so only the PID file is shared; the refusal
    // message then names the PID file instead of the configuration.
    second.Set("System", "PidFile", pidFile);
    const TProcessResult r = RunOn(second, "debug");
    ExpectRefused(r, "debug",
                  "ERROR: Another plxserver is running on this configuration: PID " +
                      std::to_string(first.Pid()) + " (PID file \"" + pidFile + "\")");

    EXPECT_EQ(first.Stop(SIGTERM), 0);
    // A clean SIGTERM stop removes the PID file.
    EXPECT_FALSE(std::filesystem::exists(pidFile));
}

// --- the networks file -------------------------------------------------------

TEST(Startup, AConfiguredNetworksFileThatIsMissingEndsTheStart) {
    TServerProcess server;
    server.WriteConfig();
    // The remove comes after WriteConfig, and RunProcess is called directly, because RunOn would
    // call WriteConfig again after the remove.
    std::filesystem::remove(server.Dir() + "/networks.cfg");
    TProcessOptions options;
    options.Deadline = 60s;
    const TProcessResult r = RunProcess(PLX_SERVER_BINARY, {"debug", server.IniPath()}, options);
    ExpectRefused(r, "debug",
                  "ERROR: Networks: Network file \"" + server.Dir() + "/networks.cfg\": ");
}

TEST(Startup, AnInvalidNetworksLineEndsTheStartNamingFileAndLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Open\n# staff only\nStaff|CharsetName=NO-SUCH-CHARSET\n", "Line 3: "},
        {"Staff|ManagerMode=PXL\n", "Line 1: Network option \"ManagerMode\": \"PXL\""},
    };
    for (const auto& [text, where] : cases) {
        TServerProcess server;
        WriteNetworks(server, text);
        const TProcessResult r = RunOn(server, "debug");
        ExpectRefused(r, "debug",
                      "ERROR: Networks: Network file \"" + server.Dir() +
                          "/networks.cfg\": " + where);
        // A broken file ends the start; the built-in networks stand in only when the file has no
        // network lines at all.
        EXPECT_THAT(r.Out, Not(HasSubstr("use simple set of networks"))) << text;
    }
}

TEST(Startup, TheBuiltInNetworksServeOnlyAFileWithoutNetworkLines) {
    TServerProcess empty;
    // Only a comment and blank lines: no network lines, so the built-in set with its "Test"
    // network is used, with a warning.
    WriteNetworks(empty, "# nothing yet\n\n");
    ASSERT_TRUE(empty.Start()) << empty.Log();
    EXPECT_THAT(empty.Log(), HasSubstr("WARNING: Networks: No networks found: use simple set"));
    EXPECT_THAT(empty.Log(), HasSubstr(" Net: \"Test\""));
    EXPECT_EQ(empty.Stop(SIGTERM), 0);

    TServerProcess own;
    WriteNetworks(own, "Staff\n");
    ASSERT_TRUE(own.Start()) << own.Log();
    EXPECT_THAT(own.Log(), HasSubstr(" Net: \"Staff\""));
    // A file with its own network replaces the built-in "Test" network entirely.
    EXPECT_THAT(own.Log(), Not(HasSubstr(" Net: \"Test\"")));
    EXPECT_EQ(own.Stop(SIGTERM), 0);
}

// --- configuration values ----------------------------------------------------

TEST(Startup, AnUnknownManagerModeEndsTheStartNamingKeyAndAcceptedWords) {
    TServerProcess server;
    // "PXL" is none of the accepted words or numbers, so the start is refused with the list of
    // what is accepted.
    server.Set("Server", "ManagerMode", "PXL");
    const TProcessResult r = RunOn(server, "run");
    ExpectRefused(r, "run",
                  "ERROR: Configuration: [Server] ManagerMode = \"PXL\" is not a manager mode: "
                  "accepted are STANDALONE (S), NOTIFY (N), LIGHT (L), PLX (P) or 0..3");
}

TEST(Startup, ReplacedValuesAndUnknownKeysAreWarnedAtStart) {
    TServerProcess server;
    // 50 is out of range for this key, so the start keeps going with 20 and warns.
    server.Set("Server", "ClientHandshakeTimeout", "50");
    // A misspelled key: the warning names its line in the ini, matched by a regular expression
    // since that number depends on how the file is written.
    server.Set("Server", "ManagerMdoe", "PLX");
    ASSERT_TRUE(server.Start()) << server.Log();
    const std::string log = server.Log();
    EXPECT_THAT(log, HasSubstr("WARNING: Configuration: [Server] ClientHandshakeTimeout = \"50\" "
                               "is invalid or out of range: using \"20\""));
    EXPECT_THAT(
        log, testing::ContainsRegex("WARNING: Configuration: line [0-9]+: unknown key \\[Server\\] "
                                    "ManagerMdoe"));
    EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// --- checkconfig --------------------------------------------------------------

struct TCheckCase {
    const char* Name;
    const char* Section;
    const char* Key;
    const char* Value;
    int ExitCode;
    const char* Shown; // a line checkconfig prints, or nothing
};

void PrintTo(const TCheckCase& aCase, std::ostream* aOut) {
    *aOut << aCase.Name;
}

class CheckConfig : public testing::TestWithParam<TCheckCase> {};

TEST_P(CheckConfig, ExitsZeroOnlyWithoutWarningsAndErrors) {
    const TCheckCase& c = GetParam();
    TServerProcess server;
    // Every case starts from this base, a disabled manager and a one-network file, which the Clean
    // case shows gives 0 errors and 0 warnings.
    server.Set("Manager", "ManagerEnabled", "no");
    WriteNetworks(server, "Staff\n");
    // An empty Key, as in the Clean case, leaves the base configuration unchanged.
    if (*c.Key != '\0')
        server.Set(c.Section, c.Key, c.Value);
    // checkconfig exits 0 with no findings, 4 with warnings only and 3 with any error, as the
    // instances below show.
    const TProcessResult r = RunOn(server, "checkconfig");
    EXPECT_EQ(r.ExitCode, c.ExitCode) << r.Out << r.Err;
    EXPECT_THAT(r.Out, HasSubstr(c.Shown));
    // Every report names the configuration file it checked.
    EXPECT_THAT(r.Out, HasSubstr("Configuration \"" + server.IniPath() + "\": "));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckConfig,
    testing::Values(
        TCheckCase{"Clean", "", "", "", 0, "0 error(s), 0 warning(s)"},
        TCheckCase{"ReplacedValue", "Server", "MaxTotalConnections", "0", 4,
                   "[Server] MaxTotalConnections = \"0\" is invalid or out of range: using \"1\""},
        TCheckCase{"UnknownKey", "System", "LogFiel", "x.log", 4, "unknown key [System] LogFiel"},
        TCheckCase{"UnknownManagerMode", "Server", "ManagerMode", "PXL", 3,
                   "ERROR: Configuration: [Server] ManagerMode"},
        TCheckCase{"MissingNetworksFile", "System", "NetworksFileName", "/nonexistent/nets.cfg", 3,
                   "ERROR: Networks: Network file \"/nonexistent/nets.cfg\""}),
    [](const auto& info) { return std::string(info.param.Name); });

// checkconfig and the start side by side: checkconfig exits 3 exactly when
// the start refuses, and a finding that does not stop the start is never an
// ERROR.
struct TAgreementCase {
    const char* Name;
    // Each entry is set with server.Set before checkconfig runs; an empty list keeps the base
    // configuration.
    std::vector<std::array<const char*, 3>> Keys; // section, key, value
    int CheckExit;
    bool Starts;
    const char* MutesFile = nullptr; // the mutes file's content, when there is one
    // The empty default is found in any output, so a case without Shown checks only exit codes and
    // the start.
    const char* Shown = "";          // a line checkconfig prints
};

void PrintTo(const TAgreementCase& aCase, std::ostream* aOut) {
    *aOut << aCase.Name;
}

class CheckConfigAndStart : public testing::TestWithParam<TAgreementCase> {};

TEST_P(CheckConfigAndStart, AgreeOnWhatStopsTheStart) {
    const TAgreementCase& c = GetParam();
    TServerProcess server;
    WriteNetworks(server, "Staff\n");
    for (const auto& [section, key, value] : c.Keys)
        server.Set(section, key, value);
    if (c.MutesFile != nullptr)
        std::ofstream(server.Dir() + "/mutes.dat", std::ios::binary) << c.MutesFile;
    const TProcessResult check = RunOn(server, "checkconfig");
    EXPECT_EQ(check.ExitCode, c.CheckExit) << check.Out << check.Err;
    EXPECT_THAT(check.Out, HasSubstr(c.Shown));
    // Start with a 30 s deadline, which reports whether the daemon came up listening.
    const bool started = server.Start("debug", 30s);
    EXPECT_EQ(started, c.Starts) << server.Log();
    // Checkconfig exits 3 exactly when the start fails; exit 4 must still start.
    EXPECT_EQ(check.ExitCode == kExitStartupFailed, !started) << check.Out << server.Log();
    if (started) {
        // A finding that lets the start go on must never be logged as an ERROR.
        EXPECT_THAT(server.Log(), Not(HasSubstr("ERROR"))) << "a start that goes on logs no ERROR";
        EXPECT_EQ(server.Stop(SIGINT), 0);
    }
}

// UnusableManagerSection, ReplacedValue and BadLineInTheMutesFile warn (exit 4) and still start;
// MissingDataDir, UnknownManagerMode and MissingNetworksFile exit 3 and do not start.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckConfigAndStart,
    testing::Values(
        TAgreementCase{"NoManagerSection", {}, 0, true},
        TAgreementCase{
            "UnusableManagerSection", {{"Manager", "ManagerAddress", "sm.example"}}, 4, true},
        TAgreementCase{"ReplacedValue", {{"Server", "MaxTotalConnections", "0"}}, 4, true},
        TAgreementCase{
            "MissingDataDir", {{"System", "DataDir", "/nonexistent/plx-data"}}, 3, false},
        TAgreementCase{"UnknownManagerMode", {{"Server", "ManagerMode", "PXL"}}, 3, false},
        TAgreementCase{"MissingNetworksFile",
                       {{"System", "NetworksFileName", "/nonexistent/nets.cfg"}},
                       3,
                       false},
        // The data files are read as the start reads them.
        TAgreementCase{"BadLineInTheMutesFile",
                       {},
                       4,
                       true,
                       "Staff|not an id||||||2\r\n",
                       "WARNING: Read mutes: "}),
    [](const auto& info) { return std::string(info.param.Name); });

// A data file far beyond any plausible size is named by checkconfig as the
// start will treat it: kept as it is, its list left empty.
TEST(CheckConfigDataFiles, AFileBeyondTheSizeLimitIsNamed) {
    TServerProcess server;
    WriteNetworks(server, "Staff\n");
    const std::string mutes = server.Dir() + "/mutes.dat";
    // One short line is written, then resize_file pads the file with zero bytes to 67,108,865
    // bytes, one byte over 64 MiB.
    std::ofstream(mutes) << "Staff|x\r\n";
    fs::resize_file(mutes, 64ULL * 1024 * 1024 + 1);
    const TProcessResult check = RunOn(server, "checkconfig");
    // Exit 4: an oversized file is a warning, since the daemon still starts with the file kept and
    // its list empty.
    EXPECT_EQ(check.ExitCode, 4) << check.Out;
    EXPECT_THAT(check.Out, HasSubstr("WARNING: Read mutes: " + mutes + ": "));
    EXPECT_THAT(check.Out,
                HasSubstr("the daemon keeps the file as it is and starts without its list"));
}

} // namespace
