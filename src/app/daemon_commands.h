// The daemon commands of the command line: each is tied to its command
// line of the channel, the form its answer is printed in and the context
// text of its error line; running one makes one exchange with the running
// daemon, prints the answer and gives the exit code.
//
// Used once by the program's main thread.
#pragma once

#include <string>

#include "app/command_line.h"
#include "app/console_printer.h"
#include "config/service_config.h"

namespace plx {

// How an answer is read and printed.
enum class TPLXDaemonAnswerForm : std::uint8_t {
    daf_None,    // nothing is sent: the command is not supported
    daf_Single,  // one answer line, nothing printed on success
    daf_Plain,   // a list, each line printed as it is
    daf_Threads, // a list of worker loads
    daf_Clients, // a client listing
};

// What a daemon command sends and how its outcome is reported.
struct TPLXDaemonRequest {
    std::string Line; // the channel line with CR LF; empty for daf_None
    TPLXDaemonAnswerForm Form = TPLXDaemonAnswerForm::daf_Single;
    std::string Context; // "ERROR: ..." before ": " and the reason
};

// The request of a daemon command of the parsed command line.
TPLXDaemonRequest DaemonRequest(const TPLXCommandLine& aCl);

// Runs the daemon command against the daemon of the configuration (loaded
// from aConfigPath, with the command channel enabled): prints the answer or
// the error line and returns the exit code.
int RunDaemonCommandExchange(const TPLXCommandLine& aCl, const TPLXServiceConfig& aConfig,
                             const std::string& aConfigPath, TPLXConsolePrinter& aConsole);

} // namespace plx
