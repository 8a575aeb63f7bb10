// The ring of transmissions last heard and a network's transmission log (see
// last_heard.h).
#include "networks/last_heard.h"

#include <algorithm>
#include <utility>

namespace plx {

// Maps each ending to the lower-case name listed in the header. A value outside the enumeration
// falls through the switch and is also named "released".
std::string_view PLXTxEndName(TPLXTxEnd aEnd) {
    switch (aEnd) {
    case TPLXTxEnd::Released:
        return "released";
    case TPLXTxEnd::SpeechLimit:
        return "speech_limit";
    case TPLXTxEnd::Muted:
        return "muted";
    case TPLXTxEnd::TalkRight:
        return "talk_right";
    case TPLXTxEnd::Disconnected:
        return "disconnected";
    case TPLXTxEnd::Moved:
        return "moved";
    }
    return "released";
}

// --- ring --------------------------------------------------------------------

TPLXLastHeard::TPLXLastHeard(std::size_t aCapacity) {
    SetCapacity(aCapacity);
}

void TPLXLastHeard::SetCapacity(std::size_t aCapacity) {
    // The ring is rebuilt in plain oldest-first order with f_Oldest 0, which suits both a ring
    // still filling and a full one. Example: a ring of 5 holding A to E (E newest) cut to 3 keeps
    // C, D, E in that order, and the next Add overwrites C. A capacity of 0 empties it.
    const std::size_t capacity = std::min(aCapacity, kPLXLastHeardMax);
    std::vector<TPLXHeardEntry> newest = NewestFirst();
    if (newest.size() > capacity)
        newest.resize(capacity);
    std::reverse(newest.begin(), newest.end());
    f_Entries = std::move(newest);
    f_Entries.reserve(capacity);
    f_Oldest = 0;
    f_Capacity = capacity;
}

void TPLXLastHeard::Add(TPLXHeardEntry aEntry) {
    // The count grows even when capacity 0 keeps nothing, so Added() counts every transmission
    // offered.
    ++f_Added;
    if (f_Capacity == 0)
        return;
    if (f_Entries.size() < f_Capacity) {
        f_Entries.push_back(std::move(aEntry));
        return;
    }
    // The ring is full, so the oldest slot is overwritten and the mark moves on. Example: capacity
    // 3 holding A, B, C with f_Oldest 0 becomes D, B, C with f_Oldest 1.
    f_Entries[f_Oldest] = std::move(aEntry);
    f_Oldest = (f_Oldest + 1) % f_Capacity;
}

std::vector<TPLXHeardEntry> TPLXLastHeard::NewestFirst() const {
    std::vector<TPLXHeardEntry> out;
    out.reserve(f_Entries.size());
    // The newest is just before f_Oldest (the last one while filling up).
    for (std::size_t i = 0; i < f_Entries.size(); ++i) {
        // Walks backwards from the slot before f_Oldest and wraps at the end. With D, B, C and
        // f_Oldest 1: i=0 reads slot 0 (D), i=1 reads slot 2 (C), i=2 reads slot 1 (B).
        const std::size_t back = (f_Oldest + f_Entries.size() - 1 - i) % f_Entries.size();
        out.push_back(f_Entries[back]);
    }
    return out;
}

// --- a network's log ---------------------------------------------------------

TPLXTransmissionLog::TPLXTransmissionLog(std::size_t aCapacity) : f_LastHeard(aCapacity) {}

void TPLXTransmissionLog::Begin(std::string aCallsign, std::string aClientId, std::string aNetwork,
                                bool aParrot, TTick32 aTick, std::int64_t aUnixMs) {
    // Starting from an empty entry keeps frames, duration and ending from an earlier transmission
    // from carrying over.
    f_Current = TPLXHeardEntry{};
    f_Current.Callsign = std::move(aCallsign);
    f_Current.ClientId = std::move(aClientId);
    f_Current.Network = std::move(aNetwork);
    f_Current.StartUnixMs = aUnixMs;
    f_Current.Parrot = aParrot;
    f_StartTick = aTick;
    f_OnAir = true;
}

void TPLXTransmissionLog::Frame() {
    // Frames that arrive while nothing is on air are not counted.
    if (f_OnAir)
        ++f_Current.Frames;
}

const TPLXHeardEntry* TPLXTransmissionLog::End(TPLXTxEnd aEnd, TPLXSVCDisconnectCause aCause,
                                               TTick32 aTick) {
    // A second End, or an End without Begin, returns null and changes nothing, so counts and
    // airtime grow once per transmission.
    if (!f_OnAir)
        return nullptr;
    f_OnAir = false;
    f_Current.DurationMs = TickElapsed(aTick, f_StartTick);
    f_Current.End = aEnd;
    // A cause is kept only for Disconnected. Every other ending stores the same default cause the
    // entry starts with.
    f_Current.Cause = aEnd == TPLXTxEnd::Disconnected ? aCause : fsdc_DisconnectWithoutAuth;
    ++f_Ended[static_cast<std::size_t>(aEnd)];
    f_AirtimeMs += f_Current.DurationMs;
    // The finished entry is parked in f_LastEnded so the returned pointer outlives the reset of
    // f_Current. The ring receives a copy.
    f_LastEnded = std::move(f_Current);
    f_Current = TPLXHeardEntry{};
    f_LastHeard.Add(f_LastEnded);
    return &f_LastEnded;
}

std::uint64_t TPLXTransmissionLog::Ended(TPLXTxEnd aEnd) const {
    return f_Ended[static_cast<std::size_t>(aEnd)];
}

std::uint64_t TPLXTransmissionLog::EndedTotal() const {
    std::uint64_t total = 0;
    for (const std::uint64_t n : f_Ended)
        total += n;
    return total;
}

} // namespace plx
