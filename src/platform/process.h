// Process facts (the process id) and starting a child program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plx {

std::int64_t plxProcessId();

// Hands the allocator's free pages back to the system. Logins and logouts
// free and allocate in every thread's arena, and freed pages between live
// blocks would otherwise stay resident; called now and then, it keeps the
// resident size of a daemon with steady churn at its level. Any thread.
void plxReleaseFreeMemory();

// Starts aArgv[0] with the arguments aArgv (aArgv[0] is also argv[0]) and
// does not wait for it to end. No shell reads the arguments: each arrives as
// it was given, whatever characters it holds. Returns 0 once the program runs
// (its exec succeeded), else the system error code of what failed (ENOENT for
// an empty vector or program name). Callable from any thread.
int plxStartProcess(const std::vector<std::string>& aArgv);

// The system's text for an error code.
std::string plxSystemErrorText(int aCode);

} // namespace plx
