// The end-to-end server process fixture.
#include "support/server_fixture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace plxtest {

namespace {

std::string ReadFile(const std::string& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using Clock = std::chrono::steady_clock;

} // namespace

std::vector<std::string> SplitLines(const std::string& aText) {
    std::vector<std::string> out;
    std::istringstream in(aText);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

namespace {

// Whether a TCP socket can bind aPort on 127.0.0.1 now.
bool LoopbackPortBindable(int aPort) {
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
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    int high = 0;
    if (in >> low >> high && low > 2048) {
        return low;
    }
    return 32768;
}

} // namespace

// Ports are taken below the system's ephemeral range: a port the kernel
// chose with bind(0) and that was closed again is handed out next as the
// local port of some outgoing connection (tests make hundreds of them), so
// the daemon started a moment later could find it taken. Below the range
// only another test's listener can take it; each process starts at its own
// offset and walks on, so parallel tests rarely try the same port.
int FreeLoopbackPort() {
    static std::mutex lock;
    static int next = 0;
    const int end = EphemeralPortsStart();
    const int start = std::max(1024, end - 16384);
    const int span = end - start;
    std::lock_guard<std::mutex> guard(lock);
    if (next == 0) {
        next = start +
               static_cast<int>((static_cast<unsigned>(getpid()) * 7919u +
                                 static_cast<unsigned>(Clock::now().time_since_epoch().count())) %
                                static_cast<unsigned>(span));
    }
    for (int tries = 0; tries < span; ++tries) {
        const int port = next;
        next = next + 1 < end ? next + 1 : start;
        if (LoopbackPortBindable(port)) {
            return port;
        }
    }
    return 0;
}

TPortHolder::TPortHolder() {
    f_Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (f_Fd >= 0 && bind(f_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        listen(f_Fd, 1) == 0 && getsockname(f_Fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        f_Port = ntohs(a.sin_port);
}

TPortHolder::~TPortHolder() {
    if (f_Fd >= 0)
        close(f_Fd);
}

std::string ReadUntilClosed(int aSocket, std::chrono::milliseconds aDeadline, bool* aClosed) {
    std::string out;
    const auto end = Clock::now() + aDeadline;
    if (aClosed != nullptr) {
        *aClosed = false;
    }
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            return out;
        }
        pollfd p{aSocket, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char buf[4096];
        const ssize_t n = recv(aSocket, buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (aClosed != nullptr) {
            *aClosed = true;
        }
        return out;
    }
}

TServerProcess::TServerProcess() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "plxe2e-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) {
        f_Dir = tmpl;
    }
    f_IniPath = f_Dir + "/server.ini";
    f_ConsolePath = f_Dir + "/console.out";
    f_ClientPort = FreeLoopbackPort();
    Set("Server", "ServerOwnerEMail", "owner@example.org");
    Set("Server", "ListenServerPorts", std::to_string(f_ClientPort));
    Set("Server", "ListenAddress", "127.0.0.1");
    Set("Server", "IPVersion", "4");
    Set("System", "LogClientLevel", "6");
    Set("System", "LogFile", f_Dir + "/plxserver.log");
    Set("System", "DataDir", f_Dir);
    Set("System", "TempDir", f_Dir);
    Set("System", "NetworksFileName", f_Dir + "/networks.cfg");
    Set("System", "SystemCharsetName", "UTF-8");
    Set("Command", "CommandEnabled", "0");
}

TServerProcess::~TServerProcess() {
    if (f_Pid > 0) {
        Stop(SIGKILL, std::chrono::seconds(10));
    }
    if (!f_Dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(f_Dir, ec);
    }
}

void TServerProcess::Set(const std::string& aSection, const std::string& aKey,
                         const std::string& aValue) {
    f_Keys[aSection][aKey] = aValue;
}

void TServerProcess::SetEnv(const std::string& aName, const std::string& aValue) {
    f_Env[aName] = aValue;
}

void TServerProcess::WriteConfig() {
    // The configuration names a networks file, which must exist: a test that
    // wrote none gets an empty one, which serves the built-in networks.
    if (!std::filesystem::exists(f_Dir + "/networks.cfg")) {
        std::ofstream(f_Dir + "/networks.cfg", std::ios::binary);
    }
    std::ofstream out(f_IniPath, std::ios::binary | std::ios::trunc);
    for (const auto& [section, keys] : f_Keys) {
        out << "[" << section << "]\r\n";
        for (const auto& [key, value] : keys) {
            out << key << "=" << value << "\r\n";
        }
    }
}

bool TServerProcess::Start(const std::string& aMode, std::chrono::milliseconds aDeadline) {
    WriteConfig();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        // The server must not outlive the test that started it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127);
        }
        const int fd = open(f_ConsolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL); // as started from a shell
        for (const auto& [name, value] : f_Env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        execl(PLX_SERVER_BINARY, PLX_SERVER_BINARY, aMode.c_str(), f_IniPath.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    f_Pid = pid;
    const std::string line = "Start listening: Client: ";
    const auto end = Clock::now() + aDeadline;
    while (Clock::now() < end) {
        const std::string text = aMode == "run" ? LogFileText() : Log();
        if (text.find(line) != std::string::npos) {
            return true;
        }
        int status = 0;
        if (waitpid(f_Pid, &status, WNOHANG) == f_Pid) {
            f_Pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int TServerProcess::Stop(int aSignal, std::chrono::milliseconds aDeadline) {
    if (f_Pid <= 0) {
        return -1;
    }
    kill(f_Pid, aSignal);
    const auto end = Clock::now() + aDeadline;
    int status = 0;
    while (Clock::now() < end) {
        const pid_t r = waitpid(f_Pid, &status, WNOHANG);
        if (r == f_Pid) {
            f_Pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(f_Pid, SIGKILL);
    waitpid(f_Pid, &status, 0);
    f_Pid = -1;
    return -1;
}

std::string TServerProcess::Log() const {
    return ReadFile(f_ConsolePath);
}

std::string TServerProcess::LogFilePath() const {
    const auto system = f_Keys.find("System");
    return system->second.at("LogFile");
}

std::string TServerProcess::LogFileText() const {
    return ReadFile(LogFilePath());
}

int TServerProcess::CountOf(const std::string& aHaystack, const std::string& aNeedle) {
    int n = 0;
    for (size_t pos = aHaystack.find(aNeedle); pos != std::string::npos;
         pos = aHaystack.find(aNeedle, pos + aNeedle.size())) {
        ++n;
    }
    return n;
}

bool TServerProcess::WaitForLog(const std::string& aText, std::chrono::milliseconds aDeadline,
                                int aCount) const {
    const auto end = Clock::now() + aDeadline;
    do {
        if (CountOf(Log(), aText) >= aCount) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < end);
    return CountOf(Log(), aText) >= aCount;
}

int TServerProcess::Connect() const {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return -1;
    }
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(f_ClientPort));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

} // namespace plxtest
