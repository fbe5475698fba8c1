#include "fs/file_reads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "json/utf8.h"
#include "platform/durable_write.h"
#include "platform/os_error.h"
#include "platform/file_handle.h"

namespace tx::fs {
namespace {

int system_stat(const char* path, struct stat* info) { return ::stat(path, info); }
int system_open(const char* path, int flags) { return ::open(path, flags); }
int system_fstat(int fd, struct stat* info) { return ::fstat(fd, info); }
off_t system_lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
ssize_t system_read(int fd, void* buffer, std::size_t count) { return ::read(fd, buffer, count); }

// Non-blocking, so that a FIFO swapped in after the type check cannot stall
// the blocking pool; regular files ignore the flag.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// The interface calls an item it cannot examine missing; the kind still
// says why.
std::unexpected<Error> file_missing(int code, const std::string& path) {
  return fail(Error::from_errno(code, path).with_fixed_text(fmt::format("File does not exist: {}", path)));
}

std::unexpected<Error> not_a_file(const std::string& path) {
  return fail_text(ErrorKind::Invalid, fmt::format("Path is not a file: {}", path));
}

std::unexpected<Error> preview_too_large() {
  return fail_text(ErrorKind::TooLarge, std::string(kPreviewTooLarge));
}

// Reads into out[filled..] until it is full or the file ends; the number of
// bytes read, or the failing read's error.
Result<std::size_t> read_into(const FileReadCalls& calls, int fd, std::uint8_t* out,
                              std::size_t capacity) {
  std::size_t filled = 0;
  while (filled < capacity) {
    const ssize_t got = calls.read(fd, out + filled, capacity - filled);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

// Reads the whole file, counting what actually arrives against `limit`: a
// file that grew after its size was read is still read whole, but one that
// reports a small size and reads on without end (/proc files, a file still
// being written) stops within one step past the limit. Steps stay whole
// blocks (some kernel files refuse odd-sized reads). The common case
// allocates exactly once and copies nothing. Passing the limit is a
// TooLarge error without an errno.
Result<void> read_to_end(const FileReadCalls& calls, int fd, Bytes& out, std::size_t expected_size,
                         std::uint64_t limit) {
  out.resize(std::min<std::uint64_t>(expected_size, limit));
  std::size_t got = TX_TRY(read_into(calls, fd, out.data(), out.size()));
  if (got < out.size()) {
    out.resize(got);
    return {};
  }
  std::array<std::uint8_t, 64 * 1024> more;
  for (;;) {
    got = TX_TRY(read_into(calls, fd, more.data(), more.size()));
    if (got > limit - out.size()) return fail(Error::of_kind(ErrorKind::TooLarge));
    out.insert(out.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(got));
    if (got < more.size()) return {};
  }
}

bool is_past_limit(const Error& error) {
  return error.kind() == ErrorKind::TooLarge && error.os_code() == 0;
}

// The process's file-creation mask, read without changing it (umask(2)
// cannot be read without setting it, which would race with other threads).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

// The steps of the replacement that correspond to opening the file; the
// rest are failures to write it.
bool is_creation_error(int code) {
  switch (code) {
    case EACCES: case EPERM: case EROFS: case ENOENT: case ENOTDIR: case EISDIR:
    case EEXIST: case ENAMETOOLONG: case ELOOP: case EINVAL: case EXDEV: case EBUSY:
    case ETXTBSY:
      return true;
    default:
      return false;
  }
}

// The rewrite of a file whose folder refuses new names: truncate and write.
Result<void> write_in_place(const std::filesystem::path& path, std::string_view bytes) {
  platform::FileHandle file(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return fail_errno(errno);
  TX_TRY(platform::write_all(file.get(), bytes));
  return file.close();
}

}  // namespace

const FileReadCalls& system_file_read_calls() {
  static constexpr FileReadCalls calls{system_stat, system_open, system_fstat, system_lseek,
                                       system_read};
  return calls;
}

Result<std::uint64_t> read_local_file_size(const std::string& path, const FileReadCalls& calls) {
  struct stat info {};
  if (calls.stat(path.c_str(), &info) != 0) return fail_errno(errno, path);
  return static_cast<std::uint64_t>(info.st_size);
}

Result<Bytes> read_local_file_bytes(const std::string& path, const FileReadCalls& calls) {
  struct stat info {};
  if (calls.stat(path.c_str(), &info) != 0) return file_missing(errno, path);
  if (!S_ISREG(info.st_mode)) return not_a_file(path);
  if (calls.stat(path.c_str(), &info) != 0) return fail_errno(errno, path);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > kPreviewLimitBytes) return preview_too_large();

  platform::FileHandle file(calls.open(path.c_str(), kReadFlags));
  if (!file.valid()) return platform::fail_os("Failed to read file", errno, path);
  if (calls.fstat(file.get(), &info) != 0) return platform::fail_os("Failed to read file", errno, path);
  if (!S_ISREG(info.st_mode)) return not_a_file(path);
  Bytes bytes;
  if (auto read = read_to_end(calls, file.get(), bytes, static_cast<std::size_t>(size),
                              kPreviewLimitBytes);
      !read) {
    if (is_past_limit(read.error())) return preview_too_large();
    return fail(platform::os_failure("Failed to read file", std::move(read.error()).with_path(path)));
  }
  return bytes;
}

Result<std::string> read_local_text_file(const std::string& path, const FileReadCalls& calls) {
  const Bytes bytes = TX_TRY(read_local_file_bytes(path, calls));
  return decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<Bytes> read_local_file_chunk(const std::string& path, std::uint64_t offset,
                                    std::uint64_t length, const FileReadCalls& calls) {
  struct stat info {};
  if (calls.stat(path.c_str(), &info) != 0) return file_missing(errno, path);
  platform::FileHandle file(calls.open(path.c_str(), kReadFlags));
  if (!file.valid()) return platform::fail_os("Failed to open file", errno, path);
  if (calls.fstat(file.get(), &info) != 0) return fail_errno(errno, path);
  // Only regular files are read: a folder fails as opening it would
  // elsewhere, and devices or FIFOs (endless or blocking) are refused.
  if (!S_ISREG(info.st_mode))
    return platform::fail_os("Failed to open file", S_ISDIR(info.st_mode) ? EISDIR : EINVAL, path);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (offset >= size) return Bytes{};
  if (calls.lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    return platform::fail_os("Failed to seek", errno, path);
  // The reply holds what was read, so memory follows the bytes that exist
  // and never passes the preview limit, whatever `length` asks for.
  Bytes bytes(static_cast<std::size_t>(std::min({length, size - offset, kChunkLimitBytes})));
  auto got = read_into(calls, file.get(), bytes.data(), bytes.size());
  if (!got) return fail(platform::os_failure("Failed to read chunk", std::move(got.error()).with_path(path)));
  bytes.resize(*got);
  return bytes;
}

Result<Bytes> read_whole_file(const std::string& path) {
  const FileReadCalls& calls = system_file_read_calls();
  platform::FileHandle file(calls.open(path.c_str(), kReadFlags));
  struct stat info {};
  if (!file.valid() || calls.fstat(file.get(), &info) != 0) return fail_errno(errno, path);
  if (!S_ISREG(info.st_mode)) return fail_errno(EINVAL, path);
  Bytes bytes;
  TX_TRY(read_to_end(calls, file.get(), bytes, static_cast<std::size_t>(info.st_size),
                     std::numeric_limits<std::uint64_t>::max()));
  return bytes;
}

Result<void> write_local_file(const std::string& path, std::span<const std::uint8_t> content) {
  namespace stdfs = std::filesystem;
  if (path.empty()) return platform::fail_os("Failed to create file", ENOENT);
  const stdfs::path target(path);
  // A bare file name has an empty parent, which never exists; the root has
  // no parent at all and skips the test.
  if (target.has_relative_path()) {
    const std::string parent = target.parent_path().string();
    struct stat parent_info {};
    if (::stat(parent.c_str(), &parent_info) != 0)
      return fail(Error::from_errno(errno, parent)
                      .with_fixed_text(fmt::format("Parent directory does not exist: {}", parent)));
  }

  // Through a link the linked file is replaced, not the link.
  stdfs::path destination = target;
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    std::error_code ignored;
    if (auto resolved = stdfs::canonical(target, ignored); !ignored) destination = resolved;
  }
  mode_t mode = 0666 & ~current_umask();
  const bool exists = ::stat(destination.c_str(), &info) == 0;
  if (exists) {
    // Replacing a device or FIFO by a plain file would break the system;
    // writing into one is not what saving a file means.
    if (S_ISDIR(info.st_mode)) return platform::fail_os("Failed to create file", EISDIR, path);
    if (!S_ISREG(info.st_mode)) return platform::fail_os("Failed to create file", EINVAL, path);
    mode = info.st_mode & 07777;
  }

  const std::string_view bytes(reinterpret_cast<const char*>(content.data()), content.size());
  auto written = platform::write_file_durably(destination, bytes, mode);
  // A writable file in a folder that takes no new names (no write right on
  // the folder) can only be rewritten in place.
  if (!written && exists && written.error().kind() == ErrorKind::Denied &&
      ::access(destination.c_str(), W_OK) == 0)
    written = write_in_place(destination, bytes);
  if (!written) {
    const char* what =
        is_creation_error(written.error().os_code()) ? "Failed to create file" : "Failed to write file";
    return fail(platform::os_failure(what, std::move(written.error())));
  }
  // The replacement belongs to whoever wrote it; give it back to the
  // previous owner where the rights allow.
  if (exists && (info.st_uid != ::geteuid() || info.st_gid != ::getegid()))
    [[maybe_unused]] const int ignored = ::chown(destination.c_str(), info.st_uid, info.st_gid);
  return {};
}

}  // namespace tx::fs
