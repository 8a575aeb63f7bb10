// What the service tells about its own life to whoever supervises the
// process (the run path hands it on to the system's service manager).
//
// Thread contract: each call says the thread it comes from; an
// implementation must be safe to call from those threads and outlive the
// service that calls it.
#pragma once

#include "platform/clock.h"

namespace plx {

class TPLXServiceStateSink {
public:
    virtual ~TPLXServiceStateSink() = default;
    // Listener thread: every listening port that could be opened is open
    // (again after a restart of the listener).
    virtual void ServiceListening() = 0;
    // The thread that asked, once per service: a stop of the daemon began.
    virtual void ServiceAborting() = 0;
    // Timer thread, after every timer pass: the pass ran at aTick.
    virtual void tmServiceTimerPass(TTick32 aTick) = 0;
};

} // namespace plx
