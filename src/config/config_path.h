// Where the program finds its configuration file, and where the paths
// named inside it lead.
//
// A configuration named on the command line is taken relative to the current
// directory. Without one, "server.ini" beside the executable is read as
// always; a daemon installed as a system service has none there and reads
// the system-wide file instead (PLXSERVER_SYSTEM_CONFIG names another one,
// for tests). A relative path inside the configuration is taken relative to
// the configuration file's directory; DataDir and the log default to that
// directory. Where older versions took a path from the executable's directory
// and a file exists there only, it is still found there.
#pragma once

#include <string>

#include "config/service_config.h"

namespace plx {

// The system-wide configuration of an installed daemon.
inline constexpr const char* kPLXSystemConfigFileName = "/etc/plxserver/server.ini";
// The environment variable that points the system-wide configuration
// elsewhere.
inline constexpr const char* kPLXSystemConfigVariable = "PLXSERVER_SYSTEM_CONFIG";

// The system-wide configuration: the variable's value when set, else
// kPLXSystemConfigFileName.
std::string SystemConfigFile();

// The configuration file to read. aGiven: the name aName was on the command
// line; it is resolved against aCurrentDir (or, when only there, against
// aExeDir). Not given: "server.ini" beside the executable, else aSystemFile
// when that exists.
std::string LocateConfigFile(const std::string& aName, bool aGiven, const std::string& aCurrentDir,
                             const std::string& aExeDir, const std::string& aSystemFile);

// A path named inside the configuration: absolute as it is; relative, from
// aConfigDir, unless it exists only under aExeDir.
std::string ResolveConfigRelative(const std::string& aValue, const std::string& aConfigDir,
                                  const std::string& aExeDir);

// Makes every file and directory path of a loaded configuration absolute by
// the rules above: NetworksFileName, DataDir (empty: the configuration's
// directory, or the executable's while data files exist only there),
// TempDir, PidFile, LogFile (empty: plxserver.log beside the configuration,
// or beside the executable while a log exists only there) and the
// data-change script.
void ResolveConfigPaths(TPLXServiceConfig& aConfig, const std::string& aConfigPath,
                        const std::string& aExeDir);

} // namespace plx
