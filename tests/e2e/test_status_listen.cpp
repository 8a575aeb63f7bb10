// Listening to a network from the status endpoint, against the real binary:
// the page in headless Chromium (through ChromeDriver, autoplay allowed)
// plays a network's audio while a client transmits a tone, and the page
// itself measures the tone's frequency from what it plays; the stream's
// refusals (a network that may not be heard, an unknown one, the listener
// cap); and a listener that stops reading neither stops another one's
// audio nor keeps its slot once it is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kit/plx_test_client.h"
#include "protocol/gsm_codec.h"
#include "support/http_peer.h"
#include "support/server_fixture.h"
#include "support/web_driver.h"
#include "support/web_tools.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using plxtest::CurlGet;
using plxtest::TagValue;
using plxtest::TConnectFields;
using plxtest::THttpAnswer;
using plxtest::THttpPeer;
using plxtest::TPlxTestClient;
using plxtest::TServerProcess;
using Clock = std::chrono::steady_clock;

constexpr double kToneHz = 1000.0;

// Long frames (five GSM blocks, 200 ms) of a sine tone.
std::vector<std::string> ToneFrames(double aHz, std::size_t aFrames) {
    plx::TPLXGsmCodec encoder;
    std::vector<std::string> frames;
    std::vector<std::int16_t> block(plx::kPLXGsmBlockSamples);
    std::size_t n = 0;
    for (std::size_t f = 0; f < aFrames; ++f) {
        std::string frame;
        for (std::size_t b = 0; b < plx::kPLXLongFrameBlocks; ++b) {
            for (auto& s : block) {
                s = static_cast<std::int16_t>(
                    10000.0 *
                    std::sin(2.0 * M_PI * aHz * static_cast<double>(n++) / plx::kPLXSampleRate));
            }
            frame += encoder.EncodeBlock(block.data());
        }
        frames.push_back(frame);
    }
    return frames;
}

using plxtest::FindNetwork;

int ListenersOf(const json& aDoc, const std::string& aNet) {
    const json* n = FindNetwork(aDoc, aNet);
    return n == nullptr ? -1 : n->at("listeners").get<int>();
}

class StatusListen : public ::testing::Test {
protected:
    void SetUp() override {
        f_StatusPort = plxtest::FreeLoopbackPort();
        f_Server.Set("Status", "StatusEnabled", "yes");
        f_Server.Set("Status", "StatusPort", std::to_string(f_StatusPort));
        f_Server.Set("Status", "ListenEnabled", "yes");
        f_Server.Set("Status", "ListenNetworks", "Net01, Nowhere");
        f_Server.Set("Status", "ListenMaxListeners", "2");
        f_Server.Set("Server", "ClientActivityTimeout", "60");
        f_Server.Set("Server", "MaxSpeechTime", "600");
        std::ofstream(f_Server.Dir() + "/networks.cfg", std::ios::binary) << "Net01\r\nQuiet\r\n";
    }
    void TearDown() override {
        StopTalking();
        f_Server.Stop(SIGTERM);
    }

    std::string Url(const std::string& aPath) const {
        return "http://127.0.0.1:" + std::to_string(f_StatusPort) + aPath;
    }

    std::unique_ptr<TPlxTestClient> LogIn(const std::string& aCallsign, const std::string& aNet) {
        TConnectFields f;
        f.EA = aCallsign + "@example.org";
        f.ON = aCallsign;
        f.NT = aNet;
        auto c = std::make_unique<TPlxTestClient>(f_Server.ClientPort());
        c->KeepAliveEvery = 1s;
        std::string version, tagged;
        EXPECT_TRUE(c->Login(f, version, tagged)) << f_Server.Log();
        EXPECT_EQ(TagValue(tagged, "AL"), "OK") << tagged;
        return c;
    }

    json WaitStatus(const std::function<bool(const json&)>& aDone) {
        return plxtest::WaitStatusJson(
            Url("/status.json"), aDone, [this] { return f_Server.Log(); }, 20s);
    }

    // The speaker takes the floor, then a thread sends the tone at the real
    // rate (a long frame each 200 ms) until StopTalking() or aMax.
    void StartTalking(TPlxTestClient& aSpeaker, std::chrono::seconds aMax = 60s) {
        ASSERT_TRUE(aSpeaker.SendLine("TX0"));
        ASSERT_TRUE(aSpeaker.WaitFor(0x01, 5s)) << "no talk approval";
        f_Talking = true;
        f_Talker = std::thread([this, &aSpeaker, aMax] {
            const auto frames = ToneFrames(kToneHz, 25);
            const auto start = Clock::now();
            auto next = start;
            for (std::size_t i = 0; f_Talking.load() && Clock::now() - start < aMax; ++i) {
                if (!aSpeaker.SendRaw("TX1\r\n" + frames[i % frames.size()]))
                    break;
                ++f_Sent;
                next += 200ms;
                std::this_thread::sleep_until(next);
            }
        });
    }
    void StopTalking() {
        f_Talking = false;
        if (f_Talker.joinable())
            f_Talker.join();
    }

    TServerProcess f_Server;
    int f_StatusPort = 0;
    std::atomic<bool> f_Talking{false};
    std::atomic<int> f_Sent{0};
    std::thread f_Talker;
};

TEST_F(StatusListen, ThePageInChromiumPlaysTheToneANetworkTransmits) {
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    auto speaker = LogIn("alpha", "Net01");
    auto other = LogIn("bravo", "Net01");
    WaitStatus([](const json& d) {
        const json* n = FindNetwork(d, "Net01");
        return n != nullptr && n->at("members") == 2 && n->at("listenable") == true;
    });

    plxtest::TWebDriver browser(f_Server.Dir() + "/chromium-profile",
                                {"--autoplay-policy=no-user-gesture-required"});
    ASSERT_EQ(browser.Error(), "");
    ASSERT_TRUE(browser.Navigate(Url("/"))) << browser.Error();
    // The network's button, once the page has rendered the first document;
    // "Quiet" may not be heard and has none.
    const std::string clickNet01 =
        "const b = document.querySelector('button.listen[data-network=\"Net01\"]');"
        "if (!b) return false; b.click(); return true;";
    bool clicked = false;
    for (const auto until = Clock::now() + 20s; !clicked && Clock::now() < until;) {
        clicked = browser.Execute(clickNet01) == true;
        if (!clicked)
            std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(clicked) << browser.Error();
    EXPECT_EQ(
        browser.Execute("return document.querySelector('button.listen[data-network=\"Quiet\"]')"
                        " === null;"),
        true);

    // Connected, and nothing is played while nobody talks.
    json state;
    for (const auto until = Clock::now() + 20s; Clock::now() < until;) {
        state = browser.Execute("return document.getElementById('listen-state').textContent;");
        if (state == "listening")
            break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(state, "listening");
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(browser.Execute("return document.getElementById('listen-hz').textContent;"),
              "no sound");

    StartTalking(*speaker);
    // The page measures what it plays; the tone comes through GSM.
    std::string heard;
    double hz = 0;
    for (const auto until = Clock::now() + 40s; Clock::now() < until;) {
        const json text =
            browser.Execute("return document.getElementById('listen-hz').textContent;");
        heard = text.is_string() ? text.get<std::string>() : text.dump();
        hz = std::atof(heard.c_str());
        if (std::fabs(hz - kToneHz) <= 25)
            break;
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_NEAR(hz, kToneHz, 25) << "the page showed \"" << heard << "\"; state: "
                                 << browser
                                        .Execute("return document.getElementById("
                                                 "'listen-state').textContent;")
                                        .dump();
    const json doc = WaitStatus([](const json& d) { return ListenersOf(d, "Net01") == 1; });
    EXPECT_EQ(doc.at("server").at("listen").at("listeners"), 1);
    EXPECT_EQ(doc.at("server").at("listen").at("max_listeners"), 2);
    StopTalking();
}

TEST_F(StatusListen, RefusalsTheCapAndAListenerThatStopsReading) {
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    EXPECT_NE(f_Server.Log().find("WARNING: Status: ListenNetworks names \"Nowhere\""),
              std::string::npos)
        << f_Server.Log();
    auto speaker = LogIn("alpha", "Net01");
    WaitStatus([](const json& d) { return FindNetwork(d, "Net01") != nullptr; });

    struct TRefusal {
        const char* Path;
        int Status;
    };
    for (const TRefusal& r : {TRefusal{"/listen/Quiet", 403}, TRefusal{"/listen/Nowhere", 404},
                              TRefusal{"/listen/", 404}}) {
        EXPECT_EQ(CurlGet(Url(r.Path)).Status, r.Status) << r.Path;
    }

    const std::string request = "GET /listen/Net01 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    THttpPeer reader("127.0.0.1", f_StatusPort);
    auto stalled = std::make_unique<THttpPeer>("127.0.0.2", f_StatusPort); // never reads
    ASSERT_TRUE(reader.Send(request));
    ASSERT_TRUE(stalled->Send(request));
    ASSERT_TRUE(reader.WaitFor("HTTP/1.1 200", 10s)) << reader.Received();
    WaitStatus([](const json& d) { return ListenersOf(d, "Net01") == 2; });
    // Two is the cap: a third is refused.
    EXPECT_EQ(CurlGet(Url("/listen/Net01")).Status, 503);

    // The reader hears every frame in full although the other one is stuck.
    StartTalking(*speaker, 60s);
    const std::size_t frameBytes = plx::kPLXLongFrameSamples * 2;
    // Reading on, half a second at a time (the text never comes).
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until && reader.Received().size() < 20 * frameBytes)
        reader.WaitFor("no such text in a stream of samples", 500ms);
    EXPECT_GE(reader.Received().size(), 20 * frameBytes);

    // A listener that has gone loses its slot at the next frame.
    stalled.reset();
    WaitStatus([](const json& d) { return ListenersOf(d, "Net01") == 1; });
    StopTalking();
}

} // namespace
