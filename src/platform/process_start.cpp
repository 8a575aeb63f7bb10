// Starting a helper program: a double fork, so that the started program is
// adopted by init and never left a zombie of this process, and a close-on-exec
// pipe that reports a failed exec back to the caller.
#include "platform/process_start.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plx {

bool plxStartProcess(const std::vector<std::string>& aArgs, std::string& rErrorText) {
    if (aArgs.empty() || aArgs[0].empty()) {
        rErrorText = "no program";
        return false;
    }
    std::vector<char*> argv;
    for (const auto& a : aArgs)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        rErrorText = std::strerror(errno);
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        rErrorText = std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (child == 0) {
        close(fds[0]);
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            execv(argv[0], argv.data());
            const int err = errno;
            (void)!write(fds[1], &err, sizeof err);
            _exit(127);
        }
        if (grandchild < 0) {
            const int err = errno;
            (void)!write(fds[1], &err, sizeof err);
        }
        _exit(0);
    }
    close(fds[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t got;
    while ((got = read(fds[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    close(fds[0]);
    if (got == static_cast<ssize_t>(sizeof err)) {
        rErrorText = std::strerror(err);
        return false;
    }
    return true;
}

} // namespace plx
