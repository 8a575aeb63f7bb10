// plxclient against the real server: two clients log in to one network, one
// sends a text message and transmits a WAV file of tones, the other records
// what it hears; the recording must be the transmitted audio after GSM
// coding. Then plxclient as a new user runs it from the README, against a
// server without a default country: no --country, human output, a message
// and a generated test tone (--send-tone) that a second client records; and
// a login the server drops without answer, which plxclient explains.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kit/plx_test_client.h"
#include "pcl_audio.h"
#include "protocol/client_id.h"
#include "support/process_runner.h"
#include "support/server_fixture.h"

namespace {

using namespace std::chrono_literals;
using plx::test::RunProcess;
using plx::test::TProcessOptions;
using plx::test::TProcessResult;

// The client program is built beside the server, in tools/.
std::string ClientBinary() {
    return (std::filesystem::path(PLX_SERVER_BINARY).parent_path() / "tools" / "plxclient")
        .string();
}

// Seconds of two tones alternating every half second at 16 kHz stereo, so
// that the client's mixing and resampling are part of the path.
void WriteTones(const std::string& aPath, int aSeconds = 3) {
    const int rate = 16000;
    const int seconds = aSeconds;
    std::vector<std::int16_t> stereo;
    for (int i = 0; i < rate * seconds; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double f = (i / (rate / 2)) % 2 == 0 ? 440.0 : 660.0;
        const auto v = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * f * t));
        stereo.push_back(v);
        stereo.push_back(v);
    }
    plx::TPLXWavWriter w;
    std::string error;
    ASSERT_TRUE(w.Open(aPath, error, rate, 2)) << error;
    ASSERT_TRUE(w.Write(stereo.data(), stereo.size()));
}

// What a listener decodes of samples sent as GSM long frames.
std::vector<std::int16_t> GsmRoundTrip(const std::vector<std::int16_t>& aSamples) {
    plx::TPLXGsmCodec codec;
    std::vector<std::int16_t> out;
    for (const auto& f : plx::PLXEncodeLongFrames(aSamples)) {
        codec.DecodeBlocks(f, out);
    }
    return out;
}

std::vector<std::string> Login(const std::string& aCall, const std::string& aMail, int aPort) {
    return {"127.0.0.1",  std::to_string(aPort),
            "--email",    aMail,
            "--callsign", aCall,
            "--city",     "Town",
            "--country",  "Land",
            "--network",  "Test",
            "--password", "pw",
            "--json",     "--timeout",
            "20"};
}

TEST(PlxClientE2E, TwoClientsExchangeAMessageAndATransmission) {
    plxtest::TServerProcess server;
    ASSERT_TRUE(server.Start()) << server.Log();
    const std::string dir = server.Dir();
    const std::string tones = dir + "/tones.wav";
    const std::string rec = dir + "/heard.wav";
    WriteTones(tones);

    TProcessResult listener;
    std::thread listen([&] {
        auto args = Login("LISTENER", "listener@example.org", server.ClientPort());
        for (const char* a :
             {"--record", rec.c_str(), "--exit-after-heard", "1", "--duration", "60"}) {
            args.emplace_back(a);
        }
        TProcessOptions o;
        o.Deadline = 90s;
        listener = RunProcess(ClientBinary(), args, o);
    });
    auto args = Login("TALKER", "talker@example.org", server.ClientPort());
    for (const char* a : {"--wait-members", "2", "--say", "hello all", "--send-wav", tones.c_str(),
                          "--quit-after-send"}) {
        args.emplace_back(a);
    }
    TProcessOptions o;
    o.Deadline = 60s;
    const TProcessResult talker = RunProcess(ClientBinary(), args, o);
    listen.join();
    server.Stop(SIGTERM);

    ASSERT_EQ(talker.ExitCode, 0) << talker.Out << talker.Err << server.Log();
    ASSERT_EQ(listener.ExitCode, 0) << listener.Out << listener.Err << server.Log();
    EXPECT_NE(listener.Out.find("\"event\":\"message\""), std::string::npos) << listener.Out;
    EXPECT_NE(listener.Out.find("\"text\":\"hello all\""), std::string::npos) << listener.Out;
    EXPECT_NE(listener.Out.find("\"speaker_callsign\":\"TALKER\""), std::string::npos)
        << listener.Out;

    // What the talker sent, decoded as a listener decodes it.
    std::vector<std::int16_t> original;
    std::string error;
    ASSERT_TRUE(plx::PLXReadAudioFile(tones, original, error)) << error;
    const std::vector<std::int16_t> sent = GsmRoundTrip(original);
    std::vector<std::int16_t> heard;
    ASSERT_TRUE(plx::PLXReadAudioFile(rec, heard, error)) << error;

    const long diff = static_cast<long>(heard.size()) - static_cast<long>(sent.size());
    EXPECT_LE(std::labs(diff), static_cast<long>(plx::kPLXLongFrameSamples))
        << "heard " << heard.size() << " samples, sent " << sent.size();
    // The relay forwards the GSM bytes unchanged, so the decoded recording is
    // the sender's own GSM round trip (0.998 against the tones, measured by
    // the tools unit test); 0.95 leaves room for a frame of silence padding.
    EXPECT_GT(plx::PLXNormalisedCorrelation(sent, heard), 0.95);
    const double roundTrip = plx::PLXNormalisedCorrelation(original, sent);
    EXPECT_GT(plx::PLXNormalisedCorrelation(original, heard), roundTrip - 0.05);
}

// A login without --country, as the README's commands are written.
std::vector<std::string> LoginWithoutCountry(const std::string& aCall, const std::string& aMail,
                                             int aPort, std::vector<std::string> aMore) {
    std::vector<std::string> args = {
        "127.0.0.1", std::to_string(aPort), "--email", aMail,       "--callsign", aCall, "--city",
        "Town",      "--network",           "Test",    "--timeout", "20"};
    args.insert(args.end(), aMore.begin(), aMore.end());
    return args;
}

class PlxClientNewUser : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(f_Server.Dir() + "/networks.cfg", std::ios::binary) << "Test\r\n";
        ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    }
    void TearDown() override { f_Server.Stop(SIGTERM); }

    plxtest::TServerProcess f_Server;
};

TEST_F(PlxClientNewUser, SendsATestToneAndPrintsSentencesWithoutACountry) {
    const std::string rec = f_Server.Dir() + "/heard.wav";
    TProcessResult listener;
    std::thread listen([&] {
        TProcessOptions o;
        o.Deadline = 90s;
        listener = RunProcess(ClientBinary(),
                              LoginWithoutCountry("LISTENER", "listener@example.org",
                                                  f_Server.ClientPort(),
                                                  {"--json", "--record", rec, "--exit-after-heard",
                                                   "1", "--duration", "60"}),
                              o);
    });
    TProcessOptions o;
    o.Deadline = 60s;
    const TProcessResult talker =
        RunProcess(ClientBinary(),
                   LoginWithoutCountry("TALKER", "talker@example.org", f_Server.ClientPort(),
                                       {"--wait-members", "2", "--say", "hello all", "--send-tone",
                                        "2", "--quit-after-send"}),
                   o);
    listen.join();

    ASSERT_EQ(talker.ExitCode, 0) << talker.Out << talker.Err << f_Server.Log();
    ASSERT_EQ(listener.ExitCode, 0) << listener.Out << listener.Err << f_Server.Log();
    EXPECT_NE(listener.Out.find("\"speaker_callsign\":\"TALKER\""), std::string::npos)
        << listener.Out;

    // Human output: sentences only, no event dumps.
    EXPECT_NE(talker.Out.find("Message sent to everybody: hello all\n"), std::string::npos)
        << talker.Out;
    EXPECT_NE(talker.Out.find("Transmission of 10 frames sent"), std::string::npos) << talker.Out;
    for (const std::string& line : plxtest::SplitLines(talker.Out)) {
        ASSERT_FALSE(line.empty());
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(line[0]))) << line;
        EXPECT_EQ(line.find('='), std::string::npos) << line;
        EXPECT_NE(line.back(), ':') << line;
    }

    // The listener heard the tone as the talker coded it.
    const std::vector<std::int16_t> sent = GsmRoundTrip(plx::PLXTestTone(2));
    std::vector<std::int16_t> heard;
    std::string error;
    ASSERT_TRUE(plx::PLXReadAudioFile(rec, heard, error)) << error;
    EXPECT_GT(plx::PLXNormalisedCorrelation(sent, heard), 0.95);
}

TEST_F(PlxClientNewUser, ADroppedLoginListsTheLikelyCauses) {
    // --country "" sends none, and this server has no default country: the
    // server drops the login without an answer.
    const TProcessResult r =
        RunProcess(ClientBinary(), LoginWithoutCountry("NOBODY", "nobody@example.org",
                                                       f_Server.ClientPort(), {"--country", ""}));
    EXPECT_EQ(r.ExitCode, 8) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("Error: the server closed the connection without answering the login. "
                         "Likely causes: "),
              std::string::npos)
        << r.Out;
    EXPECT_NE(r.Out.find("the country when the server has no default country"), std::string::npos)
        << r.Out;
}

// The quickest check of a server: plxclient alone in the Test network
// transmits a WAV file or a generated tone and records the parrot's echo,
// which is the transmission as the parrot heard it. One second of sound and
// the parrot's shortest pause keep the real-time parts short.
class PlxClientParrot : public ::testing::TestWithParam<std::string> {};

TEST_P(PlxClientParrot, RecordsTheEchoOfItsTransmission) {
    plxtest::TServerProcess server;
    std::ofstream(server.Dir() + "/networks.cfg", std::ios::binary)
        << "Test|ParrotEnable=Yes; ParrotStartStopEnable=Yes; ParrotPause=100\r\n";
    ASSERT_TRUE(server.Start()) << server.Log();
    const std::string echo = server.Dir() + "/echo.wav";
    const std::string tones = server.Dir() + "/tone.wav";
    std::vector<std::string> send = {"--send-tone", "1"};
    std::vector<std::int16_t> source = plx::PLXTestTone(1);
    std::string error;
    if (GetParam() == "wav") {
        WriteTones(tones, 1);
        send = {"--send-wav", tones};
        ASSERT_TRUE(plx::PLXReadAudioFile(tones, source, error)) << error;
    }
    std::vector<std::string> more = {"--record", echo,         "--exit-after-heard",
                                     "1",        "--duration", "60"};
    more.insert(more.end(), send.begin(), send.end());
    TProcessOptions o;
    o.Deadline = 90s;
    const TProcessResult r = RunProcess(
        ClientBinary(),
        LoginWithoutCountry("N0CALL", "check@example.org", server.ClientPort(), more), o);
    server.Stop(SIGTERM);

    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err << server.Log();
    EXPECT_NE(r.Out.find("The Parrot"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("is speaking."), std::string::npos) << r.Out;
    const std::vector<std::int16_t> sent = GsmRoundTrip(source);
    std::vector<std::int16_t> heard;
    ASSERT_TRUE(plx::PLXReadAudioFile(echo, heard, error)) << error;
    const long diff = static_cast<long>(heard.size()) - static_cast<long>(sent.size());
    EXPECT_LE(std::labs(diff), static_cast<long>(plx::kPLXLongFrameSamples));
    EXPECT_GT(plx::PLXNormalisedCorrelation(sent, heard), 0.95);
}

INSTANTIATE_TEST_SUITE_P(Sources, PlxClientParrot, ::testing::Values("wav", "tone"),
                         [](const auto& info) { return std::string(info.param); });

// plxclient shows a move: the server owner moves it to another network.
TEST(PlxClientMoveE2E, ShowsTheNetworkItWasMovedTo) {
    plxtest::TServerProcess server;
    std::ofstream(server.Dir() + "/networks.cfg", std::ios::binary) << "Net01\r\nNet02\r\n";
    ASSERT_TRUE(server.Start()) << server.Log();
    TProcessResult moved;
    std::thread run([&] {
        TProcessOptions o;
        o.Deadline = 60s;
        moved =
            RunProcess(ClientBinary(),
                       {"127.0.0.1", std::to_string(server.ClientPort()), "--email",
                        "moved@example.org", "--callsign", "MOVED", "--city", "Town", "--network",
                        "Net01", "--list", "diff", "--ext-flags", "512", "--duration", "8"},
                       o);
    });
    ASSERT_TRUE(server.WaitForLog("LOGIN EMail=`moved@example.org`", 20s)) << server.Log();
    plxtest::TPlxTestClient owner(server.ClientPort());
    plxtest::TConnectFields f;
    f.EA = "owner@example.org";
    f.ON = "OWNER";
    f.NT = "Net01";
    f.Cef = 0x403;
    f.Utf8 = true;
    std::string version;
    std::string tagged;
    ASSERT_TRUE(owner.Login(f, version, tagged)) << server.Log();
    owner.SendLine("RX0");
    // Only a member of the list may order a move: wait for its first list.
    ASSERT_TRUE(owner.WaitFor(0x83, 10s)) << server.Log();
    const std::string id = plx::MakeClientIdFromEMail("moved@example.org");
    ASSERT_TRUE(owner.SendLine("MVU:" + plxtest::HexLength(id.size()) + id + "05Net02" + "0"));
    run.join();
    server.Stop(SIGTERM);
    EXPECT_NE(moved.Out.find("Moved to network \"Net02\""), std::string::npos)
        << moved.Out << server.Log();
}

// The client run twice in a row with the same e-mail, as an operator's
// script does: the second run is not refused as a duplicate of the first,
// whose connection has already closed.
TEST(PlxClientE2E, RunTwiceInARowWithTheSameEMailIsNoDuplicate) {
    plxtest::TServerProcess server;
    ASSERT_TRUE(server.Start()) << server.Log();
    for (int run = 1; run <= 6; ++run) {
        auto args = Login("TWICE", "twice@example.org", server.ClientPort());
        for (const char* a : {"--send-tone", "1", "--quit-after-send"})
            args.emplace_back(a);
        TProcessOptions o;
        o.Deadline = 60s;
        const TProcessResult r = RunProcess(ClientBinary(), args, o);
        EXPECT_EQ(r.ExitCode, 0) << "run " << run << ": " << r.Out << r.Err;
    }
    EXPECT_EQ(server.Log().find("DISCONNECT_SERVER_DUPL"), std::string::npos) << server.Log();
}

} // namespace
