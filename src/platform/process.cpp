// Process facts and child programs on POSIX.
#include "platform/process.h"

#include <malloc.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace plx {

std::int64_t plxProcessId() {
    return static_cast<std::int64_t>(getpid());
}

void plxReleaseFreeMemory() {
    (void)malloc_trim(0);
}

int plxStartProcess(const std::vector<std::string>& aArgv) {
    if (aArgv.empty() || aArgv[0].empty()) {
        return ENOENT;
    }
    std::vector<char*> argv;
    argv.reserve(aArgv.size() + 1);
    for (const std::string& arg : aArgv) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    return ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
}

std::string plxSystemErrorText(int aCode) {
    char buf[256] = {};
    return ::strerror_r(aCode, buf, sizeof(buf));
}

} // namespace plx
