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

using Clock = std::chrono::steady_clock;

} // namespace

// std::getline drops each '\n', so "a\n\nb\n" gives {"a", "", "b"}. A final line end adds no empty
// entry, and a '\r' stays in its line.
std::vector<std::string> SplitLines(const std::string& aText) {
    std::vector<std::string> out;
    std::istringstream in(aText);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// Port 0 in the zeroed address lets the system choose. Listening keeps the port taken, and
// getsockname reads which one it got. Any failed step leaves f_Port at 0.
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

// Each pass recomputes the time left and gives it to poll as its timeout, so the loop ends once
// aDeadline has passed. A poll time-out or error just loops back to that check.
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
        // EINTR and EAGAIN are retried. recv returning 0 (the peer closed) or any other error ends
        // the read and sets *aClosed.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (aClosed != nullptr) {
            *aClosed = true;
        }
        return out;
    }
}

TServerProcess::TServerProcess() : f_Runner(PLX_SERVER_BINARY) {}

TServerProcess::~TServerProcess() = default;

void TServerProcess::Set(const std::string& aSection, const std::string& aKey,
                         const std::string& aValue) {
    f_Runner.Set(aSection, aKey, aValue);
}

void TServerProcess::SetEnv(const std::string& aName, const std::string& aValue) {
    f_Runner.SetEnv(aName, aValue);
}

void TServerProcess::WriteConfig() {
    std::string error;
    (void)f_Runner.WriteConfig(error);
}

// The runner's error text is dropped; on false, the test finds the console output in Log().
bool TServerProcess::Start(const std::string& aMode, std::chrono::milliseconds aDeadline) {
    std::string error;
    return f_Runner.Start(aMode, aDeadline, error);
}

// code stays -1 unless the runner writes an exit code into it.
int TServerProcess::Stop(int aSignal, std::chrono::milliseconds aDeadline) {
    int code = -1;
    (void)f_Runner.Stop(aSignal, aDeadline, code);
    return code;
}

std::string TServerProcess::Log() const {
    return f_Runner.ConsoleText();
}

std::string TServerProcess::LogFilePath() const {
    return f_Runner.LogFilePath();
}

std::string TServerProcess::LogFileText() const {
    return f_Runner.LogFileText();
}

// Counts non-overlapping matches: the search resumes after each match, so "aaaa" holds "aa" twice.
int TServerProcess::CountOf(const std::string& aHaystack, const std::string& aNeedle) {
    int n = 0;
    for (size_t pos = aHaystack.find(aNeedle); pos != std::string::npos;
         pos = aHaystack.find(aNeedle, pos + aNeedle.size())) {
        ++n;
    }
    return n;
}

// The do-while checks at least once even for a zero deadline. The last check after the loop
// catches text logged during the final 10 ms sleep.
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

// The time-outs make a blocked send or recv fail after 10 s instead of hanging the test.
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
    a.sin_port = htons(static_cast<uint16_t>(f_Runner.Port()));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

} // namespace plxtest
