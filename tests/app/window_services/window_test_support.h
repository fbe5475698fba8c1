// A running main loop for the headless shell, and one-call helpers, for the
// window service tests.
#pragma once

#include <chrono>
#include <thread>

#include "app/dispatcher.h"
#include "test_support/app_fixture.h"

namespace tx::test {

// Runs the shell's main loop on a thread for the life of the object, so work
// posted to the main thread is carried out.
class RunningMainLoop {
 public:
  explicit RunningMainLoop(shell::HeadlessShell& shell)
      : shell_(shell), thread_([this] { shell_.run(); }) {}
  ~RunningMainLoop() {
    shell_.terminate(0);
    thread_.join();
  }

 private:
  shell::HeadlessShell& shell_;
  std::thread thread_;
};

// The one reply of a command, as "ok {json}" or "err {text}".
inline std::string run_command(AppFixture& fixture, const core::CommandEntry& entry,
                               json::Value args, std::string window = "main") {
  ReplyLog log;
  auto invocation = fixture.call(std::string(entry.name), std::move(args), log, std::move(window));
  core::run_command(fixture.app(), entry, invocation);
  const auto outcomes = log.wait_for(1);
  if (outcomes.size() != 1) return "replies: " + std::to_string(outcomes.size());
  return (outcomes[0].ok ? "ok " : "err ") + outcomes[0].body;
}

}  // namespace tx::test
