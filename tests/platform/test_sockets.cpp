// Socket wrappers: the error wording, address checks, and how peers of each
// family are named.
#include "platform/sockets.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace plx {
namespace {

TEST(Sockets, ErrorTextUsesTheServerWording) {
    EXPECT_EQ(sockets::ErrorText(EADDRINUSE), "Socket error 98: Address already in use");
    EXPECT_EQ(sockets::ErrorText(ECONNREFUSED), "Socket error 111: Connection refused");
    EXPECT_TRUE(sockets::IsWouldBlock(EAGAIN));
    EXPECT_TRUE(sockets::IsConnAborted(ECONNABORTED));
    EXPECT_FALSE(sockets::IsConnAborted(EMFILE));
    EXPECT_TRUE(sockets::IsAcceptNetworkError(ENETUNREACH));
    EXPECT_FALSE(sockets::IsAcceptNetworkError(EMFILE));
}

TEST(Sockets, BindRejectsAddressesAndPortsThatAreNotNumeric) {
    const struct {
        const char* Address;
        const char* Port;
    } bad[] = {{"localhost", "0"},   {"127.0.0.1", "65536"}, {"127.0.0.1", "-1"},
               {"127.0.0.1", "12a"}, {"127.0.0.1", ""},      {"", "0"},
               {"1.2.3.4.5", "0"}};
    for (const auto& c : bad) {
        TSocketHandle fd = sockets::kNoSocket;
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
    ASSERT_EQ(sockets::SetIPv6Only(fd, false), 0);
    if (sockets::Bind(fd, "::", "0") != 0)
        GTEST_SKIP() << "no IPv6 here";
    ASSERT_EQ(sockets::Listen(fd, 4), 0);
    TSockAddress local;
    ASSERT_EQ(sockets::LocalAddress(fd, local), 0);
    EXPECT_EQ(local.Family, sfam_IPv6);

    TSocketHandle client = sockets::kNoSocket;
    ASSERT_EQ(sockets::ConnectTcp("127.0.0.1", std::to_string(local.Port), client), 0);
    TTcpSocket clientSock(client);
    int ready = 0;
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

TEST(Sockets, InterruptEventIsLatchedUntilReset) {
    TEventManual event;
    ASSERT_EQ(event.Open(), 0);
    sockets::TSockPollEntry entry{event.Handle(), sockets::spoll_In, 0};
    int ready = 0;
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
