// Publications that a crash interrupted, found from their receipts at
// start-up: each is put back automatically when that is safe and
// unambiguous, and every one is listed for the user, who acknowledges it or
// asks for the original back.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/call.h"
#include "records/archive_reply_records.h"

namespace tx::core {
class App;
}

namespace tx::archive {

// Directory entries of the publications folder looked at in one start.
inline constexpr std::size_t kMaxRecoveryEntries = 1024;

// Empty until start-up loads it; only `resolve_archive_recovery` shrinks it.
class ArchiveRecoveryState {
 public:
  std::vector<records::ArchiveRecoveryIssue> issues() const;
  void replace(std::vector<records::ArchiveRecoveryIssue> issues);

 private:
  friend Result<void> resolve_archive_recovery_issue(core::App&, ArchiveRecoveryState&, std::string_view, bool);
  mutable std::mutex mutex_;
  std::vector<records::ArchiveRecoveryIssue> issues_;
};

// Reads the receipts of the configuration folder, restores what may be
// restored, and returns one issue per valid receipt in the order found.
std::vector<records::ArchiveRecoveryIssue> recover_archive_publications(const std::filesystem::path& config_dir);

// The start-up step: fills the state; reports nothing.
void load_archive_recovery_state(core::App& app, ArchiveRecoveryState& state);

// Acknowledges (the receipt becomes "{id}.acknowledged", the backup stays)
// or restores the original of one listed issue, then drops it from the list.
Result<void> resolve_archive_recovery_issue(core::App& app, ArchiveRecoveryState& state, std::string_view id,
                                            bool restore);

// `archive_recovery_issues` -> ArchiveRecoveryIssue[].
void handle_archive_recovery_issues(core::Call& call);
// `resolve_archive_recovery` {id, restore} -> null.
void handle_resolve_archive_recovery(core::Call& call);

}  // namespace tx::archive
