// Tests of the network option items (values, clamps, fallbacks, errors), the
// options text of the start-up log and the effective system managers.
#include "networks/network_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/charset.h"

namespace plx {
namespace {

using testing::HasSubstr;

// Server defaults that differ from every built-in value, so that a fallback to
// the server default is told apart from a fallback to the built-in one.
TPLXServiceNetOptions ServerDefaults() {
    // The charset name set here comes back unchanged as both the UTF-8 and the UCS-2 charset name
    // of the defaults. It is also what a later empty CharsetName item falls back to, even after a
    // valid name earlier on the same line.
    TPLXServiceNetOptions d;
    d.sno_CharsetName = "WINDOWS-1252";
    d.sno_ManagerMode = smm_Notify;
    d.sno_OutputBufferLimit = 50000;
    d.sno_OutputBufferFactor = 4;
    d.sno_LogClientLevel = 3;
    // Kept in seconds: ClientSessionMaxTime=1x is not a valid duration and expects 600, this
    // value, back.
    d.sno_SessionMaxTime = 600;
    // Tick fields hold milliseconds. A non-numeric MaxSpeechTime keeps this 120000. A numeric one
    // is read as seconds and multiplied by 1000, so MaxSpeechTime=60 gives 60000.
    d.sno_MaxSpeechTicks = 120000;
    d.sno_SpeechPauseTicks = 500;
    // QuarantineTime is taken as milliseconds: QuarantineTime=1500 stores 1500. An empty value
    // keeps this 1000.
    d.sno_QuarantineTicks = 1000;
    d.sno_ShortFrames = false;
    d.sno_SpeechLimit = false;
    d.sno_LogAdmin = false;
    d.sno_TempMuteBlock = false;
    // These flags are true here, so the option text shows LevelMuteBlock, ExactMuteBlock and
    // UniqCallsign only when set to No, while LogAdmin and TempMuteBlock show only as Yes.
    d.sno_LevelMuteBlock = true;
    d.sno_ExactMuteBlock = true;
    d.sno_UniqCallsign = true;
    return d;
}

// Builds fresh defaults from the server values and applies the item text over them. Any
// EPLXNetworkOptionError thrown by ApplyNetworkOptionsText leaves this function, and the error
// tests depend on that.
TPLXSVCNetworkOptions Apply(std::string_view text) {
    const TPLXServiceNetOptions d = ServerDefaults();
    TPLXSVCNetworkOptions o = MakeDefaultNetworkOptions(d);
    ApplyNetworkOptionsText(o, text, d, SharedCharsetCodeList());
    return o;
}

using TField = std::function<std::int64_t(const TPLXSVCNetworkOptions&)>;

// One table row: the item text, the accessor of the field that row is about, and the value
// expected. The value is held as a 64-bit integer so that enums, booleans and unsigned tick counts
// all compare the same way.
struct TOptionCase {
    const char* Text;
    TField Field;
    std::int64_t Expected;
};

// Each accessor widens one option field to std::int64_t. The generic lambdas convert to TField
// because the parameter type is deduced when they are called.
const TField kMaxClients = [](const auto& o) { return o.no_NetMaxClients; };
const TField kMaxSpeech = [](const auto& o) { return o.no_MaxSpeechTicks; };
const TField kSpeechPause = [](const auto& o) { return o.no_SpeechPauseTicks; };
const TField kQuarantine = [](const auto& o) { return o.no_QuarantineTicks; };
const TField kAccessInfo = [](const auto& o) { return o.no_AccessInfoMode; };
const TField kParrotEnable = [](const auto& o) { return o.no_Parrot.ParrotEnable; };
const TField kParrotMaxRecord = [](const auto& o) { return o.no_Parrot.ParrotMaxRecordTicks; };
const TField kParrotPause = [](const auto& o) { return o.no_Parrot.ParrotPauseTicks; };
const TField kParrotRepeat = [](const auto& o) { return o.no_Parrot.ParrotRepeatCount; };
const TField kParrotMsgDisable = [](const auto& o) { return o.no_Parrot.ParrotMessageDisable; };
const TField kParrotPrefixMax = [](const auto& o) { return o.no_Parrot.ParrotPrefixMaxTime; };
const TField kManagerMode = [](const auto& o) { return o.no_NetManagerMode; };
const TField kModeSpecific = [](const auto& o) { return o.no_NetManagerModeSpecific; };
const TField kOutLimit = [](const auto& o) { return o.no_OutputBufferLimit; };
const TField kOutFactor = [](const auto& o) { return o.no_OutputBufferFactor; };
const TField kLogLevel = [](const auto& o) { return o.no_LogClientLevel; };
const TField kManagersMask = [](const auto& o) { return o.no_ManagersMask; };
const TField kShortFrames = [](const auto& o) { return o.no_ShortFrames; };
const TField kSessionMax = [](const auto& o) { return o.no_SessionMaxTime; };
const TField kHidden = [](const auto& o) { return o.no_Hidden; };
const TField kLogAdmin = [](const auto& o) { return o.no_LogAdmin; };
const TField kLevelMB = [](const auto& o) { return o.no_LevelMuteBlock; };
const TField kUniqCallsign = [](const auto& o) { return o.no_UniqCallsign; };

// Each row runs through its own Apply, so nothing carries from one row to the next. Within a row,
// items split by ';' apply left to right. A later invalid item shows whether a field keeps the
// earlier valid value or resets: ParrotEnable=on; ParrotEnable=maybe stays 1, while
// AccessInfoMode=A; AccessInfoMode=x gives fsaim_Original, not the ALWAYS set before.
const TOptionCase kOptionCases[] = {
    // Whole number range, values out of it or not numbers keep the default.
    {"MaxClients=100", kMaxClients, 100},
    {"maxclients=0", kMaxClients, 65533},
    {"MaxClients=70000", kMaxClients, 65533},
    {"MaxClients=99999999999999999999", kMaxClients, 65533},
    {"MaxClients=1", kMaxClients, 1},
    {"MaxClients=65533", kMaxClients, 65533},
    // Seconds, stored in milliseconds, with the short-time floors.
    {"MaxSpeechTime=0", kMaxSpeech, 300000},
    {"MaxSpeechTime=-7", kMaxSpeech, 300000},
    {"MaxSpeechTime=5", kMaxSpeech, 10000},
    {"MaxSpeechTime=60", kMaxSpeech, 60000},
    {"MaxSpeechTime=5000", kMaxSpeech, 1800000},
    {"MaxSpeechTime=abc", kMaxSpeech, 120000},
    {"SpeechPause=-5", kSpeechPause, 0},
    {"SpeechPause=250", kSpeechPause, 250},
    {"SpeechPause=20000", kSpeechPause, 10000},
    {"SpeechPause=x", kSpeechPause, 500},
    {"QuarantineTime=-1", kQuarantine, 0},
    {"QuarantineTime=1500", kQuarantine, 1500},
    {"QuarantineTime=9000", kQuarantine, 4000},
    {"QuarantineTime=", kQuarantine, 1000},
    {"AccessInfoMode=2", kAccessInfo, fsaim_Never},
    {"AccessInfoMode=always", kAccessInfo, fsaim_Always},
    {"AccessInfoMode=n", kAccessInfo, fsaim_Never},
    {"AccessInfoMode=A; AccessInfoMode=x", kAccessInfo, fsaim_Original},
    {"AccessInfoMode=A; AccessInfoMode=3", kAccessInfo, fsaim_Original},
    // Parrot settings.
    {"ParrotEnable=Yes", kParrotEnable, 1},
    {"ParrotEnable=on; ParrotEnable=maybe", kParrotEnable, 1},
    {"ParrotEnable=1; ParrotEnable=0", kParrotEnable, 0},
    {"ParrotMaxRecordTime=60", kParrotMaxRecord, 60000},
    {"ParrotMaxRecordTime=5", kParrotMaxRecord, 10000},
    {"ParrotMaxRecordTime=1000", kParrotMaxRecord, 300000},
    {"ParrotMaxRecordTime=0", kParrotMaxRecord, 120000},
    {"ParrotMaxRecordTime=zz", kParrotMaxRecord, 120000},
    {"ParrotPause=50", kParrotPause, 100},
    {"ParrotPause=0", kParrotPause, 2000},
    {"ParrotPause=50000", kParrotPause, 10000},
    {"ParrotRepeatCount=100", kParrotRepeat, 50},
    {"ParrotRepeatCount=3", kParrotRepeat, 3},
    {"ParrotRepeatCount=3; ParrotRepeatCount=-2", kParrotRepeat, 1},
    {"ParrotMessageDisable=yes; ParrotMessageDisable=what", kParrotMsgDisable, 0},
    {"ParrotPrefixMaxTime=45", kParrotPrefixMax, 30},
    {"ParrotPrefixMaxTime=-3", kParrotPrefixMax, 0},
    {"ParrotPrefixMaxTime=7; ParrotPrefixMaxTime=q", kParrotPrefixMax, 10},
    // Manager mode: the mark is set only by a valid mode.
    {"ManagerMode=l", kManagerMode, smm_Light},
    {"ManagerMode=l", kModeSpecific, 1},
    {"ManagerMode=PLX", kManagerMode, smm_PLX},
    {"ManagerMode=0", kManagerMode, smm_Standalone},
    {"ManagerMode=", kManagerMode, smm_Notify},
    {"ManagerMode=", kModeSpecific, 0},
    {"ManagerMode=P; ManagerMode=", kModeSpecific, 1},
    {"ManagerMode=P; ManagerMode=", kManagerMode, smm_Notify},
    // Output buffer.
    {"OutputBufferLimit=100", kOutLimit, 4096},
    {"OutputBufferLimit=100000000", kOutLimit, 16777216},
    {"OutputBufferLimit=65536", kOutLimit, 65536},
    {"OutputBufferLimit=0", kOutLimit, 50000},
    {"OutputBufferLimit=big", kOutLimit, 50000},
    {"OutputBufferFactor=-1", kOutFactor, 3},
    {"OutputBufferFactor=0", kOutFactor, 1},
    {"OutputBufferFactor=7", kOutFactor, 7},
    {"OutputBufferFactor=11", kOutFactor, 10},
    {"OutputBufferFactor=", kOutFactor, 4},
    {"LogClientLevel=9", kLogLevel, 6},
    {"LogClientLevel=-1", kLogLevel, 0},
    {"LogClientLevel=five", kLogLevel, 3},
    {"ManagersMask=5", kManagersMask, 5},
    {"ManagersMask=8", kManagersMask, 7},
    {"ManagersMask=-1", kManagersMask, 7},
    // Booleans that fall back to the server default, or stay unchanged.
    {"ShortFrames=Yes", kShortFrames, 1},
    {"ShortFrames=Yes; ShortFrames", kShortFrames, 0},
    {"Hidden", kHidden, 0},
    {"Hidden=T", kHidden, 1},
    {"Hidden=y; Hidden=perhaps", kHidden, 1},
    {"LogAdmin=on; LogAdmin=?", kLogAdmin, 0},
    {"LevelMuteBlock=off", kLevelMB, 0},
    {"UniqCallsign=F; UniqCallsign=", kUniqCallsign, 1},
    // Durations.
    {"ClientSessionMaxTime=1h30m", kSessionMax, 5400},
    {"ClientSessionMaxTime=90", kSessionMax, 90},
    {"ClientSessionMaxTime=999999999y", kSessionMax, 999999999},
    {"ClientSessionMaxTime=1x", kSessionMax, 600},
    // Item syntax: blanks, key case, empty items, unknown keys, later wins.
    {"  maxCLIENTS  =  42  ", kMaxClients, 42},
    {";;MaxClients=7;;", kMaxClients, 7},
    {"Unknown=1; MaxClients=8; NoSuchKey", kMaxClients, 8},
    {"MaxClients=5; MaxClients=9", kMaxClients, 9},
    {"MaxClients=5=6", kMaxClients, 65533},
};

// All rows share one assertion, so SCOPED_TRACE puts the item text into any failure message.
TEST(NetworkOptionItems, ValuesClampsAndFallbacks) {
    for (const TOptionCase& c : kOptionCases) {
        SCOPED_TRACE(c.Text);
        // Only the field the row names is read; the rest of the result is not checked here.
        EXPECT_EQ(c.Field(Apply(c.Text)), c.Expected);
    }
}

// Where most items fall back or keep their value on a bad input, an unknown manager mode throws.
// The third text shows that a valid earlier item on the line does not prevent the error.
TEST(NetworkOptionItems, AnUnknownManagerModeRejectsTheLineNamingTheAcceptedWords) {
    for (const char* text : {"ManagerMode=PXL", "ManagerMode=4", "ManagerMode=P; ManagerMode=x"}) {
        try {
            Apply(text);
            ADD_FAILURE() << text << " was accepted";
        } catch (const EPLXNetworkOptionError& e) {
            // The message quotes the key and lists each accepted word with its one-letter form,
            // matching the short forms l and P the table accepts.
            EXPECT_THAT(e.what(), HasSubstr("\"ManagerMode\""));
            EXPECT_THAT(e.what(), HasSubstr("STANDALONE (S), NOTIFY (N), LIGHT (L), PLX (P)"));
        }
    }
}

// No item text is applied here; only MakeDefaultNetworkOptions is checked. It copies the server
// values, and where ServerDefaults sets nothing it uses built-in values such as 65533 clients and
// mask 7.
TEST(NetworkOptionItems, DefaultsTakeTheServerValues) {
    const TPLXServiceNetOptions d = ServerDefaults();
    const TPLXSVCNetworkOptions o = MakeDefaultNetworkOptions(d);
    EXPECT_EQ(o.no_NetCharsetNameUTF8, "WINDOWS-1252");
    EXPECT_EQ(o.no_NetCharsetNameUCS2, u"WINDOWS-1252");
    EXPECT_EQ(o.no_NetManagerMode, smm_Notify);
    EXPECT_FALSE(o.no_NetManagerModeSpecific);
    EXPECT_EQ(o.no_MaxSpeechTicks, 120000u);
    EXPECT_EQ(o.no_SessionMaxTime, 600);
    EXPECT_EQ(o.no_NetMaxClients, 65533);
    EXPECT_EQ(o.no_ManagersMask, 7);
    EXPECT_TRUE(o.no_UniqCallsign);
    EXPECT_FALSE(o.no_Hidden);
}

// OwnerEMail splits on commas, trims blanks and drops empty entries. A second item replaces the
// list instead of appending to it, and an empty value clears it.
TEST(NetworkOptionItems, OwnerEMailListIsTrimmedAndReplaced) {
    EXPECT_EQ(Apply("OwnerEMail= a@b.org , ,  c@d.org ").no_NetOwnersEMails,
              (TPLXEMailArray{"a@b.org", "c@d.org"}));
    EXPECT_EQ(Apply("OwnerEMail=x@y.org; OwnerEMail=z@y.org").no_NetOwnersEMails,
              (TPLXEMailArray{"z@y.org"}));
    EXPECT_TRUE(Apply("OwnerEMail=x@y.org; OwnerEMail=").no_NetOwnersEMails.empty());
}

// The file name keeps its inner space. A bare key with no '=' sets it to the empty string rather
// than keeping a.wav.
TEST(NetworkOptionItems, ParrotPrefixFileNameIsStoredAsGiven) {
    EXPECT_EQ(Apply("ParrotPrefixFileName=hello world.wav").no_Parrot.ParrotPrefixFileName,
              "hello world.wav");
    EXPECT_EQ(
        Apply("ParrotPrefixFileName=a.wav; ParrotPrefixFileName").no_Parrot.ParrotPrefixFileName,
        "");
}

// A known charset name is stored with the spelling given, not a canonical case.
TEST(NetworkOptionItems, CharsetName) {
    const TPLXSVCNetworkOptions known = Apply("CharsetName=windows-1251");
    EXPECT_EQ(known.no_NetCharsetNameUTF8, "windows-1251");
    EXPECT_EQ(known.no_NetCharsetNameUCS2, u"windows-1251");

    const TPLXSVCNetworkOptions empty = Apply("CharsetName=KOI8-R; CharsetName=");
    EXPECT_EQ(empty.no_NetCharsetNameUTF8, "WINDOWS-1252");

    // An unknown charset is an error, not a fallback, and the whole message text is compared.
    try {
        Apply("CharsetName=NO-SUCH-CHARSET");
        FAIL() << "an unknown charset must fail";
    } catch (const EPLXNetworkOptionError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Network option \"CharsetName\": Invalid or unknown charset name: "
                  "NO-SUCH-CHARSET");
    }
}

// AdminMoveClient is not an accepted key, so it is skipped like any unknown key and the field
// keeps its default of false.
TEST(NetworkOptionItems, AdminMoveClientHasNoKey) {
    EXPECT_FALSE(Apply("AdminMoveClient=Yes").no_AdminMoveClient);
}

// --- Options text -----------------------------------------------------------

std::string TextOf(std::string_view items) {
    // Writes the options produced from the items against the same server defaults and server
    // charset name, so only values that differ from those appear.
    return NetworkOptionsText(Apply(items), ServerDefaults(), "WINDOWS-1252");
}

// A value equal to its default is left out even when given explicitly. This includes a charset
// that differs from the server's only in letter case.
TEST(NetworkOptionsText, AllDefaultsGiveAnEmptyText) {
    EXPECT_EQ(TextOf(""), "");
    EXPECT_EQ(TextOf("MaxClients=65533; ShortFrames=No; CharsetName=windows-1252"), "");
    // A mode equal to the server's is not shown even when set by the line.
    EXPECT_EQ(TextOf("ManagerMode=NOTIFY"), "");
}

// The output order is fixed by the writer and does not depend on the order of the input items, as
// the reordered second case shows. Booleans are written as Yes or No, and one-letter modes as full
// words.
TEST(NetworkOptionsText, ItemsInTheirFixedOrder) {
    const struct {
        const char* Items;
        const char* Text;
    } cases[] = {
        {"ParrotEnable=1; ManagerMode=l", "ManagerMode=LIGHT; ParrotEnable=Yes"},
        {"MaxClients=50; OwnerEMail=a@b, c@d; ManagersMask=3",
         "ManagersMask=3; OwnerEMail=a@b,c@d; MaxClients=50"},
        {"MaxSpeechTime=60; SpeechPause=0; QuarantineTime=0; ShortFrames=1",
         "MaxSpeechTime=60; SpeechPause=0; QuarantineTime=0; ShortFrames=Yes"},
        {"OutputBufferLimit=8192; OutputBufferFactor=2; LogClientLevel=6; AccessInfoMode=N",
         "OutputBufferLimit=8192; OutputBufferFactor=2; LogClientLevel=6; AccessInfoMode=NEVER"},
        {"SpeechLimit=1; ClientSessionMaxTime=1m; Hidden=1",
         "SpeechLimit=Yes; ClientSessionMaxTime=60; Hidden=Yes"},
        {"UniqCallsign=0; ExactMuteBlock=0; LevelMuteBlock=0; TempMuteBlock=1; LogAdmin=1",
         "LogAdmin=Yes; TempMuteBlock=Yes; LevelMuteBlock=No; ExactMuteBlock=No; "
         "UniqCallsign=No"},
        {"ParrotPrefixRepeatEach=1; CharsetName=KOI8-R; AccessInfoMode=A",
         "AccessInfoMode=ALWAYS; CharsetName=KOI8-R; ParrotPrefixRepeatEach=Yes"},
        {"ParrotStartStopEnable=1; ParrotMuteEnable=1; ParrotMaxRecordTime=30; ParrotPause=500; "
         "ParrotRepeatCount=2; ParrotMessageDisable=1; ParrotPrefixFileName=p.wav; "
         "ParrotPrefixMaxTime=5",
         "ParrotStartStopEnable=Yes; ParrotMuteEnable=Yes; ParrotMaxRecordTime=30; "
         "ParrotPause=500; ParrotRepeatCount=2; ParrotMessageDisable=Yes; "
         "ParrotPrefixFileName=p.wav; ParrotPrefixMaxTime=5"},
    };
    // Each case runs Apply and the writer afresh, with the item text as its failure trace.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Items);
        EXPECT_EQ(TextOf(c.Items), c.Text);
    }
}

// A session time longer than the text of plain seconds holds is kept as the
// longest that does, never as "no limit"; the text written of the options
// applies to the same options again and is written the same (the property
// the networks fuzz target checks of every options text).
TEST(NetworkOptionsText, ALongSessionTimeIsTheLongestThatReadsBack) {
    // Seconds is the value stored after the first Apply; Text is the written form the case
    // expects.
    const struct {
        const char* Items;
        std::int32_t Seconds;
        const char* Text;
    } cases[] = {
        {"ClientSessionMaxTime=644O", 999999999, "ClientSessionMaxTime=999999999"},
        {"ClientSessionMaxTime=999999999y", 999999999, "ClientSessionMaxTime=999999999"},
        {"ClientSessionMaxTime=31y8o", 999296640, "ClientSessionMaxTime=999296640"},
        {"ClientSessionMaxTime=999999999", 999999999, "ClientSessionMaxTime=999999999"},
        {"ClientSessionMaxTime=0", 0, "ClientSessionMaxTime=0"},
    };
    // Each case makes a round trip: parse, write, parse the written text and write again. Both the
    // stored seconds and the text must come out identical, so a clamped duration is stable when
    // read back.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Items);
        const TPLXSVCNetworkOptions first = Apply(c.Items);
        EXPECT_EQ(first.no_SessionMaxTime, c.Seconds);
        const std::string text = NetworkOptionsText(first, ServerDefaults(), "WINDOWS-1252");
        EXPECT_EQ(text, c.Text);
        const TPLXSVCNetworkOptions again = Apply(text);
        EXPECT_EQ(again.no_SessionMaxTime, c.Seconds);
        EXPECT_EQ(NetworkOptionsText(again, ServerDefaults(), "WINDOWS-1252"), text);
    }
}

// --- Effective managers -----------------------------------------------------

TEST(EffectiveManagers, MaskCountAndStandaloneFallback) {
    // Online is a set of manager bits. The effective mask is Online AND NetMask, for example 5 & 3
    // = 1, and Count is the number of set bits: 7 gives 3 and 6 gives 2. When that mask is 0, any
    // other mode drops to Standalone with Switched set. A mode already Standalone is not counted
    // as a switch.
    const struct {
        std::int32_t Online;
        std::int32_t NetMask;
        TPLXSystemManagerMode Mode;
        std::int32_t Mask;
        std::int32_t Count;
        TPLXSystemManagerMode EffMode;
        bool Switched;
    } cases[] = {
        {0, 7, smm_PLX, 0, 0, smm_Standalone, true},
        {0, 7, smm_Standalone, 0, 0, smm_Standalone, false},
        {7, 7, smm_Light, 7, 3, smm_Light, false},
        {5, 3, smm_Notify, 1, 1, smm_Notify, false},
        {4, 3, smm_Notify, 0, 0, smm_Standalone, true},
        {6, 7, smm_Standalone, 6, 2, smm_Standalone, false},
        {0xFF, 7, smm_PLX, 7, 3, smm_PLX, false},
    };
    // Options start default-constructed with only the mask and mode set, so no other field can
    // change the result.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "online " << c.Online << " mask " << c.NetMask);
        TPLXSVCNetworkOptions o;
        o.no_ManagersMask = c.NetMask;
        o.no_NetManagerMode = c.Mode;
        const TPLXEffectiveManagers em = ComputeEffectiveManagers(c.Online, o);
        EXPECT_EQ(em.em_Mask, c.Mask);
        EXPECT_EQ(em.em_Count, c.Count);
        EXPECT_EQ(em.em_Mode, c.EffMode);
        EXPECT_EQ(em.em_SwitchedToStandalone, c.Switched);
    }
}

} // namespace
} // namespace plx
