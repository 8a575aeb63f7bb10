// What a work context and a worker need from the service that owns them.
//
// The service implements both interfaces; tests implement them with fakes so
// that sessions and workers can be driven without a running service. Every
// ServQueue_* call pushes a record onto the server queue and wakes the timer
// thread, so all of them may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "protocol/connect_string.h"
#include "protocol/server_commands.h"

namespace plx {

class TPLXSVCWrkCtx;
class TPLXSVCWorker;
class TPLXServNetwork;

// What a client context shows of its network: in the handshake answer, the
// network-change message and the log description.
struct TPLXCtxNetworkInfo {
    std::string NameANSI;
    std::string NameUTF8;
    std::string NoticeActualANSI; // the access notice in force ("MT")
    std::string NoticeActualUTF8; // its UTF-8 form ("MTU")
    std::int32_t SpeechLimitTime = 0;
    TPLXSystemManagerMode ManagerMode = smm_Standalone;
};

// Server-wide values of the handshake answers.
struct TPLXCtxServerInfo {
    bool DisableDUPL = false;
    std::int32_t ServerVersion = 2014004;
    std::string BackupServerAddr; // empty when no backup server is configured
    std::string BackupServerPort;
    std::string PresentServerAddr; // the server's own published address
    std::string PresentServerPort;
    std::uint32_t ServUptime = 0;
};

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
    // Any thread: pushes a finished record onto the server queue and, with
    // aWake, wakes the timer thread. Client commands travel this way.
    virtual void ServQueuePush(std::unique_ptr<TPLXSVCNetQueueRecord> aRecord,
                               bool aWake = true) = 0;
    // The context's worker: executes a sound-frame record of a joined client
    // at once, on the calling thread, when that cannot overtake anything the
    // timer thread still has to do; true when the record was consumed. False
    // leaves the record to the caller, who queues it as usual. Hosts without
    // networks never relay at once.
    virtual bool ServRelayNow(std::unique_ptr<TPLXSVCNetQueueRecord>& aRecord) {
        (void)aRecord;
        return false;
    }

    // The defaults below serve hosts without networks (tests of the session
    // up to the connect string): no network, no configured values.
    // Any thread: what the connect-string check needs of the server (its
    // networks' names in order, the default network and country, the client
    // log level, the charset converter).
    virtual TPLXConnectStrServerInfo ConnectStrServerInfo() { return {}; }
    // Any thread: the network at an index of ConnectStrServerInfo().Networks,
    // and the network of a UTF-8 name; nullptr when there is none.
    virtual TPLXServNetwork* NetworkByIndex(int aIndex) {
        (void)aIndex;
        return nullptr;
    }
    virtual TPLXServNetwork* FindNetworkUTF8(std::string_view aNameUTF8) {
        (void)aNameUTF8;
        return nullptr;
    }
    // Timer thread (or any thread for the names, which never change): what
    // a client sees of its network.
    virtual TPLXCtxNetworkInfo NetworkInfo(const TPLXServNetwork* aNetwork) {
        (void)aNetwork;
        return {};
    }
    // Any thread: the configured values and the uptime of handshake answers.
    virtual TPLXCtxServerInfo CtxServerInfo() { return {}; }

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
    // Any thread: a worker's wake-up flag was raised and waits for the next
    // timer pass to deliver it.
    virtual void WorkerWakeUpRequested() {}
};

} // namespace plx
