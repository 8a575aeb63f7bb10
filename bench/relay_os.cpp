// Linux implementation of the relay benchmark's system wrappers.
#include "relay_os.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace plx::bench {

namespace {

// Maps only rev_In and rev_Out; epoll reports errors and hang-ups without being asked.
std::uint32_t ToEpoll(std::uint32_t aEvents) {
    std::uint32_t e = 0;
    if (aEvents & rev_In) {
        e |= EPOLLIN;
    }
    if (aEvents & rev_Out) {
        e |= EPOLLOUT;
    }
    return e;
}

int Control(int aEpoll, int aOp, int aFd, std::uint32_t aEvents, std::uint64_t aTag) {
    epoll_event ev{};
    ev.events = ToEpoll(aEvents);
    ev.data.u64 = aTag;
    return epoll_ctl(aEpoll, aOp, aFd, &ev) == 0 ? 0 : errno;
}

} // namespace

std::int64_t RelayNowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds scaled to nanoseconds plus the remainder, e.g. 2 s and 5 ns give 2000000005.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

TRelayEpoll::TRelayEpoll() : f_Fd(epoll_create1(EPOLL_CLOEXEC)) {}

TRelayEpoll::~TRelayEpoll() {
    if (f_Fd >= 0) {
        close(f_Fd);
    }
}

int TRelayEpoll::Add(int aFd, std::uint32_t aEvents, std::uint64_t aTag) {
    return Control(f_Fd, EPOLL_CTL_ADD, aFd, aEvents, aTag);
}

int TRelayEpoll::Modify(int aFd, std::uint32_t aEvents, std::uint64_t aTag) {
    return Control(f_Fd, EPOLL_CTL_MOD, aFd, aEvents, aTag);
}

int TRelayEpoll::Remove(int aFd) {
    epoll_event ev{};
    // A zeroed event is passed although EPOLL_CTL_DEL ignores it, since some older kernels reject
    // a null pointer.
    return epoll_ctl(f_Fd, EPOLL_CTL_DEL, aFd, &ev) == 0 ? 0 : errno;
}

int TRelayEpoll::Wait(TRelayEvent* aOut, int aMax, int aTimeoutMs) {
    constexpr int kBatch = 512;
    epoll_event evs[kBatch];
    // Caps the request at the local buffer of 512, whatever aMax is.
    const int n = epoll_wait(f_Fd, evs, aMax < kBatch ? aMax : kBatch, aTimeoutMs);
    // A negative result, such as an interrupted wait, is reported as 0 like a time-out.
    if (n <= 0) {
        return 0;
    }
    for (int i = 0; i < n; ++i) {
        aOut[i].Tag = evs[i].data.u64;
        // Both EPOLLERR and EPOLLHUP become rev_Error.
        aOut[i].Events = ((evs[i].events & EPOLLIN) ? rev_In : 0u) |
                         ((evs[i].events & EPOLLOUT) ? rev_Out : 0u) |
                         ((evs[i].events & (EPOLLERR | EPOLLHUP)) ? rev_Error : 0u);
    }
    return n;
}

pid_t RelaySpawnSelf(const std::vector<std::string>& aArgs, int aKeepFd) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    // The parent gets the child's pid, or -1 when fork failed.
    if (pid != 0) {
        return pid;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect; then no signal would come, so the child
    // checks and leaves.
    if (getppid() != parent) {
        _exit(127);
    }
    if (aKeepFd >= 0) {
        // Clears FD_CLOEXEC so that this descriptor survives execv.
        fcntl(aKeepFd, F_SETFD, 0);
    }
    std::vector<char*> argv;
    // Re-executes the running binary; a static writable array because argv wants char*, and it
    // also serves as argv[0].
    static char self[] = "/proc/self/exe";
    argv.push_back(self);
    for (const std::string& a : aArgs) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    execv(self, argv.data());
    // Reached only if execv failed; _exit skips the atexit handlers and stdio buffers copied from
    // the parent by fork.
    _exit(127);
}

void RelayKillHelper(pid_t aPid) {
    if (aPid <= 0) {
        return;
    }
    kill(aPid, SIGKILL);
    int status = 0;
    // Retries on EINTR so the child is reaped and leaves no zombie.
    while (waitpid(aPid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string RelayKernelDescription() {
    utsname u{};
    if (uname(&u) != 0) {
        return "unknown kernel";
    }
    return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

std::string RelayLoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    // All three fields must be read; a missing one yields the empty result.
    if (!(in >> one >> five >> fifteen)) {
        return {};
    }
    return one + " " + five + " " + fifteen;
}

namespace {

// The CPUs the benchmark may use, as it found them at its first pin: later
// pins narrow the thread's own set, so it is read only once.
const std::vector<int>& AllowedCpus() {
    // Lists the allowed CPUs in ascending order; if sched_getaffinity fails the list is empty and
    // PinTo reports zero.
    static const std::vector<int> cpus = [] {
        std::vector<int> out;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0) {
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (CPU_ISSET(cpu, &set)) {
                    out.push_back(cpu);
                }
            }
        }
        return out;
    }();
    return cpus;
}

bool PinTo(bool aFirst, std::string& aError) {
    const std::vector<int>& cpus = AllowedCpus();
    // At least two are needed so the load generator and the relay get disjoint sets.
    if (cpus.size() < 2) {
        aError =
            "--pin needs at least two CPUs, the benchmark may use " + std::to_string(cpus.size());
        return false;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    // With allowed CPUs 0,1,2,3, the first pin gives {0} and the other {1,2,3}.
    if (aFirst) {
        CPU_SET(cpus.front(), &set);
    } else {
        for (std::size_t i = 1; i < cpus.size(); ++i) {
            CPU_SET(cpus[i], &set);
        }
    }
    // Pid 0 applies the mask to the calling thread only.
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        aError = std::string("sched_setaffinity: ") + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

bool RelayPinToFirstCpu(std::string& aError) {
    return PinTo(true, aError);
}

bool RelayPinToOtherCpus(std::string& aError) {
    return PinTo(false, aError);
}

std::string RelayPinDescription() {
    const std::vector<int>& cpus = AllowedCpus();
    if (cpus.size() < 2) {
        return "not pinned";
    }
    std::string others;
    for (std::size_t i = 1; i < cpus.size(); ++i) {
        others += (i > 1 ? "," : "") + std::to_string(cpus[i]);
    }
    // Allowed CPUs 0,2,5 give "load generator on cpu 0, relay on cpus 2,5".
    return "load generator on cpu " + std::to_string(cpus.front()) + ", relay on cpu" +
           (cpus.size() > 2 ? "s " : " ") + others;
}

std::string RelayMakeTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "plxrelay-XXXXXX").string();
    // mkdtemp replaces XXXXXX in place, so tmpl then holds the created path.
    return mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

void RelayRemoveTree(const std::string& aPath) {
    std::error_code ec;
    // The error_code overload reports failure there instead of throwing, and it is ignored.
    std::filesystem::remove_all(aPath, ec);
}

bool RelayWriteFile(const std::string& aPath, const std::string& aText) {
    std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
    out << aText;
    out.flush();
    // False when opening, writing or flushing failed; the file is truncated first.
    return static_cast<bool>(out);
}

} // namespace plx::bench
