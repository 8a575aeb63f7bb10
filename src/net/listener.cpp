// The listener thread: opening the bindings, accepting, restart after
// failures, and the server's listener log lines.
#include "net/listener.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace plx {

namespace {

constexpr std::int32_t kListenerWaiterCapacity = 60;
// Pause between closing everything after a failure and opening again, so that
// a lasting failure (no free descriptors, say) cannot spin the thread.
constexpr std::uint32_t kRestartPauseMs = 1000;
// Pause of accepting when the process is out of descriptors or memory and no
// reserve descriptor could take the waiting connection.
constexpr std::uint32_t kExhaustedPauseMs = 100;

// Raises "<step>: Socket error <code>: <description>" for a failed step.
void Check(const char* aStep, int aError) {
    // Any nonzero code aborts the caller at this step; OpenBindingSocket relies on this, so the
    // first failed step's name ends up in the message and the later steps never run.
    if (aError != 0)
        throw std::runtime_error(std::string(aStep) + ": " + sockets::ErrorText(aError));
}

// Errors of accept that concern only the one connection being taken: the peer
// gave up, or a network error of that connection was passed on by accept.
bool IsAcceptedConnectionGone(int aError) {
    // When this holds, AcceptOne logs the error and returns true, so AcceptAll goes on to the next
    // pending connection instead of treating the listening socket as broken.
    return sockets::IsConnAborted(aError) || sockets::IsAcceptNetworkError(aError);
}

} // namespace

std::string TSynapseBinding::AddressAndPort() const {
    if (f_IP6)
        return "[" + f_Address + "]:" + f_Port;
    return f_Address + ":" + f_Port;
}

// ---------------------------------------------------------------------------
// Owner side

TSynapseListenerThread::TSynapseListenerThread() : f_Waiter(kListenerWaiterCapacity) {
    // The thread runs Execute from construction on; until StartListen asks for bindings, each
    // cycle blocks in an infinite waiter wait that only SetInterrupt ends.
    f_Thread = std::thread([this] { Execute(); });
}

TSynapseListenerThread::~TSynapseListenerThread() {
    // Stops and joins the thread before members the thread uses are destroyed.
    StopThread();
}

void TSynapseListenerThread::AddBinding1(std::unique_ptr<TSynapseBinding> aBinding) {
    if (!aBinding)
        throw std::invalid_argument("Binding is null");
    std::lock_guard<std::mutex> lock(f_Lock);
    // Bindings can be registered only while not listening; the lock guards f_RegisteredBindings,
    // which OpenAll, OpenBindingsNow and BindingsNotListening read.
    if (IsStarted())
        throw std::runtime_error("Already listening");
    f_RegisteredBindings.push_back(std::move(aBinding));
}

void TSynapseListenerThread::AddBinding2(const std::string& aBindingName,
                                         const std::string& aAddress, const std::string& aPort,
                                         bool aIP6, bool aIP6Only,
                                         TSynapseAcceptPeerHandler* aOnAcceptPeer) {
    auto binding = std::make_unique<TSynapseBinding>();
    binding->f_BindingName = aBindingName;
    binding->f_Address = aAddress;
    binding->f_Port = aPort;
    binding->f_IP6 = aIP6;
    binding->f_IP6Only = aIP6Only;
    binding->f_OnAcceptPeer = aOnAcceptPeer;
    AddBinding1(std::move(binding));
}

void TSynapseListenerThread::AddPortFor(const std::string& aBindingName, const std::string& aPort,
                                        TSynapseListenerIPVersions aIPVersions,
                                        TSynapseAcceptPeerHandler* aOnAcceptPeer,
                                        const char* aAddress6, const char* aAddress4) {
    // ipver_46 registers two bindings under one name: an IPv6 one marked IPv6-only first, then an
    // IPv4 one, so each family has its own socket.
    if (aIPVersions == ipver_46 || aIPVersions == ipver_6)
        AddBinding2(aBindingName, aAddress6, aPort, true, true, aOnAcceptPeer);
    if (aIPVersions == ipver_46 || aIPVersions == ipver_4)
        AddBinding2(aBindingName, aAddress4, aPort, false, false, aOnAcceptPeer);
}

void TSynapseListenerThread::AddPortForAny(const std::string& aBindingName,
                                           const std::string& aPort,
                                           TSynapseListenerIPVersions aIPVersions,
                                           TSynapseAcceptPeerHandler* aOnAcceptPeer) {
    // Wildcard addresses, so the port is taken on every local interface of each family.
    AddPortFor(aBindingName, aPort, aIPVersions, aOnAcceptPeer, "::0", "0.0.0.0");
}

void TSynapseListenerThread::AddPortForLocalhost(const std::string& aBindingName,
                                                 const std::string& aPort,
                                                 TSynapseListenerIPVersions aIPVersions,
                                                 TSynapseAcceptPeerHandler* aOnAcceptPeer) {
    // Loopback addresses, so only connections from the same host reach the port.
    AddPortFor(aBindingName, aPort, aIPVersions, aOnAcceptPeer, "::1", "127.0.0.1");
}

void TSynapseListenerThread::StartListen() {
    // Every call bumps the counter even when f_ToStart is already true; OpenWanted compares it
    // against the request recorded at give-up, so a repeated StartListen lifts a give-up.
    f_StartRequests.fetch_add(1, std::memory_order_acq_rel);
    f_ToStart.store(true, std::memory_order_release);
    // Wakes the thread out of its waiter wait so it re-reads the flags at once.
    f_Waiter.SetInterrupt();
}

void TSynapseListenerThread::StopListen() {
    // ListenLoop sees this on its next pass and returns, after which RunCycle closes all bindings
    // and reports the stop.
    f_ToStart.store(false, std::memory_order_release);
    f_Waiter.SetInterrupt();
}

void TSynapseListenerThread::ListenerAbortThread() {
    f_Terminated.store(true, std::memory_order_release);
    f_Waiter.SetInterrupt();
}

void TSynapseListenerThread::StopThread() {
    f_ToStart.store(false, std::memory_order_release);
    ListenerAbortThread();
    // Joining is skipped when called on the listener thread itself (from one of its handlers,
    // say), because a thread joining itself makes std::thread::join throw.
    if (f_Thread.joinable() && f_Thread.get_id() != std::this_thread::get_id())
        f_Thread.join();
}

std::vector<TSockAddress> TSynapseListenerThread::ListeningAddresses() const {
    std::lock_guard<std::mutex> lock(f_Lock);
    // Returns a copy taken under the lock, so the caller never sees the list while
    // PublishAddresses replaces it.
    return f_Addresses;
}

int TSynapseListenerThread::AcceptSocket(TSocketHandle aListener, TSocketHandle& aOut) {
    return sockets::Accept(aListener, aOut);
}

int TSynapseListenerThread::PeerAddressOf(TSocketHandle aSocket, TSockAddress& aOut) {
    return sockets::PeerAddress(aSocket, aOut);
}

// ---------------------------------------------------------------------------
// Listener thread

void TSynapseListenerThread::Execute() {
    f_ThreadIsStarted.store(true, std::memory_order_release);
    while (!Terminated()) {
        try {
            // A cycle does one step (restart, open, idle wait, or a listening run) and returns, so
            // the termination flag is checked between steps.
            RunCycle();
        } catch (const std::exception& e) {
            // Any exception from a cycle turns into a restart on the next cycle rather than ending
            // the thread.
            ReportCycleFailure(e.what());
        } catch (...) {
            ReportCycleFailure("Unknown exception");
        }
    }
    try {
        // Final cleanup runs only when some binding is still open, so a thread that never listened
        // reports no stop.
        if (!f_WorkBindings.empty()) {
            CloseAll();
            OnStopListenAll();
        }
        f_ThreadIsStopped.store(true, std::memory_order_release);
        OnThreadExecuteStopped();
    } catch (...) {
        // Even when the final handlers throw, the stopped flag is still set so the owner does not
        // wait on it forever.
        f_ThreadIsStopped.store(true, std::memory_order_release);
    }
}

// Any failure escaping a cycle closes all bindings and opens them again.
void TSynapseListenerThread::ReportCycleFailure(const std::string& aText) {
    f_NeedRestart = true;
    // OnError is an override point; an exception from it is swallowed so reporting cannot escape
    // Execute's own handler.
    try {
        OnError(aText);
    } catch (...) {
    }
}

bool TSynapseListenerThread::OpenWanted() const {
    if (!ToStart())
        return false;
    // Example: StartListen makes the counter 1, nothing opens, so f_GivenUpRequest becomes 1 and
    // the thread idles; a second StartListen makes it 2, which differs, so the next cycle opens
    // again.
    return !f_GivenUp || f_StartRequests.load(std::memory_order_acquire) != f_GivenUpRequest;
}

void TSynapseListenerThread::RunCycle() {
    if (f_NeedRestart) {
        // The restart takes a whole cycle; opening happens on the following one, through
        // OpenWanted.
        Restart();
        return;
    }
    if (!f_Started.load(std::memory_order_relaxed)) {
        if (OpenWanted()) {
            OpenAll();
            return;
        }
        // Idling resets the restart marker, so a later start that opens nothing counts as a first
        // start and is given up.
        f_Restarting = false;
        f_Waiter.WaitFor(kWaiterInfinite);
        return;
    }
    ListenLoop();
    // Bindings stay open here on purpose; Restart's CloseAll closes them on the next cycle.
    if (f_NeedRestart)
        return; // the next cycle restarts
    CloseAll();
    OnStopListenAll();
}

void TSynapseListenerThread::Restart() {
    f_NeedRestart = false;
    CloseAll();
    // When the owner stopped or terminated meanwhile, only the stop is reported and nothing is
    // reopened.
    if (!ToStart() || Terminated()) {
        OnStopListenAll();
        return;
    }
    // Marks the next OpenAll as a retry after failure, so opening nothing there pauses and tries
    // again instead of giving up; the pause ends early on SetInterrupt.
    f_Restarting = true;
    f_Waiter.WaitFor(kRestartPauseMs);
}

void TSynapseListenerThread::OpenAll() {
    // Read before any binding is opened, so a StartListen arriving during the attempt leaves a
    // larger counter and lifts a give-up made from this attempt.
    const std::uint32_t request = f_StartRequests.load(std::memory_order_acquire);
    std::vector<TSynapseBinding*> bindings;
    {
        // Only raw pointers are copied under the lock; the bindings stay owned by
        // f_RegisteredBindings and are not removed while the thread uses them.
        std::lock_guard<std::mutex> lock(f_Lock);
        for (const auto& b : f_RegisteredBindings)
            bindings.push_back(b.get());
    }
    f_MissingBindings.clear();
    for (TSynapseBinding* b : bindings) {
        try {
            OpenBinding(*b);
        } catch (const std::exception& e) {
            // The socket is closed whether it came from OpenBindingsNow or a partial open; the
            // binding goes on the missing list for RetryMissing.
            b->ListenedSocket.Close();
            OnBindingError(*b, e);
            f_MissingBindings.push_back(b);
            continue;
        }
        f_WorkBindings.push_back(b);
        if (!NoStartStopEvents.load())
            OnStartListening(*b);
    }
    // Starts the retry clock that ListenLoop uses for missing bindings.
    f_LastRetry = plxGetTick32();
    if (f_WorkBindings.empty()) {
        f_MissingBindings.clear();
        // After a failure keep trying; a first start that opens nothing is
        // given up until the owner asks again.
        if (f_Restarting) {
            // f_Started and f_GivenUp stay false, so the next cycle runs OpenAll again after this
            // pause.
            f_Waiter.WaitFor(kRestartPauseMs);
            return;
        }
        f_GivenUp = true;
        f_GivenUpRequest = request;
        return;
    }
    f_Restarting = false;
    f_GivenUp = false;
    // Opens the spare descriptor that Shed gives up when the process runs out of descriptors.
    KeepReserve();
    PublishAddresses();
    // Set only after the addresses are published, so the next cycle enters ListenLoop with the
    // list already current.
    f_Started.store(true, std::memory_order_release);
    OnStartListenAll();
}

void TSynapseListenerThread::RetryMissing() {
    // Restarted even when every retry fails, so the next attempt comes a full restart pause later.
    f_LastRetry = plxGetTick32();
    std::vector<TSynapseBinding*> still;
    bool opened = false;
    for (TSynapseBinding* b : f_MissingBindings) {
        try {
            OpenBinding(*b);
        } catch (const std::exception& e) {
            b->ListenedSocket.Close();
            OnBindingError(*b, e);
            still.push_back(b);
            continue;
        }
        f_WorkBindings.push_back(b);
        opened = true;
        if (!NoStartStopEvents.load())
            OnStartListening(*b);
    }
    // Bindings that failed again stay missing; those opened now serve from the next wait on.
    f_MissingBindings = std::move(still);
    if (opened)
        PublishAddresses();
}

void TSynapseListenerThread::DropBinding(TSynapseBinding& aBinding) {
    // Only this binding is taken out of service; the others keep accepting, and it is retried a
    // restart pause later like any missing binding.
    if (aBinding.WaiterResource)
        f_Waiter.UnregisterResource(aBinding.WaiterResource);
    aBinding.WaiterResource = nullptr;
    aBinding.WaiterFlag = false;
    aBinding.ListenedSocket.Close();
    if (!NoStartStopEvents.load())
        OnStopListening(aBinding);
    std::erase(f_WorkBindings, &aBinding);
    f_MissingBindings.push_back(&aBinding);
    f_LastRetry = plxGetTick32();
    PublishAddresses();
}

std::int32_t TSynapseListenerThread::BindingsNotListening() const {
    if (!ToStart())
        return 0;
    std::lock_guard<std::mutex> lock(f_Lock);
    const auto registered = static_cast<std::int32_t>(f_RegisteredBindings.size());
    // Example: three registered bindings with two published addresses give 1; a binding whose
    // local address could not be read counts as not listening.
    return registered - static_cast<std::int32_t>(f_Addresses.size());
}

TTcpSocket TSynapseListenerThread::OpenBindingSocket(const TSynapseBinding& aBinding) const {
    TSocketHandle fd = sockets::kNoSocket;
    Check("Socket", sockets::CreateTcp(aBinding.f_IP6 ? sfam_IPv6 : sfam_IPv4, fd));
    TTcpSocket sock(fd);
    // An IPv6 socket takes IPv6 only, so that the IPv4 binding of the same
    // port stays a binding of its own.
    if (aBinding.f_IP6)
        Check("IPv6 only", sockets::SetIPv6Only(fd, true));
    // Non-blocking mode makes accept report would-block when the backlog is empty, which is how
    // AcceptAll knows to stop.
    Check("Setting nonblocking mode", sockets::SetNonBlocking(fd, true));
    // Address reuse has to be set before Bind to have any effect on it.
    Check("Reuse", sockets::SetReuseAddr(fd, true));
    Check("Bind", sockets::Bind(fd, aBinding.f_Address, aBinding.f_Port));
    Check("Linger", sockets::SetLinger(fd, false, 0));
    // The backlog comes from f_MaxWaitConn, read at each open, so a changed value applies to
    // bindings opened later.
    Check("Listen", sockets::Listen(fd, f_MaxWaitConn.load()));
    return sock;
}

void TSynapseListenerThread::OpenBindingsNow() {
    std::lock_guard<std::mutex> lock(f_Lock);
    // Runs on the owner's thread, under the lock that AddBinding1 also takes; sockets opened
    // before a failure stay open and OpenBinding later takes them over.
    if (IsStarted())
        throw std::runtime_error("Already listening");
    for (const auto& b : f_RegisteredBindings) {
        if (b->ListenedSocket.IsOpen())
            continue;
        try {
            b->ListenedSocket = OpenBindingSocket(*b);
        } catch (const std::exception& e) {
            throw EPLXListenerBindingError(b->f_BindingName + ": " + b->AddressAndPort() + ": " +
                                           e.what());
        }
    }
}

void TSynapseListenerThread::OpenBinding(TSynapseBinding& aBinding) {
    // A socket opened by the owner before the start is taken over as it is.
    TTcpSocket sock = aBinding.ListenedSocket.IsOpen() ? std::move(aBinding.ListenedSocket)
                                                       : OpenBindingSocket(aBinding);
    const TSocketHandle fd = sock.Handle();
    // The binding itself is the waiter context, which WaiterIterHandler casts back to mark
    // readiness.
    TWaiter2Resource* resource = f_Waiter.RegisterResource(&aBinding, fd);
    try {
        f_Waiter.SetWaitMode(resource, wtf_Accept);
    } catch (...) {
        // Undoes the registration before rethrowing, so the caller's error path leaves nothing
        // registered for this descriptor.
        f_Waiter.UnregisterResource(resource);
        throw;
    }
    aBinding.WaiterResource = resource;
    aBinding.WaiterFlag = false;
    // The socket is stored in the binding only after registration fully succeeded.
    aBinding.ListenedSocket = std::move(sock);
}

void TSynapseListenerThread::WaiterIterHandler(TWaiter2HandlerParams* aParams) {
    // Only marks the binding; accepting happens after the wait returns, in ListenLoop.
    static_cast<TSynapseBinding*>(aParams->w2hp_Resource->Context)->WaiterFlag = true;
}

void TSynapseListenerThread::ListenLoop() {
    TWaiter2WaitParams params;
    params.w2wp_IterHandler = WaiterIterHandler;
    params.w2wp_WaiterContext = this;
    params.w2wp_TimeoutTicks = kWaiterMaxTimeout;
    params.w2wp_PassTotal = 1;
    while (ToStart() && !Terminated() && !f_NeedRestart) {
        // A binding that is not open is retried on the restart pause's grid.
        params.w2wp_TimeoutTicks = f_MissingBindings.empty() ? kWaiterMaxTimeout : kRestartPauseMs;
        const std::uint8_t result = f_Waiter.WaitForHandler(params);
        // A failed wait is handled like a cycle failure: everything is closed and reopened after
        // the restart pause.
        if (result == w2r_Failed) {
            OnError("wait: " + sockets::ErrorText(f_Waiter.LastWaitErrorCode()));
            f_NeedRestart = true;
            return;
        }
        // Checked after every wake-up, timeout or interrupt included, so retries keep the grid
        // even while connections arrive.
        if (!f_MissingBindings.empty() &&
            TickElapsed(plxGetTick32(), f_LastRetry) >= kRestartPauseMs)
            RetryMissing();
        // Timeouts and interrupts only lead back to the loop condition, which picks up stop,
        // termination and restart requests.
        if (result != w2r_Ready)
            continue;
        // A copy: a binding that fails is moved out of f_WorkBindings.
        const std::vector<TSynapseBinding*> ready = f_WorkBindings;
        for (TSynapseBinding* b : ready) {
            if (!b->WaiterFlag)
                continue;
            // Cleared before accepting, so a readiness report during AcceptAll is not lost.
            b->WaiterFlag = false;
            AcceptAll(*b);
        }
    }
}

void TSynapseListenerThread::AcceptAll(TSynapseBinding& aBinding) {
    // Drains the backlog until accept would block, stopping early on a restart request or
    // termination.
    while (!f_NeedRestart && !Terminated() && AcceptOne(aBinding)) {
    }
}

// Takes one pending connection; false when there is nothing more to take.
bool TSynapseListenerThread::AcceptOne(TSynapseBinding& aBinding) {
    TSocketHandle fd = sockets::kNoSocket;
    const int err = AcceptSocket(aBinding.ListenedSocket.Handle(), fd);
    if (err == 0) {
        // The first successful accept after exhaustion ends the burst: the reserve is reopened and
        // the refused count is reported once.
        if (f_Exhausted) {
            f_Exhausted = false;
            KeepReserve();
            OnAcceptRecovered(f_BurstRefused);
        }
        HandOver(aBinding, TTcpSocket(fd));
        return true;
    }
    if (sockets::IsWouldBlock(err))
        return false;
    if (IsAcceptedConnectionGone(err)) {
        OnError("accept: got already closed connection: " + sockets::ErrorText(err));
        return true;
    }
    if (sockets::IsOutOfResources(err))
        return Shed(aBinding, err);
    // The listening socket itself failed: it alone is opened again.
    OnError("accept: " + sockets::ErrorText(err));
    // Returning false ends AcceptAll for this binding, whose socket is now closed.
    DropBinding(aBinding);
    return false;
}

void TSynapseListenerThread::KeepReserve() {
    if (f_Reserve.IsOpen())
        return;
    TSocketHandle reserve = sockets::kNoSocket;
    // A failure is ignored; Shed and the next recovery try again.
    if (sockets::OpenReserveDescriptor(reserve) == 0)
        f_Reserve = TTcpSocket(reserve);
}

bool TSynapseListenerThread::Shed(TSynapseBinding& aBinding, int aError) {
    // A reserve another thread took the descriptor of is tried again here.
    KeepReserve();
    // Only the first exhaustion of a burst is reported; the refused count restarts at zero for it.
    if (!f_Exhausted) {
        f_Exhausted = true;
        f_BurstRefused = 0;
        OnAcceptExhausted(aError);
    }
    if (sockets::IsOutOfDescriptors(aError) && f_Reserve.IsOpen()) {
        // Freeing the spare descriptor lets accept take the waiting connection, which is closed at
        // once so the peer is refused instead of hanging in the backlog.
        f_Reserve.Close();
        TSocketHandle fd = sockets::kNoSocket;
        const int err = AcceptSocket(aBinding.ListenedSocket.Handle(), fd);
        if (err == 0) {
            // Counted before the close, which is what the peer sees.
            ++f_BurstRefused;
            f_RefusedTotal.fetch_add(1, std::memory_order_relaxed);
            TTcpSocket(fd).Close();
        }
        // Reclaims the spare descriptor straight away, before anything else can take it.
        KeepReserve();
        // True makes AcceptAll try the next waiting connection the same way.
        if (err == 0)
            return true;
        if (sockets::IsWouldBlock(err))
            return false;
    }
    // No reserve, or out of memory: the connection waits in the backlog
    // while the existing ones are served.
    std::this_thread::sleep_for(std::chrono::milliseconds(kExhaustedPauseMs));
    return false;
}

// Checks the peer and gives the socket to the binding's handler; a socket
// that does not reach a handler is closed here.
void TSynapseListenerThread::HandOver(TSynapseBinding& aBinding, TTcpSocket aSocket) {
    TSockAddress remote;
    if (int err = PeerAddressOf(aSocket.Handle(), remote)) {
        aSocket.Close();
        // A peer that connected and reset at once has no address any more:
        // an aborted connection like any other, not a failure.
        if (!sockets::IsPeerGone(err))
            OnError("getpeername: " + sockets::ErrorText(err));
        return;
    }
    // A peer with no usable address or port is refused and reported as an invalid peer.
    if (remote.Port <= 0 || remote.Address.empty()) {
        aSocket.Close();
        OnInvalidPeer();
        return;
    }
    TSockAddress local;
    if (int err = sockets::LocalAddress(aSocket.Handle(), local)) {
        aSocket.Close();
        if (!sockets::IsPeerGone(err))
            OnError("getsockname: " + sockets::ErrorText(err));
        return;
    }
    // A binding without a handler hands off no connections.
    if (!aBinding.f_OnAcceptPeer)
        return;
    // Release passes ownership of the descriptor to the handler, which from here on must close it.
    aBinding.f_OnAcceptPeer->OnAcceptPeer(aSocket.Release(), remote.Address, remote.Port,
                                          local.Address, local.Port, remote.Family,
                                          aBinding.f_BindingName);
}

void TSynapseListenerThread::CloseAll() {
    for (TSynapseBinding* b : f_WorkBindings) {
        if (b->WaiterResource)
            f_Waiter.UnregisterResource(b->WaiterResource);
        b->WaiterResource = nullptr;
        b->WaiterFlag = false;
        b->ListenedSocket.Close();
        if (!NoStartStopEvents.load())
            OnStopListening(*b);
    }
    // Missing bindings need no closing here, as their sockets were closed when they failed; both
    // lists are emptied for the next OpenAll.
    f_WorkBindings.clear();
    f_MissingBindings.clear();
    // Publishes an empty list, so BindingsNotListening and ListeningAddresses see that nothing
    // listens.
    PublishAddresses();
    f_Started.store(false, std::memory_order_release);
}

void TSynapseListenerThread::PublishAddresses() {
    // The address lookups run outside the lock; only the swap of the finished list is guarded.
    std::vector<TSockAddress> addresses;
    for (const TSynapseBinding* b : f_WorkBindings) {
        TSockAddress local;
        if (sockets::LocalAddress(b->ListenedSocket.Handle(), local) == 0)
            addresses.push_back(local);
    }
    std::lock_guard<std::mutex> lock(f_Lock);
    f_Addresses = std::move(addresses);
}

// ---------------------------------------------------------------------------
// TPLXSVCListenerSNPS

TPLXSVCListenerSNPS::TPLXSVCListenerSNPS(TPLXLogSink* aLog, std::int32_t aMaxWaitConnections)
    : e_Log(aLog) {
    // The count becomes the listen backlog of each binding when it is opened.
    SetMaxWaitConn(aMaxWaitConnections);
}

TPLXSVCListenerSNPS::~TPLXSVCListenerSNPS() {
    // Stopping here, while this object is whole, keeps the thread's handler calls on these
    // overrides and the log valid until the thread has ended.
    StopThread();
}

void TPLXSVCListenerSNPS::OnInvalidPeer() {
    e_Log->LogLine("ERROR: Listener: Invalid peer name");
}

void TPLXSVCListenerSNPS::OnBindingError(const TSynapseBinding& aBinding,
                                         const std::exception& aException) {
    e_Log->LogLine("ERROR: Listening: " + aBinding.f_BindingName + ": " +
                   aBinding.AddressAndPort() + ": " + aException.what());
}

void TPLXSVCListenerSNPS::OnStartListening(const TSynapseBinding& aBinding) {
    e_Log->LogLine("Start listening: " + aBinding.f_BindingName + ": " + aBinding.AddressAndPort());
}

void TPLXSVCListenerSNPS::OnStopListening(const TSynapseBinding& aBinding) {
    e_Log->LogLine("Stop listening: " + aBinding.f_BindingName + ": " + aBinding.AddressAndPort());
}

void TPLXSVCListenerSNPS::OnError(const std::string& aText) {
    e_Log->LogLine("ERROR: Listener: " + aText);
}

void TPLXSVCListenerSNPS::OnAcceptExhausted(int aError) {
    // Logged once per exhaustion burst, from Shed; the matching recovery line follows from
    // AcceptOne.
    e_Log->LogLine("ERROR: Listener: accept: " + sockets::ErrorText(aError) +
                   ": new connections are refused until it recovers");
}

void TPLXSVCListenerSNPS::OnAcceptRecovered(std::uint64_t aRefused) {
    // aRefused counts the connections accepted and closed at once through the reserve during the
    // burst.
    e_Log->LogLine("INFO: Listener: accepting again; " + std::to_string(aRefused) +
                   " connection(s) refused meanwhile");
}

} // namespace plx
