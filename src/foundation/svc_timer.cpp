// Service timer thread: the 100 ms grid, wake-ups and on/off requests.
#include "foundation/svc_timer.h"

#include <cstdint>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <typeinfo>

namespace plx {

namespace {

constexpr TTick32 kGridMs = 100;

// The readable class name of an exception, e.g. "std::runtime_error".
std::string ExceptionClassName(const std::exception& aError) {
    const char* mangled = typeid(aError).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    if (demangled == nullptr) {
        return mangled;
    }
    std::string name(demangled);
    std::free(demangled);
    return name;
}

} // namespace

TPLXTimer::TPLXTimer(TPLXTimerEvent aOnTimer, TPLXTimerError aOnError,
                     std::unique_ptr<TPLXWaitable> aWaiter)
    : f_Waiter(aWaiter ? std::move(aWaiter) : std::make_unique<TPLXEvent>()),
      OnTimer(std::move(aOnTimer)), OnError(std::move(aOnError)) {
    f_Thread = std::thread([this] { Execute(); });
    f_ThreadId = f_Thread.get_id();
}

TPLXTimer::~TPLXTimer() {
    Terminate();
    WaitFor();
}

void TPLXTimer::SetEnabled(bool aEnabled) {
    if (aEnabled) {
        f_DoEnabled.store(true);
    } else {
        // A pending enable is void once a later disable arrives; a pending
        // disable stays in front of a later enable, which then restarts the
        // grid.
        f_DoEnabled.store(false);
        f_DoDisabled.store(true);
    }
    f_Waiter->WakeUp();
}

void TPLXTimer::WakeTimer() {
    f_Waiter->WakeUp();
}

void TPLXTimer::Terminate() {
    f_Terminated.store(true);
    f_Waiter->WakeUp();
}

void TPLXTimer::WaitFor() {
    if (f_Thread.joinable() && f_Thread.get_id() != std::this_thread::get_id()) {
        f_Thread.join();
    }
}

void TPLXTimer::Execute() {
    f_ThreadIsRunning.store(true);
    while (!f_Terminated.load()) {
        ApplyRequests();
        if (f_Enabled.load()) {
            RunGrid();
            continue;
        }
        f_Waiter->WaitFor(kTickInfinite);
    }
    f_Enabled.store(false);
    f_Finished.store(true);
}

// Disable first, then enable: a disable followed by an enable restarts the
// grid; a stale enable never survives a later disable (SetEnabled clears it).
void TPLXTimer::ApplyRequests() {
    if (f_DoDisabled.exchange(false)) {
        f_Enabled.store(false);
    }
    if (f_DoEnabled.exchange(false) && !f_Enabled.load()) {
        f_Enabled.store(true);
        f_StartTick = plxGetTick32();
    }
}

void TPLXTimer::RunGrid() {
    while (!f_Terminated.load()) {
        f_Waiter->WaitFor(NextWaitMs());
        if (f_DoDisabled.load() || f_Terminated.load()) {
            return;
        }
        CallOnTimer();
    }
}

void TPLXTimer::IdleUntil(TTick32 aTick) {
    f_IdleSet = true;
    f_IdleUntil = aTick;
}

// Milliseconds to the next grid point, or to the first one at or after the
// idle tick the last pass named. After a stall the origin jumps by the whole
// periods that passed, so missed points are not made up.
TTick32 TPLXTimer::NextWaitMs() {
    const TTick32 now = plxGetTick32();
    const auto elapsed = static_cast<std::int32_t>(now - f_StartTick);
    TTick32 wait = 0;
    if (elapsed < 0) {
        wait = f_StartTick - now;
    } else {
        const auto passed = static_cast<TTick32>(elapsed);
        f_StartTick += passed / kGridMs * kGridMs;
        wait = kGridMs - passed % kGridMs;
    }
    if (f_IdleSet) {
        f_IdleSet = false;
        const auto ahead = static_cast<std::int32_t>(f_IdleUntil - now);
        if (ahead > static_cast<std::int32_t>(wait)) {
            const auto beyond = static_cast<TTick32>(ahead) - wait;
            wait += (beyond + kGridMs - 1) / kGridMs * kGridMs;
        }
    }
    return wait;
}

void TPLXTimer::CallOnTimer() {
    if (!OnTimer) {
        return;
    }
    try {
        OnTimer();
    } catch (const std::exception& e) {
        ReportError("Work loop: " + ExceptionClassName(e) + ": " + e.what());
    } catch (...) {
        ReportError("Work loop: unknown exception");
    }
}

void TPLXTimer::ReportError(const std::string& aText) {
    if (!OnError) {
        return;
    }
    try {
        OnError(aText);
    } catch (...) {
        // A failing error handler must not end the timer thread.
    }
}

} // namespace plx
