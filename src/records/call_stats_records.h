// Per-step timing counters of the delete-preparation diagnostics. The summary
// holds one per step name under `timings`, as JSON values.
#pragma once

#include <cstdint>

#include "json/json.h"

namespace tx::records {

// Milliseconds are summed without bound, wider than 64 bits, so that a long
// run never wraps; only the JSON form is limited to 64 bits.
using WideMillis = unsigned __int128;

struct CallStats {
  std::uint64_t calls = 0;
  WideMillis total_ms = 0;
  WideMillis max_ms = 0;
};

// {"calls","maxMs","totalMs"} (a value keeps its keys in byte order). Throws
// json::Error "number out of range" when a count of milliseconds does not fit
// in 64 bits; nothing is built then.
json::Value call_stats_to_json_value(const CallStats& stats);

}  // namespace tx::records
