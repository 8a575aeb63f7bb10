// Process facts on POSIX.
#include "platform/process.h"

#include <unistd.h>

namespace plx {

std::int64_t plxProcessId() {
    return static_cast<std::int64_t>(getpid());
}

} // namespace plx
