// What plxclient prints and offers a new user: one sentence per event in the
// human output, the generated test tone and its option, the default country,
// and the message when a server drops a login without an answer.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "pcl_audio.h"
#include "pcl_charset.h"
#include "pcl_connect_string.h"
#include "pcl_engine.h"
#include "pcl_options.h"
#include "pcl_report.h"
#include "pcl_wire.h"
#include "platform/clock.h"

namespace plx {
namespace {

// Builds an event of the given kind, adding its fields in the order given.
TPLXReportEvent Event(const std::string& aKind,
                      const std::vector<std::pair<std::string, std::string>>& aFields) {
    TPLXReportEvent e;
    e.Kind = aKind;
    for (const auto& [key, value] : aFields) {
        e.Add(key, value);
    }
    return e;
}

struct THumanCase {
    TPLXReportEvent Event;
    std::string Line;
};

// Every kind of event plxclient reports, with the sentence it prints.
std::vector<THumanCase> HumanCases() {
    // The four fields every member event carries. The with() helper puts them in front of an
    // event's own fields.
    const std::pair<std::string, std::string> ann[] = {
        {"callsign", "AB1CD Ann"}, {"id", "ID1"}, {"city", "Town"}, {"country", "Land"}};
    const std::vector<std::pair<std::string, std::string>> member(std::begin(ann), std::end(ann));
    auto with = [&](std::vector<std::pair<std::string, std::string>> aMore) {
        aMore.insert(aMore.begin(), member.begin(), member.end());
        return aMore;
    };
    // The cases pin the wording rules. A count of 0 has no name list, and a count of 1 says
    // member. An empty speaker_id drops the bracket, and an empty message target means everybody.
    // Muted true with listen_only false reads "muted, may talk".
    return {
        {Event("connected", {{"host", "127.0.0.1"}, {"port", "41000"}}),
         "Connected to 127.0.0.1 port 41000."},
        {Event("login",
               {{"access", "OK"}, {"network", "Net01"}, {"id", "ME"}, {"version", "2014004"}}),
         "Logged in to network \"Net01\" with access level OK as client ID ME (server version "
         "2014004)."},
        {Event("refused", {{"access", "WRONG"}, {"reason", "wrong login data"}}),
         "Login refused with WRONG: wrong login data."},
        {Event("networks", {{"names", "Test, Net01"}}), "Networks on this server: Test, Net01."},
        {Event("members", {{"count", "2"}, {"names", "A, B"}}), "The network has 2 members: A, B."},
        {Event("members", {{"count", "0"}, {"names", ""}}), "The network has 0 members."},
        {Event("member_count", {{"count", "1"}}), "The network has 1 member."},
        {Event("joined", member), "AB1CD Ann [ID1] joined from Town, Land."},
        {Event("left", member), "AB1CD Ann [ID1] left."},
        {Event("status", with({{"visible", "1"}, {"muted", "true"}, {"listen_only", "false"}})),
         "Status of AB1CD Ann [ID1]: visibility 1, muted, may talk."},
        {Event("changed", member), "AB1CD Ann [ID1] changed their station details: Town, Land."},
        {Event("network_changed", {{"network", "Club"}, {"access", "ADMIN"}}),
         "Moved to network \"Club\" with access level ADMIN."},
        {Event("speaking", {{"speaker_callsign", "B"}, {"speaker_id", "ID2"}}),
         "B [ID2] is speaking."},
        {Event("speaking_end", {{"speaker_callsign", "B"}, {"speaker_id", ""}, {"frames", "15"}}),
         "B stopped speaking after 15 frames."},
        {Event("recording", {{"file", "heard-001.wav"}}),
         "Recording what is heard into heard-001.wav."},
        {Event("message", {{"sender_callsign", "B"}, {"text", "hi"}, {"private", "false"}}),
         "Message from B: hi"},
        {Event("message_sent", {{"to", ""}, {"text", "hello"}}),
         "Message sent to everybody: hello"},
        {Event("message_sent", {{"to", "ID2"}, {"text", "psst"}}),
         "Private message sent to ID2: psst"},
        {Event("talk_granted", {}), "Talk floor granted."},
        {Event("transmit_end", {{"frames", "10"}}),
         "Transmission of 10 frames sent; the talk floor is released."},
        {Event("stopped", {}), "Stopped on request; the client left the network."},
        {Event("error", {{"text", "cannot connect"}}), "Error: cannot connect"},
        {Event("warning", {{"text", "odd frame"}}), "Warning: odd frame"},
    };
}

// Each event gets its own stream, so the text compared is exactly that event's output: one
// sentence plus a newline.
TEST(PlxClientHumanOutput, EveryEventIsOneSentence) {
    for (const THumanCase& c : HumanCases()) {
        std::ostringstream out;
        TPLXHumanReport report(out);
        report.Report(c.Event);
        EXPECT_EQ(out.str(), c.Line + "\n") << c.Event.Kind;
    }
}

// Only absence is checked: whatever an unknown kind prints, it must not show the kind or its raw
// key=value fields.
TEST(PlxClientHumanOutput, AnUnknownEventIsNotDumped) {
    std::ostringstream out;
    TPLXHumanReport report(out);
    report.Report(Event("mystery", {{"key", "value"}}));
    EXPECT_EQ(out.str().find("key=value"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("mystery:"), std::string::npos) << out.str();
}

TEST(PlxClientTone, TwoAlternatingTonesWithoutClicks) {
    // The argument is in seconds, so 2 gives 2 * kPLXSampleRate samples.
    const std::vector<std::int16_t> tone = PLXTestTone(2);
    ASSERT_EQ(tone.size(), 2u * kPLXSampleRate);
    EXPECT_EQ(tone.front(), 0);
    int peak = 0;
    for (const std::int16_t s : tone) {
        peak = std::max(peak, std::abs(static_cast<int>(s)));
    }
    EXPECT_GT(peak, 9000);
    EXPECT_LE(peak, 10000);
    // Zero crossings per half second give the frequency: 440 Hz, then 660 Hz.
    auto crossings = [&](std::size_t aFrom) {
        int n = 0;
        for (std::size_t i = aFrom + 1; i < aFrom + kPLXSampleRate / 2; ++i) {
            n += (tone[i - 1] < 0) != (tone[i] < 0);
        }
        return n;
    };
    EXPECT_NEAR(crossings(0), 440, 4);
    EXPECT_NEAR(crossings(kPLXSampleRate / 2), 660, 4);
    // Faded at each change: the samples around it are small.
    for (std::size_t i = kPLXSampleRate / 2 - 2; i < kPLXSampleRate / 2 + 2; ++i) {
        EXPECT_LT(std::abs(static_cast<int>(tone[i])), 2000) << i;
    }
    // It survives GSM coding.
    const auto frames = PLXEncodeLongFrames(tone);
    EXPECT_EQ(frames.size(), 10u);
    TPLXGsmCodec codec;
    std::vector<std::int16_t> decoded;
    for (const auto& f : frames) {
        codec.DecodeBlocks(f, decoded);
    }
    EXPECT_GT(PLXNormalisedCorrelation(tone, decoded), 0.9);
}

// The positional host and port plus e-mail, callsign and city; each test's own options are
// appended after them.
std::vector<std::string> Args(std::vector<std::string> aMore) {
    std::vector<std::string> args = {"127.0.0.1",  "41000",  "--email", "a@b.c",
                                     "--callsign", "N0CALL", "--city",  "Town"};
    args.insert(args.end(), aMore.begin(), aMore.end());
    return args;
}

TEST(PlxClientOptions, SendToneTakesSecondsAndExcludesAWavFile) {
    TPLXClientOptions o;
    std::string error;
    // SendToneSeconds holds the number given. The values 0, 601, a word and a negative number are
    // each refused, with fresh options every time.
    ASSERT_TRUE(PLXParseClientOptions(Args({"--send-tone", "3"}), o, error)) << error;
    EXPECT_EQ(o.SendToneSeconds, 3u);
    for (const char* bad : {"0", "601", "x", "-1"}) {
        TPLXClientOptions b;
        EXPECT_FALSE(PLXParseClientOptions(Args({"--send-tone", bad}), b, error)) << bad;
    }
    TPLXClientOptions both;
    // A tone and a WAV file together are refused, and the error names --send-tone.
    EXPECT_FALSE(
        PLXParseClientOptions(Args({"--send-tone", "3", "--send-wav", "x.wav"}), both, error));
    EXPECT_NE(error.find("--send-tone"), std::string::npos) << error;
    EXPECT_NE(PLXClientHelpText().find("--send-tone SECONDS"), std::string::npos);
}

// The tagged elements of a login line ("CT:" ... LF).
std::optional<TPLXTaggedElements> LoginElements(const TPLXClientLogin& aLogin,
                                                TPLXClientCharset& aCharset) {
    const std::string line = PLXBuildConnectString(aLogin, aCharset);
    // Dropping 3 bytes at the front and 4 bytes in all leaves the text between CT: and the final
    // LF.
    return PLXParseTagged(std::string_view(line).substr(3, line.size() - 4));
}

TEST(PlxClientOptions, ACountryIsSentUnlessEmptied) {
    TPLXClientCharset cs;
    ASSERT_TRUE(cs.Open("WINDOWS-1252"));
    TPLXClientOptions o;
    std::string error;
    ASSERT_TRUE(PLXParseClientOptions(Args({}), o, error)) << error;
    auto elements = LoginElements(o.Login, cs);
    ASSERT_TRUE(elements);
    // With no --country option the login carries NN as Unknown, and the help text documents that
    // default.
    EXPECT_EQ(PLXTaggedValue(*elements, "NN"), "Unknown");
    EXPECT_NE(PLXClientHelpText().find("default: \"Unknown\""), std::string::npos);

    TPLXClientOptions none;
    // An explicit empty --country removes the NN element entirely, leaving the country to the
    // server.
    ASSERT_TRUE(PLXParseClientOptions(Args({"--country", ""}), none, error)) << error;
    elements = LoginElements(none.Login, cs);
    ASSERT_TRUE(elements);
    EXPECT_FALSE(PLXTaggedValue(*elements, "NN"));
}

// A connection closed right after the login line, before any answer, must end with
// pce_ConnectionLost. It must also produce exactly one error event whose text lists the likely
// causes.
TEST(PlxClientEngine, ADroppedLoginNamesTheLikelyCauses) {
    TManualTickSource ticks{1000};
    TScopedTickSource scoped{&ticks};
    TPLXClientCharset cs;
    ASSERT_TRUE(cs.Open("WINDOWS-1252"));
    TPLXCollectingReport report;
    TPLXClientLogin login;
    login.EMail = "a@b.c";
    login.Callsign = "N0CALL";
    login.City = "Town";
    TPLXClientEngine engine(login, TPLXClientPlan{}, cs, report);
    engine.Start();
    engine.OnClosed();
    EXPECT_EQ(engine.ExitCode(), pce_ConnectionLost);
    const auto errors = report.OfKind("error");
    ASSERT_EQ(errors.size(), 1u);
    const std::string text = errors[0].Get("text");
    for (const char* cause : {"Likely causes", "country", "network", "UTF-8 part", "limit",
                              "not a plxserver client port"}) {
        EXPECT_NE(text.find(cause), std::string::npos) << cause << ": " << text;
    }
}

} // namespace
} // namespace plx
