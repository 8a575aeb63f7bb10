// Choice between the configuration beside the executable and the system one.
#include "core/svc_config_path.h"

#include "platform/files.h"

namespace plx {

namespace {
constexpr const char* kDefaultConfigName = "server.ini";
} // namespace

std::string LocateConfigFile(const std::string& aName, const std::string& aExeDir,
                             const std::string& aSystemFile) {
    const std::string besideExe = plxResolvePath(aName, aExeDir);
    if (aName != kDefaultConfigName || plxFileExists(besideExe) || !plxFileExists(aSystemFile)) {
        return besideExe;
    }
    return aSystemFile;
}

} // namespace plx
