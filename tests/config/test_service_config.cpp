// Tests of the server configuration: every numeric key's default and clamp,
// value words, the load errors, the manager-section checks and the password
// writers.
#include "config/service_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "foundation/ansi_unicode_converter.h"
#include "foundation/inifile_utf8.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace plx {
namespace {

using test::TTempDir;

// Writes `content` to `name` in `dir` and returns the file's path.
std::string WriteIn(const TTempDir& dir, std::string_view name, std::string_view content) {
    dir.WriteFile(name, content);
    return dir.File(name);
}
using testing::ElementsAre;

// A small stand-in for the charset converter, so the expectations do not
// depend on the charsets of the machine.
TPLXConfigCharsets FakeCharsets() {
    // The default ANSI and OEM names set here are what a minimal file reports as PLXServerCharset
    // and SystemCharsetName in DefaultsOfAMinimalFile.
    TPLXConfigCharsets c;
    c.DefaultAnsiName = "WINDOWS-1252";
    c.DefaultOemName = "UTF-8";
    // The check accepts only these four exact names. The loader upper-cases before it calls the
    // check, so "koi8-r" is accepted and "latin" is reported as "LATIN" in LoadErrors. The context
    // argument supplies the "Parameter [Section].Key" prefix of the message.
    c.CheckCharsetName = [](std::string_view name, std::string_view context) {
        // std::less<> makes the set transparent, so count takes the string_view directly without
        // building a std::string.
        static const std::set<std::string, std::less<>> known = {"UTF-8", "WINDOWS-1252", "KOI8-R",
                                                                 "BIN"};
        if (known.count(name) == 0)
            throw EAnsiUnicodeConverterInvalidCharsetName(
                std::string(context) + ": Invalid or unknown charset name: " + std::string(name));
    };
    return c;
}

constexpr std::string_view kBase = "[Server]\nServerOwnerEMail=owner@example.org\n";

// Each test gets its own temporary directory. Write always overwrites server.ini, so each Load in
// a loop sees only its own body.
class ConfigTest : public testing::Test {
protected:
    std::string Write(std::string_view body) {
        return WriteIn(f_Dir, "server.ini", std::string(kBase) + std::string(body));
    }
    TPLXServiceConfig Load(std::string_view body) {
        TPLXServiceConfig cfg;
        LoadServiceConfig(Write(body), FakeCharsets(), cfg);
        return cfg;
    }
    // The text of the error loading `content` (without the base) raises.
    std::string LoadError(std::string_view content) {
        // The content is written without kBase so that a case can omit the owner address or put
        // invalid bytes anywhere.
        const std::string path = WriteIn(f_Dir, "server.ini", content);
        try {
            TPLXServiceConfig cfg;
            LoadServiceConfig(path, FakeCharsets(), cfg);
        } catch (const std::exception& e) {
            return e.what();
        }
        // A load that succeeds returns this text, which never equals an expected message, so the
        // case fails with the text shown.
        return "(no error)";
    }
    TTempDir f_Dir;
};

// --- Numeric keys -----------------------------------------------------------------

using TGetter = std::int64_t (*)(const TPLXServiceConfig&);

// Missing is the value a key gets when it is absent or its text does not parse. Cases pairs a
// valid text with the value after clamping.
struct TNumericKey {
    std::string_view Section;
    std::string_view Key;
    TGetter Get;
    std::int64_t Missing;
    std::vector<std::pair<std::string_view, std::int64_t>> Cases;
};

// The captureless lambda converts to the TGetter function pointer and widens every field to int64,
// so one table holds fields of different types.
#define FIELD(expr) [](const TPLXServiceConfig& c) -> std::int64_t { return c.expr; }

const std::vector<TNumericKey>& NumericKeys() {
    // A text of 0 often means the default, but for some keys it is clamped up to the minimum
    // instead (ClientsPerThread 0 gives 1). Time texts take suffixes: 2m gives 120, 1d gives
    // 86400, and 1h gives 3600, which MaxSpeechTime caps at 1800. An unknown suffix such as 10x
    // gives the default. Manager timeouts are read in seconds and kept in ticks:
    // ManagerConnectTimeout 7 becomes 7000, and 2 is raised to 3000.
    static const std::vector<TNumericKey> keys = {
        {"Server",
         "ServerVersion",
         FIELD(ServParams.ssp_PresentServerVersion),
         2014004,
         {{"0", 2014004}, {"-3", 2014004}, {"5", 5}}},
        {"Server",
         "LastClientVersion",
         FIELD(LastClientVersion),
         2014004,
         {{"0", 2014004}, {"2015001", 2015001}}},
        {"Server",
         "ClientsPerThread",
         FIELD(ClientsPerThread),
         500,
         {{"0", 1}, {"6000", 5000}, {"77", 77}}},
        {"Server",
         "ClientHandshakeTimeout",
         FIELD(ClientHandshakeTimeout),
         2,
         {{"0", 2}, {"1", 1}, {"21", 20}, {"5", 5}}},
        {"Server",
         "ClientActivityTimeout",
         FIELD(ClientActivityTimeout),
         8,
         {{"0", 8}, {"1", 3}, {"2", 3}, {"3", 3}, {"31", 30}, {"10", 10}}},
        {"Server",
         "OutputBufferLimit",
         FIELD(cfg_ServOutputBufferLimit),
         131072,
         {{"0", 131072}, {"100", 4096}, {"99999999", 16777216}, {"50000", 50000}}},
        {"Server",
         "OutputBufferFactor",
         FIELD(cfg_ServOutputBufferFactor),
         3,
         {{"-1", 3}, {"0", 1}, {"11", 10}, {"5", 5}}},
        {"Server",
         "MaxTotalConnections",
         FIELD(ServMaxTotalConnections),
         1000,
         {{"0", 1}, {"2000000", 1000000}, {"10", 10}}},
        {"Server",
         "MaxSpeechTime",
         FIELD(ServMaxSpeechTime),
         300,
         {{"1h", 1800}, {"0", 300}, {"5", 10}, {"10x", 300}, {"2m", 120}}},
        {"Server",
         "SpeechPause",
         FIELD(cfg_ServSpeechPauseTicks),
         0,
         {{"-5", 0}, {"20000", 10000}, {"250", 250}}},
        {"Server",
         "QuarantineTime",
         FIELD(cfg_ServQuarantineTicks),
         0,
         {{"5000", 4000}, {"1000", 1000}}},
        {"Server",
         "ThreadCacheTime",
         FIELD(ThreadCacheTime),
         20,
         {{"1m", 60}, {"3", 5}, {"10x", 20}, {"400", 300}, {"0", 20}}},
        {"Server",
         "ManagerSecondaryAuthTime",
         FIELD(cfg_ServSecondaryAuthTime),
         40,
         {{"0", 0}, {"-1", 0}, {"301", 300}, {"12", 12}}},
        {"Server",
         "ClientSessionMaxTime",
         FIELD(cfg_ServSessionMaxTime),
         0,
         {{"100y", 999999999},
          {"644O", 999999999},
          {"999999999", 999999999},
          {"1d", 86400},
          {"0", 0}}},
        {"Server",
         "MaxWaitConnections",
         FIELD(ServMaxWaitConnections),
         5,
         {{"0", 5}, {"1", 2}, {"50", 50}, {"5000", 1000}}},
        {"Server",
         "MaxConnectionsPerAddress",
         FIELD(ServMaxConnectionsPerAddress),
         8,
         {{"-5", -1}, {"0", 0}, {"200000", 100000}, {"3", 3}}},
        {"System", "LogClientLevel", FIELD(SystemLogClientLevel), 2, {{"4", 4}}},
        {"Manager",
         "ManagerPort",
         FIELD(ManagerParams[0].ManagerPort),
         10025,
         {{"0", 10025}, {"70000", 10025}, {"2000", 2000}}},
        {"Manager1", "ServerVersion", FIELD(ManagerParams[1].ServerVersion), 2014004, {{"7", 7}}},
        {"Manager",
         "ManagerReconnectInterval",
         FIELD(ManagerParams[0].ManagerReconnectInterval),
         60,
         {{"2h", 3600}, {"0", 1}, {"5m", 300}}},
        {"Manager",
         "ManagerDelayAfterConnect",
         FIELD(ManagerParams[0].ManagerDelayAfterConnect),
         10,
         {{"0", 1}, {"500", 300}}},
        {"Manager", "ManagerLogDebug", FIELD(ManagerParams[0].ManagerLogDebug), 0, {{"3", 3}}},
        {"Manager2",
         "ManagerConnectTimeout",
         FIELD(ManagerParams[2].Conn.ServerConnectTimeoutTicks),
         10000,
         {{"0", 10000}, {"2", 3000}, {"40", 30000}, {"7", 7000}}},
        {"Manager",
         "ManagerActivityTimeout",
         FIELD(ManagerParams[0].Conn.ReadTimeoutTicks),
         8000,
         {{"0", 10000}, {"1", 3000}, {"31", 30000}}},
        {"Manager",
         "ProxyConnectTimeout",
         FIELD(ManagerParams[0].Conn.ProxyConnectTimeoutTicks),
         5000,
         {{"0", 5000}, {"25", 20000}, {"9", 9000}}},
        {"Manager",
         "ProxyPort",
         FIELD(ManagerParams[0].Conn.ProxyPort),
         0,
         {{"8080", 8080}, {"70000", 0}}},
        {"Command",
         "CommandPort",
         FIELD(cmd_channel.cfg_CmdPort),
         10023,
         {{"0", 10023}, {"41001", 41001}}},
        {"Command",
         "CommandLogLevel",
         FIELD(cmd_channel.cfg_CmdLogLevel),
         0,
         {{"-1", 0}, {"3", 3}}},
        {"Command",
         "CommandTimeout1",
         FIELD(cmd_channel.cfg_CmdTimeout1),
         0,
         {{"5", 0}, {"-5", 0}}},
        {"Status",
         "StatusMaxConnections",
         FIELD(cfg_Status.sts_MaxConnections),
         128,
         {{"0", 1}, {"500", 500}, {"100000", 4096}}},
        {"Status",
         "StatusMaxConnectionsPerAddress",
         FIELD(cfg_Status.sts_MaxConnectionsPerAddress),
         16,
         {{"-3", 1}, {"2", 2}, {"5000", 4096}}},
        {"Status",
         "StatusIdleTimeout",
         FIELD(cfg_Status.sts_IdleTimeout),
         5,
         {{"0", 1}, {"30", 30}, {"7200", 3600}}},
        {"Status",
         "StatusRequestTimeout",
         FIELD(cfg_Status.sts_RequestTimeout),
         10,
         {{"0", 1}, {"20", 20}, {"7200", 3600}}},
        {"Status",
         "ListenMaxListeners",
         FIELD(cfg_Status.sts_ListenMaxListeners),
         10,
         {{"0", 1}, {"25", 25}, {"5000", 1000}}},
        {"Status",
         "LastHeardServer",
         FIELD(cfg_LastHeardServer),
         20,
         {{"0", 0}, {"-3", 0}, {"50", 50}, {"5000", 1000}}},
        {"Status",
         "LastHeardNetwork",
         FIELD(cfg_LastHeardNetwork),
         10,
         {{"0", 0}, {"1", 1}, {"1001", 1000}}},
    };
    return keys;
}

#undef FIELD

// For each key the test checks three things: the value with the key absent, five texts that must
// not parse, and every listed case.
TEST_F(ConfigTest, NumericKeysDefaultsAndClamps) {
    // The body is empty, so only kBase is loaded and every key in the table is absent.
    const TPLXServiceConfig base = Load("");
    for (const TNumericKey& k : NumericKeys()) {
        SCOPED_TRACE(std::string(k.Section) + "." + std::string(k.Key));
        EXPECT_EQ(k.Get(base), k.Missing) << "missing";
        // The texts are a number that overflows int64, a bare sign, digits followed by junk, an
        // empty value and a blank value. Each must give Missing, not 0 and not the 12 that a
        // partial parse of "12abc" would give.
        for (std::string_view garbage : {"99999999999999999999", "-", "12abc", "", "  "}) {
            const std::string body = "[" + std::string(k.Section) + "]\n" + std::string(k.Key) +
                                     "=" + std::string(garbage) + "\n";
            EXPECT_EQ(k.Get(Load(body)), k.Missing) << "value '" << garbage << "'";
        }
        for (const auto& [value, expected] : k.Cases) {
            // The valid cases are written with spaces around '=' and a trailing space, so trimming
            // is exercised with every value.
            const std::string body = "[" + std::string(k.Section) + "]\n" + std::string(k.Key) +
                                     " = " + std::string(value) + " \n";
            EXPECT_EQ(k.Get(Load(body)), expected) << "value '" << value << "'";
        }
    }
}

// --- Defaults and texts -------------------------------------------------------------

TEST_F(ConfigTest, DefaultsOfAMinimalFile) {
    // The charset names come from FakeCharsets' defaults. ssp_ConfigFileName records the path that
    // was loaded.
    const TPLXServiceConfig c = Load("");
    EXPECT_EQ(c.ServParams.ServerOwnerEMail, "owner@example.org");
    EXPECT_EQ(c.ServParams.ssp_ConfigFileName, f_Dir.File("server.ini"));
    EXPECT_EQ(c.PLXServerCharset, "WINDOWS-1252");
    EXPECT_EQ(c.SystemCharsetName, "UTF-8");
    EXPECT_EQ(c.ClientIPVersion, ipver_46);
    EXPECT_EQ(c.cfg_ServManagerMode, smm_Standalone);
    EXPECT_TRUE(c.ListenServerPorts.empty());
    EXPECT_EQ(c.cfg_NetworksFileName, "networks.cfg");
    EXPECT_EQ(c.cfg_OwnerFileName, "owner.dat");
    EXPECT_EQ(c.cfg_SystemListDelimiter, u';');
    EXPECT_TRUE(c.cfg_ShortFrames);
    EXPECT_TRUE(c.cfg_ServSpeechLimit);
    EXPECT_TRUE(c.cfg_ServTempMuteBlock);
    EXPECT_FALSE(c.cfg_ServUniqCallsign);
    EXPECT_TRUE(c.ServParams.ssp_LogExec);
    EXPECT_FALSE(c.ServParams.ssp_LogReopenLog);
    EXPECT_TRUE(c.cfg_SystemRereadCompareAttr);
    EXPECT_FALSE(c.cmd_channel.cfg_CmdEnabled);
    EXPECT_EQ(c.cmd_channel.cfg_CmdIPVersion, ipver_4);
    EXPECT_TRUE(c.cmd_channel.cfg_CmdPreferIPV4);

    // No [Manager] section in the file: no manager is used.
    const TPLXSvcSysmanParams& m0 = c.ManagerParams[0];
    EXPECT_FALSE(m0.ssmp_ManagerEnabled);
    // With no [Manager] section, manager 0 still gets the default address and inherits the server
    // owner's address for authentication.
    EXPECT_EQ(m0.ManagerAddress, kPLXDefaultManagerAddress);
    EXPECT_EQ(m0.ManagerAuthEMail, "owner@example.org");
    EXPECT_EQ(m0.ManagerAuthPassword, "");
    EXPECT_EQ(m0.Conn.ProxyType, ppt_None);
    EXPECT_EQ(m0.Conn.ProxyCharsetname, "UTF-8");
    // Each manager's record carries the same configuration path as the server.
    EXPECT_EQ(m0.ssmp_ConfigFileName, c.ServParams.ssp_ConfigFileName);
    EXPECT_FALSE(c.ManagerParams[1].ssmp_ManagerEnabled);
    EXPECT_FALSE(c.ManagerParams[2].ssmp_ManagerEnabled);
    // There is one flag for each manager section, [Manager] to [Manager2], and all are false here
    // because the body is empty.
    EXPECT_THAT(c.cfg_ManagerSectionPresent, ElementsAre(false, false, false));
}

TEST_F(ConfigTest, TheLoaderKeepsWhichManagerSectionsTheFileHas) {
    // A section counts as present even when it is disabled or has no keys.
    const TPLXServiceConfig c = Load("[Manager1]\nManagerEnabled=no\n[Manager2]\n");
    EXPECT_THAT(c.cfg_ManagerSectionPresent, ElementsAre(false, true, true));
}

TEST_F(ConfigTest, ManagerSectionTakesServerValuesWhenEmpty) {
    const TPLXServiceConfig c =
        Load("PresentServerAddress = plx.example.org\nPresentServerPort = 41000 \n"
             "ManagerInvalidPasswordScript=/bin/true\nManagerUnicode=no\n"
             "[Manager1]\nManagerEnabled=yes\nPresentServerAddress=\nManagerAuthEMail=  \n"
             "ManagerAddress = Sys.Example.org \nProxyCharsetName= koi8-r\nProxyType=s5\n"
             "ManagerSuccessAuthScript= ok.sh\n"
             "[Manager2]\nPresentServerAddress=other\nPresentServerPort=1\nManagerUnicode=1\n"
             "ManagerAddress=\n");
    // Manager1 has PresentServerAddress empty and ManagerAuthEMail blank, so it takes the [Server]
    // values. Its scripts and ManagerUnicode=no also come from [Server]. Its own ManagerAddress
    // and ProxyCharsetName are trimmed, and the charset is upper-cased.
    const TPLXSvcSysmanParams& m1 = c.ManagerParams[1];
    EXPECT_TRUE(m1.ssmp_ManagerEnabled);
    EXPECT_EQ(m1.ManagerPresentServerAddr, "plx.example.org");
    EXPECT_EQ(m1.ManagerPresentServerPort, "41000");
    EXPECT_EQ(m1.ManagerAuthEMail, "owner@example.org");
    EXPECT_EQ(m1.ManagerAddress, "Sys.Example.org");
    EXPECT_EQ(m1.Conn.ProxyCharsetname, "KOI8-R");
    // "s5" is a short word for SOCKS5.
    EXPECT_EQ(m1.Conn.ProxyType, ppt_SOCKS5);
    EXPECT_EQ(m1.ssmp_ManagerInvalidPasswordScript, "/bin/true");
    EXPECT_EQ(m1.ssmp_ManagerSuccessAuthScript, "ok.sh");
    EXPECT_FALSE(m1.ssmp_ManagerUnicode);
    // Manager2's own values replace the inherited ones, and ManagerUnicode=1 reads as true.
    const TPLXSvcSysmanParams& m2 = c.ManagerParams[2];
    EXPECT_EQ(m2.ManagerPresentServerAddr, "other");
    EXPECT_EQ(m2.ManagerPresentServerPort, "1");
    EXPECT_TRUE(m2.ssmp_ManagerUnicode);
    EXPECT_EQ(m2.ManagerAddress, ""); // given but empty: no default host
    // ListenServerPorts is absent, so the trimmed PresentServerPort 41000 becomes the one
    // listening port.
    EXPECT_THAT(c.ListenServerPorts, ElementsAre("41000"));
}

// Tokens are split on spaces and tabs. Tokens that are not numbers, 0, 70000, negatives and
// overflowing numbers are dropped. "+10024" and "010025" are written back as 10024 and 10025. An
// empty list falls back to PresentServerPort, a given list wins over it, and an empty
// PresentServerPort gives no ports.
TEST_F(ConfigTest, ListenServerPorts) {
    struct {
        std::string_view Body;
        std::vector<std::string> Ports;
    } const cases[] = {
        {"ListenServerPorts = 10024 abc 0 70000 10026\n", {"10024", "10026"}},
        {"ListenServerPorts=\nPresentServerPort=10024\n", {"10024"}},
        {"PresentServerPort=\n", {}},
        {"ListenServerPorts=\t+10024\t010025 -1 99999999999999999999\n", {"10024", "10025"}},
        {"ListenServerPorts=41000\nPresentServerPort=10024\n", {"41000"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Load(c.Body).ListenServerPorts, c.Ports) << c.Body;
}

TEST(ConfigValues, ListDelimiter) {
    struct {
        std::string_view Value;
        char16_t Expected;
    } const cases[] = {
        {"\\x09", u'\t'},
        {"\\X2C", u','},
        {"\\44", u','},
        {",;", u','},
        {"", u';'},
        {"\\UX263A", u'\u263A'},
        {"\\ux41", u'A'},
        {"\\x10000", u';'},
        {"\\xZZ", u';'},
        {"\\", u';'},
        {"\\99999999999999999999", u';'},
        {"\\x", u';'},
        {"\xC3\xA9x", u'\u00E9'},
        {"\xF0\x9F\x98\x80", u';'},
        {"\\u263A", u';'},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseListDelimiter(c.Value), c.Expected) << c.Value;
}

TEST_F(ConfigTest, ListDelimiterIsReadTrimmed) {
    // The loader trims the value before parsing, so the spaces around \x09 do not count as the
    // first character. An empty value keeps ';'.
    EXPECT_EQ(Load("[System]\nListDelimiter = \\x09 \n").cfg_SystemListDelimiter, u'\t');
    EXPECT_EQ(Load("[System]\nListDelimiter = \n").cfg_SystemListDelimiter, u';');
}

// Accepted words are the full name or its first letter in any case, with surrounding spaces
// trimmed, or a digit 0 to 3 in the order Standalone, Notify, Light, PLX. Out-of-range digits,
// empty text and longer words are rejected.
TEST(ConfigValues, ManagerModeWords) {
    struct {
        std::string_view Text;
        bool Ok;
        TPLXSystemManagerMode Mode;
    } const cases[] = {
        {"STANDALONE", true, smm_Standalone},
        {"s", true, smm_Standalone},
        {"Notify", true, smm_Notify},
        {"n", true, smm_Notify},
        {"l", true, smm_Light},
        {" LIGHT ", true, smm_Light},
        {"plx", true, smm_PLX},
        {"P", true, smm_PLX},
        {"0", true, smm_Standalone},
        {"3", true, smm_PLX},
        {"7", false, smm_Standalone},
        {"-1", false, smm_Standalone},
        {"", false, smm_Standalone},
        {"PLXX", false, smm_Standalone},
    };
    for (const auto& c : cases) {
        TPLXSystemManagerMode m = smm_Notify;
        EXPECT_EQ(TryParseSystemManagerMode(c.Text, m), c.Ok) << c.Text;
        if (c.Ok) {
            EXPECT_EQ(m, c.Mode) << c.Text;
        }
    }
    // The names are the upper-case words that appear in SettleServerManagerMode's INFO and WARNING
    // lines.
    EXPECT_EQ(SystemManagerModeName(smm_Light), "LIGHT");
    EXPECT_EQ(SystemManagerModeName(smm_PLX), "PLX");
}

TEST(ConfigValues, IPVersionAndProxyWords) {
    TSynapseListenerIPVersions v = ipver_4;
    // "46" and "64" both mean both families, and a leading space is trimmed.
    for (auto [text, want] :
         {std::pair{"46", ipver_46}, {"64", ipver_46}, {" 4", ipver_4}, {"6", ipver_6}}) {
        ASSERT_TRUE(TryParseIPVersion(text, v)) << text;
        EXPECT_EQ(v, want) << text;
    }
    for (const char* bad : {"", "5", "466", "v4"})
        EXPECT_FALSE(TryParseIPVersion(bad, v)) << bad;
    EXPECT_EQ(IPVersionName(ipver_6), "6");

    // Many short forms are accepted. A bare "S" means System, not a SOCKS type; SOCKS types need
    // their number, as "SOCKS" alone fails below.
    const std::pair<std::string_view, TPLXProxyType> words[] = {
        {"n", ppt_None},      {"NO", ppt_None},       {"not", ppt_None},  {"NON", ppt_None},
        {"none", ppt_None},   {"S", ppt_System},      {"sy", ppt_System}, {"SYS", ppt_System},
        {"syst", ppt_System}, {"System", ppt_System}, {"h", ppt_HTTP},    {"HT", ppt_HTTP},
        {"http", ppt_HTTP},   {"socks4", ppt_SOCKS4}, {"s4", ppt_SOCKS4}, {"SOCKS5", ppt_SOCKS5},
        {"S5", ppt_SOCKS5},
    };
    for (const auto& [text, want] : words) {
        TPLXProxyType t = ppt_HTTP;
        ASSERT_TRUE(TryParseProxyType(text, t)) << text;
        EXPECT_EQ(t, want) << text;
    }
    TPLXProxyType t;
    EXPECT_FALSE(TryParseProxyType("SOCKS", t));
    EXPECT_EQ(ProxyTypeName(ppt_SOCKS4), "SOCKS4");
}

// An unusable enumeration text leaves that key's default. For IPVersion=x the client listener
// keeps 46, while the command channel's default is 4.
TEST_F(ConfigTest, EnumerationKeysFallBack) {
    EXPECT_EQ(Load("ManagerMode=l\n").cfg_ServManagerMode, smm_Light);
    EXPECT_EQ(Load("ManagerMode=7\n").cfg_ServManagerMode, smm_Standalone);
    EXPECT_EQ(Load("IPVersion=64\n").ClientIPVersion, ipver_46);
    EXPECT_EQ(Load("IPVersion=6\n").ClientIPVersion, ipver_6);
    EXPECT_EQ(Load("IPVersion=x\n").ClientIPVersion, ipver_46);
    EXPECT_EQ(Load("[Command]\nCommandIPVersion=x\n").cmd_channel.cfg_CmdIPVersion, ipver_4);
    EXPECT_EQ(Load("[Manager]\nProxyType=socks\n").ManagerParams[0].Conn.ProxyType, ppt_None);
}

// --- Warnings and errors of a load ------------------------------------------------

TEST_F(ConfigTest, EveryReplacedValueUnknownKeyAndStrayLineGivesOneWarning) {
    const std::string kReplaced = "\" is invalid or out of range: using \"";
    const struct {
        std::string Body;
        std::string Warning; // empty: none
    } cases[] = {
        {"ClientHandshakeTimeout=21\n",
         "[Server] ClientHandshakeTimeout = \"21" + kReplaced + "20\""},
        {"ClientHandshakeTimeout = 5 \n", ""},
        {"ClientHandshakeTimeout=\n", ""},
        {"ClientHandshakeTimeout=12abc\n", "ClientHandshakeTimeout = \"12abc" + kReplaced + "2\""},
        {"MaxSpeechTime=1h\n", "[Server] MaxSpeechTime = \"1h" + kReplaced + "1800\""},
        {"MaxSpeechTime=2m\n", ""},
        {"ClientSessionMaxTime=644O\n",
         "[Server] ClientSessionMaxTime = \"644O" + kReplaced + "999999999\""},
        {"ClientSessionMaxTime=999999999\n", ""},
        {"MaxSpeechTime=10x\n", "[Server] MaxSpeechTime = \"10x" + kReplaced + "300\""},
        {"OutputBufferLimit=0\n", "[Server] OutputBufferLimit = \"0" + kReplaced + "131072\""},
        {"[Manager]\nManagerConnectTimeout=40\n",
         "[Manager] ManagerConnectTimeout = \"40" + kReplaced + "30\""},
        {"[Command]\nCommandPort=70000\n",
         "[Command] CommandPort = \"70000" + kReplaced + "10023\""},
        {"DisableDUPL=maybe\n", "[Server] DisableDUPL = \"maybe" + kReplaced + "no\""},
        {"DisableDUPL=yes\n", ""},
        {"IPVersion=x\n", "[Server] IPVersion = \"x" + kReplaced + "46\""},
        {"[Manager]\nProxyType=socks\n", "[Manager] ProxyType = \"socks" + kReplaced + "NONE\""},
        {"ListenServerPorts=41000 x 70000\n",
         "[Server] ListenServerPorts = \"41000 x 70000" + kReplaced + "41000\""},
        {"[System]\nListDelimiter=\\xZZ\n", "[System] ListDelimiter = \"\\xZZ" + kReplaced + ";\""},
        {"ManagerMdoe=PLX\n", "line 3: unknown key [Server] ManagerMdoe"},
        {"[Servr]\nListenServerPorts=1\n", "line 4: unknown key [Servr] ListenServerPorts"},
        {"just words\n",
         "line 3: not a \"key = value\" line in a section, ignored: \"just words\""},
        {"[]\n", "line 3: not a \"key = value\" line in a section, ignored: \"[]\""},
    };
    // The body is wrapped in a trace so a failure shows which body failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Body);
        const TPLXServiceConfig cfg = Load(c.Body);
        // Every case here is only a warning; cfg_Errors must stay empty.
        EXPECT_TRUE(cfg.cfg_Errors.empty());
        if (c.Warning.empty()) {
            EXPECT_THAT(cfg.cfg_Warnings, testing::IsEmpty());
            continue;
        }
        // This is an ASSERT so that cfg_Warnings[0] is never read from an empty vector.
        ASSERT_EQ(cfg.cfg_Warnings.size(), 1u) << testing::PrintToString(cfg.cfg_Warnings);
        // rfind with position 0 returns 0 only when the text starts with the prefix, so this is a
        // starts-with check.
        EXPECT_EQ(cfg.cfg_Warnings[0].rfind("WARNING: Configuration: ", 0), 0u);
        EXPECT_THAT(cfg.cfg_Warnings[0], testing::HasSubstr(c.Warning));
    }
}

// An unknown mode is recorded in cfg_Errors, and LoadServiceConfig still returns.
// EnumerationKeysFallBack shows the mode stays STANDALONE. An empty value, a letter, a mixed-case
// word and a digit in range record no error.
TEST_F(ConfigTest, AnUnknownManagerModeIsAnErrorNamingKeyAndAcceptedWords) {
    for (const char* word : {"PXL", "7", "standalon"}) {
        const TPLXServiceConfig cfg = Load("ManagerMode=" + std::string(word) + "\n");
        ASSERT_EQ(cfg.cfg_Errors.size(), 1u) << word;
        EXPECT_EQ(cfg.cfg_Errors[0], "ERROR: Configuration: [Server] ManagerMode = \"" +
                                         std::string(word) +
                                         "\" is not a manager mode: accepted are STANDALONE "
                                         "(S), NOTIFY (N), LIGHT (L), PLX (P) or 0..3");
    }
    for (const char* word : {"", "p", "Light", "0"})
        EXPECT_THAT(Load("ManagerMode=" + std::string(word) + "\n").cfg_Errors, testing::IsEmpty())
            << word;
}

// The shipped example must load without any warning or error. The file names a networks file,
// while an empty body only gets the default "networks.cfg", so cfg_NetworksFileConfigured tells an
// explicit entry apart from the default.
TEST_F(ConfigTest, TheExampleConfigurationLoadsWithoutAWord) {
    TPLXServiceConfig cfg;
    LoadServiceConfig(std::string(PLX_SOURCE_DIR) + "/examples/server.ini", FakeCharsets(), cfg);
    EXPECT_THAT(cfg.cfg_Warnings, testing::IsEmpty());
    EXPECT_THAT(cfg.cfg_Errors, testing::IsEmpty());
    EXPECT_TRUE(cfg.cfg_NetworksFileConfigured);
    EXPECT_FALSE(Load("").cfg_NetworksFileConfigured);
}

// --- Load errors --------------------------------------------------------------------

TEST_F(ConfigTest, LoadErrors) {
    // A missing address and a value that holds no address once trimmed both give the owner-address
    // error. Unknown charset names are reported upper-cased with their section and key. A byte
    // that cannot be valid UTF-8 is reported by its line number, 3.
    struct {
        std::string_view Content;
        std::string_view Error;
    } const cases[] = {
        {"[Server]\n", "[Server].ServerOwnerEMail: Invalid or empty server owner email address"},
        {"[Server]\nServerOwnerEMail= \xC2\xA0\n",
         "[Server].ServerOwnerEMail: Invalid or empty server owner email address"},
        {"[Server]\nServerOwnerEMail=a@b\nServerCharsetName=XYZ\n",
         "Parameter [Server].ServerCharsetName: Invalid or unknown charset name: XYZ"},
        {"[Server]\nServerOwnerEMail=a@b\n[System]\nSystemCharsetName=CP999\n",
         "Parameter [System].SystemCharsetName: Invalid or unknown charset name: CP999"},
        {"[Server]\nServerOwnerEMail=a@b\n[Manager2]\nProxyCharsetName=latin\n",
         "Parameter [Manager2].ProxyCharsetName: Invalid or unknown charset name: LATIN"},
        {"[Server]\nServerOwnerEMail=a@b\nDefaultCountry=\xFF\n", "Invalid characters on line 3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoadError(c.Content), c.Error) << c.Content;
}

// Each failure has its own exception type. A missing file is reported with its path in quotes and
// is not treated as an empty configuration.
TEST_F(ConfigTest, LoadErrorTypes) {
    TPLXServiceConfig cfg;
    EXPECT_THROW(LoadServiceConfig(WriteIn(f_Dir, "a.ini", "[Server]\n"), FakeCharsets(), cfg),
                 EPLXServiceInvalidServerOwnerEMail);
    EXPECT_THROW(LoadServiceConfig(WriteIn(f_Dir, "b.ini", "\xFF"), FakeCharsets(), cfg),
                 EIniFileUTF8ExceptionInvalidCharacters);
    const std::string missing = f_Dir.File("missing.ini");
    try {
        LoadServiceConfig(missing, FakeCharsets(), cfg);
        // FAIL runs only when no exception is thrown. An exception of another type escapes the
        // catch, and gtest reports it as a failure.
        FAIL() << "no exception";
    } catch (const EPLXServiceConfigNotFound& e) {
        EXPECT_EQ(std::string(e.what()), "Configuration file not found: \"" + missing + "\"");
    }
}

// This test uses the real platform check instead of the fake. " utf-8" is trimmed and accepted,
// the platform's CodeList is copied into manager 0's connection settings, and an unknown name
// gives the same message as with the fake.
TEST_F(ConfigTest, PlatformCharsetsCheckNames) {
    TPLXServiceConfig cfg;
    const TPLXConfigCharsets platform = PlatformConfigCharsets();
    LoadServiceConfig(Write("ServerCharsetName= utf-8\n"), platform, cfg);
    EXPECT_EQ(cfg.ManagerParams[0].Conn.CharsetsCodeList, platform.CodeList);
    try {
        LoadServiceConfig(Write("ServerCharsetName=XYZ\n"), platform, cfg);
        FAIL() << "no exception";
    } catch (const EAnsiUnicodeConverterInvalidCharsetName& e) {
        EXPECT_STREQ(e.what(),
                     "Parameter [Server].ServerCharsetName: Invalid or unknown charset name: XYZ");
    }
}

// --- Manager sections and mode ------------------------------------------------------

TEST_F(ConfigTest, ValidateManagerSections) {
    // Port 0 and the empty address are set after loading because the loader would put back 10025
    // and the owner's address. The warnings for a section come in the order address, port, address
    // for authentication, password, then one line saying the section is disabled. [Manager] has a
    // password and stays enabled; the call turns the other two off.
    TPLXServiceConfig c = Load("[Manager]\nManagerAuthPassword=secret\n"
                               "[Manager1]\nManagerEnabled=1\n"
                               "[Manager2]\nManagerEnabled=1\nManagerAddress=\n");
    c.ManagerParams[2].ManagerPort = 0;
    c.ManagerParams[2].ManagerAuthEMail.clear();
    EXPECT_THAT(
        ValidateManagerSections(c),
        ElementsAre("WARNING: Parameter ManagerAuthPassword in section [Manager1] is empty",
                    "WARNING: Section [Manager1] is disabled because of configuration errors",
                    "WARNING: Parameter ManagerAddress in section [Manager2] is empty",
                    "WARNING: Parameter ManagerPort in section [Manager2] is invalid",
                    "WARNING: Parameter ManagerAuthEMail in section [Manager2] is empty",
                    "WARNING: Parameter ManagerAuthPassword in section [Manager2] is empty",
                    "WARNING: Section [Manager2] is disabled because of configuration errors"));
    EXPECT_TRUE(c.ManagerParams[0].ssmp_ManagerEnabled);
    EXPECT_FALSE(c.ManagerParams[1].ssmp_ManagerEnabled);
    EXPECT_FALSE(c.ManagerParams[2].ssmp_ManagerEnabled);
}

// ManagerMode=PLX with no manager section disables nothing and reports nothing. A [Manager]
// section without a password is disabled with two warnings. With no manager enabled,
// SettleServerManagerMode drops the mode to STANDALONE, warns first and then gives the INFO line.
TEST_F(ConfigTest, ServerModeFallsBackWithoutManagers) {
    // No manager section at all: none is used, and that is no finding.
    TPLXServiceConfig c = Load("ManagerMode=PLX\n");
    EXPECT_THAT(ValidateManagerSections(c), ElementsAre());
    EXPECT_FALSE(c.ManagerParams[0].ssmp_ManagerEnabled);
    // A section that is there but cannot be used is left out with warnings.
    TPLXServiceConfig unusable = Load("ManagerMode=PLX\n[Manager]\nManagerAddress=sm.example\n");
    EXPECT_THAT(ValidateManagerSections(unusable),
                ElementsAre("WARNING: Parameter ManagerAuthPassword in section [Manager] is empty",
                            "WARNING: Section [Manager] is disabled because of configuration "
                            "errors"));
    EXPECT_FALSE(unusable.ManagerParams[0].ssmp_ManagerEnabled);
    EXPECT_THAT(SettleServerManagerMode(c),
                ElementsAre("WARNING: No active managers for server, switching to mode: STANDALONE",
                            "INFO: Server-wide PLX-System-Manager mode: STANDALONE"));
    EXPECT_EQ(c.cfg_ServManagerMode, smm_Standalone);
}

// After the mode line, each enabled manager is listed by index as host:port. Manager 0 shows the
// default port 10025, an IPv6 address is put in brackets, and absent Manager1 is skipped. With
// ManagerMode absent the mode is STANDALONE and no manager is listed, even though a [Manager]
// section has a password.
TEST_F(ConfigTest, ServerModeListsEnabledManagers) {
    TPLXServiceConfig c =
        Load("ManagerMode=light\n"
             "[Manager]\nManagerAddress=sys.example.org\nManagerAuthPassword=p\n"
             "[Manager2]\nManagerEnabled=y\nManagerAddress=::1\nManagerPort=5000\n"
             "ManagerAuthPassword=q\n");
    EXPECT_TRUE(ValidateManagerSections(c).empty());
    EXPECT_THAT(SettleServerManagerMode(c),
                ElementsAre("INFO: Server-wide PLX-System-Manager mode: LIGHT",
                            "INFO: PLX-System-Manager[0]: sys.example.org:10025",
                            "INFO: PLX-System-Manager[2]: [::1]:5000"));
    TPLXServiceConfig standalone = Load("[Manager]\nManagerAuthPassword=p\n");
    EXPECT_THAT(SettleServerManagerMode(standalone),
                ElementsAre("INFO: Server-wide PLX-System-Manager mode: STANDALONE"));
}

// Matching ignores case. The result is the index of the one enabled match, -1 when none matches
// and -2 when several match. [Manager3] lies beyond the three sections read, so "nobody" gives -1.
// Disabling manager 0 leaves index 1 as the only match.
TEST_F(ConfigTest, FindManagerByAddress) {
    const TPLXServiceConfig c =
        Load("[Manager]\nManagerAddress=Sys.Example.org\n"
             "[Manager1]\nManagerEnabled=1\nManagerAddress=SYS.example.ORG\n"
             "[Manager2]\nManagerEnabled=1\nManagerAddress=other.example\n"
             "[Manager3]\nManagerEnabled=1\nManagerAddress=nobody\n");
    EXPECT_EQ(FindManagerByAddress(c, "sys.example.org"), -2);
    EXPECT_EQ(FindManagerByAddress(c, "OTHER.example"), 2);
    EXPECT_EQ(FindManagerByAddress(c, "nobody"), -1);
    TPLXServiceConfig one = c;
    one.ManagerParams[0].ssmp_ManagerEnabled = false;
    EXPECT_EQ(FindManagerByAddress(one, "sys.example.org"), 1);
}

// The options copy the loaded values and convert some of them. ClientSessionMaxTime 1h stays in
// seconds as 3600, MaxSpeechTime 2m becomes 120 s and then 120000 ticks, and SpeechPause and
// QuarantineTime are already in ticks. Booleans read no, off, 0 and F as false, and T, yes and on
// as true.
TEST_F(ConfigTest, BuildNetOptions) {
    const TPLXServiceConfig c =
        Load("ServerCharsetName=KOI8-R\nManagerMode=N\nOutputBufferLimit=65536\n"
             "OutputBufferFactor=4\nClientSessionMaxTime=1h\nMaxSpeechTime=2m\nSpeechPause=500\n"
             "QuarantineTime=300\nShortFrames=no\nSpeechLimit=off\nLogAdmin=0\n"
             "TempMuteBlock=F\nLevelMuteBlock=T\nExactMuteBlock=yes\nUniqCallsign=on\n"
             "[System]\nLogClientLevel=5\n");
    const TPLXServiceNetOptions o = BuildNetOptions(c);
    EXPECT_EQ(o.sno_CharsetName, "KOI8-R");
    EXPECT_EQ(o.sno_ManagerMode, smm_Notify);
    EXPECT_EQ(o.sno_OutputBufferLimit, 65536);
    EXPECT_EQ(o.sno_OutputBufferFactor, 4);
    EXPECT_EQ(o.sno_LogClientLevel, 5);
    EXPECT_EQ(o.sno_SessionMaxTime, 3600);
    EXPECT_EQ(o.sno_MaxSpeechTicks, 120000u);
    EXPECT_EQ(o.sno_SpeechPauseTicks, 500u);
    EXPECT_EQ(o.sno_QuarantineTicks, 300u);
    EXPECT_FALSE(o.sno_ShortFrames);
    EXPECT_FALSE(o.sno_SpeechLimit);
    EXPECT_FALSE(o.sno_LogAdmin);
    EXPECT_FALSE(o.sno_TempMuteBlock);
    EXPECT_TRUE(o.sno_LevelMuteBlock);
    EXPECT_TRUE(o.sno_ExactMuteBlock);
    EXPECT_TRUE(o.sno_UniqCallsign);
}

// --- Password writers -------------------------------------------------------------

TEST_F(ConfigTest, SetManagerPasswordByIndex) {
    // The rewritten file starts with a UTF-8 byte order mark and uses CRLF line ends. The comment
    // line is gone and a blank line separates sections. The key is added at the end of [Manager1],
    // and the space inside the password is kept.
    const std::string path = Write("; comment\n[Manager1]\nManagerEnabled=1\n");
    const TPLXCommandOutcome ok = SetManagerPasswordByIndex(path, 1, "pa ss");
    EXPECT_EQ(ok.ExitCode, 0);
    EXPECT_EQ(ok.ErrorLine, "");
    EXPECT_EQ(plxReadWholeFile(path),
              "\xEF\xBB\xBF[Server]\r\nServerOwnerEMail=owner@example.org\r\n\r\n"
              "[Manager1]\r\nManagerEnabled=1\r\nManagerAuthPassword=pa ss\r\n");
    // Index 0 writes to [Manager], which the file did not have. The reload shows both passwords
    // and that the second write left the first one in place.
    EXPECT_EQ(SetManagerPasswordByIndex(path, 0, "zero").ExitCode, 0);
    TPLXServiceConfig c;
    LoadServiceConfig(path, FakeCharsets(), c);
    EXPECT_EQ(c.ManagerParams[0].ManagerAuthPassword, "zero");
    EXPECT_EQ(c.ManagerParams[1].ManagerAuthPassword, "pa ss");
}

// Indexes outside 0 to 2 give exit code 1. A password containing a line break gives 3 with an
// "Error: " line and leaves the file unchanged byte for byte. A missing file also gives 3 and is
// not created.
TEST_F(ConfigTest, SetManagerPasswordRefusals) {
    const std::string path = Write("");
    const std::string before = plxReadWholeFile(path);
    EXPECT_EQ(SetManagerPasswordByIndex(path, 3, "p").ExitCode, 1);
    EXPECT_EQ(SetManagerPasswordByIndex(path, -1, "p").ExitCode, 1);
    const TPLXCommandOutcome bad = SetManagerPasswordByIndex(path, 0, "p\r\n[Server]");
    EXPECT_EQ(bad.ExitCode, 3);
    EXPECT_THAT(bad.ErrorLine, testing::StartsWith("Error: "));
    EXPECT_EQ(plxReadWholeFile(path), before);
    const TPLXCommandOutcome missing = SetManagerPasswordByIndex(f_Dir.File("none.ini"), 0, "p");
    EXPECT_EQ(missing.ExitCode, 3);
    EXPECT_FALSE(plxFileExists(f_Dir.File("none.ini")));
}

// Addresses are matched without regard to case. No match and two matches each give exit code 8
// with their own ERROR line. "ONE.example" matches only manager 0, so the password is written
// there and manager 1 stays empty. A file that fails to load gives 3, with the load error after
// "Error: ".
TEST_F(ConfigTest, SetManagerPasswordByAddress) {
    const std::string path = Write("[Manager]\nManagerAddress=one.example\n"
                                   "[Manager1]\nManagerEnabled=1\nManagerAddress=two.example\n"
                                   "[Manager2]\nManagerEnabled=1\nManagerAddress=TWO.example\n");
    struct {
        std::string_view Address;
        int Exit;
        std::string_view Line;
    } const cases[] = {
        {"nowhere", 8, "ERROR: Active PLX System manager not found: nowhere"},
        {"two.example", 8, "ERROR: Too many PLX System managers with addr: two.example"},
        {"ONE.example", 0, ""},
    };
    for (const auto& c : cases) {
        const TPLXCommandOutcome r =
            SetManagerPasswordByAddress(path, c.Address, "secret", FakeCharsets());
        EXPECT_EQ(r.ExitCode, c.Exit) << c.Address;
        EXPECT_EQ(r.ErrorLine, c.Line) << c.Address;
    }
    TPLXServiceConfig c;
    LoadServiceConfig(path, FakeCharsets(), c);
    EXPECT_EQ(c.ManagerParams[0].ManagerAuthPassword, "secret");
    EXPECT_EQ(c.ManagerParams[1].ManagerAuthPassword, "");

    const std::string broken = WriteIn(f_Dir, "broken.ini", "[Server]\n");
    const TPLXCommandOutcome r = SetManagerPasswordByAddress(broken, "x", "p", FakeCharsets());
    EXPECT_EQ(r.ExitCode, 3);
    EXPECT_EQ(r.ErrorLine,
              "Error: [Server].ServerOwnerEMail: Invalid or empty server owner email address");
}

} // namespace
} // namespace plx
