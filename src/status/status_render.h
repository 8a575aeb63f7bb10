// The texts the status endpoint serves: the snapshot as JSON (the versioned
// schema of docs/status.md), the counters and per-network gauges in the
// Prometheus text format (JSON strings are PLXJsonString of foundation/text.h).
//
// Pure functions of their arguments; the HTTP thread calls them.
#pragma once

#include <string>
#include <string_view>

#include "foundation/text.h"
#include "net/status_counters.h"
#include "status/status_snapshot.h"

namespace plx {

// The snapshot document; a null snapshot gives the document of an empty
// server marked "ready": false.
std::string PLXStatusJson(const TPLXStatusSnapshot* aSnapshot);

// The metrics exposition: counters from aCounters, gauges from aSnapshot
// (may be null: no per-network series then).
std::string PLXStatusMetrics(const TPLXStatusCounters& aCounters,
                             const TPLXStatusSnapshot* aSnapshot);

// A Prometheus label value: backslash, quote and line feed escaped, invalid
// UTF-8 replaced.
std::string PLXPromLabelValue(std::string_view aBytes);

} // namespace plx
