#include "portable_metadata/metadata_store.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/path_forms.h"
#include "records/rfc3339.h"

namespace tx::portable_metadata {

namespace {

constexpr int kBusyTimeoutMs = 5000;

constexpr std::array<std::string_view, 11> kTables = {
    "schema_meta", "label_workflows", "labels",          "tags",
    "item_metadata", "item_tags",     "label_conflicts", "label_conflict_history",
    "label_conflict_catalogs", "stacks", "stack_items",
};

constexpr std::string_view kSchemaScript =
    "CREATE TABLE IF NOT EXISTS schema_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS label_workflows (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
    "sort_order INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS labels (id TEXT PRIMARY KEY, workflow_id TEXT NOT NULL DEFAULT 'default', "
    "name TEXT NOT NULL, color TEXT NOT NULL, description TEXT NOT NULL DEFAULT '', "
    "sort_order INTEGER NOT NULL, shortcut TEXT, next_label_id TEXT, terminal INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS tags (id TEXT PRIMARY KEY, name TEXT NOT NULL, slug TEXT NOT NULL UNIQUE, "
    "color TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS item_metadata (rel_path TEXT PRIMARY KEY, label_id TEXT, "
    "updated_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS item_tags (rel_path TEXT NOT NULL, tag_id TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, PRIMARY KEY (rel_path, tag_id));"
    "CREATE TABLE IF NOT EXISTS label_conflicts (rel_path TEXT NOT NULL, label_id TEXT NOT NULL, "
    "created_at TEXT NOT NULL, PRIMARY KEY (rel_path, label_id));"
    "CREATE TABLE IF NOT EXISTS label_conflict_history (rel_path TEXT NOT NULL, label_id TEXT NOT NULL, "
    "chosen_label_id TEXT NOT NULL, saved_catalog TEXT NOT NULL, created_at TEXT NOT NULL, "
    "PRIMARY KEY (rel_path, label_id, created_at));"
    "CREATE TABLE IF NOT EXISTS label_conflict_catalogs (id TEXT PRIMARY KEY, content TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS stacks (id TEXT PRIMARY KEY, primary_rel_path TEXT NOT NULL, "
    "kind TEXT NOT NULL, auto_detected INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS stack_items (stack_id TEXT NOT NULL, rel_path TEXT NOT NULL, "
    "sort_order INTEGER NOT NULL, PRIMARY KEY (stack_id, rel_path));";

struct SeedLabel {
  std::string_view id;
  std::string_view name;
  std::string_view color;
  std::string_view description;
  std::int64_t sort_order;
  std::string_view next_label_id;  // empty: none
  bool terminal;
};

constexpr SeedLabel kSeedLabels[] = {
    {"draft", "Draft", "#60a5fa", "Work has started but is not ready.", 10, "review", false},
    {"review", "Review", "#f59e0b", "Needs attention or approval.", 20, "approved", false},
    {"approved", "Approved", "#22c55e", "Ready to use, publish, or archive.", 30, "archived", false},
    {"blocked", "Blocked", "#ef4444", "Cannot move forward yet.", 40, "", false},
    {"archived", "Archived", "#94a3b8", "Completed and no longer active.", 50, "", true},
};

// What the schema step would have to write; all false for a current store.
struct SchemaGaps {
  bool tables = false;
  bool workflow_column = false;
  bool default_workflow = false;
  bool default_labels = false;
  bool any() const { return tables || workflow_column || default_workflow || default_labels; }
};

Result<SchemaGaps> find_schema_gaps(platform::SqliteConnection& connection) {
  SchemaGaps gaps;
  auto tables = TX_TRY(connection.prepare("SELECT name FROM sqlite_master WHERE type = 'table'"));
  std::size_t found = 0;
  while (TX_TRY(tables.step())) {
    const auto name = TX_TRY(tables.text(0));
    for (const auto table : kTables) found += name == table ? 1 : 0;
  }
  if (found != kTables.size()) {
    // The later probes read tables that may not exist yet.
    gaps.tables = gaps.workflow_column = gaps.default_workflow = gaps.default_labels = true;
    return gaps;
  }
  auto columns = TX_TRY(connection.prepare("PRAGMA table_info(labels)"));
  gaps.workflow_column = true;
  while (TX_TRY(columns.step())) {
    if (TX_TRY(columns.text(1)) == "workflow_id") gaps.workflow_column = false;
  }
  if (gaps.workflow_column) {
    gaps.default_workflow = gaps.default_labels = true;
    return gaps;
  }
  auto workflow = TX_TRY(connection.prepare("SELECT 1 FROM label_workflows WHERE id = 'default'"));
  gaps.default_workflow = !TX_TRY(workflow.step());
  auto count = TX_TRY(connection.prepare("SELECT COUNT(*) FROM labels WHERE workflow_id = 'default'"));
  TX_TRY(count.step());
  gaps.default_labels = TX_TRY(count.integer(0)) == 0;
  return gaps;
}

Result<void> fill_schema_gaps(platform::SqliteConnection& connection) {
  TX_TRY(connection.execute(kSchemaScript));
  auto columns = TX_TRY(connection.prepare("PRAGMA table_info(labels)"));
  bool has_workflow_column = false;
  while (TX_TRY(columns.step())) {
    if (TX_TRY(columns.text(1)) == "workflow_id") has_workflow_column = true;
  }
  if (!has_workflow_column) {
    TX_TRY(connection.execute(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", "labels", "workflow_id",
                                          "TEXT NOT NULL DEFAULT 'default'")));
  }
  TX_TRY(connection.execute(
      "INSERT OR IGNORE INTO label_workflows (id, name, sort_order) VALUES ('default', 'General', 10)"));
  auto count = TX_TRY(connection.prepare("SELECT COUNT(*) FROM labels WHERE workflow_id = 'default'"));
  TX_TRY(count.step());
  if (TX_TRY(count.integer(0)) > 0) return {};
  // A seed id that another workflow owns is skipped: the opening must not
  // fail for good because of the user's own labels.
  auto insert = TX_TRY(connection.prepare(
      "INSERT OR IGNORE INTO labels (id, workflow_id, name, color, description, sort_order, "
      "next_label_id, terminal) VALUES (?1, 'default', ?2, ?3, ?4, ?5, ?6, ?7)"));
  for (const auto& label : kSeedLabels) {
    insert.bind(1, label.id).bind(2, label.name).bind(3, label.color).bind(4, label.description);
    insert.bind(5, label.sort_order);
    if (label.next_label_id.empty()) {
      insert.bind_null(6);
    } else {
      insert.bind(6, label.next_label_id);
    }
    insert.bind(7, std::int64_t{label.terminal ? 1 : 0});
    TX_TRY(insert.run());
    insert.reset();
  }
  return {};
}

// Turning a new store to write-ahead logging needs it alone, and SQLite
// answers busy at once, without its busy wait, when another opening reads it
// meanwhile; so the switch is tried again within the same 5 s.
Result<void> use_write_ahead_log(platform::SqliteConnection& connection) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    auto switched = connection.execute("PRAGMA journal_mode=WAL;");
    if (switched || switched.error().kind() != ErrorKind::Busy || std::chrono::steady_clock::now() >= until) {
      return switched;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// What an opening made that was not there before: the folders from the first
// missing one down to ".tx" (innermost first) and whether the database file
// was missing. A failed opening takes them away again, so that a full disk
// leaves no empty store that would make the folder look managed.
struct MadeForStore {
  std::vector<std::filesystem::path> folders;
  bool database = false;
};

bool entry_missing(const std::filesystem::path& path) {
  struct ::stat info {};
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// Makes the root (links on its way followed: it is the folder the user chose)
// and ".tx" in it, which is made and never followed: SQLite's opening in the
// user's folder then refuses a ".tx" that is a link or not the user's.
Result<void> make_store_folders(std::string_view root, const std::string& path, MadeForStore& made) {
  std::string root_text(root);
  while (root_text.size() > 1 && root_text.back() == '/') root_text.pop_back();
  const auto folder = std::filesystem::path(path).parent_path();
  std::vector<std::filesystem::path> missing_above;
  for (std::filesystem::path above(root_text); entry_missing(above); above = above.parent_path()) {
    missing_above.push_back(above);
    if (above.parent_path() == above) break;
  }
  made.folders = std::move(missing_above);
  std::error_code error;
  std::filesystem::create_directories(root_text, error);  // as mkdir -p, under the umask
  if (error) return fail(Error::from_errno(error.value(), root_text));
  if (::mkdir(folder.c_str(), 0777) == 0) {
    made.folders.insert(made.folders.begin(), folder);
  } else if (errno != EEXIST) {
    return fail_errno(errno, folder.string());
  }
  made.database = entry_missing(path);
  return {};
}

Result<platform::SqliteConnection> open_store_file(const std::string& path) {
  // ".tx" is hidden by its name; there is no system attribute to set here.
  auto connection = TX_TRY(platform::SqliteConnection::open(path, platform::SqliteAccess::ReadWriteCreate,
                                                            kBusyTimeoutMs, platform::SqliteFolder::Users));
  // With the write-ahead log, a commit need not wait for the disk: the log is
  // synced at each checkpoint, so a power cut may lose the latest commits
  // but never leaves the store damaged, and one labelling call is not one
  // disk flush.
  TX_TRY(connection.execute("PRAGMA synchronous=NORMAL"));
  TX_TRY(ensure_metadata_schema(connection));
  return connection;
}

bool empty_regular_file(const std::string& path) {
  struct ::stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0;
}

// The database file goes only when the disk was full and it holds nothing,
// in itself or in its log: another opening that wrote into it meanwhile
// keeps what it wrote. Folders go only when empty.
void undo_new_store(const MadeForStore& made, const std::string& path, const Error& failure) {
  const bool log_empty = entry_missing(path + "-wal") || empty_regular_file(path + "-wal");
  if (failure.kind() == ErrorKind::NoSpace && made.database && log_empty && empty_regular_file(path)) {
    for (const auto* suffix : {"-wal", "-shm", "-journal", ""}) ::unlink((path + suffix).c_str());
  }
  for (const auto& folder : made.folders) ::rmdir(folder.c_str());
}

}  // namespace

std::string metadata_store_path(std::string_view root) {
  std::string path(root);
  if (path.empty() || path.back() != '/') path += '/';
  path += ".tx/metadata.sqlite";
  return path;
}

Result<void> ensure_metadata_schema(platform::SqliteConnection& connection) {
  TX_TRY(use_write_ahead_log(connection));
  if (!TX_TRY(find_schema_gaps(connection)).any()) return {};
  auto transaction = TX_TRY(platform::SqliteTransaction::begin(connection, "BEGIN IMMEDIATE"));
  TX_TRY(fill_schema_gaps(connection));
  return transaction.commit();
}

Result<platform::SqliteConnection> open_metadata_store(std::string_view root) {
  if (root.empty() || root.front() != '/') {
    return fail_text(ErrorKind::Invalid, std::string(kRootNotAbsolute));
  }
  const auto path = metadata_store_path(root);
  MadeForStore made;
  auto opened = [&]() -> Result<platform::SqliteConnection> {
    TX_TRY(make_store_folders(root, path, made));
    return open_store_file(path);
  }();
  if (!opened) undo_new_store(made, path, opened.error());
  return opened;
}

Result<platform::SqliteConnection> open_existing_metadata_store(std::string_view root) {
  // A relative root meets the opening's own refusal before any lookup, which
  // would be relative to the working folder.
  if (!root.empty() && root.front() == '/') {
    struct ::stat info {};
    if (::stat(metadata_store_path(root).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return fail_text(ErrorKind::NotFound, std::string(kMetadataUnavailable));
    }
  }
  return open_metadata_store(root);
}

std::string normalize_path_key(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

Result<std::string> relative_item_key(std::string_view root, std::string_view item) {
  if (!platform::is_same_or_inside_path(root, item)) {
    return fail_text(ErrorKind::Invalid, std::string(kOutsideManagedRoot));
  }
  const auto root_key = normalize_path_key(root);
  std::string_view rest = item;
  rest.remove_prefix(root_key.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return normalize_path_key(rest);
}

Result<std::string> managed_relative_key(std::string_view root, std::string_view item) {
  return relative_item_key(root, item);
}

std::string format_rfc3339(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  return records::format_rfc3339(time);
}

std::string now_rfc3339() {
  return format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace tx::portable_metadata
