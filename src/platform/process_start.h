// Starting a helper program without waiting for it.
//
// The program is started with an argument vector: no shell reads it, so an
// argument is passed as it is whatever characters it holds. Callable from
// any thread.
#pragma once

#include <string>
#include <vector>

namespace plx {

// Starts aArgs[0] with the arguments aArgs (aArgs[0] is also argv[0]) and
// does not wait for it to end. True when the program was started (the exec
// succeeded); false, with rErrorText, when it could not be.
bool plxStartProcess(const std::vector<std::string>& aArgs, std::string& rErrorText);

} // namespace plx
