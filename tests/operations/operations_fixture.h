// An application on the headless shell with an operation registry whose
// clock the test moves, its own configuration folder (for the health log),
// and readers for the events sent and the health records written.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "operations/operation_health.h"
#include "operations/operation_registry.h"
#include "test_support/app_fixture.h"
#include "test_support/temp_dir.h"

namespace tx::operations::test {

using namespace std::chrono_literals;

// Time moves only when the test says so. A polling step advances it by the
// step and yields briefly, so a waiting worker lets the test go on.
class FakeClock final : public Clock {
 public:
  time_point read() const override { return time_point(duration(now_.load())); }
  void sleep_for(duration step) const override {
    now_ += step.count();
    sleeps_ += 1;
    std::this_thread::sleep_for(1ms);
  }
  void wait_for(std::condition_variable_any& signal, PromptWaitLock& lock,
                duration step) const override {
    prompt_steps_ += 1;
    if (need_signal_.load()) {
      signal.wait(lock);  // only a signal ends this wait
      return;
    }
    // Time moves only when the step ran out; a wake-up by the signal costs none.
    if (signal.wait_for(lock, 1ms) == std::cv_status::timeout) now_ += step.count();
  }
  void advance(duration by) { now_ += by.count(); }
  int prompt_steps() const { return prompt_steps_.load(); }
  // Prompt waits that only a signal can end: an answer or a cancel must wake them.
  void make_prompt_waits_need_signal() { need_signal_.store(true); }
  bool prompt_waits_need_signal() const { return need_signal_.load(); }
  int sleeps() const { return sleeps_.load(); }

 private:
  mutable std::atomic<rep> now_{std::chrono::duration_cast<duration>(1000s).count()};
  mutable std::atomic<int> sleeps_{0};
  mutable std::atomic<int> prompt_steps_{0};
  std::atomic<bool> need_signal_{false};
};

// Polls a condition for up to a minute of real time: a question that takes
// 2 s on a quiet machine (the in-use lookup reads every process's
// descriptors) took over 10 s with every core busy.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct HealthLine {
  std::string text;  // the whole line as written
  std::string event;
  json::Value details;
};

// One application; a test class derives from ::testing::Test and this, and a
// table of cases makes a fresh one per case.
class OperationsWorld {
 public:
  OperationsWorld()
      : fixture_(core::AppOptions{.config_dir = {.override_dir = config_.path()},
                                  .runtime_workers = 2,
                                  .blocking_threads = 4},
                 [this](const shell::EmittedEvent& event) {
                   if (on_event_) on_event_(event);
                 }),
        registry_(app().states().manage<OperationRegistry>(clock_)) {}

  core::App& app() { return fixture_.app(); }
  shell::HeadlessShell& shell() { return fixture_.shell(); }
  // "ok {json}" or "err {text}".
  std::string run(std::string command, json::Value args = json::Value::object()) {
    return fixture_.run(std::move(command), std::move(args));
  }

  // Payloads of one event, in the order sent; every one went to all windows.
  std::vector<std::string> payloads(std::string_view event) {
    std::vector<std::string> found;
    for (const auto& emitted : fixture_.shell().recorded_events()) {
      if (emitted.event != event) continue;
      EXPECT_FALSE(emitted.target.has_value()) << event;
      found.push_back(emitted.payload_json);
    }
    return found;
  }

  std::vector<HealthLine> health_lines(std::string_view event = {}) const {
    std::vector<HealthLine> lines;
    std::ifstream in(config_.path() / "app-health.ndjson");
    for (std::string line; std::getline(in, line);) {
      const json::Value record = json::Value::parse(line);
      std::string kind = record.at("event").get<std::string>();
      if (!event.empty() && kind != event) continue;
      lines.push_back({line, std::move(kind), record.at("details")});
    }
    return lines;
  }

  // A queued entry as enqueueing leaves it: a record awaiting admission,
  // file-changing, with its slot, and the id pending.
  OperationControl enqueue(const std::string& id) {
    return registry_.with_queue_tables(
        [&](ControlTable& controls, OperationQueueState& queue, PromptSlots& prompts) {
          OperationControl control;
          control.awaiting_admission().store(true);
          control.mutating().store(true);
          controls.records.emplace(id, control);
          prompts.slots.emplace(id, std::make_shared<OperationPromptSlot>());
          queue.pending.push_back({id, json::Value::object()});
          return control;
        });
  }
  // The claim moves the entry from pending to claimed.
  void claim(const std::string& id) {
    registry_.with_queue([&](OperationQueueState& queue) {
      std::erase_if(queue.pending, [&](const QueueEntry& entry) { return entry.id == id; });
      queue.claimed.emplace(id, ClaimedQueueEntry{id, json::Value::object(), false});
    });
  }
  // A composite child as its preparation leaves it.
  OperationControl prepare_child(const std::string& parent, const std::string& child) {
    return registry_.with_queue_tables(
        [&](ControlTable& controls, OperationQueueState&, PromptSlots& prompts) {
          OperationControl control = OperationControl::child_of(*controls.find(parent), parent);
          control.child_prepared().store(true);
          control.mutating().store(true);
          controls.records.emplace(child, control);
          prompts.slots.emplace(child, std::make_shared<OperationPromptSlot>());
          return control;
        });
  }
  bool has_slot(const std::string& id) {
    return registry_.with_queue_tables(
        [&](ControlTable&, OperationQueueState&, PromptSlots& prompts) {
          return prompts.slots.contains(id);
        });
  }

  // Raises a prompt on a thread of its own; the future holds its answer.
  std::future<Result<PromptAnswer>> ask(std::string id, records::OpPromptPayload payload,
                                        bool tie_to_renderer = false) {
    payload.op_id = id;
    return std::async(std::launch::async, [this, id, payload, tie_to_renderer] {
      return registry_.request_operation_prompt(app(), id, payload, tie_to_renderer);
    });
  }
  // Waits until `count` questions were sent and the last asker sleeps in its wait.
  void wait_until_asked(std::size_t count = 1) {
    ASSERT_TRUE(eventually([&] { return payloads("op-prompt").size() >= count; }));
    const int steps = clock_->prompt_steps();
    if (!clock_->prompt_waits_need_signal()) {
      ASSERT_TRUE(eventually([&] { return clock_->prompt_steps() > steps; }));
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }

  tx::test::TempDir config_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Runs inside emit, on the sending thread; set it before work starts.
  std::function<void(const shell::EmittedEvent&)> on_event_;
  tx::test::AppFixture fixture_;
  OperationRegistry& registry_;
};

}  // namespace tx::operations::test
