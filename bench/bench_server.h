// One plxserver daemon for a benchmark run: a fresh temporary directory, a
// generated server.ini naming every file by absolute path, a free loopback
// port, "plxserver debug <ini>" with its console captured into a file.
//
// The daemon gets PR_SET_PDEATHSIG (SIGKILL), so it never outlives the
// benchmark; the object kills it (and removes the directory) when it goes
// away. Every wait has a deadline. Owned and used by one thread.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>

namespace plx::bench {

class TBenchServer {
public:
    explicit TBenchServer(std::string aBinary);
    ~TBenchServer();
    TBenchServer(const TBenchServer&) = delete;
    TBenchServer& operator=(const TBenchServer&) = delete;

    // Sets a configuration key before Start().
    void Set(const std::string& aSection, const std::string& aKey, const std::string& aValue);

    // Writes the configuration, starts the daemon and waits until it logs
    // "Start listening: Client: ". False with a message (and the console
    // text) when it ended or did not get there within the deadline.
    bool Start(std::chrono::milliseconds aDeadline, std::string& aError);

    // Sends SIGINT and waits for the end. True when it ended by itself within
    // the deadline (aExitCode its exit code, -1 when a signal ended it);
    // otherwise it is killed and false is returned.
    bool Stop(std::chrono::milliseconds aDeadline, int& aExitCode);

    // True while the daemon runs; once it has ended by itself, false with
    // how it ended in aError (it is reaped then).
    bool StillRunning(std::string& aError);

    bool Running() const { return f_Pid > 0; }
    pid_t Pid() const { return f_Pid; }
    int Port() const { return f_Port; }
    std::string ConsoleText() const;

private:
    bool WriteConfig(std::string& aError) const;
    void Kill();

    std::string f_Binary;
    std::string f_Dir;
    std::string f_ConsolePath;
    int f_Port = 0;
    pid_t f_Pid = -1;
    std::map<std::string, std::map<std::string, std::string>> f_Keys;
};

} // namespace plx::bench
