/*
 * Gathers staged files and gives them their final names in groups, so that one file-system flush
 * covers many of them. publish() queues a new file, while a target that already exists is handled
 * at once. A full queue goes to a thread of its own, and flush() publishes the rest on the calling
 * thread. Before a batch starts, the outcome of the one before is collected, so two never run
 * together and a failure in the background surfaces in a later call.
 */
#include "archive/publication_batch.h"

#include <fmt/format.h>
#include <unistd.h>

#include "archive/archive_publication.h"

namespace tx::archive {

namespace {

constexpr std::size_t kBatchFiles = 512;
constexpr std::uint64_t kBatchBytes = 256ull << 20;

constexpr std::string_view kUnsafeEntryPath = "Unsafe archive entry path: ";

}  // namespace

Result<void> PublicationBatch::publish(const DestinationFolder& folder, StagedFileHold hold,
                                       const std::filesystem::path& staged,
                                       const std::filesystem::path& target, std::string_view name,
                                       std::uint64_t bytes) {
  // A file of the same target waiting in the batch goes first.
  if (holds(target) || (folder_ != nullptr && folder_ != &folder)) {
    // Once both steps succeed, an earlier file for this target has its final name, so exists()
    // below sees it, and folder_ is not switched while the thread still uses it.
    TX_TRY(publish_pending(false));
    TX_TRY(wait_in_flight());
  }
  if (TX_TRY(folder.exists(target))) {
    // Nothing is published then: the hold removes the staged copy through
    // the handle it was made with.
    if (auto refused = overwrite_ ? refuse_special_destination(target) : Result<void>(); !refused) return refused;
    auto admission = TX_TRY(admission_());
    return publish_staged_archive(app_, staged, target, overwrite_);
  }
  folder_ = &folder;
  pending_.push_back({std::move(hold), staged, target, std::string(name)});
  targets_.insert(target.string());
  bytes_ += bytes;
  // Either bound fills the batch: 512 small files, or two files of 128 MiB each.
  if (pending_.size() >= kBatchFiles || bytes_ >= kBatchBytes) return publish_pending(false);
  return {};
}

Result<void> PublicationBatch::publish_one(const Pending& file) {
  auto placed = folder_->rename_into_place(file.staged, file.target);
  if (!placed && placed.error().kind() == ErrorKind::Exists)
    // Something came to the target meanwhile: the publication decides.
    placed = publish_staged_archive(app_, file.staged, file.target, overwrite_);
  if (!placed && placed.error().text().starts_with(kUnsafeEntryPath))
    return fail_text(ErrorKind::Invalid, fmt::format("{}{}", kUnsafeEntryPath, file.name));
  return placed;
}

Result<void> PublicationBatch::flush() { return publish_pending(true); }

PublicationBatch::~PublicationBatch() {
  // The thread works through `this`, so it must end before the members go; its outcome is dropped
  // here.
  if (in_flight_.valid()) in_flight_.wait();
}

Result<void> PublicationBatch::wait_in_flight() {
  if (!in_flight_.valid()) return {};
  // get() leaves the future invalid, so an outcome is reported once and the next call finds
  // nothing to wait for.
  auto published = in_flight_.get();
  in_flight_targets_.clear();
  return published;
}

Result<void> PublicationBatch::publish_batch(const std::vector<Pending>& batch) {
  auto admission = TX_TRY(admission_());
  TX_TRY(folder_->sync_file_system());
  std::optional<Error> first_failure;
  for (const Pending& file : batch) {
    auto published = publish_one(file);
    // A file that fails does not hold back the ones after it; the first failure is what the caller
    // gets.
    if (!published && !first_failure) first_failure = published.error();
  }
  if (first_failure) return fail(*first_failure);
  return {};
}

Result<void> PublicationBatch::publish_pending(bool last) {
  // One batch at a time: the one before, and its failure, come first.
  TX_TRY(wait_in_flight());
  // A last call with nothing waiting still goes on when an earlier batch gave out names that no
  // flush has followed yet.
  if (pending_.empty() && !(last && names_unflushed_)) return {};
  std::vector<Pending> batch = std::move(pending_);
  pending_.clear();
  bytes_ = 0;
  if (!last) {
    // The targets move along with their files, so holds() still finds them while the thread runs
    // and the caller fills the emptied set anew.
    in_flight_targets_ = std::move(targets_);
    targets_.clear();
    names_unflushed_ = true;
    in_flight_ = std::async(std::launch::async, [this, batch = std::move(batch)] { return publish_batch(batch); });
    return {};
  }
  targets_.clear();
  std::optional<Error> failure;
  if (!batch.empty())
    if (auto published = publish_batch(batch); !published) failure = published.error();
  // Even a failed batch may have placed some of its names, so the flush comes before the failure
  // is returned.
  auto admission = TX_TRY(admission_());
  TX_TRY(folder_->sync_file_system());
  names_unflushed_ = false;
  if (failure) return fail(*failure);
  return {};
}

}  // namespace tx::archive
