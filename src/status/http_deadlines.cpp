// The whole-request deadlines of the HTTP server's connections.
#include "status/http_deadlines.h"

namespace plx {

// A later connection at a reused key overwrites any leftover entry, which starts neither exempt
// nor cut.
void TPLXHttpDeadlines::Opened(std::uintptr_t aKey, TSocketHandle aSocket, TTick32 aNow) {
    f_Connections[aKey] = TEntry{aSocket, aNow, false, false};
}

void TPLXHttpDeadlines::Answered(std::uintptr_t aKey, TTick32 aNow) {
    const auto it = f_Connections.find(aKey);
    if (it == f_Connections.end())
        return;
    it->second.Started = aNow;
    it->second.Exempt = false;
}

void TPLXHttpDeadlines::Exempt(std::uintptr_t aKey, bool aExempt, TTick32 aNow) {
    const auto it = f_Connections.find(aKey);
    if (it == f_Connections.end())
        return;
    // Only a true end of exemption restarts the clock; calling with false on a connection that was
    // never exempt keeps its Started, so that call cannot extend a running request.
    if (it->second.Exempt && !aExempt)
        it->second.Started = aNow;
    it->second.Exempt = aExempt;
}

void TPLXHttpDeadlines::Closed(std::uintptr_t aKey) {
    f_Connections.erase(aKey);
}

std::vector<TSocketHandle> TPLXHttpDeadlines::Expired(TTick32 aNow) {
    std::vector<TSocketHandle> expired;
    for (auto& [key, entry] : f_Connections) {
        if (entry.Exempt || entry.Cut || TickElapsed(aNow, entry.Started) < f_RequestLimitMs)
            continue;
        // Cut makes each socket come back only once, though its entry stays until Closed.
        entry.Cut = true;
        expired.push_back(entry.Socket);
    }
    return expired;
}

} // namespace plx
