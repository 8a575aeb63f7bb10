// Run path: log output, start-up lines, listening ports, the service and
// the orderly stop.
#include "app/run_path.h"

#include "app/runner.h"
#include "app/startup_check.h"
#include "foundation/version.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/log_output.h"
#include "platform/service_notify.h"
#include "platform/signals.h"
#include "status/status_http.h"

namespace plx {

namespace {

void LogLines(TLogOutput& aOut, TPLXConsolePrinter& aConsole,
              const std::vector<std::string>& aLines) {
    for (const std::string& line : aLines) {
        WriteLogLine(aOut, aConsole, line);
    }
}

// The listening ports: the command port on the loopback address when the
// command channel is enabled, then every client port. A configured listen
// address restricts the client ports to that one address.
void AddListeningPorts(TPLXService& aService, const TPLXServiceConfig& aConfig) {
    const TPLXCommandChannelParams& cmd = aConfig.cmd_channel;
    if (cmd.cfg_CmdEnabled && cmd.cfg_CmdPort != 0) {
        aService.AddPortForLocalhost("Command", std::to_string(cmd.cfg_CmdPort),
                                     cmd.cfg_CmdIPVersion, true);
    }
    for (const std::string& port : aConfig.ListenServerPorts) {
        if (!aConfig.cfg_ListenAddress.empty()) {
            aService.AddBinding("Client", aConfig.cfg_ListenAddress, port, false);
            continue;
        }
        aService.AddPortForAny("Client", port, aConfig.ClientIPVersion, false);
    }
}

// Tells the system's service manager (when it started the daemon) that the
// daemon is ready once it listens, that it stops when an abort begins, and
// that it is alive at the timer passes (the watchdog): a daemon whose timer
// thread hangs stops petting and is restarted.
class TServiceManagerSink final : public TPLXServiceStateSink {
public:
    TServiceManagerSink() : f_Pacer(f_Notifier, plxWatchdogIntervalMs()) {}
    void ServiceListening() override { f_Notifier.Notify("READY=1"); }
    void ServiceAborting() override { f_Notifier.Notify("STOPPING=1"); }
    void tmServiceTimerPass(TTick32 aTick) override { f_Pacer.Pet(aTick); }

private:
    TPLXSystemdNotifier f_Notifier;
    TPLXWatchdogPacer f_Pacer; // timer thread
};

// Signal thread: a reopen or a reload goes to the runner, every other event
// aborts the service with the event's text.
void OnControlEvent(TMyRunner& aRunner, int aCode) {
    switch (aCode) {
    case cec_ReopenLog:
        aRunner.SignalReopenLogFile("SIGUSR1");
        return;
    case cec_Reload:
        aRunner.Reload();
        return;
    default:
        break;
    }
    const std::string_view text = ControlEventText(aCode);
    if (!text.empty()) {
        aRunner.ServiceAbortThread(text);
    }
}

// Start-up errors go to the log output and, when that is a file, to the
// error output too, so that whoever started the daemon sees why it ended.
int ReportStartupErrors(TLogOutput& aOut, TPLXConsolePrinter& aConsole, bool aRunMode,
                        const std::vector<std::string>& aLines) {
    LogLines(aOut, aConsole, aLines);
    WriteLogLine(aOut, aConsole, "Aborted: start-up failed");
    aOut.Flush();
    if (aRunMode)
        aConsole.PrintErrorLines(aLines);
    return kPLXExitStartupFailed;
}

// The checks before the service exists: logs the configuration's warnings and
// the manager lines; returns the configuration's errors and that of the
// networks file.
std::vector<std::string> CheckBeforeStart(TLogOutput& aOut, TPLXConsolePrinter& aConsole,
                                          TPLXServiceConfig& aConfig) {
    LogLines(aOut, aConsole, aConfig.cfg_Warnings);
    LogLines(aOut, aConsole, ValidateManagerSections(aConfig));
    LogLines(aOut, aConsole, SettleServerManagerMode(aConfig));
    std::vector<std::string> errors = aConfig.cfg_Errors;
    if (std::string error = CheckClientPorts(aConfig); !error.empty())
        errors.push_back(std::move(error));
    for (std::string& error : CheckWritableDirectories(aConfig))
        errors.push_back(std::move(error));
    bool fallback = false;
    if (std::string error = CheckNetworksFile(aConfig, plxExecutableDir(), fallback);
        !error.empty())
        errors.push_back(std::move(error));
    return errors;
}

// The status endpoint when enabled: bound here, before the service starts,
// so that a port it cannot open stops the start (raises, naming the key).
std::unique_ptr<TPLXStatusHttp> OpenStatusEndpoint(const TPLXStatusParams& aParams) {
    if (!aParams.sts_Enabled)
        return nullptr;
    return std::make_unique<TPLXStatusHttp>(aParams);
}

} // namespace

int RunServiceConsole(const TPLXRunPathParams& aParams, TPLXServiceConfig& aConfig,
                      TPLXConsolePrinter& aConsole) {
    plxBlockControlSignals();

    TLogOutput out;
    if (aParams.rp_RunMode) {
        out.OpenAppend(aParams.rp_LogFileName);
    } else {
        out.UseConsole();
    }
    LogLines(out, aConsole,
             {kPLXVersionLine, kPLXAboutSiteLine, kPLXAboutOriginLine, kPLXAboutEMailLine});
    const auto fail = [&](const std::vector<std::string>& aLines) {
        return ReportStartupErrors(out, aConsole, aParams.rp_RunMode, aLines);
    };
    if (const std::vector<std::string> errors = CheckBeforeStart(out, aConsole, aConfig);
        !errors.empty())
        return fail(errors);
    TPLXInstanceLock instanceLock;
    if (const std::string error = instanceLock.Acquire(aConfig, plxExecutableDir()); !error.empty())
        return fail({error});
    std::unique_ptr<TPLXStatusHttp> status;
    try {
        status = OpenStatusEndpoint(aConfig.cfg_Status);
    } catch (const std::exception& e) {
        return fail({std::string("ERROR: Status: ") + e.what()});
    }
    if (status)
        LogLines(out, aConsole, {"Status: serving " + status->Url()});
    out.Flush();

    std::string abortText;
    TServiceManagerSink serviceManager;
    {
        TMyRunner runner(aParams.rp_ConfigFileName, aConfig, out, aConsole,
                         aParams.rp_RunMode ? aParams.rp_LogFileName : std::string());
        runner.SetStateSink(&serviceManager);
        AddListeningPorts(runner, aConfig);
        try {
            runner.OpenListeningPorts();
        } catch (const std::exception& e) {
            runner.ServiceAbortThread("start-up failed");
            runner.RunUntilStopped();
            return fail({std::string("ERROR: Listening: ") + e.what()});
        }
        TControlSignalThread signals;
        // In run mode the daemon is a service: a hang-up reloads it.
        signals.Start([&runner](int aCode) { OnControlEvent(runner, aCode); }, aParams.rp_RunMode);
        if (status)
            status->Start(runner.StatusBoard(), runner.ListenHub());
        runner.StartService();
        runner.RunUntilStopped();
        if (status)
            status->Stop();
        signals.Stop();
        abortText = runner.AbortMessageText();
    }
    out.Write(plxLocalTimeStamp() + ": " + aConsole.EncodeLine("Aborted: " + abortText));
    out.Flush();
    return 0;
}

} // namespace plx
