// The configuration file chosen with and without a name on the command line,
// and where the relative paths inside it lead.
#include "config/config_path.h"
#include "platform/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace plx {
namespace {

// One row of the table: the name given, whether it came from the command line, which of the three
// places hold a file, and which place LocateConfigFile must return.
struct ConfigPathCase {
    const char* Name;
    const char* Given;  // the configuration name
    bool Named;         // it was on the command line
    bool InCurrentDir;  // the current directory holds that file
    bool BesideExe;     // the executable's directory holds that file
    bool SystemFile;    // the system-wide file exists
    const char* Chosen; // "current", "exe" or "system"
};

// Lets gtest print a failing parameter by its Name alone instead of dumping the struct's bytes.
void PrintTo(const ConfigPathCase& aCase, std::ostream* aOut) {
    *aOut << aCase.Name;
}

class ConfigPath : public testing::TestWithParam<ConfigPathCase> {};

TEST_P(ConfigPath, ChoosesTheFileByTheRules) {
    const ConfigPathCase& c = GetParam();
    // Three separate temporary directories play the current directory, the executable's directory
    // and the system directory, so each case decides exactly which candidates exist on disk.
    test::TTempDir current;
    test::TTempDir exeDir;
    test::TTempDir etc;
    if (c.InCurrentDir)
        current.WriteFile(c.Given, "[Server]\n");
    if (c.BesideExe)
        exeDir.WriteFile(c.Given, "[Server]\n");
    // The system path is built and passed whether or not the file is written, so LocateConfigFile
    // has to test for its existence itself.
    const std::string system = etc.File("server.ini");
    if (c.SystemFile)
        etc.WriteFile("server.ini", "[Server]\n");
    const std::string chosen = c.Chosen;
    // Any Chosen word other than "system" or "current" means the executable's directory; for
    // example, DefaultNowhere, with no file anywhere, expects exeDir/server.ini.
    const std::string expected = chosen == "system"    ? system
                                 : chosen == "current" ? current.File(c.Given)
                                                       : exeDir.File(c.Given);
    // Both directories are passed as arguments, so the rules are tested without changing the
    // process's working directory.
    EXPECT_EQ(LocateConfigFile(c.Given, c.Named, current.Path(), exeDir.Path(), system), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigPath,
    testing::Values(
        ConfigPathCase{"DefaultBesideExe", "server.ini", false, true, true, true, "exe"},
        ConfigPathCase{"DefaultFallsBackToSystem", "server.ini", false, true, false, true,
                       "system"},
        ConfigPathCase{"DefaultNowhere", "server.ini", false, false, false, false, "exe"},
        // A name on the command line is the current directory's, even the
        // default name, and never the system file.
        ConfigPathCase{"NamedDefaultInCurrentDir", "server.ini", true, true, false, true,
                       "current"},
        ConfigPathCase{"NamedInCurrentDirAndBesideExe", "other.ini", true, true, true, true,
                       "current"},
        ConfigPathCase{"NamedMissing", "other.ini", true, false, false, true, "current"},
        // Where only the executable's directory has it, as older versions
        // found it, it is still found there.
        ConfigPathCase{"NamedOnlyBesideExe", "other.ini", true, false, true, true, "exe"}),
    [](const testing::TestParamInfo<ConfigPathCase>& aInfo) {
        // Each row is reported under its Name, for example Cases/ConfigPath.NamedMissing.
        return std::string(aInfo.param.Name);
    });

// Both directory arguments point to a path that does not exist and the system file is absent, so
// the only way to match is to return the absolute name unchanged.
TEST(ConfigPath, AnAbsoluteNameIsKept) {
    test::TTempDir dir;
    dir.WriteFile("x.ini", "");
    EXPECT_EQ(
        LocateConfigFile(dir.File("x.ini"), true, "/nonexistent", "/nonexistent", dir.File("none")),
        dir.File("x.ini"));
}

TEST(ConfigPath, TheSystemFileIsUnderEtcUnlessTheVariableNamesAnother) {
    EXPECT_EQ(std::string(kPLXSystemConfigFileName), "/etc/plxserver/server.ini");
    // The value is copied into before because the pointer getenv returns may not stay valid after
    // setenv or unsetenv. The variable is put back at the end so later tests see the same
    // environment.
    const char* saved = std::getenv(kPLXSystemConfigVariable);
    const std::string before = saved != nullptr ? saved : "";
    unsetenv(kPLXSystemConfigVariable);
    EXPECT_EQ(SystemConfigFile(), kPLXSystemConfigFileName);
    setenv(kPLXSystemConfigVariable, "/tmp/elsewhere.ini", 1);
    EXPECT_EQ(SystemConfigFile(), "/tmp/elsewhere.ini");
    if (saved != nullptr)
        setenv(kPLXSystemConfigVariable, before.c_str(), 1);
    else
        unsetenv(kPLXSystemConfigVariable);
}

// Nothing exists beside the executable, so every relative name resolves against the directory
// holding server.ini. "run/plxserver.pid" becomes configDir/run/plxserver.pid, an empty DataDir
// becomes configDir itself, and an empty LogFile becomes configDir/plxserver.log.
TEST(ConfigPaths, RelativePathsAreTakenFromTheConfigurationsDirectory) {
    test::TTempDir configDir;
    test::TTempDir exeDir;
    configDir.WriteFile("server.ini", "");
    TPLXServiceConfig config;
    config.cfg_NetworksFileName = "networks.cfg";
    config.PidFile = "run/plxserver.pid";
    config.DataDir = "";
    config.LogFile = "";
    ResolveConfigPaths(config, configDir.File("server.ini"), exeDir.Path());
    EXPECT_EQ(config.cfg_NetworksFileName, configDir.File("networks.cfg"));
    EXPECT_EQ(config.PidFile, configDir.File("run/plxserver.pid"));
    EXPECT_EQ(config.DataDir, configDir.Path());
    EXPECT_EQ(config.LogFile, configDir.File("plxserver.log"));
}

// networks.cfg, mutes.dat and plxserver.log exist only in exeDir while server.ini is in configDir.
// The networks file, DataDir and log file are all expected to resolve to exeDir.
TEST(ConfigPaths, FilesThatExistOnlyBesideTheExecutableAreStillFoundThere) {
    test::TTempDir configDir;
    test::TTempDir exeDir;
    configDir.WriteFile("server.ini", "");
    exeDir.WriteFile("networks.cfg", "Net01\n");
    exeDir.WriteFile("mutes.dat", "");
    exeDir.WriteFile("plxserver.log", "");
    TPLXServiceConfig config;
    config.cfg_NetworksFileName = "networks.cfg";
    config.DataDir = "";
    config.LogFile = "";
    ResolveConfigPaths(config, configDir.File("server.ini"), exeDir.Path());
    EXPECT_EQ(config.cfg_NetworksFileName, exeDir.File("networks.cfg"));
    EXPECT_EQ(config.DataDir, exeDir.Path());
    EXPECT_EQ(config.LogFile, exeDir.File("plxserver.log"));
}

// Absolute values are kept even when the executable directory given does not exist.
TEST(ConfigPaths, AbsolutePathsAreKept) {
    test::TTempDir configDir;
    TPLXServiceConfig config;
    config.cfg_NetworksFileName = "/srv/plx/networks.cfg";
    config.DataDir = "/srv/plx/data";
    config.LogFile = "/srv/plx/log/plx.log";
    ResolveConfigPaths(config, configDir.File("server.ini"), "/nonexistent");
    EXPECT_EQ(config.cfg_NetworksFileName, "/srv/plx/networks.cfg");
    EXPECT_EQ(config.DataDir, "/srv/plx/data");
    EXPECT_EQ(config.LogFile, "/srv/plx/log/plx.log");
}

} // namespace
} // namespace plx
