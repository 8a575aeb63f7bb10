// Service-manager notifications through libsystemd.
#include "platform/service_notify.h"

#include <string>

#include <systemd/sd-daemon.h>

namespace plx {

void TPLXSystemdNotifier::Notify(std::string_view aState) {
    const std::string state(aState);
    // A 0 first argument leaves NOTIFY_SOCKET in the environment, so later notifications still
    // reach the manager; the result is ignored.
    sd_notify(0, state.c_str());
}

TTick32 plxWatchdogIntervalMs() {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0) {
        return 0;
    }
    const std::uint64_t ms = usec / 1000;
    // A watchdog interval under one millisecond is rounded up to 1 so that it is not read as "no
    // watchdog".
    if (ms == 0) {
        return 1;
    }
    return ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<TTick32>(ms);
}

void TPLXWatchdogPacer::Pet(TTick32 aNow) {
    if (!f_Enabled) {
        return;
    }
    // The first call always sends because f_Petted starts false. An interval of 1 gives a period
    // of 0, so every call sends.
    if (f_Petted && TickElapsed(aNow, f_LastPet) < f_PeriodMs) {
        return;
    }
    f_Petted = true;
    f_LastPet = aNow;
    e_Notifier.Notify("WATCHDOG=1");
}

} // namespace plx
