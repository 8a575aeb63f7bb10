// Auto-reset event on a condition variable (steady clock for time-outs).
#include "platform/event.h"

#include <chrono>

namespace plx {

bool TPLXEvent::WaitFor(TTick32 aTimeoutMs) {
    std::unique_lock lock(f_Lock);
    const auto signalled = [this] { return f_Signalled; };
    if (aTimeoutMs == kTickInfinite) {
        f_Cond.wait(lock, signalled);
    } else if (!f_Cond.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), signalled)) {
        return false;
    }
    f_Signalled = false;
    return true;
}

void TPLXEvent::WakeUp() {
    {
        std::lock_guard lock(f_Lock);
        f_Signalled = true;
    }
    f_Cond.notify_one();
}

} // namespace plx
