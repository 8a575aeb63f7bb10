// End-to-end tests of the daemon run as a service: the notifications it sends
// to a service manager (readiness, watchdog, stop), the reopen of its log
// file on SIGUSR1 and on SIGHUP in run mode, and a reopen that fails.
#include "support/process_runner.h"
#include "support/server_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using plxtest::TServerProcess;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kConnectLine = " CONNECT\n";

// The text of a file with its line ends reduced to LF, so that the checks
// hold whichever line end the log is written with.
std::string ReadFile(const std::string& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    std::erase(text, '\r');
    return text;
}

// Polls aCondition every 10 ms until it holds or the deadline passes.
bool WaitUntil(const std::function<bool()>& aCondition, std::chrono::milliseconds aDeadline) {
    const auto end = Clock::now() + aDeadline;
    while (!aCondition()) {
        if (Clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Connects once and closes at once: the server logs a connect and a
// disconnect line. True when the connection was made.
bool ConnectAndLeave(const TServerProcess& aServer) {
    const int fd = aServer.Connect();
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

// Connects again and again until the file at aPath holds aCount connection
// lines (within a generous deadline).
bool ConnectUntilLogged(const TServerProcess& aServer, const std::string& aPath, int aCount) {
    return WaitUntil(
        [&] {
            return ConnectAndLeave(aServer) &&
                   TServerProcess::CountOf(ReadFile(aPath), kConnectLine) >= aCount;
        },
        20s);
}

// Every line of a log file (as ReadFile gives it) is whole: a date prefix
// "YYYY-MM-DD hh:mm:ss.mmm: " and a line end. An empty text counts as whole.
::testing::AssertionResult LinesAreWhole(const std::string& aText) {
    size_t pos = 0;
    while (pos < aText.size()) {
        const size_t end = aText.find('\n', pos);
        if (end == std::string::npos) {
            return ::testing::AssertionFailure() << "unended line: " << aText.substr(pos);
        }
        const std::string line = aText.substr(pos, end - pos);
        if (line.size() < 25 || line[4] != '-' || line[10] != ' ' || line.substr(23, 2) != ": ") {
            return ::testing::AssertionFailure() << "line without date: " << line;
        }
        pos = end + 1;
    }
    return ::testing::AssertionSuccess();
}

// A unix datagram socket in the test's directory that stands for the
// service manager's notification socket.
class TNotifySocket {
public:
    explicit TNotifySocket(const std::string& aPath) : f_Path(aPath) {
        f_Fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", aPath.c_str());
        if (f_Fd >= 0 && bind(f_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(f_Fd);
            f_Fd = -1;
        }
    }
    ~TNotifySocket() {
        if (f_Fd >= 0) {
            close(f_Fd);
        }
    }
    bool Ok() const { return f_Fd >= 0; }
    const std::string& Path() const { return f_Path; }

    // Reads messages until one contains aState or the deadline passes; every
    // message read is kept in Received().
    bool WaitFor(const std::string& aState, std::chrono::milliseconds aDeadline) {
        const auto end = Clock::now() + aDeadline;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) {
                return false;
            }
            pollfd p{f_Fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = recv(f_Fd, buf, sizeof buf, 0);
            if (n <= 0) {
                continue;
            }
            f_Received.emplace_back(buf, static_cast<size_t>(n));
            if (f_Received.back().find(aState) != std::string::npos) {
                return true;
            }
        }
    }
    const std::vector<std::string>& Received() const { return f_Received; }

private:
    std::string f_Path;
    int f_Fd = -1;
    std::vector<std::string> f_Received;
};

TEST(Service, TellsTheServiceManagerReadyThenAliveThenStopping) {
    TServerProcess server;
    TNotifySocket notify(server.Dir() + "/notify");
    ASSERT_TRUE(notify.Ok());
    server.SetEnv("NOTIFY_SOCKET", notify.Path());
    server.SetEnv("WATCHDOG_USEC", "400000");
    ASSERT_TRUE(server.Start("run")) << server.LogFileText();

    ASSERT_TRUE(notify.WaitFor("READY=1", 20s));
    // The watchdog is petted again and again after the daemon is ready.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(notify.WaitFor("WATCHDOG=1", 20s)) << "pet " << i;
    }
    EXPECT_TRUE(ConnectAndLeave(server));
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    ASSERT_TRUE(notify.WaitFor("STOPPING=1", 20s));

    // Readiness came once, before the stop, and nothing but pets came
    // between them.
    const std::vector<std::string>& got = notify.Received();
    EXPECT_EQ(std::count(got.begin(), got.end(), "READY=1"), 1);
    const auto ready = std::find(got.begin(), got.end(), "READY=1");
    const auto stopping = std::find(got.begin(), got.end(), "STOPPING=1");
    EXPECT_LT(ready, stopping);
    EXPECT_EQ(stopping + 1, got.end());
    for (auto it = ready + 1; it != stopping; ++it) {
        EXPECT_EQ(*it, "WATCHDOG=1");
    }
}

TEST(Service, WithoutAWatchdogIntervalOnlyReadyAndStoppingAreSent) {
    TServerProcess server;
    TNotifySocket notify(server.Dir() + "/notify");
    ASSERT_TRUE(notify.Ok());
    server.SetEnv("NOTIFY_SOCKET", notify.Path());
    ASSERT_TRUE(server.Start("run")) << server.LogFileText();
    ASSERT_TRUE(notify.WaitFor("READY=1", 20s));
    EXPECT_EQ(server.Stop(SIGINT), 0);
    ASSERT_TRUE(notify.WaitFor("STOPPING=1", 20s));
    EXPECT_THAT(notify.Received(), ::testing::ElementsAre("READY=1", "STOPPING=1"));
}

// Rotation: the log file is renamed while clients come and go, the daemon
// is told to reopen it, and the lines continue in a new file. Across both
// files every connection is logged exactly once and every line is whole.
class ServiceLogRotation : public ::testing::TestWithParam<int> {};

TEST_P(ServiceLogRotation, RenamedLogContinuesInANewFileWithNoLineLostOrTwice) {
    TServerProcess server;
    ASSERT_TRUE(server.Start("run")) << server.LogFileText();
    const std::string log = server.LogFilePath();
    const std::string rotated = log + ".1";

    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::thread clients([&] {
        while (!stop.load()) {
            if (ConnectAndLeave(server)) {
                made.fetch_add(1);
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto connects = [](const std::string& aPath) {
        return TServerProcess::CountOf(ReadFile(aPath), kConnectLine);
    };
    const bool before = WaitUntil([&] { return connects(log) >= 5; }, 20s);
    bool after = false;
    if (before) {
        fs::rename(log, rotated);
        kill(server.Pid(), GetParam());
        after = WaitUntil([&] { return connects(log) >= 5; }, 20s);
    }
    stop.store(true);
    clients.join();
    ASSERT_TRUE(before) << server.LogFileText();
    ASSERT_TRUE(after) << ReadFile(rotated);

    // The daemon kept running: it still serves, logs every connection made,
    // and stops in order.
    ASSERT_TRUE(ConnectAndLeave(server));
    made.fetch_add(1);
    const auto logged = [&] {
        return TServerProcess::CountOf(ReadFile(rotated) + ReadFile(log), kConnectLine);
    };
    EXPECT_TRUE(WaitUntil([&] { return logged() >= made.load(); }, 20s));
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    const std::string oldText = ReadFile(rotated);
    const std::string newText = ReadFile(log);
    EXPECT_TRUE(LinesAreWhole(oldText));
    EXPECT_TRUE(LinesAreWhole(newText));
    EXPECT_EQ(TServerProcess::CountOf(oldText + newText, kConnectLine), made.load());
    EXPECT_NE(oldText.find("PLXServer-console"), std::string::npos);
    EXPECT_EQ(newText.find("PLXServer-console"), std::string::npos);
    EXPECT_NE(newText.find(": Aborted: SHUTDOWN\n"), std::string::npos);
    // The new file says first why it was opened; a reload says what it does.
    const std::string why = GetParam() == SIGUSR1 ? "SIGUSR1" : "SIGHUP";
    EXPECT_EQ(newText.substr(25, newText.find('\n') - 25), "Log file reopened (" + why + ")")
        << newText.substr(0, 200);
    if (GetParam() == SIGHUP) {
        EXPECT_THAT(oldText + newText,
                    HasSubstr("Reload (SIGHUP): the log file is reopened and every data list "
                              "reread"));
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceLogRotation, ::testing::Values(SIGUSR1, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& aInfo) {
                             return std::string(aInfo.param == SIGUSR1 ? "Usr1" : "HangUp");
                         });

// Replaces the one occurrence of aFrom in aText; false when there is none.
bool ReplaceOnce(std::string& aText, const std::string& aFrom, const std::string& aTo) {
    const size_t at = aText.find(aFrom);
    if (at == std::string::npos) {
        return false;
    }
    aText.replace(at, aFrom.size(), aTo);
    return true;
}

// The logrotate file shipped with the package, pointed at the test's log,
// daemon and configuration, without systemd: the control tool asks the
// daemon to reopen its log; a daemon it cannot reach fails the rotation
// visibly.
class ShippedLogrotate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access(kLogrotate, X_OK), 0)
            << "logrotate is missing: install the Debian package logrotate";
        f_Server.Set("Command", "CommandEnabled", "1");
        f_Server.Set("Command", "CommandPort", std::to_string(plxtest::FreeLoopbackPort()));
    }

    // Runs logrotate -f on the shipped file made the test's own: its log
    // files (the pattern before the block), the systemd check, the tool and
    // the configuration the tool is given.
    plx::test::TProcessResult Rotate() {
        std::string conf = ReadFile(PLX_LOGROTATE_FILE);
        const std::size_t block = conf.find(" {\n");
        const std::size_t start = conf.rfind('\n', block) + 1;
        EXPECT_TRUE(
            ReplaceOnce(conf, conf.substr(start, block - start), f_Server.Dir() + "/*.log"));
        EXPECT_TRUE(ReplaceOnce(conf, "/run/systemd/system", f_Server.Dir() + "/no-systemd"));
        const std::string tool = "/usr/bin/plxserver dreopenlog ";
        const std::size_t at = conf.find(tool);
        EXPECT_NE(at, std::string::npos);
        const std::size_t end = conf.find('\n', at);
        EXPECT_TRUE(
            ReplaceOnce(conf, conf.substr(at, end - at),
                        std::string(PLX_SERVER_BINARY) + " dreopenlog " + f_Server.IniPath()));
        const std::string confPath = f_Server.Dir() + "/logrotate.conf";
        std::ofstream(confPath, std::ios::binary) << conf;
        plx::test::TProcessOptions options;
        options.Deadline = 60s;
        return plx::test::RunProcess(kLogrotate, {"-f", "-s", f_Server.Dir() + "/state", confPath},
                                     options);
    }

    static constexpr const char* kLogrotate = "/usr/sbin/logrotate";
    TServerProcess f_Server;
};

TEST_F(ShippedLogrotate, RotatesTheRunningDaemonWithoutSystemd) {
    ASSERT_TRUE(f_Server.Start("run")) << f_Server.LogFileText();
    ASSERT_TRUE(ConnectAndLeave(f_Server));
    ASSERT_TRUE(WaitUntil(
        [&] {
            return TServerProcess::CountOf(ReadFile(f_Server.LogFilePath()), kConnectLine) >= 1;
        },
        20s));

    const plx::test::TProcessResult r = Rotate();
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    const std::string rotated = f_Server.LogFilePath() + ".1";
    ASSERT_TRUE(fs::is_regular_file(rotated));
    // The tool is answered once the new file is open.
    EXPECT_TRUE(fs::is_regular_file(f_Server.LogFilePath()));
    ASSERT_TRUE(ConnectUntilLogged(f_Server, f_Server.LogFilePath(), 1)) << f_Server.LogFileText();
    EXPECT_EQ(f_Server.Stop(SIGTERM), 0);
    EXPECT_NE(ReadFile(rotated).find("PLXServer-console"), std::string::npos);
    EXPECT_NE(ReadFile(rotated).find(kConnectLine), std::string::npos);
    EXPECT_NE(ReadFile(f_Server.LogFilePath()).find("Log file reopened (dreopenlog)"),
              std::string::npos);
    EXPECT_NE(ReadFile(f_Server.LogFilePath()).find(": Aborted: SHUTDOWN\n"), std::string::npos);
}

TEST_F(ShippedLogrotate, ADaemonItCannotReachFailsTheRotationVisibly) {
    f_Server.WriteConfig();
    std::ofstream(f_Server.Dir() + "/plxserver.log") << "a line\n";
    const plx::test::TProcessResult r = Rotate();
    EXPECT_NE(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_THAT(r.Out + r.Err, HasSubstr("ERROR: reopen log: "));
}

// True when the signal set aField ("SigBlk", "SigIgn") of the process's
// main thread in /proc holds aSignal.
bool SignalIn(pid_t aPid, const std::string& aField, int aSignal) {
    std::ifstream in("/proc/" + std::to_string(aPid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(aField + ":", 0) == 0) {
            const unsigned long long mask =
                std::stoull(line.substr(aField.size() + 1), nullptr, 16);
            return (mask >> (aSignal - 1) & 1u) != 0;
        }
    }
    return false;
}

// The daemon has blocked its stop signals for its signal thread: it ignores
// SIGPIPE only after that (the runtime may block signals for a moment on its
// own, so the blocked set alone does not show it).
bool StopSignalsBlocked(pid_t aPid) {
    return SignalIn(aPid, "SigIgn", SIGPIPE) && SignalIn(aPid, "SigBlk", SIGTERM);
}

TEST(Service, AStopDuringStartUpEndsWithItsLogLine) {
    TServerProcess server;
    // Started without waiting for the listening ports.
    EXPECT_FALSE(server.Start("run", 0ms));
    ASSERT_GT(server.Pid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return StopSignalsBlocked(server.Pid()); }, 20s));
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    const std::string log = ReadFile(server.LogFilePath());
    const size_t last = log.rfind(": Aborted: ");
    ASSERT_NE(last, std::string::npos) << log;
    EXPECT_EQ(log.substr(last), ": Aborted: SHUTDOWN\n");
}

TEST(Service, HangUpInRunModeDoesNotStopTheDaemon) {
    TServerProcess server;
    ASSERT_TRUE(server.Start("run")) << server.LogFileText();
    kill(server.Pid(), SIGHUP);
    kill(server.Pid(), SIGHUP);
    ASSERT_TRUE(ConnectUntilLogged(server, server.LogFilePath(), 3)) << server.LogFileText();
    EXPECT_EQ(server.LogFileText().find("Aborted"), std::string::npos);
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    EXPECT_NE(ReadFile(server.LogFilePath()).find(": Aborted: SHUTDOWN\n"), std::string::npos);
}

// A reload also rereads every data list from its default file, as
// "drereadall" does: data files written after the start, each with a line the
// daemon cannot take, are read again and their lines reported.
TEST(Service, HangUpInRunModeRereadsTheDataLists) {
    TServerProcess server;
    ASSERT_TRUE(server.Start("run")) << server.LogFileText();
    const std::vector<std::pair<std::string, std::string>> files = {
        {"mutes.dat", "WARNING: Read mutes: "},
        {"blocks.dat", "WARNING: Read blocks: "},
        {"admins.dat", "WARNING: Read admins: "}};
    for (const auto& [name, warning] : files) {
        EXPECT_EQ(TServerProcess::CountOf(ReadFile(server.LogFilePath()), warning), 0) << warning;
        std::ofstream(server.Dir() + "/" + name, std::ios::binary) << "not a record\r\n";
    }
    kill(server.Pid(), SIGHUP);
    for (const auto& [name, warning] : files) {
        EXPECT_TRUE(WaitUntil(
            [&] { return TServerProcess::CountOf(ReadFile(server.LogFilePath()), warning) == 1; },
            20s))
            << warning << server.LogFileText();
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// A reopen that cannot succeed: the error goes to the error output, the
// daemon keeps running, and the next reopen once the cause is gone works.
struct ReopenFailureCase {
    const char* Name;
    // Breaks the log file's place; the log file is `log`, its directory `dir`.
    std::function<void(const std::string& log, const std::string& dir)> Break;
    std::function<void(const std::string& log, const std::string& dir)> Repair;
    const char* Error;
};

// Names the case in test listings (instead of the bytes of the functions).
void PrintTo(const ReopenFailureCase& aCase, std::ostream* aOut) {
    *aOut << aCase.Name;
}

// The control tool's "dreopenlog" does what SIGUSR1 does, and its answer
// comes once the new file is open; a reopen that fails is answered as such.
TEST(ServiceReopenByTool, IsAnsweredOnceTheNewFileIsOpenOrWithTheFailure) {
    TServerProcess server;
    const std::string dir = server.Dir() + "/logs";
    fs::create_directory(dir);
    server.Set("System", "LogFile", dir + "/plxserver.log");
    server.Set("Command", "CommandEnabled", "1");
    server.Set("Command", "CommandPort", std::to_string(plxtest::FreeLoopbackPort()));
    ASSERT_TRUE(server.Start("run")) << server.LogFileText();
    const std::string log = server.LogFilePath();
    plx::test::TProcessOptions options;
    options.Deadline = 30s;
    const auto reopen = [&] {
        return plx::test::RunProcess(PLX_SERVER_BINARY, {"dreopenlog", server.IniPath()}, options);
    };

    fs::rename(log, log + ".1");
    const plx::test::TProcessResult done = reopen();
    EXPECT_EQ(done.ExitCode, 0) << done.Err << server.Log();
    EXPECT_TRUE(fs::is_regular_file(log)) << "answered before the new file was open";

    fs::remove_all(dir);
    const plx::test::TProcessResult failed = reopen();
    EXPECT_EQ(failed.ExitCode, 16) << failed.Err << server.Log();
    EXPECT_THAT(failed.Err, ::testing::StartsWith("ERROR: reopen log: Operation error"));
    fs::create_directory(dir);
    EXPECT_EQ(reopen().ExitCode, 0);
    EXPECT_TRUE(fs::is_regular_file(log));
    EXPECT_EQ(server.Stop(SIGTERM), 0);
}

class ServiceReopenFailure : public ::testing::TestWithParam<ReopenFailureCase> {};

TEST_P(ServiceReopenFailure, IsReportedAndTheNextReopenWorks) {
    TServerProcess server;
    const std::string dir = server.Dir() + "/logs";
    fs::create_directory(dir);
    server.Set("System", "LogFile", dir + "/plxserver.log");
    ASSERT_TRUE(server.Start("run")) << server.LogFileText();
    const std::string log = server.LogFilePath();

    GetParam().Break(log, dir);
    kill(server.Pid(), SIGUSR1);
    const bool reported = WaitUntil(
        [&] {
            ConnectAndLeave(server);
            return server.Log().find(GetParam().Error) != std::string::npos;
        },
        20s);
    ASSERT_TRUE(reported) << server.Log();
    EXPECT_TRUE(ConnectAndLeave(server));

    GetParam().Repair(log, dir);
    kill(server.Pid(), SIGUSR1);
    ASSERT_TRUE(ConnectUntilLogged(server, log, 1)) << server.Log();
    EXPECT_TRUE(fs::is_regular_file(log));
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    EXPECT_TRUE(LinesAreWhole(ReadFile(log)));
    EXPECT_NE(ReadFile(log).find(": Aborted: SHUTDOWN\n"), std::string::npos);
    // Reported once, not at every line.
    EXPECT_EQ(TServerProcess::CountOf(server.Log(), GetParam().Error), 1) << server.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ServiceReopenFailure,
    ::testing::Values(
        ReopenFailureCase{
            "DirectoryRemoved",
            [](const std::string&, const std::string& dir) { fs::remove_all(dir); },
            [](const std::string&, const std::string& dir) { fs::create_directory(dir); },
            "ERROR: Reopen log file: error [2] of opening or creating file"},
        ReopenFailureCase{"DiskFull",
                          [](const std::string& log, const std::string&) {
                              fs::rename(log, log + ".1");
                              fs::create_symlink("/dev/full", log);
                          },
                          [](const std::string& log, const std::string&) { fs::remove(log); },
                          "No space left on device"}),
    [](const ::testing::TestParamInfo<ReopenFailureCase>& aInfo) {
        return std::string(aInfo.param.Name);
    });

} // namespace
