// Console control events and the administrator's signals on Linux.
//
// The daemon handles SIGINT ("CTRL-C"), SIGQUIT ("BREAK"), SIGHUP ("CLOSE")
// and SIGTERM ("SHUTDOWN") on a thread of its own rather than inside a signal
// handler: plxBlockControlSignals() blocks them in the calling thread (call it
// in main() before any other thread starts, so every thread inherits the
// mask), and TControlSignalThread takes them with sigwaitinfo and calls the
// handler on its own thread. A daemon run as a service reloads on SIGHUP
// instead of stopping (a service has no terminal to hang up). SIGUSR1 asks
// for the log file to be reopened (log rotation); SIGUSR2 is taken and has no
// effect. SIGPIPE is ignored (writes to a closed peer return an error
// instead), and SIGCHLD is taken here too so that any child process the
// daemon starts is reaped.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>
#include <thread>

namespace plx {

// Event codes handed to the handler, after the console events they stand for.
enum TControlEventCode : int {
    cec_CtrlC = 0,
    cec_Break = 1,
    cec_Close = 2,
    cec_Logoff = 5,
    cec_Shutdown = 6,
    // Not console events: the signals of a daemon run as a service.
    cec_Reload = 16,    // SIGHUP in service mode
    cec_ReopenLog = 17, // SIGUSR1
};

// The text an abort carries for an event code; empty for codes that do not
// stop the daemon.
std::string_view ControlEventText(int aCode);

// Blocks the control signals and SIGCHLD in the calling thread and then
// ignores SIGPIPE for the process (an ignored SIGPIPE shows that the mask is
// set).
void plxBlockControlSignals();

// Ignores SIGPIPE for the process (also for programs that do not handle the
// control events, such as the control tool).
void plxIgnoreSigPipe();

class TControlSignalThread {
public:
    using THandler = std::function<void(int aEventCode)>;

    TControlSignalThread() = default;
    ~TControlSignalThread() { Stop(); }
    TControlSignalThread(const TControlSignalThread&) = delete;
    TControlSignalThread& operator=(const TControlSignalThread&) = delete;

    // Starts the thread; aHandler runs on it for every control signal.
    // aHangUpReloads: SIGHUP gives cec_Reload instead of cec_Close.
    void Start(THandler aHandler, bool aHangUpReloads = false);
    // Ends the thread (it is woken at once) and joins it.
    void Stop();

private:
    void Execute();

    THandler f_Handler;
    bool f_HangUpReloads = false;
    std::atomic<bool> f_Stop{false};
    std::thread f_Thread;
};

} // namespace plx
