// Starting tinyproxy and danted for the manager-link proxy tests.
#include "support/proxy_servers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/sockets.h"
#include "support/process_runner.h"
#include "support/server_fixture.h"

namespace plxtest {

namespace {

// True when this process may execute aPath. A missing file also gives false, which the start
// methods turn into an error naming the package.
bool Executable(const std::string& aPath) {
    return access(aPath.c_str(), X_OK) == 0;
}

// Readiness probe: a TCP connection to the loopback port that is closed again at once. Any connect
// failure gives false, including a refusal while the proxy is still starting.
bool CanConnect(int aPort) {
    plx::TSocketHandle fd = plx::sockets::kNoSocket;
    if (plx::sockets::ConnectTcp("127.0.0.1", std::to_string(aPort), fd) != 0)
        return false;
    plx::sockets::Close(fd);
    return true;
}

bool IsHttp(TProxyServer::TKind aKind) {
    return aKind == TProxyServer::TKind::Http || aKind == TProxyServer::TKind::HttpAuth;
}

// Where the package installs the program of aKind.
std::string InstalledProgram(TProxyServer::TKind aKind) {
    return IsHttp(aKind) ? "/usr/bin/tinyproxy" : "/usr/sbin/danted";
}

} // namespace

TProxyServer::TProxyServer(TKind aKind) : TProxyServer(aKind, InstalledProgram(aKind)) {}

// f_LogPath is set before either start, so Log() and the error texts that quote it have a path
// even when the start fails early.
TProxyServer::TProxyServer(TKind aKind, const std::string& aProgram) {
    f_LogPath = f_Dir.File("proxy.log");
    if (IsHttp(aKind))
        StartTinyproxy(aProgram, aKind == TKind::HttpAuth);
    else
        StartDanted(aProgram, aKind == TKind::SocksAuth);
}

// The account is deleted only when useradd succeeded for it, so a name that already existed is
// left alone.
TProxyServer::~TProxyServer() {
    plx::test::StopBackground(f_Pid);
    if (f_CreatedUser)
        plx::test::RunProcess("/usr/sbin/userdel", {f_User});
}

std::string TProxyServer::Log() const {
    std::ifstream in(f_LogPath, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void TProxyServer::StartTinyproxy(const std::string& aProgram, bool aAuth) {
    if (!Executable(aProgram)) {
        f_Error = aProgram + " is not installed (Debian package tinyproxy)";
        return;
    }
    f_Port = FreeLoopbackPort();
    std::string conf = "Port " + std::to_string(f_Port) +
                       "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nAllow 127.0.0.1\n"
                       "LogLevel Info\nUser nobody\nGroup nogroup\nBind " +
                       std::string(kOutgoingAddress) + "\n";
    // With credentials, tinyproxy demands Basic authentication with the fixed user and password
    // that User() and Password() report.
    if (aAuth) {
        f_User = "plxuser";
        f_Password = "plx-proxy-pw";
        conf += "BasicAuth " + f_User + " " + f_Password + "\n";
    }
    f_Dir.WriteFile("tinyproxy.conf", conf);
    if (Spawn(aProgram, {"-d", "-c", f_Dir.File("tinyproxy.conf")}))
        WaitListening();
}

void TProxyServer::StartDanted(const std::string& aProgram, bool aAuth) {
    if (!Executable(aProgram)) {
        f_Error = aProgram + " is not installed (Debian package dante-server)";
        return;
    }
    // Dante's username method checks system accounts, so this path creates one. useradd and
    // chpasswd need root, hence the euid check.
    if (aAuth) {
        if (geteuid() != 0) {
            f_Error = "the SOCKS5 user-name test creates a system user and must run as root";
            return;
        }
        // The process id in the name and password keeps test processes that run at once from
        // sharing one account.
        f_User = "plxpt" + std::to_string(getpid());
        f_Password = "Plx-Socks-" + std::to_string(getpid());
        const auto add = plx::test::RunProcess("/usr/sbin/useradd",
                                               {"-M", "-N", "-s", "/usr/sbin/nologin", f_User});
        // Recorded even if chpasswd later fails, so the destructor still removes the account.
        f_CreatedUser = add.ExitCode == 0;
        plx::test::TProcessOptions input;
        // chpasswd reads lines of the form user:password from its standard input.
        input.Input = f_User + ":" + f_Password + "\n";
        const auto pw = plx::test::RunProcess("/usr/sbin/chpasswd", {}, input);
        if (pw.ExitCode != 0) {
            f_Error = "cannot set the test user's password: " + pw.Err;
            return;
        }
    }
    f_Port = FreeLoopbackPort();
    // With username, clients must authenticate as the system user; with none, no credentials are
    // asked of clients from 127.0.0.1.
    const std::string method = aAuth ? "username" : "none";
    const std::string conf = "logoutput: stderr\n"
                             "internal: 127.0.0.1 port = " +
                             std::to_string(f_Port) +
                             "\nexternal: " + std::string(kOutgoingAddress) +
                             "\n"
                             "clientmethod: none\n"
                             "socksmethod: " +
                             method +
                             "\nuser.privileged: root\nuser.unprivileged: nobody\n"
                             "client pass { from: 127.0.0.1/32 to: 0.0.0.0/0 }\n"
                             "socks pass { from: 127.0.0.1/32 to: 0.0.0.0/0 command: connect }\n";
    f_Dir.WriteFile("danted.conf", conf);
    if (Spawn(aProgram,
              {"-f", f_Dir.File("danted.conf"), "-N", "1", "-p", f_Dir.File("danted.pid")}))
        WaitListening();
}

// Returns false with f_Error set when the child could not be started; the callers then skip
// WaitListening.
bool TProxyServer::Spawn(const std::string& aProgram, const std::vector<std::string>& aArgs) {
    // A fresh log for each start.
    std::remove(f_LogPath.c_str());
    f_Pid = plx::test::SpawnBackground(aProgram, aArgs, f_LogPath, SIGTERM);
    if (f_Pid < 0) {
        f_Error = "fork failed";
        return false;
    }
    return true;
}

// Polls every 20 ms for up to 15 s. A successful connect means the proxy is ready. A child that
// has already exited is reaped through WNOHANG, and its log becomes the error.
bool TProxyServer::WaitListening() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
        if (CanConnect(f_Port))
            return true;
        int status = 0;
        if (waitpid(f_Pid, &status, WNOHANG) == f_Pid) {
            // The child is reaped here, so f_Pid is reset and the destructor is not handed a pid
            // that no longer belongs to the proxy.
            f_Pid = -1;
            f_Error = "the proxy ended at start: " + Log();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    f_Error = "the proxy did not listen within 15 s: " + Log();
    return false;
}

} // namespace plxtest
