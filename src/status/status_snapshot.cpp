// Building and publishing the status snapshot.
#include "status/status_snapshot.h"

#include <chrono>
#include <thread>
#include <utility>

namespace plx {

std::int64_t PLXStatusWallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// --- board -------------------------------------------------------------------

TPLXStatusBoard::TPLXStatusBoard(TPLXStatusServerInfo aServer) : f_Server(std::move(aServer)) {}

void TPLXStatusBoard::NoteDemand() {
    f_DemandTick.store(plxGetTick32(), std::memory_order_relaxed);
    f_Demanded.store(true, std::memory_order_release);
}

std::shared_ptr<const TPLXStatusSnapshot> TPLXStatusBoard::Fresh(TTick32 aMaxAgeMs,
                                                                 TTick32 aWaitMs) {
    NoteDemand();
    const TTick32 start = plxGetTick32();
    for (;;) {
        std::shared_ptr<const TPLXStatusSnapshot> snap = Latest();
        const TTick32 now = plxGetTick32();
        if (snap && TickElapsed(now, snap->BuiltTick) <= aMaxAgeMs)
            return snap;
        if (TickElapsed(now, start) >= aWaitMs)
            return snap;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool TPLXStatusBoard::tmDemanded(TTick32 aNow) const {
    if (!f_Demanded.load(std::memory_order_acquire))
        return false;
    // The HTTP thread may have noted its demand after this pass read its
    // tick: a demand "in the future" is a recent one.
    const auto age = static_cast<std::int32_t>(aNow - f_DemandTick.load(std::memory_order_relaxed));
    return age <= static_cast<std::int32_t>(kPLXStatusDemandWindowMs);
}

bool TPLXStatusBoard::tmDue(TTick32 aNow) const {
    if (!tmDemanded(aNow))
        return false;
    return !f_EverBuilt || TickElapsed(aNow, f_LastBuiltTick) >= kPLXStatusMinPeriodMs;
}

void TPLXStatusBoard::tmPublish(std::shared_ptr<const TPLXStatusSnapshot> aSnapshot, TTick32 aNow) {
    f_LastBuiltTick = aNow;
    f_EverBuilt = true;
    // The old snapshot, when no request holds it any more, is freed here
    // after the lock is released.
    std::shared_ptr<const TPLXStatusSnapshot> old;
    {
        std::lock_guard<std::mutex> lock(f_LatestLock);
        old = std::exchange(f_Latest, std::move(aSnapshot));
    }
}

std::shared_ptr<const TPLXStatusSnapshot> TPLXStatusBoard::Latest() const {
    std::lock_guard<std::mutex> lock(f_LatestLock);
    return f_Latest;
}

} // namespace plx
