// The requests of a folder comparison session, each read from the command
// argument `request`. Reading checks form and kinds only: the session itself
// looks up the session, compares generations and judges sort modes, actions
// and presets, so any text (the empty one included) passes here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace tx::sync {

// Names one comparison session; also the reply of `start_sync_compare`.
struct SyncSessionKey {
  // Used together with the generation: `gate_session` hands both to the registry to find the
  // session, so an id alone does not name one.
  std::string session_id;
  std::uint64_t generation = 0;
  // Compares both members, so the same session id with another generation is a different key.
  friend bool operator==(const SyncSessionKey&, const SyncSessionKey&) = default;
};

// The same two fields as a session key, but a record of its own whose error
// texts carry its own name.
struct SyncActionStatsRequest {
  std::string session_id;
  std::uint64_t generation = 0;
};

// The one request here without a session id: the session comes into being through it, and the
// reply supplies the key the other requests then carry.
struct StartSyncCompareRequest {
  std::string left_root;
  std::string right_root;
  std::string pattern;
  bool subdirs = false;
  bool ignore_date = false;
};

// Asks for a window of the view that the sort mode and the seven show flags describe. An offset
// has meaning only within that view: the same offset under another sort mode or other flags can
// name another row.
struct SyncPageRequest {
  std::string session_id;
  std::uint64_t generation = 0;
  std::uint64_t offset = 0;
  std::uint32_t limit = 0;
  std::string sort_mode;
  bool show_equal = false;
  bool show_different = false;
  bool show_unique_left = false;
  bool show_unique_right = false;
  bool show_conflict = false;
  bool show_special = false;
  bool show_marked = false;
};

// Sets one action on rows picked one by one. `apply_sync_actions` refuses more than 512 ids. An
// empty list changes no row and still returns a fresh summary, and an id that matches no row is
// passed over.
struct SetSyncActionsRequest {
  std::string session_id;
  std::uint64_t generation = 0;
  std::vector<std::string> ids;  // the `id` of each `SyncRow` to change
  // Must be one of the names in `kActions`, 'none' included, which clears a mark. A row the action
  // does not suit is set to 'none' rather than refused.
  std::string action;
};

// Sets one action on a range of the sorted and filtered view.
struct SetSyncActionRangeRequest {
  std::string session_id;
  std::uint64_t generation = 0;
  // Both ends belong to the range and may come in either order: 3 and 7, or 7 and 3, select the
  // five rows at offsets 3 to 7. Equal ends select one row.
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
  std::string action;
  // The sort mode and the flags below have to be those of the page the offsets were taken from.
  // The range is worked out again from them, so other values would mark other rows than the ones
  // picked.
  std::string sort_mode;
  bool show_equal = false;
  bool show_different = false;
  bool show_unique_left = false;
  bool show_unique_right = false;
  bool show_conflict = false;
  bool show_special = false;
  bool show_marked = false;
};

// Gives each row of the comparison a new action by one rule, replacing the marks set before. No
// filter is sent, so rows the current view hides are changed as well.
struct SetSyncActionPresetRequest {
  std::string session_id;
  std::uint64_t generation = 0;
  // `apply_sync_action_preset` knows "none", "left-to-right" and "right-to-left" and fails on any
  // other text.
  std::string preset;
};

// Reads on from a row id instead of an offset, taking up where an earlier batch ended.
struct SyncExecutionBatchRequest {
  std::string session_id;
  std::uint64_t generation = 0;
  std::optional<std::string> after_id;  // none: the batch starts at the beginning
  std::uint32_t limit = 0;
  std::vector<std::string> include_actions;
};

// Starts a run for the listed actions. Both flags begin as false, so code that builds this record
// itself has to ask for overwrites explicitly.
struct ExecuteSyncRequest {
  std::string session_id;
  std::uint64_t generation = 0;
  std::string op_id;
  std::vector<std::string> include_actions;
  bool confirm_overwrites = false;
  bool retry_incomplete_only = false;
};

// A window over the plan rows of an execution, answered by a `SyncExecutionResultsPage`.
struct SyncExecutionResultsRequest {
  std::string session_id;
  std::uint64_t generation = 0;
  std::uint64_t offset = 0;
  std::uint32_t limit = 0;
  bool incomplete_only = false;
};

}  // namespace tx::sync

template <>
struct tx::json::RecordTraits<tx::sync::SyncSessionKey> {
  using R = tx::sync::SyncSessionKey;
  // The name that error texts about this record carry.
  static constexpr std::string_view name = "SyncSessionKey";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("generation", &R::generation),
  };
};

template <>
struct tx::json::RecordTraits<tx::sync::SyncActionStatsRequest> {
  using R = tx::sync::SyncActionStatsRequest;
  // This name is what sets the record apart from `SyncSessionKey`, whose keys are the same;
  // sharing that type would put the wrong name in the error texts.
  static constexpr std::string_view name = "SyncActionStatsRequest";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("generation", &R::generation),
  };
};

template <>
struct tx::json::RecordTraits<tx::sync::StartSyncCompareRequest> {
  using R = tx::sync::StartSyncCompareRequest;
  static constexpr std::string_view name = "StartSyncCompareRequest";
  static constexpr bool strict = false;
  // Only the two roots go through `PathCodec`. The pattern is read as ordinary text, since it is
  // not itself a path to open.
  static constexpr auto fields = std::tuple{
      // A NUL would cut the path the kernel sees: refused here.
      required<PathCodec>("leftRoot", &R::left_root),
      required<PathCodec>("rightRoot", &R::right_root),
      required("pattern", &R::pattern),
      required("subdirs", &R::subdirs),
      required("ignoreDate", &R::ignore_date),
  };
};

template <>
struct tx::json::RecordTraits<tx::sync::SyncPageRequest> {
  using R = tx::sync::SyncPageRequest;
  static constexpr std::string_view name = "SyncPageRequest";
  static constexpr bool strict = false;
  // From "sortMode" on, the keys are the same as in `SetSyncActionRangeRequest`, so a client can
  // send one set of view settings with both. A new show flag has to be added to both tables and
  // structs.
  static constexpr auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("generation", &R::generation),
      required("offset", &R::offset),
      required("limit", &R::limit),
      required("sortMode", &R::sort_mode),
      required("showEqual", &R::show_equal),
      required("showDifferent", &R::show_different),
      required("showUniqueLeft", &R::show_unique_left),
      required("showUniqueRight", &R::show_unique_right),
      required("showConflict", &R::show_conflict),
      required("showSpecial", &R::show_special),
      required("showMarked", &R::show_marked),
  };
};

template <>
struct tx::json::RecordTraits<tx::sync::SetSyncActionsRequest> {
  using R = tx::sync::SetSyncActionsRequest;
  static constexpr std::string_view name = "SetSyncActionsRequest";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("generation", &R::generation),
      required("ids", &R::ids),
      required("action", &R::action),
  };
};

template <>
struct tx::json::RecordTraits<tx::sync::SetSyncActionRangeRequest> {
  using R = tx::sync::SetSyncActionRangeRequest;
  static constexpr std::string_view name = "SetSyncActionRangeRequest";
  static constexpr bool strict = false;
  // The two offsets are read as they come, in whichever order; `fill_selected_ids` sorts them.
  static constexpr auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("generation", &R::generation),
      required("startOffset", &R::start_offset),
      required("endOffset", &R::end_offset),
      required("action", &R::action),
      required("sortMode", &R::sort_mode),
      required("showEqual", &R::show_equal),
      required("showDifferent", &R::show_different),
      required("showUniqueLeft", &R::show_unique_left),
      required("showUniqueRight", &R::show_unique_right),
      required("showConflict", &R::show_conflict),
      required("showSpecial", &R::show_special),
      required("showMarked", &R::show_marked),
  };
};

template <>
struct tx::json::RecordTraits<tx::sync::SetSyncActionPresetRequest> {
  using R = tx::sync::SetSyncActionPresetRequest;
  static constexpr std::string_view name = "SetSyncActionPresetRequest";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("generation", &R::generation),
      required("preset", &R::preset),
  };
};

template <>
struct tx::json::RecordTraits<tx::sync::SyncExecutionBatchRequest> {
  using R = tx::sync::SyncExecutionBatchRequest;
  static constexpr std::string_view name = "SyncExecutionBatchRequest";
  static constexpr bool strict = false;
  // "afterId" is the only optional key among the requests, because the first batch has no row to
  // follow.
  static constexpr auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("generation", &R::generation),
      optional("afterId", &R::after_id),
      required("limit", &R::limit),
      required("includeActions", &R::include_actions),
  };
};

template <>
struct tx::json::RecordTraits<tx::sync::ExecuteSyncRequest> {
  using R = tx::sync::ExecuteSyncRequest;
  static constexpr std::string_view name = "ExecuteSyncRequest";
  static constexpr bool strict = false;
  // Both flags are listed as required, so a client states its choice on overwrites and retries
  // with every run instead of leaning on a default.
  static constexpr auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("generation", &R::generation),
      required("opId", &R::op_id),
      required("includeActions", &R::include_actions),
      required("confirmOverwrites", &R::confirm_overwrites),
      required("retryIncompleteOnly", &R::retry_incomplete_only),
  };
};

template <>
struct tx::json::RecordTraits<tx::sync::SyncExecutionResultsRequest> {
  using R = tx::sync::SyncExecutionResultsRequest;
  static constexpr std::string_view name = "SyncExecutionResultsRequest";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("generation", &R::generation),
      required("offset", &R::offset),
      required("limit", &R::limit),
      required("incompleteOnly", &R::incomplete_only),
  };
};
