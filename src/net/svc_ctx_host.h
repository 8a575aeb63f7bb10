// What a work context and a worker need from the service that owns them.
//
// The service implements both interfaces; tests implement them with fakes so
// that sessions and workers can be driven without a running service. Every
// ServQueue_* call pushes a record onto the server queue and wakes the timer
// thread, so all of them may be called from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/clock.h"

namespace plx {

class TPLXSVCWrkCtx;
class TPLXSVCWorker;

class TPLXSVCContextHost {
public:
    virtual ~TPLXSVCContextHost() = default;

    // Next server-wide unique key (first is 1). Timer thread, or before the
    // timer starts.
    virtual std::uint32_t GetNextUniqCounter() = 0;
    // "Context: <name>: <text>" and "ERROR: Context: <name>: <text>".
    virtual void ContextInfo(TPLXSVCWrkCtx* aContext, std::string_view aText) = 0;
    virtual void ContextError(TPLXSVCWrkCtx* aContext, std::string_view aText) = 0;
    // Any thread: a finished log line.
    virtual void Fifo(std::string_view aText) = 0;

    virtual void ServQueue_DisconnectClient(TPLXSVCWrkCtx* aContext, TPLXSVCWorker* aWorker) = 0;
    virtual void ServQueue_HandshakeClient(TPLXSVCWrkCtx* aContext) = 0;

    // Settings read by client sessions (set before the service starts).
    virtual std::int32_t LogClientLevel() const = 0;
    virtual TTick32 ClientHandshakeTimeoutTicks() const = 0;
    virtual TTick32 ClientActivityTimeoutTicks() const = 0;
};

class TPLXSVCWorkerHost {
public:
    virtual ~TPLXSVCWorkerHost() = default;

    virtual void Fifo(std::string_view aText) = 0;
    virtual void ServQueue_WorkerFreeSlot(TPLXSVCWorker* aWorker) = 0;
    virtual void ServQueue_WorkerMovingContext(TPLXSVCWorker* aSender, TPLXSVCWorker* aReceiver,
                                               TPLXSVCWrkCtx* aContext) = 0;
    virtual void ServQueue_WorkerMoveReject(TPLXSVCWorker* aReceiver) = 0;
    virtual void ServQueue_WorkerIdle(TPLXSVCWorker* aWorker) = 0;
    virtual void ServQueue_WorkerTerminated(TPLXSVCWorker* aWorker) = 0;
};

} // namespace plx
