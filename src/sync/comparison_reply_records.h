// The replies of a folder comparison session and its scanning progress. They
// are only written: the session hands over every text (phases, states,
// actions, reasons, sides, statuses, errors) and the writers pass them on
// unchecked. An absent optional value is written as null, never left out,
// because the interface tells "none" from "not sent" by the key's presence.
// `start_sync_compare` answers a `SyncSessionKey`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "sync/comparison_request_records.h"

namespace tx::sync {

// Also the `status` of "sync-session-progress" (comparison_event_records.h),
// written by the codec in the same key order as the `status` of a page.
struct SyncScanProgress {
  // The phase, like the other texts of these replies, is plain text that nothing checks on the way
  // out; a misspelled one reaches the interface as it is.
  std::string phase;
  std::uint64_t scanned_left = 0;
  std::uint64_t scanned_right = 0;
  bool complete = false;
  bool cancelled = false;
  // Empty while there is no error, which the interface then sees as `"error": null`.
  std::optional<std::string> error;
};

// One side of a compared item.
struct SyncEntry {
  std::string relative_path;
  std::string name;
  std::string side;
  // Repeated on the row itself, so a reader can tell a folder from a file without first finding
  // out which side is present.
  bool is_dir = false;
  std::uint64_t size = 0;
  std::string modified;
  std::string full_path;
  bool is_reparse = false;
};

// One compared item, joining what the two sides hold under one relative path. A side that lacks
// the item leaves its entry empty, so readers have to test `left` and `right` before use and take
// the common facts from the row.
struct SyncRow {
  // The key by which `SetSyncActionsRequest` names the rows it changes.
  std::string id;
  std::string relative_path;
  std::string name;
  bool is_dir = false;
  std::optional<SyncEntry> left;   // none when the left side lacks the item
  std::optional<SyncEntry> right;  // none when the right side lacks the item
  // Decides which actions a row can take: the rule in sync_actions.cpp stores 'none' for
  // 'type-conflict', 'error' and 'reparse', and the presets look for 'unique-left', 'unique-right'
  // and 'different'.
  std::string state;
  // One of the names in `kActions` of sync_actions.cpp, where 'none' stands for an unmarked row.
  std::string action;
  std::string reason;
};

// Row counts of a comparison; the reply of the three action setters.
struct SyncSummary {
  std::uint64_t total = 0;
  std::uint64_t equal = 0;
  std::uint64_t different = 0;
  std::uint64_t unique_left = 0;
  std::uint64_t unique_right = 0;
  std::uint64_t conflict = 0;
  std::uint64_t special = 0;
  // Rows whose action is not 'none', whatever their state, so this overlaps the counts by state
  // and is not a further part of the total. `refresh_marked_summary` recounts it after an action
  // setter has run and leaves the other counts alone.
  std::uint64_t marked = 0;
};

// `read_sync_action_stats` fills this by position as {count, size}. Both members have the same
// type, so swapping them here would still compile and would exchange rows and bytes in the reply.
struct SyncActionTotal {
  std::uint64_t count = 0;  // rows
  std::uint64_t size = 0;   // bytes
};

// One total for each action other than 'none'. The totals start at zero, so an action no row
// carries is still written, with count 0 and size 0.
struct SyncActionStats {
  SyncActionTotal copy_left_to_right;
  SyncActionTotal copy_right_to_left;
  SyncActionTotal delete_left;
  SyncActionTotal delete_right;
  // Counts a row once but adds the sizes of both sides: one row with 100 bytes left and 40 bytes
  // right gives count 1 and size 140.
  SyncActionTotal delete_both;
};

// A window of rows together with the scan's progress and the row counts, so one reply is enough to
// redraw the view. The session id and generation let the receiver tell which comparison the page
// belongs to.
struct SyncPage {
  std::string session_id;
  std::uint64_t generation = 0;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  std::vector<SyncRow> rows;
  SyncScanProgress status;
  SyncSummary stats;
};

// One planned action of an execution.
struct SyncPlanRow {
  std::uint64_t seq = 0;
  std::string action;
  std::string source;
  // Empty for an action without a destination, and then written as null.
  std::optional<std::string> destination;
  std::string status;
  std::optional<std::string> error;
};

// Rows come in batches: a request without `after_id` starts at the beginning, and a reply without
// `next_cursor` ends the sequence. The end is told by the missing cursor, so a reader need not
// compare row counts.
struct SyncExecutionBatch {
  std::string session_id;
  std::uint64_t generation = 0;
  std::uint64_t total = 0;
  std::optional<std::string> next_cursor;  // none after the last batch
  std::vector<SyncRow> rows;               // written as a page's rows
};

struct SyncExecutionResult {
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  // A count here, unlike the flag of the same name in `SyncScanProgress`; the flag of an execution
  // is `user_cancelled`.
  std::uint64_t cancelled = 0;
  std::uint64_t not_attempted = 0;
  std::uint64_t copied = 0;
  std::uint64_t deleted = 0;
  bool user_cancelled = false;
};

// Carries no session id, generation or offset, unlike `SyncPage`, so the receiver has to remember
// which request it answers.
struct SyncExecutionResultsPage {
  std::uint64_t total = 0;
  std::vector<SyncPlanRow> rows;
};

}  // namespace tx::sync

// A specialization must stand in a namespace that encloses the template, which is why these follow
// the closing brace of tx::sync. It also has to be seen before anything uses the record's traits.
template <>
struct tx::json::RecordTraits<tx::sync::SyncScanProgress> {
  using R = tx::sync::SyncScanProgress;
  static constexpr std::string_view name = "SyncScanProgress";
  static constexpr bool strict = false;
  // Ties each JSON key to its member, in the order the keys are written. In these tables a
  // `std::optional` member is listed with `optional` and any other with `required`; keep that
  // pairing when adding one.
  static constexpr auto fields = std::tuple{
      required("phase", &R::phase),
      required("scannedLeft", &R::scanned_left),
      required("scannedRight", &R::scanned_right),
      required("complete", &R::complete),
      required("cancelled", &R::cancelled),
      optional("error", &R::error),
  };
};

template <>
struct tx::json::RecordTraits<tx::sync::SyncEntry> {
  using R = tx::sync::SyncEntry;
  static constexpr std::string_view name = "SyncEntry";
  static constexpr bool strict = false;
  // A member added to the struct stays out of the JSON until it is listed here too, and a renamed
  // key changes what the interface has to look for.
  static constexpr auto fields = std::tuple{
      required("relativePath", &R::relative_path),
      required("name", &R::name),
      required("side", &R::side),
      required("isDir", &R::is_dir),
      required("size", &R::size),
      required("modified", &R::modified),
      required("fullPath", &R::full_path),
      required("isReparse", &R::is_reparse),
  };
};

template <>
struct tx::json::RecordTraits<tx::sync::SyncRow> {
  using R = tx::sync::SyncRow;
  static constexpr std::string_view name = "SyncRow";
  static constexpr bool strict = false;
  // `left` and `right` are nested records with the keys of `SyncEntry`. An item found only on the
  // left goes out with its `left` object and `"right": null`.
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("relativePath", &R::relative_path),
      required("name", &R::name),
      required("isDir", &R::is_dir),
      optional("left", &R::left),
      optional("right", &R::right),
      required("state", &R::state),
      required("action", &R::action),
      required("reason", &R::reason),
  };
};

template <>
struct tx::json::RecordTraits<tx::sync::SyncSummary> {
  using R = tx::sync::SyncSummary;
  static constexpr std::string_view name = "SyncSummary";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("total", &R::total),
      required("equal", &R::equal),
      required("different", &R::different),
      required("uniqueLeft", &R::unique_left),
      required("uniqueRight", &R::unique_right),
      required("conflict", &R::conflict),
      required("special", &R::special),
      required("marked", &R::marked),
  };
};

template <>
struct tx::json::RecordTraits<tx::sync::SyncActionTotal> {
  using R = tx::sync::SyncActionTotal;
  static constexpr std::string_view name = "SyncActionTotal";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("count", &R::count),
      required("size", &R::size),
  };
};

template <>
struct tx::json::RecordTraits<tx::sync::SyncActionStats> {
  using R = tx::sync::SyncActionStats;
  static constexpr std::string_view name = "SyncActionStats";
  static constexpr bool strict = false;
  // Each value is an object of its own, such as {"count": 2, "size": 300} under "copyLeftToRight".
  static constexpr auto fields = std::tuple{
      required("copyLeftToRight", &R::copy_left_to_right),
      required("copyRightToLeft", &R::copy_right_to_left),
      required("deleteLeft", &R::delete_left),
      required("deleteRight", &R::delete_right),
      required("deleteBoth", &R::delete_both),
  };
};

template <>
struct tx::json::RecordTraits<tx::sync::SyncPage> {
  using R = tx::sync::SyncPage;
  static constexpr std::string_view name = "SyncPage";
  static constexpr bool strict = false;
  // The key "stats" holds the row counts of `SyncSummary`, not the totals per action of
  // `SyncActionStats`, which are a separate reply.
  static constexpr auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("generation", &R::generation),
      required("offset", &R::offset),
      required("total", &R::total),
      required("rows", &R::rows),
      required("status", &R::status),
      required("stats", &R::stats),
  };
};

template <>
struct tx::json::RecordTraits<tx::sync::SyncPlanRow> {
  using R = tx::sync::SyncPlanRow;
  static constexpr std::string_view name = "SyncPlanRow";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("seq", &R::seq),
      required("action", &R::action),
      required("source", &R::source),
      optional("destination", &R::destination),
      required("status", &R::status),
      optional("error", &R::error),
  };
};

template <>
struct tx::json::RecordTraits<tx::sync::SyncExecutionBatch> {
  using R = tx::sync::SyncExecutionBatch;
  static constexpr std::string_view name = "SyncExecutionBatch";
  static constexpr bool strict = false;
  // The rows use the traits of `SyncRow`, so a change of that table shows in pages and in
  // execution batches alike.
  static constexpr auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("generation", &R::generation),
      required("total", &R::total),
      optional("nextCursor", &R::next_cursor),
      required("rows", &R::rows),
  };
};

template <>
struct tx::json::RecordTraits<tx::sync::SyncExecutionResult> {
  using R = tx::sync::SyncExecutionResult;
  static constexpr std::string_view name = "SyncExecutionResult";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("total", &R::total),
      required("completed", &R::completed),
      required("skipped", &R::skipped),
      required("failed", &R::failed),
      required("cancelled", &R::cancelled),
      required("notAttempted", &R::not_attempted),
      required("copied", &R::copied),
      required("deleted", &R::deleted),
      required("userCancelled", &R::user_cancelled),
  };
};

template <>
struct tx::json::RecordTraits<tx::sync::SyncExecutionResultsPage> {
  using R = tx::sync::SyncExecutionResultsPage;
  static constexpr std::string_view name = "SyncExecutionResultsPage";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("total", &R::total),
      required("rows", &R::rows),
  };
};
