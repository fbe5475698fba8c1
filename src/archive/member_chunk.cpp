#include "archive/member_chunk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <vector>

#include "archive/member_read.h"
#include "json/utf8.h"
#include "platform/os_error.h"

namespace tx::archive {

namespace {

std::uint64_t range_length(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
  if (offset >= size) return 0;
  return std::min({length, size - offset, kChunkReplyLimit});
}

std::string decoded(std::span<const std::uint8_t> bytes) {
  return json::decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The range of a held cache file, read through the hold: no one can have
// replaced or removed the file since it was found current.
Result<std::string> read_held_range(const CacheHold& held, std::uint64_t offset, std::uint64_t length) {
  struct stat info {};
  if (::fstat(held.fd(), &info) != 0) return fail_text(ErrorKind::Io, platform::os_error_text(errno));
  std::vector<std::uint8_t> bytes(range_length(static_cast<std::uint64_t>(info.st_size), offset, length));
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t got = ::pread(held.fd(), bytes.data() + have, bytes.size() - have, static_cast<off_t>(offset + have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_text(ErrorKind::Io, platform::os_error_text(errno));
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  return decoded(std::span(bytes.data(), have));
}

}  // namespace

Result<std::string> read_archive_chunk(const std::string& archive_path, const std::string& member,
                                       std::uint64_t offset, std::uint64_t length,
                                       const std::optional<std::string>& password) {
  // A page after the first reads the cache file without opening the archive.
  if (auto cached = current_cache_file(archive_path, member)) return read_held_range(*cached, offset, length);
  auto page = TX_TRY(read_archive_member_page(archive_path, member, password, offset,
                                              std::min(length, kChunkReplyLimit)));
  if (page.file) return read_held_range(*page.file, offset, length);
  return decoded(page.bytes);
}

}  // namespace tx::archive
