// TCP sockets, poll and eventfd on Linux.
#include "platform/sockets.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace plx {

namespace {

// Falls back to EIO when errno is 0, so a failed call never reports success to a caller that
// treats 0 as no error.
int LastError() {
    return errno != 0 ? errno : EIO;
}

// Turns a system call's return into this file's convention: a negative result becomes the errno,
// and anything else becomes 0.
int Result(int aRc) {
    return aRc < 0 ? LastError() : 0;
}

int SetIntOption(TSocketHandle aSocket, int aLevel, int aName, int aValue) {
    return Result(setsockopt(aSocket, aLevel, aName, &aValue, sizeof(aValue)));
}

// The whole text must be digits within 0..65535. "8080" gives htons(8080), while "", "80x" (ptr
// stops before end) and "65536" all give EINVAL. The port is stored in network order, ready for a
// sockaddr.
int ParsePort(std::string_view aPort, in_port_t& aOut) {
    unsigned value = 0;
    const char* end = aPort.data() + aPort.size();
    auto [ptr, ec] = std::from_chars(aPort.data(), end, value);
    if (aPort.empty() || ec != std::errc() || ptr != end || value > 65535)
        return EINVAL;
    aOut = htons(static_cast<std::uint16_t>(value));
    return 0;
}

// Numeric address and port into a socket address of the matching family.
int MakeAddress(std::string_view aAddress, std::string_view aPort, sockaddr_storage& aOut,
                socklen_t& aLen) {
    in_port_t port = 0;
    if (int err = ParsePort(aPort, port))
        return err;
    // A valid numeric address is always shorter than INET6_ADDRSTRLEN, so longer text is rejected
    // before it is copied into the NUL-terminated string that inet_pton needs.
    if (aAddress.size() >= INET6_ADDRSTRLEN)
        return EINVAL;
    const std::string text(aAddress);
    // The structure is zeroed first so that fields not set below, such as sin6_flowinfo and
    // sin6_scope_id, are 0 when bound or connected.
    std::memset(&aOut, 0, sizeof(aOut));
    auto* v4 = reinterpret_cast<sockaddr_in*>(&aOut);
    // IPv4 is tried first, and IPv6 only when the text is not dotted IPv4. aLen tells bind or
    // connect which structure size to read.
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = port;
        aLen = sizeof(sockaddr_in);
        return 0;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&aOut);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = port;
        aLen = sizeof(sockaddr_in6);
        return 0;
    }
    return EINVAL;
}

TSockFamily FamilyOf(const std::string& aAddress) {
    return aAddress.find(':') != std::string::npos ? sfam_IPv6 : sfam_IPv4;
}

int AddressToText(const sockaddr_storage& aAddr, TSockAddress& aOut) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (aAddr.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&aAddr);
        if (!inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof(buf)))
            return LastError();
        aOut = {buf, ntohs(v4->sin_port), sfam_IPv4};
        return 0;
    }
    if (aAddr.ss_family != AF_INET6)
        return EAFNOSUPPORT;
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&aAddr);
    const std::int32_t port = ntohs(v6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
        if (!inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], buf, sizeof(buf)))
            return LastError();
        aOut = {buf, port, sfam_IPv4};
        return 0;
    }
    if (!inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof(buf)))
        return LastError();
    aOut = {buf, port, sfam_IPv6};
    return 0;
}

// Milliseconds from a clock that never jumps with wall-time changes. For example, tv_sec 5 and
// tv_nsec 250000000 give 5250.
std::uint64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// Maps the portable spoll_ request bits to poll bits. Error, hang-up and invalid-handle bits are
// not requested because poll always reports them.
short ToPollEvents(std::uint16_t aBits) {
    short events = 0;
    if (aBits & sockets::spoll_In)
        events |= POLLIN;
    if (aBits & sockets::spoll_Out)
        events |= POLLOUT;
    if (aBits & sockets::spoll_RdHup)
        events |= POLLRDHUP;
    return events;
}

std::uint16_t FromPollEvents(short aEvents) {
    std::uint16_t bits = 0;
    if (aEvents & POLLIN)
        bits |= sockets::spoll_In;
    if (aEvents & POLLOUT)
        bits |= sockets::spoll_Out;
    if (aEvents & POLLRDHUP)
        bits |= sockets::spoll_RdHup;
    if (aEvents & POLLERR)
        bits |= sockets::spoll_Err;
    if (aEvents & POLLHUP)
        bits |= sockets::spoll_Hup;
    if (aEvents & POLLNVAL)
        bits |= sockets::spoll_Nval;
    return bits;
}

// Calls aWait with the milliseconds left of aTimeoutMs (-1: no limit,
// 0xFFFFFFFF asks for none) until it ends other than by a signal; its result,
// with errno set when negative.
template <typename TWait> int WaitResumingAfterSignals(std::uint32_t aTimeoutMs, TWait aWait) {
    // The deadline is fixed once, before the loop, so each retry after EINTR waits only the time
    // that is left. With 1000 ms and an interruption at 300 ms, the next call gets 700. Once the
    // deadline has passed, a 0 wait still polls once without blocking.
    const bool infinite = aTimeoutMs == 0xFFFFFFFFu;
    const std::uint64_t deadline = MonotonicMs() + aTimeoutMs;
    for (;;) {
        int wait = -1;
        if (!infinite) {
            const std::uint64_t now = MonotonicMs();
            wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
        const int rc = aWait(wait);
        // Only EINTR loops. A timeout (0) or readiness (>0) returns as is, and other failures keep
        // errno for the caller's LastError.
        if (rc >= 0 || errno != EINTR)
            return rc;
    }
}

} // namespace

namespace sockets {

int CreateTcp(TSockFamily aFamily, TSocketHandle& aOut) {
    aOut = kNoSocket;
    // The domain is worked out before the family is checked, but it is used only after the check
    // rejects sfam_Unknown and other values.
    const int domain = aFamily == sfam_IPv6 ? AF_INET6 : AF_INET;
    if (aFamily != sfam_IPv4 && aFamily != sfam_IPv6)
        return EAFNOSUPPORT;
    const int fd = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return LastError();
    aOut = fd;
    return 0;
}

int Close(TSocketHandle& aSocket) {
    if (aSocket == kNoSocket)
        return 0;
    const int rc = close(aSocket);
    aSocket = kNoSocket;
    // The handle is gone even when close reports EINTR; do not retry.
    return rc < 0 && errno != EINTR ? LastError() : 0;
}

int SetNonBlocking(TSocketHandle aSocket, bool aOn) {
    const int flags = fcntl(aSocket, F_GETFL, 0);
    if (flags < 0)
        return LastError();
    const int wanted = aOn ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    // When the flag is already in the wanted state, the second fcntl is skipped.
    if (wanted == flags)
        return 0;
    return Result(fcntl(aSocket, F_SETFL, wanted));
}

int SetReuseAddr(TSocketHandle aSocket, bool aOn) {
    return SetIntOption(aSocket, SOL_SOCKET, SO_REUSEADDR, aOn ? 1 : 0);
}

int SetIPv6Only(TSocketHandle aSocket, bool aOn) {
    return SetIntOption(aSocket, IPPROTO_IPV6, IPV6_V6ONLY, aOn ? 1 : 0);
}

// With aOn true and aSeconds 0, close resets the connection instead of draining it; aSeconds is
// ignored when aOn is false.
int SetLinger(TSocketHandle aSocket, bool aOn, int aSeconds) {
    linger value{};
    value.l_onoff = aOn ? 1 : 0;
    value.l_linger = aSeconds;
    return Result(setsockopt(aSocket, SOL_SOCKET, SO_LINGER, &value, sizeof(value)));
}

int SetNoDelay(TSocketHandle aSocket, bool aOn) {
    return SetIntOption(aSocket, IPPROTO_TCP, TCP_NODELAY, aOn ? 1 : 0);
}

int SetKeepAlive(TSocketHandle aSocket, bool aOn) {
    return SetIntOption(aSocket, SOL_SOCKET, SO_KEEPALIVE, aOn ? 1 : 0);
}

int SetSendBufferSize(TSocketHandle aSocket, int aBytes) {
    return SetIntOption(aSocket, SOL_SOCKET, SO_SNDBUF, aBytes);
}

int SetRecvBufferSize(TSocketHandle aSocket, int aBytes) {
    return SetIntOption(aSocket, SOL_SOCKET, SO_RCVBUF, aBytes);
}

int Bind(TSocketHandle aSocket, std::string_view aAddress, std::string_view aPort) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (int err = MakeAddress(aAddress, aPort, addr, len))
        return err;
    return Result(bind(aSocket, reinterpret_cast<const sockaddr*>(&addr), len));
}

int Listen(TSocketHandle aSocket, int aBacklog) {
    return Result(listen(aSocket, aBacklog));
}

// The listener address is not asked for (null arguments); PeerAddress gives it later. An EINTR is
// retried, so only real failures and EAGAIN reach the caller.
int Accept(TSocketHandle aListener, TSocketHandle& aOut) {
    aOut = kNoSocket;
    int fd = -1;
    do {
        fd = accept4(aListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return LastError();
    aOut = fd;
    return 0;
}

int Connect(TSocketHandle aSocket, std::string_view aAddress, std::string_view aPort) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (int err = MakeAddress(aAddress, aPort, addr, len))
        return err;
    return Result(connect(aSocket, reinterpret_cast<const sockaddr*>(&addr), len));
}

int ConnectTcp(std::string_view aAddress, std::string_view aPort, TSocketHandle& aOut) {
    aOut = kNoSocket;
    TSocketHandle fd = kNoSocket;
    // The family comes from the text alone. An address MakeAddress cannot parse still fails in
    // Connect, and the socket is then closed.
    if (int err = CreateTcp(FamilyOf(std::string(aAddress)), fd))
        return err;
    if (int err = Connect(fd, aAddress, aPort)) {
        // The socket is closed on a failed connect so the caller never gets a half-made handle;
        // aOut was already set to kNoSocket above.
        Close(fd);
        return err;
    }
    aOut = fd;
    return 0;
}

int PendingError(TSocketHandle aSocket, int& aError) {
    aError = 0;
    socklen_t len = sizeof(aError);
    // On success the call returns 0 and aError holds the socket's own error, which is 0 when none
    // is pending. Reading SO_ERROR also clears it in the kernel, so a second call gives 0.
    return Result(getsockopt(aSocket, SOL_SOCKET, SO_ERROR, &aError, &len));
}

int ShutdownWrite(TSocketHandle aSocket) {
    return Result(shutdown(aSocket, SHUT_WR));
}

int ShutdownBoth(TSocketHandle aSocket) {
    return Result(shutdown(aSocket, SHUT_RDWR));
}

namespace {
// sw_AsSocket adds no flag, so blocking follows the socket's O_NONBLOCK mode.
int WaitFlag(TSockWait aWait) {
    return aWait == TSockWait::sw_Never ? MSG_DONTWAIT : 0;
}
} // namespace

int Recv(TSocketHandle aSocket, void* aBuf, std::size_t aLen, std::size_t& aGot, TSockWait aWait) {
    aGot = 0;
    ssize_t n = -1;
    do {
        // A receive interrupted before any data arrived is retried. n 0 passes through as aGot 0,
        // the sign of a closed peer.
        n = recv(aSocket, aBuf, aLen, WaitFlag(aWait));
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return LastError();
    aGot = static_cast<std::size_t>(n);
    return 0;
}

int Send(TSocketHandle aSocket, const void* aBuf, std::size_t aLen, std::size_t& aSent,
         TSockWait aWait) {
    aSent = 0;
    ssize_t n = -1;
    do {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE result instead of a SIGPIPE
        // that would end the process.
        n = send(aSocket, aBuf, aLen, MSG_NOSIGNAL | WaitFlag(aWait));
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return LastError();
    aSent = static_cast<std::size_t>(n);
    return 0;
}

int SendV(TSocketHandle aSocket, const struct iovec* aPieces, int aCount, std::size_t& aSent) {
    aSent = 0;
    msghdr msg{};
    msg.msg_iov = const_cast<struct iovec*>(aPieces);
    // The gathered send is one sendmsg, so aSent may stop partway through a piece; the caller must
    // work out which pieces remain.
    msg.msg_iovlen = static_cast<std::size_t>(aCount);
    ssize_t n = -1;
    do {
        n = sendmsg(aSocket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return LastError();
    aSent = static_cast<std::size_t>(n);
    return 0;
}

int Peek(TSocketHandle aSocket, std::size_t& aWaiting) {
    char probe = 0;
    aWaiting = 0;
    // MSG_PEEK leaves the byte in the receive queue, so the next Recv still gets it. Only one byte
    // is asked for, so aWaiting is 0 or 1. This call is not retried on EINTR, and that code is
    // returned instead.
    const ssize_t n = recv(aSocket, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n < 0)
        return LastError();
    aWaiting = static_cast<std::size_t>(n);
    return 0;
}

int SocketPair(TSocketHandle aOut[2]) {
    aOut[0] = aOut[1] = kNoSocket;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, aOut) != 0) {
        // Both entries are set again after a failure so the caller sees kNoSocket in each slot,
        // whatever socketpair left in the array.
        aOut[0] = aOut[1] = kNoSocket;
        return LastError();
    }
    return 0;
}

int ConnResetCode() {
    return ECONNRESET;
}

int PeerAddress(TSocketHandle aSocket, TSockAddress& aOut) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (getpeername(aSocket, reinterpret_cast<sockaddr*>(&addr), &len) < 0)
        return LastError();
    return AddressToText(addr, aOut);
}

int LocalAddress(TSocketHandle aSocket, TSockAddress& aOut) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(aSocket, reinterpret_cast<sockaddr*>(&addr), &len) < 0)
        return LastError();
    return AddressToText(addr, aOut);
}

namespace {

// The address bytes of a textual address into a diag socket ID field.
bool PutDiagAddress(const std::string& aText, int aFamily, std::uint32_t aOut[4]) {
    return inet_pton(aFamily, aText.c_str(), aOut) == 1;
}

// Asks the kernel's socket table for the TCP socket whose local end is
// aPeer and whose remote end is aLocal; its owner is the peer's user.
int TcpSocketOwner(const TSockAddress& aPeer, const TSockAddress& aLocal, std::uint32_t& aUid) {
    // The family of the diag request follows the peer; LocalPeerUid has already checked that both
    // ends have the same family.
    const int family = aPeer.Family == sfam_IPv6 ? AF_INET6 : AF_INET;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof(msg);
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_family = static_cast<std::uint8_t>(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    // All state bits are set so the socket matches in any TCP state. NOCOOKIE in both cookie words
    // means no particular socket cookie is required.
    msg.req.idiag_states = 0xFFFFFFFFu;
    // The roles are swapped on purpose: in the peer's own socket, its source is the peer's address
    // and port, and its destination is this side's local address and port.
    msg.req.id.idiag_sport = htons(static_cast<std::uint16_t>(aPeer.Port));
    msg.req.id.idiag_dport = htons(static_cast<std::uint16_t>(aLocal.Port));
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!PutDiagAddress(aPeer.Address, family, msg.req.id.idiag_src) ||
        !PutDiagAddress(aLocal.Address, family, msg.req.id.idiag_dst))
        return EINVAL;
    const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return LastError();
    int rc = 0;
    if (send(nl, &msg, sizeof(msg), 0) < 0) {
        rc = LastError();
        close(nl);
        return rc;
    }
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = recv(nl, buf, sizeof(buf), 0);
    // ENOENT is kept for a recv that returns 0. The netlink socket is closed before the reply is
    // parsed, because the reply is already in buf.
    rc = n < 0 ? LastError() : ENOENT;
    close(nl);
    if (n <= 0)
        return rc;
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    // Only the first message is read. An NLMSG_ERROR or NLMSG_DONE reply, meaning no such socket
    // on this host, fails the type check and gives ENOENT.
    if (!NLMSG_OK(h, static_cast<std::uint32_t>(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY)
        return ENOENT;
    const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    aUid = diag->idiag_uid;
    return 0;
}

} // namespace

int LocalPeerUid(TSocketHandle aSocket, std::uint32_t& aUid) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // A local-domain peer carries its credentials; a TCP socket reports none
    // (user -1) and is looked up by its addresses instead.
    if (getsockopt(aSocket, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
        cred.uid != static_cast<uid_t>(-1)) {
        aUid = static_cast<std::uint32_t>(cred.uid);
        return 0;
    }
    // Both ends go through AddressToText, so an IPv4-mapped connection reports IPv4 on each side
    // and the family comparison below holds.
    TSockAddress peer;
    TSockAddress local;
    if (const int err = PeerAddress(aSocket, peer); err != 0)
        return err;
    if (const int err = LocalAddress(aSocket, local); err != 0)
        return err;
    if (peer.Family != local.Family)
        return ENOENT;
    return TcpSocketOwner(peer, local, aUid);
}

std::string ErrorDescription(int aCode) {
    char buf[256] = {};
    // GNU strerror_r: returns the text, which may or may not live in buf.
    const char* text = strerror_r(aCode, buf, sizeof(buf));
    // A null result becomes an empty string, so ErrorText still produces "Socket error <code>: ".
    return text ? std::string(text) : std::string();
}

std::string ErrorText(int aCode) {
    return "Socket error " + std::to_string(aCode) + ": " + ErrorDescription(aCode);
}

bool IsWouldBlock(int aCode) {
    // Both names are checked so the test holds on systems where the two codes differ; on Linux
    // they are equal.
    return aCode == EAGAIN || aCode == EWOULDBLOCK;
}

bool IsConnAborted(int aCode) {
    return aCode == ECONNABORTED;
}

bool IsPeerGone(int aCode) {
    return aCode == ENOTCONN || aCode == ECONNRESET || aCode == ECONNABORTED;
}

bool IsOutOfDescriptors(int aCode) {
    return aCode == EMFILE || aCode == ENFILE;
}

bool IsOutOfResources(int aCode) {
    return IsOutOfDescriptors(aCode) || aCode == ENOBUFS || aCode == ENOMEM;
}

int OpenReserveDescriptor(TSocketHandle& aOut) {
    // This uses errno directly rather than LastError; a successful open leaves the descriptor in
    // aOut for the caller to close later.
    aOut = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return aOut < 0 ? errno : 0;
}

bool IsAcceptNetworkError(int aCode) {
    switch (aCode) {
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

bool IsInProgress(int aCode) {
    return aCode == EINPROGRESS;
}

int Poll(TSockPollEntry* aEntries, std::size_t aCount, std::uint32_t aTimeoutMs, int& aReady) {
    aReady = 0;
    // The callers poll a handful of handles: up to 64 stay on the stack.
    std::array<pollfd, 64> small{};
    std::vector<pollfd> large;
    pollfd* fds = small.data();
    if (aCount > small.size()) {
        large.resize(aCount);
        fds = large.data();
    }
    for (std::size_t i = 0; i < aCount; ++i) {
        fds[i].fd = aEntries[i].Handle;
        fds[i].events = ToPollEvents(aEntries[i].Events);
        // REvents is cleared first so that on a failed wait every entry reads as not ready.
        aEntries[i].REvents = 0;
    }
    const int rc = WaitResumingAfterSignals(
        aTimeoutMs, [&](int aWaitMs) { return poll(fds, aCount, aWaitMs); });
    if (rc < 0)
        return LastError();
    for (std::size_t i = 0; i < aCount; ++i)
        aEntries[i].REvents = FromPollEvents(fds[i].revents);
    aReady = rc;
    return 0;
}

// The readiness set reports in the poll(2) bits, which Linux gives the same
// values in both interfaces.
static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLRDHUP == POLLRDHUP &&
              EPOLLERR == POLLERR && EPOLLHUP == POLLHUP);

TPollSet::~TPollSet() {
    if (f_Handle >= 0)
        ::close(f_Handle);
}

int TPollSet::Open() {
    // A second Open on an open set does nothing, so it can be called again safely.
    if (f_Handle >= 0)
        return 0;
    f_Handle = epoll_create1(EPOLL_CLOEXEC);
    return f_Handle < 0 ? LastError() : 0;
}

int TPollSet::Add(TSocketHandle aHandle, std::uint16_t aEvents, void* aToken) {
    epoll_event ev{};
    // All spoll_-mapped bits, including EPOLLRDHUP at 0x2000, fit in 16 bits. The static_assert
    // above lets the poll values stand for epoll ones without changing them.
    ev.events = static_cast<std::uint16_t>(ToPollEvents(aEvents));
    // The token comes back unchanged in TPollReady::Token from Wait, so the caller can find its
    // own object without a handle look-up.
    ev.data.ptr = aToken;
    return epoll_ctl(f_Handle, EPOLL_CTL_ADD, aHandle, &ev) == 0 ? 0 : LastError();
}

int TPollSet::Modify(TSocketHandle aHandle, std::uint16_t aEvents, void* aToken) {
    epoll_event ev{};
    ev.events = static_cast<std::uint16_t>(ToPollEvents(aEvents));
    ev.data.ptr = aToken;
    return epoll_ctl(f_Handle, EPOLL_CTL_MOD, aHandle, &ev) == 0 ? 0 : LastError();
}

void TPollSet::Remove(TSocketHandle aHandle) {
    // A non-null event is passed even though DEL ignores it. Errors such as ENOENT or EBADF are
    // dropped, so removing a handle twice is harmless.
    epoll_event ev{};
    (void)epoll_ctl(f_Handle, EPOLL_CTL_DEL, aHandle, &ev);
}

int TPollSet::Wait(TPollReady* aOut, int aMax, std::uint32_t aTimeoutMs, int& aReady) {
    aReady = 0;
    std::array<epoll_event, 64> events{};
    // At most 64 events are taken per wait. Because the set is level-triggered, handles beyond
    // that are still ready and come back on the next Wait.
    const int max = std::clamp(aMax, 1, static_cast<int>(events.size()));
    const int rc = WaitResumingAfterSignals(
        aTimeoutMs, [&](int aWaitMs) { return epoll_wait(f_Handle, events.data(), max, aWaitMs); });
    if (rc < 0)
        return LastError();
    for (int i = 0; i < rc; ++i) {
        const epoll_event& e = events[static_cast<std::size_t>(i)];
        // epoll keeps the readiness bits in the low 16 bits, so narrowing to short keeps every bit
        // FromPollEvents reads.
        aOut[i] = {e.data.ptr, FromPollEvents(static_cast<short>(e.events))};
    }
    aReady = rc;
    return 0;
}

} // namespace sockets

TTcpSocket& TTcpSocket::operator=(TTcpSocket&& aOther) noexcept {
    // The self-check keeps a self-move from closing the handle it is about to keep.
    if (this != &aOther) {
        Close();
        // The old handle is closed before ownership is taken, so at most one handle is held at any
        // point.
        f_Handle = aOther.Release();
    }
    return *this;
}

TSocketHandle TTcpSocket::Release() {
    const TSocketHandle handle = f_Handle;
    f_Handle = sockets::kNoSocket;
    return handle;
}

void TTcpSocket::Close() {
    sockets::Close(f_Handle);
}

TEventManual::~TEventManual() {
    sockets::Close(f_Handle);
}

int TEventManual::Open() {
    if (f_Handle != sockets::kNoSocket)
        return 0;
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return LastError();
    f_Handle = fd;
    return 0;
}

int TEventManual::Signal() {
    // Writing 1 adds to the eventfd counter, and any non-zero counter makes Handle() readable.
    // Signalling several times keeps the event set until one Reset.
    const std::uint64_t one = 1;
    ssize_t n = -1;
    do {
        n = write(f_Handle, &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
    // EAGAIN means the counter is saturated: the event is signalled anyway.
    if (n < 0 && errno != EAGAIN)
        return LastError();
    return 0;
}

int TEventManual::Reset() {
    std::uint64_t value = 0;
    ssize_t n = -1;
    do {
        // In non-semaphore mode, one read returns the whole counter and sets it to 0, which
        // un-signals the event. EAGAIN means it was already clear, so that counts as success.
        n = read(f_Handle, &value, sizeof(value));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN)
        return LastError();
    return 0;
}

} // namespace plx
