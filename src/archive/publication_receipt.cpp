/*
 * Computes SHA-256 digests of files and uses them to decide whether the backup of an overwritten
 * archive may go back to its destination. load_publication_receipt turns a receipt file into a
 * checked record; restore_original_archive has can_restore_original compare such a receipt with
 * what is on disk, and moves the backup only if that agrees. identified_sha256 ties a digest to
 * the file's stat data, so that it can be matched with the file later without reading it again.
 * The functions share no state between calls.
 */
#include "archive/publication_receipt.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "json/utf8.h"
#include "platform/durable_write.h"
#include "platform/file_handle.h"
#include "platform/regular_file.h"

namespace tx::archive {

namespace stdfs = std::filesystem;

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The length must match exactly, so an empty or cut-off text fails before a digit is looked at.
bool all_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text)
    if (!is_hex_digit(c)) return false;
  return true;
}

// Whether nothing at all is at the path (a dangling link is something).
Result<bool> is_absent(const stdfs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return false;
  if (errno == ENOENT) return true;
  return fail_errno(errno, path.string());
}

// Whether the path names something inside a folder: neither empty nor a
// bare root ("a.zip" lies in the current folder).
bool has_parent(const stdfs::path& path) { return path.has_relative_path(); }

// Lets unique_ptr free the context on every way out, including a failed or stopped read.
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

stdfs::path publications_folder(const stdfs::path& config_dir) { return config_dir / kPublicationsFolder; }

// With hexadecimal digits alone, an id that becomes part of a file name cannot bring in a slash or
// a dot.
bool is_publication_id(std::string_view text) { return all_hex(text, 32); }

namespace {

// One signed 64-bit count, so that a time fills a single slot of the identity: 2 s and 5 ns give
// 2'000'000'005.
std::int64_t nanoseconds(const struct timespec& at) { return std::int64_t{at.tv_sec} * 1'000'000'000 + at.tv_nsec; }

// The SHA-256 of the file's first `size` bytes (fewer when it ends before),
// in hexadecimal: a file that grows while it is read (or a /proc file that
// says it is empty and never ends) is not followed.
Result<std::string> sha256_of_open_file(int fd, const stdfs::path& file, std::uint64_t size, std::size_t chunk,
                                        const std::atomic<bool>* stop) {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return fail_text(ErrorKind::Other, "SHA-256 is unavailable");
  std::vector<char> buffer(chunk);
  for (std::uint64_t left = size; left > 0;) {
    // Asks for no more than is left: 100,000 bytes with a chunk of 65,536 take a read of 65,536
    // and one of 34,464, when both come back full.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const std::size_t got = TX_TRY(read_chunk(fd, std::span(buffer.data(), want), file));
    if (got == 0) break;
    // Looked at after each read that brought data, so a stop waits for one chunk at most. Relaxed
    // order is enough, since no other data is passed along with the flag.
    if (stop != nullptr && stop->load(std::memory_order_relaxed))
      return fail_text(ErrorKind::Cancelled, "Digest stopped");
    EVP_DigestUpdate(context.get(), buffer.data(), got);
    left -= got;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  // Two digits a byte, the high half first: 0xAF becomes "af", and the 32 bytes of a SHA-256
  // become 64 digits.
  for (unsigned i = 0; i < length; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0xf]);
  }
  return hex;
}

}  // namespace

Result<std::string> sha256_file_hex(const stdfs::path& file) {
  const auto opened = TX_TRY(platform::open_regular_file_for_reading(file, platform::FinalLink::Follow));
  return sha256_of_open_file(opened.handle.get(), file, static_cast<std::uint64_t>(opened.info.st_size), 65536,
                             nullptr);
}

IdentifiedDigest::Identity IdentifiedDigest::identity_of(const struct ::stat& info) {
  return {static_cast<std::int64_t>(info.st_dev), static_cast<std::int64_t>(info.st_ino),
          static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

Result<IdentifiedDigest> identified_sha256(const stdfs::path& file, const std::atomic<bool>* stop) {
  const auto opened = TX_TRY(platform::open_regular_file_for_reading(file, platform::FinalLink::Follow));
  const platform::FileHandle& handle = opened.handle;
  const struct ::stat& before = opened.info;
  ::posix_fadvise(handle.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  IdentifiedDigest digest{IdentifiedDigest::identity_of(before), {}};
  digest.sha256 =
      TX_TRY(sha256_of_open_file(handle.get(), file, static_cast<std::uint64_t>(before.st_size), 1 << 20, stop));
  // Asked of the open handle and not of the path, so this is the file that was read even if the
  // name now leads elsewhere. A different size or time means the digest may mix old and new bytes,
  // and it is refused.
  struct ::stat after {};
  if (::fstat(handle.get(), &after) != 0) return fail_errno(errno, file.string());
  if (!digest.describes(after)) return fail_text(ErrorKind::Other, "File changed while it was read");
  return digest;
}

Result<std::size_t> read_chunk(int fd, std::span<char> buffer, const stdfs::path& file) {
  for (;;) {
    // A short count is no error: the caller goes on reading until it gets 0.
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail_errno(errno, file.string());
  }
}

Result<stdfs::path> canonical_folder(const stdfs::path& folder) {
  // canonical() fails on an empty path, so the current folder stands in for it; a folder that does
  // not exist is an error as well.
  const stdfs::path asked = folder.empty() ? stdfs::path(".") : folder;
  std::error_code error;
  stdfs::path resolved = stdfs::canonical(asked, error);
  if (error) return fail_errno(error.value(), asked.string());
  return resolved;
}

Result<ReceiptRecord> load_publication_receipt(const stdfs::path& file) {
  // The id is the file's name without its extension. The backup's name must end in the same id
  // below, so a receipt renamed to another id is refused.
  const std::string id = file.stem().string();
  if (!is_publication_id(id)) return fail_text(ErrorKind::Invalid, "Invalid archive recovery id");

  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return fail_errno(errno, file.string());
  // Only a plain file is read: a FIFO would hold start-up forever.
  if (!S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > kMaxReceiptBytes)
    return fail_text(ErrorKind::Invalid, "Invalid archive recovery receipt");

  // The lstat above and this open are two steps, so a link put there between them has to be
  // refused here too.
  const auto opened = TX_TRY(platform::open_regular_file_for_reading(file, platform::FinalLink::Refuse));
  const std::string text = TX_TRY(platform::read_all(opened.handle.get()));
  Receipt receipt;
  try {
    // Parse errors arrive as exceptions, while callers expect a Result, so they are turned into
    // one here.
    receipt = json::from_text<Receipt>(text);
  } catch (const json::Error& error) {
    return fail_text(ErrorKind::Corrupt, error.what());
  }

  const stdfs::path destination(receipt.destination);
  const stdfs::path backup(receipt.backup);
  if (!has_parent(destination)) return fail_text(ErrorKind::Invalid, "Invalid archive recovery location");
  const std::string backup_name = backup.filename().string();
  if (backup_name.empty() || !json::is_valid_utf8(backup_name))
    return fail_text(ErrorKind::Invalid, "Invalid backup name");
  // For the destination /data/a.zip the backup has to be /data/.tx-original-{id}. The folders are
  // compared as written; whether they still resolve that way is left to can_restore_original.
  const bool sound = receipt.version == 1 && destination.is_absolute() && has_parent(backup) &&
                     backup.parent_path() == destination.parent_path() &&
                     backup_name == std::string(kBackupPrefix) + id && all_hex(receipt.original_sha256, 64);
  if (!sound) return fail_text(ErrorKind::Invalid, "Invalid archive recovery receipt");
  return ReceiptRecord{file, std::move(receipt)};
}

// The cheap checks of the paths come first and the digest last, since it reads the whole backup.
// An error in any step counts as a no.
bool can_restore_original(const Receipt& receipt) {
  const stdfs::path destination(receipt.destination);
  if (!has_parent(destination)) return false;
  auto folder = canonical_folder(destination.parent_path());
  // The recorded folder must equal its own resolved form, so one that has since been removed or
  // replaced by a link stops the restore.
  if (!folder || *folder != destination.parent_path()) return false;
  auto absent = is_absent(destination);
  // An error from lstat other than ENOENT leaves it open what is there, and is treated like a
  // destination in use.
  if (!absent || !*absent) return false;
  struct stat info {};
  if (::lstat(receipt.backup.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  auto digest = sha256_file_hex(receipt.backup);
  return digest && *digest == receipt.original_sha256;
}

Result<void> restore_original_archive(const Receipt& receipt) {
  if (!can_restore_original(receipt))
    return fail_text(ErrorKind::Other, std::string(kCannotRestoreOriginal));
  // In a receipt that passed load_publication_receipt both paths name the same folder, so the move
  // stays within it.
  return platform::move_file_write_through(receipt.backup, receipt.destination);
}

}  // namespace tx::archive
