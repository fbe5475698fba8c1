// Payloads of the events an operation sends to every window. Keys are
// written in declaration order; counts are unsigned 64-bit numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.h"
#include "operations/operation_types.h"

namespace tx::operations {

// "op-start": the phase is always preparing; totals are 0 when not counted.
struct OpStartPayload {
  std::string op_id;
  // emit_operation_start also matches this word against the mutating ones to set the control's
  // flag.
  std::string operation;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_total = 0;
  OperationPhase phase = OperationPhase::Preparing;
};

// "op-phase".
struct OpPhasePayload {
  std::string op_id;
  std::string operation;
  // Sent only after the throttle's enter_phase accepts it, when a registry is present.
  OperationPhase phase = OperationPhase::Preparing;
};

// "op-progress": the optional keys are left out when absent.
struct OpProgressPayload {
  std::string op_id;
  // Normally the emitter's word; a progress rebase that returns a label puts that label here
  // instead.
  std::string operation;
  // Stays empty in the forced delete preparation report, which names a stage instead.
  std::string current_file;
  std::uint64_t files_completed = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_copied = 0;
  std::uint64_t bytes_total = 0;
  OperationPhase phase = OperationPhase::Executing;
  // Filled by the delete preparation and analysis reports; plain file progress leaves the key out.
  std::optional<std::string> stage;
  // Filled by search progress alone.
  std::optional<std::uint64_t> items_found;
  // Set together with the total below, by file and analysis progress.
  std::optional<std::uint64_t> current_file_bytes_copied;
  std::optional<std::uint64_t> current_file_bytes_total;
};

// "op-complete": "error" is written as null when there is none.
struct OpCompletePayload {
  std::string op_id;
  std::string operation;
  bool success = false;
  // Files processed as the outcome counts them; a failed result carries no outcome and leaves 0.
  std::uint64_t files_count = 0;
  std::uint64_t files_failed = 0;
  bool partial_success = false;
  // An unsuccessful outcome gives its message and a failed result its error text; a successful
  // outcome leaves it unset.
  std::optional<std::string> error;
  // Copied from an outcome only; a failed result leaves it false whatever its text says.
  bool user_cancelled = false;
};

}  // namespace tx::operations

// Binds each JSON key to its member; a member added to the struct needs an entry here too, or it
// is not sent.
template <>
struct tx::json::RecordTraits<tx::operations::OpStartPayload> {
  using R = tx::operations::OpStartPayload;
  static constexpr std::string_view name = "OpStartPayload";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("op_id", &R::op_id),
      required("operation", &R::operation),
      required<UsizeCodec>("files_total", &R::files_total),
      required<UsizeCodec>("bytes_total", &R::bytes_total),
      required("phase", &R::phase),
  };
};

template <>
struct tx::json::RecordTraits<tx::operations::OpPhasePayload> {
  using R = tx::operations::OpPhasePayload;
  static constexpr std::string_view name = "OpPhasePayload";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("op_id", &R::op_id),
      required("operation", &R::operation),
      required("phase", &R::phase),
  };
};

// The optional entries drop their key when unset, so a reader can tell a value not reported from a
// count of 0.
template <>
struct tx::json::RecordTraits<tx::operations::OpProgressPayload> {
  using R = tx::operations::OpProgressPayload;
  static constexpr std::string_view name = "OpProgressPayload";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("op_id", &R::op_id),
      required("operation", &R::operation),
      required("current_file", &R::current_file),
      required<UsizeCodec>("files_completed", &R::files_completed),
      required<UsizeCodec>("files_total", &R::files_total),
      required<UsizeCodec>("bytes_copied", &R::bytes_copied),
      required<UsizeCodec>("bytes_total", &R::bytes_total),
      required("phase", &R::phase),
      optional("stage", &R::stage).omitted_when_absent(),
      optional<UsizeCodec>("items_found", &R::items_found).omitted_when_absent(),
      optional<UsizeCodec>("current_file_bytes_copied", &R::current_file_bytes_copied)
          .omitted_when_absent(),
      optional<UsizeCodec>("current_file_bytes_total", &R::current_file_bytes_total)
          .omitted_when_absent(),
  };
};

// The error entry lacks omitted_when_absent, which is what keeps its key present, as null, after a
// success.
template <>
struct tx::json::RecordTraits<tx::operations::OpCompletePayload> {
  using R = tx::operations::OpCompletePayload;
  static constexpr std::string_view name = "OpCompletePayload";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("op_id", &R::op_id),
      required("operation", &R::operation),
      required("success", &R::success),
      required<UsizeCodec>("files_count", &R::files_count),
      required<UsizeCodec>("files_failed", &R::files_failed),
      required("partial_success", &R::partial_success),
      optional("error", &R::error),
      required("user_cancelled", &R::user_cancelled),
  };
};
