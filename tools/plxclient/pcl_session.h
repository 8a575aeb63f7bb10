// The socket side of plxclient: resolves and connects (with a deadline),
// then moves bytes between the socket and a TPLXClientEngine until the
// engine is done or the operator stops it.
//
// Thread contract: runs on the calling thread; aStop may be set from any
// thread (a signal thread) and is noticed within 100 ms.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace plx {

class TPLXClientEngine;
class TPLXClientReport;

// Connects and runs the engine; returns the exit code.
int PLXRunClientSession(const std::string& aHost, int aPort, TTick32 aConnectTimeoutMs,
                        TPLXClientEngine& aEngine, TPLXClientReport& aReport,
                        const std::atomic<bool>& aStop);

// The numeric addresses of a host name (numeric hosts come back as they are).
// Empty with aError when the name cannot be resolved.
std::vector<std::string> PLXResolveHost(const std::string& aHost, std::string& aError);

} // namespace plx
