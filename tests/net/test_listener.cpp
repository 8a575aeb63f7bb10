// Listener: bindings per IP version, accepted sockets reaching the handler of
// their binding, ports that cannot be bound, peer checks, accept failures
// (one connection lost, restart of all bindings) and prompt stop. Real
// loopback sockets on ephemeral ports; every wait has a deadline.
#include "net/listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace plx {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 10s;

// Log lines collected from the listener thread.
class TRecordingLog : public TPLXLogSink {
public:
    void LogLine(std::string_view text) override {
        std::lock_guard<std::mutex> lock(f_Mutex);
        f_Lines.emplace_back(text);
        f_Changed.notify_all();
    }
    // Waits until `aLine` was logged at least `aTimes` times.
    bool WaitForLine(const std::string& aLine, int aTimes = 1) {
        std::unique_lock<std::mutex> lock(f_Mutex);
        // The predicate is checked under the lock before the first wait and after each
        // notification, so a line logged before the call is still counted. It returns false only
        // when kDeadline passes first. Example: with one matching line already logged,
        // WaitForLine(x, 2) returns true once a second x arrives.
        return f_Changed.wait_for(lock, kDeadline, [&] { return CountLocked(aLine) >= aTimes; });
    }
    int Count(const std::string& aLine) {
        std::lock_guard<std::mutex> lock(f_Mutex);
        return CountLocked(aLine);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(f_Mutex);
        // Returns a copy, so callers can scan it without holding the lock while the listener
        // thread keeps logging.
        return f_Lines;
    }

private:
    // Counts exact whole-line matches only. The caller must already hold f_Mutex. Prefix matches
    // are done by the tests on a copy taken with Lines().
    int CountLocked(const std::string& aLine) const {
        int n = 0;
        for (const auto& l : f_Lines)
            n += l == aLine ? 1 : 0;
        return n;
    }
    std::mutex f_Mutex;
    std::condition_variable f_Changed;
    std::vector<std::string> f_Lines;
};

// One OnAcceptPeer call as recorded: the handed-over socket together with the address details and
// binding name that came with it.
struct TAccepted {
    TTcpSocket Socket;
    std::string RemoteAddr;
    std::int32_t RemotePort = 0;
    std::string LocalAddr;
    std::int32_t LocalPort = 0;
    TSockFamily ConnType = sfam_Unknown;
    std::string BindingName;
};

// Keeps every accepted socket, as the service would queue it.
class TRecordingAcceptor : public TSynapseAcceptPeerHandler {
public:
    // Runs on the listener thread. It wraps the raw handle in TTcpSocket at once and appends the
    // record, then wakes Take.
    void OnAcceptPeer(TSocketHandle aSocket, const std::string& aRemoteAddr,
                      std::int32_t aRemotePort, const std::string& aLocalAddr,
                      std::int32_t aLocalPort, TSockFamily aConnType,
                      const std::string& aBindingName) override {
        std::lock_guard<std::mutex> lock(f_Mutex);
        f_Accepted.push_back(TAccepted{TTcpSocket(aSocket), aRemoteAddr, aRemotePort, aLocalAddr,
                                       aLocalPort, aConnType, aBindingName});
        f_Changed.notify_all();
    }
    // Waits for the next accepted connection and takes it.
    bool Take(TAccepted& aOut) {
        std::unique_lock<std::mutex> lock(f_Mutex);
        // If nothing arrives within kDeadline, this returns false and leaves aOut untouched.
        if (!f_Changed.wait_for(lock, kDeadline, [&] { return !f_Accepted.empty(); }))
            return false;
        // The oldest record is taken first.
        aOut = std::move(f_Accepted.front());
        f_Accepted.pop_front();
        return true;
    }
    // Records accepted but not yet taken. Tests use it to show that no connection reached a
    // handler it should not have.
    std::size_t Pending() {
        std::lock_guard<std::mutex> lock(f_Mutex);
        return f_Accepted.size();
    }

private:
    std::mutex f_Mutex;
    std::condition_variable f_Changed;
    std::deque<TAccepted> f_Accepted;
};

// The server's listener with scripted failures of accept and of the peer
// address.
class TScriptedListener : public TPLXSVCListenerSNPS {
public:
    // aLog and 5 are passed through unchanged to the base listener.
    explicit TScriptedListener(TPLXLogSink* aLog) : TPLXSVCListenerSNPS(aLog, 5) {}
    // The derived destructor stops the thread. Otherwise the thread could still call the overrides
    // below while this object's members are being destroyed, because derived members are destroyed
    // before the base destructor runs.
    ~TScriptedListener() override { StopThread(); }

    // Each call queues one error. Each queued error stands in for exactly one later AcceptSocket
    // call, in order. Example: three calls make the next three accepts fail, and the fourth is
    // real.
    void FailNextAccept(int aError) {
        std::lock_guard<std::mutex> lock(f_Mutex);
        f_AcceptErrors.push_back(aError);
    }
    // This setting is sticky: once on, every later peer lookup reports port 0 until it is turned
    // off.
    void ReportZeroPeerPort(bool aOn) { f_ZeroPeerPort.store(aOn); }
    // This setting is one-shot: PeerAddressOf clears it on its first use.
    void FailNextPeerAddress(int aError) { f_PeerAddressError.store(aError); }

protected:
    // A scripted error is returned without calling the base accept. The pending connection
    // therefore stays on the listening socket, and a later real accept can take it.
    int AcceptSocket(TSocketHandle aListener, TSocketHandle& aOut) override {
        {
            // The lock covers only the error queue, not the real accept below.
            std::lock_guard<std::mutex> lock(f_Mutex);
            if (!f_AcceptErrors.empty()) {
                const int err = f_AcceptErrors.front();
                f_AcceptErrors.pop_front();
                return err;
            }
        }
        return TPLXSVCListenerSNPS::AcceptSocket(aListener, aOut);
    }
    int PeerAddressOf(TSocketHandle aSocket, TSockAddress& aOut) override {
        // exchange reads and clears the error in one step, so it is reported once and aOut is left
        // unfilled. The next connection gets its real address.
        if (const int scripted = f_PeerAddressError.exchange(0))
            return scripted;
        const int err = TPLXSVCListenerSNPS::PeerAddressOf(aSocket, aOut);
        // The real lookup runs first and its error is kept. Only the port is overwritten, which
        // the listener then treats as an invalid peer.
        if (f_ZeroPeerPort.load())
            aOut.Port = 0;
        return err;
    }

private:
    std::mutex f_Mutex;
    std::deque<int> f_AcceptErrors;
    std::atomic<bool> f_ZeroPeerPort{false};
    std::atomic<int> f_PeerAddressError{0};
};

// Polls `aDone` until it holds or the deadline passes.
bool Eventually(const std::function<bool()>& aDone) {
    // The deadline is checked only after a failed try. yield keeps the polling tight without
    // sleeping.
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!aDone()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// A port that was free a moment ago (the system's choice for port 0).
std::string FreePort() {
    // Binding to port 0 lets the system pick a port, which is read back. The socket is released
    // when sock goes out of scope. Anything else may take the port before a test binds it.
    TSocketHandle fd = sockets::kNoSocket;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function. A failure is
    // recorded and the function goes on.
    EXPECT_EQ(sockets::CreateTcp(sfam_IPv4, fd), 0);
    TTcpSocket sock(fd);
    EXPECT_EQ(sockets::Bind(fd, "127.0.0.1", "0"), 0);
    TSockAddress local;
    EXPECT_EQ(sockets::LocalAddress(fd, local), 0);
    return std::to_string(local.Port);
}

// A socket that listens on a loopback port the system chose (`aPort`), so
// that the listener finds that port taken; not open when that failed.
TTcpSocket ListenOnFreeLoopbackPort(std::string& aPort) {
    // On any failure this returns a default TTcpSocket, which callers detect with IsOpen(), and
    // aPort is left unchanged. Listening with a backlog of 1 is enough to hold the port.
    TSocketHandle fd = sockets::kNoSocket;
    if (sockets::CreateTcp(sfam_IPv4, fd) != 0)
        return TTcpSocket();
    // The handle is wrapped before the checks, so every return path below goes through the
    // wrapper.
    TTcpSocket sock(fd);
    TSockAddress local;
    if (sockets::Bind(fd, "127.0.0.1", "0") != 0 || sockets::Listen(fd, 1) != 0 ||
        sockets::LocalAddress(fd, local) != 0)
        return TTcpSocket();
    aPort = std::to_string(local.Port);
    return sock;
}

TTcpSocket Connect(const std::string& aAddress, const std::string& aPort) {
    TSocketHandle fd = sockets::kNoSocket;
    // A failure is recorded with the address and port. The wrapper is still returned, holding fd
    // as ConnectTcp left it.
    EXPECT_EQ(sockets::ConnectTcp(aAddress, aPort, fd), 0) << aAddress << " " << aPort;
    return TTcpSocket(fd);
}

// True when the peer closes `aSock` within the deadline.
bool PeerCloses(const TTcpSocket& aSock) {
    // This waits up to 10000 ms for readability, the same 10 s as kDeadline. A close or a reset
    // makes the socket readable.
    int ready = 0;
    sockets::TSockPollEntry entry{aSock.Handle(), sockets::spoll_In, 0};
    // If Poll fails or times out with nothing ready, no close is reported.
    if (sockets::Poll(&entry, 1, 10000, ready) != 0 || ready == 0)
        return false;
    char buf[16];
    std::size_t got = 0;
    const int err = sockets::Recv(aSock.Handle(), buf, sizeof(buf), got);
    // Zero bytes with no error is an orderly close, and ECONNRESET is a reset. Data or any other
    // error counts as not closed.
    return (err == 0 && got == 0) || err == ECONNRESET;
}

std::string PortOf(const TSynapseListenerThread& aListener, TSockFamily aFamily) {
    // Returns the port of the first listening address of that family as a decimal string, or an
    // empty string when there is none.
    for (const TSockAddress& a : aListener.ListeningAddresses())
        if (a.Family == aFamily)
            return std::to_string(a.Port);
    return {};
}

// Tests with IPv6 skip or soften their checks on hosts where ::1 cannot be bound.
bool IPv6LoopbackWorks() {
    TSocketHandle fd = sockets::kNoSocket;
    if (sockets::CreateTcp(sfam_IPv6, fd) != 0)
        return false;
    TTcpSocket sock(fd);
    return sockets::Bind(fd, "::1", "0") == 0;
}

// --- bindings -----------------------------------------------------------------

TEST(Listener, IPVersionsChooseTheBindingsIPv6First) {
    // Known before any listener starts, and used only to gate the stop-line check below.
    const bool v6 = IPv6LoopbackWorks();
    const struct {
        TSynapseListenerIPVersions Versions;
        bool Loopback;
        std::vector<std::string> Expected;
    } cases[] = {
        {ipver_46, true, {"Command: [::1]:0", "Command: 127.0.0.1:0"}},
        {ipver_4, true, {"Command: 127.0.0.1:0"}},
        {ipver_6, true, {"Command: [::1]:0"}},
        {ipver_46, false, {"Command: [::0]:0", "Command: 0.0.0.0:0"}},
        {ipver_4, false, {"Command: 0.0.0.0:0"}},
        {ipver_6, false, {"Command: [::0]:0"}},
    };
    for (const auto& c : cases) {
        TRecordingLog log;
        {
            // Scoped, so the listener is destroyed at the closing brace and its stop lines are in
            // the log before the checks below.
            TPLXSVCListenerSNPS listener(&log, 5);
            if (c.Loopback)
                listener.AddPortForLocalhost("Command", "0", c.Versions, nullptr);
            else
                listener.AddPortForAny("Command", "0", c.Versions, nullptr);
            listener.StartListen();
            // Every binding reports either its start or its failure.
            ASSERT_TRUE(Eventually([&] { return log.Lines().size() >= c.Expected.size(); }));
        }
        // Each binding in order, whether it opened or failed.
        std::vector<std::string> seen;
        for (const std::string& line : log.Lines()) {
            for (const std::string& b : c.Expected) {
                if (line == "Start listening: " + b ||
                    line.rfind("ERROR: Listening: " + b + ": ", 0) == 0)
                    seen.push_back(b);
            }
        }
        EXPECT_EQ(seen, c.Expected) << c.Versions << " " << c.Loopback;
        // The first expected binding logs a stop only if it opened. Without IPv6 it may be an IPv6
        // binding that failed, so the check is skipped.
        if (v6) {
            EXPECT_EQ(log.Count("Stop listening: " + c.Expected.front()), 1);
        }
    }
}

TEST(Listener, AcceptedSocketsReachTheHandlerOfTheirBinding) {
    TRecordingLog log;
    TRecordingAcceptor clients;
    TRecordingAcceptor commands;
    TPLXSVCListenerSNPS listener(&log, 5);
    // Two bindings with separate handlers. The any-address binding feeds clients and the loopback
    // one feeds commands.
    listener.AddPortForAny("Client", "0", ipver_4, &clients);
    listener.AddPortForLocalhost("Command", "0", ipver_4, &commands);
    listener.StartListen();
    // The index checks below rely on ListeningAddresses listing bindings in the order they were
    // added.
    ASSERT_TRUE(Eventually([&] { return listener.ListeningAddresses().size() == 2; }));
    const std::vector<TSockAddress> addresses = listener.ListeningAddresses();
    EXPECT_EQ(addresses[0].Address, "0.0.0.0");
    EXPECT_EQ(addresses[1].Address, "127.0.0.1");
    // Port 0 was requested, so the real ports are known only from ListeningAddresses.
    const std::string clientPort = std::to_string(addresses[0].Port);
    const std::string commandPort = std::to_string(addresses[1].Port);

    const struct {
        const std::string& Port;
        TRecordingAcceptor& Handler;
        const char* Binding;
    } cases[] = {{clientPort, clients, "Client"}, {commandPort, commands, "Command"}};
    for (const auto& c : cases) {
        TTcpSocket peer = Connect("127.0.0.1", c.Port);
        TSockAddress peerLocal;
        // The client's own port, which the listener must report as RemotePort.
        ASSERT_EQ(sockets::LocalAddress(peer.Handle(), peerLocal), 0);
        TAccepted got;
        ASSERT_TRUE(c.Handler.Take(got)) << c.Binding;
        EXPECT_EQ(got.BindingName, c.Binding);
        EXPECT_EQ(got.RemoteAddr, "127.0.0.1");
        EXPECT_EQ(got.RemotePort, peerLocal.Port);
        EXPECT_EQ(got.LocalAddr, "127.0.0.1");
        EXPECT_EQ(std::to_string(got.LocalPort), c.Port);
        EXPECT_EQ(got.ConnType, sfam_IPv4);

        // The handed-over socket is the live connection.
        std::size_t sent = 0;
        // Bytes sent by the peer must arrive on the handed-over socket.
        ASSERT_EQ(sockets::Send(peer.Handle(), "ping", 4, sent), 0);
        int ready = 0;
        sockets::TSockPollEntry entry{got.Socket.Handle(), sockets::spoll_In, 0};
        ASSERT_EQ(sockets::Poll(&entry, 1, 10000, ready), 0);
        char buf[8] = {};
        std::size_t n = 0;
        ASSERT_EQ(sockets::Recv(got.Socket.Handle(), buf, sizeof(buf), n), 0);
        EXPECT_EQ(std::string(buf, n), "ping");
    }
    // Each connection reached exactly one handler, and no extra ones are queued.
    EXPECT_EQ(clients.Pending() + commands.Pending(), 0u);
}

TEST(Listener, ManyConnectionsAreAllAccepted) {
    TRecordingLog log;
    TRecordingAcceptor acceptor;
    TPLXSVCListenerSNPS listener(&log, 5);
    listener.AddPortForLocalhost("Client", "0", ipver_4, &acceptor);
    listener.StartListen();
    // IsStarted is the signal that the port can be read from ListeningAddresses.
    ASSERT_TRUE(Eventually([&] { return listener.IsStarted(); }));
    const std::string port = PortOf(listener, sfam_IPv4);
    std::vector<TTcpSocket> peers;
    // All 20 are connected before any is taken, so the listener must accept a burst rather than
    // one connection per test step.
    for (int i = 0; i < 20; ++i)
        peers.push_back(Connect("127.0.0.1", port));
    for (int i = 0; i < 20; ++i) {
        TAccepted got;
        ASSERT_TRUE(acceptor.Take(got)) << i;
    }
}

TEST(Listener, IPv6PeersAreReportedAsIPv6) {
    if (!IPv6LoopbackWorks())
        GTEST_SKIP() << "no IPv6 loopback here";
    TRecordingLog log;
    TRecordingAcceptor acceptor;
    TPLXSVCListenerSNPS listener(&log, 5);
    listener.AddPortForLocalhost("Client", "0", ipver_6, &acceptor);
    listener.StartListen();
    ASSERT_TRUE(Eventually([&] { return listener.IsStarted(); }));
    TTcpSocket peer = Connect("::1", PortOf(listener, sfam_IPv6));
    TAccepted got;
    ASSERT_TRUE(acceptor.Take(got));
    // The IPv6 address is reported without brackets.
    EXPECT_EQ(got.RemoteAddr, "::1");
    EXPECT_EQ(got.ConnType, sfam_IPv6);
}

TEST(Listener, APortInUseIsLoggedAndTheOthersKeepListening) {
    // Something else already listens on this port.
    std::string takenPort;
    // occupier holds the port until it is closed below.
    TTcpSocket occupier = ListenOnFreeLoopbackPort(takenPort);
    ASSERT_TRUE(occupier.IsOpen());

    TRecordingLog log;
    TRecordingAcceptor acceptor;
    TPLXSVCListenerSNPS listener(&log, 5);
    // Both bindings share one handler, and BindingName tells them apart.
    listener.AddPortForLocalhost("Client", takenPort, ipver_4, &acceptor);
    listener.AddPortForLocalhost("Command", "0", ipver_4, &acceptor);
    listener.StartListen();
    // The error text is the binding, address:port, the failing step, then the system's error text.
    EXPECT_TRUE(log.WaitForLine("ERROR: Listening: Client: 127.0.0.1:" + takenPort +
                                ": Bind: " + sockets::ErrorText(EADDRINUSE)));
    // The other binding starts despite the failure. Its log text keeps the requested port 0.
    ASSERT_TRUE(log.WaitForLine("Start listening: Command: 127.0.0.1:0"));
    ASSERT_TRUE(Eventually([&] { return listener.IsStarted(); }));
    // Only the binding that opened has an address.
    ASSERT_EQ(listener.ListeningAddresses().size(), 1u);

    TTcpSocket peer = Connect("127.0.0.1", PortOf(listener, sfam_IPv4));
    TAccepted got;
    ASSERT_TRUE(acceptor.Take(got));
    EXPECT_EQ(got.BindingName, "Command");
    EXPECT_EQ(listener.BindingsNotListening(), 1);

    // The port is retried, an ERROR line each time, until it opens.
    const std::string failed = "ERROR: Listening: Client: 127.0.0.1:" + takenPort +
                               ": Bind: " + sockets::ErrorText(EADDRINUSE);
    // A second failure shows that the listener retries on its own while the port is still taken.
    ASSERT_TRUE(log.WaitForLine(failed, 2));
    occupier.Close();
    // The retry picks up the freed port without another StartListen.
    ASSERT_TRUE(log.WaitForLine("Start listening: Client: 127.0.0.1:" + takenPort));
    ASSERT_TRUE(Eventually([&] { return listener.BindingsNotListening() == 0; }));
    TTcpSocket client = Connect("127.0.0.1", takenPort);
    ASSERT_TRUE(acceptor.Take(got));
    EXPECT_EQ(got.BindingName, "Client");
}

TEST(Listener, NothingOpenedGivesUpUntilAskedAgain) {
    // The port is fixed before the listener exists, so the same number can be occupied, freed and
    // then bound.
    const std::string port = FreePort();
    TSocketHandle fd = sockets::kNoSocket;
    ASSERT_EQ(sockets::CreateTcp(sfam_IPv4, fd), 0);
    TTcpSocket occupier(fd);
    ASSERT_EQ(sockets::Bind(fd, "127.0.0.1", port), 0);
    ASSERT_EQ(sockets::Listen(fd, 1), 0);

    TRecordingLog log;
    TPLXSVCListenerSNPS listener(&log, 5);
    listener.AddPortForLocalhost("Client", port, ipver_4, nullptr);
    listener.StartListen();
    const std::string failed =
        "ERROR: Listening: Client: 127.0.0.1:" + port + ": Bind: " + sockets::ErrorText(EADDRINUSE);
    ASSERT_TRUE(log.WaitForLine(failed));
    // Here no binding opened, so the listener does not count as started.
    EXPECT_FALSE(listener.IsStarted());

    occupier.Close();
    // After the failure, a second StartListen on the same object is allowed, and it opens the
    // freed port.
    listener.StartListen();
    ASSERT_TRUE(log.WaitForLine("Start listening: Client: 127.0.0.1:" + port));
    EXPECT_EQ(log.Count(failed), 1) << "no retries while not asked";
}

TEST(Listener, BindingsCannotBeAddedWhileListening) {
    TRecordingLog log;
    TPLXSVCListenerSNPS listener(&log, 5);
    listener.AddPortForLocalhost("Client", "0", ipver_4, nullptr);
    listener.StartListen();
    ASSERT_TRUE(Eventually([&] { return listener.IsStarted(); }));
    // Adding a binding while listening throws std::runtime_error with exactly this message.
    try {
        listener.AddPortForLocalhost("Command", "0", ipver_4, nullptr);
        ADD_FAILURE() << "expected Already listening";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Already listening");
    }
}

// --- peers and accept failures ---------------------------------------------------

TEST(Listener, ConnectionsWithoutAHandlerOrWithAnInvalidPeerAreClosed) {
    TRecordingLog log;
    TRecordingAcceptor acceptor;
    TScriptedListener listener(&log);
    listener.AddPortForLocalhost("Client", "0", ipver_4, &acceptor);
    // A null handler: connections on Other are accepted and then closed.
    listener.AddPortForLocalhost("Other", "0", ipver_4, nullptr);
    listener.StartListen();
    ASSERT_TRUE(Eventually([&] { return listener.ListeningAddresses().size() == 2; }));
    const auto addresses = listener.ListeningAddresses();

    // addresses[1] is Other, by the order in which the bindings were added.
    TTcpSocket unhandled = Connect("127.0.0.1", std::to_string(addresses[1].Port));
    EXPECT_TRUE(PeerCloses(unhandled));

    // From here every peer lookup reports port 0. The listener logs an error and closes the socket
    // without calling the handler.
    listener.ReportZeroPeerPort(true);
    TTcpSocket invalid = Connect("127.0.0.1", std::to_string(addresses[0].Port));
    EXPECT_TRUE(log.WaitForLine("ERROR: Listener: Invalid peer name"));
    EXPECT_TRUE(PeerCloses(invalid));
    // Neither connection reached the handler.
    EXPECT_EQ(acceptor.Pending(), 0u);
}

// A scripted listener with one loopback "Client" binding, started.
struct TStartedScripted {
    // Members are built in declaration order before this body runs: log, acceptor, then listener,
    // which gets &log. They are destroyed in reverse, so the listener stops before acceptor and
    // log go. started is false if the start misses the deadline, and the tests check it.
    TStartedScripted() {
        listener.AddPortForLocalhost("Client", "0", ipver_4, &acceptor);
        listener.StartListen();
        started = Eventually([&] { return listener.IsStarted(); });
    }
    TRecordingLog log;
    TRecordingAcceptor acceptor;
    TScriptedListener listener{&log};
    bool started = false;
};

TEST(Listener, AnAbortedConnectionIsLoggedAndAcceptingGoesOn) {
    TStartedScripted s;
    ASSERT_TRUE(s.started);
    TRecordingLog& log = s.log;
    TRecordingAcceptor& acceptor = s.acceptor;
    TScriptedListener& listener = s.listener;
    // One scripted ECONNABORTED stands in for the next accept. The real connection stays pending
    // and is taken by the following accept, so the handler still gets it.
    listener.FailNextAccept(ECONNABORTED);
    TTcpSocket peer = Connect("127.0.0.1", PortOf(listener, sfam_IPv4));
    EXPECT_TRUE(log.WaitForLine("ERROR: Listener: accept: got already closed connection: " +
                                sockets::ErrorText(ECONNABORTED)));
    TAccepted got;
    ASSERT_TRUE(acceptor.Take(got));
    // An aborted connection is not a failure of the listening socket, so the binding is not
    // stopped.
    EXPECT_EQ(log.Count("Stop listening: Client: 127.0.0.1:0"), 0);
}

TEST(Listener, APeerGoneBeforeItsAddressIsReadIsClosedWithoutAnError) {
    // Both errors mean the peer left before its address was read. Each round uses a fresh fixture,
    // so the one-shot error hits only its first connection.
    for (const int error : {ENOTCONN, ECONNRESET}) {
        TStartedScripted s;
        ASSERT_TRUE(s.started);
        s.listener.FailNextPeerAddress(error);
        TTcpSocket gone = Connect("127.0.0.1", PortOf(s.listener, sfam_IPv4));
        // The listener closes that accepted socket itself.
        EXPECT_TRUE(PeerCloses(gone));
        // The next connection is taken as usual, and nothing was an error.
        TTcpSocket next = Connect("127.0.0.1", PortOf(s.listener, sfam_IPv4));
        TAccepted got;
        ASSERT_TRUE(s.acceptor.Take(got));
        // Neither error produces any ERROR line.
        for (const std::string& line : s.log.Lines())
            EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
    }
}

// --- opening before the start -------------------------------------------------

TEST(Listener, OpeningBeforeTheStartRaisesNamingBindingAddressPortAndCause) {
    std::string takenPort;
    const TTcpSocket occupier = ListenOnFreeLoopbackPort(takenPort);
    ASSERT_TRUE(occupier.IsOpen());

    // The first case reuses a port in use and expects EADDRINUSE. The second uses an address that
    // no local interface is expected to have, and expects EADDRNOTAVAIL. For the service name http
    // as port, only the prefix up to "Bind: " is fixed.
    const struct {
        std::string Address;
        std::string Port;
        std::string Message;
    } cases[] = {
        {"127.0.0.1", takenPort,
         "Client: 127.0.0.1:" + takenPort + ": Bind: " + sockets::ErrorText(EADDRINUSE)},
        {"192.0.2.1", "0", "Client: 192.0.2.1:0: Bind: " + sockets::ErrorText(EADDRNOTAVAIL)},
        {"127.0.0.1", "http", "Client: 127.0.0.1:http: Bind: "},
    };
    for (const auto& c : cases) {
        TRecordingLog log;
        TPLXSVCListenerSNPS listener(&log, 5);
        // A valid binding is added first. OpenBindingsNow still throws for Client, and IsStarted
        // stays false.
        listener.AddPortForLocalhost("Command", "0", ipver_4, nullptr);
        // The two false flags and the null handler are passed unchanged.
        listener.AddBinding2("Client", c.Address, c.Port, false, false, nullptr);
        try {
            listener.OpenBindingsNow();
            ADD_FAILURE() << c.Address << ":" << c.Port << " opened";
        } catch (const EPLXListenerBindingError& e) {
            // The check is on the prefix only, so text after the cause does not matter.
            EXPECT_THAT(e.what(), testing::StartsWith(c.Message));
        }
        EXPECT_FALSE(listener.IsStarted());
    }
}

TEST(Listener, SocketsOpenedBeforeTheStartAreTheOnesListenedOn) {
    const std::string port = FreePort();
    TRecordingLog log;
    TRecordingAcceptor acceptor;
    TPLXSVCListenerSNPS listener(&log, 5);
    listener.AddPortForLocalhost("Client", port, ipver_4, &acceptor);
    // The sockets are opened on the calling thread before any listener thread runs, and errors are
    // raised here.
    listener.OpenBindingsNow();
    // Opened means bound and listening: the port is held, and a peer that
    // connects now waits in the backlog until the thread takes it.
    TPLXSVCListenerSNPS rival(&log, 5);
    rival.AddPortForLocalhost("Client", port, ipver_4, nullptr);
    // A second listener fails to bind the same port, which shows the port is held.
    EXPECT_THROW(rival.OpenBindingsNow(), EPLXListenerBindingError);
    // Connecting succeeds with no thread accepting, because the socket is already listening.
    TTcpSocket early = Connect("127.0.0.1", port);
    EXPECT_EQ(acceptor.Pending(), 0u);

    // The thread listens on the sockets already opened, without binding again, and it takes the
    // early peer.
    listener.StartListen();
    TAccepted got;
    ASSERT_TRUE(acceptor.Take(got));
    EXPECT_EQ(got.BindingName, "Client");
    EXPECT_EQ(got.LocalPort, std::stoi(port));
    EXPECT_TRUE(log.WaitForLine("Start listening: Client: 127.0.0.1:" + port));
    // Once started, OpenBindingsNow throws std::runtime_error.
    EXPECT_THROW(listener.OpenBindingsNow(), std::runtime_error) << "already listening";
}

TEST(Listener, OutOfDescriptorsRefusesTheWaitingConnectionAndKeepsThePortBound) {
    const std::string port = FreePort();
    TRecordingLog log;
    TRecordingAcceptor acceptor;
    TScriptedListener listener(&log);
    listener.AddPortForLocalhost("Client", port, ipver_4, &acceptor);
    listener.StartListen();
    const std::string started = "Start listening: Client: 127.0.0.1:" + port;
    ASSERT_TRUE(log.WaitForLine(started));

    // The reserve descriptor takes the connection that arrived while the
    // process had none, and it is closed at once.
    listener.FailNextAccept(EMFILE);
    TTcpSocket refused = Connect("127.0.0.1", port);
    EXPECT_TRUE(PeerCloses(refused));
    EXPECT_TRUE(log.WaitForLine("ERROR: Listener: accept: " + sockets::ErrorText(EMFILE) +
                                ": new connections are refused until it recovers"));
    // Each connection refused this way adds one to this counter.
    EXPECT_EQ(listener.ConnectionsRefusedExhausted(), 1u);

    // The port never closed, and the next connection is served.
    TTcpSocket peer = Connect("127.0.0.1", port);
    TAccepted got;
    ASSERT_TRUE(acceptor.Take(got));
    // The recovery line reports how many connections were refused during the episode, one here.
    EXPECT_TRUE(
        log.WaitForLine("INFO: Listener: accepting again; 1 connection(s) refused meanwhile"));
    // The binding was neither stopped nor restarted.
    EXPECT_EQ(log.Count("Stop listening: Client: 127.0.0.1:" + port), 0);
    EXPECT_EQ(log.Count(started), 1);
    EXPECT_EQ(listener.BindingsNotListening(), 0);
}

TEST(Listener, OutOfMemoryLeavesTheConnectionWaitingUntilItCanBeAccepted) {
    const std::string port = FreePort();
    TRecordingLog log;
    TRecordingAcceptor acceptor;
    TScriptedListener listener(&log);
    listener.AddPortForLocalhost("Client", port, ipver_4, &acceptor);
    listener.StartListen();
    ASSERT_TRUE(log.WaitForLine("Start listening: Client: 127.0.0.1:" + port));

    // Three failed accepts in a row: ENOBUFS, ENOMEM, ENOBUFS. The refusal ERROR for ENOBUFS
    // appears once even though ENOBUFS occurs twice. The connection is not refused: it stays
    // pending and is taken by the fourth, real accept. So the recovery line reports 0 refused and
    // the counter stays 0.
    for (int i = 0; i < 3; ++i)
        listener.FailNextAccept(i == 1 ? ENOMEM : ENOBUFS);
    TTcpSocket peer = Connect("127.0.0.1", port);
    TAccepted got;
    ASSERT_TRUE(acceptor.Take(got));
    EXPECT_EQ(log.Count("ERROR: Listener: accept: " + sockets::ErrorText(ENOBUFS) +
                        ": new connections are refused until it recovers"),
              1)
        << "once per burst";
    EXPECT_TRUE(
        log.WaitForLine("INFO: Listener: accepting again; 0 connection(s) refused meanwhile"));
    EXPECT_EQ(listener.ConnectionsRefusedExhausted(), 0u);
}

TEST(Listener, AFailedListeningSocketAloneIsOpenedAgain) {
    const std::string port = FreePort();
    TRecordingLog log;
    TRecordingAcceptor acceptor;
    TScriptedListener listener(&log);
    listener.AddPortForLocalhost("Client", port, ipver_4, &acceptor);
    listener.AddPortForLocalhost("Command", "0", ipver_4, &acceptor);
    listener.StartListen();
    const std::string started = "Start listening: Client: 127.0.0.1:" + port;
    ASSERT_TRUE(log.WaitForLine(started));
    ASSERT_TRUE(Eventually([&] { return listener.ListeningAddresses().size() == 2; }));

    // EINVAL is treated as a failure of this listening socket. Only that binding is stopped and
    // opened again on the same port, and the other binding is left running.
    listener.FailNextAccept(EINVAL);
    TTcpSocket lost = Connect("127.0.0.1", port);
    EXPECT_TRUE(log.WaitForLine("ERROR: Listener: accept: " + sockets::ErrorText(EINVAL)));
    EXPECT_TRUE(log.WaitForLine("Stop listening: Client: 127.0.0.1:" + port));
    // A second Start line for Client shows it was reopened.
    ASSERT_TRUE(log.WaitForLine(started, 2));
    EXPECT_EQ(log.Count("Stop listening: Command: 127.0.0.1:0"), 0);

    // The reopened socket serves new connections.
    TTcpSocket peer = Connect("127.0.0.1", port);
    TAccepted got;
    ASSERT_TRUE(acceptor.Take(got));
}

// --- stop -------------------------------------------------------------------------

TEST(Listener, StopAndRestartOnTheSamePort) {
    // FreePort gives a fixed port, so the second round binds the same number again after the stop.
    const std::string port = FreePort();
    TRecordingLog log;
    TRecordingAcceptor acceptor;
    TPLXSVCListenerSNPS listener(&log, 5);
    listener.AddPortForLocalhost("Client", port, ipver_4, &acceptor);
    const std::string started = "Start listening: Client: 127.0.0.1:" + port;
    const std::string stopped = "Stop listening: Client: 127.0.0.1:" + port;
    // Log lines accumulate, so round N waits for the Nth Start and Stop line.
    for (int round = 1; round <= 2; ++round) {
        listener.StartListen();
        ASSERT_TRUE(log.WaitForLine(started, round));
        ASSERT_TRUE(Eventually([&] { return listener.IsStarted(); }));
        TTcpSocket peer = Connect("127.0.0.1", port);
        TAccepted got;
        ASSERT_TRUE(acceptor.Take(got));

        listener.StopListen();
        ASSERT_TRUE(log.WaitForLine(stopped, round));
        ASSERT_TRUE(Eventually([&] { return !listener.IsStarted(); }));
        // After StopListen, no listening address remains.
        EXPECT_TRUE(listener.ListeningAddresses().empty());
    }
    // Nobody listens any more.
    TSocketHandle fd = sockets::kNoSocket;
    // After the second stop, a connect to the port is refused.
    EXPECT_EQ(sockets::ConnectTcp("127.0.0.1", port, fd), ECONNREFUSED);
}

TEST(Listener, DestructionIsPromptInEveryState) {
    // State 0: bindings added but never started. State 1: listening. State 2: listening, then
    // ListenerAbortThread.
    for (int state = 0; state < 3; ++state) {
        TRecordingLog log;
        auto listener = std::make_unique<TPLXSVCListenerSNPS>(&log, 5);
        listener->AddPortForLocalhost("Client", "0", ipver_4, nullptr);
        if (state >= 1) {
            listener->StartListen();
            ASSERT_TRUE(Eventually([&] { return listener->IsStarted(); }));
        }
        if (state == 2)
            listener->ListenerAbortThread();
        // Destruction runs on another thread and must finish within kDeadline.
        auto done = std::async(std::launch::async, [&] { listener.reset(); });
        ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready) << state;
        if (state >= 1) {
            // A started listener logs exactly one stop line, even when its thread was aborted
            // first.
            EXPECT_EQ(log.Count("Stop listening: Client: 127.0.0.1:0"), 1) << state;
        }
    }
}

} // namespace
} // namespace plx
