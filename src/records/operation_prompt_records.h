// The question an operation puts to the user ("op-prompt"), filled by the
// worker that asks and raised through the operation registry, and the
// processes an in-use question offers to end. Written only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace tx::records {

// One process that holds an item open.
struct LockingProcess {
  std::string token;  // what `end_locking_process` takes: "locker-{}"
  std::string name;
  std::uint32_t pid = 0;
  std::optional<std::string> executable_path;
  bool can_terminate = false;
  std::optional<std::string> termination_block_reason;
  friend bool operator==(const LockingProcess&, const LockingProcess&) = default;
};

// Keys from `prompt_kind` on are left out when absent.
struct OpPromptPayload {
  std::string op_id;
  std::string operation;
  std::string item_name;
  std::string error;
  // The answer words the interface may send, in the worker's order.
  std::vector<std::string> choices;
  // The kind of question: "destination_exists" for a name collision,
  // "sharing_violation" for an item in use, "recycle_capacity", …
  std::optional<std::string> prompt_kind;
  std::optional<std::string> source_path;
  std::optional<std::string> reason_code;
  std::optional<std::uint64_t> required_bytes;
  std::optional<std::uint64_t> available_bytes;
  std::optional<std::string> destination_path;
  std::optional<std::vector<LockingProcess>> locking_processes;
  friend bool operator==(const OpPromptPayload&, const OpPromptPayload&) = default;
};

}  // namespace tx::records

template <>
struct tx::json::RecordTraits<tx::records::LockingProcess> {
  using R = tx::records::LockingProcess;
  static constexpr std::string_view name = "LockingProcess";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("token", &R::token),
      required("name", &R::name),
      required("pid", &R::pid),
      optional("executablePath", &R::executable_path).omitted_when_absent(),
      required("canTerminate", &R::can_terminate),
      optional("terminationBlockReason", &R::termination_block_reason).omitted_when_absent(),
  };
};

template <>
struct tx::json::RecordTraits<tx::records::OpPromptPayload> {
  using R = tx::records::OpPromptPayload;
  static constexpr std::string_view name = "OpPromptPayload";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("op_id", &R::op_id),
      required("operation", &R::operation),
      required("item_name", &R::item_name),
      required("error", &R::error),
      required("choices", &R::choices),
      optional("prompt_kind", &R::prompt_kind).omitted_when_absent(),
      optional("source_path", &R::source_path).omitted_when_absent(),
      optional("reason_code", &R::reason_code).omitted_when_absent(),
      optional<UsizeCodec>("required_bytes", &R::required_bytes).omitted_when_absent(),
      optional<UsizeCodec>("available_bytes", &R::available_bytes).omitted_when_absent(),
      optional("destination_path", &R::destination_path).omitted_when_absent(),
      optional("locking_processes", &R::locking_processes).omitted_when_absent(),
  };
};
