// What the registry writes about operations into the health log: no paths,
// names or free texts and no readable operation id. Ids become their SHA-256
// digests, operation words a fixed kind, failure texts a fixed class. Each
// details object is a JSON value, so its keys are written in byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "operations/operation_types.h"

namespace tx::operations {

inline constexpr std::string_view kCancelRequestedRecord = "operation_cancel_requested";
inline constexpr std::string_view kPromptRequestedRecord = "operation_prompt_requested";
inline constexpr std::string_view kTerminalRecord = "operation_terminal";

// The text's SHA-256 digest as 64 lower-case hexadecimal digits.
std::string hash_text_sha256_hex(std::string_view text);

// "none" without a text; otherwise the first matching class of the fixed
// table ("insufficient_space" … "cancelled"), else "operation_failed".
std::string_view classify_failure_reason(std::optional<std::string_view> text);

// The fixed kind word ("copy", "create_folder", …, "other") of an operation word.
std::string_view classify_operation_kind(std::string_view operation);

// One of the eleven reason codes a prompt may carry, trimmed and lower-cased;
// none for anything else ("unspecified" included).
std::optional<std::string_view> normalize_reason_code(std::optional<std::string_view> code);

// "cancelled", "success", "partial_failure" or "failure", in that precedence.
std::string_view operation_outcome_word(bool success, bool partial_success, bool user_cancelled);

// Details of "operation_prompt_requested".
json::Value build_prompt_health_record(std::string_view op_id, std::string_view operation,
                                       std::string_view error,
                                       std::optional<std::string_view> reason_code,
                                       std::uint64_t choice_count);

struct TerminalFacts {
  std::string_view operation;
  bool success = false;
  std::uint64_t files_count = 0;
  std::uint64_t files_failed = 0;
  bool partial_success = false;
  std::optional<std::string_view> error;
  bool user_cancelled = false;
};

// Details of "operation_terminal".
json::Value build_terminal_health_record(std::string_view op_id, const TerminalFacts& facts);

// Details of "operation_cancel_requested".
json::Value build_cancel_health_record(std::string_view op_id);

// One element of the watchdog's "mutations" list for an admitted key.
json::Value build_mutation_summary(std::string_view key, std::string_view operation,
                                   OperationPhase phase, Clock::duration age);

}  // namespace tx::operations
