// One run of the headless host as a page drives it: calls written as the
// test goes, every output line kept, events and replies taken in order.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "main/host_calls.h"
#include "main/host_process.h"

namespace tx::test {

// One host run: calls written as the test goes, every output line kept.
class HostSession {
 public:
  // `wrapper`: what starts the host (HostProcess).
  explicit HostSession(std::vector<std::string> wrapper = {}) : host_(std::move(wrapper)) {}

  void send(int id, std::string_view command, const json::Value& args) {
    host_.write(host_call(id, command, args, "main") + "\n");
  }
  // The payload text of the next event of that name, as the host wrote it.
  // Every wait here fails (WaitTimedOut) naming what it waited for once the
  // host's deadline (HostProcess::set_deadline) has passed.
  std::string event(std::string_view name) {
    const std::string marker = "{\"event\":\"" + std::string(name) + "\"";
    const std::string& line =
        next([&](const std::string& l) { return l.starts_with(marker); }, "the event \"" + std::string(name) + "\"");
    const std::size_t at = line.find("\"payload\":") + 10;
    return line.substr(at, line.size() - at - 1);
  }
  json::Value reply(int id) { return json::Value::parse(reply_line(id)); }
  // The reply of that id as the host wrote it, keys in their order.
  std::string reply_line(int id) {
    const std::string marker = "{\"id\":" + std::to_string(id) + ",";
    return next([&](const std::string& l) { return l.starts_with(marker); },
                "the reply to call " + std::to_string(id));
  }
  // Index of the first line seen so far that starts with the text.
  std::optional<std::size_t> seen(std::string_view start) const {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].starts_with(start)) return i;
    }
    return std::nullopt;
  }
  HostProcess& host() { return host_; }

 private:
  // The first line not taken before that matches, read on when none has yet.
  template <class F>
  const std::string& next(F matches, const std::string& awaited) {
    const HostProcess::Deadline until = std::chrono::steady_clock::now() + host_.deadline();
    for (std::size_t i = 0;; ++i) {
      if (i == lines_.size()) {
        lines_.push_back(host_.read_line(awaited, until));
        taken_.push_back(false);
      }
      if (!taken_[i] && matches(lines_[i])) {
        taken_[i] = true;
        return lines_[i];
      }
    }
  }

  HostProcess host_;
  std::vector<std::string> lines_;
  std::vector<bool> taken_;
};

}  // namespace tx::test
