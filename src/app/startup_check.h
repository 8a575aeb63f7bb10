// What the daemon makes sure of before it serves anything: the
// configuration's own errors and warnings, the networks file, and that no
// other daemon runs on the same configuration. The run path refuses to start
// on any error; the checkconfig command prints the same findings.
//
// Runs on the main thread before the service exists.
#pragma once

#include <string>
#include <vector>

#include "config/service_config.h"
#include "platform/files.h"

namespace plx {

// Findings in order, each a whole log line ("WARNING: ..." or "ERROR: ...").
struct TPLXStartupFindings {
    std::vector<std::string> Lines;
    int Errors = 0;
    int Warnings = 0;

    // Adds a line; counts it by its "ERROR" or "WARNING" prefix (other lines
    // are kept and not counted).
    void Add(const std::string& aLine);
    void AddAll(const std::vector<std::string>& aLines);
};

// The networks file as the server reads it at start (`exeDir` resolves a
// relative name): the "ERROR: ..." line naming the file and the line when a
// configured file is missing, cannot be read or holds an invalid line;
// otherwise empty. `fallback` tells whether the built-in networks would be
// served.
std::string CheckNetworksFile(const TPLXServiceConfig& aConfig, const std::string& aExeDir,
                              bool& aFallback);

// The "ERROR: ..." line when the configuration gives no client port to
// listen on (every word of ListenServerPorts invalid, or none given);
// otherwise empty.
std::string CheckClientPorts(const TPLXServiceConfig& aConfig);
// The data files as the start reads them (same reader, nothing written):
// their warnings and information lines as the start logs them, and one
// WARNING for a file that cannot be read, which the start keeps as it is
// without its list. aNetworks: the names of the networks served.
std::vector<std::string> CheckDataFiles(const TPLXServiceConfig& aConfig,
                                        const std::string& aBaseDir,
                                        const std::vector<std::string>& aNetworks);
// The data directory exists and is writable; an ERROR line when not.
std::vector<std::string> CheckWritableDirectories(const TPLXServiceConfig& aConfig);

// Everything checkconfig reports of a loaded configuration: the load's
// warnings and errors, the manager sections check and the networks file,
// without the informational lines. The manager sections of `aConfig` are
// settled as at start.
TPLXStartupFindings CheckConfigFindings(TPLXServiceConfig& aConfig, const std::string& aExeDir);

// The data directory: DataDir resolved against `exeDir`, or `exeDir`.
std::string DataDirectory(const TPLXServiceConfig& aConfig, const std::string& aExeDir);

// The locks that keep a second daemon off the same configuration: one in the
// data directory ("plxserver.lock", holding the PID and the configuration
// file) and, when PidFile is set, the PID file (holding the PID, deleted at
// the end). Held from a successful Acquire until the object ends.
class TPLXInstanceLock {
public:
    // Returns the "ERROR: ..." line when another daemon holds a lock (naming
    // its PID and configuration) or a lock cannot be taken; empty on success.
    std::string Acquire(const TPLXServiceConfig& aConfig, const std::string& aExeDir);

private:
    TPLXLockFile f_DataLock;
    TPLXLockFile f_PidLock;
};

} // namespace plx
