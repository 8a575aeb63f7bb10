// Child processes for tests: fork/exec with pipes, poll with a deadline.
#include "support/process_runner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plx::test {

namespace {

using TClock = std::chrono::steady_clock;

// A pipe whose ends are closed when it goes away.
struct TPipe {
    int fd[2] = {-1, -1};
    TPipe() {
        // O_CLOEXEC keeps the pipe ends out of the executed program. The copies dup2 makes on
        // descriptors 0 to 2 lack the flag, so they survive execv.
        if (::pipe2(fd, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    ~TPipe() {
        CloseEnd(0);
        CloseEnd(1);
    }
    void CloseEnd(int i) {
        if (fd[i] >= 0)
            ::close(fd[i]);
        fd[i] = -1;
    }
};

// In the child: wire the pipes, change directory and execute. Never returns.
[[noreturn]] void ExecChild(const std::string& program, const std::vector<std::string>& args,
                            const TProcessOptions& options, TPipe& in, TPipe& out, TPipe& err) {
    // Every setup failure exits with 127, the same as a failed execv, so the caller sees ExitCode
    // 127.
    if (::dup2(in.fd[0], 0) < 0 || ::dup2(out.fd[1], 1) < 0 || ::dup2(err.fd[1], 2) < 0)
        ::_exit(127);
    for (const auto& [name, value] : options.Env)
        ::setenv(name.c_str(), value.c_str(), 1);
    if (!options.WorkDir.empty() && ::chdir(options.WorkDir.c_str()) != 0)
        ::_exit(127);
    // argv[0] is the program path itself, then args, then the null terminator execv needs.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

// Moves what is readable on `fd` into `sink`; false at the end of the stream.
bool Drain(int fd, std::string& sink) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        sink.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // A return of zero means end of stream and gives false. EINTR and EAGAIN give true, which
    // keeps the descriptor open; any other error gives false.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

void SetNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void CollectExit(pid_t pid, TProcessResult& result) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // When the child was killed by a signal, ExitCode stays -1 and Signal holds that signal.
    if (WIFEXITED(status))
        result.ExitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.Signal = WTERMSIG(status);
}

} // namespace

TProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                          const TProcessOptions& options) {
    // A child that stops reading its input must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    TPipe in, out, err;
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0)
        ExecChild(program, args, options, in, out, err);

    // The parent closes the child's ends. Otherwise its own write ends of the output pipes would
    // keep them from ever reaching end of stream, and the loop would run until the deadline.
    in.CloseEnd(0);
    out.CloseEnd(1);
    err.CloseEnd(1);
    // Non-blocking ends let a large input or a read return partially instead of blocking past the
    // deadline.
    SetNonBlocking(in.fd[1]);
    SetNonBlocking(out.fd[0]);
    SetNonBlocking(err.fd[0]);

    TProcessResult result;
    std::size_t written = 0;
    // With no input, standard input closes at once so the child reads end of file.
    if (options.Input.empty())
        in.CloseEnd(1);
    const TClock::time_point deadline = TClock::now() + options.Deadline;
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
        if (left.count() <= 0) {
            result.TimedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // Closed ends hold -1, which poll ignores, so only live pipes are watched.
        pollfd fds[3] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}, {in.fd[1], POLLOUT, 0}};
        if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        if (fds[0].revents != 0 && !Drain(out.fd[0], result.Out))
            out.CloseEnd(0);
        if (fds[1].revents != 0 && !Drain(err.fd[0], result.Err))
            err.CloseEnd(0);
        if (fds[2].revents != 0) {
            const ssize_t n =
                ::write(in.fd[1], options.Input.data() + written, options.Input.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            // Any other write error, such as EPIPE once the child closed its input (SIGPIPE is
            // ignored), ends the input.
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                written = options.Input.size();
            if (written >= options.Input.size())
                in.CloseEnd(1);
        }
    }
    // Closes standard input in case the loop ended before all of it was written.
    in.CloseEnd(1);
    CollectExit(pid, result);
    return result;
}

int SpawnBackground(const std::string& program, const std::vector<std::string>& args,
                    const std::string& logPath, int deathSignal) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of all, which stay alive in the child until execv copies them.
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    // The parent gets the child's pid, or -1 when fork failed.
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, deathSignal);
    // If the parent died before prctl took effect, the child has a new parent. It exits instead of
    // running unwatched.
    if (getppid() != parent)
        _exit(1);
    // If the log cannot be opened, the child keeps the outputs it inherited.
    const int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    execv(argv[0], argv.data());
    _exit(127);
}

void StopBackground(int pid, std::chrono::milliseconds grace) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    const auto until = TClock::now() + grace;
    // Checks every 20 ms without blocking, using poll with no descriptors as a sleep. It stops
    // once waitpid reaps the child or fails.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (TClock::now() >= until) {
            // Once the grace period has passed, the child is killed and reaped with a blocking
            // wait.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        ::poll(nullptr, 0, 20);
    }
}

} // namespace plx::test
