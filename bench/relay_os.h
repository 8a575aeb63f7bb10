// The few system calls of the relay benchmark that the platform layer does
// not offer: an epoll set, the monotonic clock in nanoseconds, a forked
// helper process tied to the benchmark's life, and small file chores.
//
// Plain wrappers without shared state; a TRelayEpoll belongs to the thread
// that created it. Benchmark tooling only: the daemon never uses them.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace plx::bench {

// Monotonic clock (CLOCK_MONOTONIC) in nanoseconds; comparable between the
// processes of one machine.
std::int64_t RelayNowNs();
// RelayNowNs units.
inline constexpr std::int64_t kMs = 1000000;
inline constexpr std::int64_t kSec = 1000 * kMs;

// Readiness bits of TRelayEpoll.
enum : std::uint32_t {
    rev_In = 0x1,
    rev_Out = 0x2,
    rev_Error = 0x4, // error or hang-up
};

struct TRelayEvent {
    std::uint64_t Tag = 0; // the value given to Add()
    std::uint32_t Events = 0;
};

// A level-triggered epoll set.
class TRelayEpoll {
public:
    TRelayEpoll();
    ~TRelayEpoll();
    TRelayEpoll(const TRelayEpoll&) = delete;
    TRelayEpoll& operator=(const TRelayEpoll&) = delete;

    bool IsOpen() const { return f_Fd >= 0; }
    // aEvents is a mix of rev_In and rev_Out. Results are 0 or errno.
    int Add(int aFd, std::uint32_t aEvents, std::uint64_t aTag);
    int Modify(int aFd, std::uint32_t aEvents, std::uint64_t aTag);
    int Remove(int aFd);
    // Waits at most aTimeoutMs (0: poll); returns the number of events put
    // into aOut (0 on time-out or interruption).
    int Wait(TRelayEvent* aOut, int aMax, int aTimeoutMs);

private:
    int f_Fd = -1;
};

// Starts this program again as a helper process with aArgs (without the
// program name), keeping descriptor aKeepFd open across the exec (-1 for
// none). The helper gets PR_SET_PDEATHSIG (SIGKILL), so it never outlives
// the benchmark; being a fresh image, its memory figures are its own. -1
// when fork failed.
pid_t RelaySpawnSelf(const std::vector<std::string>& aArgs, int aKeepFd);

// Kills a helper with SIGKILL and reaps it.
void RelayKillHelper(pid_t aPid);

// "<system> <release> <machine>" of the running kernel.
std::string RelayKernelDescription();

// The first three fields of /proc/loadavg ("0.52 0.40 0.31"); empty when
// unreadable. Printed with the table, since other work on the machine moves
// the latencies.
std::string RelayLoadAverage();

// --pin: the CPUs of the calling thread. RelayPinToFirstCpu keeps it on the
// first CPU it may use, RelayPinToOtherCpus on all the others; a process
// forked meanwhile inherits the set, and so do the threads it starts. False
// with a message when fewer than two CPUs are available or the call fails.
bool RelayPinToFirstCpu(std::string& aError);
bool RelayPinToOtherCpus(std::string& aError);
// "cpu 0" / "cpus 1-3" of the two sets, for the table.
std::string RelayPinDescription();

// A fresh directory under the system's temporary directory; empty on failure.
std::string RelayMakeTempDir();
void RelayRemoveTree(const std::string& aPath);
bool RelayWriteFile(const std::string& aPath, const std::string& aText);

} // namespace plx::bench
