// Replies and event payloads of the copy, move, delete and duplicate commands
// of files, devices, archives and providers. The native side only writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace tx::records {

// Reply of every second-generation copy, move, delete and duplicate command.
struct FileOperationOutcome {
  // No value and an empty list are different answers: the first says nothing about which sources
  // completed, the second says that none did.
  std::optional<std::vector<std::string>> completed_sources;
  // Starts as false, unlike in OperationResult, so an outcome that is never filled in reads as a
  // failure.
  bool success = false;
  std::string message;
  std::uint64_t files_processed = 0;
  // Nothing here ties this count to the length of failed_items; the code that fills the record has
  // to keep the two in step.
  std::uint64_t files_failed = 0;
  // A flag of its own, not worked out from the counts, so it must be set explicitly along with
  // success.
  bool partial_success = false;
  std::vector<std::string> failed_items;
  bool user_cancelled = false;
};

// Reply of the first-generation commands; their failures are error replies,
// so `success` is always true.
struct OperationResult {
  // The default already holds the constant answer, so a command has only the message and the count
  // to fill in.
  bool success = true;
  std::string message;
  std::uint64_t files_processed = 0;
};

// Payload of "operation-progress".
struct OperationProgress {
  std::string operation;
  std::string current_file;
  std::uint64_t bytes_copied = 0;
  // Totals start at 0, so a share worked out from them needs a case for 0. The record does not
  // keep bytes_copied or files_completed within their totals.
  std::uint64_t bytes_total = 0;
  std::uint64_t files_completed = 0;
  std::uint64_t files_total = 0;
};

// Payload of "operation-complete"; `error` is written as null, never left out.
struct OperationComplete {
  std::string operation;
  bool success = false;
  std::uint64_t files_count = 0;
  // Independent of success as far as this type goes: whoever fills the record must set both so
  // that they agree.
  std::optional<std::string> error;
};

// Reply of `preflight_local_copy_v2`: the token names the stored copy plan.
struct CopyPreflight {
  // The reply carries only this name and three totals, not the plan itself.
  std::string token;
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  std::uint64_t folders = 0;
};

// Reply of `inspect_delete_items`.
struct DeleteInspection {
  std::uint64_t selected_folders = 0;
  std::uint64_t non_empty_folders = 0;
  // Counted apart, so a folder whose contents could not be listed need not pass for an empty one.
  std::uint64_t unreadable_folders = 0;
};

}  // namespace tx::records

// This specialization has to be visible wherever the record is converted, which is why it sits in
// the same header as the struct.
template <>
struct tx::json::RecordTraits<tx::records::FileOperationOutcome> {
  using R = tx::records::FileOperationOutcome;
  static constexpr std::string_view name = "FileOperationOutcome";
  static constexpr bool strict = false;
  // The list is kept by hand: a member added to the struct needs an entry here to appear in the
  // JSON. The strings are the keys the receiver sees, so a member can be renamed freely but a key
  // cannot.
  static constexpr auto fields = std::tuple{
      optional("completed_sources", &R::completed_sources),
      required("success", &R::success),
      required("message", &R::message),
      required<UsizeCodec>("files_processed", &R::files_processed),
      required<UsizeCodec>("files_failed", &R::files_failed),
      required("partial_success", &R::partial_success),
      required("failed_items", &R::failed_items),
      required("user_cancelled", &R::user_cancelled),
  };
};

template <>
struct tx::json::RecordTraits<tx::records::OperationResult> {
  using R = tx::records::OperationResult;
  static constexpr std::string_view name = "OperationResult";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("success", &R::success),
      required("message", &R::message),
      required<UsizeCodec>("files_processed", &R::files_processed),
  };
};

template <>
struct tx::json::RecordTraits<tx::records::OperationProgress> {
  using R = tx::records::OperationProgress;
  static constexpr std::string_view name = "OperationProgress";
  static constexpr bool strict = false;
  // Each 64-bit count in this header names UsizeCodec explicitly; a new count should do the same
  // to be written alike.
  static constexpr auto fields = std::tuple{
      required("operation", &R::operation),
      required("current_file", &R::current_file),
      required<UsizeCodec>("bytes_copied", &R::bytes_copied),
      required<UsizeCodec>("bytes_total", &R::bytes_total),
      required<UsizeCodec>("files_completed", &R::files_completed),
      required<UsizeCodec>("files_total", &R::files_total),
  };
};

template <>
struct tx::json::RecordTraits<tx::records::OperationComplete> {
  using R = tx::records::OperationComplete;
  static constexpr std::string_view name = "OperationComplete";
  static constexpr bool strict = false;
  // The error goes through optional() because it may have no value; the other three are present in
  // each event.
  static constexpr auto fields = std::tuple{
      required("operation", &R::operation),
      required("success", &R::success),
      required<UsizeCodec>("files_count", &R::files_count),
      optional("error", &R::error),
  };
};

template <>
struct tx::json::RecordTraits<tx::records::CopyPreflight> {
  using R = tx::records::CopyPreflight;
  static constexpr std::string_view name = "CopyPreflight";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("token", &R::token),
      required<UsizeCodec>("items", &R::items),
      required<UsizeCodec>("bytes", &R::bytes),
      required<UsizeCodec>("folders", &R::folders),
  };
};

template <>
struct tx::json::RecordTraits<tx::records::DeleteInspection> {
  using R = tx::records::DeleteInspection;
  static constexpr std::string_view name = "DeleteInspection";
  static constexpr bool strict = false;
  // These keys are camelCase, unlike the snake_case ones of the records above, so a key cannot be
  // derived from its member name by one rule for the whole header.
  static constexpr auto fields = std::tuple{
      required<UsizeCodec>("selectedFolders", &R::selected_folders),
      required<UsizeCodec>("nonEmptyFolders", &R::non_empty_folders),
      required<UsizeCodec>("unreadableFolders", &R::unreadable_folders),
  };
};
