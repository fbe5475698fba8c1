#include "archive/archive_edit.h"

#include <sys/stat.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "archive/publication_receipt.h"

namespace tx::archive {

namespace {

// Every kind of edit stages beside the archive; any of them may have died.
constexpr std::string_view kEditKinds[] = {"copy", "mkdir", "delete"};

Result<void> checkpoint(core::App& app, const std::optional<std::string>& op_id, std::string_view kind, int mode) {
  // The guard covers the one step that follows and goes with this scope.
  auto admitted = TX_TRY(admit_archive_edit_step(app, op_id, kind, mode));
  (void)admitted;
  return {};
}

}  // namespace

struct ArchiveEdit::OriginalDigest {
  explicit OriginalDigest(std::string path)
      : thread([this, path = std::move(path)] {
          if (auto got = identified_sha256(path, &stop)) digest = std::move(*got);
        }) {}
  ~OriginalDigest() { stop.store(true, std::memory_order_relaxed); }  // then the thread is joined

  // Waits for the digest; nothing when it could not be taken.
  const IdentifiedDigest* wait() {
    if (thread.joinable()) thread.join();
    return digest ? &*digest : nullptr;
  }

  std::atomic<bool> stop{false};
  std::optional<IdentifiedDigest> digest;
  std::jthread thread;  // last, so that it is joined before the rest goes
};

ArchiveEdit::ArchiveEdit(core::App& app, std::optional<std::string> op_id, std::string kind, std::string archive,
                         std::shared_ptr<ArchiveMutationLock> lock, ArchiveMutationLock::Hold hold)
    : app_(&app),
      op_id_(std::move(op_id)),
      kind_(std::move(kind)),
      archive_(std::move(archive)),
      staged_(staged_edit_archive_path(archive_, kind_)),
      lock_(std::move(lock)),
      hold_(std::move(hold)) {}

ArchiveEdit::ArchiveEdit(ArchiveEdit&&) noexcept = default;

ArchiveEdit::~ArchiveEdit() {
  writer_.reset();  // before the lock is let go
  staged_hold_.remove_unpublished();
  original_.reset();
  hold_.reset();
}

Result<ArchiveEdit> ArchiveEdit::lock(core::App& app, std::optional<std::string> op_id, std::string kind,
                                      std::string archive_path) {
  auto lock = archive_mutation_lock(archive_path);
  auto hold = TX_TRY(lock->lock());
  return ArchiveEdit(app, std::move(op_id), std::move(kind), std::move(archive_path), std::move(lock),
                     std::move(hold));
}

Result<void> ArchiveEdit::admit(int mode) { return checkpoint(*app_, op_id_, kind_, mode); }

Result<void> ArchiveEdit::start_writer(EntryPieceHook also, std::string_view create_prefix) {
  TX_TRY(admit(kAdmitWorking));
  remove_stale_staged_files(archive_, kEditKinds);
  // The hook outlives moves of this object: it holds its own copies.
  struct Cadence {
    core::App* app;
    std::optional<std::string> op_id;
    std::string kind;
    std::uint64_t since_checkpoint = 0;
  };
  auto cadence = std::make_shared<Cadence>(Cadence{app_, op_id_, kind_});
  auto hook = [cadence, also = std::move(also)](const EntryPiece& piece) -> Result<void> {
    const bool entry_starts = piece.entry_done == 0 && piece.piece > 0;
    cadence->since_checkpoint += piece.piece;
    if (entry_starts || cadence->since_checkpoint >= kEditCheckpointBytes) {
      cadence->since_checkpoint = 0;
      TX_TRY(checkpoint(*cadence->app, cadence->op_id, cadence->kind, kAdmitWorking));
    }
    if (also) TX_TRY(also(piece));
    return {};
  };
  writer_.emplace(TX_TRY(StagedZipWriter::create(staged_.string(), std::move(hook), create_prefix)));
  staged_hold_ = writer_->take_hold();
  if (struct stat info {}; ::stat(archive_.c_str(), &info) == 0 && S_ISREG(info.st_mode))
    original_ = std::make_unique<OriginalDigest>(archive_);
  return {};
}

Result<void> ArchiveEdit::finish_and_commit() {
  TX_TRY(admit(kAdmitFinishing));
  TX_TRY(writer_->finish());
  writer_.reset();
  // The new archive keeps the old one's permissions.
  struct stat old_info {};
  if (::stat(archive_.c_str(), &old_info) == 0) ::chmod(staged_.c_str(), old_info.st_mode & 07777);
  const IdentifiedDigest* original = original_ ? original_->wait() : nullptr;
  return commit_staged_archive(*app_, op_id_, kind_, staged_, archive_, original);
}

void ArchiveEdit::discard_staged() {
  writer_.reset();
  staged_hold_.remove_unpublished();
}

}  // namespace tx::archive
