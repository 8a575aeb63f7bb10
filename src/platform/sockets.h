// Thin wrappers over the TCP socket calls, the readiness poll and the
// interrupt event: the only place where the listener, the waiter, the line
// collector, the socket writers, the control tool and the tests touch sockets
// directly.
//
// Each call stands alone, is safe from any thread and never throws: results
// are 0 or the errno of the failed call. ErrorText() turns such a code into
// the server's wording, "Socket error <code>: <system description>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/uio.h>

namespace plx {

using TSocketHandle = int;

// Address family of a socket or peer, as the server reports it.
enum TSockFamily : std::int32_t {
    sfam_Unknown = 0,
    sfam_IPv4 = 4,
    sfam_IPv6 = 6,
};

// One end of a connection as text: numeric address, port, family. An IPv4
// peer seen through an IPv6 socket (::ffff:a.b.c.d) is reported as IPv4.
struct TSockAddress {
    std::string Address;
    std::int32_t Port = 0;
    TSockFamily Family = sfam_Unknown;
};

namespace sockets {

inline constexpr TSocketHandle kNoSocket = -1;

// Creation and options ------------------------------------------------------

// A TCP stream socket of the family (close-on-exec, blocking).
int CreateTcp(TSockFamily aFamily, TSocketHandle& aOut);
// Closes the handle and sets it to kNoSocket; a kNoSocket handle is left alone.
int Close(TSocketHandle& aSocket);
int SetNonBlocking(TSocketHandle aSocket, bool aOn);
int SetReuseAddr(TSocketHandle aSocket, bool aOn);
int SetIPv6Only(TSocketHandle aSocket, bool aOn);
// SO_LINGER: aOn false switches lingering off.
int SetLinger(TSocketHandle aSocket, bool aOn, int aSeconds);
int SetNoDelay(TSocketHandle aSocket, bool aOn);
int SetKeepAlive(TSocketHandle aSocket, bool aOn);
int SetSendBufferSize(TSocketHandle aSocket, int aBytes);
int SetRecvBufferSize(TSocketHandle aSocket, int aBytes);

// Addresses are numeric ("0.0.0.0", "::0", "127.0.0.1", "::1", ...); ports
// are decimal 0..65535. Anything else gives EINVAL.
int Bind(TSocketHandle aSocket, std::string_view aAddress, std::string_view aPort);
int Listen(TSocketHandle aSocket, int aBacklog);
// Accepts one pending connection. The new socket is close-on-exec and
// non-blocking. EAGAIN when none is pending on a non-blocking listener.
int Accept(TSocketHandle aListener, TSocketHandle& aOut);
// Starts or completes a connect; a non-blocking socket gives EINPROGRESS.
int Connect(TSocketHandle aSocket, std::string_view aAddress, std::string_view aPort);
// Creates a TCP socket of the address's family and connects it, blocking.
// On failure aOut is kNoSocket.
int ConnectTcp(std::string_view aAddress, std::string_view aPort, TSocketHandle& aOut);
// The pending error of the socket (SO_ERROR), e.g. the outcome of a connect.
int PendingError(TSocketHandle aSocket, int& aError);
int ShutdownWrite(TSocketHandle aSocket);
// Shuts both directions: the owner's next read sees the end of the stream,
// so it closes the socket itself (the handle stays valid until then).
int ShutdownBoth(TSocketHandle aSocket);

// Data ----------------------------------------------------------------------

// Whether a send or receive may wait for the socket.
enum class TSockWait : std::uint8_t {
    sw_AsSocket, // as the socket's mode says
    sw_Never,    // never, whatever the mode: a call that would wait gives EAGAIN
                 // (the line collector and the socket writers must not stall
                 // their worker)
};

// aGot 0 with result 0 means the peer closed the connection.
int Recv(TSocketHandle aSocket, void* aBuf, std::size_t aLen, std::size_t& aGot,
         TSockWait aWait = TSockWait::sw_AsSocket);
// Never raises SIGPIPE; a closed peer gives EPIPE or ECONNRESET.
int Send(TSocketHandle aSocket, const void* aBuf, std::size_t aLen, std::size_t& aSent,
         TSockWait aWait = TSockWait::sw_AsSocket);
// One gathered send of aCount pieces, never waiting and never raising
// SIGPIPE; aSent is what the socket took.
int SendV(TSocketHandle aSocket, const struct iovec* aPieces, int aCount, std::size_t& aSent);
// Learns without waiting or consuming anything whether the peer closed:
// aWaiting 0 with result 0 means closed, 1 that bytes are waiting; EAGAIN
// means the connection is alive with nothing to read.
int Peek(TSocketHandle aSocket, std::size_t& aWaiting);
// A connected pair of non-blocking local stream sockets (tests, internal
// pipes); both kNoSocket on failure.
int SocketPair(TSocketHandle aOut[2]);
// The error under which the line collector reports a peer that closed.
int ConnResetCode();

// A descriptor held in reserve (read-only /dev/null, close-on-exec): a
// process out of descriptors closes it to accept one connection and close
// that at once, instead of leaving the connection waiting.
int OpenReserveDescriptor(TSocketHandle& aOut);

// Names ---------------------------------------------------------------------

int PeerAddress(TSocketHandle aSocket, TSockAddress& aOut);
int LocalAddress(TSocketHandle aSocket, TSockAddress& aOut);

// The user owning the other end of a connection made on this machine, as
// the kernel knows it: the peer credentials of a local-domain socket, or the
// owner of the peer's TCP socket (found by its address and port through the
// kernel's socket table). ENOENT when the peer socket is not on this host.
int LocalPeerUid(TSocketHandle aSocket, std::uint32_t& aUid);

// Errors --------------------------------------------------------------------

// The system's description of an errno.
std::string ErrorDescription(int aCode);
// "Socket error <code>: <description>".
std::string ErrorText(int aCode);
bool IsWouldBlock(int aCode);
// The peer gave up the connection before it was accepted.
bool IsConnAborted(int aCode);
// A network error of the one connection being accepted, which accept passes
// on (the connection is gone; the listening socket is fine).
bool IsAcceptNetworkError(int aCode);
// An accepted connection that the peer already reset or closed: asking for
// its addresses fails with "not connected" or a reset.
bool IsPeerGone(int aCode);
// Accept failed because the process or the system ran out of descriptors
// (EMFILE, ENFILE) or of memory (ENOBUFS, ENOMEM): the listening socket is
// fine, the connection waits in the backlog.
bool IsOutOfResources(int aCode);
// The descriptor part of IsOutOfResources.
bool IsOutOfDescriptors(int aCode);
bool IsInProgress(int aCode);

// Readiness -----------------------------------------------------------------

// Readiness bits of a poll entry: asked in Events, reported in REvents.
// Error, hang-up and invalid handle are always reported.
enum : std::uint16_t {
    spoll_In = 0x01,    // data or a pending connection can be taken
    spoll_Out = 0x02,   // data can be sent, or a connect completed
    spoll_RdHup = 0x04, // the peer closed its sending side
    spoll_Err = 0x08,
    spoll_Hup = 0x10,
    spoll_Nval = 0x20,
};

// One handle to watch; a negative Handle is skipped (REvents stays 0).
struct TSockPollEntry {
    TSocketHandle Handle = kNoSocket;
    std::uint16_t Events = 0;
    std::uint16_t REvents = 0;
};

// Waits until one of the entries is ready or the time passes
// (aTimeoutMs 0xFFFFFFFF waits without limit). aReady is the number of
// entries with REvents set (0: timed out). Signals that interrupt the wait do
// not end it early: it resumes with the remaining time.
int Poll(TSockPollEntry* aEntries, std::size_t aCount, std::uint32_t aTimeoutMs, int& aReady);

// One handle reported ready by TPollSet::Wait: the token it was added with
// and the readiness bits that occurred.
struct TPollReady {
    void* Token = nullptr;
    std::uint16_t REvents = 0;
};

// A kernel readiness set (epoll, level-triggered): the handles stay in the
// set between waits, so a wait costs what is ready rather than what is
// watched. Each handle carries the caller's token. Owned and used by one
// thread; a handle closed while in the set leaves it by itself.
class TPollSet {
public:
    TPollSet() = default;
    ~TPollSet();
    TPollSet(const TPollSet&) = delete;
    TPollSet& operator=(const TPollSet&) = delete;

    // 0 or the errno.
    int Open();
    // aEvents in spoll_ bits; error and hang-up are always reported.
    int Add(TSocketHandle aHandle, std::uint16_t aEvents, void* aToken);
    int Modify(TSocketHandle aHandle, std::uint16_t aEvents, void* aToken);
    // A handle that is not in the set (or already closed) is no error.
    void Remove(TSocketHandle aHandle);
    // Waits as Poll does (0xFFFFFFFF without limit; signals do not end it
    // early) and fills at most aMax entries; aReady 0 means timed out.
    int Wait(TPollReady* aOut, int aMax, std::uint32_t aTimeoutMs, int& aReady);

private:
    int f_Handle = -1;
};

} // namespace sockets

// A TCP socket handle with one owner: closed when the owner lets it go.
// Not thread-safe; belongs to whichever thread holds it.
class TTcpSocket {
public:
    TTcpSocket() = default;
    explicit TTcpSocket(TSocketHandle aHandle) : f_Handle(aHandle) {}
    ~TTcpSocket() { Close(); }
    TTcpSocket(TTcpSocket&& aOther) noexcept : f_Handle(aOther.Release()) {}
    TTcpSocket& operator=(TTcpSocket&& aOther) noexcept;
    TTcpSocket(const TTcpSocket&) = delete;
    TTcpSocket& operator=(const TTcpSocket&) = delete;

    TSocketHandle Handle() const { return f_Handle; }
    bool IsOpen() const { return f_Handle != sockets::kNoSocket; }
    // Gives up ownership without closing.
    TSocketHandle Release();
    void Close();

private:
    TSocketHandle f_Handle = sockets::kNoSocket;
};

// A manual-reset event on an eventfd: once signalled it stays signalled until
// Reset(). Signal() may be called from any thread; Reset() and polling on
// Handle() belong to the owner's thread.
class TEventManual {
public:
    TEventManual() = default;
    ~TEventManual();
    TEventManual(const TEventManual&) = delete;
    TEventManual& operator=(const TEventManual&) = delete;

    // Creates the event, not signalled. Returns 0 or errno.
    int Open();
    int Signal();
    int Reset();
    // The handle to watch for readability; kNoSocket before Open().
    TSocketHandle Handle() const { return f_Handle; }

private:
    TSocketHandle f_Handle = sockets::kNoSocket;
};

} // namespace plx
