// The control tool's printed forms of list answers: plain lines, the worker
// threads, and the client listing of one network or the whole server with
// the columns the list flags choose.
//
// Pure functions from the received lines to UTF-8 output lines; the caller
// converts them to the console charset and prints them.
#pragma once

#include <string>
#include <vector>

#include "app/command_line.h"

namespace plx {

// "Working thread #<i>: <line> connection(s)" for each line.
std::vector<std::string> ThreadsPrintLines(const std::vector<std::string>& aLines);

// What the client-list printer produced; Error is empty unless a record or
// listing line did not parse, which stops the listing at that line.
struct TPLXClientListPrint {
    std::vector<std::string> Lines;
    std::string Error;
};

// The blocks of a "00C:" answer, one per network: header line, count line,
// client records, channel-listing lines. aDelimiter is the UTF-8 form of
// the configured list delimiter.
TPLXClientListPrint ClientListPrintLines(const std::vector<std::string>& aLines,
                                         const TPLXCommandLineListFlags& aFlags,
                                         const std::string& aDelimiter);

} // namespace plx
