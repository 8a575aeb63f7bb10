// Loading of the server configuration and the checks and writers built on it.
#include "config/service_config.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>

#include "foundation/ansi_unicode_converter.h"
#include "foundation/charset.h"
#include "foundation/inifile_utf8.h"
#include "platform/files.h"

namespace plx {

namespace {

constexpr std::string_view kServer = "Server";
constexpr std::string_view kSystem = "System";
constexpr std::string_view kCommand = "Command";

// Used for ServerVersion and LastClientVersion when the value read is below 1.
constexpr std::int32_t kDefaultVersion = 2014004;

// With lo above hi the result is hi. For example, Clamp(0, 1, 5000) gives 1 and Clamp(9000, 1,
// 5000) gives 5000.
std::int32_t Clamp(std::int32_t v, std::int32_t lo, std::int32_t hi) {
    return std::min(std::max(v, lo), hi);
}

// Only ASCII a-z change; other bytes, including UTF-8 sequences, are copied unchanged.
std::string UpperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Reads the keys of the configuration and notes, for the start-up report,
// every key it was asked for and every value it had to replace: a value
// that does not parse, or one a range rule changed, gives one warning naming
// section, key, the value given and the value used. Missing and empty values
// take their defaults without a word.
class TConfigReader {
public:
    template <class T> using TRule = std::function<T(T)>;

    // The notes go to `warnings` and `errors` when they are given.
    TConfigReader(const TIniFileUTF8& ini, std::vector<std::string>* warnings,
                  std::vector<std::string>* errors)
        : f_Ini(ini), f_Warnings(warnings), f_Errors(errors) {}

    const TIniFileUTF8& Ini() const { return f_Ini; }

    // Any text is valid, so String marks the key as known and never warns.
    std::string String(std::string_view sec, std::string_view key, std::string_view def) {
        Known(sec, key);
        return f_Ini.ReadString(sec, key, def);
    }
    // This separates a key written empty (defEmpty) from a key that is absent (defMissing).
    std::string StringDef2(std::string_view sec, std::string_view key, std::string_view defEmpty,
                           std::string_view defMissing) {
        Known(sec, key);
        return f_Ini.ReadStringDef2(sec, key, defEmpty, defMissing);
    }

    bool Logical(std::string_view sec, std::string_view key, bool def) {
        // The value used comes from the file reader. The text is then checked again only to decide
        // whether to warn, and the warning shows "yes" or "no" for the value actually used.
        const bool used = f_Ini.ReadLogical(sec, key, def);
        bool parsed;
        if (auto given = Given(sec, key); given && !TryParseLogical(*given, parsed))
            Replaced(sec, key, *given, used ? "yes" : "no");
        return used;
    }

    // An integer; `rule` turns the value read (or the default) into the one
    // used.
    std::int32_t Integer(std::string_view sec, std::string_view key, std::int32_t def,
                         const TRule<std::int32_t>& rule = Same<std::int32_t>) {
        const std::int32_t used = rule(f_Ini.ReadInteger(sec, key, def));
        std::int32_t parsed;
        // A warning is given when the text does not parse or when the rule changes it. For
        // example, ClientsPerThread = 9000 under Clamped 1..5000 gives rule(9000) = 5000, which
        // differs from 9000, so the note says it is using "5000".
        if (auto given = Given(sec, key);
            given && (!TryParseInt32(*given, parsed) || rule(parsed) != parsed))
            Replaced(sec, key, *given, std::to_string(used));
        return used;
    }

    std::int32_t Clamped(std::string_view sec, std::string_view key, std::int32_t def,
                         std::int32_t lo, std::int32_t hi) {
        return Integer(sec, key, def, [lo, hi](std::int32_t v) { return Clamp(v, lo, hi); });
    }

    // A port 1..65535, otherwise `def`.
    std::int32_t Port(std::string_view sec, std::string_view key, std::int32_t def) {
        // Any value outside 1..65535 becomes def. For example, 70000 gives def and a warning,
        // while a missing key gives def silently.
        return Integer(sec, key, def,
                       [def](std::int32_t v) { return (v >= 1 && v <= 65535) ? v : def; });
    }

    // A duration in seconds; `def` when it does not parse.
    std::int64_t Duration(std::string_view sec, std::string_view key, std::int64_t def,
                          const TRule<std::int64_t>& rule = Same<std::int64_t>) {
        const std::string text = String(sec, key, "");
        std::int64_t parsed;
        // An empty or unparsable text falls back to def, and the rule is applied to that too.
        const bool ok = TryParseDuration(text, parsed);
        const std::int64_t used = rule(ok ? parsed : def);
        // The check for !ok comes first, so parsed is compared only after a successful parse. An
        // empty key gives no given text and so no warning.
        if (auto given = Given(sec, key); given && (!ok || used != parsed))
            Replaced(sec, key, *given, std::to_string(used));
        return used;
    }

    // A word of an enumeration; `def` when it does not parse.
    template <class T>
    T Word(std::string_view sec, std::string_view key, T def, bool (*parse)(std::string_view, T&),
           std::string_view (*name)(T)) {
        T value = def;
        // The parser receives value by reference, so after a failed parse the value is reset to
        // def before the warning.
        if (auto given = Given(sec, key); given && !parse(*given, value)) {
            value = def;
            Replaced(sec, key, *given, name(def));
        }
        return value;
    }

    // The trimmed value of a key that is present and not empty; marks the
    // key as known.
    std::optional<std::string> Given(std::string_view sec, std::string_view key) {
        // The key is marked as known even when it is absent, because callers always ask for it.
        Known(sec, key);
        if (!f_Ini.ValueExists(sec, key))
            return std::nullopt;
        std::string text = f_Ini.ReadString(sec, key, "");
        // A value written empty counts as not given, so it takes the default without a warning.
        if (text.empty())
            return std::nullopt;
        return text;
    }

    void Replaced(std::string_view sec, std::string_view key, std::string_view given,
                  std::string_view used) {
        Warn("[" + std::string(sec) + "] " + std::string(key) + " = \"" + std::string(given) +
             "\" is invalid or out of range: using \"" + std::string(used) + "\"");
    }

    void Warn(const std::string& text) {
        // A null vector drops the note. ReadManagerSection and ReadCommandSection pass nulls, so
        // their reads stay silent.
        if (f_Warnings != nullptr)
            f_Warnings->push_back("WARNING: Configuration: " + text);
    }
    void Error(const std::string& text) {
        if (f_Errors != nullptr)
            f_Errors->push_back("ERROR: Configuration: " + text);
    }

    // Warns of every line the file holds that no reader asked for, and of
    // every line that is not a "key = value" line in a section.
    void ReportUnreadLines() {
        // This must run after every reader. Keys are compared in their upper-case form, so
        // "managerport" in the file matches a read of "ManagerPort".
        for (const TIniFileUTF8::TKeyLine& k : f_Ini.KeyLines()) {
            if (!f_Known.contains(KnownKey(k.Section, k.Key)))
                Warn("line " + std::to_string(k.LineNo) + ": unknown key [" + k.Section + "] " +
                     k.Key);
        }
        for (const TIniFileUTF8::TLineNote& l : f_Ini.IgnoredLines())
            Warn("line " + std::to_string(l.LineNo) +
                 ": not a \"key = value\" line in a section, ignored: \"" + l.Text + "\"");
    }

private:
    template <class T> static T Same(T v) { return v; }

    static std::string KnownKey(std::string_view sec, std::string_view key) {
        // The newline separator keeps the section and key apart, so pairs such as "AB"+"C" and
        // "A"+"BC" stay distinct.
        return UpperAscii(sec) + "\n" + UpperAscii(key);
    }
    void Known(std::string_view sec, std::string_view key) { f_Known.insert(KnownKey(sec, key)); }

    const TIniFileUTF8& f_Ini;
    std::vector<std::string>* f_Warnings;
    std::vector<std::string>* f_Errors;
    std::set<std::string> f_Known;
};

// The "below 1 -> a, small -> b, above max -> max" rule several time keys share.
std::int32_t FloorSmallCap(std::int64_t v, std::int32_t belowOne, std::int64_t smallUpTo,
                           std::int32_t small, std::int32_t max) {
    // For example, ClientActivityTimeout passes (8, 2, 3, 30): 0 gives 8, 2 gives 3, 5 gives 5 and
    // 45 gives 30.
    if (v < 1)
        return belowOne;
    if (v <= smallUpTo)
        return small;
    // The minimum is taken in 64 bits before narrowing, so a large duration cannot wrap.
    return static_cast<std::int32_t>(std::min<std::int64_t>(v, max));
}

std::string ParamContext(std::string_view section, std::string_view key) {
    return "Parameter [" + std::string(section) + "]." + std::string(key);
}

void CheckCharset(const TPLXConfigCharsets& charsets, std::string_view name,
                  std::string_view section, std::string_view key) {
    // An empty name, or a charset table without a checker, skips the check.
    if (name.empty() || !charsets.CheckCharsetName)
        return;
    // The context reads, for example, "Parameter [Server].ServerCharsetName".
    charsets.CheckCharsetName(name, ParamContext(section, key));
}

// The ports of a blank-separated list; `skipped` counts the words that are
// not a port 1..65535.
std::vector<std::string> SplitPorts(std::string_view text, int& skipped) {
    std::vector<std::string> ports;
    skipped = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // Bytes below 33 (space and control characters) separate words. For example, "8100  x
        // 70000 8101" gives "8100" and "8101", with skipped = 2.
        while (i < text.size() && static_cast<unsigned char>(text[i]) < 33)
            ++i;
        const std::size_t start = i;
        while (i < text.size() && static_cast<unsigned char>(text[i]) >= 33)
            ++i;
        std::int32_t port;
        // Each accepted port is written back with to_string, so the list holds the parsed number
        // rather than the text as typed.
        if (i > start && TryParseInt32(TrimIniText(text.substr(start, i - start)), port) &&
            port >= 1 && port <= 65535)
            ports.push_back(std::to_string(port));
        else if (i > start)
            ++skipped;
    }
    return ports;
}

// Hexadecimal or decimal digits up to the end, below 0x10000; -1 otherwise.
long ParseCharCode(std::string_view digits, int base) {
    // Empty digits, any character outside the base, or a value that reaches 0x10000 all give -1.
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
        // The limit is checked after every digit, so the long never overflows. For example, hex
        // "FFFF" gives 65535 and "10000" gives -1.
        if (code >= 0x10000)
            return -1;
    }
    return code;
}

// The first character of valid UTF-8 text when it lies in the basic plane.
long FirstCharCode(std::string_view s) {
    // The caller guarantees s is not empty.
    const auto c = static_cast<unsigned char>(s[0]);
    auto cont = [&](std::size_t k) { return static_cast<long>(s[k] & 0x3F); };
    if (c < 0x80)
        return c;
    // Two-byte and three-byte forms are decoded. Four-byte forms lie outside the basic plane, and
    // these, like truncated sequences, give -1.
    if (c < 0xE0 && s.size() >= 2)
        return (static_cast<long>(c & 0x1F) << 6) | cont(1);
    if (c < 0xF0 && s.size() >= 3)
        return (static_cast<long>(c & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    return -1;
}

std::string ManagerEndpoint(const TPLXSvcSysmanParams& p) {
    // A colon marks an IPv6 address, which is put in brackets; for example, ::1 with port 10025
    // gives "[::1]:10025".
    const bool ipv6 = p.ManagerAddress.find(':') != std::string::npos;
    return (ipv6 ? "[" + p.ManagerAddress + "]" : p.ManagerAddress) + ":" +
           std::to_string(p.ManagerPort);
}

// The list delimiter of a value; nothing when the value does not give one.
std::optional<char16_t> TryParseListDelimiter(std::string_view value) {
    if (value.empty())
        return u';';
    long code;
    const std::string upper = UpperAscii(value);
    if (upper.starts_with("\\UX"))
        code = ParseCharCode(value.substr(3), 16);
    else if (upper.starts_with("\\X"))
        code = ParseCharCode(value.substr(2), 16);
    else if (value.front() == '\\')
        code = ParseCharCode(value.substr(1), 10);
    else
        code = FirstCharCode(value);
    // A negative code means the text named no character. The caller then falls back to ';' and
    // reports it.
    if (code < 0)
        return std::nullopt;
    return static_cast<char16_t>(code);
}

// [Server] ManagerMode: a word that is not a manager mode is an error, never
// a silent STANDALONE (which approves every client).
void ReadManagerMode(TConfigReader& r, TPLXServiceConfig& cfg) {
    // Set first because a successful parse writes the mode in place, and an absent or empty key
    // must still leave STANDALONE.
    cfg.cfg_ServManagerMode = smm_Standalone;
    const std::optional<std::string> given = r.Given(kServer, "ManagerMode");
    if (!given || TryParseSystemManagerMode(*given, cfg.cfg_ServManagerMode))
        return;
    // Reset because the failed parse received the field by reference.
    cfg.cfg_ServManagerMode = smm_Standalone;
    // This goes to the errors list, not the warnings, so a mistyped mode is reported as a
    // configuration error.
    r.Error("[Server] ManagerMode = \"" + *given + "\" is not a manager mode: accepted are " +
            std::string(kPLXManagerModeWordsText));
}

std::string JoinedPorts(const std::vector<std::string>& ports) {
    std::string out;
    for (const std::string& p : ports)
        out += (out.empty() ? "" : " ") + p;
    return out;
}

void ReadServerSection(TConfigReader& r, const TPLXConfigCharsets& charsets,
                       TPLXServiceConfig& cfg) {
    TPLXSrvServParams& sp = cfg.ServParams;
    // An empty owner address throws before anything is stored. LoadServiceConfig then leaves the
    // caller's config untouched.
    sp.ServerOwnerEMail = r.String(kServer, "ServerOwnerEMail", "");
    if (sp.ServerOwnerEMail.empty())
        throw EPLXServiceInvalidServerOwnerEMail(
            "[" + std::string(kServer) +
            "].ServerOwnerEMail: Invalid or empty server owner email address");
    sp.ssp_PresentServerAddr = r.String(kServer, "PresentServerAddress", "");
    sp.PresentServerPort = r.String(kServer, "PresentServerPort", "");
    // Values below 1 become kDefaultVersion. A missing ServerVersion reads as -1 and gets it
    // silently, while an explicit 0 gets it with a warning.
    const auto belowOneIsDefault = [](std::int32_t v) { return v < 1 ? kDefaultVersion : v; };
    sp.ssp_PresentServerVersion = r.Integer(kServer, "ServerVersion", -1, belowOneIsDefault);
    std::string ports = r.String(kServer, "ListenServerPorts", "");
    int skipped = 0;
    // With no ListenServerPorts, the present port is split instead. A warning names whichever key
    // supplied the text and shows the ports that were kept.
    cfg.ListenServerPorts = SplitPorts(ports.empty() ? sp.PresentServerPort : ports, skipped);
    if (skipped > 0)
        r.Replaced(kServer, ports.empty() ? "PresentServerPort" : "ListenServerPorts",
                   ports.empty() ? sp.PresentServerPort : ports,
                   JoinedPorts(cfg.ListenServerPorts));
    sp.BackupServerAddr = r.String(kServer, "BackupServerAddress", "");
    sp.BackupServerPort = r.String(kServer, "BackupServerPort", "");
    // Without a key, the platform's default ANSI charset name is used and checked.
    cfg.PLXServerCharset = r.String(kServer, "ServerCharsetName", charsets.DefaultAnsiName);
    CheckCharset(charsets, cfg.PLXServerCharset, kServer, "ServerCharsetName");
    cfg.cfg_DefaultCountry = r.String(kServer, "DefaultCountry", "");
    cfg.LastClientVersion = r.Integer(kServer, "LastClientVersion", 0, belowOneIsDefault);
    cfg.ClientIPVersion =
        r.Word(kServer, "IPVersion", ipver_46, &TryParseIPVersion, &IPVersionName);
    cfg.DisableDUPL = r.Logical(kServer, "DisableDUPL", false);
    cfg.DefaultNetworkName = r.String(kServer, "DefaultNetworkName", "");
    cfg.cfg_ListenAddress = r.String(kServer, "ListenAddress", "");
    cfg.ClientsPerThread = r.Clamped(kServer, "ClientsPerThread", 500, 1, 5000);

    // Below 1 gives 2 and above 20 gives 20; for example, 0 gives 2 and 50 gives 20.
    cfg.ClientHandshakeTimeout = r.Integer(kServer, "ClientHandshakeTimeout", 2,
                                           [](auto v) { return v < 1 ? 2 : std::min(v, 20); });
    cfg.ClientActivityTimeout = r.Integer(kServer, "ClientActivityTimeout", 8,
                                          [](auto v) { return FloorSmallCap(v, 8, 2, 3, 30); });

    // The default 0 and any negative value give 131072. Other values are held within
    // 4096..16777216, so 1000 gives 4096.
    cfg.cfg_ServOutputBufferLimit = r.Integer(kServer, "OutputBufferLimit", 0, [](auto v) {
        return v < 1 ? 131072 : Clamp(v, 4096, 16777216);
    });
    // Negative gives 3, 0 gives 1, and values above 10 give 10.
    cfg.cfg_ServOutputBufferFactor = r.Integer(kServer, "OutputBufferFactor", 3, [](auto v) {
        return v < 0 ? 3 : v == 0 ? 1 : std::min(v, 10);
    });

    cfg.cfg_ShortFrames = r.Logical(kServer, "ShortFrames", true);
    cfg.ServMaxTotalConnections = r.Clamped(kServer, "MaxTotalConnections", 1000, 1, 1000000);
    // Read after the server keys and before the manager sections; SettleServerManagerMode later
    // may override it.
    ReadManagerMode(r, cfg);
    // In seconds: below 1 gives 300, 1..9 gives 10, and the cap is 1800. For example, 5 gives 10.
    cfg.ServMaxSpeechTime = static_cast<std::int32_t>(r.Duration(
        kServer, "MaxSpeechTime", 300, [](auto v) { return FloorSmallCap(v, 300, 9, 10, 1800); }));
    cfg.cfg_ServSpeechPauseTicks =
        static_cast<TTick32>(r.Clamped(kServer, "SpeechPause", 0, 0, 10000));
    cfg.cfg_ServQuarantineTicks =
        static_cast<TTick32>(r.Clamped(kServer, "QuarantineTime", 0, 0, 4000));
    cfg.KeepHotThread = r.Logical(kServer, "KeepHotThread", false);
    // In seconds: below 1 gives 20, 1..4 gives 5, and the cap is 300.
    cfg.ThreadCacheTime = static_cast<std::int32_t>(r.Duration(
        kServer, "ThreadCacheTime", 20, [](auto v) { return FloorSmallCap(v, 20, 4, 5, 300); }));
    cfg.cfg_ServSpeechLimit = r.Logical(kServer, "SpeechLimit", true);
    sp.ssp_ManagerInvalidPasswordScript = r.String(kServer, "ManagerInvalidPasswordScript", "");
    sp.ssp_ManagerUnicode = r.Logical(kServer, "ManagerUnicode", true);

    // Below 1 gives 0 and the cap is 300 seconds; the default is 40.
    cfg.cfg_ServSecondaryAuthTime = r.Integer(kServer, "ManagerSecondaryAuthTime", 40,
                                              [](auto v) { return v < 1 ? 0 : std::min(v, 300); });
    cfg.cfg_ServSecondaryAuthOnce = r.Logical(kServer, "ManagerSecondaryAuthOnce", true);
    // Negative durations become 0 before LimitDuration bounds the result.
    cfg.cfg_ServSessionMaxTime =
        static_cast<std::int32_t>(r.Duration(kServer, "ClientSessionMaxTime", 0, [](auto v) {
            return LimitDuration(std::max<std::int64_t>(v, 0));
        }));

    // Below 1 gives 5, exactly 1 gives 2, and the cap is 1000.
    cfg.ServMaxWaitConnections = r.Integer(kServer, "MaxWaitConnections", 5, [](auto v) {
        return v < 1 ? 5 : v == 1 ? 2 : std::min(v, 1000);
    });
    // Any negative value becomes -1, 0 stays 0, and the cap is 100000.
    cfg.ServMaxConnectionsPerAddress =
        r.Integer(kServer, "MaxConnectionsPerAddress", 8,
                  [](auto v) { return v < 0 ? -1 : std::min(v, 100000); });

    cfg.cfg_ServLogAdmin = r.Logical(kServer, "LogAdmin", true);
    cfg.cfg_ServTempMuteBlock = r.Logical(kServer, "TempMuteBlock", true);
    cfg.cfg_ServLevelMuteBlock = r.Logical(kServer, "LevelMuteBlock", false);
    cfg.cfg_ServExactMuteBlock = r.Logical(kServer, "ExactMuteBlock", false);
    cfg.cfg_ServUniqCallsign = r.Logical(kServer, "UniqCallsign", false);

    // Logging switches live in [System] but are read with the server keys.
    cfg.SystemLogClientLevel = r.Integer(kSystem, "LogClientLevel", 2);
    sp.ssp_LogExec = r.Logical(kSystem, "LogExec", true);
    sp.ssp_LogReopenLog = r.Logical(kSystem, "LogReopenLog", false);
    sp.ssp_LogData = r.Logical(kSystem, "LogData", true);
}

void ReadSystemSection(TConfigReader& r, const TPLXConfigCharsets& charsets,
                       TPLXServiceConfig& cfg) {
    // True only when the key is present and not empty; a missing key still falls back to
    // "networks.cfg" below.
    cfg.cfg_NetworksFileConfigured = r.Given(kSystem, "NetworksFileName").has_value();
    cfg.cfg_NetworksFileName = r.String(kSystem, "NetworksFileName", "networks.cfg");
    cfg.cfg_AdminsFileName = r.String(kSystem, "AdminsFileName", "admins.dat");
    cfg.cfg_MutesFileName = r.String(kSystem, "MutesFileName", "mutes.dat");
    cfg.cfg_BlocksFileName = r.String(kSystem, "BlocksFileName", "blocks.dat");
    cfg.cfg_ModesFileName = r.String(kSystem, "ModesFileName", "modes.dat");
    cfg.cfg_RightsFileName = r.String(kSystem, "RightsFileName", "rights.dat");
    cfg.cfg_NoticesFileName = r.String(kSystem, "NoticesFileName", "notices.dat");
    cfg.cfg_OwnerFileName = r.String(kSystem, "OwnerFileName", "owner.dat");
    cfg.TempDir = r.String(kSystem, "TempDir", "");
    cfg.DataDir = r.String(kSystem, "DataDir", "");
    // Without a key, the platform's default OEM charset name is used and checked.
    cfg.SystemCharsetName = r.String(kSystem, "SystemCharsetName", charsets.DefaultOemName);
    CheckCharset(charsets, cfg.SystemCharsetName, kSystem, "SystemCharsetName");
    cfg.PidFile = r.String(kSystem, "PidFile", "");
    cfg.LogFile = r.String(kSystem, "LogFile", "");
    cfg.cfg_SystemDataChangeScript = r.String(kSystem, "DataChangeScript", "");
    const std::string delimiter = r.String(kSystem, "ListDelimiter", ";");
    const std::optional<char16_t> parsed = TryParseListDelimiter(delimiter);
    // A value that names no character keeps ';' and gets a warning.
    cfg.cfg_SystemListDelimiter = parsed.value_or(u';');
    if (!parsed)
        r.Replaced(kSystem, "ListDelimiter", delimiter, ";");
    cfg.cfg_SystemRereadCompareAttr = r.Logical(kSystem, "RereadCompareAttr", true);
}

} // namespace

// The code list and the checker both use the shared charset list, so manager links and checks see
// the same list.
TPLXConfigCharsets PlatformConfigCharsets() {
    TPLXConfigCharsets c;
    c.CodeList = &SharedCharsetCodeList();
    c.CheckCharsetName = [](std::string_view name, std::string_view context) {
        CheckCharsetName(name, context, SharedCharsetCodeList());
    };
    c.DefaultAnsiName = DefaultAnsiCharsetName();
    c.DefaultOemName = DefaultOemCharsetName();
    return c;
}

char16_t ParseListDelimiter(std::string_view value) {
    // Unlike the reader, this public form never warns; any unparsable value silently gives ';'.
    return TryParseListDelimiter(value).value_or(u';');
}

std::string_view ManagerSectionName(int index) {
    static constexpr std::string_view kNames[kPLXManagerCount] = {"Manager", "Manager1",
                                                                  "Manager2"};
    // An index outside the table gives an empty name, and SetManagerPasswordByIndex uses that to
    // reject the index.
    return (index >= 0 && index < kPLXManagerCount) ? kNames[index] : std::string_view();
}

namespace {

void ReadManager(TConfigReader& r, int index, const TPLXSrvServParams& sp,
                 const TPLXConfigCharsets& charsets, TPLXSvcSysmanParams& p) {
    const std::string_view sec = ManagerSectionName(index);
    // Reset first, so fields not read below keep the struct's defaults rather than values from an
    // earlier call.
    p = TPLXSvcSysmanParams{};
    // The first section is used by default, but only when the file has it:
    // a configuration without any manager section simply uses none.
    p.ssmp_ManagerEnabled =
        r.Logical(sec, "ManagerEnabled", index == 0 && r.Ini().SectionExists(sec));
    // Server values serve as defaults. For example, a manager section without ManagerAuthEMail
    // uses ServerOwnerEMail.
    p.ServerVersion = r.Integer(sec, "ServerVersion", sp.ssp_PresentServerVersion);
    p.ManagerPresentServerAddr = r.String(sec, "PresentServerAddress", sp.ssp_PresentServerAddr);
    p.ManagerPresentServerPort = r.String(sec, "PresentServerPort", sp.PresentServerPort);
    // An absent key gives kPLXDefaultManagerAddress. An address written empty stays empty, which
    // ValidateManagerSections turns into a disabled section.
    p.ManagerAddress = r.StringDef2(sec, "ManagerAddress", "", kPLXDefaultManagerAddress);
    // Any port outside 1..65535 gives 10025.
    p.ManagerPort = r.Port(sec, "ManagerPort", 10025);
    p.ManagerAuthEMail = r.String(sec, "ManagerAuthEMail", sp.ServerOwnerEMail);
    p.ManagerAuthPassword = r.String(sec, "ManagerAuthPassword", sp.ServerOwnerPassword);
    p.ManagerReconnectInterval =
        static_cast<std::int32_t>(r.Duration(sec, "ManagerReconnectInterval", 60, [](auto v) {
            // Clamped to 1..3600 seconds; for example, 0 gives 1.
            return std::clamp<std::int64_t>(v, 1, 3600);
        }));
    p.ManagerDelayAfterConnect = r.Clamped(sec, "ManagerDelayAfterConnect", 10, 1, 300);
    p.ManagerSubstituteSource = r.Logical(sec, "SubstituteSource", true);
    p.ManagerLogErrors = r.Logical(sec, "ManagerLogErrors", true);
    p.ManagerLogDebug = r.Integer(sec, "ManagerLogDebug", 0);
    // Below 1 gives 10, 1..2 gives 3, and the cap is 30. The result is then multiplied by 1000, so
    // 45 gives 30000 ticks.
    const auto linkTimeout = [](auto v) { return FloorSmallCap(v, 10, 2, 3, 30); };
    p.Conn.ServerConnectTimeoutTicks =
        static_cast<TTick32>(r.Integer(sec, "ManagerConnectTimeout", 10, linkTimeout) * 1000);
    p.Conn.ReadTimeoutTicks =
        static_cast<TTick32>(r.Integer(sec, "ManagerActivityTimeout", 8, linkTimeout) * 1000);
    p.Conn.ProxyType = r.Word(sec, "ProxyType", ppt_None, &TryParseProxyType, &ProxyTypeName);
    p.Conn.ProxyAddress = r.String(sec, "ProxyAddress", "");
    // The default 0 is also what an out-of-range port gives.
    p.Conn.ProxyPort = r.Port(sec, "ProxyPort", 0);
    p.Conn.ProxyUsername = r.String(sec, "ProxyUsername", "");
    p.Conn.ProxyPassword = r.String(sec, "ProxyPassword", "");
    // Upper-cased before the check, so "utf-8" is stored as "UTF-8".
    p.Conn.ProxyCharsetname = UpperAscii(r.String(sec, "ProxyCharsetName", "UTF-8"));
    CheckCharset(charsets, p.Conn.ProxyCharsetname, sec, "ProxyCharsetName");
    p.Conn.CharsetsCodeList = charsets.CodeList;
    p.Conn.ProxyConnectTimeoutTicks =
        static_cast<TTick32>(r.Integer(sec, "ProxyConnectTimeout", 5, [](auto v) {
            // Below 1 gives 5 and the cap is 20, then the result is multiplied by 1000, so 0 gives
            // 5000 ticks.
            return v < 1 ? 5 : std::min(v, 20);
        }) * 1000);
    p.Conn.PreferIPv4 = r.Logical(sec, "ManagerPreferIPv4", true);
    p.ssmp_ManagerInvalidPasswordScript =
        r.String(sec, "ManagerInvalidPasswordScript", sp.ssp_ManagerInvalidPasswordScript);
    p.ssmp_ManagerSuccessAuthScript = r.String(sec, "ManagerSuccessAuthScript", "");
    p.ssmp_ManagerUnicode = r.Logical(sec, "ManagerUnicode", sp.ssp_ManagerUnicode);
    // ssp_ConfigFileName must already be set. LoadServiceConfig sets it before reading any
    // section.
    p.ssmp_ConfigFileName = sp.ssp_ConfigFileName;
}

// Names separated by commas, each trimmed; empty names are left out.
std::vector<std::string> SplitNameList(std::string_view aText) {
    std::vector<std::string> names;
    while (!aText.empty()) {
        const std::size_t comma = aText.find(',');
        // For example, " ops , ,admin" gives "ops" and "admin"; the blank middle name is left out.
        std::string name = TrimIniText(aText.substr(0, comma));
        if (!name.empty())
            names.push_back(std::move(name));
        if (comma == std::string_view::npos)
            break;
        // Everything up to and including the comma is dropped, and the loop continues with the
        // rest.
        aText.remove_prefix(comma + 1);
    }
    return names;
}

void ReadCommand(TConfigReader& r, std::string_view sec, const TPLXCommandChannelDefaults& d,
                 TPLXCommandChannelParams& p) {
    p.cfg_CmdEnabled = r.Logical(sec, "CommandEnabled", d.Enabled);
    p.cfg_CmdPort = r.Port(sec, "CommandPort", d.Port);
    p.cfg_CmdIPVersion =
        r.Word(sec, "CommandIPVersion", d.IPVersion, &TryParseIPVersion, &IPVersionName);
    p.cfg_CmdPreferIPV4 = r.Logical(sec, "CommandPreferIPv4", d.PreferIPv4);
    p.cfg_CmdLogLevel = r.Integer(sec, "CommandLogLevel", d.LogLevel,
                                  [&d](auto v) { return v < 0 ? d.LogLevel : v; });
    auto timeout = [&](std::string_view key, std::int32_t def) {
        return r.Integer(sec, key, def, [&d, def](auto v) {
            // A negative value gives the key's default; any other value is clamped. The bound
            // max(TimeoutMin, TimeoutMax) keeps the range non-empty even when the defaults put the
            // maximum below the minimum.
            return v < 0 ? def : Clamp(v, d.TimeoutMin, std::max(d.TimeoutMin, d.TimeoutMax));
        });
    };
    p.cfg_CmdTimeout1 = timeout("CommandTimeout1", d.Timeout1);
    p.cfg_CmdTimeout2 = timeout("CommandTimeout2", d.Timeout2);
    p.cfg_CmdAllowedUsers = SplitNameList(r.String(sec, "CommandAllowedUsers", ""));
    p.cfg_CmdAllowedGroups = SplitNameList(r.String(sec, "CommandAllowedGroups", ""));
}

// [Status] LastHeardServer, LastHeardNetwork: the sizes of the lists of
// transmissions last heard.
void ReadLastHeard(TConfigReader& r, TPLXServiceConfig& cfg) {
    constexpr auto kMax = static_cast<std::int32_t>(kPLXLastHeardMax);
    // The default is the value cfg already holds, and both sizes are kept within
    // 0..kPLXLastHeardMax.
    cfg.cfg_LastHeardServer =
        r.Clamped(kPLXStatusSection, "LastHeardServer", cfg.cfg_LastHeardServer, 0, kMax);
    cfg.cfg_LastHeardNetwork =
        r.Clamped(kPLXStatusSection, "LastHeardNetwork", cfg.cfg_LastHeardNetwork, 0, kMax);
}

// [Status]: the optional HTTP status endpoint; an empty address is loopback.
void ReadStatus(TConfigReader& r, TPLXStatusParams& p) {
    // Every default comes from a default-constructed TPLXStatusParams.
    const TPLXStatusParams d;
    p.sts_Enabled = r.Logical(kPLXStatusSection, "StatusEnabled", d.sts_Enabled);
    p.sts_Address = r.String(kPLXStatusSection, "StatusAddress", d.sts_Address);
    p.sts_Port = r.Port(kPLXStatusSection, "StatusPort", d.sts_Port);
    p.sts_ShowAddresses = r.Logical(kPLXStatusSection, "StatusShowAddresses", d.sts_ShowAddresses);
    p.sts_MaxConnections = r.Clamped(kPLXStatusSection, "StatusMaxConnections",
                                     d.sts_MaxConnections, 1, kPLXStatusConnectionsMax);
    p.sts_MaxConnectionsPerAddress =
        r.Clamped(kPLXStatusSection, "StatusMaxConnectionsPerAddress",
                  d.sts_MaxConnectionsPerAddress, 1, kPLXStatusConnectionsMax);
    p.sts_IdleTimeout = r.Clamped(kPLXStatusSection, "StatusIdleTimeout", d.sts_IdleTimeout, 1,
                                  kPLXStatusTimeoutMaxSeconds);
    p.sts_RequestTimeout = r.Clamped(kPLXStatusSection, "StatusRequestTimeout",
                                     d.sts_RequestTimeout, 1, kPLXStatusTimeoutMaxSeconds);
    p.sts_ListenEnabled = r.Logical(kPLXStatusSection, "ListenEnabled", d.sts_ListenEnabled);
    p.sts_ListenNetworks = r.String(kPLXStatusSection, "ListenNetworks", d.sts_ListenNetworks);
    p.sts_ListenMaxListeners = r.Clamped(kPLXStatusSection, "ListenMaxListeners",
                                         d.sts_ListenMaxListeners, 1, kPLXStatusListenersMax);
}

} // namespace

void ReadManagerSection(const TIniFileUTF8& ini, int index, const TPLXSrvServParams& sp,
                        const TPLXConfigCharsets& charsets, TPLXSvcSysmanParams& p) {
    // Without note vectors, any warning from reading this section is dropped.
    TConfigReader r(ini, nullptr, nullptr);
    ReadManager(r, index, sp, charsets, p);
}

TPLXCommandChannelDefaults ServerCommandChannelDefaults() {
    return TPLXCommandChannelDefaults{};
}

void ReadCommandSection(const TIniFileUTF8& ini, std::string_view sec,
                        const TPLXCommandChannelDefaults& d, TPLXCommandChannelParams& p) {
    TConfigReader r(ini, nullptr, nullptr);
    ReadCommand(r, sec, d, p);
}

void LoadServiceConfig(const std::string& fileName, const TPLXConfigCharsets& charsets,
                       TPLXServiceConfig& config) {
    const std::string fullName = plxResolvePath(fileName, plxCurrentDir());
    // The path in the message is the absolute one actually tried.
    if (!plxFileExists(fullName))
        throw EPLXServiceConfigNotFound("Configuration file not found: \"" + fullName + "\"");
    TIniFileUTF8 ini(fullName, true);
    // The config is filled in a local object and moved into the caller's only at the end, so any
    // throw leaves the caller's config unchanged.
    TPLXServiceConfig cfg;
    TConfigReader r(ini, &cfg.cfg_Warnings, &cfg.cfg_Errors);
    cfg.ServParams.ssp_ConfigFileName = fullName;
    // The server section comes first because the manager sections take its values as defaults.
    ReadServerSection(r, charsets, cfg);
    for (int i = 0; i < kPLXManagerCount; ++i) {
        ReadManager(r, i, cfg.ServParams, charsets, cfg.ManagerParams[i]);
        // Whether the section exists is recorded apart from whether it is enabled.
        cfg.cfg_ManagerSectionPresent[static_cast<std::size_t>(i)] =
            r.Ini().SectionExists(ManagerSectionName(i));
    }
    ReadLastHeard(r, cfg);
    ReadSystemSection(r, charsets, cfg);
    ReadCommand(r, kCommand, ServerCommandChannelDefaults(), cfg.cmd_channel);
    ReadStatus(r, cfg.cfg_Status);
    // Runs last, so that every key read above counts as known.
    r.ReportUnreadLines();
    config = std::move(cfg);
}

std::vector<std::string> ValidateManagerSections(TPLXServiceConfig& config) {
    std::vector<std::string> lines;
    for (int i = 0; i < kPLXManagerCount; ++i) {
        TPLXSvcSysmanParams& p = config.ManagerParams[i];
        if (!p.ssmp_ManagerEnabled)
            continue;
        const std::string sec(ManagerSectionName(i));
        const std::size_t before = lines.size();
        // The section is left out and the daemon starts without it: these
        // are warnings, so that checkconfig and the start agree.
        if (p.ManagerAddress.empty())
            lines.push_back("WARNING: Parameter ManagerAddress in section [" + sec + "] is empty");
        if (p.ManagerPort < 1)
            lines.push_back("WARNING: Parameter ManagerPort in section [" + sec + "] is invalid");
        if (p.ManagerAuthEMail.empty())
            lines.push_back("WARNING: Parameter ManagerAuthEMail in section [" + sec +
                            "] is empty");
        if (p.ManagerAuthPassword.empty())
            lines.push_back("WARNING: Parameter ManagerAuthPassword in section [" + sec +
                            "] is empty");
        // No warning was added for this section, so it stays enabled.
        if (lines.size() == before)
            continue;
        // The section is disabled here so that SettleServerManagerMode counts only managers that
        // survived the checks.
        p.ssmp_ManagerEnabled = false;
        lines.push_back("WARNING: Section [" + sec +
                        "] is disabled because of configuration errors");
    }
    return lines;
}

std::vector<std::string> SettleServerManagerMode(TPLXServiceConfig& config) {
    std::vector<std::string> lines;
    const bool anyEnabled =
        std::any_of(config.ManagerParams.begin(), config.ManagerParams.end(),
                    [](const TPLXSvcSysmanParams& p) { return p.ssmp_ManagerEnabled; });
    // With no enabled manager, any non-standalone mode falls back to STANDALONE and a warning is
    // given.
    if (!anyEnabled && config.cfg_ServManagerMode != smm_Standalone) {
        lines.emplace_back("WARNING: No active managers for server, switching to mode: STANDALONE");
        config.cfg_ServManagerMode = smm_Standalone;
    }
    lines.push_back("INFO: Server-wide PLX-System-Manager mode: " +
                    std::string(SystemManagerModeName(config.cfg_ServManagerMode)));
    // Endpoints are listed only in a mode that uses managers.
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

int FindManagerByAddress(const TPLXServiceConfig& config, std::string_view address) {
    const std::string wanted = UpperAscii(address);
    // Matching is case-insensitive in ASCII and covers only enabled sections. The result is -1 for
    // none and -2 for more than one.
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
    // Seconds become ticks by multiplying by 1000; the 1800-second cap gives at most 1800000.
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

TPLXCommandOutcome SetManagerPasswordByIndex(const std::string& configFileName, int index,
                                             std::string_view password) {
    const std::string_view sec = ManagerSectionName(index);
    if (sec.empty())
        return {1, "ERROR: Invalid PLX System manager index: " + std::to_string(index)};
    // Only this one key is written, and the whole file is saved. Any exception becomes code 3 with
    // its message.
    try {
        TIniFileUTF8 ini(configFileName, true);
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
    TPLXServiceConfig config;
    try {
        // The whole configuration is loaded only to find which enabled section has the address; a
        // load failure gives code 3.
        LoadServiceConfig(configFileName, charsets, config);
    } catch (const std::exception& e) {
        return {3, std::string("Error: ") + e.what()};
    }
    const int index = FindManagerByAddress(config, address);
    // Both no match and several matches give code 8, each with its own message.
    if (index == -1)
        return {8, "ERROR: Active PLX System manager not found: " + std::string(address)};
    if (index == -2)
        return {8, "ERROR: Too many PLX System managers with addr: " + std::string(address)};
    // The resolved absolute path is written, not the name the caller passed.
    return SetManagerPasswordByIndex(config.ServParams.ssp_ConfigFileName, index, password);
}

} // namespace plx
