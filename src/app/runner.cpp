// Console runner: log delivery on the main thread and the orderly stop.
#include "app/runner.h"

#include <cstring>
#include <stdexcept>

#include "foundation/log_text.h"
#include "platform/clock.h"

namespace plx {

namespace {
constexpr int kLinesPerDelivery = 128;
// Every log line, a reopen request and the end of the service thread wake
// the deliverer; the time-out is only a safety net. Once the service thread
// is ending, its last step follows within moments.
constexpr std::uint32_t kDeliveryPollMs = 5000;
constexpr std::uint32_t kEndingPollMs = 5;

} // namespace

void WriteLogLine(TLogOutput& aOutput, TPLXConsolePrinter& aConsole, std::string_view aText) {
    // The last guard: whatever a producer forgot to escape cannot split the
    // line or reach the terminal as a control sequence.
    aOutput.Write(plxLocalTimeStamp() + ": " + aConsole.EncodeLine(PLXLogEscape(aText)));
}

TPLXServiceRunner::TPLXServiceRunner(std::string aConfigFileName, const TPLXServiceConfig& aConfig)
    : TPLXService(std::move(aConfigFileName), aConfig) {
    SetLogHandlers([this] { f_Deliver.WakeUp(); },
                   [this] {
                       f_ReopenRequested.store(true);
                       f_Deliver.WakeUp();
                   });
}

void TPLXServiceRunner::Reload() {
    Fifo("Reload (SIGHUP): the log file is reopened and every data list reread");
    SignalReopenLogFile("SIGHUP");
    RereadDataListsOnReload();
}

// Every data list from its default file, as "drereadall" does.
void TPLXServiceRunner::RereadDataListsOnReload() {
    RereadAllDataLists();
}

int TPLXServiceRunner::DeliverFifo() {
    int n = 0;
    std::string line;
    while (n < kLinesPerDelivery && GetFifo(line)) {
        InfoMessage(line);
        ++n;
    }
    if (n > 0) {
        InfoFlush();
    }
    return n;
}

void TPLXServiceRunner::RunUntilStopped() {
    for (;;) {
        const bool ended = WaitServiceThread(0);
        if (f_ReopenRequested.exchange(false)) {
            bool reopened = false;
            try {
                reopened = ReopenLogFile(TakeReopenReason());
            } catch (const std::exception& e) {
                InfoMessage(std::string("ERROR: ") + e.what());
            }
            ReopenLogDone(reopened);
        }
        while (DeliverFifo() == kLinesPerDelivery) {
        }
        if (ended) {
            break;
        }
        f_Deliver.WaitFor(ServiceThreadEnding() ? kEndingPollMs : kDeliveryPollMs);
    }
    while (DeliverFifo() > 0) {
    }
}

TMyRunner::TMyRunner(std::string aConfigFileName, const TPLXServiceConfig& aConfig,
                     TLogOutput& aOutput, TPLXConsolePrinter& aConsole, std::string aLogFileName)
    : TPLXServiceRunner(std::move(aConfigFileName), aConfig), f_Output(aOutput),
      f_Console(aConsole), f_LogFileName(std::move(aLogFileName)) {}

TMyRunner::~TMyRunner() = default;

void TMyRunner::InfoMessage(std::string_view aInfo) {
    WriteLogLine(f_Output, f_Console, aInfo);
}

void TMyRunner::InfoFlush() {
    if (f_Output.Flush() || f_LogFileName.empty() || f_WriteFailureReported) {
        return;
    }
    f_WriteFailureReported = true;
    ReportLogFailure("Writing log file \"" + f_LogFileName +
                     "\": " + std::strerror(f_Output.LastErrorCode()));
}

bool TMyRunner::ReopenLogFile(std::string_view aReason) {
    // In debug mode there is no log file: the console stays as it is.
    if (f_LogFileName.empty()) {
        return true;
    }
    f_Output.Flush();
    try {
        f_Output.OpenAppend(f_LogFileName);
    } catch (const std::exception& e) {
        ReportLogFailure(std::string("Reopen log file: ") + e.what());
        return false;
    }
    f_WriteFailureReported = false;
    InfoMessage("Log file reopened" +
                (aReason.empty() ? std::string() : " (" + std::string(aReason) + ")"));
    InfoFlush();
    return true;
}

void TMyRunner::ReportLogFailure(std::string_view aText) {
    const std::string line = "ERROR: " + std::string(aText);
    f_Console.PrintErrorLine(line);
    InfoMessage(line);
}

} // namespace plx
