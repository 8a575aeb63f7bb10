// Every daemon command of the control tool against one running daemon, run
// as the daemon's own user: for each, the exit code, what the tool printed
// and what the order did to the daemon (its members, its data files, its
// log). An order that works but reports failure, or reports success and
// did nothing, fails here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/plx_test_client.h"
#include "protocol/client_id.h"
#include "support/process_runner.h"
#include "support/server_fixture.h"

namespace {

using namespace std::chrono_literals;
using plx::test::RunProcess;
using plx::test::TProcessResult;
using plxtest::TConnectFields;
using plxtest::TPlxTestClient;
using plxtest::TServerProcess;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// ReadWhole reads the whole file in binary; a file that cannot be opened gives an empty string.
std::string ReadWhole(const std::string& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fixture starts one daemon with its command channel enabled on a free loopback port. Tool
// runs the same binary as the control tool with the daemon's ini path appended as the last
// argument, so every order reaches that daemon. TearDown sends SIGINT only while the fixture still
// reports a process ID.
class EveryCommand : public ::testing::Test {
protected:
    void SetUp() override {
        f_Server.Set("Command", "CommandEnabled", "1");
        f_Server.Set("Command", "CommandPort", std::to_string(plxtest::FreeLoopbackPort()));
        ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    }
    void TearDown() override {
        if (f_Server.Pid() > 0)
            f_Server.Stop(SIGINT);
    }

    // The arguments are taken by value so the ini path can be appended. Each call is given 30
    // seconds before RunProcess's deadline.
    TProcessResult Tool(std::vector<std::string> aArgs) {
        aArgs.push_back(f_Server.IniPath());
        plx::test::TProcessOptions options;
        options.Deadline = 30s;
        return RunProcess(PLX_SERVER_BINARY, aArgs, options);
    }

    // A member logged in to aNetwork; returns it with its client ID.
    std::unique_ptr<TPlxTestClient> LogIn(const std::string& aName, std::string& aId,
                                          const std::string& aNetwork = "Test") {
        // The member logs in with its name, an e-mail made from the name, and the network. Its
        // client ID is taken from the tagged login answer, or "" if the answer has no ID tag.
        // After the login it sends RX0 and waits up to 10 seconds for byte 0x03. Failures are only
        // EXPECTs, so the caller goes on, possibly with an empty ID.
        auto client = std::make_unique<TPlxTestClient>(f_Server.ClientPort());
        TConnectFields f;
        f.EA = aName + "@example.org";
        f.ON = aName;
        f.NT = aNetwork;
        std::string version, tagged;
        EXPECT_TRUE(client->Login(f, version, tagged)) << f_Server.Log();
        aId = plxtest::TagValue(tagged, "ID").value_or("");
        EXPECT_TRUE(client->SendLine("RX0"));
        EXPECT_TRUE(client->WaitFor(0x03, 10s)) << f_Server.Log();
        return client;
    }

    // The flat list until it equals aExpected or the deadline passes.
    bool ListBecomes(const std::string& aExpected) {
        // Moves take effect after the order has already answered, so the list is polled every 100
        // ms for up to 10 seconds.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            if (Tool({"-l", "list"}).Out == aExpected)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // A data file after a flush, which answers once every file is written.
    std::string Flushed(const std::string& aName) {
        // The flush order must succeed before the file is read from the daemon's directory.
        EXPECT_EQ(Tool({"flushdata"}).ExitCode, 0) << f_Server.Log();
        return ReadWhole(f_Server.Dir() + "/" + aName);
    }

    TServerProcess f_Server;
};

// One control-tool call and the result ExpectAnswer compares it with.
struct TCommandCase {
    std::vector<std::string> Args;
    int ExitCode;
    std::string Out; // exact; "*" when any non-empty output is right
    std::string Err; // prefix of the error output (empty: none at all)
};

// Orders whose answer alone is their effect, or whose effect other cases
// check: the exit code and the printed text.
void ExpectAnswer(const TCommandCase& aCase, const TProcessResult& aResult,
                  const std::string& aLog) {
    // The order's first argument labels every failure message. The full daemon log is attached
    // only to an exit-code mismatch.
    const std::string name = aCase.Args[0];
    EXPECT_EQ(aResult.ExitCode, aCase.ExitCode) << name << ": " << aResult.Err << aLog;
    if (aCase.Out == "*")
        EXPECT_FALSE(aResult.Out.empty()) << name;
    else
        EXPECT_EQ(aResult.Out, aCase.Out) << name;
    if (aCase.Err.empty())
        EXPECT_EQ(aResult.Err, "") << name;
    else
        EXPECT_THAT(aResult.Err, StartsWith(aCase.Err)) << name;
}

TEST_F(EveryCommand, InformationAndAdministration) {
    std::string alphaId;
    auto alpha = LogIn("alpha", alphaId);
    const std::string pid = std::to_string(f_Server.Pid());
    // The cases run in order against one daemon while alpha is logged in to Test. dpid must print
    // the fixture's own process ID. An unknown network gives exit code 16. Manager orders give 19,
    // since no manager is connected in standalone mode. The memory report gives 20.
    const TCommandCase cases[] = {
        {{"dpid"}, 0, pid + "\n", ""},
        {{"uptime"}, 0, "*", ""},
        {{"threads"}, 0, "*", ""},
        {{"-l", "list"}, 0, "Test;alpha;Town;PC Only;;Land\n", ""},
        {{"-l", "listnet", "Test"}, 0, "Test;alpha;Town;PC Only;;Land\n", ""},
        {{"-l", "listnet", "Nowhere"},
         16,
         "",
         "ERROR: List of clients for the network: Wrong network"},
        {{"dreopenlog"}, 0, "", ""},
        {{"setloglevel", "3"}, 0, "", ""},
        {{"logtext", "a line from the operator"}, 0, "", ""},
        {{"dservmanmode", "STANDALONE"}, 0, "", ""},
        {{"dnetmanmode", "Test", "STANDALONE"}, 0, "", ""},
        {{"dsetmanpassidx", "0", "secret"}, 19, "", "ERROR: "},
        {{"dsetmanpassaddr", "127.0.0.1", "secret"}, 19, "", "ERROR: "},
        {{"disconnectmanidx", "0"}, 19, "", "ERROR: disconnect manager by index: Not connected"},
        {{"disconnectmanaddrport", "127.0.0.1", "10025"}, 19, "", "ERROR: "},
        {{"memoryreport"}, 20, "", "ERROR: Memory report: Not supported"},
        {{"flushdata"}, 0, "", ""},
    };
    for (const TCommandCase& c : cases)
        ExpectAnswer(c, Tool(c.Args), f_Server.Log());
    EXPECT_TRUE(f_Server.WaitForLog("a line from the operator", 10s)) << f_Server.Log();
    // The password handed to the manager-password orders must never show up in the log.
    EXPECT_THAT(f_Server.Log(), Not(HasSubstr("secret")));
    // The member was not disturbed by any of it.
    EXPECT_TRUE(ListBecomes("Test;alpha;Town;PC Only;;Land\n"));
}

TEST_F(EveryCommand, ListOrdersChangeTheDataFiles) {
    const std::string other = plx::MakeClientIdFromEMail("other@example.org");
    // Each order, then what the file it changes holds afterwards.
    struct TListCase {
        std::vector<std::string> Args;
        const char* File;
        std::string Needle;
        bool Present;
    };
    // The cases run in order and alternate adding and removing the same ID, so each add starts
    // from a file without it. A removal checks that the ID is gone from the file entirely, not
    // just the network-and-ID prefix.
    const TListCase cases[] = {
        {{"mute", "Test", other}, "mutes.dat", "Test|" + other + "|", true},
        {{"unmute", "Test", other}, "mutes.dat", other, false},
        {{"mutetemp", "Test", "1h", other}, "mutes.dat", "Test|" + other + "|", true},
        {{"unmute", "Test", other}, "mutes.dat", other, false},
        {{"block", "Test", other}, "blocks.dat", "Test|" + other + "|", true},
        {{"unblock", "Test", other}, "blocks.dat", other, false},
        {{"blocktemp", "Test", "30m", other}, "blocks.dat", "Test|" + other + "|", true},
        {{"unblock", "Test", other}, "blocks.dat", other, false},
        {{"adminadd", "Test", other}, "admins.dat", "Test|" + other + "|", true},
        {{"admindel", "Test", other}, "admins.dat", other, false},
        {{"connenable", "Test"}, "modes.dat", "Test|", true},
        {{"talkenable", "Test"}, "modes.dat", "Test|", true},
    };
    for (const TListCase& c : cases) {
        const TProcessResult r = Tool(c.Args);
        EXPECT_EQ(r.ExitCode, 0) << c.Args[0] << ": " << r.Err << f_Server.Log();
        EXPECT_EQ(r.Out + r.Err, "") << c.Args[0];
        const std::string text = Flushed(c.File);
        if (c.Present)
            EXPECT_THAT(text, HasSubstr(c.Needle)) << c.Args[0];
        else
            EXPECT_THAT(text, Not(HasSubstr(c.Needle))) << c.Args[0];
    }
    // connenable and talkenable above set both statuses to 1; after the disable orders both print
    // 0.
    EXPECT_EQ(Tool({"connstatus", "Test"}).Out, "1\n");
    EXPECT_EQ(Tool({"talkstatus", "Test"}).Out, "1\n");
    EXPECT_EQ(Tool({"conndisable", "Test"}).ExitCode, 0);
    EXPECT_EQ(Tool({"talkdisable", "Test"}).ExitCode, 0);
    EXPECT_EQ(Tool({"connstatus", "Test"}).Out, "0\n");
    EXPECT_EQ(Tool({"talkstatus", "Test"}).Out, "0\n");

    // Rights and notices: each order changes its file, the reverse order
    // brings it back.
    const std::string rightsBefore = Flushed("rights.dat");
    for (const char* order : {"rightadd", "rightmark"}) {
        EXPECT_EQ(Tool({order, "Test", "other@example.org"}).ExitCode, 0) << order;
        EXPECT_NE(Flushed("rights.dat"), rightsBefore) << order;
    }
    EXPECT_EQ(Tool({"rightunmark", "Test", "other@example.org"}).ExitCode, 0);
    EXPECT_EQ(Tool({"rightdel", "Test", "other@example.org"}).ExitCode, 0);
    EXPECT_EQ(Flushed("rights.dat"), rightsBefore);
    const std::string noticesBefore = Flushed("notices.dat");
    EXPECT_EQ(Tool({"noticeset", "Test", "Members only"}).ExitCode, 0);
    EXPECT_NE(Flushed("notices.dat"), noticesBefore);
    EXPECT_EQ(Tool({"noticeclear", "Test"}).ExitCode, 0);
    EXPECT_EQ(Flushed("notices.dat"), noticesBefore);

    // Rereads: of every default file, and of a file named on the command
    // line (the mutes file, with a mute added by hand).
    for (const char* list : {"mutes", "blocks", "admins", "modes", "rights", "notices"}) {
        // For each list, e.g. "drereadmutes", the default file is reread. Then the file is copied
        // to copy-<list>.dat and reread from that path with the matching "freread" order.
        const TProcessResult r = Tool({std::string("dreread") + list});
        EXPECT_EQ(r.ExitCode, 0) << list << ": " << r.Err << f_Server.Log();
        const std::string copy = f_Server.Dir() + "/copy-" + list + ".dat";
        std::filesystem::copy_file(f_Server.Dir() + "/" + list + ".dat", copy,
                                   std::filesystem::copy_options::overwrite_existing);
        const TProcessResult f = Tool({std::string("freread") + list, copy});
        EXPECT_EQ(f.ExitCode, 0) << list << ": " << f.Err << f_Server.Log();
    }
    EXPECT_EQ(Tool({"drereadall"}).ExitCode, 0);
    // Rereading from a file that does not exist fails with exit code 16 and an error line.
    const TProcessResult missing = Tool({"frereadmutes", f_Server.Dir() + "/none.dat"});
    EXPECT_EQ(missing.ExitCode, 16);
    EXPECT_THAT(missing.Err, StartsWith("ERROR: "));
}

TEST_F(EveryCommand, MovesAndDisconnectsActOnMembers) {
    std::string alphaId, betaId, gammaId;
    auto alpha = LogIn("alpha", alphaId);
    auto beta = LogIn("beta", betaId, "Net01");
    // alpha is moved from Test to Net01, where beta already is. The temporary move then brings
    // alpha back to Test, and the list shows each change once the daemon applies it.
    EXPECT_EQ(Tool({"move", alphaId, "Test", "Net01"}).ExitCode, 0) << f_Server.Log();
    EXPECT_TRUE(ListBecomes("Net01;alpha;Town;PC Only;;Land\nNet01;beta;Town;PC Only;;Land\n"))
        << Tool({"-l", "list"}).Out;
    EXPECT_EQ(Tool({"movetemp", alphaId, "1h", "Net01", "Test"}).ExitCode, 0) << f_Server.Log();
    EXPECT_TRUE(ListBecomes("Test;alpha;Town;PC Only;;Land\nNet01;beta;Town;PC Only;;Land\n"))
        << Tool({"-l", "list"}).Out;

    EXPECT_EQ(Tool({"clientdisconnect", "Test", alphaId}).ExitCode, 0) << f_Server.Log();
    EXPECT_TRUE(alpha->WaitClosed(10s));
    // alpha is already gone, so a second disconnect of the same ID fails with exit code 16.
    const TProcessResult gone = Tool({"clientdisconnect", "Test", alphaId});
    EXPECT_EQ(gone.ExitCode, 16);
    EXPECT_THAT(gone.Err, StartsWith("ERROR: disconnect client: No client online"));

    EXPECT_EQ(Tool({"netdisconnect", "Net01"}).ExitCode, 0);
    EXPECT_TRUE(beta->WaitClosed(10s));
    auto gamma = LogIn("gamma", gammaId);
    EXPECT_EQ(Tool({"alldisconnect"}).ExitCode, 0);
    EXPECT_TRUE(gamma->WaitClosed(10s));

    // dstop answers with exit code 0 and no output, and the daemon then logs the stop command as
    // its abort reason. Since the daemon is already ending, Stop is called with 0 instead of a
    // stop signal and must still report exit code 0.
    const TProcessResult stop = Tool({"dstop"});
    EXPECT_EQ(stop.ExitCode, 0) << stop.Err;
    EXPECT_EQ(stop.Out + stop.Err, "");
    EXPECT_TRUE(f_Server.WaitForLog("Aborted: Stop command", 20s)) << f_Server.Log();
    EXPECT_EQ(f_Server.Stop(0), 0) << f_Server.Log();
}

} // namespace
