// Tells the system's service manager how the daemon is doing: ready to serve,
// stopping, and still alive (the watchdog). systemd passes the address of its
// notification socket in NOTIFY_SOCKET and the watchdog interval in
// WATCHDOG_USEC; a daemon started without them (from a shell, by a test)
// sends nothing and behaves exactly as before.
//
// Thread contract: TPLXSystemdNotifier may be called from any thread (each
// call is one datagram). TPLXWatchdogPacer belongs to the one thread that
// pets the watchdog (the service's timer thread).
#pragma once

#include <string_view>

#include "platform/clock.h"

namespace plx {

// Where state changes go: "READY=1", "STOPPING=1", "WATCHDOG=1".
class TPLXServiceNotifier {
public:
    virtual ~TPLXServiceNotifier() = default;
    virtual void Notify(std::string_view aState) = 0;
};

// The service manager's notification socket through libsystemd; no effect
// when the environment names none.
class TPLXSystemdNotifier final : public TPLXServiceNotifier {
public:
    void Notify(std::string_view aState) override;
};

// The watchdog interval the service manager asked for, in milliseconds; 0
// when it asked for none (or for another process).
TTick32 plxWatchdogIntervalMs();

// Pets the watchdog at half its interval, so that one late pass does not
// cost the daemon its life. With an interval of 0 it never sends anything.
class TPLXWatchdogPacer {
public:
    // aNotifier is not owned and must outlive the pacer.
    TPLXWatchdogPacer(TPLXServiceNotifier& aNotifier, TTick32 aIntervalMs)
        : e_Notifier(aNotifier), f_Enabled(aIntervalMs > 0), f_PeriodMs(aIntervalMs / 2) {}

    // Sends "WATCHDOG=1" on the first call and then whenever half the
    // interval has passed since the last one.
    void Pet(TTick32 aNow);

private:
    TPLXServiceNotifier& e_Notifier;
    bool f_Enabled;
    TTick32 f_PeriodMs;
    TTick32 f_LastPet = 0;
    bool f_Petted = false;
};

} // namespace plx
