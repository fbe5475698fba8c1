#include "archive/member_chunk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "archive/member_read.h"
#include "json/utf8.h"
#include "platform/os_error.h"
#include "platform/regular_file.h"

namespace tx::archive {

namespace {

std::uint64_t range_length(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
  if (offset >= size) return 0;
  return std::min({length, size - offset, kChunkReplyLimit});
}

Result<std::string> read_file_range(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  auto opened = platform::open_regular_file_for_reading(path, platform::FinalLink::Refuse);
  if (!opened) return fail_text(ErrorKind::Io, opened.error().text());
  const int fd = opened->handle.get();
  std::vector<char> bytes(range_length(static_cast<std::uint64_t>(opened->info.st_size), offset, length));
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t got = ::pread(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(offset + have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_text(ErrorKind::Io, platform::os_error_text(errno));
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  return json::decode_utf8_lossy(std::string_view(bytes.data(), have));
}

}  // namespace

Result<std::string> read_archive_chunk(const std::string& archive_path, const std::string& member,
                                       std::uint64_t offset, std::uint64_t length,
                                       const std::optional<std::string>& password) {
  // A page after the first reads the cache file without opening the archive.
  if (auto cached = current_cache_file(archive_path, member)) return read_file_range(*cached, offset, length);
  auto response = TX_TRY(read_archive_member(archive_path, member, password, Delivery::CacheFile));
  if (auto* bytes = std::get_if<ArchiveFileResponse::Bytes>(&response.content)) {
    const std::uint64_t count = range_length(bytes->data.size(), offset, length);
    const auto* begin = reinterpret_cast<const char*>(bytes->data.data()) + (count ? offset : 0);
    return json::decode_utf8_lossy(std::string_view(begin, count));
  }
  return read_file_range(std::get<ArchiveFileResponse::TempPath>(response.content).path, offset, length);
}

}  // namespace tx::archive
