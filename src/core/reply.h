// The reply channel of one IPC call: it accepts exactly one success value
// (JSON text) or one error text, however many copies of it exist.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tx::core {

struct ReplyOutcome {
  bool ok;
  // The JSON text of the result when ok, else the error text.
  std::string body;
  // An error given as a JSON value (its text in body) rather than a text.
  bool json_error = false;
};

class Reply {
 public:
  using Sink = std::function<void(ReplyOutcome)>;

  Reply() = default;
  // `command` names the call in the error sent when no answer was ever given.
  Reply(std::string command, Sink sink);

  // The first answer wins; later ones are dropped. Returns whether this one won.
  bool ok(std::string json_text) const;
  bool err(std::string text) const;
  // An error that is a JSON value, sent as that value; every other error
  // is a text.
  bool err_json(std::string json_text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tx::core
