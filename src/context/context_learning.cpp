/*
 * Counts which targets a profile uses from which folder and offers the frequent ones back.
 * Recording validates a report, drops it if it is dismissed or under an excluded root, then logs
 * the event, raises its counter and prunes both tables in one transaction. Suggestions are read
 * from the counters alone and filtered by dismissals and roots again, since a row may have been
 * stored before those changed. Paths are normalized before they are compared or stored, and the
 * prefix tests rely on that form.
 */
#include "context/context_learning.h"

#include <chrono>

#include "context/context_paths.h"
#include "context/context_store.h"
#include "json/json.h"

namespace tx::context {
namespace {

constexpr std::int64_t kEventMaxAgeSeconds = 7'776'000;  // 90 days
constexpr std::int64_t kMaxEvents = 5'000;
constexpr std::int64_t kMaxCounts = 10'000;

// A navigation is matched without its context, because its target is a direct child and so already
// implies the parent folder. Other actions must match the context too. The two queries below draw
// the same line and have to change together with this.
bool matches_dismissal(const DismissedContextSuggestion& dismissal, const std::string& profile,
                       const std::string& context_key, const std::string& action,
                       const std::string& target_key) {
  return dismissal.profile == profile && dismissal.action == action &&
         dismissal.target == target_key &&
         (action == kNavigateAction || dismissal.context == context_key);
}

// Dismissals and excluded roots travel as JSON parameters, so the statements
// never change and no input becomes part of SQL.
constexpr std::string_view kNavigationQuery =
    "SELECT action,CASE WHEN target_display='' THEN target_path ELSE target_display END,uses,last_used "
    "FROM context_counts WHERE profile=?1 AND action='navigate' "
    "AND substr(target_path,1,length(?2))=?2 "
    "AND NOT EXISTS (SELECT 1 FROM json_each(?3) d WHERE json_extract(d.value,'$.profile')=profile "
    "AND json_extract(d.value,'$.action')=action AND json_extract(d.value,'$.target')=target_path) "
    "AND NOT EXISTS (SELECT 1 FROM json_each(?4) r WHERE "
    "target_path=r.value OR substr(target_path,1,length(r.value)+1)=r.value||char(47) "
    "OR context_path=r.value OR substr(context_path,1,length(r.value)+1)=r.value||char(47)) "
    "ORDER BY uses DESC,last_used DESC LIMIT 8";

// Ranks rows within each action and keeps three per action, so one busy action cannot crowd out
// the others. char(47) is the slash: root "/a/b" covers "/a/b/c" but not "/a/bc". The target is
// tested against the roots just for copy and move.
constexpr std::string_view kActionQuery =
    "SELECT action,target_display,uses,last_used FROM ("
    "SELECT action,CASE WHEN target_display='' THEN target_path ELSE target_display END AS target_display,uses,last_used,"
    "ROW_NUMBER() OVER (PARTITION BY action ORDER BY uses DESC,last_used DESC) AS action_rank "
    "FROM context_counts WHERE profile=?1 AND context_path=?2 AND action!='navigate' "
    "AND NOT EXISTS (SELECT 1 FROM json_each(?3) d WHERE json_extract(d.value,'$.profile')=profile "
    "AND json_extract(d.value,'$.context')=context_path AND json_extract(d.value,'$.action')=action "
    "AND json_extract(d.value,'$.target')=target_path) "
    "AND NOT EXISTS (SELECT 1 FROM json_each(?4) r WHERE context_path=r.value "
    "OR substr(context_path,1,length(r.value)+1)=r.value||char(47) "
    "OR (action IN ('copy','move') AND (target_path=r.value "
    "OR substr(target_path,1,length(r.value)+1)=r.value||char(47))))"
    ") WHERE action_rank <= 3 ORDER BY uses DESC,last_used DESC LIMIT 18";

// Appends to the list, so two queries can fill the same one in turn. Both SELECTs must keep the
// column order action, target, uses, last use.
Result<void> read_patterns(platform::SqliteStatement& query,
                           std::vector<LearnedContextPattern>& out) {
  while (TX_TRY(query.step())) {
    out.push_back({.action = TX_TRY(query.text(0)),
                   .target = TX_TRY(query.text(1)),
                   .uses = TX_TRY(query.integer(2)),
                   .last_used = TX_TRY(query.integer(3))});
  }
  return {};
}

Result<std::int64_t> count_rows(platform::SqliteConnection& db, std::string_view sql) {
  auto count = TX_TRY(db.prepare(sql));
  if (!TX_TRY(count.step())) return std::int64_t{0};
  return count.integer(0);
}

// Keeps the log within 90 days of `now` and at the 5,000 highest ids. The
// ids past the cap are those up to the 5,001st highest: one walk down the
// row ids, where "id NOT IN (the highest 5,000)" built a set of all of them
// at every write.
Result<void> prune_events(platform::SqliteConnection& db, std::int64_t now) {
  // With ids 1 to 5,003 the subquery skips 5,000 from the top and gives 3, so ids 1 to 3 go. With
  // 5,000 rows or fewer it gives NULL, the comparison matches nothing and age alone decides.
  return TX_TRY(db.prepare("DELETE FROM context_events WHERE occurred_at < ?1 OR id <= "
                           "(SELECT id FROM context_events ORDER BY id DESC LIMIT 1 OFFSET ?2)"))
      .bind(1, now - kEventMaxAgeSeconds)
      .bind(2, kMaxEvents)
      .run();
}

// Keeps the 10,000 counters used last. Sorting the whole table at every
// write took longer than the rest of the write; the count is cheap, and
// only when a new counter passed the cap are the oldest ones sought.
Result<void> prune_counts(platform::SqliteConnection& db) {
  const std::int64_t excess =
      TX_TRY(count_rows(db, "SELECT COUNT(*) FROM context_counts")) - kMaxCounts;
  // Zero or negative means the cap is not passed; 10,001 rows give 1, and one counter goes.
  if (excess <= 0) return {};
  return TX_TRY(db.prepare("DELETE FROM context_counts WHERE rowid IN "
                           "(SELECT rowid FROM context_counts ORDER BY last_used ASC LIMIT ?1)"))
      .bind(1, excess)
      .run();
}

}  // namespace

Result<std::int64_t> system_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 is reported as an error instead of giving a negative time.
  if (since.count() < 0) {
    return fail_text(ErrorKind::Other, "second time provided was later than self");
  }
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

// The profile, paths, token target and dismissals are checked before a report may be ignored, so a
// malformed one fails even where it would not be stored. An ignored report returns success, and
// the caller cannot tell it from a recorded one.
Result<void> record_context_action(const std::filesystem::path& store,
                                   const ContextActionReport& report, UnixClock clock) {
  const auto roots = collect_excluded_roots();
  if (!is_context_action(report.action)) {
    return fail_text(ErrorKind::Invalid, "Unsupported contextual action");
  }
  if (!is_valid_context_profile(report.profile)) return fail_text(ErrorKind::Invalid, "Invalid profile");
  const std::string context_key = TX_TRY(normalize_context_path(report.context));
  const bool path_action = is_path_action(report.action);
  // The display text is what suggestions show; the key below identifies the counter and is what
  // gets compared.
  const std::string display = path_action ? context_display_path(report.target) : report.target;
  std::string target_key;
  if (path_action) {
    target_key = TX_TRY(normalize_context_path(report.target));
  } else if (is_valid_token_target(report.action, report.target)) {
    target_key = report.target;
  } else {
    return fail_text(ErrorKind::Invalid, "Invalid contextual action target");
  }
  const auto dismissals = TX_TRY(normalize_dismissed_suggestions(report.dismissed));

  if (is_within_any_root(context_key, roots)) return {};
  if (path_action && is_within_any_root(target_key, roots)) return {};
  for (const auto& dismissal : dismissals) {
    if (matches_dismissal(dismissal, report.profile, context_key, report.action, target_key)) return {};
  }
  if (report.action == kNavigateAction) {
    // With the prefix "/a/", target "/a/b" leaves "b" and passes. "/a/b/c" leaves "b/c" and fails
    // as a deeper folder, and "/a/" itself leaves nothing and fails too.
    const std::string prefix = child_prefix_of(context_key);
    if (!target_key.starts_with(prefix)) {
      return fail_text(ErrorKind::Invalid, "Navigation target is not a child folder");
    }
    const std::string_view rest = std::string_view(target_key).substr(prefix.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) {
      return fail_text(ErrorKind::Invalid, "Navigation target is not a direct child folder");
    }
  }
  // A target equal to its own context, such as a copy into the same folder, is not worth
  // suggesting there and is dropped.
  if (target_key == context_key) return {};
  // Read once, so the event, the counter and the age limit share one time. A failing clock returns
  // before the store is opened.
  const std::int64_t now = TX_TRY(clock());

  auto db = TX_TRY(open_context_store(store));
  // The event, its counter and the pruning become visible together at the commit. A deferred
  // transaction takes the write lock at its first write, here the insert.
  auto transaction = TX_TRY(platform::SqliteTransaction::begin(db, "BEGIN DEFERRED"));
  TX_TRY(TX_TRY(db.prepare("INSERT INTO context_events(profile,context_path,action,target_path,"
                           "occurred_at) VALUES (?1,?2,?3,?4,?5)"))
             .bind(1, report.profile)
             .bind(2, context_key)
             .bind(3, report.action)
             .bind(4, target_key)
             .bind(5, now)
             .run());
  // The first report of a combination stores 1 use; a repeat raises it to 2 and takes over the
  // newer time and display text. SQLite accepts this conflict clause only with a unique index on
  // exactly these four columns.
  TX_TRY(TX_TRY(db.prepare(
                    "INSERT INTO context_counts(profile,context_path,action,target_path,"
                    "target_display,uses,last_used) VALUES (?1,?2,?3,?4,?5,1,?6)\n"
                    "ON CONFLICT(profile,context_path,action,target_path) DO UPDATE SET "
                    "uses=uses+1,last_used=excluded.last_used,target_display=excluded.target_display"))
             .bind(1, report.profile)
             .bind(2, context_key)
             .bind(3, report.action)
             .bind(4, target_key)
             .bind(5, display)
             .bind(6, now)
             .run());
  TX_TRY(prune_events(db, now));
  TX_TRY(prune_counts(db));
  return transaction.commit();
}

Result<std::vector<LearnedContextPattern>> get_context_suggestions(
    const std::filesystem::path& store, const std::string& profile, const std::string& context,
    std::span<const DismissedContextSuggestion> dismissed) {
  const auto roots = collect_excluded_roots();
  const std::string context_key = TX_TRY(normalize_context_path(context));
  // An excluded folder gives an empty list, not an error, and the dismissals are then not checked
  // at all.
  if (is_within_any_root(context_key, roots)) return std::vector<LearnedContextPattern>{};
  const auto dismissals = TX_TRY(normalize_dismissed_suggestions(dismissed));
  const std::string dismissed_json = json::to_text(dismissals);
  const std::string roots_json = json::to_text(roots);

  auto db = TX_TRY(open_context_store(store));
  std::vector<LearnedContextPattern> patterns;
  auto navigation = TX_TRY(db.prepare(kNavigationQuery));
  // The second parameter differs between the queries: here it is a prefix that finds the folder's
  // children, while the action query takes the folder's own key.
  navigation.bind(1, profile).bind(2, child_prefix_of(context_key)).bind(3, dismissed_json).bind(4, roots_json);
  TX_TRY(read_patterns(navigation, patterns));
  auto actions = TX_TRY(db.prepare(kActionQuery));
  actions.bind(1, profile).bind(2, context_key).bind(3, dismissed_json).bind(4, roots_json);
  // Navigation stays in front: up to 8 entries, then up to 18 actions, with no sorting across the
  // two groups.
  TX_TRY(read_patterns(actions, patterns));
  return patterns;
}

Result<ContextLearningStats> get_context_learning_stats(const std::filesystem::path& store) {
  auto db = TX_TRY(open_context_store(store));
  ContextLearningStats stats;
  stats.recent_events = TX_TRY(count_rows(db, "SELECT COUNT(*) FROM context_events"));
  stats.learned_patterns = TX_TRY(count_rows(db, "SELECT COUNT(*) FROM context_counts"));
  return stats;
}

// Both tables are emptied in one commit, so counters never outlast their log through a half-done
// clear.
Result<void> clear_context_learning(const std::filesystem::path& store) {
  auto db = TX_TRY(open_context_store(store));
  {
    auto transaction = TX_TRY(platform::SqliteTransaction::begin(db, "BEGIN DEFERRED"));
    TX_TRY(db.execute("DELETE FROM context_events"));
    TX_TRY(db.execute("DELETE FROM context_counts"));
    TX_TRY(transaction.commit());
  }
  // VACUUM cannot run inside a transaction, so this follows the block above. The checkpoint copies
  // the write-ahead log into the database and truncates it; VACUUM rebuilds the file without the
  // pages the deletes freed. An error here is returned although the rows are already gone.
  return db.execute("PRAGMA wal_checkpoint(TRUNCATE); VACUUM;");
}

}  // namespace tx::context
