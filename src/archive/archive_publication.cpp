/*
 * Flushes a finished staged file to disk, then gives it the destination's name. An absent
 * destination takes one move; a present one goes through a receipt, a backup, the swap, and then
 * removal of the receipt and the backup, in that order. The receipt carries the original's digest
 * and both paths, so a publication stopped between steps can be understood later from disk alone.
 * Errors before the receipt is written return with the destination untouched, while a failed swap
 * first tries to put the original back and still reports failure.
 */
#include "archive/archive_publication.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <vector>

#include "archive/publication_receipt.h"
#include "config/replace_file.h"
#include "core/app.h"
#include "json/utf8.h"
#include "platform/durable_write.h"
#include "platform/file_handle.h"
#include "platform/regular_file.h"

namespace tx::archive {

namespace stdfs = std::filesystem;
using platform::FileHandle;

namespace {

// Both switches are process-wide, so they act on publications running on any thread until they are
// set back.
std::atomic<void (*)(std::string_view)> step_hook{nullptr};
std::atomic<bool> copying_swap_forced{false};

void reached(std::string_view step) {
  // The pointer is loaded once, so a hook cleared by another thread between the test and the call
  // cannot lead to a call through null.
  if (auto* hook = step_hook.load(std::memory_order_acquire)) hook(step);
}

Error flush_failure(std::string_view prefix, const Error& error) {
  return Error(error).with_fixed_text(fmt::format("{}{}", prefix, error.text()));
}

std::unexpected<Error> failed_with(std::string text) { return fail_text(ErrorKind::Other, std::move(text)); }

// Flushes the staged file; over an existing archive it first takes that
// archive's mode (and owner, where the rights allow), as saving a file does.
Result<void> flush_staged(const stdfs::path& staged, const struct stat* replaced) {
  constexpr std::string_view kPrefix = "Could not flush completed archive: ";
  FileHandle handle(::open(staged.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!handle.valid()) return fail(flush_failure(kPrefix, Error::from_errno(errno, staged.string())));
  // The rename brings in a new inode, so permissions must be put on the staged file beforehand.
  // The mask drops the file-type bits: 0100644 becomes 0644.
  if (replaced != nullptr) {
    (void)::fchmod(handle.get(), replaced->st_mode & 07777);
    // Changing the owner usually needs privileges, so it is tried only when owner or group
    // differs, and a refusal does not stop the publication.
    if (replaced->st_uid != ::geteuid() || replaced->st_gid != ::getegid())
      (void)::fchown(handle.get(), replaced->st_uid, replaced->st_gid);
  }
  // The data must be on disk before the file gets its final name; otherwise a power loss could
  // leave that name on incomplete content.
  if (::fsync(handle.get()) != 0) return fail(flush_failure(kPrefix, Error::from_errno(errno, staged.string())));
  if (auto closed = handle.close(); !closed) return fail(flush_failure(kPrefix, closed.error()));
  return {};
}

std::string new_publication_id() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on until all
  // 16 are filled. They print as 32 hex digits.
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  std::string id;
  for (const unsigned char byte : bytes) id += fmt::format("{:02x}", byte);
  return id;
}

bool exists_unfollowed(const stdfs::path& path) {
  struct stat info {};
  // lstat looks at the name itself, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &info) == 0;
}

Result<void> write_receipt(const stdfs::path& file, const Receipt& receipt) {
  // The receipt stores both paths as JSON text, which cannot hold arbitrary bytes. Such a path
  // ends the publication here, before any backup or swap.
  if (!json::is_valid_utf8(receipt.destination) || !json::is_valid_utf8(receipt.backup))
    return failed_with("path contains invalid UTF-8 characters");
  // Named only once whole and flushed: the recovery never meets a torn receipt.
  return platform::write_new_file_durably(file, json::to_text(receipt), 0600);
}

// The backup made by copying, on file systems that cannot link: the original
// must not change from the digest in the receipt to the finished copy.
Result<void> copy_to_backup(const stdfs::path& destination, const stdfs::path& backup, const Receipt& receipt) {
  auto before = sha256_file_hex(destination);
  if (!before || *before != receipt.original_sha256 || exists_unfollowed(backup))
    return failed_with("Original changed while preparing archive replacement");

  const auto source = TX_TRY(platform::open_regular_file_for_reading(destination, platform::FinalLink::Follow));
  // O_EXCL refuses a name already taken, and mode 0600 keeps the copy private until the source's
  // mode is applied.
  FileHandle copy(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!copy.valid()) return fail_errno(errno, backup.string());
  (void)::fchmod(copy.get(), source.info.st_mode & 07777);
  std::vector<char> buffer(1 << 20);
  bool first = true;
  while (const std::size_t got = TX_TRY(read_chunk(source.handle.get(), buffer, destination))) {
    TX_TRY(platform::write_all(copy.get(), std::string_view(buffer.data(), got)));
    // The exchange yields true on the first chunk only, so the step is reported once, while the
    // backup may still be incomplete.
    if (std::exchange(first, false)) reached("backup-partial");
  }
  // The backup has to be durable before the caller replaces the original, as it then becomes the
  // only copy of the old content.
  if (::fsync(copy.get()) != 0) return fail_errno(errno, backup.string());
  TX_TRY(copy.close());

  // Both files are read again: the first digest proves the copy matches the receipt, the second
  // that the original was not changed while it was being copied.
  auto kept = sha256_file_hex(backup);
  auto after = sha256_file_hex(destination);
  if (!kept || !after || *kept != receipt.original_sha256 || *after != receipt.original_sha256)
    return failed_with("Original changed while preserving archive backup");
  return {};
}

// These codes mean that linking is not possible here, so copying is worth trying. Others, such as
// EEXIST or ENOSPC, end the swap.
bool link_unsupported(int code) { return code == EXDEV || code == EPERM || code == ENOTSUP || code == EOPNOTSUPP; }

// The destination is never missing: the backup is a second name of the
// original, then the staged file is renamed over the original's first name.
Result<void> swap_in(const stdfs::path& staged, const stdfs::path& destination, const stdfs::path& backup,
                     const Receipt& receipt) {
  const bool forced = copying_swap_forced.load(std::memory_order_relaxed);
  if (!forced && ::link(destination.c_str(), backup.c_str()) == 0) {
    reached("backup-linked");
    if (::rename(staged.c_str(), destination.c_str()) != 0) {
      // Saved at once, because the lstat and unlink calls below may overwrite errno.
      const int code = errno;
      // Nothing moved: the backup is only a second name of the untouched
      // original and proves nothing.
      struct stat kept {}, original {};
      // The backup goes only if both names still lead to the same inode on the same device. If
      // another process has replaced the destination, the backup may be the original's last name
      // and stays.
      if (::lstat(backup.c_str(), &kept) == 0 && ::lstat(destination.c_str(), &original) == 0 &&
          kept.st_ino == original.st_ino && kept.st_dev == original.st_dev)
        (void)::unlink(backup.c_str());
      return fail_errno(code, destination.string());
    }
    reached("swapped");
    // Link and rename both changed this one folder, so one sync covers them. If it fails, the swap
    // counts as failed although the rename has happened, and the caller takes its restore path.
    return platform::sync_folder(destination.parent_path());
  }
  const int code = forced ? EXDEV : errno;
  if (!link_unsupported(code)) return fail_errno(code, backup.string());
  TX_TRY(copy_to_backup(destination, backup, receipt));
  TX_TRY(config::replace_file_atomically(staged, destination));
  reached("swapped");
  return {};
}

// The earlier digest while the destination is still that file, else a
// digest read now.
Result<std::string> digest_of_original(const stdfs::path& target, const IdentifiedDigest* original) {
  struct stat now {};
  // A failed stat or a file that no longer matches falls through to a full read, so a stale digest
  // never reaches the receipt.
  if (original != nullptr && ::stat(target.c_str(), &now) == 0 && original->describes(now)) return original->sha256;
  return sha256_file_hex(target);
}

Result<void> publish_over_existing(const stdfs::path& config_dir, const stdfs::path& staged,
                                   const stdfs::path& destination, const IdentifiedDigest* original) {
  // Only the parent folder is resolved; the last component is kept as given, so a link there is
  // not followed when the target path is built.
  const stdfs::path folder = TX_TRY(canonical_folder(destination.parent_path()));
  const stdfs::path name = destination.filename();
  if (name.empty() || name == "." || name == "..") return failed_with("Invalid archive destination");
  const stdfs::path target = folder / name;
  // Link and rename work only within one file system, and the single folder sync after the swap
  // relies on staged file, backup and target sharing a folder.
  if (TX_TRY(canonical_folder(staged.parent_path())) != folder)
    return failed_with("Completed archive must be beside its destination");

  const stdfs::path receipts = publications_folder(config_dir);
  TX_TRY(config::create_private_directories(receipts));
  // One id names both the receipt and the backup, which ties the two together on disk.
  const std::string id = new_publication_id();
  const stdfs::path backup = folder / (std::string(kBackupPrefix) + id);
  // Read before the receipt is built: a failure returned from inside its
  // braces would leave the members made before it undestroyed.
  std::string original_sha256 = TX_TRY(digest_of_original(target, original));
  Receipt receipt{1, target.string(), backup.string(), std::move(original_sha256)};
  const stdfs::path receipt_file = receipts / (id + ".json");
  // Must come before the backup and the swap: from here on, a crash leaves a record of where the
  // original is and what its digest was.
  TX_TRY(write_receipt(receipt_file, receipt));
  reached("receipt-written");

  auto swapped = swap_in(staged, target, backup, receipt);
  if (swapped) {
    // The receipt goes first: dying between the two unlinks leaves a spare backup, not a receipt
    // whose backup is gone. If the receipt cannot be removed, the backup stays with it, and the
    // publication still succeeds.
    if (::unlink(receipt_file.c_str()) == 0) {
      reached("receipt-deleted");
      (void)::unlink(backup.c_str());
    }
    return {};
  }

  const std::string cause = swapped.error().text();
  // After a successful restore the receipt has no more use. With a target present and no backup,
  // there is nothing to restore from, so it goes too. In other cases it stays for the start-up
  // recovery.
  if (can_restore_original(receipt)) {
    if (auto restored = restore_original_archive(receipt); !restored)
      return failed_with(fmt::format("Archive publication failed: {}; original recovery failed: {}. "
                                     "Original backup retained.",
                                     cause, restored.error().text()));
    (void)::unlink(receipt_file.c_str());
  } else if (exists_unfollowed(target) && !exists_unfollowed(backup)) {
    (void)::unlink(receipt_file.c_str());
  }
  return failed_with(
      fmt::format("Archive publication failed: {}. Recovery evidence and any original backup were preserved.", cause));
}

}  // namespace

Result<void> refuse_special_destination(const stdfs::path& destination) {
  struct stat own {};
  if (::lstat(destination.c_str(), &own) != 0) return {};
  struct stat followed {};
  // A link is judged by what it leads to, so a link to /dev/zero is refused just like the device
  // itself.
  const bool special = S_ISLNK(own.st_mode)
                           ? ::stat(destination.c_str(), &followed) == 0 && platform::is_special_file(followed)
                           : platform::is_special_file(own);
  if (special) return fail(platform::not_a_regular_file(destination));
  return {};
}

Result<void> publish_staged_file(const stdfs::path& config_dir, const stdfs::path& staged,
                                 const stdfs::path& destination, bool overwrite, const IdentifiedDigest* original) {
  struct stat info {};
  const bool present = ::lstat(destination.c_str(), &info) == 0;
  // Only ENOENT counts as absent. Any other error, such as EACCES, leaves it unknown whether
  // something is there, so nothing is moved.
  if (!present && errno != ENOENT) return fail_errno(errno, destination.string());
  if (present && overwrite) TX_TRY(refuse_special_destination(destination));
  // The details come from lstat, so for a link they describe the link, and the staged file then
  // keeps its own mode and owner.
  const bool keeps_mode = present && overwrite && S_ISREG(info.st_mode);
  TX_TRY(flush_staged(staged, keeps_mode ? &info : nullptr));

  if (!present) return platform::move_file_write_through(staged, destination);
  // Refused after the flush but before any move, so the staged file is still under its own name
  // for the caller to deal with.
  if (!overwrite) return failed_with(fmt::format("Destination archive already exists: {}", destination.string()));
  return publish_over_existing(config_dir, staged, destination, original);
}

Result<void> publish_staged_archive(core::App& app, const stdfs::path& staged, const stdfs::path& destination,
                                    bool overwrite, const IdentifiedDigest* original) {
  // Looked up even for an absent destination, which needs no receipt, so a failure here stops
  // every publication before the staged file is touched.
  const stdfs::path config_dir = TX_TRY(app.config_dir());
  return publish_staged_file(config_dir, staged, destination, overwrite, original);
}

namespace testing {
// Passing null removes the hook.
void set_publication_step_hook(void (*hook)(std::string_view step)) { step_hook.store(hook); }
void force_copying_swap(bool on) { copying_swap_forced.store(on); }
}  // namespace testing

}  // namespace tx::archive
