// Socket wrappers: the error wording, address checks, how peers of each
// family are named, and the user the kernel reports for a local peer.
#include "platform/sockets.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace plx {
namespace {

// ErrorText writes the errno number and the system's message after "Socket error". The classifiers
// sort codes into groups: EAGAIN counts as would-block, ECONNABORTED as an aborted connection and
// ENETUNREACH as a network error on accept. EMFILE belongs to neither of the last two.
TEST(Sockets, ErrorTextUsesTheServerWording) {
    EXPECT_EQ(sockets::ErrorText(EADDRINUSE), "Socket error 98: Address already in use");
    EXPECT_EQ(sockets::ErrorText(ECONNREFUSED), "Socket error 111: Connection refused");
    EXPECT_TRUE(sockets::IsWouldBlock(EAGAIN));
    EXPECT_TRUE(sockets::IsConnAborted(ECONNABORTED));
    EXPECT_FALSE(sockets::IsConnAborted(EMFILE));
    EXPECT_TRUE(sockets::IsAcceptNetworkError(ENETUNREACH));
    EXPECT_FALSE(sockets::IsAcceptNetworkError(EMFILE));
}

// Each pair must be refused with EINVAL: a host name, a port above 65535, a negative or partly
// numeric port, an empty field and an address with five dotted parts.
TEST(Sockets, BindRejectsAddressesAndPortsThatAreNotNumeric) {
    const struct {
        const char* Address;
        const char* Port;
    } bad[] = {{"localhost", "0"},   {"127.0.0.1", "65536"}, {"127.0.0.1", "-1"},
               {"127.0.0.1", "12a"}, {"127.0.0.1", ""},      {"", "0"},
               {"1.2.3.4.5", "0"}};
    for (const auto& c : bad) {
        TSocketHandle fd = sockets::kNoSocket;
        // A new socket for each case keeps one case from affecting the next, because once a socket
        // is bound any further bind on it fails with EINVAL whatever the address.
        ASSERT_EQ(sockets::CreateTcp(sfam_IPv4, fd), 0);
        TTcpSocket sock(fd);
        EXPECT_EQ(sockets::Bind(fd, c.Address, c.Port), EINVAL) << c.Address << " " << c.Port;
    }
}

TEST(Sockets, AnIPv4PeerOfADualStackSocketIsNamedAsIPv4) {
    TSocketHandle fd = sockets::kNoSocket;
    if (sockets::CreateTcp(sfam_IPv6, fd) != 0)
        GTEST_SKIP() << "no IPv6 here";
    TTcpSocket listener(fd);
    // The IPv6-only option is cleared before Bind, since it can no longer be changed once the
    // socket is bound.
    ASSERT_EQ(sockets::SetIPv6Only(fd, false), 0);
    // Port "0" lets the kernel pick a free port, which LocalAddress then reads back for the
    // client.
    if (sockets::Bind(fd, "::", "0") != 0)
        GTEST_SKIP() << "no IPv6 here";
    ASSERT_EQ(sockets::Listen(fd, 4), 0);
    TSockAddress local;
    ASSERT_EQ(sockets::LocalAddress(fd, local), 0);
    // Only the peer is reported as IPv4; the listener itself stays IPv6.
    EXPECT_EQ(local.Family, sfam_IPv6);

    TSocketHandle client = sockets::kNoSocket;
    ASSERT_EQ(sockets::ConnectTcp("127.0.0.1", std::to_string(local.Port), client), 0);
    TTcpSocket clientSock(client);
    int ready = 0;
    // Polling for input with a ten-second limit keeps Accept from blocking the test forever if the
    // connection never arrives.
    sockets::TSockPollEntry entry{fd, sockets::spoll_In, 0};
    ASSERT_EQ(sockets::Poll(&entry, 1, 10000, ready), 0);
    TSocketHandle accepted = sockets::kNoSocket;
    ASSERT_EQ(sockets::Accept(fd, accepted), 0);
    TTcpSocket acceptedSock(accepted);
    TSockAddress peer;
    ASSERT_EQ(sockets::PeerAddress(accepted, peer), 0);
    EXPECT_EQ(peer.Address, "127.0.0.1");
    EXPECT_EQ(peer.Family, sfam_IPv4);
}

// A listening loopback socket of aFamily on an ephemeral port; false when
// the family is not available here.
bool ListenLoopback(TSockFamily aFamily, TTcpSocket& rListener, int& rPort) {
    TSocketHandle fd = sockets::kNoSocket;
    if (sockets::CreateTcp(aFamily, fd) != 0)
        return false;
    // rListener takes the handle before Bind, so the caller's object holds the socket even when a
    // later step returns false.
    rListener = TTcpSocket(fd);
    if (sockets::Bind(fd, aFamily == sfam_IPv6 ? "::1" : "127.0.0.1", "0") != 0 ||
        sockets::Listen(fd, 4) != 0)
        return false;
    TSockAddress local;
    if (sockets::LocalAddress(fd, local) != 0)
        return false;
    rPort = local.Port;
    return true;
}

// The next connection on aListener, waited for at most ten seconds.
TSocketHandle AcceptOne(const TTcpSocket& aListener) {
    // On a poll error or a timeout with nothing ready, Accept is never called and kNoSocket is
    // returned.
    int ready = 0;
    sockets::TSockPollEntry entry{aListener.Handle(), sockets::spoll_In, 0};
    if (sockets::Poll(&entry, 1, 10000, ready) != 0 || ready == 0)
        return sockets::kNoSocket;
    TSocketHandle accepted = sockets::kNoSocket;
    sockets::Accept(aListener.Handle(), accepted);
    return accepted;
}

// Both ends of the pair are made by this process, so the peer's user must be geteuid().
TEST(LocalPeerUid, ALocalDomainPeerIsThisProcesssUser) {
    TSocketHandle pair[2] = {sockets::kNoSocket, sockets::kNoSocket};
    ASSERT_EQ(sockets::SocketPair(pair), 0);
    TTcpSocket a(pair[0]);
    TTcpSocket b(pair[1]);
    // uid starts at 0xFFFFFFFF, which geteuid does not return, so a success that never writes uid
    // fails the comparison.
    std::uint32_t uid = 0xFFFFFFFFu;
    ASSERT_EQ(sockets::LocalPeerUid(pair[0], uid), 0);
    EXPECT_EQ(uid, static_cast<std::uint32_t>(geteuid()));
}

// Client and listener both live in this process, so for each family the user found must again be
// geteuid().
TEST(LocalPeerUid, ALoopbackTcpPeerIsFoundThroughTheKernelsSocketTable) {
    for (TSockFamily family : {sfam_IPv4, sfam_IPv6}) {
        SCOPED_TRACE(family == sfam_IPv4 ? "IPv4" : "IPv6");
        TTcpSocket listener;
        int port = 0;
        if (!ListenLoopback(family, listener, port)) {
            // Only IPv6 may be absent; in that case the pass is skipped.
            EXPECT_EQ(family, sfam_IPv6) << "IPv4 loopback must be there";
            continue;
        }
        TSocketHandle client = sockets::kNoSocket;
        ASSERT_EQ(sockets::ConnectTcp(family == sfam_IPv6 ? "::1" : "127.0.0.1",
                                      std::to_string(port), client),
                  0);
        TTcpSocket clientSock(client);
        TTcpSocket accepted(AcceptOne(listener));
        ASSERT_NE(accepted.Handle(), sockets::kNoSocket);
        std::uint32_t uid = 0xFFFFFFFFu;
        ASSERT_EQ(sockets::LocalPeerUid(accepted.Handle(), uid), 0);
        EXPECT_EQ(uid, static_cast<std::uint32_t>(geteuid()));
    }
}

// An unconnected socket has no peer: LocalPeerUid fails and uid keeps its earlier value.
TEST(LocalPeerUid, ASocketWithoutPeerGivesAnError) {
    TSocketHandle fd = sockets::kNoSocket;
    ASSERT_EQ(sockets::CreateTcp(sfam_IPv4, fd), 0);
    TTcpSocket sock(fd);
    std::uint32_t uid = 12345;
    EXPECT_NE(sockets::LocalPeerUid(fd, uid), 0);
    EXPECT_EQ(uid, 12345u);
}

// The peer is another user's process: a child that drops to "nobody"
// before it makes its socket (the kernel records the socket's owner when
// the socket is made).
TEST(LocalPeerUid, APeerOfAnotherUserIsReportedAsThatUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as another user";
    constexpr std::uint32_t kNobody = 65534;
    TTcpSocket listener;
    int port = 0;
    ASSERT_TRUE(ListenLoopback(sfam_IPv4, listener, port));
    const std::string portText = std::to_string(port);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls from here on: the child ends with _exit.
        if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(2);
        TSocketHandle fd = sockets::kNoSocket;
        if (sockets::ConnectTcp("127.0.0.1", portText, fd) != 0)
            _exit(3);
        char byte = 0;
        // read returns 0 or fails once the parent closes its end, and the child then exits with 0.
        while (read(fd, &byte, 1) > 0) {
        } // until the parent closes its end
        _exit(0);
    }
    TTcpSocket accepted(AcceptOne(listener));
    std::uint32_t uid = 0;
    // rc becomes -1 when nothing was accepted. It is only checked after the child has been reaped,
    // so a failed assertion never leaves the child blocked in read.
    const int rc = accepted.Handle() == sockets::kNoSocket
                       ? -1
                       : sockets::LocalPeerUid(accepted.Handle(), uid);
    // Closing the accepted socket is what ends the child's read loop.
    accepted.Close();
    listener.Close(); // a connection never accepted is reset, so the child ends
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(uid, kNobody);
}

// The event stays signalled across any number of polls until Reset. Two Signal calls still need
// only one Reset.
TEST(Sockets, InterruptEventIsLatchedUntilReset) {
    TEventManual event;
    ASSERT_EQ(event.Open(), 0);
    sockets::TSockPollEntry entry{event.Handle(), sockets::spoll_In, 0};
    int ready = 0;
    // A timeout of 0 makes Poll a look that returns at once.
    ASSERT_EQ(sockets::Poll(&entry, 1, 0, ready), 0);
    EXPECT_EQ(ready, 0);
    ASSERT_EQ(event.Signal(), 0);
    ASSERT_EQ(event.Signal(), 0);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(sockets::Poll(&entry, 1, 0, ready), 0);
        EXPECT_EQ(ready, 1) << "still signalled on look " << i;
    }
    ASSERT_EQ(event.Reset(), 0);
    ASSERT_EQ(sockets::Poll(&entry, 1, 0, ready), 0);
    EXPECT_EQ(ready, 0);
}

} // namespace
} // namespace plx
