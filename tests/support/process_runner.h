// Runs a program with arguments, captures its standard output, error output
// and exit code, and kills it when it outlives a deadline.
//
// Meant for tests that start the built server binary; nothing here waits
// without a deadline.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace plx::test {

struct TProcessResult {
    int ExitCode = -1;     // the exit code, or -1 when it did not exit normally
    int Signal = 0;        // the signal that ended it, 0 when none
    bool TimedOut = false; // killed on the deadline
    std::string Out;       // everything written to the standard output
    std::string Err;       // everything written to the error output
};

struct TProcessOptions {
    std::chrono::milliseconds Deadline{10000};
    std::string WorkDir; // empty: the caller's current directory
    std::string Input;   // written to the standard input, which is then closed
    // Variables set in the program's environment (name, value).
    std::vector<std::pair<std::string, std::string>> Env;
};

// Starts `program` (a path) with `args` (without the program name). Throws
// std::runtime_error when the process cannot be started at all; a program
// that cannot be executed ends with exit code 127.
TProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                          const TProcessOptions& options = {});

// Starts `program` in the background, its standard and error output
// appended to `logPath`. It receives `deathSignal` when the test process
// dies, so it never outlives the test. The process id, or -1 when fork
// failed (a program that cannot be executed ends at once with 127).
int SpawnBackground(const std::string& program, const std::vector<std::string>& args,
                    const std::string& logPath, int deathSignal);

// Sends SIGTERM, waits up to `grace` for the end, then kills; reaps it.
void StopBackground(int pid, std::chrono::milliseconds grace = std::chrono::seconds(2));

} // namespace plx::test
