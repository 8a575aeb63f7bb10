// Lookups over the shared service enumerations: disconnect records and the
// words of client types, privileges, visible statuses and access-info modes.
#include "protocol/server_enums.h"

#include <cstddef>

namespace plx {

namespace {

// The word at the enumeration's ordinal, or empty outside the table.
template <std::size_t N>
std::string_view WordAt(const std::array<std::string_view, N>& aWords, unsigned aOrdinal) {
    // Out-of-range ordinals give an empty view rather than reading past the array.
    return aOrdinal < N ? aWords[aOrdinal] : std::string_view{};
}

// Only `a` is folded to upper case, so `b` must already be upper case, as every table word is. For
// example, "gw" matches "GW", but "GW" would not match "gw".
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != b[i])
            return false;
    }
    return true;
}

struct TClientTypeWord {
    std::string_view word; // upper case
    TPLXClientType type;
};

// Aliases map several words to one type. The search returns the first match, and the words are
// distinct, so the order does not matter.
constexpr std::array<TClientTypeWord, 11> kClientTypeWords{{
    {"CROSSLINK", clt_CROSSLINK},
    {"CROSS", clt_CROSSLINK},
    {"CL", clt_CROSSLINK},
    {"C", clt_CROSSLINK},
    {"GATEWAY", clt_GATEWAY},
    {"GATE", clt_GATEWAY},
    {"GW", clt_GATEWAY},
    {"G", clt_GATEWAY},
    {"PC", clt_PC},
    {"PCONLY", clt_PC},
    {"P", clt_PC},
}};

} // namespace

const TPLXSVCDisconnectRec& PLXDisconnectRec(TPLXSVCDisconnectCause aCause) {
    // The enum converts to its ordinal. Anything at or past the table's size falls back to the
    // internal-error record.
    const unsigned ordinal = aCause;
    if (ordinal >= DisconnectRec.size())
        return DisconnectRec[fsdc_ServInternalError];
    return DisconnectRec[ordinal];
}

std::string_view PLXDisconnectCauseName(TPLXSVCDisconnectCause aCause) {
    return PLXDisconnectRec(aCause).N;
}

std::int32_t PLXDisconnectCauseLogLevel(TPLXSVCDisconnectCause aCause) {
    return PLXDisconnectRec(aCause).L;
}

bool PLXDisconnectCauseIsLogged(TPLXSVCDisconnectCause aCause, std::int32_t aLogClientLevel) {
    // Example: DISCONNECT_TIMEOUT has L=3, so it is logged when aLogClientLevel is 3 or more and
    // skipped at 2.
    return PLXDisconnectRec(aCause).L <= aLogClientLevel;
}

std::string_view PLXClientTypeName(TPLXClientType aType) {
    // Indexed by enum ordinal, so the word order must follow the enumeration's order.
    static constexpr std::array<std::string_view, 3> kWords{"CROSSLINK", "GATEWAY", "PC"};
    return WordAt(kWords, aType);
}

std::string_view PLXClientTypeShortName(TPLXClientType aType) {
    static constexpr std::array<std::string_view, 3> kWords{"CL", "GW", "PC"};
    return WordAt(kWords, aType);
}

std::optional<TPLXClientType> PLXClientTypeCfg_ConvertRecord(std::string_view aWord) {
    // Linear, case-insensitive search over the alias table. For example, "Gate" folds to "GATE"
    // and gives clt_GATEWAY, while an unknown word falls through to nullopt.
    for (const TClientTypeWord& w : kClientTypeWords) {
        if (EqualsNoCase(aWord, w.word))
            return w.type;
    }
    return std::nullopt;
}

std::string_view PLXClientPrivilegeName(TPLXClientPrivilege aPrivilege) {
    static constexpr std::array<std::string_view, 4> kWords{"USER", "ADMIN", "NETOWNER",
                                                            "SERVOWNER"};
    return WordAt(kWords, aPrivilege);
}

std::string_view PLXVisibleStatusName(TPLXVisibleStatus aStatus) {
    static constexpr std::array<std::string_view, 3> kWords{"AVAILABLE", "NOTAVAILABLE", "ABSENT"};
    return WordAt(kWords, aStatus);
}

std::string_view PLXVisibleStatusShortName(TPLXVisibleStatus aStatus) {
    static constexpr std::array<std::string_view, 3> kWords{"AV", "NA", "AB"};
    return WordAt(kWords, aStatus);
}

std::string_view PLXAccessInfoModeName(TPLXSVCAccessInfoMode aMode) {
    static constexpr std::array<std::string_view, 3> kWords{"ORIGINAL", "ALWAYS", "NEVER"};
    return WordAt(kWords, aMode);
}

std::string_view PLXClientErrorWord(TClientErrorType aError) {
    // The first two entries are empty because cet_NONE and cet_OK carry no refusal word. Ordinals
    // 2 to 5 give the words.
    static constexpr std::array<std::string_view, 6> kWords{"",      "",      "ERROR",
                                                            "WRONG", "BLOCK", "DUPL"};
    return WordAt(kWords, aError);
}

} // namespace plx
