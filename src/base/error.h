// The one error value below the command edge. It says what kind of failure
// happened (so a caller can choose between prompting, skipping and retrying),
// the operating-system code where there is one and the paths involved. The
// sentence the interface shows is made once, at the edge, from these facts;
// where a fixed text belongs to the failure it travels along unchanged.
//
//   tx::Result<Bytes> read_it(const Path& path) {
//     auto file = TX_TRY(open_file(path));   // passes any error up
//     ...
//   }
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tx {

enum class ErrorKind : std::uint8_t {
  NotFound,      // the item, or a folder on its way, does not exist
  Exists,        // the name is taken
  Denied,        // rights or a read-only file system
  NoSpace,       // the device or a quota is full
  InUse,         // another process holds the item
  Cancelled,     // the user or the application stopped the work
  Invalid,       // the input cannot be taken as it is
  TooLarge,      // beyond a bound the system sets
  Unsupported,   // the file system or the platform cannot do it
  Corrupt,       // stored data that cannot be read as what it should be
  Busy,          // a lock or resource held by someone else, try again later
  Io,            // any other failure of the operating system
  Other,         // a failure with a fixed text and no finer kind
};

class Error {
 public:
  // A failure of the operating system, classified by its errno value.
  static Error from_errno(int code, std::string path = {});
  // A failure whose interface text is fixed where it happens.
  static Error with_text(ErrorKind kind, std::string text) {
    Error error(kind);
    error.text_ = std::move(text);
    return error;
  }
  static Error of_kind(ErrorKind kind) { return Error(kind); }

  ErrorKind kind() const { return kind_; }
  // The errno value, or 0 when the failure did not come from the system.
  int os_code() const { return os_code_; }
  const std::string& path() const { return path_; }
  const std::string& second_path() const { return second_path_; }
  bool has_text() const { return !text_.empty(); }

  Error&& with_path(std::string path) && {
    path_ = std::move(path);
    return std::move(*this);
  }
  Error&& with_second_path(std::string path) && {
    second_path_ = std::move(path);
    return std::move(*this);
  }
  // Fixes the interface text of a failure that had none (or replaces it).
  Error&& with_fixed_text(std::string text) && {
    text_ = std::move(text);
    return std::move(*this);
  }

  // The interface text: the fixed text when there is one; otherwise the
  // system's message in the form "{message} (os error {code})"; otherwise
  // the kind's name.
  std::string text() const;
  // The system's part alone, "{message} (os error {code})", whatever text is fixed.
  std::string os_text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  explicit Error(ErrorKind kind) : kind_(kind) {}

  ErrorKind kind_;
  int os_code_ = 0;
  std::string path_;
  std::string second_path_;
  std::string text_;
};

// The kind an errno value stands for.
ErrorKind error_kind_of_errno(int code);

template <class T>
using Result = std::expected<T, Error>;

// An unexpected value, for `return fail(...)` in a function returning Result.
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail_errno(int code, std::string path = {}) {
  return std::unexpected(Error::from_errno(code, std::move(path)));
}
inline std::unexpected<Error> fail_text(ErrorKind kind, std::string text) {
  return std::unexpected(Error::with_text(kind, std::move(text)));
}

}  // namespace tx

// Evaluates a Result; on error returns it from the enclosing function, else
// yields the value (nothing for Result<void>). A GCC statement expression,
// as SerenityOS's TRY; it cannot be used inside a coroutine.
#define TX_TRY(expression)                                                   \
  ({                                                                         \
    auto&& tx_try_result_ = (expression);                                    \
    if (!tx_try_result_) [[unlikely]]                                        \
      return std::unexpected(std::move(tx_try_result_).error());             \
    std::move(tx_try_result_).value();                                       \
  })
