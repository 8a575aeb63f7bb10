// Reading what waits at a test's end of a socket pair.
#pragma once

#include <string>

#include "platform/sockets.h"

namespace plx::test {

// Everything that can be read from aSocket now, without waiting.
std::string DrainSocket(TSocketHandle aSocket);

} // namespace plx::test
