// Start, observation and stop of the daemon under benchmark.
#include "bench_server.h"

#include "platform/sockets.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace plx::bench {

namespace {

using Clock = std::chrono::steady_clock;

// A TCP port on 127.0.0.1 that was free at the moment of the call; 0 when
// none could be found.
int FreeLoopbackPort() {
    TSocketHandle s = sockets::kNoSocket;
    if (sockets::CreateTcp(sfam_IPv4, s) != 0) {
        return 0;
    }
    TSockAddress local;
    int port = 0;
    if (sockets::Bind(s, "127.0.0.1", "0") == 0 && sockets::LocalAddress(s, local) == 0) {
        port = local.Port;
    }
    sockets::Close(s);
    return port;
}

std::string MakeTempDir() {
    // mkdtemp replaces the six trailing X characters in place, which is why the template is a
    // mutable string and tmpl itself is returned; on failure the empty string means no directory,
    // which Start and the destructor both check.
    std::string tmpl = (std::filesystem::temp_directory_path() / "plxbench-XXXXXX").string();
    return mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

// Runs in the forked child: ties its life to the benchmark, sends its
// console to aConsole and becomes the daemon.
[[noreturn]] void ExecDaemon(pid_t aParent, const std::string& aBinary, const std::string& aConsole,
                             const std::string& aIni) {
    // The kernel sends SIGKILL to this child once its parent dies, so a crashed benchmark leaves
    // no daemon behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may already have died between fork and prctl, and then the death signal would
    // never come; comparing with the pid taken before fork catches this.
    if (getppid() != aParent) {
        _exit(127);
    }
    // O_CLOEXEC closes only the original descriptor at exec; the copies made by dup2 on 1 and 2
    // stay open. If open fails, the daemon writes to the benchmark's own console.
    const int fd = open(aConsole.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    // The signal mask survives fork and exec; clearing it lets the SIGINT from Stop reach the
    // daemon even if the benchmark had blocked signals.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // execl returns only on failure; _exit then ends the child without running the parent's exit
    // handlers or flushing its copied stdio buffers.
    execl(aBinary.c_str(), aBinary.c_str(), "debug", aIni.c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

// How a child ended, for messages; exit code 127 means it could not be
// executed at all.
std::string EndText(int aStatus) {
    if (WIFSIGNALED(aStatus)) {
        return "the server was ended by signal " + std::to_string(WTERMSIG(aStatus));
    }
    const int code = WEXITSTATUS(aStatus);
    return "the server ended with exit code " + std::to_string(code) +
           (code == 127 ? " (could not be executed)" : "");
}

} // namespace

TBenchServer::TBenchServer(std::string aBinary)
    : f_Binary(std::move(aBinary)), f_Dir(MakeTempDir()), f_Port(FreeLoopbackPort()) {
    // The console file lives in the temporary directory, so the destructor removes it together
    // with the rest.
    f_ConsolePath = f_Dir + "/console.out";
    // These defaults put every file the daemon writes into f_Dir and bind it to loopback on
    // f_Port; a later Set with the same section and key overwrites them.
    Set("Server", "ServerOwnerEMail", "owner@example.org");
    Set("Server", "ListenServerPorts", std::to_string(f_Port));
    Set("Server", "ListenAddress", "127.0.0.1");
    Set("Server", "IPVersion", "4");
    Set("System", "LogClientLevel", "0");
    Set("System", "LogFile", f_Dir + "/plxserver.log");
    Set("System", "DataDir", f_Dir);
    Set("System", "TempDir", f_Dir);
    Set("System", "NetworksFileName", f_Dir + "/networks.cfg");
    Set("System", "SystemCharsetName", "UTF-8");
    Set("Command", "CommandEnabled", "0");
}

// The daemon is killed and reaped before the directory goes, so it is no longer writing there; the
// error_code overload keeps the destructor from throwing.
TBenchServer::~TBenchServer() {
    Kill();
    if (!f_Dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(f_Dir, ec);
    }
}

void TBenchServer::Set(const std::string& aSection, const std::string& aKey,
                       const std::string& aValue) {
    f_Keys[aSection][aKey] = aValue;
}

bool TBenchServer::WriteConfig(std::string& aError) const {
    // The configuration names a networks file, which must exist: a bench that
    // wrote none gets an empty one, which serves the built-in networks.
    if (!std::filesystem::exists(f_Dir + "/networks.cfg")) {
        // The temporary stream creates an empty file and closes it at the end of the statement.
        std::ofstream(f_Dir + "/networks.cfg", std::ios::binary);
    }
    // Sections and keys come out sorted by name, as std::map keeps them, not in the order Set was
    // called.
    std::ofstream out(f_Dir + "/server.ini", std::ios::binary | std::ios::trunc);
    for (const auto& [section, keys] : f_Keys) {
        out << "[" << section << "]\r\n";
        for (const auto& [key, value] : keys) {
            out << key << "=" << value << "\r\n";
        }
    }
    // Buffered data is flushed first, so a failed write shows up in the stream state checked next.
    out.flush();
    if (!out) {
        aError = "cannot write " + f_Dir + "/server.ini";
        return false;
    }
    return true;
}

bool TBenchServer::Start(std::chrono::milliseconds aDeadline, std::string& aError) {
    if (f_Dir.empty() || f_Port == 0) {
        aError = "no temporary directory or no free loopback port";
        return false;
    }
    if (!WriteConfig(aError)) {
        return false;
    }
    // Taken before fork, so the child can compare it with its own parent pid.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        aError = "fork failed";
        return false;
    }
    if (pid == 0) {
        // ExecDaemon never returns, so only the parent goes on past this point.
        ExecDaemon(parent, f_Binary, f_ConsolePath, f_Dir + "/server.ini");
    }
    f_Pid = pid;
    // Every 10 ms the console is checked for the listening line first, then whether the child has
    // ended; a daemon that printed the line is taken as started even if it ends right after.
    const auto end = Clock::now() + aDeadline;
    while (Clock::now() < end) {
        if (ConsoleText().find("Start listening: Client: ") != std::string::npos) {
            return true;
        }
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child runs; once it is reaped, f_Pid becomes
        // -1, so Kill and Stop never signal a pid that may be reused.
        if (waitpid(f_Pid, &status, WNOHANG) == f_Pid) {
            f_Pid = -1;
            aError = EndText(status) + " during start-up";
            const std::string console = ConsoleText();
            aError += console.empty() ? std::string() : ":\n" + console;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    aError = "the server did not start listening in time:\n" + ConsoleText();
    Kill();
    return false;
}

bool TBenchServer::Stop(std::chrono::milliseconds aDeadline, int& aExitCode) {
    aExitCode = -1;
    if (f_Pid <= 0) {
        return false;
    }
    // SIGINT asks for an orderly end; if a signal ended it anyway, the result is true with
    // aExitCode -1.
    kill(f_Pid, SIGINT);
    const auto end = Clock::now() + aDeadline;
    while (Clock::now() < end) {
        int status = 0;
        if (waitpid(f_Pid, &status, WNOHANG) == f_Pid) {
            f_Pid = -1;
            aExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Kill();
    return false;
}

bool TBenchServer::StillRunning(std::string& aError) {
    if (f_Pid <= 0) {
        aError = "the server is not running";
        return false;
    }
    int status = 0;
    // Both 0 (still running) and -1 (error) count as running; only a reaped status ends it.
    if (waitpid(f_Pid, &status, WNOHANG) != f_Pid) {
        return true;
    }
    f_Pid = -1;
    aError = EndText(status);
    return false;
}

void TBenchServer::Kill() {
    if (f_Pid <= 0) {
        return;
    }
    // SIGKILL cannot be caught or ignored, so the blocking waitpid returns, and reaping leaves no
    // zombie.
    kill(f_Pid, SIGKILL);
    int status = 0;
    waitpid(f_Pid, &status, 0);
    f_Pid = -1;
}

std::string TBenchServer::ConsoleText() const {
    // The file is read again from the start on each call; when it cannot be opened or holds
    // nothing, the result is empty text, which Start treats as no output yet.
    std::ifstream in(f_ConsolePath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace plx::bench
