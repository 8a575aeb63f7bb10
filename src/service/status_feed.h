// The status feed: what the service reads of itself for the status
// endpoint. The static part comes from the configuration once; a snapshot
// of the networks and their members is built on the timer thread, which owns
// them, and handed to the status board.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "config/service_config.h"
#include "platform/clock.h"
#include "status/status_snapshot.h"

namespace plx {

class TPLXServNetwork;
class TPLXLastHeard;

// The static part from the configuration: version, file, managers.
TPLXStatusServerInfo PLXStatusServerInfo(const TPLXServiceConfig& aConfig);

// Timer thread: reads the networks, their members and transmissions, and the
// server-wide last-heard list (null: none). aNowUnixMs and aNow are the same
// instant on the wall clock and the tick counter.
std::shared_ptr<TPLXStatusSnapshot>
tmBuildStatusSnapshot(const TPLXStatusServerInfo& aServer,
                      std::span<TPLXServNetwork* const> aNetworks, const TPLXStatusLive& aLive,
                      TTick32 aNow, std::int64_t aNowUnixMs,
                      const TPLXLastHeard* aServerHeard = nullptr);

} // namespace plx
