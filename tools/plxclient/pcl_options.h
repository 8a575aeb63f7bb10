// The command line of plxclient and its manual page.
//
// Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pcl_connect_string.h"
#include "pcl_engine.h"

namespace plx {

struct TPLXClientOptions {
    std::string Host;
    int Port = 0;
    TPLXClientLogin Login;
    TPLXClientPlan Plan;
    std::string Charset = "WINDOWS-1252";
    std::string SendWav;
    std::uint32_t SendToneSeconds = 0; // --send-tone; 0: none
    bool Json = false;
    bool Help = false;
};

// Parses the arguments (without the program name). False with aError on a
// bad command line.
bool PLXParseClientOptions(const std::vector<std::string>& aArgs, TPLXClientOptions& aOptions,
                           std::string& aError);

// The manual page printed by --help.
std::string PLXClientHelpText();

} // namespace plx
