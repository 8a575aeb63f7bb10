// The service timer: one thread that calls a handler on a 100 ms grid.
//
// While enabled, TPLXTimer calls OnTimer at every 100 ms point counted from the
// moment it was enabled, and at once whenever another thread wakes it. A
// handler that overruns is next called at the following grid point: missed
// points are dropped, never caught up in a burst. Disabling stops the calls;
// enabling again starts a new grid at that moment. Ticks come from
// plxGetTick32(), so the grid follows whatever tick source is installed.
// A handler that knows the next points have nothing to do may let the timer
// sleep through them (IdleUntil): it is then called at the first grid point
// at or after the tick it names, or at once when woken before.
//
// Thread contract: the timer owns its thread and its sleep object. OnTimer and
// OnError run on the timer thread only; they are given at construction and
// never change. IdleUntil is for OnTimer alone. SetEnabled, WakeTimer,
// Terminate, WaitFor and the read-only properties may be called from any
// other thread. The destructor terminates and joins the thread; it must not
// run on the timer thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/event.h"

namespace plx {

using TPLXTimerEvent = std::function<void()>;
using TPLXTimerError = std::function<void(const std::string& aText)>;

class TPLXTimer {
public:
    // Starts the thread, not enabled. An exception escaping `aOnTimer` is
    // caught and reported to `aOnError` as "Work loop: <class>: <message>";
    // the timer goes on. `aWaiter` is the sleep the thread waits on (a
    // TPLXEvent when none is given).
    explicit TPLXTimer(TPLXTimerEvent aOnTimer, TPLXTimerError aOnError = {},
                       std::unique_ptr<TPLXWaitable> aWaiter = nullptr);
    ~TPLXTimer();
    TPLXTimer(const TPLXTimer&) = delete;
    TPLXTimer& operator=(const TPLXTimer&) = delete;

    // Set once the thread body has started.
    bool ThreadIsRunning() const { return f_ThreadIsRunning.load(); }
    // Whether the timer thread is ticking now (requests apply on its next pass).
    bool Enabled() const { return f_Enabled.load(); }
    // True once the thread body has ended.
    bool Finished() const { return f_Finished.load(); }
    // Whether the caller runs on the timer thread (for debug assertions in
    // the methods reserved to it).
    bool InTimerThread() const { return std::this_thread::get_id() == f_ThreadId; }

    // Requests ticking on or off; the last request wins.
    void SetEnabled(bool aEnabled);
    // Wakes the thread so that OnTimer runs at once (when enabled).
    void WakeTimer();
    // Asks the thread to end and wakes it.
    void Terminate();
    // Waits for the thread to end (after Terminate).
    void WaitFor();
    // Timer thread, from OnTimer: the grid points before aTick have nothing
    // to do; the sleep after this call lasts to the first point at or after
    // it. Applies to that one sleep only.
    void IdleUntil(TTick32 aTick);

private:
    void Execute();
    void ApplyRequests();
    void RunGrid();
    TTick32 NextWaitMs();
    void CallOnTimer();
    void ReportError(const std::string& aText);

    std::atomic<bool> f_ThreadIsRunning{false};
    std::unique_ptr<TPLXWaitable> f_Waiter;
    std::atomic<bool> f_Enabled{false};
    std::atomic<bool> f_DoEnabled{false};
    std::atomic<bool> f_DoDisabled{false};
    TTick32 f_StartTick = 0; // grid origin; timer thread only
    // Set by IdleUntil for the next sleep; timer thread only.
    bool f_IdleSet = false;
    TTick32 f_IdleUntil = 0;
    const TPLXTimerEvent OnTimer;
    const TPLXTimerError OnError;
    std::atomic<bool> f_Terminated{false};
    std::atomic<bool> f_Finished{false};
    std::thread f_Thread;       // started last, after every field above
    std::thread::id f_ThreadId; // set by the constructor, then read-only
};

} // namespace plx
