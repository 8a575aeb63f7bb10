// Value words and printed names of the configuration enumerations.
#include "protocol/config_enums.h"

#include <array>
#include <string>

#include "foundation/inifile_utf8.h"

namespace plx {

namespace {

// One accepted spelling of a configuration word, paired with its enum value.
struct TWord {
    std::string_view Word;
    int Value;
};

// Only ASCII a..z are raised; every other byte, including UTF-8 bytes, passes through unchanged,
// so matching ignores case for ASCII letters alone.
std::string UpperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Looks the trimmed, upper-cased text up in `words`; -1 when absent.
template <std::size_t N> int LookUpWord(std::string_view text, const std::array<TWord, N>& words) {
    // The text is trimmed and then upper-cased, so " socks5 " becomes "SOCKS5" and maps to
    // ppt_SOCKS5. The scan is linear and the first equal word wins.
    const std::string key = UpperAscii(TrimIniText(text));
    for (const TWord& w : words)
        if (w.Word == key)
            return w.Value;
    return -1;
}

// Each name array is indexed by enum value, so its order must follow the enum's values 0..3.
constexpr std::array<std::string_view, 4> kManagerModeNames = {"STANDALONE", "NOTIFY", "LIGHT",
                                                               "PLX"};
constexpr std::array<TWord, 8> kManagerModeWords = {{{"STANDALONE", smm_Standalone},
                                                     {"S", smm_Standalone},
                                                     {"NOTIFY", smm_Notify},
                                                     {"N", smm_Notify},
                                                     {"LIGHT", smm_Light},
                                                     {"L", smm_Light},
                                                     {"PLX", smm_PLX},
                                                     {"P", smm_PLX}}};

constexpr std::array<std::string_view, 3> kIPVersionNames = {"46", "4", "6"};
// "64" parses to ipver_46, but IPVersionName always prints "46", so a value that is read and
// written back changes from "64" to "46".
constexpr std::array<TWord, 4> kIPVersionWords = {
    {{"46", ipver_46}, {"64", ipver_46}, {"4", ipver_4}, {"6", ipver_6}}};

constexpr std::array<std::string_view, 5> kProxyTypeNames = {"NONE", "SYSTEM", "HTTP", "SOCKS4",
                                                             "SOCKS5"};
// A bare "S" means ppt_System; the SOCKS types are reached only through "SOCKS4", "SOCKS5", "S4"
// or "S5".
constexpr std::array<TWord, 17> kProxyTypeWords = {{{"N", ppt_None},
                                                    {"NO", ppt_None},
                                                    {"NOT", ppt_None},
                                                    {"NON", ppt_None},
                                                    {"NONE", ppt_None},
                                                    {"S", ppt_System},
                                                    {"SY", ppt_System},
                                                    {"SYS", ppt_System},
                                                    {"SYST", ppt_System},
                                                    {"SYSTEM", ppt_System},
                                                    {"H", ppt_HTTP},
                                                    {"HT", ppt_HTTP},
                                                    {"HTTP", ppt_HTTP},
                                                    {"SOCKS4", ppt_SOCKS4},
                                                    {"S4", ppt_SOCKS4},
                                                    {"SOCKS5", ppt_SOCKS5},
                                                    {"S5", ppt_SOCKS5}}};

template <std::size_t N>
std::string_view NameOf(const std::array<std::string_view, N>& names, int v) {
    // A value outside the table yields an empty view rather than an exception.
    return (v >= 0 && static_cast<std::size_t>(v) < N) ? names[static_cast<std::size_t>(v)] : "";
}

} // namespace

std::string_view SystemManagerModeName(TPLXSystemManagerMode mode) {
    return NameOf(kManagerModeNames, mode);
}

bool TryParseSystemManagerMode(std::string_view text, TPLXSystemManagerMode& mode) {
    std::int32_t number;
    // The number path comes first, and a number out of range is refused without trying the words.
    // So "2" gives smm_Light, while "7" returns false and leaves mode unchanged.
    if (TryParseInt32(TrimIniText(text), number)) {
        if (number < smm_Standalone || number > smm_PLX)
            return false;
        mode = static_cast<TPLXSystemManagerMode>(number);
        return true;
    }
    // The raw text is passed on because LookUpWord does its own trimming and upper-casing.
    const int v = LookUpWord(text, kManagerModeWords);
    if (v < 0)
        return false;
    mode = static_cast<TPLXSystemManagerMode>(v);
    return true;
}

std::string_view IPVersionName(TSynapseListenerIPVersions ver) {
    return NameOf(kIPVersionNames, ver);
}

bool TryParseIPVersion(std::string_view text, TSynapseListenerIPVersions& ver) {
    // The IP version has no separate number path; "4" and "6" are matched as words of the table.
    const int v = LookUpWord(text, kIPVersionWords);
    if (v < 0)
        return false;
    ver = static_cast<TSynapseListenerIPVersions>(v);
    return true;
}

std::string_view ProxyTypeName(TPLXProxyType type) {
    return NameOf(kProxyTypeNames, type);
}

bool TryParseProxyType(std::string_view text, TPLXProxyType& type) {
    // On failure, type keeps whatever value the caller gave it.
    const int v = LookUpWord(text, kProxyTypeWords);
    if (v < 0)
        return false;
    type = static_cast<TPLXProxyType>(v);
    return true;
}

} // namespace plx
