/*
 * Carries one call's answer to its sink, on the thread that gives it. Copies of a Reply share one
 * State, destroyed with the last of them.
 */
#include "core/reply.h"

#include <fmt/format.h>

#include <atomic>

namespace tx::core {

struct Reply::State {
  std::string command;
  Sink sink;
  std::atomic<bool> answered{false};

  bool send(ReplyOutcome outcome) {
    // Tests and claims in one step: of two threads answering at once, one reads false and calls
    // the sink, the other reads true and leaves.
    if (answered.exchange(true)) return false;
    sink(std::move(outcome));
    return true;
  }

  // A call must never hang the page: a handler that lost its reply without
  // answering still produces one.
  ~State() {
    if (!answered.load() && sink) {
      sink({false, fmt::format("Command {} ended without a reply", command), false});
    }
  }
};

Reply::Reply(std::string command, Sink sink)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

// A default-constructed Reply has no state, so answering through it just returns false.
bool Reply::ok(std::string json_text) const {
  return state_ && state_->send({true, std::move(json_text)});
}

bool Reply::err(std::string text) const {
  return state_ && state_->send({false, std::move(text)});
}

bool Reply::err_json(std::string json_text) const {
  return state_ && state_->send({false, std::move(json_text), true});
}

bool Reply::answered() const { return state_ && state_->answered.load(); }

}  // namespace tx::core
