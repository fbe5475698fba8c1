// An application core on the headless shell, and calls whose replies are
// collected for the test to inspect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "appcontext/permission_context.h"
#include "core/app.h"
#include "app/dispatcher.h"
#include "core/invocation.h"
#include "shell/headless_shell.h"

namespace tx::test {

// Collects every reply a call produces (there must be exactly one).
class ReplyLog {
 public:
  core::Reply channel(std::string command) {
    return core::Reply(std::move(command), [this](core::ReplyOutcome outcome) {
      std::lock_guard lock(mutex_);
      outcomes_.push_back(std::move(outcome));
      changed_.notify_all();
    });
  }
  // Waits (bounded, so a broken reply path fails instead of hanging).
  std::vector<core::ReplyOutcome> wait_for(std::size_t count,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return outcomes_.size() >= count; });
    return outcomes_;
  }
  std::vector<core::ReplyOutcome> outcomes() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<core::ReplyOutcome> outcomes_;
};

// A reply as one comparable text: "ok {json}" or "err {text}".
inline std::string describe(const core::ReplyOutcome& outcome) {
  return (outcome.ok ? "ok " : "err ") + outcome.body;
}

class AppFixture {
 public:
  // `sink` sees every event as it is sent, on the thread that sends it.
  explicit AppFixture(core::AppOptions options = {}, shell::HeadlessShell::EventSink sink = {})
      : shell_(std::move(sink), /*record_events=*/true),
        app_(shell_,
             std::make_shared<const appcontext::PermissionContext>(
                 appcontext::build_permission_context()),
             std::move(options)) {
    shell_.open_window("main");
  }

  core::App& app() { return app_; }
  shell::HeadlessShell& shell() { return shell_; }

  // Calls a command by name as the shell would (the window's permission
  // check, then its handler) and waits for its one reply: "ok {json}" or
  // "err {text}"; a second reply or none shows as such.
  std::string run(std::string command, json::Value args = json::Value::object(),
                  std::string window = "main") {
    ReplyLog log;
    app::invoke_command(app_, call(std::move(command), std::move(args), log, std::move(window)));
    const auto outcomes = log.wait_for(1);
    if (outcomes.size() != 1) return "replies: " + std::to_string(outcomes.size());
    return describe(outcomes.front());
  }
  // The same for one handler that is not in the command table yet.
  std::string run_entry(const core::CommandEntry& entry, json::Value args = json::Value::object(),
                        std::string window = "main") {
    ReplyLog log;
    auto invocation = call(std::string(entry.name), std::move(args), log, std::move(window));
    core::run_command(app_, entry, invocation);
    const auto outcomes = log.wait_for(1);
    if (outcomes.size() != 1) return "replies: " + std::to_string(outcomes.size());
    return describe(outcomes.front());
  }

  core::Invocation call(std::string command, json::Value args, ReplyLog& log,
                        std::string window = "main") {
    core::Invocation invocation;
    invocation.command = command;
    invocation.args = std::move(args);
    invocation.window = std::move(window);
    invocation.reply = log.channel(std::move(command));
    return invocation;
  }

 private:
  shell::HeadlessShell shell_;
  core::App app_;
};

}  // namespace tx::test
