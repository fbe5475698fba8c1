#include "records/call_stats_records.h"

#include <limits>

namespace tx::records {
namespace {

std::uint64_t narrow_millis(WideMillis millis) {
  if (millis > std::numeric_limits<std::uint64_t>::max()) throw json::Error("number out of range");
  return static_cast<std::uint64_t>(millis);
}

}  // namespace

json::Value call_stats_to_json_value(const CallStats& stats) {
  // Both narrowings run before the object exists, so a failure builds nothing.
  const std::uint64_t total_ms = narrow_millis(stats.total_ms);
  const std::uint64_t max_ms = narrow_millis(stats.max_ms);
  json::Value value = json::Value::object();
  value["calls"] = stats.calls;
  value["totalMs"] = total_ms;
  value["maxMs"] = max_ms;
  return value;
}

}  // namespace tx::records
