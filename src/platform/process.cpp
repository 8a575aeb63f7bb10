// Process facts and child programs on POSIX. A program is started by a
// double fork, so that it is adopted by init and never left a zombie of this
// process (whether or not a signal thread reaps children), with a
// close-on-exec pipe that reports a failed exec back to the caller.
#include "platform/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plx {

std::int64_t plxProcessId() {
    return static_cast<std::int64_t>(getpid());
}

void plxReleaseFreeMemory() {
    (void)malloc_trim(0);
}

void plxLimitAllocatorArenas() {
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    (void)mallopt(M_ARENA_MAX, static_cast<int>(cpus < 2 ? 2 : cpus));
}

int plxUsableProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        return online < 1 ? 1 : static_cast<int>(online);
    }
    const int count = CPU_COUNT(&set);
    return count < 1 ? 1 : count;
}

int plxStartProcess(const std::vector<std::string>& aArgv) {
    if (aArgv.empty() || aArgv[0].empty())
        return ENOENT;
    std::vector<char*> argv;
    argv.reserve(aArgv.size() + 1);
    for (const std::string& arg : aArgv)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // The grandchild writes the exec's error code here; on success the exec
    // closes its end and the read below sees the end of the pipe.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    const pid_t child = ::fork();
    if (child < 0) {
        const int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return err;
    }
    if (child == 0) {
        // Only async-signal-safe calls from here: the caller may have threads.
        ::close(fds[0]);
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::execv(argv[0], argv.data());
            const int err = errno;
            (void)!::write(fds[1], &err, sizeof err);
            ::_exit(127);
        }
        if (grandchild < 0) {
            const int err = errno;
            (void)!::write(fds[1], &err, sizeof err);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // The intermediate child ends at once; the signal thread may reap it
    // first, and then this wait ends with ECHILD.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t got = 0;
    while ((got = ::read(fds[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    if (got == static_cast<ssize_t>(sizeof err))
        return err != 0 ? err : EIO;
    return 0;
}

std::string plxSystemErrorText(int aCode) {
    char buf[256] = {};
    return ::strerror_r(aCode, buf, sizeof(buf));
}

} // namespace plx
