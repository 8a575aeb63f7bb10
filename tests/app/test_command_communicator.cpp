// The control tool's side of an exchange against a scripted stand-in for
// the daemon on a loopback port: answers, list answers, silence, a closed
// port and answers that are not from a daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "app/command_communicator.h"
#include "platform/session_socket.h"
#include "platform/sockets.h"

namespace plx {
namespace {

// Listens on 127.0.0.1, accepts one connection, reads one line, sends the
// scripted reply and keeps the connection open until it is destroyed.
class TFakeDaemon {
public:
    // The listener binds port "0" so the system picks a free port, which LocalAddress then
    // reports; each fake daemon therefore gets its own port and the cases do not collide.
    explicit TFakeDaemon(std::string aReply) : f_Reply(std::move(aReply)) {
        TSocketHandle raw = sockets::kNoSocket;
        EXPECT_EQ(sockets::CreateTcp(sfam_IPv4, raw), 0);
        f_Listen = TTcpSocket(raw);
        EXPECT_EQ(sockets::Bind(raw, "127.0.0.1", "0"), 0);
        EXPECT_EQ(sockets::Listen(raw, 4), 0);
        TSockAddress local;
        EXPECT_EQ(sockets::LocalAddress(raw, local), 0);
        f_Port = local.Port;
        // The serving thread starts only after f_Listen and f_Port are set, since Serve reads
        // f_Listen as soon as it runs.
        f_Thread = std::thread([this] { Serve(); });
    }
    // Setting f_Stop ends the wait at the end of Serve, so join returns within about 5 ms, or at
    // once if Serve already returned early.
    ~TFakeDaemon() {
        f_Stop = true;
        f_Thread.join();
    }
    int Port() const { return f_Port; }
    const std::string& Received() const { return f_Received; }

private:
    // Waits at most 5000 ms for one connection; a timeout or a poll failure returns without
    // accepting, so the destructor's join is not held up longer than that.
    void Serve() {
        sockets::TSockPollEntry entry{f_Listen.Handle(), sockets::spoll_In, 0};
        int ready = 0;
        if (sockets::Poll(&entry, 1, 5000, ready) != 0 || ready == 0)
            return;
        TSocketHandle raw = sockets::kNoSocket;
        if (sockets::Accept(f_Listen.Handle(), raw) != 0)
            return;
        TTcpSocket conn(raw);
        sockets::SetNonBlocking(raw, false);
        // Collects the request until a newline has arrived; an empty part ends Serve without
        // sending the reply.
        while (f_Received.find('\n') == std::string::npos) {
            const std::string part = plxSessionRecvFor(raw, 1, 5000);
            if (part.empty())
                return;
            f_Received += part;
        }
        // With an empty reply nothing is sent, yet the connection stays open until f_Stop, so the
        // communicator meets silence rather than a closed connection.
        plxSessionSendAll(raw, f_Reply);
        while (!f_Stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::string f_Reply;
    std::string f_Received;
    TTcpSocket f_Listen;
    int f_Port = 0;
    std::atomic<bool> f_Stop{false};
    std::thread f_Thread;
};

// Only the command channel fields are set; everything else keeps its default.
TPLXCommandChannelParams ParamsFor(int aPort) {
    TPLXCommandChannelParams params;
    params.cfg_CmdEnabled = true;
    params.cfg_CmdPort = aPort;
    params.cfg_CmdIPVersion = ipver_4;
    return params;
}

TEST(CommandCommunicator, SingleAnswers) {
    // Only "+OK" counts as success; another "-" word or a line that starts with neither sign is
    // fsca_Unknown, and a blank line is fsca_NoAnswer.
    const std::pair<const char*, TPLXChannelCommandAnswer> cases[] = {
        {"+OK\r\n", fsca_OK},
        {"-NOTADMIN\r\n", fsca_NotAdmin},
        {"-SOMETHING\r\n", fsca_Unknown},
        {"SSH-2.0-OpenSSH\r\n", fsca_Unknown},
        {"\r\n", fsca_NoAnswer},
    };
    for (const auto& [reply, code] : cases) {
        TFakeDaemon daemon(reply);
        TPLXCommandCommunicator communicator(ParamsFor(daemon.Port()));
        const TPLXChannelResult r = communicator.SendCommandAndGetAnswer("00B:00\r\n");
        EXPECT_EQ(r.SocketError, 0) << reply;
        EXPECT_EQ(r.Answer, code) << reply;
        // The daemon must have seen the command exactly as sent, CR LF included.
        EXPECT_EQ(daemon.Received(), "00B:00\r\n");
    }
}

TEST(CommandCommunicator, ListAnswers) {
    {
        // "+2" announces two lines, which come back without their CR LF.
        TFakeDaemon daemon("+2\r\nfirst\r\nsecond\r\n");
        TPLXCommandCommunicator communicator(ParamsFor(daemon.Port()));
        const TPLXChannelResult r = communicator.SendCommandAndGetAnswerList("00P:00\r\n");
        EXPECT_EQ(r.Answer, fsca_OK);
        EXPECT_EQ(r.Lines, (std::vector<std::string>{"first", "second"}));
    }
    {
        TFakeDaemon daemon("+0\r\n");
        TPLXCommandCommunicator communicator(ParamsFor(daemon.Port()));
        const TPLXChannelResult r = communicator.SendCommandAndGetAnswerList("00P:00\r\n");
        EXPECT_EQ(r.Answer, fsca_OK);
        EXPECT_TRUE(r.Lines.empty());
    }
    // A count that is not a number and a line without a sign are both refused as fsca_Unknown.
    for (const char* reply : {"+many\r\n", "hello\r\n"}) {
        TFakeDaemon daemon(reply);
        TPLXCommandCommunicator communicator(ParamsFor(daemon.Port()));
        EXPECT_EQ(communicator.SendCommandAndGetAnswerList("00P:00\r\n").Answer, fsca_Unknown)
            << reply;
    }
}

TEST(CommandCommunicator, AListThatStopsArrivingTimesOut) {
    // Two lines are announced but one is sent and the connection stays open, so only the read
    // timeout ends the wait, and the partial list is dropped rather than returned.
    TFakeDaemon daemon("+2\r\nonly one\r\n");
    TPLXCommandCommunicator communicator(ParamsFor(daemon.Port()));
    // Lowered so the test waits only this long for the missing line.
    communicator.ReadTimeoutTicks = 200;
    const TPLXChannelResult r = communicator.SendCommandAndGetAnswerList("00C:00\r\n");
    EXPECT_EQ(r.SocketError, 0);
    EXPECT_EQ(r.Answer, fsca_AnswerTimeout);
    EXPECT_TRUE(r.Lines.empty());
}

TEST(CommandCommunicator, SilenceIsNoAnswer) {
    // Unlike the unfinished list above, a single answer that never comes gives fsca_NoAnswer, not
    // fsca_AnswerTimeout.
    TFakeDaemon daemon("");
    TPLXCommandCommunicator communicator(ParamsFor(daemon.Port()));
    communicator.ReadTimeoutTicks = 200;
    const TPLXChannelResult r = communicator.SendCommandAndGetAnswer("00B:00\r\n");
    EXPECT_EQ(r.SocketError, 0);
    EXPECT_EQ(r.Answer, fsca_NoAnswer);
}

TEST(CommandCommunicator, NoDaemonIsASocketError) {
    int port = 0;
    {
        TFakeDaemon gone("+OK\r\n");
        port = gone.Port();
        TPLXCommandCommunicator communicator(ParamsFor(port));
        // One exchange lets Serve accept and return; without it Serve would sit in Poll for up to
        // 5000 ms before the destructor's join finished.
        communicator.SendCommandAndGetAnswer("00A:00\r\n");
    }
    // The fake daemon is gone, so nothing listens on its port and the connection attempt is
    // refused.
    TPLXCommandCommunicator communicator(ParamsFor(port));
    const TPLXChannelResult r = communicator.SendCommandAndGetAnswer("00A:00\r\n");
    EXPECT_EQ(r.SocketError, ECONNREFUSED);
}

} // namespace
} // namespace plx
