// Loading of the server configuration and the checks and writers built on it.
#include "core/svc_setup.h"

#include <algorithm>
#include <exception>

#include "core/inifile_utf8.h"
#include "foundation/ansi_unicode_converter.h"
#include "foundation/charset.h"
#include "platform/files.h"

namespace plx {

namespace {

constexpr std::string_view kServer = "Server";
constexpr std::string_view kSystem = "System";
constexpr std::string_view kCommand = "Command";

constexpr std::int32_t kDefaultVersion = 2014004;
constexpr std::int64_t kMaxInt32 = 2147483647;

// The minimum is applied last, so the result always lies within lo..hi when lo <= hi; for example
// Clamp(7000, 1, 5000) gives 5000 and Clamp(0, 1, 5000) gives 1.
std::int32_t Clamp(std::int32_t v, std::int32_t lo, std::int32_t hi) {
    return std::min(std::max(v, lo), hi);
}

// Out-of-range values are pinned to the nearest bound rather than replaced by def, so
// ClientsPerThread=0 becomes 1, not 500.
std::int32_t ReadClamped(const TIniFileUTF8& ini, std::string_view sec, std::string_view key,
                         std::int32_t def, std::int32_t lo, std::int32_t hi) {
    return Clamp(ini.ReadInteger(sec, key, def), lo, hi);
}

// A port 1..65535, otherwise `def`.
std::int32_t ReadPort(const TIniFileUTF8& ini, std::string_view sec, std::string_view key,
                      std::int32_t def) {
    // A port outside 1..65535 falls back to def instead of being clamped; def itself is not
    // checked, so ProxyPort's default of 0 passes through unchanged.
    const std::int32_t v = ini.ReadInteger(sec, key, def);
    return (v >= 1 && v <= 65535) ? v : def;
}

// A duration in seconds; `def` when missing, empty or invalid.
std::int64_t ReadDuration(const TIniFileUTF8& ini, std::string_view sec, std::string_view key,
                          std::int64_t def) {
    std::int64_t seconds;
    // seconds is read only when TryParseDuration reports success; otherwise def is returned and
    // the uninitialised value is never used.
    return TryParseDuration(ini.ReadString(sec, key, ""), seconds) ? seconds : def;
}

// The "below 1 -> a, small -> b, above max -> max" rule several time keys share.
std::int32_t FloorSmallCap(std::int64_t v, std::int32_t belowOne, std::int64_t smallUpTo,
                           std::int32_t small, std::int32_t max) {
    // For example, with ClientActivityTimeout (8, 2, 3, 30): 0 gives 8, 2 gives 3, 20 stays 20 and
    // 99 gives 30; values between smallUpTo+1 and max are kept.
    if (v < 1)
        return belowOne;
    if (v <= smallUpTo)
        return small;
    // Narrowing cannot overflow here, because the value has already been limited to max, which is
    // itself an int32.
    return static_cast<std::int32_t>(std::min<std::int64_t>(v, max));
}

// Only ASCII a..z are changed; bytes of multi-byte UTF-8 characters pass through, so comparisons
// built on this ignore case only for ASCII letters.
std::string UpperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Produces the context text handed to the charset checker, e.g. "Parameter
// [Server].ServerCharsetName".
std::string ParamContext(std::string_view section, std::string_view key) {
    return "Parameter [" + std::string(section) + "]." + std::string(key);
}

void CheckCharset(const TPLXConfigCharsets& charsets, std::string_view name,
                  std::string_view section, std::string_view key) {
    // An empty name or an absent checker skips the check; what happens to an unknown name is left
    // to the supplied CheckCharsetName.
    if (name.empty() || !charsets.CheckCharsetName)
        return;
    charsets.CheckCharsetName(name, ParamContext(section, key));
}

// Tokens are separated by runs of any byte below 33 (space, tab, control characters). Each token
// is trimmed and parsed, and tokens that fail to parse or lie outside 1..65535 are dropped
// silently; e.g. "8080 abc 70000 10025" gives {"8080", "10025"}.
std::vector<std::string> SplitPorts(std::string_view text) {
    std::vector<std::string> ports;
    std::size_t i = 0;
    while (i < text.size()) {
        // Each pass advances i in one of the two inner loops, so the loop ends; trailing blanks
        // leave an empty token, which adds nothing.
        while (i < text.size() && static_cast<unsigned char>(text[i]) < 33)
            ++i;
        const std::size_t start = i;
        while (i < text.size() && static_cast<unsigned char>(text[i]) >= 33)
            ++i;
        std::int32_t port;
        if (i > start && TryParseInt32(TrimIniText(text.substr(start, i - start)), port) &&
            port >= 1 && port <= 65535)
            ports.push_back(std::to_string(port));
    }
    return ports;
}

// Hexadecimal or decimal digits up to the end, below 0x10000; -1 otherwise.
long ParseCharCode(std::string_view digits, int base) {
    // An empty digit string, a sign, or any character outside the base gives -1; for example "3B"
    // in base 16 gives 59.
    if (digits.empty())
        return -1;
    long code = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return -1;
        code = code * base + d;
        // The limit is tested after every digit, so a long digit string stops early instead of
        // growing the value; "10000" in base 16 returns -1.
        if (code >= 0x10000)
            return -1;
    }
    return code;
}

// The first character of valid UTF-8 text when it lies in the basic plane.
long FirstCharCode(std::string_view s) {
    // The caller guarantees s is non-empty. One-, two- and three-byte sequences are decoded, while
    // four-byte leads or truncated text give -1; e.g. E2 82 AC gives (2<<12)|(2<<6)|0x2C = 0x20AC.
    const auto c = static_cast<unsigned char>(s[0]);
    auto cont = [&](std::size_t k) { return static_cast<long>(s[k] & 0x3F); };
    if (c < 0x80)
        return c;
    if (c < 0xE0 && s.size() >= 2)
        return (static_cast<long>(c & 0x1F) << 6) | cont(1);
    if (c < 0xF0 && s.size() >= 3)
        return (static_cast<long>(c & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    return -1;
}

std::string ManagerEndpoint(const TPLXSvcSysmanParams& p) {
    // Any colon marks an IPv6 literal, which is bracketed so the port separator stays unambiguous:
    // "::1" with port 10025 gives "[::1]:10025".
    const bool ipv6 = p.ManagerAddress.find(':') != std::string::npos;
    return (ipv6 ? "[" + p.ManagerAddress + "]" : p.ManagerAddress) + ":" +
           std::to_string(p.ManagerPort);
}

void ReadServerSection(const TIniFileUTF8& ini, const TPLXConfigCharsets& charsets,
                       TPLXServiceConfig& cfg) {
    TPLXSrvServParams& sp = cfg.ServParams;
    sp.ServerOwnerEMail = ini.ReadString(kServer, "ServerOwnerEMail", "");
    // The throw leaves the caller's configuration untouched, because LoadServiceConfig fills a
    // local object and assigns it only at the end.
    if (sp.ServerOwnerEMail.empty())
        throw EPLXServiceInvalidServerOwnerEMail(
            "[" + std::string(kServer) +
            "].ServerOwnerEMail: Invalid or empty server owner email address");
    sp.ssp_PresentServerAddr = ini.ReadString(kServer, "PresentServerAddress", "");
    sp.PresentServerPort = ini.ReadString(kServer, "PresentServerPort", "");
    sp.ssp_PresentServerVersion = ini.ReadInteger(kServer, "ServerVersion", -1);
    // The -1 default marks a missing key; any value below 1, missing or not, is replaced by
    // kDefaultVersion.
    if (sp.ssp_PresentServerVersion < 1)
        sp.ssp_PresentServerVersion = kDefaultVersion;
    std::string ports = ini.ReadString(kServer, "ListenServerPorts", "");
    // Without ListenServerPorts, the PresentServerPort text is split instead, so the advertised
    // port also becomes the listening port.
    cfg.ListenServerPorts = SplitPorts(ports.empty() ? sp.PresentServerPort : ports);
    sp.BackupServerAddr = ini.ReadString(kServer, "BackupServerAddress", "");
    sp.BackupServerPort = ini.ReadString(kServer, "BackupServerPort", "");
    cfg.PLXServerCharset = ini.ReadString(kServer, "ServerCharsetName", charsets.DefaultAnsiName);
    CheckCharset(charsets, cfg.PLXServerCharset, kServer, "ServerCharsetName");
    cfg.cfg_DefaultCountry = ini.ReadString(kServer, "DefaultCountry", "");
    cfg.LastClientVersion = ini.ReadInteger(kServer, "LastClientVersion", 0);
    if (cfg.LastClientVersion < 1)
        cfg.LastClientVersion = kDefaultVersion;
    if (!TryParseIPVersion(ini.ReadString(kServer, "IPVersion", ""), cfg.ClientIPVersion))
        cfg.ClientIPVersion = ipver_46;
    cfg.DisableDUPL = ini.ReadLogical(kServer, "DisableDUPL", false);
    cfg.DefaultNetworkName = ini.ReadString(kServer, "DefaultNetworkName", "");
    cfg.cfg_ListenAddress = ini.ReadString(kServer, "ListenAddress", "");
    cfg.ClientsPerThread = ReadClamped(ini, kServer, "ClientsPerThread", 500, 1, 5000);

    const std::int32_t handshake = ini.ReadInteger(kServer, "ClientHandshakeTimeout", 2);
    // Values below 1 give 2, and the value is capped at 20; 1 is kept as it is.
    cfg.ClientHandshakeTimeout = handshake < 1 ? 2 : std::min(handshake, 20);
    cfg.ClientActivityTimeout =
        FloorSmallCap(ini.ReadInteger(kServer, "ClientActivityTimeout", 8), 8, 2, 3, 30);

    const std::int32_t limit = ini.ReadInteger(kServer, "OutputBufferLimit", 0);
    // Zero or negative values give 131072; others are pinned to 4096..16777216, so 1000 becomes
    // 4096.
    cfg.cfg_ServOutputBufferLimit = limit < 1 ? 131072 : Clamp(limit, 4096, 16777216);
    const std::int32_t factor = ini.ReadInteger(kServer, "OutputBufferFactor", 3);
    // A negative factor gives 3, zero gives 1, and the factor is capped at 10.
    cfg.cfg_ServOutputBufferFactor = factor < 0 ? 3 : factor == 0 ? 1 : std::min(factor, 10);

    cfg.cfg_ShortFrames = ini.ReadLogical(kServer, "ShortFrames", true);
    cfg.ServMaxTotalConnections =
        ReadClamped(ini, kServer, "MaxTotalConnections", 1000, 1, 1000000);
    if (!TryParseSystemManagerMode(ini.ReadString(kServer, "ManagerMode", "STANDALONE"),
                                   cfg.cfg_ServManagerMode))
        cfg.cfg_ServManagerMode = smm_Standalone;
    cfg.ServMaxSpeechTime =
        FloorSmallCap(ReadDuration(ini, kServer, "MaxSpeechTime", 300), 300, 9, 10, 1800);
    cfg.cfg_ServSpeechPauseTicks =
        static_cast<TTick32>(ReadClamped(ini, kServer, "SpeechPause", 0, 0, 10000));
    cfg.cfg_ServQuarantineTicks =
        static_cast<TTick32>(ReadClamped(ini, kServer, "QuarantineTime", 0, 0, 4000));
    cfg.KeepHotThread = ini.ReadLogical(kServer, "KeepHotThread", false);
    cfg.ThreadCacheTime =
        FloorSmallCap(ReadDuration(ini, kServer, "ThreadCacheTime", 20), 20, 4, 5, 300);
    cfg.cfg_ServSpeechLimit = ini.ReadLogical(kServer, "SpeechLimit", true);
    sp.ssp_ManagerInvalidPasswordScript =
        ini.ReadString(kServer, "ManagerInvalidPasswordScript", "");
    sp.ssp_ManagerUnicode = ini.ReadLogical(kServer, "ManagerUnicode", true);

    const std::int32_t secondary = ini.ReadInteger(kServer, "ManagerSecondaryAuthTime", 40);
    // Values below 1 give 0 rather than the default of 40; the value is capped at 300.
    cfg.cfg_ServSecondaryAuthTime = secondary < 1 ? 0 : std::min(secondary, 300);
    cfg.cfg_ServSecondaryAuthOnce = ini.ReadLogical(kServer, "ManagerSecondaryAuthOnce", true);
    const std::int64_t session = ReadDuration(ini, kServer, "ClientSessionMaxTime", 0);
    // An invalid or missing duration gives 0; a parsed value is held within 0..INT32_MAX before
    // narrowing.
    cfg.cfg_ServSessionMaxTime =
        static_cast<std::int32_t>(std::clamp<std::int64_t>(session, 0, kMaxInt32));

    const std::int32_t backlog = ini.ReadInteger(kServer, "MaxWaitConnections", 5);
    // Below 1 gives 5, exactly 1 is raised to 2, and the value is capped at 1000.
    cfg.ServMaxWaitConnections = backlog < 1 ? 5 : backlog == 1 ? 2 : std::min(backlog, 1000);
    const std::int32_t perAddr = ini.ReadInteger(kServer, "MaxConnectionsPerAddress", 8);
    // Every negative value collapses to -1, zero is kept, and the value is capped at 100000.
    cfg.ServMaxConnectionsPerAddress = perAddr < 0 ? -1 : std::min(perAddr, 100000);

    cfg.cfg_ServLogAdmin = ini.ReadLogical(kServer, "LogAdmin", true);
    cfg.cfg_ServTempMuteBlock = ini.ReadLogical(kServer, "TempMuteBlock", true);
    cfg.cfg_ServLevelMuteBlock = ini.ReadLogical(kServer, "LevelMuteBlock", false);
    cfg.cfg_ServExactMuteBlock = ini.ReadLogical(kServer, "ExactMuteBlock", false);
    cfg.cfg_ServUniqCallsign = ini.ReadLogical(kServer, "UniqCallsign", false);

    // Logging switches live in [System] but are read with the server keys.
    cfg.SystemLogClientLevel = ini.ReadInteger(kSystem, "LogClientLevel", 2);
    sp.ssp_LogExec = ini.ReadLogical(kSystem, "LogExec", true);
    sp.ssp_LogReopenLog = ini.ReadLogical(kSystem, "LogReopenLog", false);
    sp.ssp_LogData = ini.ReadLogical(kSystem, "LogData", true);
}

void ReadSystemSection(const TIniFileUTF8& ini, const TPLXConfigCharsets& charsets,
                       TPLXServiceConfig& cfg) {
    // File names are stored as written; nothing here resolves them against DataDir or any other
    // directory.
    cfg.cfg_NetworksFileName = ini.ReadString(kSystem, "NetworksFileName", "networks.cfg");
    cfg.cfg_AdminsFileName = ini.ReadString(kSystem, "AdminsFileName", "admins.dat");
    cfg.cfg_MutesFileName = ini.ReadString(kSystem, "MutesFileName", "mutes.dat");
    cfg.cfg_BlocksFileName = ini.ReadString(kSystem, "BlocksFileName", "blocks.dat");
    cfg.cfg_ModesFileName = ini.ReadString(kSystem, "ModesFileName", "modes.dat");
    cfg.cfg_RightsFileName = ini.ReadString(kSystem, "RightsFileName", "rights.dat");
    cfg.cfg_NoticesFileName = ini.ReadString(kSystem, "NoticesFileName", "notices.dat");
    cfg.cfg_OwnerFileName = ini.ReadString(kSystem, "OwnerFileName", "owner.dat");
    cfg.TempDir = ini.ReadString(kSystem, "TempDir", "");
    cfg.DataDir = ini.ReadString(kSystem, "DataDir", "");
    cfg.SystemCharsetName = ini.ReadString(kSystem, "SystemCharsetName", charsets.DefaultOemName);
    CheckCharset(charsets, cfg.SystemCharsetName, kSystem, "SystemCharsetName");
    cfg.PidFile = ini.ReadString(kSystem, "PidFile", "");
    cfg.LogFile = ini.ReadString(kSystem, "LogFile", "");
    cfg.cfg_SystemDataChangeScript = ini.ReadString(kSystem, "DataChangeScript", "");
    // The delimiter text is converted to one UTF-16 unit by ParseListDelimiter, which falls back
    // to ';'.
    cfg.cfg_SystemListDelimiter = ParseListDelimiter(ini.ReadString(kSystem, "ListDelimiter", ";"));
    cfg.cfg_SystemRereadCompareAttr = ini.ReadLogical(kSystem, "RereadCompareAttr", true);
}

} // namespace

TPLXConfigCharsets PlatformConfigCharsets() {
    TPLXConfigCharsets c;
    // Both CodeList and the checker refer to the one shared code list, so every user of these
    // charsets checks against the same table.
    c.CodeList = &SharedCharsetCodeList();
    c.CheckCharsetName = [](std::string_view name, std::string_view context) {
        CheckCharsetName(name, context, SharedCharsetCodeList());
    };
    c.DefaultAnsiName = DefaultAnsiCharsetName();
    c.DefaultOemName = DefaultOemCharsetName();
    return c;
}

char16_t ParseListDelimiter(std::string_view value) {
    constexpr char16_t kDefault = u';';
    if (value.empty())
        return kDefault;
    long code;
    const std::string upper = UpperAscii(value);
    // Prefixes are matched case-insensitively on the upper-cased copy, but digits are taken from
    // the original text; "\UX" is tested before the plain-backslash case so it is not read as
    // decimal. "\x7C" gives 0x7C, and "\59" gives 59.
    if (upper.starts_with("\\UX"))
        code = ParseCharCode(value.substr(3), 16);
    else if (upper.starts_with("\\X"))
        code = ParseCharCode(value.substr(2), 16);
    else if (value.front() == '\\')
        code = ParseCharCode(value.substr(1), 10);
    else
        code = FirstCharCode(value);
    // Any parse failure, including a code of 0x10000 or more or a four-byte character, yields the
    // ';' default.
    return code < 0 ? kDefault : static_cast<char16_t>(code);
}

std::string_view ManagerSectionName(int index) {
    // The array is sized by kPLXManagerCount; an index outside it yields an empty view, which
    // SetManagerPasswordByIndex treats as invalid.
    static constexpr std::string_view kNames[kPLXManagerCount] = {"Manager", "Manager1",
                                                                  "Manager2"};
    return (index >= 0 && index < kPLXManagerCount) ? kNames[index] : std::string_view();
}

void ReadManagerSection(const TIniFileUTF8& ini, int index, const TPLXSrvServParams& sp,
                        const TPLXConfigCharsets& charsets, TPLXSvcSysmanParams& p) {
    const std::string_view sec = ManagerSectionName(index);
    // p is reset first so that nothing from an earlier read survives; only section 0 is enabled
    // when the key is missing.
    p = TPLXSvcSysmanParams{};
    p.ssmp_ManagerEnabled = ini.ReadLogical(sec, "ManagerEnabled", index == 0);
    // Several defaults are inherited from the server parameters, so the [Server] section must
    // already be read, as LoadServiceConfig does.
    p.ServerVersion = ini.ReadInteger(sec, "ServerVersion", sp.ssp_PresentServerVersion);
    p.ManagerPresentServerAddr =
        ini.ReadString(sec, "PresentServerAddress", sp.ssp_PresentServerAddr);
    p.ManagerPresentServerPort = ini.ReadString(sec, "PresentServerPort", sp.PresentServerPort);
    p.ManagerAddress = ini.ReadStringDef2(sec, "ManagerAddress", "", kPLXDefaultManagerAddress);
    p.ManagerPort = ReadPort(ini, sec, "ManagerPort", 10025);
    p.ManagerAuthEMail = ini.ReadString(sec, "ManagerAuthEMail", sp.ServerOwnerEMail);
    p.ManagerAuthPassword = ini.ReadString(sec, "ManagerAuthPassword", sp.ServerOwnerPassword);
    p.ManagerReconnectInterval = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(ReadDuration(ini, sec, "ManagerReconnectInterval", 60), 1, 3600));
    p.ManagerDelayAfterConnect = ReadClamped(ini, sec, "ManagerDelayAfterConnect", 10, 1, 300);
    p.ManagerSubstituteSource = ini.ReadLogical(sec, "SubstituteSource", true);
    p.ManagerLogErrors = ini.ReadLogical(sec, "ManagerLogErrors", true);
    p.ManagerLogDebug = ini.ReadInteger(sec, "ManagerLogDebug", 0);
    p.Conn.ServerConnectTimeoutTicks = static_cast<TTick32>(
        FloorSmallCap(ini.ReadInteger(sec, "ManagerConnectTimeout", 10), 10, 2, 3, 30) * 1000);
    p.Conn.ReadTimeoutTicks = static_cast<TTick32>(
        FloorSmallCap(ini.ReadInteger(sec, "ManagerActivityTimeout", 8), 10, 2, 3, 30) * 1000);
    if (!TryParseProxyType(ini.ReadString(sec, "ProxyType", "NONE"), p.Conn.ProxyType))
        p.Conn.ProxyType = ppt_None;
    p.Conn.ProxyAddress = ini.ReadString(sec, "ProxyAddress", "");
    p.Conn.ProxyPort = ReadPort(ini, sec, "ProxyPort", 0);
    p.Conn.ProxyUsername = ini.ReadString(sec, "ProxyUsername", "");
    p.Conn.ProxyPassword = ini.ReadString(sec, "ProxyPassword", "");
    // The name is upper-cased for ASCII letters before the check, so "utf-8" is stored as "UTF-8".
    p.Conn.ProxyCharsetname = UpperAscii(ini.ReadString(sec, "ProxyCharsetName", "UTF-8"));
    CheckCharset(charsets, p.Conn.ProxyCharsetname, sec, "ProxyCharsetName");
    p.Conn.CharsetsCodeList = charsets.CodeList;
    const std::int32_t proxyTimeout = ini.ReadInteger(sec, "ProxyConnectTimeout", 5);
    p.Conn.ProxyConnectTimeoutTicks =
        static_cast<TTick32>((proxyTimeout < 1 ? 5 : std::min(proxyTimeout, 20)) * 1000);
    p.Conn.PreferIPv4 = ini.ReadLogical(sec, "ManagerPreferIPv4", true);
    p.ssmp_ManagerInvalidPasswordScript =
        ini.ReadString(sec, "ManagerInvalidPasswordScript", sp.ssp_ManagerInvalidPasswordScript);
    p.ssmp_ManagerSuccessAuthScript = ini.ReadString(sec, "ManagerSuccessAuthScript", "");
    p.ssmp_ManagerUnicode = ini.ReadLogical(sec, "ManagerUnicode", sp.ssp_ManagerUnicode);
    // This relies on ssp_ConfigFileName having been set before the managers are read, which
    // LoadServiceConfig does.
    p.ssmp_ConfigFileName = sp.ssp_ConfigFileName;
}

TPLXCommandChannelDefaults ServerCommandChannelDefaults() {
    // Every default comes from the member initialisers of TPLXCommandChannelDefaults.
    return TPLXCommandChannelDefaults{};
}

void ReadCommandSection(const TIniFileUTF8& ini, std::string_view sec,
                        const TPLXCommandChannelDefaults& d, TPLXCommandChannelParams& p) {
    p.cfg_CmdEnabled = ini.ReadLogical(sec, "CommandEnabled", d.Enabled);
    p.cfg_CmdPort = ReadPort(ini, sec, "CommandPort", d.Port);
    if (!TryParseIPVersion(ini.ReadString(sec, "CommandIPVersion", ""), p.cfg_CmdIPVersion))
        p.cfg_CmdIPVersion = d.IPVersion;
    p.cfg_CmdPreferIPV4 = ini.ReadLogical(sec, "CommandPreferIPv4", d.PreferIPv4);
    const std::int32_t level = ini.ReadInteger(sec, "CommandLogLevel", d.LogLevel);
    // A negative log level falls back to the default; zero and positive levels are kept.
    p.cfg_CmdLogLevel = level < 0 ? d.LogLevel : level;
    auto timeout = [&](std::string_view key, std::int32_t def) {
        const std::int32_t v = ini.ReadInteger(sec, key, def);
        // Negative timeouts take the default without clamping. Others are pinned to
        // TimeoutMin..max(TimeoutMin, TimeoutMax), so a maximum below the minimum collapses the
        // range to TimeoutMin.
        return v < 0 ? def : Clamp(v, d.TimeoutMin, std::max(d.TimeoutMin, d.TimeoutMax));
    };
    p.cfg_CmdTimeout1 = timeout("CommandTimeout1", d.Timeout1);
    p.cfg_CmdTimeout2 = timeout("CommandTimeout2", d.Timeout2);
}

void LoadServiceConfig(const std::string& fileName, const TPLXConfigCharsets& charsets,
                       TPLXServiceConfig& config) {
    // The name is resolved against the current directory, not the executable's directory.
    const std::string fullName = plxResolvePath(fileName, plxCurrentDir());
    if (!plxFileExists(fullName))
        throw EPLXServiceConfigNotFound("Configuration file not found: \"" + fullName + "\"");
    TIniFileUTF8 ini(fullName, true);
    // Sections are read into a local object, and [Server] comes before the managers because they
    // inherit its values; config changes only if every reader returns.
    TPLXServiceConfig cfg;
    cfg.ServParams.ssp_ConfigFileName = fullName;
    ReadServerSection(ini, charsets, cfg);
    for (int i = 0; i < kPLXManagerCount; ++i)
        ReadManagerSection(ini, i, cfg.ServParams, charsets, cfg.ManagerParams[i]);
    ReadSystemSection(ini, charsets, cfg);
    ReadCommandSection(ini, kCommand, ServerCommandChannelDefaults(), cfg.cmd_channel);
    ReadStatusSection(ini, cfg.cfg_Status);
    config = std::move(cfg);
}

// Each enabled section collects all of its errors, not just the first; a section with any error is
// disabled and gets a warning. Example: an empty address and an empty password give two ERROR
// lines and one WARNING.
std::vector<std::string> ValidateManagerSections(TPLXServiceConfig& config) {
    std::vector<std::string> lines;
    for (int i = 0; i < kPLXManagerCount; ++i) {
        TPLXSvcSysmanParams& p = config.ManagerParams[i];
        if (!p.ssmp_ManagerEnabled)
            continue;
        const std::string sec(ManagerSectionName(i));
        const std::size_t before = lines.size();
        if (p.ManagerAddress.empty())
            lines.push_back("ERROR: Parameter ManagerAddress in section [" + sec + "] is empty");
        if (p.ManagerPort < 1)
            lines.push_back("ERROR: Parameter ManagerPort in section [" + sec + "] is invalid");
        if (p.ManagerAuthEMail.empty())
            lines.push_back("ERROR: Parameter ManagerAuthEMail in section [" + sec + "] is empty");
        if (p.ManagerAuthPassword.empty())
            lines.push_back("ERROR: Parameter ManagerAuthPassword in section [" + sec +
                            "] is empty");
        if (lines.size() == before)
            continue;
        p.ssmp_ManagerEnabled = false;
        lines.push_back("WARNING: Section [" + sec +
                        "] is disabled because of configuration errors");
    }
    return lines;
}

std::vector<std::string> SettleServerManagerMode(TPLXServiceConfig& config) {
    // Runs on the enabled flags as they stand, so sections disabled by ValidateManagerSections no
    // longer count; without any enabled manager, a non-standalone mode is forced to standalone.
    std::vector<std::string> lines;
    const bool anyEnabled =
        std::any_of(config.ManagerParams.begin(), config.ManagerParams.end(),
                    [](const TPLXSvcSysmanParams& p) { return p.ssmp_ManagerEnabled; });
    if (!anyEnabled && config.cfg_ServManagerMode != smm_Standalone) {
        lines.emplace_back("WARNING: No active managers for server, switching to mode: STANDALONE");
        config.cfg_ServManagerMode = smm_Standalone;
    }
    lines.push_back("INFO: Server-wide PLX-System-Manager mode: " +
                    std::string(SystemManagerModeName(config.cfg_ServManagerMode)));
    // In standalone mode no manager endpoints are listed, even for enabled sections.
    if (config.cfg_ServManagerMode == smm_Standalone)
        return lines;
    for (int i = 0; i < kPLXManagerCount; ++i) {
        const TPLXSvcSysmanParams& p = config.ManagerParams[i];
        if (p.ssmp_ManagerEnabled)
            lines.push_back("INFO: PLX-System-Manager[" + std::to_string(i) +
                            "]: " + ManagerEndpoint(p));
    }
    return lines;
}

// Matches enabled sections only, ignoring ASCII case: returns the index of the single match, -1
// for none, or -2 as soon as a second match appears.
int FindManagerByAddress(const TPLXServiceConfig& config, std::string_view address) {
    const std::string wanted = UpperAscii(address);
    int found = -1;
    for (int i = 0; i < kPLXManagerCount; ++i) {
        const TPLXSvcSysmanParams& p = config.ManagerParams[i];
        if (!p.ssmp_ManagerEnabled || UpperAscii(p.ManagerAddress) != wanted)
            continue;
        if (found >= 0)
            return -2;
        found = i;
    }
    return found;
}

TPLXServiceNetOptions BuildNetOptions(const TPLXServiceConfig& config) {
    TPLXServiceNetOptions o;
    o.sno_CharsetName = config.PLXServerCharset;
    o.sno_ManagerMode = config.cfg_ServManagerMode;
    o.sno_OutputBufferLimit = config.cfg_ServOutputBufferLimit;
    o.sno_OutputBufferFactor = config.cfg_ServOutputBufferFactor;
    o.sno_LogClientLevel = config.SystemLogClientLevel;
    o.sno_SessionMaxTime = config.cfg_ServSessionMaxTime;
    // The cast happens before the multiplication, so the product is computed as unsigned 32-bit;
    // the cap of 1800 seconds gives at most 1800000 ticks.
    o.sno_MaxSpeechTicks = static_cast<TTick32>(config.ServMaxSpeechTime) * 1000u;
    o.sno_SpeechPauseTicks = config.cfg_ServSpeechPauseTicks;
    o.sno_QuarantineTicks = config.cfg_ServQuarantineTicks;
    o.sno_ShortFrames = config.cfg_ShortFrames;
    o.sno_SpeechLimit = config.cfg_ServSpeechLimit;
    o.sno_LogAdmin = config.cfg_ServLogAdmin;
    o.sno_TempMuteBlock = config.cfg_ServTempMuteBlock;
    o.sno_LevelMuteBlock = config.cfg_ServLevelMuteBlock;
    o.sno_ExactMuteBlock = config.cfg_ServExactMuteBlock;
    o.sno_UniqCallsign = config.cfg_ServUniqCallsign;
    return o;
}

// The outcome codes are 1 for an index with no section name and 3 for a failure reading or writing
// the file; a default outcome means success.
TPLXCommandOutcome SetManagerPasswordByIndex(const std::string& configFileName, int index,
                                             std::string_view password) {
    const std::string_view sec = ManagerSectionName(index);
    if (sec.empty())
        return {1, "ERROR: Invalid PLX System manager index: " + std::to_string(index)};
    try {
        TIniFileUTF8 ini(configFileName, true);
        // Only ManagerAuthPassword in the chosen section is written; UpdateFile then stores the
        // change in the file.
        ini.WriteString(sec, "ManagerAuthPassword", password);
        ini.UpdateFile();
        return {};
    } catch (const std::exception& e) {
        return {3, std::string("Error: ") + e.what()};
    }
}

TPLXCommandOutcome SetManagerPasswordByAddress(const std::string& configFileName,
                                               std::string_view address, std::string_view password,
                                               const TPLXConfigCharsets& charsets) {
    // The full configuration is loaded, so any loading error, such as an empty ServerOwnerEMail,
    // ends with code 3 before the search starts.
    TPLXServiceConfig config;
    try {
        LoadServiceConfig(configFileName, charsets, config);
    } catch (const std::exception& e) {
        return {3, std::string("Error: ") + e.what()};
    }
    // Section validation has not run here, so a section counts as long as it is enabled in the
    // file.
    const int index = FindManagerByAddress(config, address);
    if (index == -1)
        return {8, "ERROR: Active PLX System manager not found: " + std::string(address)};
    if (index == -2)
        return {8, "ERROR: Too many PLX System managers with addr: " + std::string(address)};
    // The resolved full name from loading is used, so the file written is the one that was
    // searched.
    return SetManagerPasswordByIndex(config.ServParams.ssp_ConfigFileName, index, password);
}

} // namespace plx
