// The status endpoint against clients that hold connections: idle ones,
// ones that trickle a request a byte at a time, a burst of a thousand
// requests, and more connections than the caps allow. Each costs its own
// connection slot and is cut by its time-out; a well-behaved client is
// served meanwhile. The latencies it saw are printed (and recorded as test
// properties); only a generous deadline is asserted. A missing curl fails
// the test and names the Debian package. The voice relay runs meanwhile:
// a speaker sends a frame every 20 ms and the gaps a listener sees are
// printed beside the HTTP latencies.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/plx_test_client.h"
#include "support/http_peer.h"
#include "support/process_runner.h"
#include "support/server_fixture.h"
#include "support/web_tools.h"

namespace {

using namespace std::chrono_literals;
using plx::test::RunProcess;
using plx::test::TProcessOptions;
using plxtest::TagValue;
using plxtest::TConnectFields;
using plxtest::THttpPeer;
using plxtest::TPlxTestClient;
using plxtest::TServerProcess;
using Clock = std::chrono::steady_clock;

std::string CurlPath() {
    return plxtest::ToolPath("curl", "curl");
}

struct TTimedAnswer {
    int Status = 0;
    double Seconds = 0;
};

// One GET with curl from 127.0.0.1; curl gives up after aMaxSeconds.
TTimedAnswer TimedGet(const std::string& aUrl, int aMaxSeconds) {
    const std::string curl = CurlPath();
    if (curl.empty())
        return {};
    TProcessOptions options;
    options.Deadline = std::chrono::seconds(aMaxSeconds + 10);
    const auto r =
        RunProcess(curl,
                   {"-s", "-o", "/dev/null", "--max-time", std::to_string(aMaxSeconds),
                    "--interface", "127.0.0.1", "-w", "%{http_code} %{time_total}", aUrl},
                   options);
    TTimedAnswer a;
    a.Status = std::atoi(r.Out.c_str());
    const std::size_t space = r.Out.find(' ');
    if (space != std::string::npos)
        a.Seconds = std::atof(r.Out.c_str() + space + 1);
    return a;
}

// The configured time-outs of these tests, in seconds: short, and far
// enough apart that a trickling request (a byte every kTrickleStep) is
// never idle long enough for the idle time-out.
constexpr int kIdleTimeout = 2;
constexpr int kRequestTimeout = 3;
constexpr auto kTrickleStep = 250ms;

class StatusSlowClients : public ::testing::Test {
protected:
    void SetUp() override {
        f_StatusPort = plxtest::FreeLoopbackPort();
        f_Server.Set("Status", "StatusEnabled", "yes");
        f_Server.Set("Status", "StatusPort", std::to_string(f_StatusPort));
        f_Server.Set("Status", "StatusIdleTimeout", std::to_string(kIdleTimeout));
        f_Server.Set("Status", "StatusRequestTimeout", std::to_string(kRequestTimeout));
    }
    void TearDown() override { f_Server.Stop(SIGTERM); }

    std::string Url(const std::string& aPath) const {
        return "http://127.0.0.1:" + std::to_string(f_StatusPort) + aPath;
    }

    // Peers from aFrom; each must connect (a refused one is closed later).
    std::vector<std::unique_ptr<THttpPeer>> Open(const std::string& aFrom, int aCount) {
        std::vector<std::unique_ptr<THttpPeer>> peers;
        for (int i = 0; i < aCount; ++i) {
            peers.push_back(std::make_unique<THttpPeer>(aFrom, f_StatusPort));
            EXPECT_TRUE(peers.back()->Connected()) << aFrom << " #" << i;
        }
        return peers;
    }

    TServerProcess f_Server;
    int f_StatusPort = 0;
};

// Sends one byte of an endless header line to each peer every kTrickleStep
// until told to stop or the peer is gone.
class TTrickler {
public:
    explicit TTrickler(std::vector<THttpPeer*> aPeers) : f_Peers(std::move(aPeers)) {
        for (THttpPeer* p : f_Peers)
            p->Send("GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
        f_Thread = std::thread([this] {
            std::vector<bool> gone(f_Peers.size(), false);
            while (!f_Stop) {
                for (std::size_t i = 0; i < f_Peers.size(); ++i)
                    if (!gone[i] && !f_Peers[i]->Send("s"))
                        gone[i] = true;
                std::this_thread::sleep_for(kTrickleStep);
            }
        });
    }
    ~TTrickler() {
        f_Stop = true;
        f_Thread.join();
    }

private:
    std::vector<THttpPeer*> f_Peers;
    std::atomic<bool> f_Stop{false};
    std::thread f_Thread;
};

// Logs a member into Net01 and sends "RX0" as deployed clients do.
std::unique_ptr<TPlxTestClient> LogIn(const TServerProcess& aServer, const std::string& aCallsign) {
    TConnectFields f;
    f.EA = aCallsign + "@example.org";
    f.ON = aCallsign;
    f.NT = "Net01";
    auto c = std::make_unique<TPlxTestClient>(aServer.ClientPort());
    std::string version;
    std::string tagged;
    EXPECT_TRUE(c->Login(f, version, tagged)) << aServer.Log();
    EXPECT_EQ(TagValue(tagged, "AL"), "OK") << tagged;
    c->SendLine("RX0");
    return c;
}

// Waits until a member's list shows aCount members.
bool WaitMembers(TPlxTestClient& aMember, int aCount) {
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
        const auto m = aMember.Next(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
        if (!m)
            return false;
        const bool list = m->Type == 0x03 || m->Type == 0x83 || m->Type == 0x82;
        if (list && !m->Lines.empty() && m->Lines.front() == std::to_string(aCount))
            return true;
    }
    return false;
}

constexpr int kFrames = 150;
constexpr auto kFrameStep = 20ms;

TEST_F(StatusSlowClients, TwentySlowConnectionsAndABurstLeaveStatusJsonAnswering) {
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    const std::string curl = CurlPath();
    ASSERT_FALSE(curl.empty());
    ASSERT_EQ(TimedGet(Url("/status.json"), 10).Status, 200);
    auto speaker = LogIn(f_Server, "speaker");
    auto listener = LogIn(f_Server, "listener");
    ASSERT_TRUE(WaitMembers(*listener, 2)) << f_Server.Log();
    ASSERT_TRUE(speaker->SendLine("TX0"));
    ASSERT_TRUE(speaker->WaitFor(0x01, 10s)) << "no talk approval";

    // Ten silent connections from one address, ten trickling from another.
    const auto opened = Clock::now();
    auto idle = Open("127.0.0.2", 10);
    auto slow = Open("127.0.0.3", 10);
    std::vector<THttpPeer*> slowPeers;
    for (const auto& p : slow)
        slowPeers.push_back(p.get());
    TTrickler trickler(slowPeers);

    // A thousand requests at once (a hundred in flight) from a third one.
    const std::string list = f_Server.Dir() + "/burst.curl";
    {
        std::ofstream out(list);
        for (int i = 0; i < 1000; ++i)
            out << "url = \"" << Url("/status.json") << "\"\noutput = \"/dev/null\"\n";
    }
    std::string burstCodes;
    std::thread burst([&] {
        TProcessOptions options;
        options.Deadline = 120s;
        burstCodes = RunProcess(curl,
                                {"-s", "--parallel", "--parallel-immediate", "--parallel-max",
                                 "100", "--max-time", "20", "--interface", "127.0.0.4", "-w",
                                 "%{http_code}\n", "-K", list},
                                options)
                         .Out;
    });

    // The relay meanwhile: frames of a recognisable payload every 20 ms.
    const std::string payload(325, 'v');
    std::thread talk([&] {
        auto next = Clock::now();
        for (int i = 0; i < kFrames; ++i) {
            speaker->SendRaw("TX1\r\n" + payload);
            next += kFrameStep;
            std::this_thread::sleep_until(next);
        }
    });
    std::vector<plxtest::TServerMessage> heard;
    std::thread listen([&] { heard = listener->Collect(0x02, kFrames * kFrameStep + 3s); });

    // A well-behaved client meanwhile.
    double slowest = 0;
    std::vector<double> seconds;
    for (int i = 0; i < 5; ++i) {
        const TTimedAnswer a = TimedGet(Url("/status.json"), 10);
        EXPECT_EQ(a.Status, 200) << "request " << i;
        seconds.push_back(a.Seconds);
        slowest = std::max(slowest, a.Seconds);
        std::this_thread::sleep_for(100ms);
    }
    burst.join();
    talk.join();
    listen.join();
    std::vector<Clock::time_point> frames;
    for (const auto& m : heard)
        if (m.Bytes.size() > payload.size() && m.Bytes.back() == 'v')
            frames.push_back(m.Received);
    auto widest = Clock::duration::zero();
    for (std::size_t i = 1; i < frames.size(); ++i)
        widest = std::max(widest, frames[i] - frames[i - 1]);
    const auto widestMs = std::chrono::duration_cast<std::chrono::milliseconds>(widest).count();
    std::cout << "relay meanwhile: " << frames.size() << " of " << kFrames << " frames, widest gap "
              << widestMs << " ms (sent every 20 ms)\n";
    RecordProperty("widest_frame_gap_ms", static_cast<int>(widestMs));
    EXPECT_EQ(frames.size(), static_cast<std::size_t>(kFrames)) << "frames were lost";
    // Generous: only a relay held for a whole second fails it.
    EXPECT_LT(widest, 1s);
    const auto answered = std::count(burstCodes.begin(), burstCodes.end(), '\n') -
                          TServerProcess::CountOf(burstCodes, "000\n");
    std::cout << "status.json with 10 idle, 10 trickling connections and a burst of 1000:";
    for (double s : seconds)
        std::cout << " " << s << " s";
    std::cout << "; burst answered " << answered << " of 1000\n";
    RecordProperty("slowest_status_json_ms", static_cast<int>(slowest * 1000));
    EXPECT_GT(TServerProcess::CountOf(burstCodes, "200\n"), 0) << "the burst never got through";

    // The trickling requests are cut at the whole-request limit, although
    // they never went quiet for the idle time-out, and without an answer.
    for (const auto& p : slow) {
        EXPECT_TRUE(p->WaitClosed(std::chrono::seconds(kRequestTimeout + 20)))
            << "a trickling request is still open";
        EXPECT_EQ(p->Received().find("200 OK"), std::string::npos) << p->Received();
    }
    const auto slowHeld = Clock::now() - opened;
    // A lower bound only: a loaded machine makes it longer, never shorter.
    EXPECT_GE(slowHeld, std::chrono::seconds(kRequestTimeout) - 500ms);
    for (const auto& p : idle) {
        EXPECT_TRUE(p->WaitClosed(std::chrono::seconds(kIdleTimeout + 20)));
        EXPECT_TRUE(p->Received().empty()) << p->Received();
    }
    EXPECT_EQ(TimedGet(Url("/status.json"), 10).Status, 200);
}

TEST_F(StatusSlowClients, ConnectionsBeyondTheCapsAreClosedWhileOthersAreServed) {
    f_Server.Set("Status", "StatusMaxConnectionsPerAddress", "3");
    f_Server.Set("Status", "StatusMaxConnections", "7");
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    EXPECT_EQ(f_Server.Log().find("StatusMaxConnections"), std::string::npos) << f_Server.Log();

    // Five from one address: the two beyond the per-address cap are closed
    // at once without a byte, the first three stay.
    auto crowd = Open("127.0.0.5", 5);
    for (int i = 3; i < 5; ++i) {
        EXPECT_TRUE(crowd[i]->WaitClosed(5s)) << "connection " << i << " beyond the cap";
        EXPECT_TRUE(crowd[i]->Received().empty()) << crowd[i]->Received();
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(crowd[i]->WaitClosed(100ms)) << "connection " << i << " within the cap";
    // Three more from another address leave one slot of the total cap of
    // seven, which serves the well-behaved client.
    auto others = Open("127.0.0.6", 3);
    EXPECT_FALSE(others.back()->WaitClosed(100ms));
    EXPECT_EQ(TimedGet(Url("/status.json"), 10).Status, 200);

    // One more silent connection takes the last slot; with every slot taken
    // a new connection is not served until one frees.
    auto filler = Open("127.0.0.8", 1);
    auto last = Open("127.0.0.7", 1);
    EXPECT_FALSE(last[0]->Send("GET /status.json HTTP/1.1\r\nHost: x\r\n\r\n") &&
                 last[0]->WaitFor("200 OK", 500ms))
        << "served beyond the total cap: " << last[0]->Received();
    // It waits for a slot rather than being refused: once the silent ones
    // are gone it is served, and so are others.
    crowd.clear();
    others.clear();
    filler.clear();
    EXPECT_TRUE(last[0]->WaitFor("200 OK", 10s)) << last[0]->Received();
    EXPECT_EQ(TimedGet(Url("/status.json"), 10).Status, 200);
}

} // namespace
