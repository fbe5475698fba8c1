// The append-only diagnostics log "app-health.ndjson" in the configuration
// directory. Writing never fails from the caller's side: any thread may leave
// a record, and a record that cannot be written is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "json/value.h"

namespace tx::core {

class App;

inline constexpr std::string_view kHealthLogName = "app-health.ndjson";

// Milliseconds since 1970 of a wall-clock reading; 0 before 1970.
std::uint64_t health_timestamp_ms(std::chrono::system_clock::time_point now);

// One line: {"details":…,"event":…,"timestampMs":…} and a line feed.
std::string format_health_record(std::string_view kind, const json::Value& details,
                                 std::uint64_t timestamp_ms);

// Appends one record to the log in `config_dir`, creating missing folders.
void append_health_event_at(const std::filesystem::path& config_dir, std::string_view kind,
                            json::Value details);

void append_health_event(const App& app, std::string_view kind, json::Value details);

}  // namespace tx::core
