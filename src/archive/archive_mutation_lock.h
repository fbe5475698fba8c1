// The frame every archive write shares: one lock per archive file so edits of
// the same archive never overlap in this process, the hidden staged name the
// new archive (or extracted file) is written under beside its final path, the
// short admissions asked between steps, and the commit that publishes the
// staged file over the archive.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <span>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "operations/admission_state.h"

namespace tx::core {
class App;
}

namespace tx::archive {

struct IdentifiedDigest;

inline constexpr std::string_view kMutationLockPoisoned = "Archive mutation lock is poisoned";

// Admission modes of the registry: a working step, and finishing (the last
// step, publishing, committing and the clean-up after a failure).
inline constexpr int kAdmitWorking = 1;
inline constexpr int kAdmitFinishing = 2;

// A lock that guards no data. An edit that ends by an exception while holding
// it poisons it: the archive may be half-way through a change this process no
// longer understands, so every later edit of it is refused.
class ArchiveMutationLock {
 public:
  class Hold {
   public:
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&&) noexcept = default;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    friend class ArchiveMutationLock;
    Hold(ArchiveMutationLock& owner, std::unique_lock<std::mutex> held)
        : owner_(&owner), held_(std::move(held)), exceptions_(std::uncaught_exceptions()) {}

    ArchiveMutationLock* owner_;
    std::unique_lock<std::mutex> held_;
    int exceptions_;
  };

  // Waits (without a time limit) for the lock; fails with
  // "Archive mutation lock is poisoned" once an earlier holder failed abnormally.
  Result<Hold> lock();
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// The lock of the archive file: paths naming the same existing file (through
// links, "..", a relative form) share one lock; a path that does not resolve
// is taken exactly as given. Locks live as long as the process.
std::shared_ptr<ArchiveMutationLock> archive_mutation_lock(const std::filesystem::path& archive);

// The key the lock registry files an archive under.
std::string archive_lock_key(const std::filesystem::path& archive);

// ".{name}.tx-{kind}-{pid}-{n}" beside the final path; the name is
// "archive.zip" when the final component is missing or not UTF-8 text.
// Where that would pass the longest name a folder takes, the name is cut
// (at a character boundary) and tagged "~{8 hex digits}" with its hash, so
// every final name the file system takes can be staged beside.
// Edits ("copy", "mkdir", "delete") take n from the edit sequence counter.
std::filesystem::path staged_edit_archive_path(const std::filesystem::path& archive, std::string_view kind);
// Creation ("pack") and extraction ("unpack") take n from the job staging counter.
std::filesystem::path staged_archive_path(const std::filesystem::path& final_path, std::string_view kind);

// Removes the staged files of each of `kinds` for the final path (of the
// full or the cut form) that writers which no longer run left beside it:
// only plain files of this user that no live writer holds, in one look at
// the folder. Called before staging.
void remove_stale_staged_files(const std::filesystem::path& final_path, std::span<const std::string_view> kinds);
// The same in the final path's folder, already open as `folder_fd`.
void remove_stale_staged_files_in(int folder_fd, const std::filesystem::path& final_path, std::string_view kind);
// The staged files of `kind` for any final name in the folder: one sweep
// where many files are written into one folder.
void remove_stale_staged_files_of_kind_in(int folder_fd, std::string_view kind);

// The process-wide edit sequence: staged edit names and the generated ids
// "archive-job-{}" and "archive-move-{}" take their numbers from it.
std::uint64_t next_archive_edit_sequence();

// One short admission for a step of an archive write. Without an operation id
// or a registry there is nothing to ask and no guard; a refusal is its text.
// Drop the guard as soon as the step is done.
Result<std::optional<operations::OperationAdmission>> admit_archive_edit_step(
    core::App& app, const std::optional<std::string>& op_id, std::string_view kind, int mode);

// Admission to finish, then the staged file published over the archive
// (overwriting allowed). A refusal leaves the archive and the staged file as
// they are.
Result<void> commit_staged_archive(core::App& app, const std::optional<std::string>& op_id, std::string_view kind,
                                   const std::filesystem::path& staged, const std::filesystem::path& archive,
                                   const IdentifiedDigest* original = nullptr);

}  // namespace tx::archive
