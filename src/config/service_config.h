// The server configuration: the record TPLXServiceConfig loaded from the
// UTF-8 INI file with every key, default and clamp; the start-up check of the
// manager sections and the server-wide manager mode; the default options of
// networks; and the command-line writers of a manager password.
//
// Loading runs once on the main thread before any other thread exists; the
// record is then copied into the service and only read. Texts are UTF-8.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/service_errors.h"
#include "networks/last_heard.h"
#include "networks/network_options.h"
#include "platform/clock.h"
#include "protocol/config_enums.h"
#include "status/status_config.h"
#include "sysman/manager_params.h"

namespace plx {

class TIniFileUTF8;
class TPLXCharsetCodeList;

// The host a manager section connects to when it names none.
inline constexpr std::string_view kPLXDefaultManagerAddress = "plxman.quorvane.example";

// Settings of the server as it presents itself to clients and managers.
struct TPLXSrvServParams {
    std::int32_t ssp_PresentServerVersion = -1;
    std::string ssp_PresentServerAddr;
    std::string PresentServerPort;
    std::string ServerOwnerEMail;
    std::string ServerOwnerPassword; // no key: stays empty
    std::string BackupServerAddr;
    std::string BackupServerPort;
    std::string ssp_ManagerInvalidPasswordScript;
    std::string ssp_ConfigFileName; // full path of the file loaded
    bool ssp_LogExec = true;
    bool ssp_LogData = true;
    bool ssp_LogReopenLog = false;
    bool ssp_ManagerUnicode = true;
};

// The [Command] section: the local command channel.
struct TPLXCommandChannelParams {
    bool cfg_CmdEnabled = false;
    std::int32_t cfg_CmdPort = 10023;
    TSynapseListenerIPVersions cfg_CmdIPVersion = ipver_4;
    bool cfg_CmdPreferIPV4 = true;
    std::int32_t cfg_CmdLogLevel = 0;
    std::int32_t cfg_CmdTimeout1 = 0;
    std::int32_t cfg_CmdTimeout2 = 0;
    // "CommandAllowedUsers" / "CommandAllowedGroups": comma-separated names
    // whose processes may use the channel besides the daemon's own user and
    // root.
    std::vector<std::string> cfg_CmdAllowedUsers;
    std::vector<std::string> cfg_CmdAllowedGroups;
};

// What the caller of ReadCommandSection passes as defaults and limits.
struct TPLXCommandChannelDefaults {
    bool Enabled = false;
    std::int32_t Port = 10023;
    TSynapseListenerIPVersions IPVersion = ipver_4;
    bool PreferIPv4 = true;
    std::int32_t LogLevel = 0;
    std::int32_t Timeout1 = 0;
    std::int32_t Timeout2 = 0;
    std::int32_t TimeoutMin = 0;
    std::int32_t TimeoutMax = 0;
};

struct TPLXServiceConfig {
    std::vector<std::string> ListenServerPorts;
    TPLXSrvServParams ServParams;
    std::int32_t LastClientVersion = 0;
    std::string PLXServerCharset;
    std::string DefaultNetworkName;
    // [Server] ListenAddress: when set, the client ports listen on this one
    // numeric address instead of all addresses (loopback-only test servers,
    // hosts with several interfaces).
    std::string cfg_ListenAddress;
    std::string cfg_NetworksFileName = "networks.cfg";
    std::string cfg_AdminsFileName = "admins.dat";
    std::string cfg_MutesFileName = "mutes.dat";
    std::string cfg_BlocksFileName = "blocks.dat";
    std::string cfg_ModesFileName = "modes.dat";
    std::string cfg_RightsFileName = "rights.dat";
    std::string cfg_NoticesFileName = "notices.dat";
    std::string cfg_OwnerFileName = "owner.dat";
    std::string PidFile;
    std::string LogFile;
    std::string TempDir;
    std::string DataDir;
    std::string SystemCharsetName;
    TSynapseListenerIPVersions ClientIPVersion = ipver_46;
    bool DisableDUPL = false;
    std::int32_t ClientHandshakeTimeout = 2;
    std::int32_t ClientActivityTimeout = 8;
    std::int32_t ClientsPerThread = 500;
    std::int32_t cfg_ServOutputBufferLimit = 131072;
    std::int32_t cfg_ServOutputBufferFactor = 3;
    std::int32_t cfg_ServSecondaryAuthTime = 40;
    bool cfg_ServSecondaryAuthOnce = true;
    std::int32_t SystemLogClientLevel = 2;
    bool cfg_ShortFrames = true;
    std::int32_t ServMaxTotalConnections = 1000;
    TPLXSystemManagerMode cfg_ServManagerMode = smm_Standalone;
    std::array<TPLXSvcSysmanParams, kPLXManagerCount> ManagerParams;
    std::int32_t ServMaxSpeechTime = 300; // seconds
    TTick32 cfg_ServSpeechPauseTicks = 0;
    TTick32 cfg_ServQuarantineTicks = 0;
    bool KeepHotThread = false;
    std::int32_t ThreadCacheTime = 20; // seconds
    bool cfg_ServSpeechLimit = true;
    std::int32_t cfg_ServSessionMaxTime = 0; // seconds, 0 = no limit
    std::int32_t ServMaxConnectionsPerAddress = 8;
    std::int32_t ServMaxWaitConnections = 5;
    std::string cfg_DefaultCountry;
    std::string cfg_SystemDataChangeScript;
    bool cfg_SystemRereadCompareAttr = true;
    char16_t cfg_SystemListDelimiter = u';';
    bool cfg_SystemLogReopenLog = false;
    bool cfg_ServLogAdmin = true;
    bool cfg_ServTempMuteBlock = true;
    bool cfg_ServLevelMuteBlock = false;
    bool cfg_ServExactMuteBlock = false;
    bool cfg_ServUniqCallsign = false;
    TTick32 cfg_ServThrottleAudioThreshold = 0;
    bool cfg_ServTxTempVerify = false;
    TPLXCommandChannelParams cmd_channel;
    // [Status]: the optional HTTP status endpoint.
    TPLXStatusParams cfg_Status;
    // [System] NetworksFileName was given: the file must then exist.
    bool cfg_NetworksFileConfigured = false;
    // The file has the section of manager i ([Manager], [Manager1],
    // [Manager2]); a manager without one is not configured at all.
    std::array<bool, kPLXManagerCount> cfg_ManagerSectionPresent{};
    // [Status] LastHeardServer and LastHeardNetwork: how many finished
    // transmissions are kept server-wide and per network (0 to
    // kPLXLastHeardMax).
    std::int32_t cfg_LastHeardServer = static_cast<std::int32_t>(kPLXLastHeardServerDefault);
    std::int32_t cfg_LastHeardNetwork = static_cast<std::int32_t>(kPLXLastHeardNetworkDefault);
    // What loading noticed, as lines for the log: "WARNING: Configuration:
    // ..." for every value replaced by its default or a clamp, every unknown
    // key and every line that is not "key = value"; "ERROR: Configuration:
    // ..." for values the server must not start with.
    std::vector<std::string> cfg_Warnings;
    std::vector<std::string> cfg_Errors;
};

// What loading needs from the charset converter: the check of a charset
// name (raises the converter's error prefixed with `context` + ": ") and the
// platform's default ANSI and OEM charset names. `CodeList`, when set, is
// handed on to the manager links' connection parameters.
struct TPLXConfigCharsets {
    const TPLXCharsetCodeList* CodeList = nullptr;
    std::function<void(std::string_view name, std::string_view context)> CheckCharsetName;
    std::string DefaultAnsiName;
    std::string DefaultOemName;
};

// The charset services of the running platform (the shared code list).
TPLXConfigCharsets PlatformConfigCharsets();

// The [System] ListDelimiter value: "\UX" or "\X" and hexadecimal digits, or
// "\" and a decimal number, give the character with that code; any other
// non-empty text gives its first character; an empty value, an unparsable
// number and codes from 0x10000 up give ";".
char16_t ParseListDelimiter(std::string_view value);

// "Manager", "Manager1" or "Manager2".
std::string_view ManagerSectionName(int index);

// Loads `fileName` into `config`. Raises EPLXServiceConfigNotFound for a
// missing file, EPLXFileError for one that cannot be read,
// EIniFileUTF8ExceptionInvalidCharacters for one that is not UTF-8,
// EPLXServiceInvalidServerOwnerEMail for an empty owner e-mail and the
// converter's error for an unknown charset name. Every other key falls back
// to its default or is clamped, each such replacement noted in cfg_Warnings;
// an unknown manager mode is noted in cfg_Errors.
void LoadServiceConfig(const std::string& fileName, const TPLXConfigCharsets& charsets,
                       TPLXServiceConfig& config);

// Reads one manager section (index 0..2); defaults marked "server" come from
// `serverParams`.
void ReadManagerSection(const TIniFileUTF8& ini, int index, const TPLXSrvServParams& serverParams,
                        const TPLXConfigCharsets& charsets, TPLXSvcSysmanParams& params);

// Reads the command-channel section `sectionName` over `defaults`.
void ReadCommandSection(const TIniFileUTF8& ini, std::string_view sectionName,
                        const TPLXCommandChannelDefaults& defaults,
                        TPLXCommandChannelParams& params);

// The defaults the server passes for its [Command] section.
TPLXCommandChannelDefaults ServerCommandChannelDefaults();

// Start-up check of the enabled manager sections: disables each section with
// an empty address, e-mail or password or an invalid port. Returns the
// "ERROR: ..." and "WARNING: ..." lines to print, in order.
std::vector<std::string> ValidateManagerSections(TPLXServiceConfig& config);

// Settles the server-wide manager mode after ValidateManagerSections: with no
// enabled manager a mode other than STANDALONE falls back to STANDALONE.
// Returns the "WARNING: ..." and "INFO: ..." lines to print, in order.
std::vector<std::string> SettleServerManagerMode(TPLXServiceConfig& config);

// Index of the only enabled manager whose address equals `address` (ASCII
// case ignored); -1 when none does, -2 when more than one does.
int FindManagerByAddress(const TPLXServiceConfig& config, std::string_view address);

// The default options of every network, from the configuration.
TPLXServiceNetOptions BuildNetOptions(const TPLXServiceConfig& config);

// Outcome of a command-line action: the process exit code and, when not
// empty, the line to print to the error output.
struct TPLXCommandOutcome {
    int ExitCode = 0;
    std::string ErrorLine;
};

// setmanpassidx: writes ManagerAuthPassword = `password` into the manager
// section `index` (0..2) of the configuration file and saves it.
// Exit code 0; 3 with "Error: <message>" when the file cannot be read or
// written or the password cannot be stored.
TPLXCommandOutcome SetManagerPasswordByIndex(const std::string& configFileName, int index,
                                             std::string_view password);

// setmanpassaddr: loads the configuration, finds the only enabled manager
// with `address` and writes the password there. Exit code 8 with
// "ERROR: Active PLX System manager not found: <address>" or
// "ERROR: Too many PLX System managers with addr: <address>"; 3 with
// "Error: <message>" when loading or saving fails.
TPLXCommandOutcome SetManagerPasswordByAddress(const std::string& configFileName,
                                               std::string_view address, std::string_view password,
                                               const TPLXConfigCharsets& charsets);

} // namespace plx
