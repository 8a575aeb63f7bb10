// The listener: one thread that owns every listening socket of the server,
// accepts incoming TCP connections and hands each accepted socket, with its
// peer and local addresses, to the handler of the binding it arrived on.
//
// TSynapseListenerThread is the mechanism (bindings, opening, accepting,
// restart after failures) and reports what happens through virtual events;
// a listening socket stays bound while the process is out of descriptors or
// memory (connections are then accepted and closed at once, or left waiting
// for a moment), and a binding that could not be opened is retried until it
// opens;
// TPLXSVCListenerSNPS is the server's listener, which turns those events into
// log lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log_sink.h"
#include "net/waiter.h"
#include "platform/clock.h"
#include "platform/sockets.h"
#include "protocol/config_enums.h"

namespace plx {

// A binding that could not be opened: "<binding>: <address:port>: <step>:
// Socket error <code>: <description>".
class EPLXListenerBindingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Receives the connections accepted on a binding. Called on the listener
// thread; must not block (the service only queues the socket, or closes it
// when it is not accepting connections).
class TSynapseAcceptPeerHandler {
public:
    virtual ~TSynapseAcceptPeerHandler() = default;
    // The callee takes ownership of aSocket (non-blocking, close-on-exec).
    // aConnType is the peer's address family.
    virtual void OnAcceptPeer(TSocketHandle aSocket, const std::string& aRemoteAddr,
                              std::int32_t aRemotePort, const std::string& aLocalAddr,
                              std::int32_t aLocalPort, TSockFamily aConnType,
                              const std::string& aBindingName) = 0;
};

// One address and port to listen on. Created by the owner, owned by the
// listener once added; its socket state belongs to the listener thread.
struct TSynapseBinding {
    std::string f_BindingName; // "Client", "Command", ...; used in messages
    std::string f_Address;     // numeric: "0.0.0.0", "::0", "127.0.0.1", "::1", ...
    std::string f_Port;
    bool f_IP6 = false;
    bool f_IP6Only = false; // as given; every IPv6 socket is opened IPv6-only
    TSynapseAcceptPeerHandler* f_OnAcceptPeer = nullptr; // not owned; none: sockets are closed

    TTcpSocket ListenedSocket; // while listening
    TWaiter2Resource* WaiterResource = nullptr;
    bool WaiterFlag = false; // set when the listening socket is ready to accept

    // "address:port", or "[address]:port" for IPv6.
    std::string AddressAndPort() const;
};

// Listener thread.
//
// Thread contract: the owner (the service thread) adds bindings while not
// listening and calls StartListen, StopListen and ListenerAbortThread, which
// only set flags and interrupt the waiter; all socket work and every event run
// on the listener thread. A subclass that overrides events must call
// StopThread() in its own destructor, so that no event runs while it is
// being destroyed.
class TSynapseListenerThread {
public:
    // Starts the thread, which waits for StartListen.
    TSynapseListenerThread();
    virtual ~TSynapseListenerThread();
    TSynapseListenerThread(const TSynapseListenerThread&) = delete;
    TSynapseListenerThread& operator=(const TSynapseListenerThread&) = delete;

    // Owner thread. Raise std::runtime_error "Already listening" while
    // listening.
    void AddBinding1(std::unique_ptr<TSynapseBinding> aBinding);
    void AddBinding2(const std::string& aBindingName, const std::string& aAddress,
                     const std::string& aPort, bool aIP6, bool aIP6Only,
                     TSynapseAcceptPeerHandler* aOnAcceptPeer);
    // All addresses ("::0" and/or "0.0.0.0"), IPv6 first.
    void AddPortForAny(const std::string& aBindingName, const std::string& aPort,
                       TSynapseListenerIPVersions aIPVersions,
                       TSynapseAcceptPeerHandler* aOnAcceptPeer);
    // Loopback only ("::1" and/or "127.0.0.1"), IPv6 first.
    void AddPortForLocalhost(const std::string& aBindingName, const std::string& aPort,
                             TSynapseListenerIPVersions aIPVersions,
                             TSynapseAcceptPeerHandler* aOnAcceptPeer);
    // Owner thread, before StartListen: opens the socket of every binding at
    // once (bind and listen), so that a binding that cannot be opened is
    // known to the owner before anything is served. Raises
    // EPLXListenerBindingError for the first binding that fails; the sockets
    // opened stay with their bindings and the listener thread takes them over
    // at StartListen.
    void OpenBindingsNow();
    // Listen backlog; set before StartListen.
    void SetMaxWaitConn(std::int32_t aMaxWaitConn) { f_MaxWaitConn.store(aMaxWaitConn); }

    // Any thread.
    void StartListen();
    void StopListen();
    void ListenerAbortThread();
    // Ends the thread (closing every listening socket) and waits for it.
    // Idempotent.
    void StopThread();

    // Any thread: state for reports and tests.
    bool IsStarted() const { return f_Started.load(std::memory_order_acquire); }
    bool ThreadIsStopped() const { return f_ThreadIsStopped.load(std::memory_order_acquire); }
    // Local addresses of the bindings that are listening now (with the port
    // the system chose where port "0" was asked for).
    std::vector<TSockAddress> ListeningAddresses() const;
    // Bindings that should listen but do not (0 while listening is not
    // wanted).
    std::int32_t BindingsNotListening() const;
    // Connections refused since the start because the process was out of
    // descriptors or memory when they arrived.
    std::uint64_t ConnectionsRefusedExhausted() const {
        return f_RefusedTotal.load(std::memory_order_relaxed);
    }

    // Suppresses the per-binding start and stop events; set before StartListen.
    std::atomic<bool> NoStartStopEvents{false};

protected:
    // Events, all on the listener thread.
    virtual void OnInvalidPeer() {}
    virtual void OnBindingError(const TSynapseBinding& /*aBinding*/,
                                const std::exception& /*aException*/) {}
    virtual void OnStartListening(const TSynapseBinding& /*aBinding*/) {}
    virtual void OnStopListening(const TSynapseBinding& /*aBinding*/) {}
    virtual void OnError(const std::string& /*aText*/) {}
    // Accepting failed with aError for want of descriptors or memory: new
    // connections are refused until it works again. Once per such burst.
    virtual void OnAcceptExhausted(int /*aError*/) {}
    // Accepting works again; aRefused connections were refused meanwhile.
    virtual void OnAcceptRecovered(std::uint64_t /*aRefused*/) {}
    virtual void OnThreadExecuteStopped() {}
    virtual void OnStopListenAll() {}
    virtual void OnStartListenAll() {}

    // The socket calls that depend on the peer; tests replace them to
    // provoke the failures a real network produces only rarely.
    virtual int AcceptSocket(TSocketHandle aListener, TSocketHandle& aOut);
    virtual int PeerAddressOf(TSocketHandle aSocket, TSockAddress& aOut);

private:
    void Execute();
    void RunCycle();
    void OpenAll();
    void OpenBinding(TSynapseBinding& aBinding);
    // Creates, binds and listens the binding's socket (no waiter); raises
    // with the failing step.
    TTcpSocket OpenBindingSocket(const TSynapseBinding& aBinding) const;
    void ListenLoop();
    void AcceptAll(TSynapseBinding& aBinding);
    bool AcceptOne(TSynapseBinding& aBinding);
    // Out of descriptors or memory: takes one waiting connection with the
    // reserve descriptor and closes it, or pauses accepting for a moment.
    // True when a connection was taken.
    bool Shed(TSynapseBinding& aBinding, int aError);
    // Opens the reserve descriptor when it is not open (it may have been
    // lost to another thread while the process was out of descriptors).
    void KeepReserve();
    // Opens again the bindings that should listen but do not; each failure
    // is an OnBindingError.
    void RetryMissing();
    // Closes one binding that failed while listening; it is retried.
    void DropBinding(TSynapseBinding& aBinding);
    void HandOver(TSynapseBinding& aBinding, TTcpSocket aSocket);
    void CloseAll();
    void Restart();
    void ReportCycleFailure(const std::string& aText);
    void AddPortFor(const std::string& aBindingName, const std::string& aPort,
                    TSynapseListenerIPVersions aIPVersions,
                    TSynapseAcceptPeerHandler* aOnAcceptPeer, const char* aAddress6,
                    const char* aAddress4);
    bool Terminated() const { return f_Terminated.load(std::memory_order_acquire); }
    bool ToStart() const { return f_ToStart.load(std::memory_order_acquire); }
    // Listening is wanted and the last request was not given up.
    bool OpenWanted() const;
    void PublishAddresses();
    static void WaiterIterHandler(TWaiter2HandlerParams* aParams);

    std::atomic<bool> f_ThreadIsStarted{false};
    std::atomic<bool> f_ThreadIsStopped{false};
    std::atomic<bool> f_Started{false};
    std::atomic<bool> f_ToStart{false};
    std::atomic<bool> f_Terminated{false};
    // Listener thread only: a failure asked for all bindings to be reopened.
    bool f_NeedRestart = false;
    // Listener thread only: the bindings are being reopened after a failure,
    // so an attempt where none opens is retried instead of given up.
    bool f_Restarting = false;
    // Counts StartListen calls. A first start that opens nothing gives up that
    // request only (f_GivenUpRequest), so a StartListen that arrives while
    // the thread is failing is never lost.
    std::atomic<std::uint32_t> f_StartRequests{0};
    bool f_GivenUp = false;             // listener thread only
    std::uint32_t f_GivenUpRequest = 0; // listener thread only
    std::atomic<std::int32_t> f_MaxWaitConn{0x7FFFFFFF};

    mutable std::mutex f_Lock; // guards f_RegisteredBindings and f_Addresses
    std::vector<std::unique_ptr<TSynapseBinding>> f_RegisteredBindings;
    std::vector<TSockAddress> f_Addresses;
    std::vector<TSynapseBinding*> f_WorkBindings; // listener thread only
    // Listener thread only: bindings that failed to open while the others
    // listen, retried every kRestartPauseMs.
    std::vector<TSynapseBinding*> f_MissingBindings;
    TTick32 f_LastRetry = 0;
    // Listener thread only: the descriptor closed to take one connection
    // when the process is out of descriptors; the current exhaustion burst.
    TTcpSocket f_Reserve;
    bool f_Exhausted = false;
    std::uint64_t f_BurstRefused = 0;
    std::atomic<std::uint64_t> f_RefusedTotal{0};

    TWaiter2Socket f_Waiter;
    std::thread f_Thread;
};

// The server's listener: backlog from MaxWaitConnections, events as log lines.
// Thread contract as for TSynapseListenerThread; the log sink is thread-safe.
class TPLXSVCListenerSNPS : public TSynapseListenerThread {
public:
    // aLog is not owned and must outlive the listener.
    TPLXSVCListenerSNPS(TPLXLogSink* aLog, std::int32_t aMaxWaitConnections);
    ~TPLXSVCListenerSNPS() override;

    // Called on the listener thread when every binding that could be opened
    // listens. Set it before listening starts.
    std::function<void()> OnAllListening;

protected:
    void OnInvalidPeer() override;
    void OnBindingError(const TSynapseBinding& aBinding, const std::exception& aException) override;
    void OnStartListening(const TSynapseBinding& aBinding) override;
    void OnStopListening(const TSynapseBinding& aBinding) override;
    void OnError(const std::string& aText) override;
    void OnAcceptExhausted(int aError) override;
    void OnAcceptRecovered(std::uint64_t aRefused) override;
    void OnStartListenAll() override {
        if (OnAllListening) {
            OnAllListening();
        }
    }

private:
    TPLXLogSink* e_Log;
};

} // namespace plx
