// The console runner: the service extended by log delivery to the one log
// output (console in debug mode, log file in run mode) and by the orderly
// stop after a console control event.
//
// Thread contract: the runner's output operations (InfoMessage, InfoFlush,
// ReopenLogFile) run on the program's main thread only; the service thread
// merely signals that lines are waiting or that the log should be reopened.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "app/console_printer.h"
#include "platform/event.h"
#include "platform/log_output.h"
#include "service/service.h"

namespace plx {

class TPLXServiceRunner : public TPLXService {
public:
    TPLXServiceRunner(std::string aConfigFileName, const TPLXServiceConfig& aConfig);
    ~TPLXServiceRunner() override { JoinServiceThread(); }

    virtual void InfoMessage(std::string_view aInfo) = 0;
    virtual void InfoFlush() = 0;
    // True when the log is open again (or there is no log file to reopen);
    // the new file's first line names aReason.
    virtual bool ReopenLogFile(std::string_view aReason) = 0;

    // Any thread: a reload, what SIGHUP asks of a daemon run as a service:
    // the log file is reopened and the data lists are reread.
    void Reload();

    // Main thread: delivers waiting lines, at most 128 per call, with one
    // flush when any was written. Returns the number delivered.
    int DeliverFifo();
    // Main thread: after StartService, delivers log lines and serves reopen
    // requests until the service thread ends; then writes what is left and
    // the final "Aborted: " line.
    void RunUntilStopped();

private:
    // The data lists' part of a reload (any thread).
    void RereadDataListsOnReload();

    TPLXEvent f_Deliver;
    std::atomic<bool> f_ReopenRequested{false};
};

// The runner of the console program: writes to a TLogOutput through the
// console charset of the printer.
class TMyRunner final : public TPLXServiceRunner {
public:
    // aOutput and aConsole belong to the caller and outlive the runner.
    // aLogFileName is empty in debug mode.
    TMyRunner(std::string aConfigFileName, const TPLXServiceConfig& aConfig, TLogOutput& aOutput,
              TPLXConsolePrinter& aConsole, std::string aLogFileName);
    ~TMyRunner() override;

    void InfoMessage(std::string_view aInfo) override;
    // A log file that takes no more bytes (disk full, removed device) is
    // reported once on the error output (the journal of a service); the
    // next reopen tries again.
    void InfoFlush() override;
    // A log file that cannot be opened again (its directory removed, the
    // disk full) is reported on the error output and in the old file, which
    // stays the output; the next reopen request tries again.
    bool ReopenLogFile(std::string_view aReason) override;

private:
    void ReportLogFailure(std::string_view aText);

    TLogOutput& f_Output;
    TPLXConsolePrinter& f_Console;
    std::string f_LogFileName;
    bool f_WriteFailureReported = false;
};

// Writes one log line (date prefix, the text escaped by PLXLogEscape and
// converted to the console charset, the platform's line end) to aOutput; shared by the runner and
// the run path before the runner exists.
void WriteLogLine(TLogOutput& aOutput, TPLXConsolePrinter& aConsole, std::string_view aText);

} // namespace plx
