// Option items of the networks file: one handler per key with its value
// syntax, clamp and fallback; the rendering of the options that differ from
// the defaults; and the choice of a network's effective system managers.
#include "networks/network_options.h"

#include <algorithm>
#include <array>
#include <bit>

#include "foundation/ansi_unicode_converter.h"
#include "foundation/inifile_utf8.h"

namespace plx {

namespace {

// Blanks and control bytes (0x00..0x20) removed from both ends.
std::string_view TrimBytes(std::string_view text) {
    // The bound 0x20 takes in the space and every control byte, tab, CR and LF included; bytes
    // above 0x7F stay, so a UTF-8 value is never cut in the middle of a character.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
        text.remove_suffix(1);
    return text;
}

// Only the bytes a..z change; every other byte, UTF-8 sequences included, is copied unchanged, so
// keys and words compare ASCII case-insensitively.
std::string UpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Compares upper-cased copies of both sides: "always" equals "ALWAYS", while letters outside ASCII
// must match exactly.
bool SameAscii(std::string_view a, std::string_view b) {
    return UpperAscii(a) == UpperAscii(b);
}

// Everything one option handler works with.
struct TOptionTarget {
    // The handler writes only Options; Defaults and Charsets are read-only references borrowed for
    // the one call made by ApplyNetworkOption.
    TPLXSVCNetworkOptions& Options;
    const TPLXServiceNetOptions& Defaults;
    const TPLXCharsetCodeList& Charsets;
};

using TOptionHandler = void (*)(TOptionTarget& t, std::string_view value);

// Boolean items: the value when it parses, otherwise the fallback.
enum class TBoolFallback { Unchanged, False, ServerDefault };

// A value that parses always wins. On a failed parse, Unchanged keeps the field, False clears it,
// and ServerDefault copies serverDefault, which no other fallback reads.
void SetBool(bool& field, std::string_view value, TBoolFallback fallback, bool serverDefault) {
    bool parsed;
    if (TryParseLogical(value, parsed)) {
        field = parsed;
        return;
    }
    if (fallback == TBoolFallback::False)
        field = false;
    else if (fallback == TBoolFallback::ServerDefault)
        field = serverDefault;
}

// Splits on commas, trims each item and drops the empty ones, so "a@x, ,b@y," gives two addresses.
// The new list replaces the old one whole, so an empty value leaves no owners.
void OptOwnerEMail(TOptionTarget& t, std::string_view value) {
    TPLXEMailArray list;
    while (true) {
        const std::size_t comma = value.find(',');
        const std::string_view item = TrimBytes(value.substr(0, comma));
        if (!item.empty())
            list.emplace_back(item);
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    t.Options.no_NetOwnersEMails = std::move(list);
}

// A non-number or a count outside 1..65533 is ignored and keeps the current limit.
// NetworkOptionsText treats 65533 as the default and writes MaxClients only when the limit differs
// from it.
void OptMaxClients(TOptionTarget& t, std::string_view value) {
    std::int32_t n;
    if (TryParseInt32(value, n) && n >= 1 && n <= 65533)
        t.Options.no_NetMaxClients = n;
}

// An empty value resets both forms to the server's charset. Otherwise the name is checked before
// anything is stored, so a rejected name leaves the options as they were; the check's message is
// rethrown as an option error.
void OptCharsetName(TOptionTarget& t, std::string_view value) {
    if (value.empty()) {
        t.Options.no_NetCharsetNameUTF8 = t.Defaults.sno_CharsetName;
        t.Options.no_NetCharsetNameUCS2 = Utf8ToUnicode(t.Defaults.sno_CharsetName);
        return;
    }
    try {
        CheckCharsetName(value, "Network option \"CharsetName\"", t.Charsets);
    } catch (const std::exception& e) {
        throw EPLXNetworkOptionError(e.what());
    }
    t.Options.no_NetCharsetNameUTF8 = std::string(value);
    t.Options.no_NetCharsetNameUCS2 = Utf8ToUnicode(value);
}

// A non-number keeps the value. Trace: 0 or below gives 300, 5 gives 10, 3600 gives 1800, 60 stays
// 60. The seconds are stored multiplied by 1000, and NetworkOptionsText divides by 1000 to write
// them back.
void OptMaxSpeechTime(TOptionTarget& t, std::string_view value) {
    std::int32_t n;
    if (!TryParseInt32(value, n))
        return;
    if (n < 1)
        n = 300;
    else if (n < 10)
        n = 10;
    else if (n > 1800)
        n = 1800;
    t.Options.no_MaxSpeechTicks = static_cast<TTick32>(n) * 1000u;
}

// Clamped to 0..10000 and stored as given, without the factor of 1000 that MaxSpeechTime applies.
void OptSpeechPause(TOptionTarget& t, std::string_view value) {
    std::int32_t n;
    if (TryParseInt32(value, n))
        t.Options.no_SpeechPauseTicks = static_cast<TTick32>(std::clamp(n, 0, 10000));
}

// Clamped to 0..4000; 0 is accepted, and with it CmdAttachNetwork sends an attached client
// straight to the newbie place, with no quarantine.
void OptQuarantineTime(TOptionTarget& t, std::string_view value) {
    std::int32_t n;
    if (TryParseInt32(value, n))
        t.Options.no_QuarantineTicks = static_cast<TTick32>(std::clamp(n, 0, 4000));
}

// Every call sets the mode: 1, ALWAYS or A select fsaim_Always, and 2, NEVER or N select
// fsaim_Never (words in any case). Anything else, 0 and an empty value included, resets to
// fsaim_Original, which NetworkOptionsText does not write.
void OptAccessInfoMode(TOptionTarget& t, std::string_view value) {
    std::int32_t n;
    TPLXSVCAccessInfoMode mode = fsaim_Original;
    if (TryParseInt32(value, n)) {
        if (n == 1)
            mode = fsaim_Always;
        else if (n == 2)
            mode = fsaim_Never;
    } else if (SameAscii(value, "ALWAYS") || SameAscii(value, "A")) {
        mode = fsaim_Always;
    } else if (SameAscii(value, "NEVER") || SameAscii(value, "N")) {
        mode = fsaim_Never;
    }
    t.Options.no_AccessInfoMode = mode;
}

void OptParrotEnable(TOptionTarget& t, std::string_view value) {
    SetBool(t.Options.no_Parrot.ParrotEnable, value, TBoolFallback::Unchanged, false);
}

void OptParrotStartStopEnable(TOptionTarget& t, std::string_view value) {
    SetBool(t.Options.no_Parrot.ParrotStartStopEnable, value, TBoolFallback::Unchanged, false);
}

void OptParrotMuteEnable(TOptionTarget& t, std::string_view value) {
    SetBool(t.Options.no_Parrot.ParrotMuteEnable, value, TBoolFallback::Unchanged, false);
}

// A missing, non-numeric or sub-1 value gives 120000, the value RenderParrotOptions takes as the
// default. Otherwise the seconds are clamped to 10..300 and multiplied by 1000: 5 gives 10000, and
// 600 gives 300000.
void OptParrotMaxRecordTime(TOptionTarget& t, std::string_view value) {
    std::int32_t n;
    if (!TryParseInt32(value, n) || n < 1) {
        t.Options.no_Parrot.ParrotMaxRecordTicks = 120000;
        return;
    }
    t.Options.no_Parrot.ParrotMaxRecordTicks = static_cast<TTick32>(std::clamp(n, 10, 300)) * 1000u;
}

// Same pattern without scaling: the fallback is 2000, otherwise the value is clamped to
// 100..10000, so 50 becomes 100.
void OptParrotPause(TOptionTarget& t, std::string_view value) {
    std::int32_t n;
    if (!TryParseInt32(value, n) || n < 1) {
        t.Options.no_Parrot.ParrotPauseTicks = 2000;
        return;
    }
    t.Options.no_Parrot.ParrotPauseTicks = static_cast<TTick32>(std::clamp(n, 100, 10000));
}

// After the n < 1 fallback to 1, only the upper cap of 50 is needed: 80 becomes 50.
void OptParrotRepeatCount(TOptionTarget& t, std::string_view value) {
    std::int32_t n;
    if (!TryParseInt32(value, n) || n < 1) {
        t.Options.no_Parrot.ParrotRepeatCount = 1;
        return;
    }
    t.Options.no_Parrot.ParrotRepeatCount = std::min(n, 50);
}

void OptParrotMessageDisable(TOptionTarget& t, std::string_view value) {
    SetBool(t.Options.no_Parrot.ParrotMessageDisable, value, TBoolFallback::False, false);
}

// Stored as given, with no check. An empty value clears the name, and an empty name is not written
// back.
void OptParrotPrefixFileName(TOptionTarget& t, std::string_view value) {
    t.Options.no_Parrot.ParrotPrefixFileName = std::string(value);
}

// Unlike the other parrot numbers, only a parse failure falls back (to 10); a negative number
// clamps to 0.
void OptParrotPrefixMaxTime(TOptionTarget& t, std::string_view value) {
    std::int32_t n;
    t.Options.no_Parrot.ParrotPrefixMaxTime = TryParseInt32(value, n) ? std::clamp(n, 0, 30) : 10;
}

void OptParrotPrefixRepeatEach(TOptionTarget& t, std::string_view value) {
    SetBool(t.Options.no_Parrot.ParrotPrefixRepeatEach, value, TBoolFallback::False, false);
}

// An empty value keeps the server's mode; a word that is not a manager mode
// rejects the line rather than letting a typo of PLX approve every client.
void OptManagerMode(TOptionTarget& t, std::string_view value) {
    if (value.empty()) {
        t.Options.no_NetManagerMode = t.Defaults.sno_ManagerMode;
        return;
    }
    TPLXSystemManagerMode mode;
    if (!TryParseSystemManagerMode(value, mode))
        throw EPLXNetworkOptionError("Network option \"ManagerMode\": \"" + std::string(value) +
                                     "\" is not a manager mode: accepted are " +
                                     std::string(kPLXManagerModeWordsText));
    t.Options.no_NetManagerMode = mode;
    // Only a parsed word marks the mode as specific; the empty-value reset above leaves the flag
    // as it was. NetworkOptionsText writes ManagerMode only when the flag is set and the mode
    // differs from the server's.
    t.Options.no_NetManagerModeSpecific = true;
}

// A non-number or a sub-1 value takes the server default; otherwise the value is clamped to
// 4096..16777216, so 1000 becomes 4096.
void OptOutputBufferLimit(TOptionTarget& t, std::string_view value) {
    std::int32_t n;
    if (!TryParseInt32(value, n) || n < 1) {
        t.Options.no_OutputBufferLimit = t.Defaults.sno_OutputBufferLimit;
        return;
    }
    t.Options.no_OutputBufferLimit = std::clamp(n, 4096, 16777216);
}

// A non-number takes the server default. Trace: -2 gives 3, 0 gives 1, 25 gives 10, and 4 stays 4.
void OptOutputBufferFactor(TOptionTarget& t, std::string_view value) {
    std::int32_t n;
    if (!TryParseInt32(value, n)) {
        t.Options.no_OutputBufferFactor = t.Defaults.sno_OutputBufferFactor;
        return;
    }
    if (n < 0)
        n = 3;
    else if (n == 0)
        n = 1;
    t.Options.no_OutputBufferFactor = std::min(n, 10);
}

// Clamped to 0..6. The manager code logs a manager's verdict from level 4 up.
void OptLogClientLevel(TOptionTarget& t, std::string_view value) {
    std::int32_t n;
    if (TryParseInt32(value, n))
        t.Options.no_LogClientLevel = std::clamp(n, 0, 6);
}

// Out-of-range values are ignored rather than clamped. 0 is accepted, and ComputeEffectiveManagers
// then finds no manager and switches any mode but stand-alone to stand-alone.
void OptManagersMask(TOptionTarget& t, std::string_view value) {
    std::int32_t n;
    if (TryParseInt32(value, n) && n >= 0 && n <= kPLXAllManagersMask)
        t.Options.no_ManagersMask = n;
}

void OptShortFrames(TOptionTarget& t, std::string_view value) {
    SetBool(t.Options.no_ShortFrames, value, TBoolFallback::ServerDefault,
            t.Defaults.sno_ShortFrames);
}

void OptSpeechLimit(TOptionTarget& t, std::string_view value) {
    SetBool(t.Options.no_SpeechLimit, value, TBoolFallback::ServerDefault,
            t.Defaults.sno_SpeechLimit);
}

// Written back as plain seconds: a longer duration is kept as the longest
// that reads back (silently, like the other clamped items).
void OptClientSessionMaxTime(TOptionTarget& t, std::string_view value) {
    // A duration that does not parse keeps the old value; a parsed one is bounded by LimitDuration
    // before it is narrowed to 32 bits.
    std::int64_t seconds;
    if (TryParseDuration(value, seconds))
        t.Options.no_SessionMaxTime = static_cast<std::int32_t>(LimitDuration(seconds));
}

void OptHidden(TOptionTarget& t, std::string_view value) {
    SetBool(t.Options.no_Hidden, value, TBoolFallback::Unchanged, false);
}

void OptLogAdmin(TOptionTarget& t, std::string_view value) {
    SetBool(t.Options.no_LogAdmin, value, TBoolFallback::ServerDefault, t.Defaults.sno_LogAdmin);
}

void OptTempMuteBlock(TOptionTarget& t, std::string_view value) {
    SetBool(t.Options.no_TempMuteBlock, value, TBoolFallback::ServerDefault,
            t.Defaults.sno_TempMuteBlock);
}

void OptLevelMuteBlock(TOptionTarget& t, std::string_view value) {
    SetBool(t.Options.no_LevelMuteBlock, value, TBoolFallback::ServerDefault,
            t.Defaults.sno_LevelMuteBlock);
}

void OptExactMuteBlock(TOptionTarget& t, std::string_view value) {
    SetBool(t.Options.no_ExactMuteBlock, value, TBoolFallback::ServerDefault,
            t.Defaults.sno_ExactMuteBlock);
}

void OptUniqCallsign(TOptionTarget& t, std::string_view value) {
    SetBool(t.Options.no_UniqCallsign, value, TBoolFallback::ServerDefault,
            t.Defaults.sno_UniqCallsign);
}

// Key must be upper-case, because ApplyNetworkOption compares it exactly against the upper-cased
// key it was given.
struct TOptionKey {
    std::string_view Key; // upper-case
    TOptionHandler Handler;
};

// The size 31 matches the number of entries; adding an entry without raising the size fails to
// compile.
constexpr std::array<TOptionKey, 31> kOptionKeys{{
    {"OWNEREMAIL", OptOwnerEMail},
    {"MAXCLIENTS", OptMaxClients},
    {"CHARSETNAME", OptCharsetName},
    {"MAXSPEECHTIME", OptMaxSpeechTime},
    {"SPEECHPAUSE", OptSpeechPause},
    {"QUARANTINETIME", OptQuarantineTime},
    {"ACCESSINFOMODE", OptAccessInfoMode},
    {"PARROTENABLE", OptParrotEnable},
    {"PARROTSTARTSTOPENABLE", OptParrotStartStopEnable},
    {"PARROTMUTEENABLE", OptParrotMuteEnable},
    {"PARROTMAXRECORDTIME", OptParrotMaxRecordTime},
    {"PARROTPAUSE", OptParrotPause},
    {"PARROTREPEATCOUNT", OptParrotRepeatCount},
    {"PARROTMESSAGEDISABLE", OptParrotMessageDisable},
    {"PARROTPREFIXFILENAME", OptParrotPrefixFileName},
    {"PARROTPREFIXMAXTIME", OptParrotPrefixMaxTime},
    {"PARROTPREFIXREPEATEACH", OptParrotPrefixRepeatEach},
    {"MANAGERMODE", OptManagerMode},
    {"OUTPUTBUFFERLIMIT", OptOutputBufferLimit},
    {"OUTPUTBUFFERFACTOR", OptOutputBufferFactor},
    {"LOGCLIENTLEVEL", OptLogClientLevel},
    {"MANAGERSMASK", OptManagersMask},
    {"SHORTFRAMES", OptShortFrames},
    {"SPEECHLIMIT", OptSpeechLimit},
    {"CLIENTSESSIONMAXTIME", OptClientSessionMaxTime},
    {"HIDDEN", OptHidden},
    {"LOGADMIN", OptLogAdmin},
    {"TEMPMUTEBLOCK", OptTempMuteBlock},
    {"LEVELMUTEBLOCK", OptLevelMuteBlock},
    {"EXACTMUTEBLOCK", OptExactMuteBlock},
    {"UNIQCALLSIGN", OptUniqCallsign},
}};

// Builds "Key=Value" items joined by "; ".
class TOptionsTextBuilder {
public:
    // The separator goes only between items, so the first item has none: "A=1; B=2".
    void Add(std::string_view key, std::string_view value) {
        if (!f_Text.empty())
            f_Text += "; ";
        f_Text.append(key).append("=").append(value);
    }
    void AddNumber(std::string_view key, std::int64_t value) { Add(key, std::to_string(value)); }
    void AddYesNo(std::string_view key, bool value) { Add(key, value ? "Yes" : "No"); }
    void AddYesNoIfDiffers(std::string_view key, bool value, bool def) {
        if (value != def)
            AddYesNo(key, value);
    }
    void AddNumberIfDiffers(std::string_view key, std::int64_t value, std::int64_t def) {
        if (value != def)
            AddNumber(key, value);
    }
    // Moves the text out: the builder is left with a valid but unspecified string and is meant for
    // one Take.
    std::string Take() { return std::move(f_Text); }

private:
    std::string f_Text;
};

// Joins with a bare comma, the separator OptOwnerEMail splits on.
std::string JoinEMails(const TPLXEMailArray& list) {
    std::string out;
    for (const std::string& e : list) {
        if (!out.empty())
            out += ',';
        out += e;
    }
    return out;
}

// Compares against fixed values that match the handlers' fallbacks (120000, 2000, 1, 10), not
// against the server defaults. Booleans are written only when true, and the record time is written
// in seconds.
void RenderParrotOptions(TOptionsTextBuilder& b, const TPLXSVCParrotOptions& p) {
    if (p.ParrotEnable)
        b.AddYesNo("ParrotEnable", true);
    if (p.ParrotStartStopEnable)
        b.AddYesNo("ParrotStartStopEnable", true);
    if (p.ParrotMuteEnable)
        b.AddYesNo("ParrotMuteEnable", true);
    if (p.ParrotMaxRecordTicks != 120000)
        b.AddNumber("ParrotMaxRecordTime", p.ParrotMaxRecordTicks / 1000);
    b.AddNumberIfDiffers("ParrotPause", p.ParrotPauseTicks, 2000);
    b.AddNumberIfDiffers("ParrotRepeatCount", p.ParrotRepeatCount, 1);
    if (p.ParrotMessageDisable)
        b.AddYesNo("ParrotMessageDisable", true);
    if (!p.ParrotPrefixFileName.empty())
        b.Add("ParrotPrefixFileName", p.ParrotPrefixFileName);
    b.AddNumberIfDiffers("ParrotPrefixMaxTime", p.ParrotPrefixMaxTime, 10);
    if (p.ParrotPrefixRepeatEach)
        b.AddYesNo("ParrotPrefixRepeatEach", true);
}

} // namespace

// Copies the server-wide defaults. Fields not set here, such as owner e-mails, client limit,
// managers mask, parrot, hidden and access-info mode, keep the values a default-constructed
// TPLXSVCNetworkOptions gives them.
TPLXSVCNetworkOptions MakeDefaultNetworkOptions(const TPLXServiceNetOptions& d) {
    TPLXSVCNetworkOptions o;
    o.no_NetCharsetNameUCS2 = Utf8ToUnicode(d.sno_CharsetName);
    o.no_NetCharsetNameUTF8 = d.sno_CharsetName;
    o.no_MaxSpeechTicks = d.sno_MaxSpeechTicks;
    o.no_SpeechPauseTicks = d.sno_SpeechPauseTicks;
    o.no_QuarantineTicks = d.sno_QuarantineTicks;
    o.no_NetManagerMode = d.sno_ManagerMode;
    o.no_OutputBufferLimit = d.sno_OutputBufferLimit;
    o.no_OutputBufferFactor = d.sno_OutputBufferFactor;
    o.no_LogClientLevel = d.sno_LogClientLevel;
    o.no_ShortFrames = d.sno_ShortFrames;
    o.no_SpeechLimit = d.sno_SpeechLimit;
    o.no_SessionMaxTime = d.sno_SessionMaxTime;
    o.no_LogAdmin = d.sno_LogAdmin;
    o.no_TempMuteBlock = d.sno_TempMuteBlock;
    o.no_LevelMuteBlock = d.sno_LevelMuteBlock;
    o.no_ExactMuteBlock = d.sno_ExactMuteBlock;
    o.no_UniqCallsign = d.sno_UniqCallsign;
    return o;
}

// Searches kOptionKeys linearly with the upper-cased key. An unknown key is ignored without an
// error; a known key runs exactly one handler.
void ApplyNetworkOption(TPLXSVCNetworkOptions& options, std::string_view key,
                        std::string_view value, const TPLXServiceNetOptions& defaults,
                        const TPLXCharsetCodeList& charsets) {
    const std::string upper = UpperAscii(key);
    for (const TOptionKey& k : kOptionKeys) {
        if (k.Key != upper)
            continue;
        TOptionTarget target{options, defaults, charsets};
        k.Handler(target, value);
        return;
    }
}

// Items split on ';' and are trimmed, and empty items are skipped. Only the first '=' splits key
// from value, so a value can hold '=' but not ';'. An item with no '=' gets an empty value:
// "ManagerMode" alone resets the mode to the server's.
void ApplyNetworkOptionsText(TPLXSVCNetworkOptions& options, std::string_view text,
                             const TPLXServiceNetOptions& defaults,
                             const TPLXCharsetCodeList& charsets) {
    while (!text.empty()) {
        const std::size_t semi = text.find(';');
        const std::string_view item = TrimBytes(text.substr(0, semi));
        // When no ';' remains, the rest is removed whole, so this item is the last one.
        text.remove_prefix(semi == std::string_view::npos ? text.size() : semi + 1);
        if (item.empty())
            continue;
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            ApplyNetworkOption(options, item, {}, defaults, charsets);
            continue;
        }
        ApplyNetworkOption(options, TrimBytes(item.substr(0, eq)), TrimBytes(item.substr(eq + 1)),
                           defaults, charsets);
    }
}

// Writes only what differs from the defaults, in this fixed order and in the "Key=Value; " form
// that ApplyNetworkOptionsText reads back. The charset is compared case-insensitively with
// servCharsetName, not with the defaults, and MaxSpeechTime is written in seconds.
std::string NetworkOptionsText(const TPLXSVCNetworkOptions& o, const TPLXServiceNetOptions& d,
                               std::string_view servCharsetName) {
    TOptionsTextBuilder b;
    if (o.no_NetManagerModeSpecific && o.no_NetManagerMode != d.sno_ManagerMode)
        b.Add("ManagerMode", SystemManagerModeName(o.no_NetManagerMode));
    b.AddNumberIfDiffers("ManagersMask", o.no_ManagersMask, kPLXAllManagersMask);
    if (!o.no_NetOwnersEMails.empty())
        b.Add("OwnerEMail", JoinEMails(o.no_NetOwnersEMails));
    b.AddNumberIfDiffers("MaxClients", o.no_NetMaxClients, 65533);
    if (o.no_MaxSpeechTicks != d.sno_MaxSpeechTicks)
        b.AddNumber("MaxSpeechTime", o.no_MaxSpeechTicks / 1000);
    b.AddNumberIfDiffers("SpeechPause", o.no_SpeechPauseTicks, d.sno_SpeechPauseTicks);
    b.AddNumberIfDiffers("QuarantineTime", o.no_QuarantineTicks, d.sno_QuarantineTicks);
    b.AddYesNoIfDiffers("ShortFrames", o.no_ShortFrames, d.sno_ShortFrames);
    b.AddNumberIfDiffers("OutputBufferLimit", o.no_OutputBufferLimit, d.sno_OutputBufferLimit);
    b.AddNumberIfDiffers("OutputBufferFactor", o.no_OutputBufferFactor, d.sno_OutputBufferFactor);
    b.AddNumberIfDiffers("LogClientLevel", o.no_LogClientLevel, d.sno_LogClientLevel);
    // fsaim_Original writes nothing, matching the reset OptAccessInfoMode applies to any other
    // value.
    if (o.no_AccessInfoMode == fsaim_Always)
        b.Add("AccessInfoMode", "ALWAYS");
    else if (o.no_AccessInfoMode == fsaim_Never)
        b.Add("AccessInfoMode", "NEVER");
    b.AddYesNoIfDiffers("SpeechLimit", o.no_SpeechLimit, d.sno_SpeechLimit);
    b.AddNumberIfDiffers("ClientSessionMaxTime", o.no_SessionMaxTime, d.sno_SessionMaxTime);
    if (o.no_Hidden)
        b.AddYesNo("Hidden", true);
    b.AddYesNoIfDiffers("LogAdmin", o.no_LogAdmin, d.sno_LogAdmin);
    b.AddYesNoIfDiffers("TempMuteBlock", o.no_TempMuteBlock, d.sno_TempMuteBlock);
    b.AddYesNoIfDiffers("LevelMuteBlock", o.no_LevelMuteBlock, d.sno_LevelMuteBlock);
    b.AddYesNoIfDiffers("ExactMuteBlock", o.no_ExactMuteBlock, d.sno_ExactMuteBlock);
    b.AddYesNoIfDiffers("UniqCallsign", o.no_UniqCallsign, d.sno_UniqCallsign);
    if (!SameAscii(o.no_NetCharsetNameUTF8, servCharsetName))
        b.Add("CharsetName", o.no_NetCharsetNameUTF8);
    RenderParrotOptions(b, o.no_Parrot);
    return b.Take();
}

const std::string_view kPLXNoActiveManagersWarning =
    "WARNING: no active managers for the net(room); switching net(room) manager mode to "
    "STANDALONE";

// The mask is online & configured & all managers, and the count is its set bits: online 0b0110
// with configured 0b0011 gives mask 0b0010 and count 1. An empty mask forces any mode but
// stand-alone to stand-alone and marks the switch.
TPLXEffectiveManagers ComputeEffectiveManagers(std::int32_t onlineMask,
                                               const TPLXSVCNetworkOptions& options) {
    TPLXEffectiveManagers em;
    em.em_Mask = onlineMask & options.no_ManagersMask & kPLXAllManagersMask;
    em.em_Count = std::popcount(static_cast<std::uint32_t>(em.em_Mask));
    em.em_Mode = options.no_NetManagerMode;
    if (em.em_Mask == 0 && options.no_NetManagerMode != smm_Standalone) {
        em.em_Mode = smm_Standalone;
        em.em_SwitchedToStandalone = true;
    }
    return em;
}

} // namespace plx
