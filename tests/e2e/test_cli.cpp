// End-to-end tests of the command line: the built binary is run with a
// temporary directory and a written server.ini, and its exit codes and
// outputs are checked.
#include "app/command_line.h"
#include "protocol/client_id.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plx {
namespace {

using test::RunProcess;
using test::TProcessResult;
using test::TTempDir;
using testing::HasSubstr;

// Holds a comment line, blank lines, a [Manager] section and CommandEnabled=no. The rewrite tests
// check what survives a rewrite, and the daemon-command test relies on the commands being
// disabled.
const char* const kBaseConfig = "; test configuration\n"
                                "[Server]\n"
                                "ServerOwnerEMail=owner@example.org\n"
                                "ListenServerPorts=41000\n"
                                "\n"
                                "[Manager]\n"
                                "ManagerAddress=sm.example\n"
                                "ManagerAuthPassword=old\n"
                                "\n"
                                "# the command channel\n"
                                "[Command]\n"
                                "CommandEnabled=no\n"
                                "CommandPort=41001\n";

// Puts "\n" after every line, the last one included, as the binary prints them: {"a","b"} gives
// "a\nb\n", and an empty list gives "".
std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

class CliTest : public testing::Test {
protected:
    // The binary in the test's directory; the system-wide configuration is
    // pointed into that directory too (a file there only when the test
    // writes it), so that an installed package does not change the outcome.
    TProcessResult Run(const std::vector<std::string>& args) {
        test::TProcessOptions options;
        // Relative names such as "server.ini" and "./server.ini" resolve in the test's directory,
        // not beside the binary.
        options.WorkDir = f_Dir.Path();
        options.Env = {{"PLXSERVER_SYSTEM_CONFIG", f_Dir.File("system.ini")}};
        return RunProcess(PLX_SERVER_BINARY, args, options);
    }

    std::string Ini() const { return f_Dir.File("server.ini"); }
    void WriteIni(const std::string& content) const { f_Dir.WriteFile("server.ini", content); }

    // A new directory for each test, removed with its content afterwards.
    TTempDir f_Dir;
};

TEST_F(CliTest, ClientIdPrintsTheIdOfTheEMail) {
    const TProcessResult r = Run({"clientid", "abc"});
    EXPECT_EQ(r.ExitCode, 0);
    // The fixed ID printed for the e-mail "abc", with nothing on stderr.
    EXPECT_EQ(r.Out, "kAFQmDzST7DWlj99KOF]cgkd\n");
    EXPECT_EQ(r.Err, "");
}

TEST_F(CliTest, HelpAndKnownWordWithColonPrintTheFullHelp) {
    const std::string fullHelp = Joined(FullHelpLines());
    // A known command word followed by a colon, and an upper-case HELP after a flag, both print
    // exactly the same full help as "help".
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"help"}, {"mute:x"}, {"-u", "HELP"}}) {
        const TProcessResult r = Run(args);
        EXPECT_EQ(r.ExitCode, 0) << args[0];
        EXPECT_EQ(r.Out, fullHelp) << args[0];
        EXPECT_EQ(r.Err, "") << args[0];
    }
}

TEST_F(CliTest, HelpAndVersionFlagsPrintAndEndWithZero) {
    const std::string fullHelp = Joined(FullHelpLines());
    const std::string version = Joined(VersionLines());
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--help"}, fullHelp},
        {{"-h"}, fullHelp},
        {{"--version"}, version},
        {{"version"}, version},
    };
    for (const auto& [args, out] : cases) {
        const TProcessResult r = Run(args);
        EXPECT_EQ(r.ExitCode, 0) << args[0];
        EXPECT_EQ(r.Out, out) << args[0];
        EXPECT_EQ(r.Err, "") << args[0];
    }
}

TEST_F(CliTest, WrongCommandLinesPrintTheShortHelpAndEndWithOne) {
    // Covers a flag combination, command parameters the binary rejects, an empty argument and
    // bytes that are not text. Each one prints nothing on stdout, exits with 1 and writes the
    // short help to stderr.
    const std::vector<std::vector<std::string>> cases = {{"nosuch:x"},
                                                         {"-u", "-a", "list"},
                                                         {"setloglevel", "7"},
                                                         {"setmanpassidx", "3", "pw"},
                                                         {"mutetemp", "Net01", "2x", "ABC"},
                                                         {""},
                                                         {"\xFF\xFE"}};
    for (const auto& args : cases) {
        const TProcessResult r = Run(args);
        EXPECT_EQ(r.ExitCode, 1) << args[0];
        EXPECT_EQ(r.Out, "") << args[0];
        EXPECT_THAT(r.Err, HasSubstr("ERROR: wrong command or flags or parameters\n")) << args[0];
        EXPECT_THAT(r.Err, HasSubstr("  plxserver [flags ...] [command [parameters ...]]\n"));
        EXPECT_THAT(r.Err, HasSubstr("Use HELP command for full help\n"));
    }
}

TEST_F(CliTest, MissingConfigurationEndsWithTwo) {
    const std::string missing = f_Dir.File("extra.ini");
    // The configuration is the last argument; a name that names no file ends with 2 and quotes the
    // path it looked for.
    const TProcessResult r = Run({"list", missing});
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Err, "ERROR: Configuration file not found: \"" + missing + "\"\n");
}

TEST_F(CliTest, NoCommandRunsDebugWithServerIniBesideTheExecutable) {
    const std::string exe = PLX_SERVER_BINARY;
    // Everything before the binary's last '/' plus "/server.ini": "/b/bin/plxserver" gives
    // "/b/bin/server.ini". The working directory is f_Dir, so this shows the default is looked for
    // beside the executable.
    const std::string expected = exe.substr(0, exe.rfind('/')) + "/server.ini";
    const TProcessResult r = Run({});
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Err, "ERROR: Configuration file not found: \"" + expected + "\"\n");
}

TEST_F(CliTest, WithoutAConfigurationTheSystemWideOneIsRead) {
    // An installed daemon: no server.ini beside the executable, one in the
    // system's place.
    f_Dir.WriteFile("system.ini", "[Server]\nServerOwnerEMail=owner@example.org\n"
                                  "[System]\nLogFile=" +
                                      f_Dir.File("logs/system.log") + "\n");
    // No server.ini is beside the binary, so logfilename reports the LogFile of system.ini, the
    // file the environment variable points to.
    const TProcessResult r = Run({"logfilename"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, f_Dir.File("logs/system.log") + "\n");
}

TEST_F(CliTest, RelativePathsAreTheCurrentDirectorysAndTheConfigurationsOwn) {
    // A configuration of one's own, named relative to the current directory,
    // whose files are named relative to it.
    f_Dir.WriteFile("server.ini", "[Server]\nServerOwnerEMail=owner@example.org\n"
                                  "ListenServerPorts=41000\n"
                                  "[System]\nNetworksFileName=nets/missing.cfg\n");
    // Elsewhere the same names would be found: they are not used.
    f_Dir.WriteFile("system.ini", "[Server]\nServerOwnerEMail=other@example.org\n");
    // Both spellings resolve against the working directory. The default log goes beside that
    // configuration, the relative NetworksFileName is reported under f_Dir, and system.ini's other
    // owner never matters.
    for (const std::string name : {"server.ini", "./server.ini"}) {
        const TProcessResult log = Run({"logfilename", name});
        EXPECT_EQ(log.ExitCode, 0) << log.Err;
        EXPECT_EQ(log.Out, f_Dir.File("plxserver.log") + "\n") << name;
        const TProcessResult check = Run({"checkconfig", name});
        // checkconfig writes its report to stdout and ends with 3 when the networks file is
        // missing; the report names the configuration by its full path.
        EXPECT_EQ(check.ExitCode, 3) << check.Out;
        EXPECT_THAT(check.Out, HasSubstr("\"" + f_Dir.File("nets/missing.cfg") + "\"")) << name;
        EXPECT_THAT(check.Out, HasSubstr("Configuration \"" + Ini() + "\": ")) << name;
    }
}

TEST_F(CliTest, DaemonCommandsWithCommandsDisabledEndWithSixteen) {
    WriteIni(kBaseConfig);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", Ini()},
          {"mutetemp", "Net01", "2h", MakeClientIdFromEMail("a@example.org"), Ini()},
          {"dstop", Ini()}}) {
        const TProcessResult r = Run(args);
        // With CommandEnabled=no, every daemon command ends with 16 and the same message, whatever
        // its parameters.
        EXPECT_EQ(r.ExitCode, 16) << args[0];
        EXPECT_EQ(r.Err, "ERROR: Commands for daemon are not allowed\n") << args[0];
    }
}

TEST_F(CliTest, SetManagerPasswordByIndexRewritesTheFile) {
    WriteIni(kBaseConfig);
    // Index 1 makes a new [Manager1] section. The rewrite begins with the marker bytes before
    // [Server], keeps [Manager] as it was and drops the comment lines.
    const TProcessResult r = Run({"setmanpassidx", "1", "secret", Ini()});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    const std::string text = f_Dir.ReadFile("server.ini");
    EXPECT_TRUE(text.starts_with("\xEF\xBB\xBF[Server]\r\n")) << text;
    EXPECT_THAT(text, HasSubstr("\r\n[Manager1]\r\nManagerAuthPassword=secret\r\n"));
    EXPECT_THAT(text, HasSubstr("[Manager]\r\nManagerAddress=sm.example\r\n"));
    EXPECT_THAT(text, testing::Not(HasSubstr("; test configuration")));
    // Every line ends with CR LF.
    for (std::size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1))
        EXPECT_EQ(text[i - 1], '\r') << i;
}

TEST_F(CliTest, SetManagerPasswordByAddress) {
    WriteIni(kBaseConfig);
    // The address is matched regardless of case, and the password is placed right after
    // ManagerAddress within that section.
    const TProcessResult found = Run({"setmanpassaddr", "SM.EXAMPLE", "newpw", Ini()});
    ASSERT_EQ(found.ExitCode, 0) << found.Err;
    EXPECT_THAT(
        f_Dir.ReadFile("server.ini"),
        HasSubstr("[Manager]\r\nManagerAddress=sm.example\r\nManagerAuthPassword=newpw\r\n"));

    const TProcessResult missing = Run({"setmanpassaddr", "other.example", "pw", Ini()});
    // An address that no manager section holds ends with 8 and is named in the error.
    EXPECT_EQ(missing.ExitCode, 8);
    EXPECT_EQ(missing.Err, "ERROR: Active PLX System manager not found: other.example\n");
}

TEST_F(CliTest, LogFileNameIsBesideTheConfigurationUnlessConfigured) {
    WriteIni(kBaseConfig);
    // Without LogFile, the log is plxserver.log in the configuration's directory. An absolute
    // LogFile is kept as written, with spaces around '=' allowed. A relative one, like
    // logs/my.log, is taken from the configuration's directory.
    const TProcessResult byDefault = Run({"logfilename", Ini()});
    EXPECT_EQ(byDefault.ExitCode, 0) << byDefault.Err;
    EXPECT_EQ(byDefault.Out, f_Dir.File("plxserver.log") + "\n");

    WriteIni(std::string(kBaseConfig) + "[System]\nLogFile = " + f_Dir.File("my.log") + "\n");
    const TProcessResult configured = Run({"logfilename", Ini()});
    EXPECT_EQ(configured.ExitCode, 0) << configured.Err;
    EXPECT_EQ(configured.Out, f_Dir.File("my.log") + "\n");

    WriteIni(std::string(kBaseConfig) + "[System]\nLogFile = logs/my.log\n");
    const TProcessResult relative = Run({"logfilename", Ini()});
    EXPECT_EQ(relative.Out, f_Dir.File("logs/my.log") + "\n");
}

TEST_F(CliTest, ConfigurationErrorsEndWithThree) {
    // With no ServerOwnerEMail, validation fails the same way for all three commands: exit 3 and a
    // single line on stderr.
    WriteIni("[Server]\nListenServerPorts=41000\n");
    for (const char* cmd : {"debug", "logfilename", "list"}) {
        const TProcessResult r = Run({cmd, Ini()});
        EXPECT_EQ(r.ExitCode, 3) << cmd;
        EXPECT_EQ(r.Err,
                  "Error: [Server].ServerOwnerEMail: Invalid or empty server owner email address\n")
            << cmd;
    }
}

TEST_F(CliTest, CharsetCommands) {
    // charsets prints each name after "\n - " and then the default ANSI charset name. ansi and oem
    // each print output that starts with a newline and is longer than four bytes.
    const TProcessResult list = Run({"charsets"});
    EXPECT_EQ(list.ExitCode, 0);
    EXPECT_TRUE(list.Out.starts_with("\n - ")) << list.Out;
    EXPECT_THAT(list.Out, HasSubstr("\nDefault Windows ANSI charset name: "));
    for (const char* cmd : {"ansi", "oem"}) {
        const TProcessResult r = Run({cmd});
        EXPECT_EQ(r.ExitCode, 0) << cmd;
        EXPECT_TRUE(r.Out.starts_with("\n")) << cmd;
        EXPECT_GT(r.Out.size(), 4u) << cmd;
    }
}

} // namespace
} // namespace plx
