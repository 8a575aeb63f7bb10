// Writing finished bytes to the console's standard output or error output.
//
// Goes through the C library's stdout/stderr streams (and flushes them), so
// that console lines written here keep their order with the log output that
// also writes to stdout. Callable from any thread; each call writes its bytes
// as one piece.
#pragma once

#include <string_view>

namespace plx {

enum class TConsoleStream { Output, Error };

// The end of every console line and log line on this platform: LF alone, as
// Linux tools (less, grep, tail, journald) expect. Files the server keeps as
// data (configuration, data lists) keep their own line ends.
inline constexpr std::string_view kPLXLineEnd = "\n";

// Writes `bytes` and flushes the stream; false when the write failed.
bool plxConsoleWrite(TConsoleStream stream, std::string_view bytes);

} // namespace plx
