/*
 * Answers one look into a SQLite file: it checks the request and the file's first 16 bytes, opens
 * a restricted read-only connection, lists the tables and views, and, when one is named, reads a
 * page of its rows as texts. The object and sort names must match what the database itself
 * reported before they enter the SQL, quoted; the filter and the offset are bound as parameters.
 * One deadline covers the listing and the queries after it. A failure at any step returns an
 * error, not a partial page.
 */
#include "viewers/sqlite_viewer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "json/conversions.h"
#include "json/utf8.h"
#include "platform/file_handle.h"
#include "platform/path_forms.h"
#include "platform/sqlite_database.h"

namespace tx::viewers {
namespace {

// In bytes, not characters, since it is compared with the filter's `size()`.
constexpr std::size_t kLongestFilter = 1024;
constexpr std::uint32_t kLargestOffset = 1'000'000;
constexpr int kMostColumns = 128;
constexpr std::size_t kMostObjects = 500;
// The byte limit bounds the decoding work before the character limit applies. 2048 characters of
// at most 4 bytes fill 8192, so well-formed text reaches the character limit no later than the
// byte limit.
constexpr std::size_t kTextCellBytes = 8192;
constexpr std::size_t kTextCellCharacters = 2048;
// A smaller number notices the deadline sooner but calls the handler more often.
constexpr int kProgressInstructions = 1000;
constexpr int kBusyTimeoutMs = 300;
constexpr std::array<char, 16> kSqliteHeader = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

// The LIMIT is kMostObjects plus one, so that a 501st row shows there are too many; the two change
// together. COALESCE gives an object without a definition an empty text instead of NULL.
constexpr std::string_view kListObjects =
    "SELECT substr(name, 1, 1024), type, substr(COALESCE(sql, ''), 1, 16384) FROM sqlite_schema "
    "WHERE type IN ('table','view') AND name NOT LIKE 'sqlite_%' ORDER BY name LIMIT 501";

std::unexpected<Error> failed(std::string text) { return fail_text(ErrorKind::Other, std::move(text)); }

// Reads the first 16 bytes without waiting: a FIFO or a device that has
// nothing to give ends the read instead of holding the call.
Result<void> check_sqlite_header(const std::string& path) {
  const auto unreadable = [](const Error& error) {
    return failed(fmt::format("Cannot read database: {}", error.text()));
  };
  platform::FileHandle file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return unreadable(Error::from_errno(errno));
  std::array<char, kSqliteHeader.size()> header{};
  std::size_t filled = 0;
  // One read may return fewer bytes than asked, so the loop collects until all 16 are there.
  while (filled < header.size()) {
    const ssize_t count = ::read(file.get(), header.data() + filled, header.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      return unreadable(Error::from_errno(errno));
    }
    // End of file before 16 bytes: an empty or very short file is reported as unreadable, not as
    // unsupported.
    if (count == 0) return unreadable(Error::with_text(ErrorKind::Io, "failed to fill whole buffer"));
    filled += static_cast<std::size_t>(count);
  }
  if (header != kSqliteHeader) return failed("Not a supported SQLite database (it may be encrypted).");
  return {};
}

// Asks the engine to stop once the call's time is up.
int stop_at_deadline(void* deadline) {
  // A nonzero result makes SQLite interrupt the running statement, whose step then fails.
  return std::chrono::steady_clock::now() >= *static_cast<std::chrono::steady_clock::time_point*>(deadline) ? 1 : 0;
}

// For calls whose one success code is SQLITE_OK; SQLITE_ROW or SQLITE_DONE would be turned into an
// error here.
Result<void> database_result(sqlite3* db, int code) {
  if (code == SQLITE_OK) return {};
  return fail(platform::describe_database_error(db, code));
}

// Read-only, and nothing a database holds may reach beyond it: no attached
// files, no extensions, no schema tricks that write through a view.
Result<void> harden_connection(sqlite3* db) {
  // Returns the former limit, not a result code, so there is nothing to check.
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  TX_TRY(database_result(db, sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr)));
  // Defensive mode disables SQL features that could deliberately corrupt the database file.
  TX_TRY(database_result(db, sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr)));
  return {};
}

Result<std::vector<SqliteViewerObject>> list_objects(platform::SqliteConnection& connection) {
  auto statement = TX_TRY(connection.prepare(kListObjects));
  std::vector<SqliteViewerObject> objects;
  while (TX_TRY(statement.step())) {
    // Tested before the row is stored: exactly 500 objects pass, and a 501st fails the whole call
    // rather than cutting the list.
    if (objects.size() == kMostObjects) return failed("Database has too many objects to display (limit: 500).");
    SqliteViewerObject object;
    object.name = TX_TRY(statement.text(0));
    object.kind = TX_TRY(statement.text(1)) == "view" ? SqliteObjectKind::View : SqliteObjectKind::Table;
    object.schema = TX_TRY(statement.text(2));
    objects.push_back(std::move(object));
  }
  return objects;
}

// The type is asked first because SQLite leaves it undefined once a value has been converted.
std::string render_cell(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL: return "NULL";
    case SQLITE_INTEGER: return std::to_string(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT: return format_float(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
      // The text is fetched before its byte count, so that the count is that of the UTF-8 form.
      // Passing the length along keeps text after an embedded NUL. A null pointer becomes an empty
      // view.
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      const int length = sqlite3_column_bytes(statement, column);
      return sqlite_text_cell(std::string_view(bytes != nullptr ? bytes : "", static_cast<std::size_t>(length)));
    }
    default: return fmt::format("[BLOB: {} bytes]", sqlite3_column_bytes(statement, column));
  }
}

}  // namespace

std::string quote_sql_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string sqlite_text_cell(std::string_view bytes) {
  const bool cut_bytes = bytes.size() > kTextCellBytes;
  // The byte cut can split a character. In well-formed text at least 2048 whole characters precede
  // the split one (8189 bytes at 4 each), so the loop below ends before reaching it.
  const std::string decoded = json::decode_utf8_lossy(bytes.substr(0, kTextCellBytes));
  // Decoded text is well-formed: a character starts at every non-continuation byte.
  std::size_t end = 0, characters = 0;
  while (end < decoded.size() && characters < kTextCellCharacters) {
    ++end;
    while (end < decoded.size() && (static_cast<unsigned char>(decoded[end]) & 0xC0) == 0x80) ++end;
    ++characters;
  }
  std::string cell = decoded.substr(0, end);
  // The mark comes on top of the limit: 2048 letters return unchanged, 2049 return the first 2048
  // and the mark.
  if (cut_bytes || end < decoded.size()) cell += "\u2026";
  return cell;
}

Result<SqliteViewerPage> inspect_sqlite_database(const SqliteViewerRequest& request,
                                                 std::chrono::milliseconds budget) {
  if (!platform::is_local_absolute_path(request.path) || request.filter.size() > kLongestFilter ||
      request.offset > kLargestOffset) {
    return fail_text(ErrorKind::Invalid, "Invalid database path or page");
  }
  TX_TRY(check_sqlite_header(request.path));

  // Lives past the connection, whose progress handler points at it.
  auto deadline = std::chrono::steady_clock::time_point::max();
  auto connection =
      TX_TRY(platform::SqliteConnection::open(request.path, platform::SqliteAccess::ReadOnly, kBusyTimeoutMs));
  sqlite3* db = connection.handle();
  TX_TRY(harden_connection(db));
  TX_TRY(connection.execute("PRAGMA trusted_schema=OFF; PRAGMA query_only=ON;"));
  // Set only now, so opening and hardening do not use up the budget. The handler reads the
  // variable through its pointer, and the listing and both later statements share what is left.
  deadline = std::chrono::steady_clock::now() + budget;
  sqlite3_progress_handler(db, kProgressInstructions, &stop_at_deadline, &deadline);

  SqliteViewerPage page;
  page.objects = TX_TRY(list_objects(connection));
  if (!request.object) return page;
  const std::string& object = *request.object;
  // Also refuses objects the listing leaves out, such as SQLite's internal tables.
  if (std::none_of(page.objects.begin(), page.objects.end(),
                   [&](const SqliteViewerObject& listed) { return listed.name == object; })) {
    return fail_text(ErrorKind::NotFound, "The selected table or view no longer exists.");
  }

  const std::string from = quote_sql_identifier(object);
  {
    // LIMIT 0 yields the column names without any rows; the filter and the sort check below need
    // them.
    auto probe = TX_TRY(connection.prepare(fmt::format("SELECT * FROM {} LIMIT 0", from)));
    const int count = probe.column_count();
    if (count > kMostColumns) return failed("Table has too many columns to display (limit: 128).");
    for (int column = 0; column < count; ++column) {
      const char* name = sqlite3_column_name(probe.handle(), column);
      if (name == nullptr) return fail(platform::describe_database_error(db, SQLITE_NOMEM));
      page.columns.emplace_back(name);
    }
  }

  std::string sql = "SELECT * FROM " + from;
  // A row matches when any column, cast to text, contains the filter. `instr` takes "%" and "_"
  // literally, unlike LIKE: "50%" finds "150%" but not "1500". NULL cells never match. Each column
  // reuses ?2, so one bind serves all.
  if (!request.filter.empty()) {
    sql += " WHERE ";
    for (std::size_t i = 0; i < page.columns.size(); ++i) {
      if (i > 0) sql += " OR ";
      sql += fmt::format("instr(lower(CAST({} AS TEXT)), lower(?2)) > 0", quote_sql_identifier(page.columns[i]));
    }
  }
  if (request.sort) {
    // SQLite may read an unknown double-quoted name as a string, which would sort by a constant
    // instead of failing.
    if (!json::contains_text(page.columns, *request.sort)) return failed("Invalid sort column.");
    sql += fmt::format(" ORDER BY {} {}", quote_sql_identifier(*request.sort), request.descending ? "DESC" : "ASC");
  }
  // One row more than kSqliteViewerPageRows. The extra row is never rendered; it only sets
  // `has_more`.
  sql += " LIMIT 51 OFFSET ?1";

  auto statement = TX_TRY(connection.prepare(sql));
  statement.bind(1, static_cast<std::int64_t>(request.offset));
  // Without a filter the SQL has no ?2 to bind.
  if (!request.filter.empty()) statement.bind(2, request.filter);
  const int width = static_cast<int>(page.columns.size());
  while (TX_TRY(statement.step())) {
    if (page.rows.size() == kSqliteViewerPageRows) {
      page.has_more = true;
      break;
    }
    auto& row = page.rows.emplace_back();
    row.reserve(page.columns.size());
    for (int column = 0; column < width; ++column) row.push_back(render_cell(statement.handle(), column));
    // A value that could not be read (out of memory) leaves its error here.
    if (const int code = sqlite3_errcode(db); code == SQLITE_NOMEM) return fail(platform::describe_database_error(db, code));
  }
  return page;
}

}  // namespace tx::viewers
