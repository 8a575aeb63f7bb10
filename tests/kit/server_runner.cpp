// Start, observation and stop of a plxserver daemon for tests and benchmarks.
#include "kit/server_runner.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace plx::kit {

namespace {

using Clock = std::chrono::steady_clock;

// Whether a TCP socket can bind aPort on 127.0.0.1 now.
bool LoopbackPortBindable(int aPort) {
    // The socket is closed right after the bind, so a bindable port can still be taken by someone
    // else before the daemon binds it.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(aPort));
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// The lowest port the system hands out as the local port of an outgoing
// connection.
int EphemeralPortsStart() {
    // The file holds the low and high ends of the range; only the low end is used.
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    int high = 0;
    // A missing file or a low end of 2048 or below falls back to 32768; this also keeps the port
    // range in FreeLoopbackPort non-empty.
    if (in >> low >> high && low > 2048) {
        return low;
    }
    return 32768;
}

std::string MakeTempDir(const std::string& aPrefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (aPrefix + "-XXXXXX")).string();
    // mkdtemp replaces the X characters in the buffer in place; failure gives an empty path, and
    // Start then refuses to run.
    return mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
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

// SIGKILL ends the daemon outright if the benchmark dies. DefaultSigpipe false leaves the child's
// inherited SIGPIPE handling as it is, and a start that times out kills the daemon.
TServerRunnerOptions BenchmarkServerOptions() {
    TServerRunnerOptions options;
    options.DirPrefix = "plxbench";
    options.DeathSignal = SIGKILL;
    options.LogClientLevel = "0";
    options.DefaultSigpipe = false;
    options.KillOnStartTimeout = true;
    return options;
}

// Ports are taken below the system's ephemeral range: a port the kernel
// chose with bind(0) and that was closed again is handed out next as the
// local port of some outgoing connection (tests make hundreds of them), so
// the daemon started a moment later could find it taken. Below the range
// only another test's listener can take it; each process starts at its own
// offset and walks on, so parallel tests rarely try the same port.
int FreeLoopbackPort() {
    // Shared by every runner in the process and guarded by the mutex, so two runners never start
    // from the same value.
    static std::mutex lock;
    static int next = 0;
    const int end = EphemeralPortsStart();
    // With the range starting at 32768, start is 16384 and span is 16384; the max keeps start at
    // 1024 or above.
    const int start = std::max(1024, end - 16384);
    const int span = end - start;
    std::lock_guard<std::mutex> guard(lock);
    if (next == 0) {
        // The start offset mixes the pid with the clock, so processes started together begin at
        // different points in the range.
        next = start +
               static_cast<int>((static_cast<unsigned>(getpid()) * 7919u +
                                 static_cast<unsigned>(Clock::now().time_since_epoch().count())) %
                                static_cast<unsigned>(span));
    }
    for (int tries = 0; tries < span; ++tries) {
        const int port = next;
        // The walk wraps from end - 1 back to start.
        next = next + 1 < end ? next + 1 : start;
        if (LoopbackPortBindable(port)) {
            return port;
        }
    }
    // No bindable port after a full circle gives 0, which Start rejects.
    return 0;
}

std::string ReadWholeFile(const std::string& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    std::stringstream text;
    // A file that cannot be opened yields an empty string rather than an error.
    text << in.rdbuf();
    return text.str();
}

TServerRunner::TServerRunner(std::string aBinary, TServerRunnerOptions aOptions)
    : f_Binary(std::move(aBinary)), f_Options(std::move(aOptions)),
      f_Dir(MakeTempDir(f_Options.DirPrefix)), f_Port(FreeLoopbackPort()) {
    f_IniPath = f_Dir + "/server.ini";
    f_ConsolePath = f_Dir + "/console.out";
    // These defaults are written through Set, so a test can change any of them by calling Set
    // again before Start.
    Set("Server", "ServerOwnerEMail", "owner@example.org");
    Set("Server", "ListenServerPorts", std::to_string(f_Port));
    Set("Server", "ListenAddress", "127.0.0.1");
    Set("Server", "IPVersion", "4");
    Set("System", "LogClientLevel", f_Options.LogClientLevel);
    // LogFilePath reads this key back, and Start watches this file in "run" mode.
    Set("System", "LogFile", f_Dir + "/plxserver.log");
    Set("System", "DataDir", f_Dir);
    Set("System", "TempDir", f_Dir);
    Set("System", "NetworksFileName", f_Dir + "/networks.cfg");
    Set("System", "SystemCharsetName", "UTF-8");
    Set("Command", "CommandEnabled", "0");
}

TServerRunner::~TServerRunner() {
    Kill();
    if (!f_Dir.empty()) {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(f_Dir, ec);
    }
}

void TServerRunner::Set(const std::string& aSection, const std::string& aKey,
                        const std::string& aValue) {
    f_Keys[aSection][aKey] = aValue;
}

void TServerRunner::SetEnv(const std::string& aName, const std::string& aValue) {
    f_Env[aName] = aValue;
}

bool TServerRunner::WriteConfig(std::string& rError) const {
    // An empty networks.cfg is created when absent, because the configuration names it.
    if (!std::filesystem::exists(f_Dir + "/networks.cfg")) {
        std::ofstream(f_Dir + "/networks.cfg", std::ios::binary);
    }
    std::ofstream out(f_IniPath, std::ios::binary | std::ios::trunc);
    for (const auto& [section, keys] : f_Keys) {
        // Sections and keys are written with CR LF line ends.
        out << "[" << section << "]\r\n";
        for (const auto& [key, value] : keys) {
            out << key << "=" << value << "\r\n";
        }
    }
    out.flush();
    // Checked after the flush, so this catches both a failed open and a failed write.
    if (!out) {
        rError = "cannot write " + f_IniPath;
        return false;
    }
    return true;
}

bool TServerRunner::Start(const std::string& aMode, std::chrono::milliseconds aDeadline,
                          std::string& rError) {
    // A failed temporary directory or port search in the constructor shows up here as an error.
    if (f_Dir.empty() || f_Port == 0) {
        rError = "no temporary directory or no free loopback port";
        return false;
    }
    if (!WriteConfig(rError)) {
        return false;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        rError = "fork failed";
        return false;
    }
    if (pid == 0) {
        // The daemon must not outlive the process that started it.
        prctl(PR_SET_PDEATHSIG, f_Options.DeathSignal);
        // If the parent died before prctl took effect, no death signal would come, so the child
        // exits at once instead.
        if (getppid() != parent) {
            _exit(127);
        }
        const int fd = open(f_ConsolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            // The O_CLOEXEC descriptor closes on exec, but these dup2 copies do not carry the
            // flag, so stdout and stderr stay on the console file.
            dup2(fd, 1);
            dup2(fd, 2);
        }
        sigset_t none;
        sigemptyset(&none);
        // The signal mask survives fork and exec, so it is cleared here to let the daemon receive
        // the SIGINT that Stop sends.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (f_Options.DefaultSigpipe) {
            signal(SIGPIPE, SIG_DFL);
        }
        for (const auto& [name, value] : f_Env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        // The daemon gets the mode first and the ini path second.
        execl(f_Binary.c_str(), f_Binary.c_str(), aMode.c_str(), f_IniPath.c_str(),
              static_cast<char*>(nullptr));
        // Reached only when exec failed; 127 is the code EndText reports as "could not be
        // executed".
        _exit(127);
    }
    f_Pid = pid;
    const std::string line = "Start listening: Client: ";
    const auto end = Clock::now() + aDeadline;
    while (Clock::now() < end) {
        // In "run" mode the listening line is looked for in the log file; in any other mode it is
        // looked for in the console output.
        const std::string text = aMode == "run" ? LogFileText() : ConsoleText();
        if (text.find(line) != std::string::npos) {
            return true;
        }
        int status = 0;
        // A daemon that ended during start-up is reaped here, and its console output is added to
        // the error.
        if (waitpid(f_Pid, &status, WNOHANG) == f_Pid) {
            f_Pid = -1;
            rError = EndText(status) + " during start-up";
            const std::string console = ConsoleText();
            rError += console.empty() ? std::string() : ":\n" + console;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    rError = "the server did not start listening in time:\n" + ConsoleText();
    // Without KillOnStartTimeout the daemon keeps running after the timeout; the destructor still
    // kills it.
    if (f_Options.KillOnStartTimeout) {
        Kill();
    }
    return false;
}

bool TServerRunner::Stop(int aSignal, std::chrono::milliseconds aDeadline, int& rExitCode) {
    rExitCode = -1;
    if (f_Pid <= 0) {
        return false;
    }
    kill(f_Pid, aSignal);
    const auto end = Clock::now() + aDeadline;
    while (Clock::now() < end) {
        int status = 0;
        if (waitpid(f_Pid, &status, WNOHANG) == f_Pid) {
            f_Pid = -1;
            // Only a normal exit gives an exit code; a daemon ended by a signal reports -1.
            rExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A daemon that outlives the deadline is killed and reaped, and the call still reports
    // failure.
    Kill();
    return false;
}

bool TServerRunner::Stop(std::chrono::milliseconds aDeadline, int& rExitCode) {
    return Stop(SIGINT, aDeadline, rExitCode);
}

bool TServerRunner::StillRunning(std::string& rError) {
    if (f_Pid <= 0) {
        rError = "the server is not running";
        return false;
    }
    int status = 0;
    // Any result other than the child's pid, including 0 for a child that is still running, counts
    // as running.
    if (waitpid(f_Pid, &status, WNOHANG) != f_Pid) {
        return true;
    }
    f_Pid = -1;
    rError = EndText(status);
    return false;
}

void TServerRunner::Kill() {
    if (f_Pid <= 0) {
        return;
    }
    kill(f_Pid, SIGKILL);
    int status = 0;
    // The blocking wait reaps the child, so no zombie is left behind.
    waitpid(f_Pid, &status, 0);
    f_Pid = -1;
}

std::string TServerRunner::LogFilePath() const {
    // at() throws if the key is absent; the constructor always sets it.
    return f_Keys.at("System").at("LogFile");
}

std::string TServerRunner::ConsoleText() const {
    return ReadWholeFile(f_ConsolePath);
}

std::string TServerRunner::LogFileText() const {
    return ReadWholeFile(LogFilePath());
}

} // namespace plx::kit
