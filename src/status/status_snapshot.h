// The status snapshot: an immutable picture of the server, its networks and
// their members, built on the timer thread and read by the HTTP thread.
//
// Thread contract: TPLXStatusBoard is shared (std::shared_ptr) by the
// service and the HTTP server. The timer thread alone builds snapshots
// (tmPass) and only while somebody asked for one recently, at most once per
// kPLXStatusMinPeriodMs; it swaps the new snapshot in atomically. The HTTP
// thread only notes its demand and takes the current pointer (Fresh), so it
// never reads protocol state and never waits on the timer thread: at worst
// it serves a snapshot a little older than asked. The swap takes a lock that
// is held for nothing but the pointer copy.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace plx {

class TPLXServNetwork;
class TPLXSVCContext;

inline constexpr std::int32_t kPLXStatusSchemaVersion = 2;
// Snapshots are built at most this often.
inline constexpr TTick32 kPLXStatusMinPeriodMs = 500;
// Snapshots stop being built this long after the last request.
inline constexpr TTick32 kPLXStatusDemandWindowMs = 10000;

struct TPLXStatusManager {
    std::int32_t Index = 0;
    bool Enabled = false;
    std::string Address;
    std::int32_t Port = 0;
    std::string State;
    // The configuration has the manager's section; without one the address
    // and port are placeholders and are not shown.
    bool Configured = true;
};

// A finished transmission.
struct TPLXStatusHeard {
    std::string Callsign;
    std::string Id;
    std::string Network;
    std::int64_t StartUnixMs = 0;
    std::int64_t DurationMs = 0;
    std::uint32_t Frames = 0;
    // How it ended: "released", or the cut-off ("speech_limit", "muted",
    // "talk_right", "disconnected", "moved").
    std::string End;
    bool CutOff = false;
    // With End "disconnected": the disconnect cause word, else empty.
    std::string Cause;
    // The network's parrot played it back.
    bool Parrot = false;
};

// How many transmissions a network had, and how they ended.
struct TPLXStatusTransmissions {
    std::uint64_t Total = 0;
    std::uint64_t CutOff = 0;
    std::uint64_t AirtimeMs = 0;
    // (end, count) for every way a transmission can end, in a fixed order.
    std::vector<std::pair<std::string, std::uint64_t>> ByEnd;
};

// What does not change while the service runs.
struct TPLXStatusServerInfo {
    std::string Version;
    std::string ConfigFile;
    std::int64_t StartUnixMs = 0;
    bool ShowAddresses = false;
    std::vector<TPLXStatusManager> Managers;
};

// What the timer thread adds to each snapshot besides the networks.
struct TPLXStatusLive {
    std::uint32_t UptimeSeconds = 0;
    std::int32_t Connections = 0;
    // Bit i set: the link to manager i is logged in and usable.
    std::uint32_t ManagersOnlineMask = 0;
    // Configured listening addresses that are not open now.
    std::int32_t ListenersDown = 0;
    // Connections refused since the start for want of descriptors or memory.
    std::uint64_t ConnectionsRefusedExhausted = 0;
    // Listening in the browser: offered at all, listeners now and at most.
    bool ListenEnabled = false;
    std::int32_t Listeners = 0;
    std::int32_t MaxListeners = 0;
};

struct TPLXStatusMember {
    std::string Callsign;
    std::string Id;
    std::string ClientType;
    std::string Status;
    std::string Place;
    std::string Description;
    std::string Address; // empty unless addresses are shown
    std::int64_t ConnectedSinceUnixMs = 0;
    bool Speaking = false;
    bool Muted = false;
    // The network's parrot, not a person.
    bool Parrot = false;
};

struct TPLXStatusNetwork {
    std::string Name;
    std::string Mode;
    std::int32_t Visible = 0;
    std::int32_t Pending = 0;
    bool Parrot = false;
    bool SpeechPause = false;
    // Empty when nobody holds the floor.
    std::string SpeakerCallsign;
    std::string SpeakerId;
    std::int64_t SpeakingSinceUnixMs = 0;
    // Frames of the transmission on air so far.
    std::uint32_t SpeakerFrames = 0;
    std::int32_t MaxClients = 0;
    std::int64_t MaxSpeechMs = 0;
    std::int64_t SpeechPauseMs = 0;
    std::int32_t SessionMaxSeconds = 0;
    // The network's moderation lists: entries now held (expired temporary
    // mutes and blocks are gone at the pass that removes them).
    std::int32_t Mutes = 0;
    std::int32_t Blocks = 0;
    std::int32_t Admins = 0;
    std::int32_t AccessRecords = 0;
    std::vector<TPLXStatusMember> Members;
    TPLXStatusTransmissions Transmissions;
    // The network's own last-heard list, newest first.
    std::vector<TPLXStatusHeard> LastHeard;
    // The network may be heard from the page, and is heard by so many now.
    bool Listenable = false;
    std::int32_t Listeners = 0;
};

struct TPLXStatusSnapshot {
    TPLXStatusServerInfo Server;
    TPLXStatusLive Live;
    std::int64_t BuiltUnixMs = 0;
    TTick32 BuiltTick = 0;
    std::vector<TPLXStatusNetwork> Networks;
    // The server-wide last-heard list, newest first.
    std::vector<TPLXStatusHeard> LastHeard;
};

// Milliseconds since the Unix epoch on the wall clock, as snapshots carry it.
std::int64_t PLXStatusWallClockMs();

class TPLXStatusBoard {
public:
    explicit TPLXStatusBoard(TPLXStatusServerInfo aServer);

    // --- HTTP thread ----------------------------------------------------
    // Notes the demand and returns the current snapshot when it is at most
    // aMaxAgeMs old; otherwise waits up to aWaitMs (sleeping in short steps)
    // for the timer thread to publish a newer one and returns whatever is
    // current then (null when none was ever built).
    std::shared_ptr<const TPLXStatusSnapshot> Fresh(TTick32 aMaxAgeMs, TTick32 aWaitMs);
    // Any thread: the current snapshot without noting demand.
    std::shared_ptr<const TPLXStatusSnapshot> Latest() const;
    void NoteDemand();

    // --- timer thread ---------------------------------------------------
    // True when somebody asked within the demand window and the last
    // snapshot is at least kPLXStatusMinPeriodMs old.
    bool tmDue(TTick32 aNow) const;
    // True when somebody asked within the demand window.
    bool tmDemanded(TTick32 aNow) const;
    // When due, builds a snapshot with aBuild(wall clock in Unix ms) and
    // publishes it. The builder runs on the timer thread, which owns what
    // it reads.
    template <typename TBuild> void tmPass(TTick32 aNow, TBuild&& aBuild) {
        if (!tmDue(aNow))
            return;
        tmPublish(aBuild(PLXStatusWallClockMs()), aNow);
    }
    void tmPublish(std::shared_ptr<const TPLXStatusSnapshot> aSnapshot, TTick32 aNow);

    const TPLXStatusServerInfo& Server() const { return f_Server; }

private:
    const TPLXStatusServerInfo f_Server;
    std::atomic<TTick32> f_DemandTick{0};
    std::atomic<bool> f_Demanded{false};
    // The published snapshot. The lock guards only the copy or swap of this
    // pointer, never the building or the rendering of a snapshot, so neither
    // side can hold up the other. (The standard library's atomic shared_ptr
    // does the same with a lock bit that the thread sanitizer cannot see.)
    mutable std::mutex f_LatestLock;
    std::shared_ptr<const TPLXStatusSnapshot> f_Latest;
    // Timer thread only.
    TTick32 f_LastBuiltTick = 0;
    bool f_EverBuilt = false;
};

} // namespace plx
