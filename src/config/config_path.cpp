// Where the configuration is found and where its paths lead (see
// config_path.h).
#include "config/config_path.h"

#include <cstdlib>

#include "platform/files.h"

namespace plx {

namespace {

constexpr const char* kDefaultConfigName = "server.ini";
constexpr const char* kDefaultLogName = "plxserver.log";

// Data files beside the executable and none beside the configuration: an
// older installation whose data lived with the program.
bool DataOnlyBesideExecutable(const TPLXServiceConfig& aConfig, const std::string& aConfigDir,
                              const std::string& aExeDir) {
    // Returns false as soon as any data file exists beside the configuration. It returns true only
    // when none is there and at least one is beside the executable. For example, admins.dat only
    // beside the executable gives true; blocks.dat also beside the configuration gives false.
    bool beside = false;
    for (const std::string& name :
         {aConfig.cfg_AdminsFileName, aConfig.cfg_MutesFileName, aConfig.cfg_BlocksFileName,
          aConfig.cfg_ModesFileName, aConfig.cfg_RightsFileName, aConfig.cfg_NoticesFileName,
          aConfig.cfg_OwnerFileName}) {
        if (plxFileExists(plxResolvePath(name, aConfigDir)))
            return false;
        beside = beside || plxFileExists(plxResolvePath(name, aExeDir));
    }
    return beside;
}

} // namespace

std::string SystemConfigFile() {
    const char* value = std::getenv(kPLXSystemConfigVariable);
    // An empty variable counts as unset.
    return value != nullptr && *value != '\0' ? std::string(value) : kPLXSystemConfigFileName;
}

std::string LocateConfigFile(const std::string& aName, bool aGiven, const std::string& aCurrentDir,
                             const std::string& aExeDir, const std::string& aSystemFile) {
    const std::string besideExe = plxResolvePath(aName, aExeDir);
    if (aGiven) {
        const std::string here = plxResolvePath(aName, aCurrentDir);
        // A given name is taken from the current directory when the file exists there, and also
        // when it exists in neither place. The executable's directory wins only when the file
        // exists there alone.
        return plxFileExists(here) || !plxFileExists(besideExe) ? here : besideExe;
    }
    // Without a name on the command line, the system file is used only for the default name, only
    // when nothing lies beside the executable, and only when the system file exists.
    if (aName != kDefaultConfigName || plxFileExists(besideExe) || !plxFileExists(aSystemFile))
        return besideExe;
    return aSystemFile;
}

std::string ResolveConfigRelative(const std::string& aValue, const std::string& aConfigDir,
                                  const std::string& aExeDir) {
    const std::string fromConfig = plxResolvePath(aValue, aConfigDir);
    if (plxPathExists(fromConfig))
        return fromConfig;
    const std::string fromExe = plxResolvePath(aValue, aExeDir);
    // When neither candidate exists, the path under the configuration's directory is returned, so
    // a file created later lands there.
    return plxPathExists(fromExe) ? fromExe : fromConfig;
}

void ResolveConfigPaths(TPLXServiceConfig& aConfig, const std::string& aConfigPath,
                        const std::string& aExeDir) {
    // The configuration's directory comes from its absolute path, so a relative aConfigPath is
    // first taken from the current directory.
    const std::string configDir = plxExtractFileDir(plxResolvePath(aConfigPath, plxCurrentDir()));
    const auto resolve = [&](std::string& aValue) {
        // Empty values stay empty, so keys left unset keep their empty state.
        if (!aValue.empty())
            aValue = ResolveConfigRelative(aValue, configDir, aExeDir);
    };
    resolve(aConfig.cfg_NetworksFileName);
    resolve(aConfig.TempDir);
    resolve(aConfig.PidFile);
    resolve(aConfig.cfg_SystemDataChangeScript);
    if (aConfig.DataDir.empty())
        aConfig.DataDir =
            DataOnlyBesideExecutable(aConfig, configDir, aExeDir) ? aExeDir : configDir;
    else
        resolve(aConfig.DataDir);
    if (aConfig.LogFile.empty()) {
        const std::string beside = plxResolvePath(kDefaultLogName, configDir);
        const std::string old = plxResolvePath(kDefaultLogName, aExeDir);
        // The old log beside the executable is kept only while none exists beside the
        // configuration and one exists beside the executable.
        aConfig.LogFile = !plxFileExists(beside) && plxFileExists(old) ? old : beside;
    } else {
        resolve(aConfig.LogFile);
    }
}

} // namespace plx
