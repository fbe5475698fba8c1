// An application on the headless shell with the close protocol plugged into
// the shell's hooks, its own configuration folder (for the health log), and a
// fake clock for the health state.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/lifecycle/app_health_state.h"
#include "app/lifecycle/close_protocol.h"
#include "json/value.h"
#include "operations/operation_registry.h"
#include "test_support/app_fixture.h"
#include "test_support/temp_dir.h"

namespace tx::app::lifecycle::test {

// A command's reply: the JSON text, or the error text when not ok.
struct Outcome {
  bool ok = false;
  std::string body;
  bool operator==(const Outcome&) const = default;
};

struct HealthRecord {
  std::string event;
  json::Value details;
};

class LifecycleFixture : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, not the order written here: config_ first,
  // so that its path exists when fixture_ is given it, and start_ before health_, which takes it
  // as its starting time. The hooks capture this, so they are valid only as long as the fixture.
  LifecycleFixture()
      : fixture_(core::AppOptions{.config_dir = {.override_dir = config_.path()}}),
        start_(Clock::now()),
        registry_(app().states().manage<operations::OperationRegistry>()),
        health_(app().states().manage<AppHealthState>(start_)) {
    shell().open_window("main", {.visible = true});
    shell().set_hooks({
        .window_event =
            [this](std::string_view label, const shell::WindowEvent& event) {
              return handle_window_event(app(), label, event);
            },
        .exit_requested =
            [this](int code) {
              exit_requests_.push_back(code);
              // A true result holds the exit. A held exit with code 0 leaves exit_requests_ as {0}
              // and exits_ empty; one that passes adds 0 to both.
              const bool held = handle_run_event(app(), code);
              if (!held) exits_.push_back(code);
              return held;
            },
    });
  }

  core::App& app() { return fixture_.app(); }
  shell::HeadlessShell& shell() { return fixture_.shell(); }

  Outcome call(std::string command, json::Value args = json::Value::object()) {
    tx::test::ReplyLog log;
    auto invocation = fixture_.call(std::move(command), std::move(args), log);
    EXPECT_TRUE(app::dispatch_command(app(), invocation));
    const auto outcomes = log.wait_for(1);
    // With no reply in the log the outcome is a failure with its own text, so the calling test
    // fails on a comparison instead of reading front() of an empty list.
    if (outcomes.empty()) return {false, "no reply"};
    return {outcomes.front().ok, outcomes.front().body};
  }

  // Reads the log from the start on each call, one JSON value per line. A log that does not exist
  // yet gives an empty list, which tests use to show that nothing was recorded.
  std::vector<HealthRecord> health_records() const {
    std::vector<HealthRecord> records;
    std::ifstream in(config_.path() / "app-health.ndjson");
    for (std::string line; std::getline(in, line);) {
      const json::Value record = json::Value::parse(line);
      records.push_back({record["event"].get<std::string>(), record["details"]});
    }
    return records;
  }
  std::vector<std::string> health_events() const {
    std::vector<std::string> events;
    for (const auto& record : health_records()) events.push_back(record.event);
    return events;
  }

  // Counts over all events recorded so far, not since the last call, and checks target and payload
  // of each match on the way.
  std::size_t close_requests_sent() {
    std::size_t count = 0;
    for (const auto& event : fixture_.shell().recorded_events()) {
      if (event.event == kAppCloseRequestedEvent) {
        EXPECT_EQ(event.target, std::optional<std::string>("main"));
        EXPECT_EQ(event.payload_json, "null");
        ++count;
      }
    }
    return count;
  }

  // The interface became ready and reports now.
  void heartbeat() { record_heartbeat(health_, std::nullopt); }

  // Declared before fixture_, so the folder is also destroyed after the application that writes
  // into it.
  tx::test::TempDir config_;
  tx::test::AppFixture fixture_;
  Clock::time_point start_;
  operations::OperationRegistry& registry_;
  AppHealthState& health_;
  std::vector<int> exit_requests_;
  std::vector<int> exits_;
};

}  // namespace tx::app::lifecycle::test
