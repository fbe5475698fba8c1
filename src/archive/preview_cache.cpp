#include "archive/preview_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "archive/archive_location.h"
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
stdfs::path stamp_path_of(const stdfs::path& file) { return stdfs::path(file.string() + ".source"); }

std::string stamp_text(const ArchiveStamp& stamp, CacheContent content) {
  return fmt::format("{} {} {} {}\n", stamp.size, stamp.mtime_sec, stamp.mtime_nsec,
                     content == CacheContent::Plain ? "plain" : "protected");
}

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
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return {};
}

Result<int> create_exclusive(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail_text(ErrorKind::Io, platform::os_error_text(errno));
  return fd;
}

}  // namespace

Result<stdfs::path> preview_cache_folder() {
  auto temp = platform::private_temp_folder();
  if (!temp) return fail_text(temp.error().kind(), temp.error().text());
  stdfs::path folder = *temp / kPreviewCacheFolder;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail_text(ErrorKind::Io, platform::os_error_text(errno));
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return fail_text(ErrorKind::Io, platform::os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return fail_text(ErrorKind::Io, platform::os_error_text(ENOTDIR));
  return folder;
}

Result<stdfs::path> preview_cache_path(std::string_view archive_path, std::string_view member) {
  const stdfs::path folder = TX_TRY(preview_cache_folder());
  SipHasher hasher(0, 0, 1, 3);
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
  const ssize_t got = ::read(stamp_file->handle.get(), text.data(), text.size() - 1);
  const std::string_view found(text.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
  return found == stamp_text(stamp, CacheContent::Plain) ||
         (!plain_only && found == stamp_text(stamp, CacheContent::Protected));
}

Result<CacheFileWriter> CacheFileWriter::create(const stdfs::path& final_path) {
  stdfs::path temp = final_path.parent_path() / fmt::format(".part-{}", random_token());
  const int fd = TX_TRY(create_exclusive(temp));
  return CacheFileWriter(fd, std::move(temp), final_path);
}

CacheFileWriter::CacheFileWriter(CacheFileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), temp_(std::move(other.temp_)), final_(std::move(other.final_)) {
  other.temp_.clear();
}

CacheFileWriter::~CacheFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<void> CacheFileWriter::write(std::span<const std::uint8_t> bytes) { return write_all(fd_, bytes); }

Result<void> CacheFileWriter::commit(const ArchiveStamp& stamp, CacheContent content) {
  if (::close(std::exchange(fd_, -1)) != 0) return fail_text(ErrorKind::Io, platform::os_error_text(errno));
  // The stamp goes in first: a reader that sees the new content under the
  // final name then also sees the stamp it was made from. A reader between
  // the two renames finds the old file with a new stamp and unpacks again.
  const stdfs::path stamp_temp = final_.parent_path() / fmt::format(".part-{}", random_token());
  const int fd = TX_TRY(create_exclusive(stamp_temp));
  const std::string text = stamp_text(stamp, content);
  auto written = write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ::close(fd);
  if (!written || ::rename(stamp_temp.c_str(), stamp_path_of(final_).c_str()) != 0) {
    const int code = errno;
    ::unlink(stamp_temp.c_str());
    return fail_text(ErrorKind::Io, written ? platform::os_error_text(code) : written.error().text());
  }
  if (::rename(temp_.c_str(), final_.c_str()) != 0) return fail_text(ErrorKind::Io, platform::os_error_text(errno));
  temp_.clear();
  return {};
}

Result<NestedCopy> NestedCopy::write(std::string_view extension, std::span<const std::uint8_t> bytes) {
  const stdfs::path folder = TX_TRY(preview_cache_folder());
  std::string path = (folder / fmt::format("nested-{}.{}", random_token(), extension)).string();
  const int fd = TX_TRY(create_exclusive(path));
  NestedCopy copy(std::move(path));
  auto written = write_all(fd, bytes);
  ::close(fd);
  if (!written) return fail(std::move(written.error()));
  return copy;
}

NestedCopy::NestedCopy(NestedCopy&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
NestedCopy::~NestedCopy() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace tx::archive
