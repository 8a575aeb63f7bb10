// One plxserver daemon for a test or a benchmark, without any test framework:
// a fresh temporary directory, a generated server.ini naming every file by
// absolute path, a free port on 127.0.0.1, "plxserver <mode> <ini>" with its
// console captured into a file, a start that waits until the daemon listens
// and a stop with a deadline.
//
// The daemon gets PR_SET_PDEATHSIG, so it never outlives the process that
// started it; the object kills it (and removes the directory) when it goes
// away. Every wait has a deadline. Owned and used by one thread.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>

namespace plx::kit {

// How the daemon is started; the defaults suit the end-to-end tests.
struct TServerRunnerOptions {
    // Prefix of the temporary directory's name.
    std::string DirPrefix = "plxe2e";
    // The signal the daemon receives when the starting process dies.
    int DeathSignal = 15; // SIGTERM
    // LogClientLevel of the generated configuration.
    std::string LogClientLevel = "6";
    // SIGPIPE back to its default action in the daemon, as a shell starts it.
    bool DefaultSigpipe = true;
    // Whether a daemon that did not get to listen in time is killed at once
    // (otherwise it runs on until Stop() or the end of the object).
    bool KillOnStartTimeout = false;
};

// The options of the benchmarks: quiet client logging, killed with the
// benchmark, killed at once when it does not start.
TServerRunnerOptions BenchmarkServerOptions();

class TServerRunner {
public:
    TServerRunner(std::string aBinary, TServerRunnerOptions aOptions = {});
    ~TServerRunner();
    TServerRunner(const TServerRunner&) = delete;
    TServerRunner& operator=(const TServerRunner&) = delete;

    // Sets a key of the generated configuration before Start().
    void Set(const std::string& aSection, const std::string& aKey, const std::string& aValue);
    // Sets a variable of the daemon's environment before Start().
    void SetEnv(const std::string& aName, const std::string& aValue);

    // Writes the configuration (and an empty networks file when none was
    // written, which serves the built-in networks). False with rError when it
    // could not be written.
    bool WriteConfig(std::string& rError) const;

    // Writes the configuration, starts "plxserver <aMode> <ini>" and waits
    // until it logs "Start listening: Client: " (on the console, or in the
    // log file in "run" mode). False with a message (and the console text)
    // in rError when it ended or did not get there within the deadline.
    bool Start(const std::string& aMode, std::chrono::milliseconds aDeadline, std::string& rError);
    bool Start(std::chrono::milliseconds aDeadline, std::string& rError) {
        return Start("debug", aDeadline, rError);
    }

    // Sends aSignal and waits for the end. True when it ended by itself
    // within the deadline (rExitCode its exit code, -1 when a signal ended
    // it); otherwise it is killed, rExitCode is -1 and false is returned.
    bool Stop(int aSignal, std::chrono::milliseconds aDeadline, int& rExitCode);
    // The same with SIGINT.
    bool Stop(std::chrono::milliseconds aDeadline, int& rExitCode);

    // True while the daemon runs; once it has ended by itself, false with
    // how it ended in rError (it is reaped then).
    bool StillRunning(std::string& rError);

    bool Running() const { return f_Pid > 0; }
    pid_t Pid() const { return f_Pid; }
    int Port() const { return f_Port; }
    const std::string& Dir() const { return f_Dir; }
    const std::string& IniPath() const { return f_IniPath; }
    // The configured LogFile (plxserver.log in Dir() unless set otherwise).
    std::string LogFilePath() const;

    // Console output so far (debug mode) and the log file's text.
    std::string ConsoleText() const;
    std::string LogFileText() const;

private:
    void Kill();

    std::string f_Binary;
    TServerRunnerOptions f_Options;
    std::string f_Dir;
    std::string f_IniPath;
    std::string f_ConsolePath;
    int f_Port = 0;
    pid_t f_Pid = -1;
    std::map<std::string, std::map<std::string, std::string>> f_Keys;
    std::map<std::string, std::string> f_Env;
};

// A free TCP port on 127.0.0.1 at the moment of the call, below the range
// the system uses for the local ports of outgoing connections; 0 when none.
int FreeLoopbackPort();

// The whole content of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& aPath);

} // namespace plx::kit
