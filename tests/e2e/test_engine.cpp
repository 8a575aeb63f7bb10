// The daemon's engine seen from outside: start-up and stop lines, the
// connection limits, refusals of foreign protocols and the handshake
// time-out, against the real binary on a loopback port.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "support/param_names.h"
#include "support/server_fixture.h"

namespace {

using namespace std::chrono_literals;
using plxtest::TServerProcess;

// The last non-empty line of a log text.
std::string LastLine(const std::string& aText) {
    // LastLine strips trailing CR and LF characters first, so a log ending in "\n" still yields
    // its final line. It then returns everything after the last remaining newline. With no newline
    // left the whole text comes back, and an empty or all-newline text gives "".
    std::string t = aText;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) {
        t.pop_back();
    }
    const size_t pos = t.rfind('\n');
    return pos == std::string::npos ? t : t.substr(pos + 1);
}

// Fd owns one socket descriptor and closes it when destroyed; copying is deleted so two objects
// never close the same number. Close may be called early to make the daemon see a peer leave; it
// sets the value to -1, so the later destructor does nothing.
class Fd {
public:
    explicit Fd(int aFd) : f_Fd(aFd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return f_Fd; }
    void Close() {
        if (f_Fd >= 0) {
            close(f_Fd);
            f_Fd = -1;
        }
    }

private:
    int f_Fd;
};

// MSG_NOSIGNAL makes a send to a peer that is already gone return an error instead of raising
// SIGPIPE in the test process. A short or failed send fails the assertion, which returns from this
// helper only; the calling test goes on.
void SendAll(int aFd, const std::string& aBytes) {
    ASSERT_EQ(send(aFd, aBytes.data(), aBytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(aBytes.size()));
}

// One way to stop the daemon: the signal sent and the reason text expected after "Aborted: " in
// its last log line.
struct StopCase {
    int Signal;
    const char* Text;
};

class EngineStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(EngineStop, DebugLogsStartUpAndEndsWithTheAbortReason) {
    TServerProcess server;
    ASSERT_TRUE(server.Start()) << server.Log();
    const std::string log = server.Log();
    EXPECT_NE(log.find(": PLXServer-console (Linux) revision 6584\n"), std::string::npos);
    EXPECT_NE(log.find(": Site: "), std::string::npos);
    EXPECT_NE(log.find(": Origin: "), std::string::npos);
    EXPECT_NE(log.find(": E-Mail: "), std::string::npos);
    EXPECT_NE(log.find(": INFO: Server-wide PLX-System-Manager mode: STANDALONE"),
              std::string::npos);
    EXPECT_NE(log.find("Start listening: Client: 127.0.0.1:" + std::to_string(server.ClientPort())),
              std::string::npos);

    // The stop must end the process with exit code 0 before the log's last line is examined.
    EXPECT_EQ(server.Stop(GetParam().Signal), 0);
    const std::string last = LastLine(server.Log());
    // "YYYY-MM-DD hh:mm:ss.mmm: Aborted: <reason>"
    ASSERT_GE(last.size(), 25u);
    // The timestamp "YYYY-MM-DD hh:mm:ss.mmm" is 10 + 1 + 12 = 23 characters, so substr(23) starts
    // at the colon. For SIGTERM the rest must be exactly ": Aborted: SHUTDOWN".
    EXPECT_EQ(last.substr(23), std::string(": Aborted: ") + GetParam().Text);
}

// Each of the four signal cases becomes its own test, named from its reason text through
// ParamNameOf.
INSTANTIATE_TEST_SUITE_P(Signals, EngineStop,
                         ::testing::Values(StopCase{SIGINT, "CTRL-C"},
                                           StopCase{SIGTERM, "SHUTDOWN"},
                                           StopCase{SIGQUIT, "BREAK"}, StopCase{SIGHUP, "CLOSE"}),
                         [](const auto& info) { return plx::test::ParamNameOf(info.param.Text); });

TEST(Engine, RunModeWritesTheSameLinesIntoTheLogFile) {
    TServerProcess server;
    // In run mode the log lines go into the log file, so failures print LogFileText instead of the
    // console output.
    ASSERT_TRUE(server.Start("run")) << server.LogFileText();
    EXPECT_EQ(server.Stop(SIGINT), 0);
    const std::string log = server.LogFileText();
    EXPECT_NE(log.find(": PLXServer-console (Linux) revision 6584\n"), std::string::npos);
    EXPECT_NE(log.find("Start listening: Client: "), std::string::npos);
    EXPECT_NE(LastLine(log).find(": Aborted: CTRL-C"), std::string::npos);
    // Nothing of the log goes to the console in run mode.
    EXPECT_EQ(server.Log().find("Start listening"), std::string::npos);
}

TEST(Engine, ThirdConnectionFromOneAddressIsRefusedUntilOneLeaves) {
    TServerProcess server;
    // Two connections per address are allowed. The 20-second handshake time-out keeps the two
    // silent connections from being dropped while the test runs.
    server.Set("Server", "MaxConnectionsPerAddress", "2");
    server.Set("Server", "ClientHandshakeTimeout", "20");
    ASSERT_TRUE(server.Start()) << server.Log();

    Fd a(server.Connect());
    Fd b(server.Connect());
    // Waiting for both CONNECT lines makes sure the daemon has counted a and b before c arrives.
    ASSERT_TRUE(server.WaitForLog(" CONNECT\n", 10s, 2)) << server.Log();
    Fd c(server.Connect());
    bool closed = false;
    // ReadUntilClosed sets closed when the daemon ends the connection within 10 seconds; c gets no
    // data, only the close.
    plxtest::ReadUntilClosed(c.Get(), 10s, &closed);
    EXPECT_TRUE(closed);
    ASSERT_TRUE(server.WaitForLog("DISCONNECT_LIMIT_ADDRESS", 10s)) << server.Log();

    a.Close();
    // The daemon logs a's departure before d connects, so the freed slot is already counted. Then
    // d is the third CONNECT, and the limit refusal is still logged only once, for c.
    ASSERT_TRUE(server.WaitForLog("HANDSHAKE_NONE", 10s)) << server.Log();
    Fd d(server.Connect());
    ASSERT_TRUE(server.WaitForLog(" CONNECT\n", 10s, 3)) << server.Log();
    EXPECT_EQ(TServerProcess::CountOf(server.Log(), "DISCONNECT_LIMIT_ADDRESS"), 1);
    EXPECT_EQ(server.Stop(SIGINT), 0);
}

TEST(Engine, ConnectionPastTheTotalLimitIsRefused) {
    TServerProcess server;
    // Only one connection may be open in total, so b is refused while a is waiting in its
    // handshake.
    server.Set("Server", "MaxTotalConnections", "1");
    server.Set("Server", "ClientHandshakeTimeout", "20");
    ASSERT_TRUE(server.Start()) << server.Log();
    Fd a(server.Connect());
    ASSERT_TRUE(server.WaitForLog(" CONNECT\n", 10s)) << server.Log();
    Fd b(server.Connect());
    bool closed = false;
    plxtest::ReadUntilClosed(b.Get(), 10s, &closed);
    EXPECT_TRUE(closed);
    // The refusal line names the peer's loopback address.
    EXPECT_TRUE(server.WaitForLog("127.0.0.1:", 10s)) << server.Log();
    EXPECT_TRUE(server.WaitForLog("DISCONNECT_LIMIT_TOTAL", 10s)) << server.Log();
    EXPECT_EQ(server.Stop(SIGINT), 0);
}

TEST(Engine, ForeignProtocolIsRefusedWithItsFirstBytesLogged) {
    TServerProcess server;
    ASSERT_TRUE(server.Start()) << server.Log();
    Fd a(server.Connect());
    // An HTTP request in place of a connect string. The daemon answers with nothing, closes the
    // connection and logs the reason followed by the first bytes it received.
    SendAll(a.Get(), "GET /index.html HTTP/1.0\r\n\r\n");
    bool closed = false;
    const std::string answer = plxtest::ReadUntilClosed(a.Get(), 10s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer, "");
    ASSERT_TRUE(server.WaitForLog("DISCONNECT_INVALID_HANDSHAKE", 10s)) << server.Log();
    EXPECT_NE(server.Log().find("DISCONNECT_INVALID_HANDSHAKE: GET /index.html HTTP/1.0"),
              std::string::npos)
        << server.Log();
    EXPECT_EQ(server.Stop(SIGINT), 0);
}

TEST(Engine, SilentConnectionAndUnfinishedConnectStringTimeOut) {
    TServerProcess server;
    // The one-second handshake time-out applies to both connections: silent never sends anything,
    // and marked starts a connect string but never finishes it. Both must be closed within 15
    // seconds and logged as time-outs, which is two lines.
    server.Set("Server", "ClientHandshakeTimeout", "1");
    ASSERT_TRUE(server.Start()) << server.Log();
    Fd silent(server.Connect());
    Fd marked(server.Connect());
    SendAll(marked.Get(), "CT:<VX>2014004</VX>");
    bool closed = false;
    plxtest::ReadUntilClosed(silent.Get(), 15s, &closed);
    EXPECT_TRUE(closed);
    plxtest::ReadUntilClosed(marked.Get(), 15s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(server.WaitForLog("HANDSHAKE_TIMEOUT", 10s, 2)) << server.Log();
    EXPECT_EQ(server.Stop(SIGINT), 0);
}

TEST(Engine, ConnectionsOpenAtStopAreClosedAndTheServerEnds) {
    TServerProcess server;
    server.Set("Server", "ClientHandshakeTimeout", "20");
    ASSERT_TRUE(server.Start()) << server.Log();
    Fd a(server.Connect());
    Fd b(server.Connect());
    ASSERT_TRUE(server.WaitForLog(" CONNECT\n", 10s, 2)) << server.Log();
    // SIGTERM arrives while two connections are still in their handshake. Each one is closed and
    // logged with DISCONNECT_SERVER_STOP, and the daemon still exits with code 0.
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    bool closed = false;
    plxtest::ReadUntilClosed(a.Get(), 10s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(TServerProcess::CountOf(server.Log(), "DISCONNECT_SERVER_STOP"), 2) << server.Log();
}

} // namespace
