// What a command handler holds: its arguments, the calling window, the
// application, and the reply channel it must answer exactly once.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/command_error.h"
#include "core/invocation.h"
#include "json/arguments.h"

namespace tx::core {

class Call {
 public:
  Call(App& app, Invocation invocation);

  App& app() const { return *app_; }
  std::string_view command() const { return invocation_.command; }
  std::string_view window() const { return invocation_.window; }
  const json::Value& raw_args() const { return invocation_.args.value(); }

  // Arguments by key; failures carry the argument error texts. Arguments
  // that came as text are read at the first of these, on the thread the
  // handler runs on (one thread at a time reads a call's arguments).
  template <class T, class C = json::Codec<T>>
  T arg(std::string_view key) const {
    return json::required_argument<T, C>(arguments(), key);
  }
  template <class T, class C = json::Codec<T>>
  std::optional<T> optional_arg(std::string_view key) const {
    return json::optional_argument<T, C>(arguments(), key);
  }

  // A file system path argument, refused at this edge when it holds a NUL.
  // Every path that reaches the file system is read through these, unless
  // the command's own rules answer a NUL with a text of their own.
  std::string path_arg(std::string_view key) const { return arg<std::string, json::PathCodec>(key); }
  std::vector<std::string> path_list_arg(std::string_view key) const {
    return arg<std::vector<std::string>, json::PathListCodec>(key);
  }

  // A managed state by type; a missing one fails the command.
  template <class S>
  S& state() const {
    return app_->state<S>();
  }

  // Answers with the JSON form of value.
  template <class T, class C = json::Codec<T>>
  void reply(const T& value) const {
    std::string body;
    try {
      body = json::to_text<T, C>(value);
    } catch (const std::exception& error) {
      fail(fmt::format("JSON error: {}", error.what()));
      return;
    }
    invocation_.reply.ok(std::move(body));
  }
  void reply_null() const { invocation_.reply.ok("null"); }
  void reply_json(std::string json_text) const { invocation_.reply.ok(std::move(json_text)); }
  void fail(std::string text) const { invocation_.reply.err(std::move(text)); }
  // Fails with a JSON value (an object of status and message) for the
  // commands whose errors the interface reads as records.
  void fail_json(std::string json_text) const { invocation_.reply.err_json(std::move(json_text)); }

  const Reply& reply_channel() const { return invocation_.reply; }

 private:
  json::CallArguments arguments() const {
    return {invocation_.command, &invocation_.args.value(), invocation_.bytes_payload};
  }

  App* app_;
  Invocation invocation_;
};

}  // namespace tx::core
