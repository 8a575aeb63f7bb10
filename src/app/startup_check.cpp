// Start-up checks: networks file, configuration findings, instance locks.
#include "app/startup_check.h"

#include <exception>

#include "foundation/charset.h"
#include "networks/networks_list.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "service/data_lists.h"

namespace plx {

namespace {

// Acquire resolves this name against the data directory, so two daemons contend for it when they
// share a data directory, whatever their configuration file names.
constexpr const char* kDataLockName = "plxserver.lock";

// A text shorter than the prefix never matches, because compare then sees differing lengths. An
// empty prefix matches any text.
bool StartsWith(const std::string& aText, std::string_view aPrefix) {
    return aText.compare(0, aPrefix.size(), aPrefix) == 0;
}

// The first line of a lock file's content, trimmed: the holder's PID.
std::string HolderPid(const std::string& aContent) {
    // With no line end, find gives npos and the whole content counts as the PID. For content
    // "4321", newline, "/etc/plx.ini", newline this gives "4321". An empty first line, as from an
    // empty lock file, gives "unknown".
    const std::string first = aContent.substr(0, aContent.find('\n'));
    return first.empty() ? "unknown" : first;
}

// The rest of a data lock's content: the holder's configuration file.
std::string HolderConfig(const std::string& aContent) {
    // Content with no line end has no configuration part, so the message then leaves it out. Only
    // line ends at the very end are stripped: "4321", newline, "/etc/plx.ini", newline yields
    // "/etc/plx.ini".
    const std::size_t eol = aContent.find('\n');
    if (eol == std::string::npos)
        return {};
    std::string rest = aContent.substr(eol + 1);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r'))
        rest.pop_back();
    return rest;
}

} // namespace

// Every line is kept in the order it was added, whatever its prefix. The match is case-sensitive,
// so a line starting "Error" is kept but counted in neither total.
void TPLXStartupFindings::Add(const std::string& aLine) {
    if (StartsWith(aLine, "ERROR"))
        ++Errors;
    else if (StartsWith(aLine, "WARNING"))
        ++Warnings;
    Lines.push_back(aLine);
}

void TPLXStartupFindings::AddAll(const std::vector<std::string>& aLines) {
    for (const std::string& line : aLines)
        Add(line);
}

namespace {

// aFallback is cleared before the read so that it stays false when the read throws. In that case
// the error line is returned and no names are collected. Passing null for rNames skips the
// collection.
std::string ReadNetworks(const TPLXServiceConfig& aConfig, const std::string& aExeDir,
                         bool& aFallback, std::vector<std::string>* rNames) {
    aFallback = false;
    TPLXNetworksListCore list(SharedCharsetCodeList());
    try {
        aFallback = list.ReadListOrFallback(BuildNetOptions(aConfig),
                                            plxResolvePath(aConfig.cfg_NetworksFileName, aExeDir),
                                            aConfig.cfg_NetworksFileConfigured);
    } catch (const std::exception& e) {
        return std::string("ERROR: Networks: ") + e.what();
    }
    for (int i = 0; rNames != nullptr && i < list.Count(); ++i)
        rNames->push_back(list.EntryOriginal(i).NameUTF8);
    return {};
}

} // namespace

// Uses the same reader as ReadNetworks but discards the network names; only the error line and the
// fallback flag are returned.
std::string CheckNetworksFile(const TPLXServiceConfig& aConfig, const std::string& aExeDir,
                              bool& aFallback) {
    return ReadNetworks(aConfig, aExeDir, aFallback, nullptr);
}

// Each list's own log lines reach the result through the callback, in the order the reader emits
// them. An unreadable file adds a WARNING line, not an ERROR line, so it raises Warnings and never
// Errors.
std::vector<std::string> CheckDataFiles(const TPLXServiceConfig& aConfig,
                                        const std::string& aBaseDir,
                                        const std::vector<std::string>& aNetworks) {
    std::vector<std::string> lines;
    TPLXSVCDataLists lists(PLXDataListsConfig(aConfig, aBaseDir, {}),
                           [&lines](std::string_view aLine) { lines.emplace_back(aLine); });
    const auto unreadable = [&lines](std::string_view aPrefix, const std::string& aFile,
                                     const std::exception& aError) {
        lines.push_back("WARNING: " + std::string(aPrefix) + aFile + ": " + aError.what() +
                        ": the daemon keeps the file as it is and starts without its list");
    };
    try {
        lists.trReadOwner();
    } catch (const std::exception& e) {
        unreadable("Read owner: ", lists.OwnerFileName(), e);
    }
    const TPLXKnownNetworks known{aNetworks, {}};
    // Each list is read in its own try block, so one unreadable file does not stop the rest from
    // being checked. The owner file is read first, before any list.
    for (TPLXModList list : {TPLXModList::Admins, TPLXModList::Mutes, TPLXModList::Blocks,
                             TPLXModList::Modes, TPLXModList::Rights, TPLXModList::Notices}) {
        try {
            lists.trReadList(list, lists.FileName(list), known, plxUnixTimeNow());
        } catch (const std::exception& e) {
            unreadable(PLXDataListWords(list).ReadPrefix, lists.FileName(list), e);
        }
    }
    return lines;
}

// Only whether ListenServerPorts is empty is tested here.
std::string CheckClientPorts(const TPLXServiceConfig& aConfig) {
    if (!aConfig.ListenServerPorts.empty())
        return {};
    return "ERROR: Configuration: [Server] ListenServerPorts: no valid port to listen on";
}

std::vector<std::string> CheckWritableDirectories(const TPLXServiceConfig& aConfig) {
    std::vector<std::string> errors;
    // An error code of 0 means the directory is writable. Any other code becomes one ERROR line
    // naming the key, the directory and the system's text for the code.
    const auto check = [&errors](const char* aKey, const std::string& aDir) {
        const int err = plxDirectoryWritableError(aDir);
        if (err != 0)
            errors.push_back(std::string("ERROR: Configuration: [System] ") + aKey + ": \"" + aDir +
                             "\": " + plxSystemErrorText(err));
    };
    // TempDir is not checked: the saves create it when it is missing (a
    // directory on storage that is wiped at boot, say).
    check("DataDir", aConfig.DataDir);
    return errors;
}

// The findings come in a fixed order: load warnings, load errors, ports, DataDir, manager
// sections, the lines of SettleServerManagerMode, then networks and data files.
// SettleServerManagerMode changes aConfig, and its informational lines are dropped.
TPLXStartupFindings CheckConfigFindings(TPLXServiceConfig& aConfig, const std::string& aExeDir) {
    TPLXStartupFindings findings;
    findings.AddAll(aConfig.cfg_Warnings);
    findings.AddAll(aConfig.cfg_Errors);
    if (const std::string portsError = CheckClientPorts(aConfig); !portsError.empty())
        findings.Add(portsError);
    findings.AddAll(CheckWritableDirectories(aConfig));
    findings.AddAll(ValidateManagerSections(aConfig));
    for (const std::string& line : SettleServerManagerMode(aConfig)) {
        if (StartsWith(line, "WARNING") || StartsWith(line, "ERROR"))
            findings.Add(line);
    }
    bool fallback = false;
    std::vector<std::string> networks;
    const std::string networksError = ReadNetworks(aConfig, aExeDir, fallback, &networks);
    if (!networksError.empty())
        findings.Add(networksError);
    if (fallback)
        findings.Add("WARNING: Networks: No networks found: use simple set of networks");
    // The data files are checked only when the networks file was read without error, because the
    // lists are read against those network names, and only when DataDir exists.
    if (networksError.empty() && plxDirectoryExists(aConfig.DataDir))
        findings.AddAll(CheckDataFiles(aConfig, aExeDir, networks));
    return findings;
}

std::string DataDirectory(const TPLXServiceConfig& aConfig, const std::string& aExeDir) {
    return plxResolvePath(aConfig.DataDir, aExeDir);
}

std::string TPLXInstanceLock::Acquire(const TPLXServiceConfig& aConfig,
                                      const std::string& aExeDir) {
    const std::string pid = std::to_string(plxProcessId());
    const std::string dataLock = plxResolvePath(kDataLockName, DataDirectory(aConfig, aExeDir));
    try {
        std::string holder;
        if (!f_DataLock.TryLock(dataLock, pid + "\n" + aConfig.ServParams.ssp_ConfigFileName + "\n",
                                holder)) {
            const std::string config = HolderConfig(holder);
            return "ERROR: Another plxserver is running on this configuration: PID " +
                   HolderPid(holder) +
                   (config.empty() ? "" : ", configuration \"" + config + "\"") + " (lock file \"" +
                   dataLock + "\")";
        }
        if (aConfig.PidFile.empty())
            return {};
        const std::string pidFile = plxResolvePath(aConfig.PidFile, aExeDir);
        if (!f_PidLock.TryLock(pidFile, pid + "\n", holder))
            return "ERROR: Another plxserver is running on this configuration: PID " +
                   HolderPid(holder) + " (PID file \"" + pidFile + "\")";
        f_PidLock.DeleteOnRelease();
        return {};
    } catch (const std::exception& e) {
        return std::string("ERROR: Instance lock: ") + e.what();
    }
}

} // namespace plx
