// The data-change script against the real binary: after a data file is
// saved the daemon starts the script with the list name, the file, the
// configuration file it loaded (here one named on the command line, in a
// temporary directory far from the executable), its process ID and the
// change counter.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/client_id.h"
#include "support/server_fixture.h"

namespace {

using namespace std::chrono_literals;
using plxtest::TServerProcess;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(DataChangeScript, ReceivesTheConfigurationFileTheDaemonLoaded) {
    TServerProcess server;
    const std::string args = server.Dir() + "/script-args.txt";
    const std::string script = server.Dir() + "/data-changed.sh";
    // One argument a line; written aside and renamed, so that the test never
    // reads a half-written file.
    std::ofstream(script, std::ios::binary)
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << args << ".part\" && mv \"" << args
        << ".part\" \"" << args << "\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // A mutes file with a duplicate: the start-up repair saves it at once.
    const std::string target = plx::MakeClientIdFromEMail("target@example.org");
    std::ofstream(server.Dir() + "/mutes.dat", std::ios::binary)
        << "Net01|" << target << "||||||2|u1700000100||||||1||\r\n"
        << "Net01|" << target << "||||||2|u1700000000||||||1||\r\n";
    std::ofstream(server.Dir() + "/networks.cfg", std::ios::binary) << "Net01\r\n";
    server.Set("System", "DataChangeScript", script);
    server.Set("System", "LogExec", "yes");
    ASSERT_TRUE(server.Start()) << server.Log();
    ASSERT_TRUE(server.WaitForLog("Mutes are saved: ", 10s)) << server.Log();

    const auto until = Clock::now() + 15s;
    while (!std::filesystem::exists(args) && Clock::now() < until)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(args)) << "the script did not run\n" << server.Log();
    const std::vector<std::string> lines = plxtest::SplitLines(ReadFile(args));
    ASSERT_GE(lines.size(), 5u) << ReadFile(args);
    EXPECT_EQ(lines[0], "MUTES");
    EXPECT_EQ(lines[1], server.Dir() + "/mutes.dat");
    // Not server.ini beside the executable, which this daemon never read.
    EXPECT_EQ(lines[2], server.IniPath());
    EXPECT_TRUE(std::filesystem::exists(lines[2]));
    EXPECT_NE(lines[3], "");
    EXPECT_NE(server.Log().find("EXEC: " + script + " MUTES "), std::string::npos) << server.Log();
    EXPECT_EQ(server.Stop(SIGINT), 0) << server.Log();
}

} // namespace
