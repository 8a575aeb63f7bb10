// The run path of the program: "debug" (log to the console) and "run" (log
// to the log file) start the service and keep the main thread writing the
// log until the service ends.
#pragma once

#include <string>

#include "app/console_printer.h"
#include "config/service_config.h"

namespace plx {

// The exit code of a daemon that refused to start: a configuration error, a
// networks file it cannot serve, another daemon on the same configuration
// or a listening port it cannot open.
inline constexpr int kPLXExitStartupFailed = 3;

struct TPLXRunPathParams {
    bool rp_RunMode = false;       // "run": log into rp_LogFileName
    std::string rp_LogFileName;    // resolved log file name
    std::string rp_ConfigFileName; // resolved configuration file name
};

// Runs the server until its service thread ends (after a console control
// event or a stop over the command channel) and returns the exit code.
// Called on the main thread before any other thread exists: it blocks the
// control signals first so that every thread of the daemon inherits the mask.
// A log file that cannot be opened raises (the caller prints "Error: ").
// Before the service serves anything, every check of the start is made and
// every listening port opened; any failure is logged (and printed to the
// error output in run mode) and ends the call with kPLXExitStartupFailed.
int RunServiceConsole(const TPLXRunPathParams& aParams, TPLXServiceConfig& aConfig,
                      TPLXConsolePrinter& aConsole);

} // namespace plx
