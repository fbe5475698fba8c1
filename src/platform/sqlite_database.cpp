#include "platform/sqlite_database.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/file_handle.h"

namespace tx::platform {

namespace {

ErrorKind kind_of_database_code(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorKind::Busy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ErrorKind::Corrupt;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return ErrorKind::Denied;
    default:
      return ErrorKind::Io;
  }
}

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

int interrupt_if_flag_set(void* flag) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// The system's error behind a full disk, or 0. SQLite answers "database or
// disk is full" for a write that came short, "disk I/O error" for a
// shared-memory file or a log that could not grow and "unable to open" for a
// file that could not be made; the system's errno of the connection's last
// failing call tells the latter two apart.
int full_disk_errno(sqlite3* db, bool own_message, int code) {
  const int system = own_message ? sqlite3_system_errno(db) : 0;
  const bool full_errno = system == ENOSPC || system == EDQUOT;
  if ((code & 0xff) == SQLITE_FULL) return system == EDQUOT ? EDQUOT : ENOSPC;
  if (((code & 0xff) == SQLITE_IOERR || (code & 0xff) == SQLITE_CANTOPEN) && full_errno) return system;
  return 0;
}

}  // namespace

Error describe_database_error(sqlite3* db, int code) {
  // The connection's message belongs to its last call; without one (or when
  // it no longer speaks of this code) the code's own text is all there is.
  const bool own_message = db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (code & 0xff);
  if (const int full = full_disk_errno(db, own_message, code)) return Error::from_errno(full);
  const char* message = own_message ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Error::with_text(kind_of_database_code(code), message != nullptr ? message : "unknown error");
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)),
      bind_failure_(other.bind_failure_) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    db_ = other.db_;
    statement_ = std::exchange(other.statement_, nullptr);
    bind_failure_ = other.bind_failure_;
  }
  return *this;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
  const int code = sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
  if (code != SQLITE_OK && bind_failure_ == 0) bind_failure_ = code;
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
  const int code = sqlite3_bind_int64(statement_, index, value);
  if (code != SQLITE_OK && bind_failure_ == 0) bind_failure_ = code;
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

SqliteStatement& SqliteStatement::bind_null(int index) {
  const int code = sqlite3_bind_null(statement_, index);
  if (code != SQLITE_OK && bind_failure_ == 0) bind_failure_ = code;
  return *this;
}

SqliteStatement& SqliteStatement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob, not NULL, for an empty span.
  static constexpr std::uint8_t kNoBytes = 0;
  const int code = sqlite3_bind_blob64(statement_, index, bytes.empty() ? &kNoBytes : bytes.data(),
                                       bytes.size(), SQLITE_TRANSIENT);
  if (code != SQLITE_OK && bind_failure_ == 0) bind_failure_ = code;
  return *this;
}

SqliteStatement& SqliteStatement::bind_real(int index, double value) {
  const int code = sqlite3_bind_double(statement_, index, value);
  if (code != SQLITE_OK && bind_failure_ == 0) bind_failure_ = code;
  return *this;
}

Result<bool> SqliteStatement::step() {
  if (bind_failure_ != 0) return fail(describe_database_error(db_, bind_failure_));
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return fail(describe_database_error(db_, code));
}

Result<void> SqliteStatement::run() {
  while (TX_TRY(step())) {
  }
  return {};
}

void SqliteStatement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  bind_failure_ = 0;
}

int SqliteStatement::column_count() const { return sqlite3_column_count(statement_); }

bool SqliteStatement::is_null(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

Error SqliteStatement::column_type_error(int column, std::string_view wanted) const {
  const char* name = sqlite3_column_name(statement_, column);
  return Error::with_text(
      ErrorKind::Corrupt,
      fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                  storage_class_name(sqlite3_column_type(statement_, column)), column,
                  name != nullptr ? name : "", wanted));
}

Result<std::string> SqliteStatement::text(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) return fail(column_type_error(column, "Text"));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

Result<std::optional<std::string>> SqliteStatement::optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>();
  return TX_TRY(text(column));
}

Result<std::int64_t> SqliteStatement::integer(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) {
    return fail(column_type_error(column, "Integer"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
}

Result<std::vector<std::uint8_t>> SqliteStatement::blob(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_BLOB) return fail(column_type_error(column, "Blob"));
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
  if (bytes == nullptr) return std::vector<std::uint8_t>();
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

Result<double> SqliteStatement::real(int column) const {
  const int type = sqlite3_column_type(statement_, column);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(column_type_error(column, "Real"));
  return sqlite3_column_double(statement_, column);
}

// SQLite counts every allocation under one process-wide mutex unless told
// not to; nothing here reads those counts, and a scan that makes a value per
// row per column (a filter over CAST texts) spent a third of its time there.
// Only possible before SQLite's first use in the process; later it is refused
// and changes nothing.
namespace {
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// The files SQLite opens by name beside a database: the database itself, its
// write-ahead log, its shared memory and its rollback journal.
constexpr std::array<std::string_view, 4> kDatabaseFileSuffixes = {"", "-wal", "-shm", "-journal"};

Error refused_entry(ErrorKind kind, const std::string& path, std::string_view what) {
  return Error::with_text(kind, fmt::format("{} {}", path, what)).with_path(path);
}

// The refusal of an entry by what lstat says of it: a link, not a folder (or
// not a regular file), another user's; none for an entry that may be used.
std::optional<Error> refusal_of(const struct ::stat& info, const std::string& path, bool want_folder) {
  if (S_ISLNK(info.st_mode)) return refused_entry(ErrorKind::Denied, path, "is a symbolic link, which is not followed");
  if (want_folder && !S_ISDIR(info.st_mode)) return refused_entry(ErrorKind::Invalid, path, "is not a folder");
  if (!want_folder && !S_ISREG(info.st_mode)) return refused_entry(ErrorKind::Invalid, path, "is not a regular file");
  if (info.st_uid != ::geteuid()) return refused_entry(ErrorKind::Denied, path, "belongs to another user");
  return std::nullopt;
}

// The folder that holds a database in a user's folder, opened without
// following a link in its place and checked on the open handle.
Result<FileHandle> open_users_database_folder(const std::string& folder) {
  FileHandle handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct ::stat info {};
  if (!handle.valid()) {
    const int code = errno;
    if (::lstat(folder.c_str(), &info) == 0) {
      if (auto refusal = refusal_of(info, folder, true)) return fail(std::move(*refusal));
    }
    return fail_errno(code, folder);
  }
  if (::fstat(handle.get(), &info) != 0) return fail_errno(errno, folder);
  if (auto refusal = refusal_of(info, folder, true)) return fail(std::move(*refusal));
  return handle;
}

// The database and each companion that exists must be a regular file of the
// user; a missing one is made by SQLite itself, which never follows a link in
// the last component of a companion.
Result<void> check_users_database_files(int folder, const std::string& name, const std::string& path) {
  for (const auto suffix : kDatabaseFileSuffixes) {
    const std::string entry = name + std::string(suffix);
    struct ::stat info {};
    if (::fstatat(folder, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail_errno(errno, path + std::string(suffix));
    }
    if (auto refusal = refusal_of(info, path + std::string(suffix), false)) return fail(std::move(*refusal));
  }
  return {};
}

// The text of the folder the handle holds, free of links as it stands now,
// so that SQLite's refusal of any link on its way (SQLITE_OPEN_NOFOLLOW)
// trips only on a folder swapped for a link after the check.
Result<std::string> resolved_folder_text(int folder) {
  const std::string proc = fmt::format("/proc/self/fd/{}", folder);
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(proc.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
    return fail_errno(length < 0 ? errno : ENAMETOOLONG, proc);
  }
  target.resize(static_cast<std::size_t>(length));
  if (target.back() != '/') target += '/';
  return target;
}

// The name SQLite is given for a database in a user's folder, once the
// folder and the files are checked.
Result<std::string> checked_users_database_name(const std::string& path) {
  const std::filesystem::path file(path);
  const std::string folder = file.has_parent_path() ? file.parent_path().string() : std::string(".");
  const std::string name = file.filename().string();
  const FileHandle handle = TX_TRY(open_users_database_folder(folder));
  TX_TRY(check_users_database_files(handle.get(), name, path));
  return TX_TRY(resolved_folder_text(handle.get())) + name;
}

}  // namespace

Result<SqliteConnection> SqliteConnection::open(const std::string& path, SqliteAccess access, int busy_timeout_ms,
                                                SqliteFolder folder) {
  configure_sqlite_once();
  int flags = (access == SqliteAccess::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
              SQLITE_OPEN_NOMUTEX;
  // Debian's library takes URI names even without the flag; a name that
  // begins with "file:" is made relative to the working folder instead.
  std::string name = path.starts_with("file:") ? "./" + path : path;
  if (folder == SqliteFolder::Users) {
    name = TX_TRY(checked_users_database_name(name));
    flags |= SQLITE_OPEN_NOFOLLOW;
  }
  sqlite3* db = nullptr;
  const int code = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  SqliteConnection connection(db);  // closes a half-opened handle on every path
  if (code != SQLITE_OK) {
    auto error = describe_database_error(db, code);
    if (error.os_code() != 0) return fail(std::move(error).with_path(path));
    auto text = fmt::format("{}: {}", error.text(), path);
    return fail(std::move(error).with_fixed_text(std::move(text)).with_path(path));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busy_timeout_ms);
  return connection;
}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    cache_.clear();  // statements go before their connection
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

SqliteConnection::~SqliteConnection() {
  cache_.clear();
  sqlite3_close_v2(db_);
}

Result<void> SqliteConnection::execute(std::string_view sql) {
  const std::string statements(sql);
  const int code = sqlite3_exec(db_, statements.c_str(), nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return fail(describe_database_error(db_, code));
  return {};
}

Result<SqliteStatement> SqliteConnection::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  const int code = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (code != SQLITE_OK) {
    sqlite3_finalize(statement);
    return fail(describe_database_error(db_, code));
  }
  return SqliteStatement(db_, statement);
}

Result<SqliteStatement*> SqliteConnection::cached(std::string_view sql) {
  for (auto& entry : cache_) {
    if (entry.sql == sql) {
      entry.statement->reset();
      return entry.statement.get();
    }
  }
  auto statement = std::make_unique<SqliteStatement>(TX_TRY(prepare(sql)));
  auto* held = statement.get();
  cache_.push_back({std::string(sql), std::move(statement)});
  return held;
}

bool SqliteConnection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

Result<SqliteTransaction> SqliteTransaction::begin(SqliteConnection& connection, std::string_view begin_sql) {
  TX_TRY(connection.execute(begin_sql));
  return SqliteTransaction(connection);
}

SqliteTransaction::~SqliteTransaction() {
  // The rollback's own outcome is of no use: the first error is the answer.
  if (connection_ != nullptr && connection_->in_transaction()) (void)connection_->execute("ROLLBACK");
}

Result<void> SqliteTransaction::commit() {
  TX_TRY(connection_->execute("COMMIT"));
  connection_ = nullptr;
  return {};
}

void SqliteConnection::interrupt_when_set(const std::atomic<bool>* flag, int period) {
  if (flag == nullptr) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    return;
  }
  sqlite3_progress_handler(db_, period, &interrupt_if_flag_set,
                           const_cast<void*>(static_cast<const void*>(flag)));
}

}  // namespace tx::platform
