// Figures of another process read from /proc (threads, resident memory, CPU
// time, the state of its TCP connections), the machine's description and the
// open-file limit of the benchmark itself.
//
// Plain functions without state; each reads the files anew, so they may be
// called from any thread. Benchmark tooling only: the daemon never uses them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>

namespace plx::bench {

// One reading of /proc/<pid>/status and /proc/<pid>/stat.
struct TProcFigures {
    int Threads = 0;             // "Threads:" of the status file
    std::int64_t VmRssBytes = 0; // "VmRSS:" of the status file, in bytes
    std::uint64_t CpuTicks = 0;  // user + system time of the stat file, in clock ticks
};

// False when the process is gone or a file could not be understood.
bool ReadProcFigures(pid_t aPid, TProcFigures& aOut);

// The CPU time of each thread of a process in nanoseconds, by thread ID: the
// first field of /proc/<pid>/task/<tid>/schedstat, the scheduler's own
// account of the time the thread ran. Clock ticks are too coarse for a relay
// that uses a few tenths of a second over a whole run. False when the
// process is gone or no thread could be read.
using TThreadCpuNs = std::map<pid_t, std::uint64_t>;
bool ReadThreadCpuNs(pid_t aPid, TThreadCpuNs& aOut);

// The CPU nanoseconds a process spent between two readings: the growth of
// every thread of the first reading plus the whole time of threads that
// started since. False when a thread of the first reading has ended, because
// its time went with it; the caller then falls back to clock ticks.
bool ThreadCpuNsBetween(const TThreadCpuNs& aBefore, const TThreadCpuNs& aAfter,
                        std::uint64_t& aOut);

// Entries of /proc/<pid>/fd: the process's open file descriptors (sockets,
// files, pipes, epoll and event descriptors alike); -1 when the directory
// cannot be read.
int CountOpenFiles(pid_t aPid);

// IPv4 TCP connections seen from the process's network namespace
// (/proc/<pid>/net/tcp) whose local port is aLocalPort.
struct TTcpCounts {
    int Established = 0; // in the established state
    int Drained = 0;     // of those, with nothing left in the receive queue
};

// False when the table cannot be read.
bool CountTcpConnections(pid_t aPid, int aLocalPort, TTcpCounts& aOut);

// Clock ticks per second of the CpuTicks figure.
double CpuTicksPerSecond();

// "nproc <n>, <model name>, <memory> MiB" from /proc/cpuinfo and /proc/meminfo.
std::string MachineDescription();

// Raises the soft limit of open files to at least aWanted (and the hard
// limit when the soft one cannot reach it and the process may raise it).
// Children started afterwards inherit it. False with a message when the
// limit stays below aWanted.
bool RaiseOpenFileLimit(std::uint64_t aWanted, std::string& aError);

} // namespace plx::bench
