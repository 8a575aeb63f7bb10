// plxclient as a new user runs it from the README, against the real server
// without a default country: no --country, human output, a message and a
// generated test tone (--send-tone) that a second client records; and a
// login the server drops without answer, which plxclient explains.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pcl_audio.h"
#include "support/process_runner.h"
#include "support/server_fixture.h"

namespace {

using namespace std::chrono_literals;
using plx::test::RunProcess;
using plx::test::TProcessOptions;
using plx::test::TProcessResult;

std::string ClientBinary() {
    return (std::filesystem::path(PLX_SERVER_BINARY).parent_path() / "tools" / "plxclient")
        .string();
}

// A login without --country, as the README's commands are written.
std::vector<std::string> Login(const std::string& aCall, const std::string& aMail, int aPort,
                               std::vector<std::string> aMore) {
    std::vector<std::string> args = {
        "127.0.0.1", std::to_string(aPort), "--email", aMail,       "--callsign", aCall, "--city",
        "Town",      "--network",           "Test",    "--timeout", "20"};
    args.insert(args.end(), aMore.begin(), aMore.end());
    return args;
}

std::vector<std::string> Lines(const std::string& aText) {
    std::vector<std::string> out;
    std::istringstream in(aText);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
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
        listener = RunProcess(
            ClientBinary(),
            Login("LISTENER", "listener@example.org", f_Server.ClientPort(),
                  {"--json", "--record", rec, "--exit-after-heard", "1", "--duration", "60"}),
            o);
    });
    TProcessOptions o;
    o.Deadline = 60s;
    const TProcessResult talker =
        RunProcess(ClientBinary(),
                   Login("TALKER", "talker@example.org", f_Server.ClientPort(),
                         {"--wait-members", "2", "--say", "hello all", "--send-tone", "2",
                          "--quit-after-send"}),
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
    for (const std::string& line : Lines(talker.Out)) {
        ASSERT_FALSE(line.empty());
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(line[0]))) << line;
        EXPECT_EQ(line.find('='), std::string::npos) << line;
        EXPECT_NE(line.back(), ':') << line;
    }

    // The listener heard the tone as the talker coded it.
    const auto frames = plx::PLXEncodeLongFrames(plx::PLXTestTone(2));
    plx::TPLXGsmCodec codec;
    std::vector<std::int16_t> sent;
    for (const auto& f : frames) {
        codec.DecodeBlocks(f, sent);
    }
    std::vector<std::int16_t> heard;
    std::string error;
    ASSERT_TRUE(plx::PLXReadAudioFile(rec, heard, error)) << error;
    EXPECT_GT(plx::PLXNormalisedCorrelation(sent, heard), 0.95);
}

TEST_F(PlxClientNewUser, ADroppedLoginListsTheLikelyCauses) {
    // --country "" sends none, and this server has no default country: the
    // server drops the login without an answer.
    const TProcessResult r =
        RunProcess(ClientBinary(),
                   Login("NOBODY", "nobody@example.org", f_Server.ClientPort(), {"--country", ""}));
    EXPECT_EQ(r.ExitCode, 8) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("Error: the server closed the connection without answering the login. "
                         "Likely causes: "),
              std::string::npos)
        << r.Out;
    EXPECT_NE(r.Out.find("the country when the server has no default country"), std::string::npos)
        << r.Out;
}

} // namespace
