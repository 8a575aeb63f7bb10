// Console output on stdio.
#include "platform/console.h"

#include <cstdio>

namespace plx {

bool plxConsoleWrite(TConsoleStream stream, std::string_view bytes) {
    std::FILE* f = stream == TConsoleStream::Output ? stdout : stderr;
    // Empty input counts as written without calling fwrite; the flush still runs, and a failed
    // flush also returns false.
    const bool written =
        bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fflush(f) == 0 && written;
}

} // namespace plx
