// Runs the real plxserver binary for end-to-end tests: a temporary directory,
// a generated server.ini naming every file by absolute path, an ephemeral
// loopback port, the console log captured into a file (all of it the kit's
// TServerRunner), and loopback client sockets. Every wait has a deadline; the
// server is stopped (and killed if it does not stop) when the fixture ends,
// and it receives SIGTERM by itself if the test process dies.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "kit/server_runner.h"

namespace plxtest {

class TServerProcess {
public:
    TServerProcess();
    ~TServerProcess();
    TServerProcess(const TServerProcess&) = delete;
    TServerProcess& operator=(const TServerProcess&) = delete;

    // Sets a key of the generated configuration before Start().
    void Set(const std::string& aSection, const std::string& aKey, const std::string& aValue);

    // Sets a variable of the server's environment before Start().
    void SetEnv(const std::string& aName, const std::string& aValue);

    // Writes the configuration and starts "plxserver <mode> <ini>"; waits
    // until every client binding logged "Start listening: ". False (with the
    // log in Log()) when it did not within the deadline.
    bool Start(const std::string& aMode = "debug",
               std::chrono::milliseconds aDeadline = std::chrono::seconds(20));

    // Sends the signal and waits for the exit; returns the exit code, or -1
    // when it had to be killed or ended by a signal.
    int Stop(int aSignal, std::chrono::milliseconds aDeadline = std::chrono::seconds(20));

    // Console output so far (debug mode) and the log file (run mode).
    std::string Log() const;
    std::string LogFileText() const;
    // The configured LogFile (plxserver.log in Dir() unless set otherwise).
    std::string LogFilePath() const;
    // Waits until the console log holds aText `aCount` times.
    bool WaitForLog(const std::string& aText, std::chrono::milliseconds aDeadline,
                    int aCount = 1) const;
    static int CountOf(const std::string& aHaystack, const std::string& aNeedle);

    // A blocking loopback connection to the client port with 10 s send and
    // receive time-outs; -1 on failure.
    int Connect() const;

    const std::string& Dir() const { return f_Runner.Dir(); }
    const std::string& IniPath() const { return f_Runner.IniPath(); }
    int ClientPort() const { return f_Runner.Port(); }
    pid_t Pid() const { return f_Runner.Pid(); }

    // Writes the generated configuration (and an empty networks file when
    // the test wrote none); Start() does this itself.
    void WriteConfig();

private:
    plx::kit::TServerRunner f_Runner;
};

// A free TCP port on 127.0.0.1 at the moment of the call, below the range
// the system uses for the local ports of outgoing connections.
using plx::kit::FreeLoopbackPort;

// A loopback socket that listens on a port the system chose, so that the
// daemon finds that port taken; "0" when it could not be opened.
class TPortHolder {
public:
    TPortHolder();
    ~TPortHolder();
    TPortHolder(const TPortHolder&) = delete;
    TPortHolder& operator=(const TPortHolder&) = delete;
    std::string Port() const { return std::to_string(f_Port); }

private:
    int f_Fd = -1;
    int f_Port = 0;
};

// The lines of a text (a log, a program's output) without their line ends.
std::vector<std::string> SplitLines(const std::string& aText);

// Reads what arrives on the socket until it is closed or the deadline
// passes; returns the bytes.
std::string ReadUntilClosed(int aSocket, std::chrono::milliseconds aDeadline, bool* aClosed);

} // namespace plxtest
