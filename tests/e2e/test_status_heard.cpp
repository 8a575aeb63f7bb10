// Last heard and the status page against the real binary: two transmissions
// on one network, the second cut off by the speech-time limit, shown in
// order with their flags in /status.json and counted in /metrics; and the
// page in headless Chromium with the last-heard table, the parrot shown as
// the parrot and not counted as a member, the snapshot's age, the managers,
// limits and moderation counts, and hostile callsigns shown as text. With
// PLX_STATUS_SCREENSHOT set to a file name, the page test also writes its
// screenshot there (the one in docs/ is made so).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kit/plx_test_client.h"
#include "support/server_fixture.h"
#include "support/web_tools.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using plxtest::CurlGet;
using plxtest::TagValue;
using plxtest::TConnectFields;
using plxtest::THttpAnswer;
using plxtest::TPlxTestClient;
using plxtest::TServerProcess;
using Clock = std::chrono::steady_clock;

using plxtest::FindNetwork;

// The transmissions a network finished, 0 while it is not listed.
std::uint64_t Finished(const json& aDoc, const std::string& aNet) {
    const json* n = FindNetwork(aDoc, aNet);
    return n == nullptr ? 0 : n->at("transmissions").at("total").get<std::uint64_t>();
}

int Visible(const json& aDoc, const std::string& aNet) {
    const json* n = FindNetwork(aDoc, aNet);
    return n == nullptr ? -1 : n->at("members").get<int>();
}

class StatusLastHeard : public ::testing::Test {
protected:
    void SetUp() override {
        f_StatusPort = plxtest::FreeLoopbackPort();
        f_Server.Set("Status", "StatusEnabled", "yes");
        f_Server.Set("Status", "StatusPort", std::to_string(f_StatusPort));
        // The members do not answer keep-alives while the test waits.
        f_Server.Set("Server", "ClientActivityTimeout", "30");
    }
    void TearDown() override { f_Server.Stop(SIGTERM); }

    void Start(const std::string& aNetworks) {
        std::ofstream(f_Server.Dir() + "/networks.cfg", std::ios::binary) << aNetworks;
        ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    }

    std::string Url(const std::string& aPath) const {
        return "http://127.0.0.1:" + std::to_string(f_StatusPort) + aPath;
    }

    std::unique_ptr<TPlxTestClient> LogIn(const std::string& aCallsign, const std::string& aNet,
                                          const std::string& aDescription = "") {
        TConnectFields f;
        f.EA = std::to_string(++f_Logins) + "member@example.org";
        f.ON = aCallsign;
        f.NT = aNet;
        f.DS = aDescription.empty() ? "hello from " + aCallsign : aDescription;
        auto c = std::make_unique<TPlxTestClient>(f_Server.ClientPort());
        c->KeepAliveEvery = 1s;
        std::string version, tagged;
        EXPECT_TRUE(c->Login(f, version, tagged)) << f_Server.Log();
        EXPECT_EQ(TagValue(tagged, "AL"), "OK") << tagged;
        c->SendLine("RX0");
        return c;
    }

    // Polls /status.json until aDone accepts it (or 20 s pass).
    json WaitStatus(const std::function<bool(const json&)>& aDone) {
        return plxtest::WaitStatusJson(
            Url("/status.json"), aDone, [this] { return f_Server.Log(); }, 20s);
    }

    // Takes the floor (the approval arrives) and sends aFrames long frames,
    // aGap apart (a frame lasts 200 ms).
    static void Talk(TPlxTestClient& aSpeaker, int aFrames, std::chrono::milliseconds aGap = 0ms) {
        ASSERT_TRUE(aSpeaker.SendLine("TX0"));
        ASSERT_TRUE(aSpeaker.WaitFor(0x01, 5s)) << "no talk approval";
        for (int i = 0; i < aFrames; ++i) {
            ASSERT_TRUE(aSpeaker.SendRaw("TX1\r\n" + std::string(325, static_cast<char>('a' + i))));
            std::this_thread::sleep_for(aGap);
        }
    }

    TServerProcess f_Server;
    int f_StatusPort = 0;
    int f_Logins = 0;
};

// The shortest speech time the options allow is 10 s.
TEST_F(StatusLastHeard, TwoTransmissionsTheSecondCutOffByTheSpeechLimitInOrderWithTheirFlags) {
    Start("Net01|MaxSpeechTime=10; SpeechLimit=Yes\r\nQuiet\r\n");
    auto alpha = LogIn("alpha", "Net01");
    auto bravo = LogIn("bravo", "Net01");
    WaitStatus([](const json& d) { return Visible(d, "Net01") == 2; });

    Talk(*alpha, 3);
    ASSERT_TRUE(alpha->SendLine("RX0"));
    WaitStatus([](const json& d) { return Finished(d, "Net01") == 1; });

    // bravo keeps sending, a frame each 200 ms, until the floor is taken
    // from it: everybody gets the keep-alive of the free floor.
    ASSERT_TRUE(bravo->SendLine("TX0"));
    ASSERT_TRUE(bravo->WaitFor(0x01, 5s)) << "no talk approval";
    const auto granted = Clock::now();
    int sent = 0;
    bool cut = false;
    while (!cut && Clock::now() < granted + 14s) {
        ASSERT_TRUE(bravo->SendRaw("TX1\r\n" + std::string(325, 'b')));
        ++sent;
        cut = alpha->WaitFor(0x00, 200ms).has_value();
    }
    ASSERT_TRUE(cut) << f_Server.Log();

    const json doc = WaitStatus([](const json& d) { return Finished(d, "Net01") == 2; });
    const json* net = FindNetwork(doc, "Net01");
    ASSERT_NE(net, nullptr);
    for (const json* list : {&doc.at("last_heard"), &net->at("last_heard")}) {
        ASSERT_EQ(list->size(), 2u) << list->dump();
        const json& newest = list->at(0);
        const json& oldest = list->at(1);
        EXPECT_EQ(newest.at("callsign"), "bravo");
        EXPECT_EQ(newest.at("network"), "Net01");
        EXPECT_EQ(newest.at("end"), "speech_limit");
        EXPECT_EQ(newest.at("cut_off"), true);
        EXPECT_FALSE(newest.contains("cause"));
        EXPECT_EQ(newest.at("parrot"), false);
        // The limit is reached, never undercut (an upper bound would time
        // the machine).
        EXPECT_GE(newest.at("duration_ms").get<std::int64_t>(), 10000);
        EXPECT_GE(newest.at("frames").get<int>(), 1);
        EXPECT_LE(newest.at("frames").get<int>(), sent);
        EXPECT_EQ(oldest.at("callsign"), "alpha");
        EXPECT_EQ(oldest.at("end"), "released");
        EXPECT_EQ(oldest.at("cut_off"), false);
        EXPECT_EQ(oldest.at("frames"), 3);
        EXPECT_LE(oldest.at("start_ms").get<std::int64_t>(),
                  newest.at("start_ms").get<std::int64_t>());
        EXPECT_LE(newest.at("start_ms").get<std::int64_t>(),
                  doc.at("generated_ms").get<std::int64_t>());
    }
    EXPECT_EQ(net->at("transmissions").at("total"), 2);
    EXPECT_EQ(net->at("transmissions").at("cut_off"), 1);
    EXPECT_EQ(net->at("transmissions").at("ended").at("speech_limit"), 1);
    EXPECT_EQ(net->at("transmissions").at("ended").at("released"), 1);
    EXPECT_TRUE(FindNetwork(doc, "Quiet")->at("last_heard").empty());

    const THttpAnswer metrics = CurlGet(Url("/metrics"));
    ASSERT_EQ(metrics.Status, 200);
    for (const char* line : {"plx_transmissions_total{end=\"released\"} 1\n",
                             "plx_transmissions_total{end=\"speech_limit\"} 1\n",
                             "plx_transmissions_total{end=\"muted\"} 0\n",
                             "plx_network_transmissions_total{network=\"Net01\"} 2\n",
                             "plx_network_transmissions_cut_off_total{network=\"Net01\"} 1\n",
                             "plx_network_transmissions_total{network=\"Quiet\"} 0\n"})
        EXPECT_NE(metrics.Body.find(line), std::string::npos) << line << metrics.Body;
}

// The part of the DOM from the element with aId to the next one of aNextId.
std::string Between(const std::string& aDom, const std::string& aId, const std::string& aNextId) {
    const std::size_t from = aDom.find("id=\"" + aId + "\"");
    const std::size_t to = aDom.find("id=\"" + aNextId + "\"", from);
    if (from == std::string::npos || to == std::string::npos)
        return {};
    return aDom.substr(from, to - from);
}

// The section of a network in the DOM: from its heading to the next one.
std::string NetworkSection(const std::string& aDom, const std::string& aName) {
    const std::size_t from = aDom.find("<h2 class=\"name\">" + aName);
    if (from == std::string::npos)
        return {};
    const std::size_t to = aDom.find("<h2 class=\"name\">", from + 1);
    return aDom.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

TEST_F(StatusLastHeard, PageShowsLastHeardAndTheParrotAsTheParrotNotCountedHostileTextAsText) {
    ASSERT_FALSE(plxtest::ToolPath("chromium", "chromium").empty());
    Start("Net01|ParrotEnable=Yes; ParrotPause=100\r\nClub\r\n");
    const std::string script = "<script>document.title='x'</script>";
    const std::string image = "\"><img src=x onerror=document.title='pwned'>";
    auto dl = LogIn("DL1ABC", "Net01", "Berlin, 2m FM");
    auto g4 = LogIn("G4XYZ", "Net01", "London gateway");
    auto evil = LogIn(script, "Net01", "hostile callsign");
    auto ok = LogIn("OK1AB", "Club", "Prague");
    auto sp = LogIn(image, "Club", "Krakow");
    WaitStatus([](const json& d) { return Visible(d, "Net01") == 4 && Visible(d, "Club") == 2; });

    // DL1ABC talks and the parrot plays it back; the script callsign talks
    // (and the parrot plays that back too).
    Talk(*dl, 3, 200ms);
    ASSERT_TRUE(dl->SendLine("RX0"));
    WaitStatus([](const json& d) { return Finished(d, "Net01") == 2; });
    Talk(*evil, 2, 200ms);
    ASSERT_TRUE(evil->SendLine("RX0"));
    // On Club the image callsign leaves while it talks, then OK1AB talks on.
    Talk(*sp, 2, 200ms);
    sp.reset();
    // Net01: DL1ABC, the parrot, the script callsign and the parrot again.
    WaitStatus([](const json& d) { return Finished(d, "Net01") == 4 && Finished(d, "Club") == 1; });
    Talk(*ok, 2, 200ms);
    WaitStatus([](const json& d) {
        const json* club = FindNetwork(d, "Club");
        return club != nullptr && club->at("floor").is_object();
    });

    const std::string profile = f_Server.Dir() + "/chromium-profile";
    const plxtest::TChromiumRun run = plxtest::ChromiumDumpDom(Url("/"), profile);
    ASSERT_TRUE(run.Ran) << run.Err;
    const std::string& dom = run.Out;

    // The last-heard table, newest first, the parrot's playback marked.
    const std::string heard = Between(dom, "heard", "managers");
    ASSERT_FALSE(heard.empty()) << dom;
    EXPECT_NE(heard.find("<th>Callsign</th>"), std::string::npos) << heard;
    const std::vector<std::string> rows = {
        "\"&gt;&lt;img src=x onerror=document.title='pwned'&gt;",
        "&lt;script&gt;document.title='x'&lt;/script&gt;",
        "The Parrot<span class=\"badge\">parrot</span>",
        ">DL1ABC</td>",
    };
    std::size_t at = 0;
    for (const std::string& row : rows) {
        const std::size_t found = heard.find(row, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << row << "\n" << heard;
        if (found != std::string::npos)
            at = found;
    }
    EXPECT_NE(heard.find("cut off: disconnected (DISCONNECT_BY_CLIENT)"), std::string::npos)
        << heard;
    EXPECT_NE(heard.find("<tr class=\"cutoff\">"), std::string::npos) << heard;

    // Net01: three people and the parrot, which is listed as the parrot but
    // not counted.
    const std::string net01 = NetworkSection(dom, "Net01");
    EXPECT_NE(net01.find(">3 members, 0 joining, mode STANDALONE<span class=\"badge\">with the "
                         "parrot</span>"),
              std::string::npos)
        << net01;
    EXPECT_EQ(net01.find("4 members"), std::string::npos) << net01;
    EXPECT_NE(net01.find("<tr class=\"parrot\"><td class=\"callsign\">The Parrot<span "
                         "class=\"badge\">parrot</span></td>"),
              std::string::npos)
        << net01;
    EXPECT_NE(net01.find("Limits: up to "), std::string::npos) << net01;
    EXPECT_NE(net01.find("Moderation: 0 mutes, 0 blocks, 0 administrators, 0 access entries"),
              std::string::npos)
        << net01;
    const std::string club = NetworkSection(dom, "Club");
    EXPECT_NE(club.find(">1 member, 0 joining"), std::string::npos) << club;
    EXPECT_NE(club.find("<span class=\"speaker\">OK1AB</span>"), std::string::npos) << club;

    // The managers: none configured, no made-up address.
    const std::string managers = Between(dom, "managers", "networks");
    EXPECT_NE(managers.find("not configured"), std::string::npos) << managers;
    EXPECT_EQ(dom.find("quorvane"), std::string::npos);

    // The snapshot's age, from the page's own clock.
    EXPECT_TRUE(
        std::regex_search(dom, std::regex(R"(<div id="updated"[^>]*>updated \d+ s ago</div>)")))
        << dom;

    // Hostile callsigns made no element and ran no script.
    EXPECT_EQ(dom.find("<img"), std::string::npos);
    EXPECT_NE(dom.find("<title>plxserver status</title>"), std::string::npos);

    if (const char* shot = std::getenv("PLX_STATUS_SCREENSHOT")) {
        const std::string png = f_Server.Dir() + "/status-page.png";
        const plxtest::TChromiumRun s =
            plxtest::ChromiumScreenshot(Url("/"), profile + "-shot", png, 1100, 1000, 2000);
        ASSERT_TRUE(s.Ran) << s.Err;
        ASSERT_TRUE(std::filesystem::exists(png)) << s.Err;
        std::filesystem::copy_file(png, shot, std::filesystem::copy_options::overwrite_existing);
    }
}

} // namespace
