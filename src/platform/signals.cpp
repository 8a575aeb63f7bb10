// Control signals taken synchronously on a dedicated thread.
#include "platform/signals.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sys/wait.h>

namespace plx {

namespace {

sigset_t ControlSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    sigaddset(&set, SIGCHLD);
    return set;
}

int EventCodeOfSignal(int aSignal, bool aHangUpReloads) {
    switch (aSignal) {
    case SIGINT:
        return cec_CtrlC;
    case SIGQUIT:
        return cec_Break;
    case SIGHUP:
        return aHangUpReloads ? cec_Reload : cec_Close;
    case SIGUSR1:
        return cec_ReopenLog;
    case SIGTERM:
        return cec_Shutdown;
    default:
        return -1;
    }
}

void ReapChildren() {
    int status = 0;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
}

} // namespace

std::string_view ControlEventText(int aCode) {
    switch (aCode) {
    case cec_CtrlC:
        return "CTRL-C";
    case cec_Break:
        return "BREAK";
    case cec_Close:
        return "CLOSE";
    case cec_Logoff:
        return "LOGOFF";
    case cec_Shutdown:
        return "SHUTDOWN";
    default:
        return {};
    }
}

void plxIgnoreSigPipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

void plxBlockControlSignals() {
    sigset_t set = ControlSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    plxIgnoreSigPipe();
}

void TControlSignalThread::Start(THandler aHandler, bool aHangUpReloads) {
    f_Handler = std::move(aHandler);
    f_HangUpReloads = aHangUpReloads;
    f_Stop.store(false);
    f_Thread = std::thread([this] { Execute(); });
}

void TControlSignalThread::Stop() {
    f_Stop.store(true);
    if (f_Thread.joinable()) {
        // SIGUSR2 is in the waited set and stands for no event: it only ends
        // the wait, so the thread sees the stop. Sent to the thread itself,
        // it stays pending until taken if the thread is not waiting yet.
        pthread_kill(f_Thread.native_handle(), SIGUSR2);
        f_Thread.join();
    }
}

void TControlSignalThread::Execute() {
    sigset_t set = ControlSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // No time-out: an idle daemon's thread sleeps until a signal comes; Stop
    // sends one.
    while (!f_Stop.load()) {
        const int sig = sigwaitinfo(&set, nullptr);
        if (sig < 0) {
            continue; // EINTR
        }
        if (sig == SIGCHLD) {
            ReapChildren();
            continue;
        }
        const int code = EventCodeOfSignal(sig, f_HangUpReloads);
        if (code >= 0 && f_Handler) {
            f_Handler(code);
        }
    }
}

} // namespace plx
