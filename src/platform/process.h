// Process facts: the process id.
#pragma once

#include <cstdint>

namespace plx {

std::int64_t plxProcessId();

} // namespace plx
