#include "archive/archive_recovery.h"

#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "archive/publication_receipt.h"
#include "core/app.h"
#include "json/utf8.h"
#include "operations/operation_registry.h"

namespace tx::archive {

namespace stdfs = std::filesystem;
using records::ArchiveRecoveryIssue;

namespace {

// The receipt files of one start, at most the entries' bound, in the order
// the folder lists them; unreadable or failing receipts are passed over and
// stay on disk.
std::vector<ReceiptRecord> load_receipts(const stdfs::path& folder) {
  std::vector<ReceiptRecord> records;
  std::error_code error;
  stdfs::directory_iterator entries(folder, error);
  if (error) return records;
  std::size_t seen = 0;
  for (; entries != stdfs::directory_iterator() && seen < kMaxRecoveryEntries; entries.increment(error), ++seen) {
    if (error) break;
    const stdfs::path& file = entries->path();
    if (file.extension() != ".json") continue;
    if (auto record = load_publication_receipt(file)) records.push_back(std::move(*record));
  }
  return records;
}

// A publication killed before its swap leaves the original in its place,
// unchanged: its receipt (and any backup it had begun, a second name or a
// copy of that same original) leave the user nothing to decide.
bool never_swapped(const Receipt& receipt) {
  struct stat info {};
  if (::lstat(receipt.destination.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const auto digest = sha256_file_hex(receipt.destination);
  return digest && *digest == receipt.original_sha256;
}

// Only a plain file of ours goes; a link or folder in its place is not ours.
bool remove_unneeded_backup(const Receipt& receipt) {
  struct stat info {};
  if (::lstat(receipt.backup.c_str(), &info) != 0) return errno == ENOENT;
  return S_ISREG(info.st_mode) && ::unlink(receipt.backup.c_str()) == 0;
}

std::optional<ArchiveRecoveryIssue> assess(const ReceiptRecord& record, std::size_t receipts_for_destination) {
  if (never_swapped(record.receipt) && remove_unneeded_backup(record.receipt) &&
      ::unlink(record.file.c_str()) == 0)
    return std::nullopt;
  const bool possible = can_restore_original(record.receipt);
  bool restored = false;
  // Two receipts for one destination leave no way to tell which original is
  // the right one: that is the user's call.
  if (possible && receipts_for_destination == 1 && restore_original_archive(record.receipt)) {
    (void)::unlink(record.file.c_str());
    restored = true;
  }
  return ArchiveRecoveryIssue{record.file.stem().string(), json::decode_utf8_lossy(record.receipt.destination),
                              restored, possible && !restored};
}

}  // namespace

std::vector<ArchiveRecoveryIssue> ArchiveRecoveryState::issues() const {
  std::lock_guard lock(mutex_);
  return issues_;
}

void ArchiveRecoveryState::replace(std::vector<ArchiveRecoveryIssue> issues) {
  std::lock_guard lock(mutex_);
  issues_ = std::move(issues);
}

std::vector<ArchiveRecoveryIssue> recover_archive_publications(const stdfs::path& config_dir) {
  const auto records = load_receipts(publications_folder(config_dir));
  // Destinations are compared exactly: two names differing in letter case
  // are two files here.
  std::map<std::string, std::size_t> per_destination;
  for (const auto& record : records) ++per_destination[record.receipt.destination];
  std::vector<ArchiveRecoveryIssue> issues;
  issues.reserve(records.size());
  for (const auto& record : records) {
    if (auto issue = assess(record, per_destination[record.receipt.destination])) issues.push_back(std::move(*issue));
  }
  return issues;
}

void load_archive_recovery_state(core::App& app, ArchiveRecoveryState& state) {
  auto config_dir = app.config_dir();
  if (!config_dir) return;
  state.replace(recover_archive_publications(*config_dir));
}

Result<void> resolve_archive_recovery_issue(core::App& app, ArchiveRecoveryState& state, std::string_view id,
                                            bool restore) {
  if (!is_publication_id(id)) return fail_text(ErrorKind::Invalid, "Invalid recovery id");
  std::lock_guard lock(state.mutex_);
  auto& issues = state.issues_;
  const auto issue = std::find_if(issues.begin(), issues.end(), [&](const auto& each) { return each.id == id; });
  if (issue == issues.end()) return fail_text(ErrorKind::NotFound, "Archive recovery no longer pending");

  auto* registry = app.states().find<operations::OperationRegistry>();
  if (registry == nullptr)
    return fail(operations::admission_refused(operations::OperationAdmissionError::RegistryUnavailable));
  auto admission = TX_TRY(operations::acquire_operation_admission(*registry, fmt::format("archive-recovery:{}", id),
                                                                  "archive", operations::OperationPhase::Finalizing));

  const stdfs::path config_dir = TX_TRY(app.config_dir());
  const stdfs::path receipt_file = publications_folder(config_dir) / fmt::format("{}.json", id);
  if (!restore) {
    struct stat info {};
    if (::lstat(receipt_file.c_str(), &info) == 0) {
      stdfs::path acknowledged = receipt_file;
      acknowledged.replace_extension(".acknowledged");
      if (::rename(receipt_file.c_str(), acknowledged.c_str()) != 0) return fail_errno(errno, receipt_file.string());
    }
  } else {
    if (!issue->can_restore) return fail_text(ErrorKind::Other, std::string(kCannotRestoreOriginal));
    const ReceiptRecord record = TX_TRY(load_publication_receipt(receipt_file));
    TX_TRY(restore_original_archive(record.receipt));
    if (::unlink(receipt_file.c_str()) != 0) return fail_errno(errno, receipt_file.string());
  }
  std::erase_if(issues, [&](const auto& each) { return each.id == id; });
  return {};
}

void handle_archive_recovery_issues(core::Call& call) { call.reply(call.state<ArchiveRecoveryState>().issues()); }

void handle_resolve_archive_recovery(core::Call& call) {
  const auto id = call.arg<std::string>("id");
  const bool restore = call.arg<bool>("restore");
  if (auto resolved = resolve_archive_recovery_issue(call.app(), call.state<ArchiveRecoveryState>(), id, restore);
      !resolved)
    throw CommandError(resolved.error().text());
  call.reply_null();
}

}  // namespace tx::archive
