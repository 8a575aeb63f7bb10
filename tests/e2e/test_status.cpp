// The status endpoint against the real binary: /status.json parsed and
// checked field by field while members are logged in and one talks,
// /metrics parsed as Prometheus text with counters that move, the status
// page rendered by headless Chromium (a callsign with markup shown as text),
// the moderation counts following a mute, a block, a new administrator and
// an access record, and the bad input: other methods, overlong requests, a
// slow request and idle connections, an endpoint that cannot be bound. A
// missing tool (curl, chromium) fails the test and names the Debian package.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kit/plx_test_client.h"
#include "protocol/client_id.h"
#include "support/process_runner.h"
#include "support/server_fixture.h"
#include "support/web_tools.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using plx::test::RunProcess;
using plx::test::TProcessOptions;
using plxtest::TagValue;
using plxtest::TConnectFields;
using plxtest::TPlxTestClient;
using plxtest::TServerProcess;
using Clock = std::chrono::steady_clock;

using plxtest::THttpAnswer;

THttpAnswer Curl(const std::string& aUrl, const std::vector<std::string>& aExtra = {},
                 int aMaxSeconds = 20) {
    return plxtest::CurlGet(aUrl, aExtra, aMaxSeconds);
}

// Prometheus text: every line a comment (# HELP / # TYPE) or a sample
// `name{labels} value`; the samples keyed by name and labels as written.
std::optional<std::map<std::string, double>> ParseMetrics(const std::string& aText) {
    static const std::regex kSample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*",?)*\})? (-?[0-9.eE+]+))");
    static const std::regex kComment(R"(# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .+)");
    std::map<std::string, double> samples;
    for (const std::string& line : plxtest::SplitLines(aText)) {
        if (line.empty())
            continue;
        std::smatch m;
        if (std::regex_match(line, kComment))
            continue;
        if (!std::regex_match(line, m, kSample)) {
            ADD_FAILURE() << "not a Prometheus text line: " << line;
            return std::nullopt;
        }
        samples[m[1].str() + m[2].str()] = std::stod(m[5].str());
    }
    return samples;
}

double Value(const std::map<std::string, double>& aSamples, const std::string& aKey) {
    const auto it = aSamples.find(aKey);
    return it == aSamples.end() ? 0.0 : it->second;
}

class StatusEndpoint : public ::testing::Test {
protected:
    void SetUp() override {
        f_StatusPort = plxtest::FreeLoopbackPort();
        f_Server.Set("Status", "StatusEnabled", "yes");
        f_Server.Set("Status", "StatusPort", std::to_string(f_StatusPort));
        // The members do not answer keep-alives while the test polls.
        f_Server.Set("Server", "ClientActivityTimeout", "30");
    }
    void TearDown() override { f_Server.Stop(SIGTERM); }

    void Start() { ASSERT_TRUE(f_Server.Start()) << f_Server.Log(); }

    std::string Url(const std::string& aPath) const {
        return "http://127.0.0.1:" + std::to_string(f_StatusPort) + aPath;
    }

    // Logs a member in with its own e-mail address, or aEMail when given.
    std::unique_ptr<TPlxTestClient> LogIn(const std::string& aCallsign, const std::string& aNet,
                                          std::string* aId = nullptr, bool aExpectOk = true,
                                          const std::string& aEMail = "") {
        TConnectFields f;
        ++f_Logins;
        f.EA = aEMail.empty() ? std::to_string(f_Logins) + "user@example.org" : aEMail;
        f.ON = aCallsign;
        f.NT = aNet;
        f.DS = "hello from " + aCallsign;
        auto c = std::make_unique<TPlxTestClient>(f_Server.ClientPort());
        std::string version;
        std::string tagged;
        EXPECT_TRUE(c->Login(f, version, tagged)) << f_Server.Log();
        if (aExpectOk) {
            EXPECT_EQ(TagValue(tagged, "AL"), "OK") << tagged;
            c->SendLine("RX0");
        }
        if (aId != nullptr)
            *aId = TagValue(tagged, "ID").value_or("");
        return c;
    }

    // Polls /status.json until aDone accepts the document (or 15 s pass);
    // returns the last parsed document.
    json WaitStatus(const std::function<bool(const json&)>& aDone) {
        return plxtest::WaitStatusJson(Url("/status.json"), aDone, {}, 15s);
    }

    std::map<std::string, double> Metrics() {
        const THttpAnswer a = Curl(Url("/metrics"));
        EXPECT_EQ(a.Status, 200);
        return ParseMetrics(a.Body).value_or(std::map<std::string, double>{});
    }

    // Polls /metrics until aDone accepts the samples (or 15 s pass).
    std::map<std::string, double>
    WaitMetrics(const std::function<bool(const std::map<std::string, double>&)>& aDone) {
        std::map<std::string, double> m;
        const auto until = Clock::now() + 15s;
        while (Clock::now() < until) {
            m = Metrics();
            if (aDone(m))
                return m;
            std::this_thread::sleep_for(200ms);
        }
        ADD_FAILURE() << "metrics never matched; last:\n"
                      << Curl(Url("/metrics")).Body << "\nlog:\n"
                      << f_Server.Log();
        return m;
    }

    TServerProcess f_Server;
    int f_StatusPort = 0;
    int f_Logins = 0;
};

using plxtest::FindNetwork;

const json* FindMember(const json& aNet, const std::string& aCallsign) {
    for (const json& m : aNet.at("member_list"))
        if (m.at("callsign") == aCallsign)
            return &m;
    return nullptr;
}

bool MembersAre(const json& aDoc, const std::string& aNet, int aCount) {
    const json* n = FindNetwork(aDoc, aNet);
    return n != nullptr && n->at("members") == aCount;
}

bool TalkerIs(const json& aDoc, const std::string& aNet, const std::string& aCallsign) {
    const json* n = FindNetwork(aDoc, aNet);
    return n != nullptr && n->at("members") == 2 && n->at("floor").is_object() &&
           n->at("floor").at("callsign") == aCallsign;
}

void ExpectType(const json& aObject, const std::string& aKey, json::value_t aType) {
    ASSERT_TRUE(aObject.contains(aKey)) << aKey << " missing in " << aObject.dump();
    EXPECT_EQ(aObject.at(aKey).type(), aType) << aKey << " in " << aObject.dump();
}

void ExpectNumber(const json& aObject, const std::string& aKey) {
    ASSERT_TRUE(aObject.contains(aKey)) << aKey << " missing in " << aObject.dump();
    EXPECT_TRUE(aObject.at(aKey).is_number_integer()) << aKey << " in " << aObject.dump();
}

TEST_F(StatusEndpoint, JsonShowsServerNetworksMembersAndWhoTalks) {
    Start();
    std::string alphaId;
    auto alpha = LogIn("alpha", "Net01", &alphaId);
    auto bravo = LogIn("bravo", "Net01");
    WaitStatus([](const json& d) { return MembersAre(d, "Net01", 2); });
    ASSERT_TRUE(alpha->SendLine("TX0"));
    ASSERT_TRUE(alpha->WaitFor(0x01, 5s)) << "no talk approval";

    const json doc = WaitStatus([](const json& d) { return TalkerIs(d, "Net01", "alpha"); });
    EXPECT_EQ(doc.at("schema"), 2);
    EXPECT_EQ(doc.at("ready"), true);
    ExpectNumber(doc, "generated_ms");
    const json& server = doc.at("server");
    ExpectType(server, "version", json::value_t::string);
    ExpectNumber(server, "start_time_ms");
    ExpectNumber(server, "uptime_s");
    EXPECT_EQ(server.at("config_file"), f_Server.IniPath());
    EXPECT_EQ(server.at("connections"), 2);
    ASSERT_EQ(server.at("managers").size(), 3u);
    // The generated configuration has no manager section: none has an address.
    for (const json& m : server.at("managers")) {
        ExpectNumber(m, "index");
        EXPECT_EQ(m.at("configured"), false);
        EXPECT_EQ(m.at("enabled"), false);
        EXPECT_FALSE(m.contains("address")) << m.dump();
        EXPECT_FALSE(m.contains("port")) << m.dump();
        EXPECT_EQ(m.at("state"), "not_configured");
    }
    ASSERT_NE(FindNetwork(doc, "Test"), nullptr) << doc.dump();
    const json& net = *FindNetwork(doc, "Net01");
    EXPECT_EQ(net.at("mode"), "STANDALONE");
    EXPECT_EQ(net.at("pending"), 0);
    EXPECT_EQ(net.at("parrot"), false);
    EXPECT_EQ(net.at("speech_pause"), false);
    EXPECT_EQ(net.at("floor").at("id"), alphaId);
    ExpectNumber(net.at("floor"), "since_ms");
    for (const char* key : {"max_clients", "max_speech_ms", "speech_pause_ms", "session_max_s"})
        ExpectNumber(net.at("limits"), key);
    ASSERT_EQ(net.at("member_list").size(), 2u);
    const json* a = FindMember(net, "alpha");
    const json* b = FindMember(net, "bravo");
    ASSERT_TRUE(a != nullptr && b != nullptr) << net.dump();
    EXPECT_EQ(a->at("id"), alphaId);
    EXPECT_EQ(a->at("client_type"), "PC");
    EXPECT_EQ(a->at("status"), "AVAILABLE");
    EXPECT_EQ(a->at("place"), "visible");
    EXPECT_EQ(a->at("speaking"), true);
    EXPECT_EQ(b->at("speaking"), false);
    EXPECT_EQ(a->at("muted"), false);
    EXPECT_EQ(a->at("description"), "hello from alpha");
    ExpectNumber(*a, "connected_since_ms");
    EXPECT_LE(a->at("connected_since_ms").get<std::int64_t>(),
              doc.at("generated_ms").get<std::int64_t>());
    EXPECT_FALSE(a->contains("address")) << "addresses are hidden by default";
    EXPECT_EQ(f_Server.Log().find("unknown key [Status]"), std::string::npos) << f_Server.Log();

    // The floor released: nobody talks any more.
    ASSERT_TRUE(alpha->SendLine("RX0"));
    WaitStatus([](const json& d) {
        const json* n = FindNetwork(d, "Net01");
        return n != nullptr && n->at("floor").is_null();
    });
}

TEST_F(StatusEndpoint, AddressesAreShownOnlyWhenTheKeyAllowsIt) {
    f_Server.Set("Status", "StatusShowAddresses", "yes");
    Start();
    auto alpha = LogIn("alpha", "Net01");
    const json doc = WaitStatus([](const json& d) { return MembersAre(d, "Net01", 1); });
    const json* a = FindMember(*FindNetwork(doc, "Net01"), "alpha");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->at("address"), "127.0.0.1");
}

TEST_F(StatusEndpoint, MetricsAreValidPrometheusTextAndCountersMove) {
    std::ofstream(f_Server.Dir() + "/networks.cfg", std::ios::binary)
        << "Net01\r\nSmall|MaxClients=1\r\n";
    Start();
    const auto before = Metrics();
    ASSERT_FALSE(before.empty());
    EXPECT_GT(Value(before, "plx_timer_pass_seconds_count"), 0);

    auto alpha = LogIn("alpha", "Net01");
    auto bravo = LogIn("bravo", "Net01");
    auto solo = LogIn("solo", "Small");
    auto refused = LogIn("late", "Small", nullptr, false);
    WaitStatus([](const json& d) { return MembersAre(d, "Net01", 2); });
    ASSERT_TRUE(alpha->SendLine("TX0"));
    ASSERT_TRUE(alpha->WaitFor(0x01, 5s));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(alpha->SendRaw("TX1\r\n" + std::string(325, static_cast<char>('a' + i))));
    auto during = WaitMetrics([](const auto& m) {
        return Value(m, "plx_frames_relayed_total") >= 5 &&
               Value(m, R"(plx_network_speaking{network="Net01"})") == 1 &&
               Value(m, R"(plx_network_members{network="Net01"})") == 2;
    });
    EXPECT_EQ(Value(during, "plx_connections_open"), 3) << "the refused one is gone";
    bravo.reset();

    const auto after = WaitMetrics([](const auto& m) {
        return Value(m, R"(plx_disconnections_total{cause="DISCONNECT_BY_CLIENT"})") >= 1 &&
               Value(m, R"(plx_network_members{network="Net01"})") == 1;
    });
    EXPECT_EQ(Value(after, "plx_connections_accepted_total") -
                  Value(before, "plx_connections_accepted_total"),
              4);
    EXPECT_EQ(Value(after, R"(plx_logins_total{result="accepted"})") -
                  Value(before, R"(plx_logins_total{result="accepted"})"),
              3);
    EXPECT_EQ(Value(after, R"(plx_logins_total{result="refused",cause="DISCONNECT_MAX_CLIENTS"})"),
              1);
    EXPECT_GE(Value(after, "plx_frames_relayed_total"), 5);
    EXPECT_GT(Value(after, "plx_bytes_in_total"), Value(before, "plx_bytes_in_total") + 5 * 325);
    EXPECT_GT(Value(after, "plx_bytes_out_total"), Value(before, "plx_bytes_out_total") + 5 * 328);
    EXPECT_GT(Value(after, "plx_list_bytes_sent_total"),
              Value(before, "plx_list_bytes_sent_total"));
    EXPECT_GT(Value(after, "plx_timer_pass_seconds_count"),
              Value(before, "plx_timer_pass_seconds_count"));
    EXPECT_EQ(Value(after, R"(plx_network_speaking{network="Net01"})"), 1);
    EXPECT_EQ(Value(after, R"(plx_network_members{network="Small"})"), 1);
    EXPECT_EQ(Value(after, "plx_output_drops_total"), 0);
}

// The moderation counts of a network in the JSON document, or nullopt.
std::optional<json> ModerationOf(const json& aDoc, const std::string& aNet) {
    const json* n = FindNetwork(aDoc, aNet);
    if (n == nullptr || !n->contains("moderation"))
        return std::nullopt;
    return n->at("moderation");
}

json Counts(int aMutes, int aBlocks, int aAdmins, int aAccess) {
    return json(
        {{"mutes", aMutes}, {"blocks", aBlocks}, {"administrators", aAdmins}, {"access", aAccess}});
}

// The same counts as the per-network gauges show them.
bool MetricsCountsAre(const std::map<std::string, double>& aSamples, const std::string& aNet,
                      int aMutes, int aBlocks, int aAdmins, int aAccess) {
    const std::string label = "{network=\"" + aNet + "\"}";
    return Value(aSamples, "plx_network_mutes" + label) == aMutes &&
           Value(aSamples, "plx_network_blocks" + label) == aBlocks &&
           Value(aSamples, "plx_network_administrators" + label) == aAdmins &&
           Value(aSamples, "plx_network_access_records" + label) == aAccess;
}

TEST_F(StatusEndpoint, ModerationCountsFollowMutesBlocksAdministratorsAndAccessRecords) {
    // One administrator from the file; the owner does the rest online.
    std::ofstream(f_Server.Dir() + "/admins.dat", std::ios::binary)
        << "Net01|" << plx::MakeClientIdFromEMail("listed@example.org")
        << "|||||2|u1700000000||||\r\n";
    std::ofstream(f_Server.Dir() + "/networks.cfg", std::ios::binary)
        << "Net01|OwnerEMail=boss@example.org\r\nQuiet\r\n";
    Start();
    // The owner's answer says NETOWNER, not OK.
    auto owner = LogIn("boss", "Net01", nullptr, false, "boss@example.org");
    ASSERT_TRUE(owner->SendLine("RX0"));
    std::string targetId, rowdyId, helperId;
    auto target = LogIn("target", "Net01", &targetId);
    auto rowdy = LogIn("rowdy", "Net01", &rowdyId);
    auto helper = LogIn("helper", "Net01", &helperId);
    json doc = WaitStatus([](const json& d) { return MembersAre(d, "Net01", 4); });
    EXPECT_EQ(ModerationOf(doc, "Net01"), Counts(0, 0, 1, 0)) << doc.dump();
    EXPECT_EQ(ModerationOf(doc, "Quiet"), Counts(0, 0, 0, 0)) << doc.dump();
    WaitMetrics([](const auto& m) { return MetricsCountsAre(m, "Net01", 0, 0, 1, 0); });

    // A mute: counted, and the member shows muted.
    ASSERT_TRUE(owner->SendLine("MC:<IP>" + targetId + "</IP>"));
    doc = WaitStatus([](const json& d) { return ModerationOf(d, "Net01") == Counts(1, 0, 1, 0); });
    const json* muted = FindMember(*FindNetwork(doc, "Net01"), "target");
    ASSERT_NE(muted, nullptr) << doc.dump();
    EXPECT_EQ(muted->at("muted"), true);
    WaitMetrics([](const auto& m) { return MetricsCountsAre(m, "Net01", 1, 0, 1, 0); });

    // A block (the member leaves), a new administrator (it logs in again)
    // and an access record.
    ASSERT_TRUE(owner->SendLine("BC:<IP>" + rowdyId + "</IP>"));
    EXPECT_TRUE(rowdy->WaitClosed(10s)) << f_Server.Log();
    ASSERT_TRUE(owner->SendLine("AA:<IP>" + helperId + "</IP>"));
    EXPECT_TRUE(helper->WaitClosed(10s)) << f_Server.Log();
    ASSERT_TRUE(owner->SendLine("AT:<EA>friend@example.org</EA>"));
    doc = WaitStatus([](const json& d) { return ModerationOf(d, "Net01") == Counts(1, 1, 2, 1); });
    EXPECT_EQ(ModerationOf(doc, "Quiet"), Counts(0, 0, 0, 0)) << "other networks keep theirs";
    WaitMetrics([](const auto& m) {
        return MetricsCountsAre(m, "Net01", 1, 1, 2, 1) && MetricsCountsAre(m, "Quiet", 0, 0, 0, 0);
    });

    // Lifted again: the counts go down.
    ASSERT_TRUE(owner->SendLine("UM:<IP>" + targetId + "</IP>"));
    ASSERT_TRUE(owner->SendLine("UC:<IP>" + rowdyId + "</IP>"));
    doc = WaitStatus([](const json& d) { return ModerationOf(d, "Net01") == Counts(0, 0, 2, 1); });
    muted = FindMember(*FindNetwork(doc, "Net01"), "target");
    ASSERT_NE(muted, nullptr) << doc.dump();
    EXPECT_EQ(muted->at("muted"), false);
    WaitMetrics([](const auto& m) { return MetricsCountsAre(m, "Net01", 0, 0, 2, 1); });
}

TEST_F(StatusEndpoint, PageInHeadlessChromiumShowsNetworksAndMembersWithMarkupAsText) {
    Start();
    const std::string hostile = "<script>document.title='x'</script><b>B</b>";
    auto alpha = LogIn("alpha", "Net01");
    auto evil = LogIn(hostile, "Net01");
    WaitStatus([](const json& d) { return MembersAre(d, "Net01", 2); });
    const plxtest::TChromiumRun r =
        plxtest::ChromiumDumpDom(Url("/"), f_Server.Dir() + "/chromium-profile");
    ASSERT_TRUE(r.Ran) << r.Err;
    const std::string& dom = r.Out;
    EXPECT_NE(dom.find("<h2 class=\"name\">Net01</h2>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<h2 class=\"name\">Test</h2>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<td class=\"callsign\">alpha</td>"), std::string::npos) << dom;
    // The callsign is a text node: its markup is escaped in the dump, no
    // element was made of it and its script did not run.
    EXPECT_NE(dom.find("<td class=\"callsign\">&lt;script&gt;document.title='x'&lt;/script&gt;"
                       "&lt;b&gt;B&lt;/b&gt;</td>"),
              std::string::npos)
        << dom;
    EXPECT_EQ(dom.find("<b>B</b>"), std::string::npos);
    EXPECT_NE(dom.find("<title>plxserver status</title>"), std::string::npos);
}

TEST_F(StatusEndpoint, OnlyGetIsAllowed) {
    Start();
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
        for (const char* path : {"/", "/status.json", "/metrics"}) {
            const THttpAnswer a = Curl(Url(path), {"-X", method});
            EXPECT_EQ(a.Status, 405) << method << " " << path;
        }
    }
    EXPECT_EQ(Curl(Url("/status.json")).Status, 200);
    EXPECT_EQ(Curl(Url("/nothing-here")).Status, 404);
}

TEST_F(StatusEndpoint, OverlongRequestsAreRefused) {
    Start();
    EXPECT_EQ(Curl(Url("/status.json?" + std::string(20000, 'q'))).Status, 414);
    std::vector<std::string> headers;
    for (int i = 0; i < 100; ++i) {
        headers.push_back("-H");
        headers.push_back("X-Filler-" + std::to_string(i) + ": x");
    }
    EXPECT_EQ(Curl(Url("/status.json"), headers).Status, 431);
    // A header line longer than the library's 8 KiB line limit.
    EXPECT_EQ(Curl(Url("/status.json"), {"-H", "X-Big: " + std::string(20000, 'b')}).Status, 400);
    // The endpoint still serves.
    EXPECT_EQ(Curl(Url("/status.json")).Status, 200);
}

// The endpoint's idle time-out (the default of StatusIdleTimeout).
constexpr auto kStatusReadTimeOut = 5s;

TEST_F(StatusEndpoint, SlowPartialRequestIsClosedAfterTheReadTimeOutWhileOthersAreServed) {
    Start();
    TPlxTestClient slow(f_StatusPort);
    ASSERT_TRUE(slow.Connected());
    ASSERT_TRUE(slow.SendRaw("GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    // A header line sent a byte at a time, never finished, while another
    // client asks for the document.
    std::atomic<bool> stop{false};
    std::atomic<Clock::rep> lastByte{Clock::now().time_since_epoch().count()};
    std::thread trickle([&] {
        const std::string header = "X-Slow: " + std::string(200, 's');
        for (std::size_t i = 0; i < header.size() && !stop; ++i) {
            if (!slow.SendRaw(header.substr(i, 1)))
                return;
            lastByte = Clock::now().time_since_epoch().count();
            std::this_thread::sleep_for(250ms);
        }
    });
    const THttpAnswer served = Curl(Url("/status.json"));
    stop = true;
    trickle.join();
    EXPECT_EQ(served.Status, 200);
    EXPECT_FALSE(json::parse(served.Body, nullptr, false).is_discarded()) << served.Body;
    // The slow request was still being read while the other one was served.
    EXPECT_FALSE(slow.WaitClosed(50ms)) << "the slow connection was closed before the time-out";

    // Silent now: the endpoint gives up on it once the read time-out has
    // passed since its last byte, without an answer to the unfinished request.
    ASSERT_TRUE(slow.WaitClosed(kStatusReadTimeOut + 30s)) << "the slow connection stays open";
    const auto held = Clock::now() - Clock::time_point(Clock::duration(lastByte.load()));
    // A lower bound only: a loaded machine makes it longer, never shorter.
    EXPECT_GE(held, kStatusReadTimeOut - 500ms);
    EXPECT_EQ(slow.Drained().find("200 OK"), std::string::npos) << slow.Drained();
    EXPECT_EQ(Curl(Url("/status.json")).Status, 200);
}

TEST_F(StatusEndpoint, IdleConnectionsHoldOnlyTheEndpointAndAreClosedAfterTheirTimeOut) {
    Start();
    auto alpha = LogIn("alpha", "Net01");
    auto bravo = LogIn("bravo", "Net01");
    WaitStatus([](const json& d) { return MembersAre(d, "Net01", 2); });
    // Three times as many silent connections as the endpoint has threads.
    std::vector<std::unique_ptr<TPlxTestClient>> idle;
    for (int i = 0; i < 6; ++i) {
        idle.push_back(std::make_unique<TPlxTestClient>(f_StatusPort));
        ASSERT_TRUE(idle.back()->Connected());
    }
    // Meanwhile the protocol side is not held: a client logs in and one talks.
    auto charlie = LogIn("charlie", "Net01");
    ASSERT_TRUE(alpha->SendLine("TX0"));
    EXPECT_TRUE(alpha->WaitFor(0x01, 10s)) << "no talk approval while the endpoint is held";
    EXPECT_FALSE(idle.back()->WaitClosed(50ms)) << "the endpoint was not held any more";

    // The endpoint serves again once the silent connections ahead of the
    // request have timed out, two at a time, each without an answer.
    const THttpAnswer a = Curl(Url("/status.json"), {}, 90);
    ASSERT_EQ(a.Status, 200);
    const json doc = json::parse(a.Body, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << a.Body;
    // A document is up to a second old: the login shows within that.
    WaitStatus([](const json& d) { return MembersAre(d, "Net01", 3); });
    for (const auto& c : idle) {
        EXPECT_TRUE(c->WaitClosed(kStatusReadTimeOut + 30s));
        EXPECT_TRUE(c->Drained().empty()) << c->Drained();
    }
}

struct TBindCase {
    const char* Name;
    const char* Address; // nullptr: the default
    bool PortInUse;
    const char* Key;
};

TEST(StatusEndpointStart, EndpointThatCannotBeOpenedStopsTheStartNamingTheKey) {
    const TBindCase cases[] = {
        {"port in use", nullptr, true, "StatusPort"},
        {"address not on this host", "192.0.2.1", false, "StatusAddress"},
        {"address not numeric", "status.example.org", false, "StatusAddress"},
    };
    for (const TBindCase& c : cases) {
        SCOPED_TRACE(c.Name);
        plxtest::TPortHolder holder;
        ASSERT_NE(holder.Port(), "0");
        TServerProcess server;
        server.Set("Status", "StatusEnabled", "1");
        server.Set("Status", "StatusPort",
                   c.PortInUse ? holder.Port() : std::to_string(plxtest::FreeLoopbackPort()));
        if (c.Address != nullptr)
            server.Set("Status", "StatusAddress", c.Address);
        EXPECT_FALSE(server.Start("debug", 20s)) << "started although the endpoint failed";
        // Once more, for the exit code and the output.
        TProcessOptions options;
        options.Deadline = 20s;
        const auto r = RunProcess(PLX_SERVER_BINARY, {"debug", server.IniPath()}, options);
        EXPECT_NE(r.ExitCode, 0);
        EXPECT_NE((r.Out + r.Err).find(c.Key), std::string::npos) << r.Out << r.Err;
        EXPECT_EQ((r.Out + r.Err).find("Start listening"), std::string::npos) << r.Out;
        EXPECT_NE((r.Out + r.Err).find("ERROR: Status: "), std::string::npos) << r.Out;
        EXPECT_NE((r.Out + r.Err).find("Aborted: start-up failed"), std::string::npos) << r.Out;
    }
}

} // namespace
