// Where a delete's preparation reports go: stage changes to the interface as
// an immediate "op-progress", diagnostic records to the health log under the
// kind "delete_preparation". The operation id reaches the log only as its
// SHA-256 digest.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fileops/delete_preparation.h"
#include "json/value.h"

namespace tx::core {
class App;
}

namespace tx::fileops {

inline constexpr std::string_view kDeletePreparationHealthKind = "delete_preparation";

// The application's health snapshot (an object whose "heartbeatAgeMs" the
// records carry), or none when the application keeps no health state. The
// health state lives above this layer, so whoever starts the delete hands
// in the reader.
using HealthSnapshotReader = std::function<std::optional<json::Value>()>;

// The sink of one delete's trace. Each record gets "opId" (replacing any
// value under that key) and, when `health` answers a snapshot,
// "heartbeatAgeMs" from it (null when the snapshot has none).
DeletePreparationSink delete_preparation_event_sink(core::App& app, std::string op_id,
                                                    HealthSnapshotReader health = {});

}  // namespace tx::fileops
