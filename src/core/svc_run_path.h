// The run path of the program: "debug" (log to the console) and "run" (log
// to the log file) start the service and keep the main thread writing the
// log until the service ends.
#pragma once

#include <string>

#include "core/console_printer.h"
#include "core/svc_setup.h"

namespace plx {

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
int RunServiceConsole(const TPLXRunPathParams& aParams, TPLXServiceConfig& aConfig,
                      TPLXConsolePrinter& aConsole);

} // namespace plx
