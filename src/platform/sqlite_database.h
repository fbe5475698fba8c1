// Owners of an SQLite connection, a prepared statement and a transaction, and
// the error value a failed database call becomes. Every store of the program
// (metadata, journal, inspectors, caches) goes through these, so no raw
// handle outlives its owner and every failure carries SQLite's own text.
//
// A connection is opened without SQLite's mutex and belongs to one thread at
// a time; statements must not outlive the connection that prepared them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tx::platform {

// The error of a failed call on `db` with result code `code`: Busy, Corrupt,
// Denied or Io, with SQLite's message as its text. `db` may be null (the
// code's own text is taken then). A full disk or quota is the system's own
// error (NoSpace, "No space left on device (os error 28)"): SQLite would
// call it "disk I/O error" when the shared-memory file could not grow.
Error describe_database_error(sqlite3* db, int code);

enum class SqliteAccess : std::uint8_t {
  ReadWriteCreate,  // created when missing
  ReadOnly,
};

// Where the database file lies, which decides what its name may lead to.
enum class SqliteFolder : std::uint8_t {
  // The program's own configuration, cache or private temporary folder,
  // which nobody else can fill: opened by name.
  Private,
  // A folder of the user's, which an unpacked archive or a share may have
  // filled: the folder holding the file must be a real folder (its last
  // component no link) of the effective user, and the file and its "-wal",
  // "-shm" and "-journal" companions, where they exist, regular files of
  // that user. Anything else is refused before SQLite sees it, so a planted
  // link never gets another database rewritten, and no link is followed at
  // the opening itself.
  Users,
};

class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Parameters count from 1. A failed bind is kept and returned by the next
  // step, so a caller binds without checking each one.
  SqliteStatement& bind(int index, std::string_view text);
  SqliteStatement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  SqliteStatement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  SqliteStatement& bind(int index, std::int64_t value);
  SqliteStatement& bind(int index, const std::optional<std::string>& text);
  SqliteStatement& bind_null(int index);
  SqliteStatement& bind_blob(int index, std::span<const std::uint8_t> bytes);
  SqliteStatement& bind_real(int index, double value);

  // True with a row to read, false when the statement is done.
  Result<bool> step();
  // Steps to the end, for statements that return no rows.
  Result<void> run();
  // Clears the bindings and makes the statement ready to run again.
  void reset();

  // Columns count from 0. The checked readers fail with a column-type error
  // when the stored value has another storage class.
  int column_count() const;
  bool is_null(int column) const;
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> integer(int column) const;
  Result<std::vector<std::uint8_t>> blob(int column) const;
  // A REAL, or an INTEGER taken as a float.
  Result<double> real(int column) const;

  // For readers that need the value's own storage class (an inspector that
  // shows any cell); the owner keeps the statement.
  sqlite3_stmt* handle() const { return statement_; }

 private:
  Error column_type_error(int column, std::string_view wanted) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  int bind_failure_ = 0;
};

class SqliteConnection {
 public:
  // Opens the file with extended result codes and the busy timeout. URI file
  // names are never taken: no path text changes what is opened. A failure's
  // text is SQLite's message, ": " and the path, or the system's error.
  static Result<SqliteConnection> open(const std::string& path, SqliteAccess access, int busy_timeout_ms,
                                       SqliteFolder folder = SqliteFolder::Private);

  SqliteConnection() = default;
  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  // Runs one or more statements that return no rows of interest.
  Result<void> execute(std::string_view sql);
  Result<SqliteStatement> prepare(std::string_view sql);
  // The connection's own statement for `sql`, prepared at its first use and
  // kept until the connection closes; it comes reset with no bindings. For
  // reads run once per item: one caller at a time may hold a given text.
  Result<SqliteStatement*> cached(std::string_view sql);
  // False outside a transaction (autocommit).
  bool in_transaction() const;
  // Interrupts the running statement once `flag` reads true, looked at every
  // `period` virtual-machine instructions, so a long statement stops soon
  // after its work is cancelled (it then fails with SQLite's "interrupted").
  // The flag must outlive the connection; null removes the check.
  void interrupt_when_set(const std::atomic<bool>* flag, int period);

  sqlite3* handle() const { return db_; }

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  struct CachedStatement {
    std::string sql;
    std::unique_ptr<SqliteStatement> statement;  // stays put while the list grows
  };
  sqlite3* db_ = nullptr;
  std::vector<CachedStatement> cache_;
};

// A transaction begun with the given statement ("BEGIN IMMEDIATE", "BEGIN
// DEFERRED"). Unless committed, it is rolled back when the owner goes, if the
// connection is still inside it, so a call leaves all its changes or none.
class SqliteTransaction {
 public:
  static Result<SqliteTransaction> begin(SqliteConnection& connection, std::string_view begin_sql);

  SqliteTransaction(SqliteTransaction&& other) noexcept : connection_(other.connection_) {
    other.connection_ = nullptr;
  }
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  ~SqliteTransaction();

  Result<void> commit();

 private:
  explicit SqliteTransaction(SqliteConnection& connection) : connection_(&connection) {}
  SqliteConnection* connection_;
};

}  // namespace tx::platform
