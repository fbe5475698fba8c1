// One running instance per configuration directory: the first process holds
// an exclusive lock on a file named after that directory and listens on a
// socket beside it; a later process finds the lock taken, asks the first
// through the socket to bring its main window forward, and ends.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/file_handle.h"

namespace tx::core {
class App;
}

namespace tx::desktop {

// The identity of one configuration directory: "Tarvex.release." and the
// first 24 lower-case hex digits of the SHA-256 of its normalised path.
// Paths compare byte for byte, so folders differing in case stay apart.
std::string instance_name(const std::filesystem::path& config_dir);

// This user's private folder for locks and sockets: $XDG_RUNTIME_DIR, else
// "tarvex-{uid}" under $TMPDIR (or /tmp), created 0700 and refused unless it
// is a real folder owned by this user that nobody else may enter (Denied).
Result<std::filesystem::path> user_runtime_folder();

// Held for the life of the process (a managed state): the lock, and the
// socket on which later instances ask for the main window.
class SingleInstanceGuard {
 public:
  SingleInstanceGuard(SingleInstanceGuard&&) noexcept;
  SingleInstanceGuard& operator=(SingleInstanceGuard&&) noexcept;
  ~SingleInstanceGuard();

  // False for a process that runs beside another because several
  // instances are allowed: it holds no lock and answers no one.
  bool holds_lock() const { return lock_.valid(); }

 private:
  friend struct SingleInstanceAccess;
  struct Listener;
  SingleInstanceGuard(platform::FileHandle lock, std::unique_ptr<Listener> listener);

  platform::FileHandle lock_;
  std::unique_ptr<Listener> listener_;
};

struct SingleInstanceOutcome {
  // Empty: another instance runs and was asked to bring its main window
  // forward; this process must end now with exit code 0.
  std::optional<SingleInstanceGuard> guard;

  bool another_instance_activated() const { return !guard.has_value(); }
};

// Start-up, after the main window exists. With allow_multiple a process goes
// on starting beside a running one. Errors are mostly the system's.
Result<SingleInstanceOutcome> ensure_single_instance(core::App& app,
                                                     const std::filesystem::path& config_dir,
                                                     bool allow_multiple);

// The same with the runtime folder given (tests).
Result<SingleInstanceOutcome> ensure_single_instance_in(
    core::App& app, const std::filesystem::path& config_dir, bool allow_multiple,
    const std::filesystem::path& runtime_folder);

}  // namespace tx::desktop
