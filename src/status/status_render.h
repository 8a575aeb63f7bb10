// The texts the status endpoint serves: the snapshot as JSON (the versioned
// schema of docs/status.md), the counters and per-network gauges in the
// Prometheus text format, and the JSON string escaping they rely on.
//
// Pure functions of their arguments; the HTTP thread calls them.
#pragma once

#include <string>
#include <string_view>

#include "net/status_counters.h"
#include "status/status_snapshot.h"

namespace plx {

// A JSON string literal (quotes included) of arbitrary bytes: quotes,
// backslashes and control characters escaped, and every byte that is not
// part of valid UTF-8 replaced by U+FFFD, so the result is valid JSON and
// valid UTF-8 whatever the client sent.
std::string PLXJsonString(std::string_view aBytes);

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
