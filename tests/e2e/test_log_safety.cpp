// What the log shows of what clients send, against the real binary: no
// password in any logged connect string (refused at the default log level,
// accepted at the highest), client control bytes and invalid UTF-8 escaped
// so that a refused command or a foreign handshake stays one harmless line,
// and lines that end with LF alone in the console and in the log file.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "kit/plx_test_client.h"
#include "support/server_fixture.h"

namespace {

using namespace std::chrono_literals;
using plxtest::HexLength;
using plxtest::TConnectFields;
using plxtest::TPlxTestClient;
using plxtest::TServerProcess;

// The password sits in every connect string that User builds, and both tests that check it search
// the whole log for it. A found match means it leaked somewhere, not only in the line under test.
const std::string kAnsiPassword = "Hunter2Secret";
// This differs from kAnsiPassword, so the server refuses the handshake as
// DISCONNECT_WRONG_UNICODE, and a leak of either value can be told apart.
const std::string kUtf8Password = "Utf8OnlySecret";

TConnectFields User(const std::string& aName) {
    TConnectFields f;
    f.EA = aName + "@example.org";
    f.ON = aName;
    f.NT = "Test";
    f.PW = kAnsiPassword;
    return f;
}

// The first line holding aText, or "".
std::string LineWith(const std::string& aLog, const std::string& aText) {
    for (const std::string& line : plxtest::SplitLines(aLog)) {
        if (line.find(aText) != std::string::npos)
            return line;
    }
    return {};
}

// A log line: the date prefix "YYYY-MM-DD hh:mm:ss.mmm: ".
bool HasDatePrefix(const std::string& aLine) {
    // YYYY-MM-DD takes indexes 0 to 9, so index 10 is the space. hh:mm:ss ends at 18, so 19 is the
    // dot. The milliseconds fill 20 to 22, and ": " follows at 23 and 24, which gives at least 25
    // characters.
    return aLine.size() >= 25 && aLine[4] == '-' && aLine[10] == ' ' && aLine[19] == '.' &&
           aLine.compare(23, 2, ": ") == 0;
}

void WriteNetworks(const TServerProcess& aServer) {
    // The stream is binary, so "\r\n" reaches the file unchanged. The temporary stream is flushed
    // and closed at the end of the statement, so callers write it before Start.
    std::ofstream(aServer.Dir() + "/networks.cfg", std::ios::binary) << "Test\r\n";
}

class LogSafety : public ::testing::Test {
protected:
    // Every test here starts f_Server, and a clean stop on SIGINT must exit with 0.
    void TearDown() override { EXPECT_EQ(f_Server.Stop(SIGINT), 0) << f_Server.Log(); }

    // Sends raw bytes as a new client and waits until the server drops it.
    void SendAndWaitClosed(const std::string& aBytes) {
        TPlxTestClient c(f_Server.ClientPort());
        ASSERT_TRUE(c.Connected());
        ASSERT_TRUE(c.SendRaw(aBytes));
        // The raw bytes here are never a usable login, so the server is expected to drop the
        // connection. Waiting for that lets the caller rely on the refusal being handled.
        EXPECT_TRUE(c.WaitClosed(15s)) << f_Server.Log();
    }

    TServerProcess f_Server;
};

TEST_F(LogSafety, RefusedLoginsAtTheDefaultLevelLogTheConnectStringWithoutPassword) {
    f_Server.Set("System", "LogClientLevel", "2");
    WriteNetworks(f_Server);
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    // No city: the connect string is unusable and logged with the refusal.
    SendAndWaitClosed("CT:<VX>2014004</VX><EA>ann@example.org</EA><PW>" + kAnsiPassword +
                      "</PW><ON>Ann</ON><BC>PC Only</BC>\n");
    // The UTF-8 password differs from the ANSI one: dropped, and logged.
    const std::string email = "bob@example.org";
    // The part is a run of length-prefixed fields built with HexLength, and it embeds
    // kUtf8Password. Only that field's masking is checked below.
    const std::string part = "20" + HexLength(email.size()) + email + "1" +
                             HexLength(kUtf8Password.size()) + kUtf8Password + "203Bob" +
                             "307PC Only" + "604Town";
    SendAndWaitClosed("CT:<VX>2014004</VX><EA>" + email + "</EA><PW>" + kAnsiPassword +
                      "</PW><ON>Bob</ON><BC>PC Only</BC><CT>Town</CT><NN>Land</NN><NT>Test</NT>"
                      "<CEF>9</CEF><U8TF>" +
                      part + "</U8TF>\n");
    // Both refusals are waited for before the log is read, so the checks below see both lines.
    ASSERT_TRUE(f_Server.WaitForLog("DISCONNECT_INVALID_HANDSHAKE", 15s)) << f_Server.Log();
    ASSERT_TRUE(f_Server.WaitForLog("DISCONNECT_WRONG_UNICODE", 15s)) << f_Server.Log();

    const std::string log = f_Server.Log();
    EXPECT_EQ(log.find(kAnsiPassword), std::string::npos) << log;
    EXPECT_EQ(log.find(kUtf8Password), std::string::npos) << log;
    // The 13-character ANSI password is written as exactly five stars, and the next tag follows
    // directly.
    EXPECT_NE(LineWith(log, "DISCONNECT_INVALID_HANDSHAKE").find("<PW>*****</PW><ON>Ann</ON>"),
              std::string::npos)
        << log;
    const std::string unicode = LineWith(log, "DISCONNECT_WRONG_UNICODE");
    EXPECT_NE(unicode.find("<PW>*****</PW>"), std::string::npos) << log;
    // In the U8TF part the masked field reads "1", then length "05", then the five stars. So the
    // length matches the stars rather than the 14 characters of kUtf8Password, and the following
    // "203Bob" field is not shifted.
    EXPECT_NE(unicode.find("105*****203Bob"), std::string::npos) << log;
}

TEST_F(LogSafety, AcceptedLoginAtTheHighestLevelLogsItsConnectStringWithoutPassword) {
    WriteNetworks(f_Server); // the fixture's level is 6: every connect string is logged
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    TConnectFields f = User("carol");
    // UTF-8 together with extension flags 9 makes the connect string carry the U8TF part, so its
    // masked password ("105*****") can be checked on an accepted login too.
    f.Utf8 = true;
    f.Cef = 9;
    TPlxTestClient c(f_Server.ClientPort());
    std::string version, answer;
    ASSERT_TRUE(c.Login(f, version, answer)) << f_Server.Log();
    // The log is read only after this line appears, so the checks run on a complete entry.
    ASSERT_TRUE(f_Server.WaitForLog(" HANDSHAKE_STR_OK ", 15s)) << f_Server.Log();

    const std::string log = f_Server.Log();
    EXPECT_EQ(log.find(kAnsiPassword), std::string::npos) << log;
    const std::string line = LineWith(log, " HANDSHAKE_STR_OK ");
    EXPECT_NE(line.find("<PW>*****</PW>"), std::string::npos) << line;
    EXPECT_NE(line.find("105*****"), std::string::npos) << line;
}

TEST_F(LogSafety, RefusedCommandWithEscAndNulIsOneEscapedLine) {
    f_Server.Set("System", "LogClientLevel", "2");
    WriteNetworks(f_Server);
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    TPlxTestClient c(f_Server.ClientPort());
    std::string version, answer;
    ASSERT_TRUE(c.Login(User("dave"), version, answer)) << f_Server.Log();
    // The line holds ESC sequences, BEL, an embedded NUL and a bare CR before the final CR LF.
    static constexpr char kLine[] = "Q\x1B[2J\x1B]0;owned\x07\0\rZ\r\n";
    // The size is sizeof minus 1, which drops only the terminating NUL. Building the string from
    // kLine alone would stop at the embedded \0 and send just "Q" and the ESC bytes.
    ASSERT_TRUE(c.SendRaw(std::string(kLine, sizeof kLine - 1)));
    EXPECT_TRUE(c.WaitClosed(15s)) << f_Server.Log();
    ASSERT_TRUE(f_Server.WaitForLog("WRONG_CMD=", 15s)) << f_Server.Log();

    const std::string log = f_Server.Log();
    EXPECT_EQ(log.find('\x1B'), std::string::npos) << log;
    EXPECT_EQ(log.find('\0'), std::string::npos) << log;
    EXPECT_EQ(log.find('\x07'), std::string::npos) << log;
    const std::string line = LineWith(log, "WRONG_CMD=");
    // Each control byte appears as \xNN, including the bare CR as \x0D. Only the final CR LF ends
    // the command.
    EXPECT_NE(line.find(" DISCONNECT_INVALID_COMMAND WRONG_CMD=`Q\\x1B[2J\\x1B]0;owned\\x07"
                        "\\x00\\x0DZ` EMail=`dave@example.org`"),
              std::string::npos)
        << line;
    // If a raw CR or LF from the command reached the log, it would start a line without the date
    // prefix and this check would catch it.
    for (const std::string& l : plxtest::SplitLines(log))
        EXPECT_TRUE(HasDatePrefix(l)) << "a line without its date: " << l;
}

TEST_F(LogSafety, ForeignHandshakeBytesAreEscaped) {
    WriteNetworks(f_Server);
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    // Header lines of a foreign protocol, with ESC, NUL and the invalid UTF-8 byte 0xFF in the
    // first line. Only that first line is expected in the refusal.
    static constexpr char kRequest[] = "GE\x1B[31mT\0 /\xFF\r\nHost: x\r\n\r\n";
    SendAndWaitClosed(std::string(kRequest, sizeof kRequest - 1));
    ASSERT_TRUE(f_Server.WaitForLog("DISCONNECT_INVALID_HANDSHAKE", 15s)) << f_Server.Log();
    const std::string log = f_Server.Log();
    EXPECT_NE(LineWith(log, "DISCONNECT_INVALID_HANDSHAKE").find(": GE\\x1B[31mT\\x00 /\\xFF"),
              std::string::npos)
        << log;
    // No raw ESC anywhere in the log, so only the escaped form was written.
    EXPECT_EQ(log.find('\x1B'), std::string::npos) << log;
}

TEST(LogLineEnds, ConsoleAndLogFileEndLinesWithLineFeedAlone) {
    // This server writes to a log file that is read through LogFileText, while the second one is
    // checked through its console output in Log.
    TServerProcess file;
    WriteNetworks(file);
    ASSERT_TRUE(file.Start("run")) << file.LogFileText();
    {
        TPlxTestClient c(file.ClientPort());
        std::string version, answer;
        ASSERT_TRUE(c.Login(User("erin"), version, answer)) << file.LogFileText();
    }
    EXPECT_EQ(file.Stop(SIGINT), 0);
    const std::string text = file.LogFileText();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    // The shutdown line is present, so the file was written through to the end of the run.
    EXPECT_NE(text.find("Aborted: "), std::string::npos) << text;

    TServerProcess console;
    WriteNetworks(console);
    ASSERT_TRUE(console.Start()) << console.Log();
    EXPECT_EQ(console.Stop(SIGINT), 0);
    EXPECT_EQ(console.Log().find('\r'), std::string::npos) << console.Log();
    EXPECT_NE(console.Log().find("Aborted: "), std::string::npos) << console.Log();
}

} // namespace
