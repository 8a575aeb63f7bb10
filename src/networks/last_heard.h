// Last heard: the transmissions a network (and the server as a whole) heard
// most recently: who spoke, on which network, when, for how long, with how
// many frames, and whether the transmission ended normally or was cut off.
//
// TPLXLastHeard is a bounded ring of finished transmissions, newest first
// when read. TPLXTransmissionLog is one network's record: the transmission on
// air, its own ring, and the number of transmissions that ended, by how they
// ended.
//
// Thread contract: a network's log is owned by its talk floor, the
// server-wide ring by the service. Both are used only by the holder of the
// service's pass lock: the timer thread, or a worker that relays a frame at
// once and stands in for it (a frame past the speech limit ends its
// transmission there). The status feed copies them into the snapshot on the
// timer thread; nothing else reads them. No lock of their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "protocol/server_enums.h"

namespace plx {

// How a transmission ended. Everything but Released is a cut-off.
enum class TPLXTxEnd : std::uint8_t {
    Released,     // the speaker released the floor
    SpeechLimit,  // the speech-time limit took the floor
    Muted,        // a mute took the floor
    TalkRight,    // the speaker lost its right to talk (talk-only-marked)
    Disconnected, // the speaker's connection ended while it held the floor
    Moved,        // the speaker was moved to another network
};
inline constexpr std::size_t kPLXTxEndCount = 6;

// "released", "speech_limit", "muted", "talk_right", "disconnected", "moved".
std::string_view PLXTxEndName(TPLXTxEnd aEnd);
inline bool PLXTxEndIsCutOff(TPLXTxEnd aEnd) {
    return aEnd != TPLXTxEnd::Released;
}

// Ring sizes: the defaults, and the most the configuration may ask for.
inline constexpr std::size_t kPLXLastHeardServerDefault = 20;
inline constexpr std::size_t kPLXLastHeardNetworkDefault = 10;
inline constexpr std::size_t kPLXLastHeardMax = 1000;

// One transmission.
struct TPLXHeardEntry {
    std::string Callsign; // UTF-8
    std::string ClientId;
    std::string Network; // UTF-8
    // Wall clock at the grant of the floor.
    std::int64_t StartUnixMs = 0;
    // Ticks from the grant to the end.
    TTick32 DurationMs = 0;
    // Sound frames accepted from the speaker (long and short alike).
    std::uint32_t Frames = 0;
    TPLXTxEnd End = TPLXTxEnd::Released;
    // With End Disconnected: the cause of the disconnection (0: none known).
    TPLXSVCDisconnectCause Cause = fsdc_DisconnectWithoutAuth;
    // The network's parrot played it back.
    bool Parrot = false;
};

// A bounded ring of finished transmissions. Capacity 0 keeps nothing.
class TPLXLastHeard {
public:
    explicit TPLXLastHeard(std::size_t aCapacity = 0);

    // Keeps the newest entries that fit; capped at kPLXLastHeardMax.
    void SetCapacity(std::size_t aCapacity);
    // Adds the newest entry; the oldest goes when the ring is full.
    void Add(TPLXHeardEntry aEntry);

    std::size_t Capacity() const { return f_Capacity; }
    std::size_t Size() const { return f_Entries.size(); }
    // Transmissions ever added, those dropped since included.
    std::uint64_t Added() const { return f_Added; }
    // The entries, newest first.
    std::vector<TPLXHeardEntry> NewestFirst() const;

private:
    std::size_t f_Capacity = 0;
    // Oldest first once full: f_Oldest is the slot the next Add overwrites.
    std::vector<TPLXHeardEntry> f_Entries;
    std::size_t f_Oldest = 0;
    std::uint64_t f_Added = 0;
};

// One network's transmissions: the one on air, the last ones heard, and how
// many ended in each way.
class TPLXTransmissionLog {
public:
    explicit TPLXTransmissionLog(std::size_t aCapacity = kPLXLastHeardNetworkDefault);

    void SetCapacity(std::size_t aCapacity) { f_LastHeard.SetCapacity(aCapacity); }

    // The floor was granted at aTick (aUnixMs on the wall clock). A
    // transmission still on air is forgotten (the floor never grants twice).
    void Begin(std::string aCallsign, std::string aClientId, std::string aNetwork, bool aParrot,
               TTick32 aTick, std::int64_t aUnixMs);
    // A sound frame of the transmission on air was accepted.
    void Frame();
    // The floor was released at aTick: the transmission goes into the ring
    // and the counts. Null when nothing was on air; otherwise the entry as
    // kept, valid until the next change of the log.
    const TPLXHeardEntry* End(TPLXTxEnd aEnd, TPLXSVCDisconnectCause aCause, TTick32 aTick);

    bool OnAir() const { return f_OnAir; }
    // The transmission on air (meaningful while OnAir()).
    const TPLXHeardEntry& Current() const { return f_Current; }
    const TPLXLastHeard& LastHeard() const { return f_LastHeard; }
    // Transmissions that ended in that way; all of them; their airtime.
    std::uint64_t Ended(TPLXTxEnd aEnd) const;
    std::uint64_t EndedTotal() const;
    std::uint64_t AirtimeMs() const { return f_AirtimeMs; }

private:
    TPLXHeardEntry f_Current;
    TTick32 f_StartTick = 0;
    bool f_OnAir = false;
    TPLXLastHeard f_LastHeard;
    TPLXHeardEntry f_LastEnded;
    std::array<std::uint64_t, kPLXTxEndCount> f_Ended{};
    std::uint64_t f_AirtimeMs = 0;
};

} // namespace plx
