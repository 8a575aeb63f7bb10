// The configuration file chosen with and without a name on the command line.
#include "core/svc_config_path.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace plx {
namespace {

// One case of the table: which files exist before LocateConfigFile runs, and which of the two
// candidate paths it must return.
struct ConfigPathCase {
    const char* Name;
    const char* Given;  // the command line's configuration name
    bool BesideExe;     // the executable's directory holds that file
    bool SystemFile;    // the system-wide file exists
    const char* Chosen; // "exe" or "system"
};

// Lets gtest name a failing case by its Name instead of printing the struct's bytes.
void PrintTo(const ConfigPathCase& aCase, std::ostream* aOut) {
    *aOut << aCase.Name;
}

class ConfigPath : public testing::TestWithParam<ConfigPathCase> {};

// Two fresh directories stand for the executable's directory and the system one, so no file on the
// machine changes the outcome.
TEST_P(ConfigPath, ChoosesTheFileBesideTheExecutableFirst) {
    const ConfigPathCase& c = GetParam();
    test::TTempDir exeDir;
    test::TTempDir etc;
    if (c.BesideExe) {
        exeDir.WriteFile(c.Given, "[Server]\n");
    }
    const std::string system = etc.File("server.ini");
    if (c.SystemFile) {
        etc.WriteFile("server.ini", "[Server]\n");
    }
    // "exe" expects the given name joined to exeDir. For example, NamedMissingNoFallback expects
    // exeDir/other.ini although the system file exists: only the default name falls back.
    const std::string expected = std::string(c.Chosen) == "system" ? system : exeDir.File(c.Given);
    EXPECT_EQ(LocateConfigFile(c.Given, exeDir.Path(), system), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigPath,
    testing::Values(ConfigPathCase{"DefaultBesideExe", "server.ini", true, true, "exe"},
                    ConfigPathCase{"DefaultFallsBackToSystem", "server.ini", false, true, "system"},
                    ConfigPathCase{"DefaultNowhere", "server.ini", false, false, "exe"},
                    ConfigPathCase{"NamedMissingNoFallback", "other.ini", false, true, "exe"},
                    ConfigPathCase{"NamedPresent", "other.ini", true, true, "exe"}),
    [](const testing::TestParamInfo<ConfigPathCase>& aInfo) {
        // The case Name becomes the test name's suffix, e.g. Cases/ConfigPath.DefaultNowhere.
        return std::string(aInfo.param.Name);
    });

// A full path is returned unchanged even though the executable's directory does not exist and no
// system file is there.
TEST(ConfigPath, AnAbsoluteNameIsKept) {
    test::TTempDir dir;
    dir.WriteFile("x.ini", "");
    EXPECT_EQ(LocateConfigFile(dir.File("x.ini"), "/nonexistent", dir.File("none")),
              dir.File("x.ini"));
}

TEST(ConfigPath, TheSystemFileIsUnderEtc) {
    EXPECT_EQ(std::string(kPLXSystemConfigFileName), "/etc/plxserver/server.ini");
}

} // namespace
} // namespace plx
