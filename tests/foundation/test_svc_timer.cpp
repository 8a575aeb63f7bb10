// Service timer: the 100 ms grid, wake-ups, overruns without catch-up,
// on/off requests, handler errors, the tick wrap, and the wake event.
//
// Most tests run the timer on a stepped sleep: each time the timer thread
// goes to sleep, the test sees the requested duration and decides what
// happens next (let that time pass on the manual clock, or wake the timer
// early). Time therefore moves only when the test says so.
#include "foundation/svc_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace plx {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

class TSteppedSleep final : public TPLXWaitable {
public:
    explicit TSteppedSleep(TManualTickSource& aClock) : f_Clock(aClock) {}

    bool WaitFor(TTick32 aTimeoutMs) override {
        std::unique_lock lock(f_Lock);
        if (f_Woken) {
            f_Woken = false;
            return true;
        }
        ++f_Entered;
        f_Waiting = true;
        f_Released = false;
        f_Requested = aTimeoutMs;
        f_Cond.notify_all();
        // Bounded so that a broken timer cannot hang the test run.
        f_Cond.wait_for(lock, kDeadline, [this] { return f_Woken || f_Released; });
        f_Waiting = false;
        const bool woken = f_Woken;
        f_Woken = false;
        return woken;
    }

    void WakeUp() override {
        std::lock_guard lock(f_Lock);
        f_Woken = true;
        f_Cond.notify_all();
    }

    // The duration of the next sleep the timer thread enters; none when it
    // does not go to sleep before the deadline.
    std::optional<TTick32> NextWait() {
        std::unique_lock lock(f_Lock);
        if (!f_Cond.wait_for(lock, kDeadline,
                             [this] { return f_Waiting && f_Entered > f_Consumed; })) {
            return std::nullopt;
        }
        f_Consumed = f_Entered;
        return f_Requested;
    }

    // Lets the whole requested sleep pass on the manual clock.
    void Elapse() {
        std::lock_guard lock(f_Lock);
        f_Clock.Advance(f_Requested);
        f_Released = true;
        f_Cond.notify_all();
    }

private:
    TManualTickSource& f_Clock;
    std::mutex f_Lock;
    std::condition_variable f_Cond;
    bool f_Woken = false;
    bool f_Waiting = false;
    bool f_Released = false;
    TTick32 f_Requested = 0;
    int f_Entered = 0;
    int f_Consumed = 0;
};

// Ticks at which the handler ran, and the error texts reported.
struct TRecord {
    std::mutex lock;
    std::vector<TTick32> calls;
    std::vector<std::string> errors;

    std::size_t AddCall() {
        std::lock_guard g(lock);
        calls.push_back(plxGetTick32());
        return calls.size();
    }
    std::vector<TTick32> Calls() {
        std::lock_guard g(lock);
        return calls;
    }
};

class ServiceTimer : public ::testing::Test {
protected:
    static constexpr TTick32 kStart = 1000;

    // Builds the timer; `aExtra(n)` runs inside the handler at its n-th call.
    void MakeTimer(std::function<void(std::size_t)> aExtra = {}) {
        auto sleep = std::make_unique<TSteppedSleep>(f_Clock);
        f_Sleep = sleep.get();
        f_Timer = std::make_unique<TPLXTimer>(
            [this, aExtra] {
                const std::size_t n = f_Rec.AddCall();
                if (aExtra) {
                    aExtra(n);
                }
            },
            [this](const std::string& text) {
                std::lock_guard g(f_Rec.lock);
                f_Rec.errors.push_back(text);
            },
            std::move(sleep));
        ASSERT_EQ(f_Sleep->NextWait(), kTickInfinite) << "a new timer sleeps, not enabled";
        EXPECT_TRUE(f_Timer->ThreadIsRunning());
        EXPECT_FALSE(f_Timer->Enabled());
    }

    // Expects the timer to go to sleep for `aMs` and lets that time pass.
    void ExpectWaitAndElapse(TTick32 aMs) {
        ASSERT_EQ(f_Sleep->NextWait(), aMs);
        f_Sleep->Elapse();
    }

    TManualTickSource f_Clock{kStart};
    TScopedTickSource f_Scope{&f_Clock};
    TRecord f_Rec;
    TSteppedSleep* f_Sleep = nullptr;
    std::unique_ptr<TPLXTimer> f_Timer; // last: stopped before the rest goes
};

TEST_F(ServiceTimer, CallsOnTheGridAcrossTheTickWrap) {
    f_Clock.Set(0xFFFFFF38u); // 200 ms before the wrap
    MakeTimer();
    f_Timer->SetEnabled(true);
    for (int i = 0; i < 5; ++i) {
        ExpectWaitAndElapse(100);
    }
    ASSERT_EQ(f_Sleep->NextWait(), 100u);
    const std::vector<TTick32> expected = {0xFFFFFF9Cu, 0u, 100u, 200u, 300u};
    EXPECT_EQ(f_Rec.Calls(), expected);
}

TEST_F(ServiceTimer, OverrunningHandlerResumesAtTheNextGridPointWithoutBurst) {
    MakeTimer([this](std::size_t n) {
        EXPECT_TRUE(f_Timer->InTimerThread());
        if (n == 2) {
            f_Clock.Advance(250);
        }
    });
    EXPECT_FALSE(f_Timer->InTimerThread());
    f_Timer->SetEnabled(true);
    ExpectWaitAndElapse(100); // call at 1100
    ExpectWaitAndElapse(100); // call at 1200, handler runs until 1450
    ExpectWaitAndElapse(50);  // next grid point 1500
    ASSERT_EQ(f_Sleep->NextWait(), 100u);
    const std::vector<TTick32> expected = {1100, 1200, 1500};
    EXPECT_EQ(f_Rec.Calls(), expected);
}

TEST_F(ServiceTimer, EachWakeUpAddsOneCallBesidesTheGrid) {
    MakeTimer();
    f_Timer->SetEnabled(true);
    for (int period = 0; period < 10; ++period) {
        ASSERT_EQ(f_Sleep->NextWait(), 100u);
        f_Clock.Advance(30);
        f_Timer->WakeTimer();
        ExpectWaitAndElapse(70);
    }
    ASSERT_EQ(f_Sleep->NextWait(), 100u);
    const std::vector<TTick32> calls = f_Rec.Calls();
    ASSERT_EQ(calls.size(), 20u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(calls[2 * i], kStart + 100 * i + 30) << "woken call " << i;
        EXPECT_EQ(calls[2 * i + 1], kStart + 100 * (i + 1)) << "grid call " << i;
    }
}

// A handler that names an idle tick sleeps to the first grid point at or
// after it, for that one sleep; a wake-up still runs it at once, and the
// grid stays where it was.
TEST_F(ServiceTimer, IdleUntilSkipsGridPointsForOneSleep) {
    MakeTimer([this](std::size_t n) {
        const TTick32 now = plxGetTick32();
        if (n == 1)
            f_Timer->IdleUntil(now + 350); // 1450: sleeps to 1500
        if (n == 2)
            f_Timer->IdleUntil(now + 300); // 1800, a grid point itself
        if (n == 3)
            f_Timer->IdleUntil(now - 50); // already past: the next point
        if (n == 4)
            f_Timer->IdleUntil(now + 500); // woken at 2030 before it
    });
    f_Timer->SetEnabled(true);
    ExpectWaitAndElapse(100); // call 1 at 1100
    ExpectWaitAndElapse(400); // call 2 at 1500
    ExpectWaitAndElapse(300); // call 3 at 1800
    ExpectWaitAndElapse(100); // call 4 at 1900
    ASSERT_EQ(f_Sleep->NextWait(), 500u);
    f_Clock.Advance(130);
    f_Timer->WakeTimer();    // call 5 at 2030, off the grid
    ExpectWaitAndElapse(70); // call 6 at 2100: the idle was used up
    ASSERT_EQ(f_Sleep->NextWait(), 100u);
    const std::vector<TTick32> expected = {1100, 1500, 1800, 1900, 2030, 2100};
    EXPECT_EQ(f_Rec.Calls(), expected);
}

TEST_F(ServiceTimer, DisableStopsCallsAndEnableRestartsTheGrid) {
    MakeTimer();
    f_Timer->SetEnabled(true);
    ExpectWaitAndElapse(100); // call at 1100
    ASSERT_EQ(f_Sleep->NextWait(), 100u);
    f_Timer->SetEnabled(false);
    ASSERT_EQ(f_Sleep->NextWait(), kTickInfinite);
    EXPECT_FALSE(f_Timer->Enabled());
    f_Timer->WakeTimer(); // a wake-up while disabled runs nothing
    ASSERT_EQ(f_Sleep->NextWait(), kTickInfinite);
    f_Clock.Advance(1234); // 2334, off the old grid
    f_Timer->SetEnabled(true);
    ExpectWaitAndElapse(100);
    ASSERT_EQ(f_Sleep->NextWait(), 100u);
    EXPECT_TRUE(f_Timer->Enabled());
    const std::vector<TTick32> expected = {1100, 2434};
    EXPECT_EQ(f_Rec.Calls(), expected);
}

// Requests that arrive together: the later one wins.
TEST_F(ServiceTimer, TheLastOfSeveralPendingRequestsWins) {
    MakeTimer([this](std::size_t n) {
        f_Clock.Advance(30);
        if (n == 1) {
            f_Timer->SetEnabled(false); // disable, then enable: a new grid from 1130
            f_Timer->SetEnabled(true);
        }
        if (n == 2) {
            f_Timer->SetEnabled(true); // enable, then disable: off
            f_Timer->SetEnabled(false);
        }
    });
    f_Timer->SetEnabled(true);
    ExpectWaitAndElapse(100); // call at 1100, handler until 1130
    ExpectWaitAndElapse(100); // new grid: call at 1230
    ASSERT_EQ(f_Sleep->NextWait(), kTickInfinite);
    const std::vector<TTick32> expected = {1100, 1230};
    EXPECT_EQ(f_Rec.Calls(), expected);
}

TEST_F(ServiceTimer, HandlerErrorsAreReportedAndTheTimerGoesOn) {
    MakeTimer([](std::size_t n) {
        if (n == 1) {
            throw std::runtime_error("boom");
        }
        if (n == 2) {
            throw 42;
        }
    });
    f_Timer->SetEnabled(true);
    ExpectWaitAndElapse(100);
    ExpectWaitAndElapse(100);
    ExpectWaitAndElapse(100);
    ASSERT_EQ(f_Sleep->NextWait(), 100u);
    EXPECT_EQ(f_Rec.Calls().size(), 3u);
    std::lock_guard g(f_Rec.lock);
    const std::vector<std::string> expected = {"Work loop: std::runtime_error: boom",
                                               "Work loop: unknown exception"};
    EXPECT_EQ(f_Rec.errors, expected);
}

TEST_F(ServiceTimer, TerminateEndsTheThreadFromAnyState) {
    MakeTimer();
    f_Timer->SetEnabled(true);
    ASSERT_EQ(f_Sleep->NextWait(), 100u);
    f_Timer->Terminate();
    f_Timer->WaitFor();
    EXPECT_TRUE(f_Timer->Finished());
    EXPECT_FALSE(f_Timer->Enabled());
    EXPECT_TRUE(f_Rec.Calls().empty());
}

// --- The real sleep --------------------------------------------------------

TEST(ServiceTimerRealClock, TicksAndAnswersWakeUps) {
    std::mutex lock;
    std::condition_variable cond;
    int calls = 0;
    TPLXTimer timer([&] {
        std::lock_guard g(lock);
        ++calls;
        cond.notify_all();
    });
    timer.SetEnabled(true);
    std::unique_lock l(lock);
    ASSERT_TRUE(cond.wait_for(l, kDeadline, [&] { return calls >= 3; }));
    const int before = calls;
    l.unlock();
    timer.WakeTimer();
    l.lock();
    ASSERT_TRUE(cond.wait_for(l, kDeadline, [&] { return calls > before; }));
}

TEST(Event, KeepsOneWakeUpUntilTheNextWait) {
    TPLXEvent ev;
    EXPECT_FALSE(ev.WaitFor(0));
    ev.WakeUp();
    ev.WakeUp();
    EXPECT_TRUE(ev.WaitFor(0));
    EXPECT_FALSE(ev.WaitFor(1)); // both wake-ups counted once
}

TEST(Event, WakeUpFromAnotherThreadEndsAWait) {
    TPLXEvent ev;
    std::thread waker([&] { ev.WakeUp(); });
    // Generous bound instead of infinity, so a lost wake-up fails, not hangs.
    EXPECT_TRUE(ev.WaitFor(10000));
    waker.join();
}

} // namespace
} // namespace plx
