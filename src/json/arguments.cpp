#include "json/arguments.h"

#include <fmt/format.h>

namespace tx::json::detail {

const Value* find_argument(const CallArguments& call, std::string_view key) {
  if (call.body == nullptr || !call.body->is_object()) return nullptr;
  const auto& members = call.body->get_ref<const Value::object_t&>();
  const auto found = members.find(key);
  return found == members.end() ? nullptr : &found->second;
}

void fail_argument(const CallArguments& call, std::string_view key, std::string_view cause) {
  throw ArgumentError(fmt::format("invalid args `{}` for command `{}`: {}", key, call.command, cause));
}

void fail_bytes_payload(const CallArguments& call, std::string_view key) {
  fail_argument(call, key,
                fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                            call.command, key));
}

void fail_missing_argument(const CallArguments& call, std::string_view key) {
  fail_argument(call, key, fmt::format("command {} missing required key {}", call.command, key));
}

}  // namespace tx::json::detail
