// Manager links through real proxies (tinyproxy, danted) and through canned
// proxies that refuse, close or answer malformed.
#include <gtest/gtest.h>

#include <ostream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/fake_manager.h"
#include "support/proxy_servers.h"
#include "sysman/manager_link.h"
#include "sysman_test_host.h"

using namespace plx;
using namespace plxtest;

namespace {

// One run of the proxied-login test: the shown name, which proxy server to start, and which proxy
// type the link is told to speak. The Socks server kind serves both the SOCKS4 and the SOCKS5
// case.
struct TProxyCase {
    const char* Name;
    TProxyServer::TKind Kind;
    TPLXProxyType Type;
};

// Parameterised test names and failure messages show the case name.
void PrintTo(const TProxyCase& aCase, std::ostream* aOut) {
    *aOut << aCase.Name;
}

// The fixture holds no state; the five cases come from the instantiation further down.
class SysManThroughProxy : public ::testing::TestWithParam<TProxyCase> {};

// The link thread runs for real here: the proxies need real time.
TEST_P(SysManThroughProxy, LogsInAndGetsAnswers) {
    // The proxy starts before anything else and must report an empty Error(), so a proxy that did
    // not come up ends the case here rather than as a login time-out.
    TProxyServer proxy(GetParam().Kind);
    ASSERT_EQ(proxy.Error(), "");
    TFakeManager manager;
    TSysManTestHost host;
    // The link targets the fake manager's port. The proxy fields make it reach that port only
    // through the proxy on loopback, using the credentials the proxy itself reports.
    auto p = TestManagerParams(manager.Port());
    p.Conn.ProxyType = GetParam().Type;
    p.Conn.ProxyAddress = "127.0.0.1";
    p.Conn.ProxyPort = proxy.Port();
    p.Conn.ProxyUsername = proxy.User();
    p.Conn.ProxyPassword = proxy.Password();
    // The second argument shows up in log lines as Manager[n], as the refusal test below checks
    // with 0.
    TPLXSvcSysMan link(&host, 1, p);
    link.SysMan_Start();
    // On failure the host's logs and the proxy's own log are printed together.
    ASSERT_TRUE(manager.WaitFor([&] { return link.IsOperational(); }, std::chrono::seconds(20)))
        << host.AllLogs() << proxy.Log();
    // A client registration sent over the proxied link. The wait needs one answer at the host and
    // exactly one CC: line at the manager, so the record made the whole round trip.
    auto rec = std::make_unique<TPLXSysManQueueData>();
    rec->smqd_GlobalKey = 5;
    rec->smqd_StrA = "CC:<EA>a@x.org</EA>";
    link.SysMan_RegisterClient(std::move(rec));
    ASSERT_TRUE(manager.WaitFor(
        [&] { return host.AnswerCount() == 1 && manager.LinesStartingWith("CC:").size() == 1; },
        std::chrono::seconds(20)));
    // After the stop the link must reach smst_Disconnected, and by then exactly one SC: line must
    // have reached the manager.
    link.SysMan_Stop();
    ASSERT_TRUE(manager.WaitFor([&] { return link.Status() == smst_Disconnected; },
                                std::chrono::seconds(20)));
    EXPECT_EQ(manager.LinesStartingWith("SC:").size(), 1u);
    // The proxies leave from their own address: the manager saw the proxy.
    EXPECT_EQ(manager.PeerAddresses(), std::vector<std::string>{TProxyServer::kOutgoingAddress});
}

// The name generator makes each case's Name its test name, such as
// Proxies/SysManThroughProxy.Socks5WithPassword.
INSTANTIATE_TEST_SUITE_P(
    Proxies, SysManThroughProxy,
    ::testing::Values(TProxyCase{"HttpConnect", TProxyServer::TKind::Http, ppt_HTTP},
                      TProxyCase{"HttpConnectWithPassword", TProxyServer::TKind::HttpAuth,
                                 ppt_HTTP},
                      TProxyCase{"Socks4", TProxyServer::TKind::Socks, ppt_SOCKS4},
                      TProxyCase{"Socks5", TProxyServer::TKind::Socks, ppt_SOCKS5},
                      TProxyCase{"Socks5WithPassword", TProxyServer::TKind::SocksAuth, ppt_SOCKS5}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// The authenticating SOCKS server with a wrong password. The link must log the SOCKS5 refusal, and
// the fake manager must never see a connection because the proxy did not forward.
TEST(SysManProxy, WrongProxyPasswordIsRefused) {
    TProxyServer proxy(TProxyServer::TKind::SocksAuth);
    ASSERT_EQ(proxy.Error(), "");
    TFakeManager manager;
    TSysManTestHost host;
    auto p = TestManagerParams(manager.Port());
    p.Conn.ProxyType = ppt_SOCKS5;
    p.Conn.ProxyAddress = "127.0.0.1";
    p.Conn.ProxyPort = proxy.Port();
    p.Conn.ProxyUsername = proxy.User();
    p.Conn.ProxyPassword = "wrong";
    TPLXSvcSysMan link(&host, 0, p);
    link.SysMan_Start();
    // The test waits for any connect error first and only then checks the exact line, so a
    // different wording prints all logs instead of timing out.
    ASSERT_TRUE(
        manager.WaitFor([&] { return host.HasLog("connect error"); }, std::chrono::seconds(20)));
    EXPECT_TRUE(host.HasLog(
        "ERROR: Manager[0]: connect error: proxy refused: SOCKS5 authentication failed"))
        << host.AllLogs();
    EXPECT_EQ(manager.Connections(), 0);
}

// A proxy that answers one canned reply to whatever it is sent, then closes.
class TCannedProxy {
public:
    // The zeroed address leaves port 0, so bind picks a free loopback port and getsockname reads
    // it back into f_Port. The serving thread starts last, after f_Reply, f_Listener and f_Port
    // are set.
    explicit TCannedProxy(std::string aReply) : f_Reply(std::move(aReply)) {
        f_Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(f_Listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(f_Listener, 4);
        getsockname(f_Listener, reinterpret_cast<sockaddr*>(&a), &len);
        f_Port = ntohs(a.sin_port);
        f_Thread = std::thread([this] { Serve(); });
    }
    // Shutting the listener down before the join lets an accept that is still waiting (because no
    // link connected) return, so Serve ends and the join can finish. The close comes after the
    // join, once Serve can no longer use the descriptor.
    ~TCannedProxy() {
        shutdown(f_Listener, SHUT_RDWR);
        f_Thread.join();
        close(f_Listener);
    }
    int Port() const { return f_Port; }

private:
    // Handles a single connection: one recv of up to 512 bytes of whatever the link sends first,
    // then the canned reply, then close. A second connection would stay in the backlog unanswered.
    void Serve() {
        const int fd = accept(f_Listener, nullptr, nullptr);
        if (fd < 0)
            return;
        char buf[512];
        (void)!recv(fd, buf, sizeof buf, 0);
        // An empty reply means closing without a word, which the link reports as the proxy closing
        // the connection.
        if (!f_Reply.empty())
            (void)!send(fd, f_Reply.data(), f_Reply.size(), MSG_NOSIGNAL);
        close(fd);
    }
    std::string f_Reply;
    int f_Listener = -1;
    int f_Port = 0;
    std::thread f_Thread;
};

// One canned-proxy case: the proxy type the link uses, the raw bytes the proxy answers, and the
// text expected after "connect error: " in the log.
struct TBadProxyCase {
    const char* Name;
    TPLXProxyType Type;
    std::string Reply;
    const char* Logged;
};

// Parameterised test names and failure messages show the case name.
void PrintTo(const TBadProxyCase& aCase, std::ostream* aOut) {
    *aOut << aCase.Name;
}

class SysManBadProxy : public ::testing::TestWithParam<TBadProxyCase> {};

// The manager port is 1. The canned reply ends the attempt during the proxy handshake, and the
// link must settle in smst_Pause with the reason logged.
TEST_P(SysManBadProxy, FailsTheLinkWithItsReason) {
    TCannedProxy proxy(GetParam().Reply);
    TSysManTestHost host;
    auto p = TestManagerParams(1);
    p.Conn.ProxyType = GetParam().Type;
    p.Conn.ProxyAddress = "127.0.0.1";
    p.Conn.ProxyPort = proxy.Port();
    TPLXSvcSysMan link(&host, 0, p);
    link.SysMan_Start();
    TFakeManager clock; // only for its waiting helper
    ASSERT_TRUE(
        clock.WaitFor([&] { return link.Status() == smst_Pause; }, std::chrono::seconds(20)));
    EXPECT_TRUE(host.HasLog(std::string("ERROR: Manager[0]: connect error: ") + GetParam().Logged))
        << host.AllLogs();
}

// Replies holding NUL bytes are built with an explicit length so they are not cut at the first
// zero. The second SOCKS4 byte, 0x5B, is logged as code 91, and the SOCKS5 method byte 0xFF as
// 255. The malformed cases send text where binary is expected, and the reverse.
INSTANTIATE_TEST_SUITE_P(
    Replies, SysManBadProxy,
    ::testing::Values(
        TBadProxyCase{"HttpRefuses", ppt_HTTP, "HTTP/1.1 403 Forbidden\r\n\r\n",
                      "proxy refused: HTTP/1.1 403 Forbidden"},
        TBadProxyCase{"HttpMalformed", ppt_HTTP, "SSH-2.0\r\n\r\n", "proxy answered malformed"},
        TBadProxyCase{"HttpCloses", ppt_HTTP, "", "proxy closed the connection"},
        TBadProxyCase{"Socks4Refuses", ppt_SOCKS4, std::string("\0\x5B\0\0\0\0\0\0", 8),
                      "proxy refused: SOCKS4 code 91"},
        TBadProxyCase{"Socks4Malformed", ppt_SOCKS4, "HTTP/1.1", "proxy answered malformed"},
        TBadProxyCase{"Socks5NoMethod", ppt_SOCKS5, std::string("\x05\xFF", 2),
                      "proxy refused: SOCKS5 method 255"},
        TBadProxyCase{"Socks5Malformed", ppt_SOCKS5, "HT", "proxy answered malformed"},
        TBadProxyCase{"Socks5Closes", ppt_SOCKS5, "", "proxy closed the connection"}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// The listener never calls accept. Connections complete through the backlog, so the link gets a
// TCP connection but never a SOCKS5 reply.
TEST(SysManProxy, SilentProxyIsBoundedByItsTimeOutAndStopEndsTheWait) {
    // A listener that accepts (by the backlog) and never answers.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 again lets bind pick a free loopback port; only the bind result is checked.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(listener, 4);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    TSysManTestHost host;
    auto p = TestManagerParams(1);
    p.Conn.ProxyType = ppt_SOCKS5;
    p.Conn.ProxyAddress = "127.0.0.1";
    p.Conn.ProxyPort = ntohs(a.sin_port);
    p.Conn.ProxyConnectTimeoutTicks = 1000;
    TFakeManager waiter;
    {
        // The first link lives only inside this block, so it is destroyed before the second one
        // starts on the same host.
        TPLXSvcSysMan link(&host, 0, p);
        link.SysMan_Start();
        ASSERT_TRUE(waiter.WaitFor([&] { return host.HasLog("connect timed out"); },
                                   std::chrono::seconds(20)))
            << host.AllLogs();
    }
    // With a long time-out, a stop ends the attempt at once.
    p.Conn.ProxyConnectTimeoutTicks = 600000;
    // The second link connects to the same listener; its backlog of 4 still has room.
    TPLXSvcSysMan link(&host, 0, p);
    link.SysMan_Start();
    ASSERT_TRUE(
        waiter.WaitFor([&] { return link.Status() == smst_DoStart; }, std::chrono::seconds(20)));
    // The pause lets the attempt get under way before the stop arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    link.SysMan_Stop();
    EXPECT_TRUE(waiter.WaitFor([&] { return link.Status() == smst_Disconnected; },
                               std::chrono::seconds(20)));
    // The listener stays open to the end, so both links find it accepting.
    close(listener);
}

} // namespace
