// Process-wide counters of the status endpoint: what the daemon did since it
// started (connections, logins, disconnections, relayed frames, bytes, output
// drops, list bytes, timer pass duration).
//
// Thread contract: every counter is a relaxed atomic. Any thread adds to them
// through the PLXCount* functions (one atomic add, never a lock, so the hooks
// cost the talk floor nothing worth measuring); the HTTP thread reads them.
// The counters are not reset while the process lives.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "protocol/server_enums.h"

namespace plx {

struct TPLXStatusCounters {
    using TCounter = std::atomic<std::uint64_t>;

    TCounter ConnectionsAccepted{0};
    TCounter LoginsAccepted{0};
    // Refused logins by the disconnect cause the refusal set.
    std::array<TCounter, kPLXDisconnectCauseCount> LoginsRefused{};
    // Ended client connections by cause, refused connections included.
    std::array<TCounter, kPLXDisconnectCauseCount> Disconnections{};
    TCounter FramesRelayed{0};
    TCounter BytesIn{0};
    TCounter BytesOut{0};
    // Listeners dropped because their output backlog passed the limit.
    TCounter OutputDrops{0};
    // Deferred command-channel answers whose session had ended.
    TCounter CommandAnswersDropped{0};
    // Client-list bytes handed to members (each receiver counted).
    TCounter ListBytesSent{0};
    // Timer passes: how many, their total and longest duration.
    TCounter TimerPasses{0};
    TCounter TimerPassMicrosTotal{0};
    TCounter TimerPassMicrosMax{0};
    TCounter TimerPassMicrosLast{0};
};

// The one instance of the process.
TPLXStatusCounters& PLXStatusCounters();

// --- hooks (any thread) -------------------------------------------------
void PLXCountConnectionAccepted();
void PLXCountLogin(bool aAccepted, TPLXSVCDisconnectCause aRefusalCause);
void PLXCountDisconnection(TPLXSVCDisconnectCause aCause);
void PLXCountFrameRelayed();
void PLXCountBytesIn(std::int64_t aBytes);
void PLXCountBytesOut(std::int64_t aBytes);
void PLXCountOutputDrop();
void PLXCountCommandAnswerDropped();
void PLXCountListBytes(std::uint64_t aBytes);
void PLXCountTimerPass(std::uint64_t aMicros);

} // namespace plx
