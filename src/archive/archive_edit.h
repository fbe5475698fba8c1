// One in-place edit of a ZIP archive, from taking the archive's lock to the
// publication of the new archive: the staged name, the short admissions
// between steps, the writer with its hook, and the commit. The archive's lock
// is held from lock() until the edit object goes.
//
//   auto edit = TX_TRY(ArchiveEdit::lock(app, op_id, "delete", archive));
//   auto old = TX_TRY(EditSourceArchive::open(archive, ...));
//   TX_TRY(edit.start_writer(hook));       // checkpoint, then the writer
//   ... edit.writer().keep_member(old, i) ...
//   TX_TRY(edit.finish_and_commit());      // checkpoint, write, publish
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "archive/archive_mutation_lock.h"
#include "archive/staged_zip_writer.h"

namespace tx::core {
class App;
}

namespace tx::archive {

// Entry data goes through the checkpoints in pieces of at least this much.
inline constexpr std::uint64_t kEditCheckpointBytes = 65'536;

class ArchiveEdit {
 public:
  // Waits for the archive's lock ("Archive mutation lock is poisoned") and
  // names the staged file.
  static Result<ArchiveEdit> lock(core::App& app, std::optional<std::string> op_id, std::string kind,
                                  std::string archive_path);
  ArchiveEdit(ArchiveEdit&&) noexcept;
  ArchiveEdit& operator=(ArchiveEdit&&) = delete;
  ~ArchiveEdit();

  // One checkpoint: the admission is asked and released at once.
  Result<void> admit(int mode);
  // A checkpoint, the staged files of dead edits beside the archive
  // removed, then the writer on the staged path. Before every entry and
  // every 64 KiB of data the writer asks a checkpoint, then runs `also`
  // (pause, cancel, progress), whose error ends the write.
  Result<void> start_writer(EntryPieceHook also = {}, std::string_view create_prefix = {});
  StagedZipWriter& writer() { return *writer_; }
  // A finishing checkpoint, the archive written, the old archive's mode
  // given to the new one, and the commit (publication over the archive).
  Result<void> finish_and_commit();
  // Removes whatever of the staged file exists; an edit that ends without
  // publishing does so anyway.
  void discard_staged();

  const std::string& archive_path() const { return archive_; }
  const std::filesystem::path& staged_path() const { return staged_; }
  core::App& app() const { return *app_; }
  const std::optional<std::string>& op_id() const { return op_id_; }

 private:
  ArchiveEdit(core::App& app, std::optional<std::string> op_id, std::string kind, std::string archive,
              std::shared_ptr<ArchiveMutationLock> lock, ArchiveMutationLock::Hold hold);

  core::App* app_;
  std::optional<std::string> op_id_;
  std::string kind_;
  std::string archive_;
  std::filesystem::path staged_;
  std::shared_ptr<ArchiveMutationLock> lock_;
  std::optional<ArchiveMutationLock::Hold> hold_;
  std::optional<StagedZipWriter> writer_;
  // The staged file, removed when the edit ends without publishing it.
  StagedFileHold staged_hold_;
  // The old archive's digest, read while the new one is written, so that
  // the publication does not read the whole archive again.
  struct OriginalDigest;
  std::unique_ptr<OriginalDigest> original_;
};

}  // namespace tx::archive
