// Interruptible sleep: a thread waits with a time-out, another wakes it.
//
// TPLXWaitable is what a sleeping thread depends on, so that tests can hand it
// a simulated sleep driven by a manual tick source. TPLXEvent is the real one,
// an auto-reset event: a wake-up that arrives while nobody waits is kept, and
// the next wait returns at once; several wake-ups before one wait count once.
//
// Thread contract: one thread waits; any thread may wake it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/clock.h"

namespace plx {

class TPLXWaitable {
public:
    virtual ~TPLXWaitable() = default;
    // Sleeps until woken or `aTimeoutMs` milliseconds have passed;
    // kTickInfinite waits without limit. True when woken.
    virtual bool WaitFor(TTick32 aTimeoutMs) = 0;
    // Ends the current or the next wait. Callable from any thread.
    virtual void WakeUp() = 0;
};

class TPLXEvent final : public TPLXWaitable {
public:
    bool WaitFor(TTick32 aTimeoutMs) override;
    void WakeUp() override;

private:
    std::mutex f_Lock;
    std::condition_variable f_Cond;
    bool f_Signalled = false;
};

} // namespace plx
