/*
 * Makes the files of the preview cache and decides whether one found there may still serve. A
 * location is hashed to a fixed name, and a file under that name counts as current only while the
 * stamp beside it matches the archive. New content goes through a writer in the order create,
 * write, commit: it fills a temporary file that gets its final name by a rename. Copies of inner
 * archives take a shorter path, with a random name and no stamp. Both get their files, already at
 * full length and held, from `reserve_cache_files`, and both unlink by path in their destructors.
 */
#include "archive/preview_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "archive/archive_location.h"
#include "archive/preview_cache_bounds.h"
#include "archive/siphash.h"
#include "platform/os_error.h"
#include "platform/private_temp.h"
#include "platform/regular_file.h"

namespace tx::archive {

namespace stdfs = std::filesystem;

namespace {

// The stamp lives beside the cache file, so the file holds the member's
// bytes and nothing else. No cache name carries a second dot, so no member
// can collide with a stamp.
stdfs::path stamp_path_of(const stdfs::path& file) { return stdfs::path(file.string() + std::string(kCacheStampSuffix)); }

// Room for the longest stamp text: two 20-digit numbers, one of 19 and a word.
constexpr std::uint64_t kStampRoom = 96;

// Written by `commit` and rebuilt by `cache_file_is_current` for comparison, so both sides must
// use this one format. Size 1000, seconds 1700000000, nanoseconds 0 and plain content give "1000
// 1700000000 0 plain" and a newline, 24 bytes.
std::string stamp_text(const ArchiveStamp& stamp, CacheContent content) {
  return fmt::format("{} {} {} {}\n", stamp.size, stamp.mtime_sec, stamp.mtime_nsec,
                     content == CacheContent::Plain ? "plain" : "protected");
}

// Each thread has its own engine, so no lock is needed. The number is padded to 16 hex digits: 255
// becomes "00000000000000ff".
std::string random_token() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return fmt::format("{:016x}", engine());
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail_text(ErrorKind::Io, platform::os_error_text(errno));
    }
    // A write may take fewer bytes than offered: after 4 of 10, the loop goes on with the last 6.
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return {};
}

stdfs::path part_path_in(const stdfs::path& folder) {
  return folder / fmt::format("{}{}", kCachePartPrefix, random_token());
}

// The bounds' own refusal passes as it is; any other failure to make a
// file is the system's text alone.
Error reservation_failure(Error error) {
  if (error.kind() == ErrorKind::TooLarge) return error;
  // An error without a system code (0) keeps its own text.
  return Error::with_text(ErrorKind::Io, error.os_code() != 0 ? platform::os_error_text(error.os_code()) : error.text());
}

}  // namespace

Result<stdfs::path> preview_cache_folder() {
  auto temp = platform::private_temp_folder();
  if (!temp) return fail_text(temp.error().kind(), temp.error().text());
  stdfs::path folder = *temp / kPreviewCacheFolder;
  // A folder left by an earlier call is the usual case, so EEXIST is no failure; what the name
  // stands for is checked next.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail_text(ErrorKind::Io, platform::os_error_text(errno));
  struct stat info {};
  // `lstat` does not follow links, so a symbolic link under this name fails as "not a directory"
  // even when it leads to one.
  if (::lstat(folder.c_str(), &info) != 0) return fail_text(ErrorKind::Io, platform::os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return fail_text(ErrorKind::Io, platform::os_error_text(ENOTDIR));
  return folder;
}

Result<stdfs::path> preview_cache_path(std::string_view archive_path, std::string_view member) {
  const stdfs::path folder = TX_TRY(preview_cache_folder());
  SipHasher hasher(0, 0, 1, 3);
  // The end byte keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise feed
  // the hasher the same bytes. 0xFF never occurs in UTF-8 text.
  static constexpr std::uint8_t kEnd = 0xFF;
  hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(archive_path.data()), archive_path.size()));
  hasher.update(std::span(&kEnd, 1));
  hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(member.data()), member.size()));
  hasher.update(std::span(&kEnd, 1));
  return folder / fmt::format("{:x}.{}", hasher.finish(), member_extension(member));
}

bool cache_file_is_current(const stdfs::path& file, const ArchiveStamp& stamp, bool plain_only) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const auto stamp_file = platform::open_regular_file_for_reading(stamp_path_of(file), platform::FinalLink::Refuse);
  if (!stamp_file) return false;
  std::array<char, 96> text{};
  // A failed read counts as empty text, which matches no stamp. The longest stamp takes 72 bytes,
  // so the 95 read here hold it whole.
  const ssize_t got = ::read(stamp_file->handle.get(), text.data(), text.size() - 1);
  const std::string_view found(text.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
  return found == stamp_text(stamp, CacheContent::Plain) ||
         (!plain_only && found == stamp_text(stamp, CacheContent::Protected));
}

Result<CacheFileWriter> CacheFileWriter::create(const stdfs::path& final_path, std::uint64_t size,
                                                std::string_view entry) {
  const stdfs::path folder = final_path.parent_path();
  // Both parts lie in the folder of the final path, so the renames in `commit` stay within one
  // file system. The handles come back in this order: content first, then stamp.
  const CacheFileRequest files[] = {{part_path_in(folder), size}, {part_path_in(folder), kStampRoom}};
  auto made = reserve_cache_files(folder, files, entry);
  if (!made) return fail(reservation_failure(std::move(made.error())));
  return CacheFileWriter(std::move((*made)[0]), std::move((*made)[1]), files[0].path, files[1].path, final_path);
}

CacheFileWriter::CacheFileWriter(CacheFileWriter&& other) noexcept
    : file_(std::move(other.file_)), stamp_file_(std::move(other.stamp_file_)), temp_(std::move(other.temp_)),
      stamp_temp_(std::move(other.stamp_temp_)), final_(std::move(other.final_)) {
  // A moved-from path need not be empty, and the old writer's destructor would then unlink the
  // file the new one owns.
  other.temp_.clear();
  other.stamp_temp_.clear();
}

CacheFileWriter::~CacheFileWriter() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
  if (!stamp_temp_.empty()) ::unlink(stamp_temp_.c_str());
}

// Calls append one after another. The file already has its reserved length, so the pieces must add
// up to the `size` given to `create`: 60 bytes written of 100 would leave 40 zero bytes at the
// end.
Result<void> CacheFileWriter::write(std::span<const std::uint8_t> bytes) { return write_all(file_.get(), bytes); }

Result<CacheHold> CacheFileWriter::commit(const ArchiveStamp& stamp, CacheContent content) {
  // The stamp goes in first: a reader that sees the new content under the
  // final name then also sees the stamp it was made from. A reader between
  // the two renames finds the old file with a new stamp and unpacks again.
  const std::string text = stamp_text(stamp, content);
  auto written = write_all(stamp_file_.get(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The stamp file was reserved at 96 bytes. Without the cut, a 24-byte stamp would keep 72 zero
  // bytes behind it and never compare equal.
  if (written && ::ftruncate(stamp_file_.get(), static_cast<off_t>(text.size())) != 0)
    written = fail_text(ErrorKind::Io, platform::os_error_text(errno));
  if (!written) return fail(std::move(written.error()));
  if (::rename(stamp_temp_.c_str(), stamp_path_of(final_).c_str()) != 0)
    return fail_text(ErrorKind::Io, platform::os_error_text(errno));
  // An empty path tells the destructor that nothing is left to remove under the temporary name.
  stamp_temp_.clear();
  if (::rename(temp_.c_str(), final_.c_str()) != 0) return fail_text(ErrorKind::Io, platform::os_error_text(errno));
  temp_.clear();
  // The file stays held from its making on: no room made meanwhile takes it.
  auto held = CacheHold::adopt(std::move(file_));
  if (!held) return fail_text(ErrorKind::Io, platform::os_error_text(EBADF));
  return std::move(*held);
}

Result<NestedCopy> NestedCopy::write(std::string_view extension, std::span<const std::uint8_t> bytes,
                                     std::string_view entry) {
  const stdfs::path folder = TX_TRY(preview_cache_folder());
  const CacheFileRequest file{folder / fmt::format("{}{}.{}", kNestedCopyPrefix, random_token(), extension),
                              bytes.size()};
  auto made = reserve_cache_files(folder, std::span(&file, 1), entry);
  if (!made) return fail(reservation_failure(std::move(made.error())));
  NestedCopy copy(file.path.string(), std::move(made->front()));
  // The copy already owns the path here, so a failed write returns through its destructor, which
  // removes the partial file.
  TX_TRY(write_all(copy.file_.get(), bytes));
  return copy;
}

NestedCopy::NestedCopy(NestedCopy&& other) noexcept : path_(std::move(other.path_)), file_(std::move(other.file_)) {
  other.path_.clear();
}
NestedCopy::~NestedCopy() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace tx::archive
