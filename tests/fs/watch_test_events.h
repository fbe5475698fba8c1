// Waiting for the events a watched folder sends through the headless shell.
// A watcher sends its events in the order of its notifications, so a test
// makes a last, known change (a sentinel) and, once its event is there,
// knows that every earlier change has been reported or dropped.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "shell/headless_shell.h"

namespace tx::test {

struct SeenEvent {
  std::string event;
  json::Value payload;
};

inline std::vector<SeenEvent> seen_events(const shell::HeadlessShell& shell) {
  std::vector<SeenEvent> seen;
  for (const auto& emitted : shell.recorded_events()) {
    seen.push_back({emitted.event, json::Value::parse(emitted.payload_json)});
  }
  return seen;
}

// Every event so far, once they satisfy `done` (or after 10 s).
inline std::vector<SeenEvent> wait_until(const shell::HeadlessShell& shell,
                                         const std::function<bool(const std::vector<SeenEvent>&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto seen = seen_events(shell);
    if (done(seen) || std::chrono::steady_clock::now() > deadline) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// How many "file-system-change" events of the path there are.
inline std::size_t changes_of(const std::vector<SeenEvent>& seen, const std::string& path) {
  std::size_t count = 0;
  for (const auto& event : seen) count += event.event == "file-system-change" && event.payload["path"] == path;
  return count;
}

// Every event so far, once a "file-system-change" of the path has come.
inline std::vector<SeenEvent> wait_for_change_of(const shell::HeadlessShell& shell, const std::string& path) {
  return wait_until(shell, [&](const std::vector<SeenEvent>& seen) { return changes_of(seen, path) > 0; });
}

// "create /p", "rename /p", "artwork /p", ...: one line per event, in order.
inline std::vector<std::string> event_lines(const std::vector<SeenEvent>& seen) {
  std::vector<std::string> lines;
  for (const auto& event : seen) {
    if (event.event == "file-system-change") {
      lines.push_back(event.payload["kind"].get<std::string>() + " " + event.payload["path"].get<std::string>());
    } else if (event.event == "folder-artwork-rename-from") {
      lines.push_back("artwork " + event.payload.get<std::string>());
    }
  }
  return lines;
}

}  // namespace tx::test
