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

// Lets the allocator keep no more heap arenas than there are processors
// (at least two). By default it keeps up to eight per processor and gives
// the threads that come to it their own; a daemon whose dozens of workers
// allocate and free for the clients that come and go then spreads its free
// blocks over all of them, and every arena grows to its own peak, which
// shows as a resident size that creeps under steady churn. Threads that run
// at once still find an arena each. Main thread, before other threads start.
void plxLimitAllocatorArenas();

// The number of processors the calling thread may run on now (its affinity
// mask, which the threads it starts inherit; at least 1). Any thread.
int plxUsableProcessorCount();

// Starts aArgv[0] with the arguments aArgv (aArgv[0] is also argv[0]) and
// does not wait for it to end. No shell reads the arguments: each arrives as
// it was given, whatever characters it holds. Returns 0 once the program runs
// (its exec succeeded), else the system error code of what failed (ENOENT for
// an empty vector or program name). Callable from any thread.
int plxStartProcess(const std::vector<std::string>& aArgv);

// The system's text for an error code.
std::string plxSystemErrorText(int aCode);

} // namespace plx
