// The positive handshake answer tells the client its network's talk time
// limit: "TT" with the longest transmission in seconds, absent when the
// network does not limit speech.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "kit/plx_test_client.h"
#include "support/server_fixture.h"

namespace {

using plxtest::TagValue;
using plxtest::TConnectFields;
using plxtest::TPlxTestClient;
using plxtest::TServerProcess;

struct TTalkTimeCase {
    const char* Name;
    const char* Network;
    std::optional<std::string> TT;
};

// Google Test calls this overload to print the parameter in failure messages, so a failing case
// shows its Name instead of the raw bytes of the struct.
void PrintTo(const TTalkTimeCase& aCase, std::ostream* aOut) {
    *aOut << aCase.Name;
}

class TalkTimeAnswer : public ::testing::TestWithParam<TTalkTimeCase> {};

TEST_P(TalkTimeAnswer, PositiveAnswerCarriesTheNetworksLimit) {
    TServerProcess server;
    // The networks file must exist before Start. Plain sets no limit of its own and falls back to
    // the server-wide MaxSpeechTime of 90 set next. Short overrides that with 20, and Unlimited
    // switches the limit off.
    std::ofstream(server.Dir() + "/networks.cfg", std::ios::binary)
        << "Plain\r\nShort|MaxSpeechTime=20\r\nUnlimited|SpeechLimit=No\r\n";
    server.Set("Server", "MaxSpeechTime", "90");
    ASSERT_TRUE(server.Start()) << server.Log();
    TConnectFields f;
    f.EA = "ann@example.org";
    f.ON = "Ann";
    f.NT = GetParam().Network;
    TPlxTestClient c(server.ClientPort());
    std::string version, answer;
    ASSERT_TRUE(c.Login(f, version, answer)) << server.Log();
    EXPECT_EQ(TagValue(answer, "AL"), "OK") << answer;
    EXPECT_EQ(TagValue(answer, "NT"), GetParam().Network) << answer;
    // The expected value is optional. For NoSpeechLimit it is std::nullopt, so that case passes
    // only when the answer carries no TT tag at all.
    EXPECT_EQ(TagValue(answer, "TT"), GetParam().TT) << answer;
    // An interrupt after a served login must still end the server with exit code 0.
    EXPECT_EQ(server.Stop(SIGINT), 0) << server.Log();
}

// The name generator turns each case's Name into the test name, giving names such as
// Login/TalkTimeAnswer.PositiveAnswerCarriesTheNetworksLimit/NoSpeechLimit.
INSTANTIATE_TEST_SUITE_P(Login, TalkTimeAnswer,
                         ::testing::Values(TTalkTimeCase{"ServerDefault", "Plain", "90"},
                                           TTalkTimeCase{"NetworkOption", "Short", "20"},
                                           TTalkTimeCase{"NoSpeechLimit", "Unlimited",
                                                         std::nullopt}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

} // namespace
