// The control tool against the real daemon: the same binary started with a
// daemon command talks to a running daemon over the command channel. Also
// the failures without an answer (no daemon, a port where no daemon speaks,
// an answer that is not from a daemon), the refusal of other local users,
// and sessions that misbehave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/plx_test_client.h"
#include "platform/session_socket.h"
#include "platform/sockets.h"
#include "protocol/client_id.h"
#include "support/process_runner.h"
#include "support/server_fixture.h"

namespace {

using namespace std::chrono_literals;
using plx::test::RunProcess;
using plx::test::TProcessResult;
using plxtest::TagValue;
using plxtest::TConnectFields;
using plxtest::TPlxTestClient;
using plxtest::TServerProcess;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TConnectFields User(const std::string& aName, const std::string& aNetwork) {
    TConnectFields f;
    f.EA = aName + "@example.org";
    f.ON = aName;
    f.NT = aNetwork;
    return f;
}

// A client that logged in and is visible in its network.
struct TMember {
    std::unique_ptr<TPlxTestClient> Client;
    std::string Id;
    std::string Access; // the AL value of the handshake answer
};

TMember LogIn(const TServerProcess& aServer, const std::string& aName,
              const std::string& aNetwork = "Test") {
    TMember m;
    m.Client = std::make_unique<TPlxTestClient>(aServer.ClientPort());
    std::string version;
    std::string answer;
    EXPECT_TRUE(m.Client->Login(User(aName, aNetwork), version, answer)) << aServer.Log();
    m.Id = TagValue(answer, "ID").value_or("");
    m.Access = TagValue(answer, "AL").value_or("");
    EXPECT_TRUE(m.Client->SendLine("RX0"));
    EXPECT_TRUE(m.Client->WaitFor(0x03, 10s)) << aServer.Log();
    return m;
}

// A connection to a loopback port; -1 when it fails.
int ConnectTo(int aPort) {
    plx::TSocketHandle sock = plx::sockets::kNoSocket;
    if (plx::sockets::ConnectTcp("127.0.0.1", std::to_string(aPort), sock) != 0)
        return -1;
    return sock;
}

class CommandChannel : public ::testing::Test {
protected:
    void SetUp() override {
        f_CommandPort = plxtest::FreeLoopbackPort();
        f_Server.Set("Command", "CommandEnabled", "1");
        f_Server.Set("Command", "CommandPort", std::to_string(f_CommandPort));
        f_Server.Set("Command", "CommandLogLevel", "6");
    }
    void TearDown() override {
        if (f_Server.Pid() > 0) {
            EXPECT_EQ(f_Server.Stop(SIGINT), 0) << f_Server.Log();
        }
    }

    // The control tool run as the user "nobody", after the configuration was
    // made readable for it.
    TProcessResult ToolAsNobody(std::vector<std::string> aArgs) {
        EXPECT_EQ(chmod(f_Server.Dir().c_str(), 0755), 0);
        EXPECT_EQ(chmod(f_Server.IniPath().c_str(), 0644), 0);
        std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups",
                                      PLX_SERVER_BINARY};
        args.insert(args.end(), aArgs.begin(), aArgs.end());
        args.push_back(f_Server.IniPath());
        plx::test::TProcessOptions options;
        options.Deadline = 30s;
        return RunProcess("/usr/bin/setpriv", args, options);
    }

    // The tool run as nobody is answered with the daemon's process ID.
    void ExpectNobodyIsServed() {
        const TProcessResult other = ToolAsNobody({"dpid"});
        EXPECT_EQ(other.ExitCode, 0) << other.Err << f_Server.Log();
        EXPECT_EQ(other.Out, std::to_string(f_Server.Pid()) + "\n");
    }

    // The tool run as nobody is told it is not served, and the daemon logs
    // why.
    void ExpectNobodyIsRefused() {
        const TProcessResult other = ToolAsNobody({"dpid"});
        EXPECT_EQ(other.ExitCode, 18) << other.Out << other.Err;
        EXPECT_THAT(other.Err, StartsWith("ERROR: dpid: Operation denied. The daemon does not "
                                          "serve this user: see CommandAllowedUsers"));
        EXPECT_TRUE(f_Server.WaitForLog("refused: peer uid 65534 is not allowed", 10s))
            << f_Server.Log();
    }

    // A configuration for the tool alone, naming another command port.
    std::string ToolIni(int aPort) {
        const std::string ini = f_Server.Dir() + "/tool.ini";
        std::ofstream(ini) << "[Server]\r\nServerOwnerEMail=owner@example.org\r\n"
                              "[Command]\r\nCommandEnabled=1\r\nCommandPort="
                           << aPort << "\r\n";
        return ini;
    }

    // The control tool with a daemon command, its parameters and the
    // configuration of the running daemon.
    TProcessResult Tool(std::vector<std::string> aArgs, const std::string& aIni = {}) {
        aArgs.push_back(aIni.empty() ? f_Server.IniPath() : aIni);
        plx::test::TProcessOptions options;
        options.Deadline = 30s;
        return RunProcess(PLX_SERVER_BINARY, aArgs, options);
    }

    TServerProcess f_Server;
    int f_CommandPort = 0;
};

TEST_F(CommandChannel, ListPrintsTheNetworksAndTheirMembersWithTheirFields) {
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    TMember alpha = LogIn(f_Server, "alpha");
    ASSERT_EQ(alpha.Id.size(), 24u);

    const TProcessResult full = Tool({"-f", "list"});
    EXPECT_EQ(full.ExitCode, 0) << full.Err << f_Server.Log();
    const std::string fields = "alpha;Town;PC Only;;Land;alpha@example.org;127.0.0.1:";
    EXPECT_THAT(full.Out, StartsWith("Test:\n    " + fields)) << full.Out;
    EXPECT_THAT(full.Out, HasSubstr(";" + alpha.Id + ";;")) << full.Out;
    EXPECT_THAT(full.Out, Not(HasSubstr("Net01"))) << full.Out; // empty networks are left out

    const TProcessResult flat = Tool({"-l", "-t", "list"});
    EXPECT_EQ(flat.ExitCode, 0) << flat.Err;
    EXPECT_EQ(flat.Out, "Test;alpha;Town;PC Only;;Land\n");

    const TProcessResult net = Tool({"-d", "listnet", "Test"});
    EXPECT_EQ(net.ExitCode, 0) << net.Err;
    EXPECT_EQ(net.Out, "Test:\n    alpha;Town;PC Only;;Land;" + alpha.Id + "\n");

    const TProcessResult unknown = Tool({"listnet", "Nowhere"});
    EXPECT_EQ(unknown.ExitCode, 16);
    EXPECT_THAT(unknown.Err, StartsWith("ERROR: List of clients for the network: Wrong network"));
}

TEST_F(CommandChannel, ThreadsUptimeAndProcessId) {
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    TMember alpha = LogIn(f_Server, "alpha");
    const TProcessResult threads = Tool({"threads"});
    EXPECT_EQ(threads.ExitCode, 0) << threads.Err;
    // The client and the tool's own session share the first worker.
    EXPECT_EQ(threads.Out, "Working thread #0: 2 connection(s)\n");
    const TProcessResult pid = Tool({"dpid"});
    EXPECT_EQ(pid.ExitCode, 0) << pid.Err;
    EXPECT_EQ(pid.Out, std::to_string(f_Server.Pid()) + "\n");
    const TProcessResult uptime = Tool({"uptime"});
    EXPECT_EQ(uptime.ExitCode, 0) << uptime.Err;
    EXPECT_THAT(uptime.Out, StartsWith("Server uptime: "));
    EXPECT_THAT(uptime.Out, HasSubstr(" seconds\n"));
}

TEST_F(CommandChannel, DisconnectRemovesALoggedInClient) {
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    TMember alpha = LogIn(f_Server, "alpha");
    TMember beta = LogIn(f_Server, "beta");
    const TProcessResult r = Tool({"disconnectclient", "Test", alpha.Id});
    EXPECT_EQ(r.ExitCode, 0) << r.Err << f_Server.Log();
    EXPECT_TRUE(alpha.Client->WaitClosed(10s));
    EXPECT_TRUE(f_Server.WaitForLog("DISCONNECT_BY_SERVER_OWNER", 10s)) << f_Server.Log();

    const TProcessResult again = Tool({"disconnectclient", "Test", alpha.Id});
    EXPECT_EQ(again.ExitCode, 16);
    EXPECT_EQ(again.Err, "ERROR: disconnect client: No client online\n");

    // A whole network: beta goes, gamma in the other network stays.
    TMember gamma = LogIn(f_Server, "gamma", "Net01");
    const TProcessResult net = Tool({"disconnectnet", "Test"});
    EXPECT_EQ(net.ExitCode, 0) << net.Err;
    EXPECT_TRUE(beta.Client->WaitClosed(10s));
    const TProcessResult listed = Tool({"-l", "list"});
    EXPECT_EQ(listed.Out, "Net01;gamma;Town;PC Only;;Land\n");

    const TProcessResult all = Tool({"disconnectall"});
    EXPECT_EQ(all.ExitCode, 0) << all.Err;
    EXPECT_TRUE(gamma.Client->WaitClosed(10s));
}

TEST_F(CommandChannel, DstopStopsTheDaemonWithItsLogLine) {
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    const TProcessResult r = Tool({"dstop"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "");
    EXPECT_TRUE(f_Server.WaitForLog("Aborted: Stop command", 20s)) << f_Server.Log();
    EXPECT_EQ(f_Server.Stop(0), 0) << f_Server.Log();
}

TEST_F(CommandChannel, OrdersTheDaemonCannotCarryOutAnswerNotSupported) {
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    TMember alpha = LogIn(f_Server, "alpha");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"memoryreport"}, "ERROR: Memory report: Not supported\n"},
    };
    for (const auto& [args, err] : cases) {
        const TProcessResult r = Tool(args);
        EXPECT_EQ(r.ExitCode, 20) << args[0] << r.Err;
        EXPECT_EQ(r.Err, err) << args[0];
    }
    const TProcessResult manager = Tool({"disconnectmanidx", "1"});
    EXPECT_EQ(manager.ExitCode, 19);
    EXPECT_EQ(manager.Err, "ERROR: disconnect manager by index: Not connected\n");
    // The client was not disturbed by any of it.
    const TProcessResult list = Tool({"-l", "list"});
    EXPECT_EQ(list.Out, "Test;alpha;Town;PC Only;;Land\n");
}

// The tool's flat listing until it equals aExpected or the deadline passes.
bool ListBecomes(const std::function<TProcessResult()>& aList, const std::string& aExpected,
                 std::chrono::milliseconds aDeadline) {
    const auto until = std::chrono::steady_clock::now() + aDeadline;
    while (std::chrono::steady_clock::now() < until) {
        if (aList().Out == aExpected)
            return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

TEST_F(CommandChannel, MovesAClientForGoodAndForAWhile) {
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    TMember alpha = LogIn(f_Server, "alpha");
    const auto list = [&] { return Tool({"-l", "list"}); };
    const TProcessResult moved = Tool({"move", alpha.Id, "Test", "Net01"});
    EXPECT_EQ(moved.ExitCode, 0) << moved.Err << f_Server.Log();
    EXPECT_TRUE(ListBecomes(list, "Net01;alpha;Town;PC Only;;Land\n", 10s)) << list().Out;

    // Refusals: the client is no longer in Test; the parrot stays.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"move", alpha.Id, "Test", "Net01"}, "ERROR: move client: No client online\n"},
        {{"move", plx::MakeClientIdFromEMail("parrot@plxserver.invalid"), "Test", "Net01"},
         "ERROR: move client: Not supported\n"},
    };
    for (const auto& [args, err] : refused) {
        const TProcessResult r = Tool(args);
        EXPECT_NE(r.ExitCode, 0) << args[1];
        EXPECT_EQ(r.Err, err) << args[1];
    }

    // Two seconds in Test, then home to Net01 by itself.
    const TProcessResult temp = Tool({"movetemp", alpha.Id, "2", "Net01", "Test"});
    EXPECT_EQ(temp.ExitCode, 0) << temp.Err << f_Server.Log();
    EXPECT_TRUE(ListBecomes(list, "Test;alpha;Town;PC Only;;Land\n", 10s)) << list().Out;
    EXPECT_TRUE(ListBecomes(list, "Net01;alpha;Town;PC Only;;Land\n", 20s)) << list().Out;
    EXPECT_TRUE(f_Server.WaitForLog("MOVE_AUTO_BACK NetTo=`Net01`", 10s)) << f_Server.Log();
}

// True when the client asks for the floor and is granted it within the
// deadline; the floor is given back at once.
bool GetsTheFloor(TMember& aMember, std::chrono::milliseconds aDeadline) {
    aMember.Client->SendLine("TX0");
    if (!aMember.Client->WaitFor(0x01, aDeadline))
        return false;
    aMember.Client->SendLine("RX0");
    return true;
}

std::string ReadWhole(const std::string& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(CommandChannel, MuteAndBlockActOnLoggedInClientsAndFlushDataAnswersAfterTheFiles) {
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    TMember alpha = LogIn(f_Server, "alpha");
    TMember beta = LogIn(f_Server, "beta");

    const TProcessResult mute = Tool({"mute", "Test", alpha.Id});
    ASSERT_EQ(mute.ExitCode, 0) << mute.Err << f_Server.Log();
    EXPECT_FALSE(GetsTheFloor(alpha, 1500ms)) << "a muted client is not granted the floor";
    EXPECT_TRUE(GetsTheFloor(beta, 5s)) << "the others still talk";

    const TProcessResult block = Tool({"block", "Test", beta.Id});
    ASSERT_EQ(block.ExitCode, 0) << block.Err;
    EXPECT_TRUE(beta.Client->WaitClosed(10s)) << "a blocked client is disconnected";

    // Once flushdata has answered, every data file is on disk with the orders.
    const TProcessResult flush = Tool({"flushdata"});
    ASSERT_EQ(flush.ExitCode, 0) << flush.Err << f_Server.Log();
    for (const char* name : {"admins.dat", "mutes.dat", "blocks.dat", "modes.dat", "rights.dat",
                             "notices.dat", "owner.dat"}) {
        EXPECT_TRUE(std::filesystem::exists(f_Server.Dir() + "/" + name)) << name;
    }
    EXPECT_THAT(ReadWhole(f_Server.Dir() + "/mutes.dat"), HasSubstr("Test|" + alpha.Id + "|"));
    EXPECT_THAT(ReadWhole(f_Server.Dir() + "/blocks.dat"), HasSubstr("Test|" + beta.Id + "|"));

    const TProcessResult unmute = Tool({"unmute", "Test", alpha.Id});
    ASSERT_EQ(unmute.ExitCode, 0) << unmute.Err;
    EXPECT_TRUE(GetsTheFloor(alpha, 10s)) << "unmuted, it talks again";
    const TProcessResult reread = Tool({"drereadall"});
    EXPECT_EQ(reread.ExitCode, 0) << reread.Err;
}

TEST_F(CommandChannel, ModeOrdersAnswerWhenTheModeIsSetAndTheQueriesReportIt) {
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    struct TCase {
        const char* Order;
        const char* Query;
        const char* Expected;
    };
    const TCase cases[] = {
        {"connenable", "connstatus", "1\n"},
        {"talkenable", "talkstatus", "1\n"},
        {"conndisable", "connstatus", "0\n"},
        {"talkdisable", "talkstatus", "0\n"},
    };
    for (const TCase& c : cases) {
        const TProcessResult order = Tool({c.Order, "Test"});
        EXPECT_EQ(order.ExitCode, 0) << c.Order << ": " << order.Err << f_Server.Log();
        EXPECT_EQ(order.Err, "") << c.Order;
        const TProcessResult query = Tool({c.Query, "Test"});
        EXPECT_EQ(query.ExitCode, 0) << c.Query << ": " << query.Err;
        EXPECT_EQ(query.Out, c.Expected) << "after " << c.Order;
    }
    // The last orders are on disk once the flush has answered.
    ASSERT_EQ(Tool({"connenable", "Test"}).ExitCode, 0);
    const TProcessResult flush = Tool({"flushdata"});
    ASSERT_EQ(flush.ExitCode, 0) << flush.Err;
    EXPECT_THAT(ReadWhole(f_Server.Dir() + "/modes.dat"), HasSubstr("Test|"));
}

// The server's data files on a file system of their own, 256 KiB small,
// unmounted when the test ends.
struct TSmallDataDir {
    explicit TSmallDataDir(TServerProcess& aServer) : Dir(aServer.Dir() + "/data") {
        std::filesystem::create_directory(Dir);
        Mounted = mount("tmpfs", Dir.c_str(), "tmpfs", 0, "size=256k") == 0;
        aServer.Set("System", "DataDir", Dir);
        aServer.Set("System", "TempDir", Dir);
    }
    ~TSmallDataDir() {
        if (Mounted)
            umount2(Dir.c_str(), MNT_DETACH);
    }
    TSmallDataDir(const TSmallDataDir&) = delete;
    TSmallDataDir& operator=(const TSmallDataDir&) = delete;

    std::string Dir;
    bool Mounted = false;
};

// Fills the file system of aDir with a file of its own until it is full.
void FillUp(const std::string& aDir) {
    std::ofstream filler(aDir + "/filler", std::ios::binary);
    const std::string block(4096, '\0');
    for (int i = 0; i < 1024 && filler.write(block.data(), block.size()); ++i) {
        filler.flush();
    }
}

TEST_F(CommandChannel, AFlushThatCouldNotSaveSaysSoAndTheNextOneSavesEverything) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small file system";
    const TSmallDataDir small(f_Server);
    const std::string& data = small.Dir;
    ASSERT_TRUE(small.Mounted);
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    TMember alpha = LogIn(f_Server, "alpha");
    ASSERT_EQ(Tool({"flushdata"}).ExitCode, 0) << f_Server.Log();

    FillUp(data);
    const TProcessResult mute = Tool({"mute", "Test", alpha.Id});
    ASSERT_EQ(mute.ExitCode, 0) << mute.Err;
    const TProcessResult failed = Tool({"flushdata"});
    EXPECT_EQ(failed.ExitCode, 16) << failed.Err << f_Server.Log();
    EXPECT_THAT(failed.Err, StartsWith("ERROR: flush data: Operation error"));
    EXPECT_TRUE(f_Server.WaitForLog("WARNING: Flush data: not saved (the failed saves above say "
                                    "why): " +
                                        data + "/",
                                    10s))
        << f_Server.Log();
    EXPECT_THAT(ReadWhole(data + "/mutes.dat"), Not(HasSubstr(alpha.Id)));

    std::filesystem::remove(data + "/filler");
    const TProcessResult saved = Tool({"flushdata"});
    EXPECT_EQ(saved.ExitCode, 0) << saved.Err << f_Server.Log();
    EXPECT_THAT(ReadWhole(data + "/mutes.dat"), HasSubstr("Test|" + alpha.Id + "|"));
    EXPECT_EQ(f_Server.Stop(SIGINT), 0) << f_Server.Log();
}

// Changes made while the disk is full reach the files once there is room:
// at once when another save works, and at the latest at a clean stop.
TEST_F(CommandChannel, ChangesMadeWhileTheDiskWasFullAreSavedOnceThereIsRoom) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small file system";
    const TSmallDataDir small(f_Server);
    const std::string& data = small.Dir;
    ASSERT_TRUE(small.Mounted);
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    ASSERT_EQ(Tool({"flushdata"}).ExitCode, 0) << f_Server.Log();
    const std::string muted[] = {plx::MakeClientIdFromEMail("one@example.org"),
                                 plx::MakeClientIdFromEMail("two@example.org"),
                                 plx::MakeClientIdFromEMail("three@example.org")};

    FillUp(data);
    ASSERT_EQ(Tool({"mute", "Test", muted[0]}).ExitCode, 0);
    ASSERT_TRUE(f_Server.WaitForLog("ERROR: Saving list of muted clients: ", 10s))
        << f_Server.Log();
    std::filesystem::remove(data + "/filler");
    // Another list's save works: the mutes follow at once.
    ASSERT_EQ(Tool({"adminadd", "Test", muted[2]}).ExitCode, 0);
    // (The first flush saved them once.)
    EXPECT_TRUE(f_Server.WaitForLog("Mutes are saved: ", 10s, 2)) << f_Server.Log();
    EXPECT_THAT(ReadWhole(data + "/mutes.dat"), HasSubstr(muted[0]));

    FillUp(data);
    for (int i = 1; i < 3; ++i)
        ASSERT_EQ(Tool({"mute", "Test", muted[i]}).ExitCode, 0);
    ASSERT_TRUE(f_Server.WaitForLog("ERROR: Saving list of muted clients: ", 10s, 2))
        << f_Server.Log();
    std::filesystem::remove(data + "/filler");
    // Nothing else changes: the clean stop writes them.
    EXPECT_EQ(f_Server.Stop(SIGINT), 0) << f_Server.Log();
    const std::string mutes = ReadWhole(data + "/mutes.dat");
    for (const std::string& id : muted)
        EXPECT_THAT(mutes, HasSubstr("Test|" + id + "|")) << f_Server.Log();
}

// A list reread from its file is the list: the lines of an earlier save of
// it that failed are never written over the file afterwards.
TEST_F(CommandChannel, AFailedSaveIsForgottenWhenItsListIsReread) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small file system";
    const TSmallDataDir small(f_Server);
    const std::string& data = small.Dir;
    ASSERT_TRUE(small.Mounted);
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    ASSERT_EQ(Tool({"flushdata"}).ExitCode, 0) << f_Server.Log();
    const std::string stale = plx::MakeClientIdFromEMail("stale@example.org");

    FillUp(data);
    ASSERT_EQ(Tool({"mute", "Test", stale}).ExitCode, 0);
    ASSERT_TRUE(f_Server.WaitForLog("ERROR: Saving list of muted clients: ", 10s))
        << f_Server.Log();
    std::filesystem::remove(data + "/filler");
    // The operator rereads the file as it is on disk, without that mute.
    ASSERT_EQ(Tool({"drereadmutes"}).ExitCode, 0) << f_Server.Log();
    // Another save works; the stale mutes must not follow it.
    ASSERT_EQ(Tool({"adminadd", "Test", stale}).ExitCode, 0);
    ASSERT_TRUE(f_Server.WaitForLog("Admins are saved: ", 10s, 2)) << f_Server.Log();
    EXPECT_EQ(f_Server.Stop(SIGINT), 0) << f_Server.Log();
    EXPECT_THAT(ReadWhole(data + "/mutes.dat"), Not(HasSubstr(stale)));
}

// A permanent mute of aId in the network Test, as the mutes file holds it.
std::string MuteLine(const std::string& aId) {
    return "Test|" + aId + "||||||2|u1700000000||||||1||\r\n";
}

// The next mute list (version 0) the member receives that names aId and has
// aCount entries; false when none came before the deadline.
bool GetsMuteListWith(TMember& aMember, const std::string& aCount, const std::string& aId) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        const auto m = aMember.Client->WaitFor(0x09, left);
        if (m && !m->Lines.empty() && m->Lines.front() == aCount &&
            m->Bytes.find("<ID>" + aId + "</ID>") != std::string::npos)
            return true;
    }
    return false;
}

// One list reread from its default file and from another file, shown to an
// administrator online and enforced on the talk floor; then rereads that
// fail (a missing file, a directory, a default file that was removed)
// answer the error, and the list stays as it was.
TEST_F(CommandChannel, RereadingTheMutesFromItsFileOrAnotherActsOnLoggedInClients) {
    const std::string boss = plx::MakeClientIdFromEMail("boss@example.org");
    std::ofstream(f_Server.Dir() + "/admins.dat", std::ios::binary)
        << "Test|" + boss + "|||||2|u1700000000||||\r\n";
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    TMember admin = LogIn(f_Server, "boss");
    ASSERT_EQ(admin.Access, "ADMIN") << f_Server.Log();
    TMember alpha = LogIn(f_Server, "alpha");
    TMember beta = LogIn(f_Server, "beta");
    ASSERT_TRUE(GetsTheFloor(alpha, 5s));

    // The default file changed on disk: reread it.
    const std::string mutes = f_Server.Dir() + "/mutes.dat";
    std::ofstream(mutes, std::ios::binary) << MuteLine(alpha.Id);
    const TProcessResult dreread = Tool({"drereadmutes"});
    ASSERT_EQ(dreread.ExitCode, 0) << dreread.Err << f_Server.Log();
    EXPECT_EQ(dreread.Out, "");
    EXPECT_EQ(dreread.Err, "");
    ASSERT_TRUE(GetsMuteListWith(admin, "1", alpha.Id)) << f_Server.Log();
    EXPECT_FALSE(GetsTheFloor(alpha, 1500ms)) << "muted by the reread file";
    EXPECT_TRUE(GetsTheFloor(beta, 5s)) << "the others still talk";

    // Another file replaces the list: alpha is free, beta is muted.
    const std::string other = f_Server.Dir() + "/other mutes.dat";
    std::ofstream(other, std::ios::binary) << MuteLine(beta.Id);
    const TProcessResult freread = Tool({"frereadmutes", other});
    ASSERT_EQ(freread.ExitCode, 0) << freread.Err << f_Server.Log();
    ASSERT_TRUE(GetsMuteListWith(admin, "1", beta.Id)) << f_Server.Log();
    EXPECT_TRUE(GetsTheFloor(alpha, 10s)) << "the other file does not mute alpha";
    EXPECT_FALSE(GetsTheFloor(beta, 1500ms)) << "the other file mutes beta";
    EXPECT_TRUE(f_Server.WaitForLog("Reread mutes from: " + other, 10s)) << f_Server.Log();

    // Rereads that cannot read their file answer the error.
    const char* kSeeLog = ". The daemon's log names what failed.\n";
    const std::string missing = f_Server.Dir() + "/missing.dat";
    const TProcessResult gone = Tool({"frereadmutes", missing});
    EXPECT_EQ(gone.ExitCode, 16) << gone.Out;
    EXPECT_EQ(gone.Err, "ERROR: Reread list of muted clients: \"" + missing +
                            "\": Operation error" + kSeeLog);
    EXPECT_TRUE(f_Server.WaitForLog("ERROR: Reread list of mutes: EPLXFileError: file not "
                                    "found: \"" +
                                        missing + "\"",
                                    10s))
        << f_Server.Log();
    const TProcessResult directory = Tool({"frereadmutes", f_Server.Dir()});
    EXPECT_EQ(directory.ExitCode, 16) << directory.Out;
    EXPECT_EQ(directory.Err, "ERROR: Reread list of muted clients: \"" + f_Server.Dir() +
                                 "\": Operation error" + kSeeLog);
    ASSERT_TRUE(std::filesystem::remove(mutes));
    const TProcessResult noDefault = Tool({"drereadmutes"});
    EXPECT_EQ(noDefault.ExitCode, 16) << noDefault.Out;
    EXPECT_EQ(noDefault.Err,
              std::string("ERROR: Reread default list of muted clients: Operation error") +
                  kSeeLog);

    // The list is the one the other file gave: beta stays muted, alpha
    // talks, and a flush writes exactly that list to the default file.
    EXPECT_FALSE(GetsTheFloor(beta, 1500ms)) << "the failed rereads left beta muted";
    EXPECT_TRUE(GetsTheFloor(alpha, 10s));
    const TProcessResult flush = Tool({"flushdata"});
    ASSERT_EQ(flush.ExitCode, 0) << flush.Err << f_Server.Log();
    const std::string saved = ReadWhole(mutes);
    EXPECT_THAT(saved, HasSubstr("Test|" + beta.Id + "|")) << saved;
    EXPECT_THAT(saved, Not(HasSubstr(alpha.Id))) << saved;
}

// A reread from another file changes the list but does not rewrite the
// default file; a reread of the default file that drops a duplicate does.
TEST_F(CommandChannel, OnlyALossyRereadOfTheDefaultFileRewritesIt) {
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    TMember alpha = LogIn(f_Server, "alpha");
    const std::string mutes = f_Server.Dir() + "/mutes.dat";
    const std::string other = f_Server.Dir() + "/other.dat";
    // The other file holds a duplicate: the reread is lossy, yet the
    // default file is not the one it read.
    std::ofstream(other, std::ios::binary) << MuteLine(alpha.Id) << MuteLine(alpha.Id);
    const TProcessResult freread = Tool({"frereadmutes", other});
    ASSERT_EQ(freread.ExitCode, 0) << freread.Err << f_Server.Log();
    EXPECT_FALSE(GetsTheFloor(alpha, 1500ms)) << "muted by the other file";
    EXPECT_EQ(f_Server.Log().find("Mutes are saved: "), std::string::npos) << f_Server.Log();
    EXPECT_FALSE(std::filesystem::exists(mutes)) << ReadWhole(mutes);

    std::ofstream(mutes, std::ios::binary) << MuteLine(alpha.Id) << MuteLine(alpha.Id);
    const TProcessResult dreread = Tool({"drereadmutes"});
    ASSERT_EQ(dreread.ExitCode, 0) << dreread.Err << f_Server.Log();
    ASSERT_TRUE(f_Server.WaitForLog("Mutes are saved: " + mutes, 10s)) << f_Server.Log();
    EXPECT_EQ(TServerProcess::CountOf(ReadWhole(mutes), "Test|" + alpha.Id + "|"), 1)
        << ReadWhole(mutes);
}

// An administrators reread: a member the file now names must log in again
// and comes back as administrator.
TEST_F(CommandChannel, RereadingTheAdministratorsMakesANamedMemberLogInAgainAsOne) {
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    TMember alpha = LogIn(f_Server, "alpha");
    EXPECT_EQ(alpha.Access, "OK");
    std::ofstream(f_Server.Dir() + "/admins.dat", std::ios::binary)
        << "Test|" + alpha.Id + "|||||2|u1700000000||||\r\n";
    const TProcessResult r = Tool({"drereadadmins"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err << f_Server.Log();
    EXPECT_TRUE(alpha.Client->WaitClosed(10s)) << f_Server.Log();
    // The new login is refused as a duplicate until the old session is gone.
    std::string access;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (access != "ADMIN" && std::chrono::steady_clock::now() < until) {
        TPlxTestClient again(f_Server.ClientPort());
        std::string version;
        std::string answer;
        again.Login(User("alpha", "Test"), version, answer);
        access = TagValue(answer, "AL").value_or("");
        if (access != "ADMIN")
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(access, "ADMIN") << f_Server.Log();
}

TEST_F(CommandChannel, LogTextAndLogLevel) {
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    const TProcessResult text = Tool({"logtext", "  maintenance at noon  "});
    EXPECT_EQ(text.ExitCode, 0) << text.Err;
    EXPECT_TRUE(f_Server.WaitForLog(": maintenance at noon\n", 10s)) << f_Server.Log();
    const TProcessResult level = Tool({"setloglevel", "0"});
    EXPECT_EQ(level.ExitCode, 0) << level.Err;
}

TEST_F(CommandChannel, NoDaemonGivesTheSocketErrorAndWhatToCheck) {
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    EXPECT_EQ(f_Server.Stop(SIGINT), 0);
    const TProcessResult r = Tool({"uptime"});
    EXPECT_EQ(r.ExitCode, 16);
    EXPECT_THAT(r.Err, StartsWith("ERROR: uptime: Socket error 111: Connection refused. Is the "
                                  "daemon running with CommandEnabled=yes and CommandPort=" +
                                  std::to_string(f_CommandPort)));
}

TEST_F(CommandChannel, APortWhereNoDaemonSpeaksGivesNoAnswer) {
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    // The tool pointed at the client port: the voice protocol closes the
    // connection after the first bytes that are not its greeting.
    const std::string ini = ToolIni(f_Server.ClientPort());
    const TProcessResult r = Tool({"dpid"}, ini);
    EXPECT_EQ(r.ExitCode, 16);
    EXPECT_THAT(r.Err, StartsWith("ERROR: dpid: No answer. The daemon closed the connection"));
}

TEST_F(CommandChannel, AMalformedAnswerIsUnknown) {
    // A stand-in that answers every line with a greeting of another protocol.
    plx::TSocketHandle raw = plx::sockets::kNoSocket;
    ASSERT_EQ(plx::sockets::CreateTcp(plx::sfam_IPv4, raw), 0);
    plx::TTcpSocket listen(raw);
    ASSERT_EQ(plx::sockets::SetReuseAddr(raw, true), 0);
    ASSERT_EQ(plx::sockets::Bind(raw, "127.0.0.1", std::to_string(f_CommandPort)), 0);
    ASSERT_EQ(plx::sockets::Listen(raw, 4), 0);
    std::thread fake([&listen] {
        plx::sockets::TSockPollEntry entry{listen.Handle(), plx::sockets::spoll_In, 0};
        int ready = 0;
        if (plx::sockets::Poll(&entry, 1, 20000, ready) != 0 || ready == 0)
            return;
        plx::TSocketHandle conn = plx::sockets::kNoSocket;
        if (plx::sockets::Accept(listen.Handle(), conn) != 0)
            return;
        plx::TTcpSocket owned(conn);
        plx::sockets::SetNonBlocking(conn, false);
        plx::plxSessionRecvFor(conn, 8, 10000);
        plx::plxSessionSendAll(conn, "220 smtp.example ESMTP\r\n");
        plx::plxSessionWaitPeerClosed(conn, 10000);
    });
    // Only a configuration is needed: no daemon is started.
    const std::string ini = ToolIni(f_CommandPort);
    const TProcessResult r = Tool({"dstop"}, ini);
    fake.join();
    EXPECT_EQ(r.ExitCode, 16);
    EXPECT_THAT(r.Err, StartsWith("ERROR: stop: Unknown answer. The answer is not from this "
                                  "daemon: is another program listening on CommandPort=" +
                                  std::to_string(f_CommandPort)));
}

// Another local user's listener on the command port (bound while no daemon
// listened there): the tool sends it nothing and says whose port it is.
TEST_F(CommandChannel, TheToolSendsNothingToAListenerOfAnotherUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The impostor, as "nobody": it reports how many bytes it received.
        close(pipes[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(f_CommandPort));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(fd, 4) != 0)
            _exit(3);
        char ready = 'R';
        if (write(pipes[1], &ready, 1) != 1)
            _exit(4);
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 20000) != 1)
            _exit(5);
        const int conn = accept(fd, nullptr, nullptr);
        int received = 0;
        char buf[256];
        pollfd data{conn, POLLIN, 0};
        while (poll(&data, 1, 2000) == 1) {
            const ssize_t n = recv(conn, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            received += static_cast<int>(n);
        }
        if (write(pipes[1], &received, sizeof received) != sizeof received)
            _exit(6);
        _exit(0);
    }
    close(pipes[1]);
    pollfd ready{pipes[0], POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 20000), 1);
    char flag = 0;
    ASSERT_EQ(read(pipes[0], &flag, 1), 1);

    const TProcessResult r = Tool({"uptime"}, ToolIni(f_CommandPort));
    EXPECT_EQ(r.ExitCode, 16);
    EXPECT_EQ(r.Err, "ERROR: uptime: the command port " + std::to_string(f_CommandPort) +
                         " is held by user ID 65534, which is not the daemon's user: nothing was "
                         "sent\n");
    int received = -1;
    EXPECT_EQ(read(pipes[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
    EXPECT_EQ(received, 0);
    close(pipes[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(CommandChannel, AnotherUserIsRefusedWhileTheDaemonsOwnUserIsServed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tool as another user";
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    ExpectNobodyIsRefused();

    const TProcessResult own = Tool({"dpid"});
    EXPECT_EQ(own.ExitCode, 0) << own.Err;
    EXPECT_EQ(own.Out, std::to_string(f_Server.Pid()) + "\n");
}

TEST_F(CommandChannel, AConfiguredUserIsServed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tool as another user";
    f_Server.Set("Command", "CommandAllowedUsers", "nobody");
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    ExpectNobodyIsServed();
}

// The name of the primary group of the user "nobody"; empty when there is
// no such user here.
std::string NobodysGroup() {
    const passwd* pw = getpwnam("nobody");
    if (pw == nullptr || pw->pw_uid != 65534)
        return {};
    const group* gr = getgrgid(pw->pw_gid);
    return gr != nullptr ? gr->gr_name : std::to_string(pw->pw_gid);
}

TEST_F(CommandChannel, AMemberOfAConfiguredGroupIsServed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tool as another user";
    const std::string group = NobodysGroup();
    if (group.empty())
        GTEST_SKIP() << "no user nobody with uid 65534";
    // The tool runs without supplementary groups: membership is what the
    // user database says of the peer's user.
    f_Server.Set("Command", "CommandAllowedGroups", "no-such-group-here, " + group);
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    EXPECT_TRUE(f_Server.WaitForLog(
        "WARNING: Command: unknown group in CommandAllowedGroups: no-such-group-here", 10s))
        << f_Server.Log();
    ExpectNobodyIsServed();
    EXPECT_EQ(f_Server.Log().find("refused: peer uid"), std::string::npos) << f_Server.Log();
}

TEST_F(CommandChannel, AGroupTheUserIsNotInLetsItNotIn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tool as another user";
    const std::string group = NobodysGroup();
    if (group.empty() || group == "root")
        GTEST_SKIP() << "no user nobody with uid 65534 outside the root group";
    f_Server.Set("Command", "CommandAllowedGroups", "root");
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    ExpectNobodyIsRefused();
}

TEST_F(CommandChannel, MisbehavingSessionsEndAndDoNotDisturbTheDaemon) {
    // The client stays quiet while the sessions time out.
    f_Server.Set("Server", "ClientActivityTimeout", "30");
    // Room in the listen queue for the burst of connections: a connection the
    // queue drops is retried by the kernel only a second later.
    f_Server.Set("Server", "MaxWaitConnections", "100");
    ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    TMember alpha = LogIn(f_Server, "alpha");
    const std::string listAll = "00C:00\r\n";
    std::vector<plx::TTcpSocket> silent;
    std::vector<plx::TTcpSocket> rejected;
    // Many connections at once: silent ones, half lines, garbage, and list
    // requests whose connection closes before the deferred answer.
    for (int round = 0; round < 20; ++round) {
        silent.emplace_back(ConnectTo(f_CommandPort));
        plx::TTcpSocket half(ConnectTo(f_CommandPort));
        plx::plxSessionSendAll(half.Handle(), "00X:0");
        silent.push_back(std::move(half));
        plx::TTcpSocket garbage(ConnectTo(f_CommandPort));
        plx::plxSessionSendAll(garbage.Handle(), "GET / HTTP/1.0\r\n");
        rejected.push_back(std::move(garbage));
        plx::TTcpSocket gone(ConnectTo(f_CommandPort));
        plx::plxSessionSendAll(gone.Handle(), listAll);
        gone.Close();
    }
    for (auto& s : rejected)
        EXPECT_TRUE(plx::plxSessionWaitPeerClosed(s.Handle(), 20000));
    // A session whose peer sends nothing ends after its time-out.
    for (auto& s : silent)
        EXPECT_TRUE(plx::plxSessionWaitPeerClosed(s.Handle(), 20000));
    // Each ended session is logged once its disposal ran.
    EXPECT_TRUE(f_Server.WaitForLog("DISCONNECT_TIMEOUT", 20s, 40)) << f_Server.Log();
    EXPECT_TRUE(f_Server.WaitForLog("DISCONNECT_INVALID_CONTROL_COMMAND", 20s, 20))
        << f_Server.Log();

    const TProcessResult list = Tool({"-l", "list"});
    EXPECT_EQ(list.ExitCode, 0) << list.Err;
    EXPECT_EQ(list.Out, "Test;alpha;Town;PC Only;;Land\n");
    ASSERT_TRUE(alpha.Client->SendLine("RX0"));
    EXPECT_FALSE(alpha.Client->WaitClosed(200ms));
}

} // namespace
