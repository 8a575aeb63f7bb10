// The status texts: JSON strings valid whatever bytes a client sent, the
// document's shape for a snapshot and before the first one, and the
// Prometheus text of the counters and the per-network gauges.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "status/status_render.h"
#include "support/server_fixture.h"

namespace plx {
namespace {

using nlohmann::json;

// The snapshot uses awkward texts to test escaping and repair. It has an invalid UTF-8 byte in the
// configuration path, a quote in a network name, a control byte and markup in callsigns, and one
// empty and one busy network.
TPLXStatusSnapshot SampleSnapshot(bool aShowAddresses) {
    TPLXStatusSnapshot s;
    s.Server.Version = "v";
    // 0xFF is not valid UTF-8, so the JSON is expected to carry U+FFFD (EF BF BD) in its place.
    s.Server.ConfigFile = "/etc/server\xFF.ini";
    s.Server.StartUnixMs = 1000;
    s.Server.ShowAddresses = aShowAddresses;
    s.Server.Managers.push_back({0, true, "man.example.org", 10025, "offline"});
    // A section the configuration does not have: its values are placeholders.
    s.Server.Managers.push_back({1, false, "placeholder.example", 10025, "disabled", false});
    // From these values, the JSON and metrics tests expect uptime 42, connections 3,
    // listeners_down 1 and connections_refused_exhausted 17.
    s.Live = {42, 3, 0, 1, 17};
    s.BuiltUnixMs = 5000;
    TPLXStatusNetwork quiet;
    quiet.Name = "Quiet\"Net";
    TPLXStatusNetwork talk;
    talk.Name = "Net01";
    talk.Visible = 2;
    // The control byte 0x01 must be escaped in the JSON text and must come back unchanged after
    // parsing.
    talk.SpeakerCallsign = "al\x01pha";
    talk.SpeakerId = "ID1";
    talk.SpeakingSinceUnixMs = 4000;
    talk.Mutes = 3;
    talk.Blocks = 1;
    talk.Admins = 2;
    talk.AccessRecords = 5;
    TPLXStatusMember m;
    m.Callsign = "al\x01pha";
    m.Id = "ID1";
    m.Address = "192.0.2.7";
    m.Speaking = true;
    talk.Members.push_back(m);
    TPLXStatusMember parrot;
    parrot.Callsign = "The Parrot";
    parrot.Parrot = true;
    talk.Members.push_back(parrot);
    talk.SpeakerFrames = 12;
    // There are 3 transmissions, 2 cut off, and 4500 ms of airtime, which the metrics test expects
    // as 4.500000 seconds.
    talk.Transmissions = {3, 2, 4500, {{"released", 1}, {"speech_limit", 1}, {"disconnected", 1}}};
    // The expected JSON gives the field order: callsign, id, network, start ms, duration ms,
    // frames, end, cut off, cause, parrot.
    TPLXStatusHeard cut{"bravo<script>", "ID2", "Net01", 3000, 10000, 50,
                        "speech_limit",  true,  "",      false};
    TPLXStatusHeard gone{"charlie",      "ID3", "Net01",
                         2000,           400,   2,
                         "disconnected", true,  "DISCONNECT_TX_TEMP_VIOLATION",
                         false};
    TPLXStatusHeard fine{"alpha", "ID1", "Net01", 1000, 600, 3, "released", false, "", false};
    talk.LastHeard = {cut, gone, fine};
    s.Networks = {quiet, talk};
    // The same three entries are server-wide and on Net01, so both lists must render identically.
    s.LastHeard = {cut, gone, fine};
    return s;
}

TEST(StatusJson, DocumentCarriesEveryFieldAndTheAddressOnlyWhenShown) {
    for (const bool show : {false, true}) {
        SCOPED_TRACE(show);
        const TPLXStatusSnapshot snap = SampleSnapshot(show);
        // json::parse throws on malformed text, so parsing alone already checks that the output is
        // valid JSON.
        const json doc = json::parse(PLXStatusJson(&snap));
        EXPECT_EQ(doc.at("schema"), kPLXStatusSchemaVersion);
        EXPECT_EQ(doc.at("ready"), true);
        EXPECT_EQ(doc.at("generated_ms"), 5000);
        EXPECT_EQ(doc.at("server").at("uptime_s"), 42);
        EXPECT_EQ(doc.at("server").at("connections"), 3);
        EXPECT_EQ(doc.at("server").at("listeners_down"), 1);
        EXPECT_EQ(doc.at("server").at("connections_refused_exhausted"), 17);
        EXPECT_EQ(doc.at("server").at("config_file"), "/etc/server\xEF\xBF\xBD.ini");
        EXPECT_EQ(doc.at("server").at("managers").at(0).at("state"), "offline");
        ASSERT_EQ(doc.at("networks").size(), 2u);
        EXPECT_EQ(doc.at("networks").at(0).at("name"), "Quiet\"Net");
        // A network with no speaker has a null floor.
        EXPECT_TRUE(doc.at("networks").at(0).at("floor").is_null());
        const json& net = doc.at("networks").at(1);
        EXPECT_EQ(net.at("floor").at("callsign"), "al\x01pha");
        EXPECT_EQ(net.at("floor").at("since_ms"), 4000);
        EXPECT_EQ(net.at("moderation"),
                  json({{"mutes", 3}, {"blocks", 1}, {"administrators", 2}, {"access", 5}}));
        EXPECT_EQ(doc.at("networks").at(0).at("moderation"),
                  json({{"mutes", 0}, {"blocks", 0}, {"administrators", 0}, {"access", 0}}));
        const json& member = net.at("member_list").at(0);
        EXPECT_EQ(member.at("speaking"), true);
        // The member's address appears only when ShowAddresses is set.
        EXPECT_EQ(member.contains("address"), show);
        if (show) {
            EXPECT_EQ(member.at("address"), "192.0.2.7");
        }
    }
}

TEST(StatusJson, LastHeardServerWideAndPerNetworkNewestFirstWithTheirFlags) {
    const TPLXStatusSnapshot snap = SampleSnapshot(false);
    const json doc = json::parse(PLXStatusJson(&snap));
    const json& net = doc.at("networks").at(1);
    for (const json* list : {&doc.at("last_heard"), &net.at("last_heard")}) {
        ASSERT_EQ(list->size(), 3u) << list->dump();
        // The object for "bravo<script>" is compared whole, so it must have no cause key; markup
        // in a callsign stays plain string data.
        EXPECT_EQ(list->at(0), json({{"callsign", "bravo<script>"},
                                     {"id", "ID2"},
                                     {"network", "Net01"},
                                     {"start_ms", 3000},
                                     {"duration_ms", 10000},
                                     {"frames", 50},
                                     {"end", "speech_limit"},
                                     {"cut_off", true},
                                     {"parrot", false}}));
        EXPECT_EQ(list->at(1).at("cause"), "DISCONNECT_TX_TEMP_VIOLATION");
        EXPECT_EQ(list->at(2).at("end"), "released");
        EXPECT_EQ(list->at(2).at("cut_off"), false);
        EXPECT_FALSE(list->at(2).contains("cause")) << "a cause only for a disconnection";
    }
    // The quiet network has an empty last_heard array.
    EXPECT_TRUE(doc.at("networks").at(0).at("last_heard").empty());
    EXPECT_EQ(net.at("transmissions"),
              json({{"total", 3},
                    {"cut_off", 2},
                    {"airtime_ms", 4500},
                    {"ended", {{"released", 1}, {"speech_limit", 1}, {"disconnected", 1}}}}));
    EXPECT_EQ(net.at("floor").at("frames"), 12);
}

TEST(StatusJson, TheParrotIsMarkedAndUnconfiguredManagersHaveNoAddress) {
    const TPLXStatusSnapshot snap = SampleSnapshot(false);
    const json doc = json::parse(PLXStatusJson(&snap));
    const json& members = doc.at("networks").at(1).at("member_list");
    EXPECT_EQ(members.at(0).at("parrot"), false);
    EXPECT_EQ(members.at(1).at("parrot"), true);
    const json& managers = doc.at("server").at("managers");
    EXPECT_EQ(managers.at(0), json({{"index", 0},
                                    {"configured", true},
                                    {"enabled", true},
                                    {"address", "man.example.org"},
                                    {"port", 10025},
                                    {"state", "offline"}}));
    EXPECT_EQ(managers.at(1), json({{"index", 1},
                                    {"configured", false},
                                    {"enabled", false},
                                    {"state", "not_configured"}}));
    // The placeholder address of the unconfigured manager must appear nowhere in the document.
    EXPECT_EQ(PLXStatusJson(&snap).find("placeholder"), std::string::npos);
}

TEST(StatusJson, BeforeTheFirstSnapshotTheDocumentSaysNotReady) {
    // A null snapshot gives a document with ready false and no networks.
    const json doc = json::parse(PLXStatusJson(nullptr));
    EXPECT_EQ(doc.at("schema"), kPLXStatusSchemaVersion);
    EXPECT_EQ(doc.at("ready"), false);
    EXPECT_FALSE(doc.contains("networks"));
}

TEST(StatusMetrics, EveryLineIsPrometheusTextAndCountersShowTheirValues) {
    TPLXStatusCounters c;
    c.ConnectionsAccepted = 7;
    c.LoginsAccepted = 5;
    c.LoginsRefused[fsdc_NetMaxClients] = 2;
    c.Disconnections[fsdc_GracefullDisconnect] = 4;
    c.FramesRelayed = 11;
    c.TimerPasses = 2;
    c.TimerPassMicrosTotal = 1500;
    const TPLXStatusSnapshot snap = SampleSnapshot(false);
    const std::string text = PLXStatusMetrics(c, &snap);
    // The sample pattern is a metric name, an optional label set of name="value" pairs with
    // backslash escapes, a space and a number. The comment pattern covers HELP and TYPE lines.
    const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*",?)*\})? (-?[0-9.eE+]+))");
    const std::regex comment(R"(# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .+)");
    for (const std::string& line : plxtest::SplitLines(text)) {
        if (line.empty())
            continue;
        EXPECT_TRUE(std::regex_match(line, sample) || std::regex_match(line, comment)) << line;
    }
    // The expected lines include an escaped quote in a label value and 4500 ms of airtime as
    // 4.500000. They also include 1500 µs of timer time as 0.001500 seconds and
    // fsdc_GracefullDisconnect as DISCONNECT_BY_CLIENT.
    for (const char* expected : {
             "plx_connections_accepted_total 7\n",
             "plx_logins_total{result=\"accepted\"} 5\n",
             "plx_logins_total{result=\"refused\",cause=\"DISCONNECT_MAX_CLIENTS\"} 2\n",
             "plx_disconnections_total{cause=\"DISCONNECT_BY_CLIENT\"} 4\n",
             "plx_frames_relayed_total 11\n",
             "plx_listeners_down 1\n",
             "plx_connections_refused_exhausted_total 17\n",
             "plx_command_answers_dropped_total 0\n",
             "plx_timer_pass_seconds_sum 0.001500\n",
             "plx_timer_pass_seconds_count 2\n",
             "plx_connections_open 3\n",
             "plx_network_members{network=\"Quiet\\\"Net\"} 0\n",
             "plx_network_speaking{network=\"Net01\"} 1\n",
             "plx_network_mutes{network=\"Net01\"} 3\n",
             "plx_network_blocks{network=\"Net01\"} 1\n",
             "plx_network_administrators{network=\"Net01\"} 2\n",
             "plx_network_access_records{network=\"Net01\"} 5\n",
             "plx_network_mutes{network=\"Quiet\\\"Net\"} 0\n",
             "# TYPE plx_network_access_records gauge\n",
             "plx_network_transmissions_total{network=\"Net01\"} 3\n",
             "plx_network_transmissions_cut_off_total{network=\"Net01\"} 2\n",
             "plx_network_airtime_seconds_total{network=\"Net01\"} 4.500000\n",
             "plx_network_transmissions_total{network=\"Quiet\\\"Net\"} 0\n",
             "# TYPE plx_network_transmissions_total counter\n",
             "plx_transmissions_total{end=\"speech_limit\"} 1\n",
             "plx_transmissions_total{end=\"disconnected\"} 1\n",
         })
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin\n" << text;
    // Causes that never occurred have no series.
    EXPECT_EQ(text.find("DISCONNECT_TIMEOUT"), std::string::npos);
}

// Without a snapshot only the counters are written; gauges that come from the snapshot, including
// plx_connections_open, are absent.
TEST(StatusMetrics, WithoutSnapshotThereAreNoGauges) {
    TPLXStatusCounters c;
    const std::string text = PLXStatusMetrics(c, nullptr);
    EXPECT_EQ(text.find("plx_network_members"), std::string::npos);
    EXPECT_EQ(text.find("plx_connections_open"), std::string::npos);
    EXPECT_NE(text.find("plx_connections_accepted_total 0\n"), std::string::npos);
}

TEST(StatusMetrics, LabelValuesAreEscapedAndValidUtf8) {
    // Quote, backslash and newline are escaped as the Prometheus text format requires, and an
    // invalid byte becomes U+FFFD.
    EXPECT_EQ(PLXPromLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
    EXPECT_EQ(PLXPromLabelValue("x\xFFy"), "x\xEF\xBF\xBDy");
}

} // namespace
} // namespace plx
