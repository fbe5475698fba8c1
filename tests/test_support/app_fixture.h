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
  std::vector<core::ReplyOutcome> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return outcomes_.size() >= count; });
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

class AppFixture {
 public:
  explicit AppFixture(core::AppOptions options = {})
      : shell_({}, /*record_events=*/true),
        app_(shell_,
             std::make_shared<const appcontext::PermissionContext>(
                 appcontext::build_permission_context()),
             std::move(options)) {
    shell_.open_window("main");
  }

  core::App& app() { return app_; }
  shell::HeadlessShell& shell() { return shell_; }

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
