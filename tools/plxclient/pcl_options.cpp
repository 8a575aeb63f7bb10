// Command line of plxclient.
#include "pcl_options.h"

#include <functional>
#include <map>

namespace plx {

namespace {

// The longest test tone: ten minutes.
constexpr std::uint64_t kMaxToneSeconds = 600;

// The twelve-digit cap keeps the result below 10^12, so v * 10 can never overflow 64 bits;
// checking against aMax afterwards is then exact. Leading zeros are accepted, so "007" reads as 7.
// Examples: "65535" with aMax 65535 gives 65535, while "65536", "" and "+1" all return false and
// leave aOut untouched.
bool ParseUnsigned(const std::string& aText, std::uint64_t aMax, std::uint64_t& aOut) {
    if (aText.empty() || aText.size() > 12) {
        return false;
    }
    std::uint64_t v = 0;
    for (const char ch : aText) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (v > aMax) {
        return false;
    }
    aOut = v;
    return true;
}

// Control characters cannot travel in a command line of the protocol.
bool HasControl(const std::string& aText) {
    for (const char ch : aText) {
        if (static_cast<unsigned char>(ch) < 0x20) {
            return true;
        }
    }
    return false;
}

using TSetter = std::function<bool(TPLXClientOptions&, const std::string&)>;

// Makes a setter for one text field of the login. The value is stored before the check, but a
// rejected value still fails the whole parse with aError.
TSetter Text(std::string TPLXClientLogin::*aField) {
    return [aField](TPLXClientOptions& o, const std::string& v) {
        o.Login.*aField = v;
        return !HasControl(v);
    };
}

// Makes a setter that reads whole seconds and stores milliseconds into a plan field. For example,
// "10" becomes 10000; "1.5" and "-1" are rejected by ParseUnsigned.
TSetter Seconds(TTick32 TPLXClientPlan::*aField) {
    return [aField](TPLXClientOptions& o, const std::string& v) {
        std::uint64_t n = 0;
        if (!ParseUnsigned(v, 86400 * 365, n)) {
            return false;
        }
        o.Plan.*aField = static_cast<TTick32>(n * 1000);
        return true;
    };
}

// Options that take the next argument as their value. Each setter returns false for a bad value,
// and the parser then reports "bad value for" that option. The table is built on first use as a
// function-local static.
const std::map<std::string, TSetter>& ValueOptions() {
    static const std::map<std::string, TSetter> kOptions = {
        {"--email", Text(&TPLXClientLogin::EMail)},
        {"--password", Text(&TPLXClientLogin::Password)},
        {"--callsign", Text(&TPLXClientLogin::Callsign)},
        {"--band", Text(&TPLXClientLogin::BandChannel)},
        {"--city", Text(&TPLXClientLogin::City)},
        {"--country", Text(&TPLXClientLogin::Country)},
        {"--description", Text(&TPLXClientLogin::Description)},
        {"--network", Text(&TPLXClientLogin::Network)},
        {"--client-version",
         [](TPLXClientOptions& o, const std::string& v) {
             // The version is kept as the text given. n only serves to check that the text is a
             // decimal number of at most 32 bits.
             std::uint64_t n = 0;
             o.Login.ClientVersion = v;
             return ParseUnsigned(v, 0xFFFFFFFFu, n);
         }},
        {"--list",
         [](TPLXClientOptions& o, const std::string& v) {
             // Only these four lower-case words are accepted. Any other spelling, such as "Full",
             // returns false and leaves ListFormat as it was.
             static const std::map<std::string, TPLXProtoListFormat> kModes = {
                 {"full", fplf_PLX},
                 {"none", fplf_NOLIST},
                 {"count", fplf_COUNT},
                 {"diff", fplf_DIFF}};
             const auto it = kModes.find(v);
             if (it == kModes.end()) {
                 return false;
             }
             o.Login.ListFormat = it->second;
             return true;
         }},
        {"--ext-flags",
         [](TPLXClientOptions& o, const std::string& v) {
             // Accepts values up to 16 bits. For example, "65535" is taken and "65536" is refused.
             std::uint64_t n = 0;
             if (!ParseUnsigned(v, 0xFFFF, n)) {
                 return false;
             }
             o.Login.ExtraFlags = static_cast<std::uint32_t>(n);
             return true;
         }},
        {"--charset",
         [](TPLXClientOptions& o, const std::string& v) {
             o.Charset = v;
             return !v.empty();
         }},
        {"--say",
         [](TPLXClientOptions& o, const std::string& v) {
             // An empty recipient means the message goes to everybody. Messages keep the order of
             // their --say and --say-to options.
             o.Plan.Messages.push_back({"", v});
             return !v.empty() && !HasControl(v);
         }},
        {"--say-to",
         [](TPLXClientOptions& o, const std::string& v) {
             // The split is at the first colon, so the text may itself contain colons:
             // "ab12:hi:there" gives ID "ab12" and text "hi:there". ":x" and "ab12:" are refused
             // because the ID or the text would be empty.
             const std::size_t colon = v.find(':');
             if (colon == std::string::npos || colon == 0 || colon + 1 == v.size()) {
                 return false;
             }
             o.Plan.Messages.push_back({v.substr(0, colon), v.substr(colon + 1)});
             return !HasControl(v);
         }},
        {"--send-wav",
         [](TPLXClientOptions& o, const std::string& v) {
             o.SendWav = v;
             return !v.empty();
         }},
        {"--send-tone",
         [](TPLXClientOptions& o, const std::string& v) {
             std::uint64_t n = 0;
             // Zero is refused, so a given tone lasts 1 to kMaxToneSeconds seconds.
             // SendToneSeconds 0 keeps meaning that no tone was asked for.
             if (!ParseUnsigned(v, kMaxToneSeconds, n) || n == 0) {
                 return false;
             }
             o.SendToneSeconds = static_cast<std::uint32_t>(n);
             return true;
         }},
        {"--record",
         [](TPLXClientOptions& o, const std::string& v) {
             o.Plan.RecordPath = v;
             return !v.empty();
         }},
        {"--record-mode",
         [](TPLXClientOptions& o, const std::string& v) {
             // "transmission" selects one file per transmission and "session" selects one file.
             // Any other word fails, after the flag has already been set to false.
             o.Plan.RecordPerTransmission = v == "transmission";
             return v == "transmission" || v == "session";
         }},
        {"--wait-members",
         [](TPLXClientOptions& o, const std::string& v) {
             std::uint64_t n = 0;
             // The field is cleared first, so a bad value leaves 0 rather than a value from an
             // earlier --wait-members.
             o.Plan.WaitMembers = 0;
             if (!ParseUnsigned(v, 100000, n)) {
                 return false;
             }
             o.Plan.WaitMembers = static_cast<std::uint32_t>(n);
             return true;
         }},
        {"--exit-after-heard",
         [](TPLXClientOptions& o, const std::string& v) {
             std::uint64_t n = 0;
             if (!ParseUnsigned(v, 100000, n)) {
                 return false;
             }
             o.Plan.ExitAfterHeard = static_cast<std::uint32_t>(n);
             return true;
         }},
        {"--timeout",
         [](TPLXClientOptions& o, const std::string& v) {
             // This uses the same conversion as --duration but also refuses "0". --duration
             // accepts 0.
             return Seconds(&TPLXClientPlan::TimeoutMs)(o, v) && o.Plan.TimeoutMs > 0;
         }},
        {"--duration", Seconds(&TPLXClientPlan::DurationMs)},
    };
    return kOptions;
}

// Options without a value. They are looked up before the value options and only ever set a field
// to a fixed value, so repeating one has no further effect.
const std::map<std::string, std::function<void(TPLXClientOptions&)>>& FlagOptions() {
    static const std::map<std::string, std::function<void(TPLXClientOptions&)>> kFlags = {
        {"--json", [](TPLXClientOptions& o) { o.Json = true; }},
        {"--help", [](TPLXClientOptions& o) { o.Help = true; }},
        {"-h", [](TPLXClientOptions& o) { o.Help = true; }},
        {"--no-utf8", [](TPLXClientOptions& o) { o.Login.Utf8 = false; }},
        {"--sound-ack", [](TPLXClientOptions& o) { o.Login.SoundAck = true; }},
        {"--short-frames", [](TPLXClientOptions& o) { o.Login.ShortFrames = true; }},
        {"--speaker-info", [](TPLXClientOptions& o) { o.Login.SpeakerInfo = true; }},
        {"--cache-list", [](TPLXClientOptions& o) { o.Login.CacheList = true; }},
        {"--quit-after-send", [](TPLXClientOptions& o) { o.Plan.QuitAfterSend = true; }},
    };
    return kFlags;
}

bool CheckCombinations(const TPLXClientOptions& aOptions, std::string& aError) {
    // A file and a tone cannot both be transmitted. This check runs only after the required
    // options have passed.
    if (!aOptions.SendWav.empty() && aOptions.SendToneSeconds > 0) {
        aError = "--send-wav and --send-tone cannot be used together";
        return false;
    }
    return true;
}

bool CheckRequired(const TPLXClientOptions& aOptions, std::string& aError) {
    // These are checked in this order, and only the first missing one is reported. An empty
    // --password or --band is not an error.
    const std::pair<const char*, const std::string*> required[] = {
        {"--email", &aOptions.Login.EMail},
        {"--callsign", &aOptions.Login.Callsign},
        {"--city", &aOptions.Login.City},
    };
    for (const auto& [name, value] : required) {
        if (value->empty()) {
            aError = std::string("missing ") + name;
            return false;
        }
    }
    return true;
}

} // namespace

// Options and the two positional arguments may come in any order. For example, "h 8000 --json
// --email a --callsign b --city c" gives host "h" and port 8000.
bool PLXParseClientOptions(const std::vector<std::string>& aArgs, TPLXClientOptions& aOptions,
                           std::string& aError) {
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < aArgs.size(); ++i) {
        const std::string& arg = aArgs[i];
        // Flags are matched first. Whatever follows a value option is always consumed as its
        // value, even if it looks like an option: "--say --json" sends the text "--json".
        if (const auto f = FlagOptions().find(arg); f != FlagOptions().end()) {
            f->second(aOptions);
            continue;
        }
        if (const auto v = ValueOptions().find(arg); v != ValueOptions().end()) {
            if (i + 1 >= aArgs.size()) {
                aError = "option " + arg + " needs a value";
                return false;
            }
            if (!v->second(aOptions, aArgs[++i])) {
                aError = "bad value for " + arg + ": " + aArgs[i];
                return false;
            }
            continue;
        }
        // A lone "-" counts as positional. "-5" and unknown "--x" words are errors, so a negative
        // port cannot be given.
        if (arg.size() > 1 && arg[0] == '-') {
            aError = "unknown option " + arg;
            return false;
        }
        positional.push_back(arg);
    }
    // With --help the positional and required checks are skipped, so "plxclient --help" succeeds
    // with nothing else given.
    if (aOptions.Help) {
        return true;
    }
    if (positional.size() != 2) {
        aError = "expected HOST and PORT";
        return false;
    }
    std::uint64_t port = 0;
    // The port must be 1 to 65535. "0", "70000" and "80a" are all refused here.
    if (!ParseUnsigned(positional[1], 65535, port) || port == 0) {
        aError = "bad port: " + positional[1];
        return false;
    }
    aOptions.Host = positional[0];
    aOptions.Port = static_cast<int>(port);
    // && makes the order significant: a missing required option is reported before a conflicting
    // --send-wav and --send-tone.
    return CheckRequired(aOptions, aError) && CheckCombinations(aOptions, aError);
}

std::string PLXClientHelpText() {
    // Raw string literal: its indentation and line breaks are printed exactly as written.
    return R"(NAME
    plxclient - log in to a plxserver and watch or use a network

SYNOPSIS
    plxclient HOST PORT --email ADDR --callsign CALL --city CITY [OPTIONS]

DESCRIPTION
    Connects to the client port of a plxserver, logs in like a PC client and
    prints what happens: the handshake answer and its access level, the list
    of networks, the member list as it changes (joins, leaves, status
    changes), who is speaking, and text messages. It answers every keep-alive
    with "P" as deployed clients do. It can send text messages, transmit a
    WAV file or a test tone and record what it hears.

LOGIN OPTIONS
    --email ADDR          e-mail address (required)
    --password TEXT       password (default: empty)
    --callsign TEXT       callsign and operator name (required)
    --city TEXT           city and city part (required)
    --band TEXT           band and channel (default: "PC Only")
    --country TEXT        country (default: "Unknown", so that servers without
                          a default country take the login; --country ""
                          sends none and leaves it to the server's default)
    --description TEXT    description
    --network NAME        network to join (default: the server's default)
    --client-version N    client version sent as VX (default 2014004)
    --list MODE           member lists: full (default), diff, count, none
    --no-utf8             do not send the UTF-8 part; texts go in the charset
    --sound-ack           ask for sound acknowledgements (extended keep-alive)
    --short-frames        ask for short (40 ms) sound frames
    --speaker-info        ask for speaker information records
    --cache-list          ask for the client-information cache
    --ext-flags N         further extension flag bits, OR-ed in as given
    --charset NAME        the server's 8-bit charset (default WINDOWS-1252)

ACTIONS (in this order, once logged in)
    --wait-members N      first wait until the network has N members
    --say TEXT            send TEXT to everybody (repeatable)
    --say-to ID:TEXT      send TEXT to the client with that ID (repeatable)
    --send-wav FILE       ask for the talk floor and transmit FILE (any rate
                          and channel count; mixed to mono, resampled to
                          8 kHz, GSM coded, five 200 ms frames per second in
                          real time), then release the floor
    --send-tone SECONDS   the same with a generated test tone (440 Hz and
                          660 Hz alternating every half second) of SECONDS
                          (1..600) instead of a file
    --record FILE         record what is heard into FILE (8 kHz WAV)
    --record-mode MODE    session (default: one file) or transmission (one
                          file per transmission, FILE-001.wav, ...)

ENDING
    --quit-after-send     leave once the messages and the audio are sent
    --exit-after-heard N  leave after hearing N transmissions
    --duration SECONDS    leave after this long in the network
    --timeout SECONDS     limit for the answer, the talk floor, the member
                          wait and server silence (default 10)
    Ctrl-C releases the floor if held and leaves.

OUTPUT
    --json                one JSON object per line ({"event":...}) instead of
                          sentences
    --help, -h            this page

EXIT STATUS
    0   success          4   refused: WRONG     8   connection closed by the server
    1   bad command line 5   refused: BLOCK     9   unreadable data from the server
    2   cannot connect   6   refused: DUPL     10   WAV file unreadable/unwritable
    3   time-out         7   refused: ERROR
)";
}

} // namespace plx
