// The local bodies of the file content commands: a file's size, a whole file
// as bytes or text, a byte range of a file, and writing a file whole. Each
// answers either its result or an error whose text is the one the interface
// receives.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/byte_array.h"
#include "json/utf8.h"

namespace tx::fs {

// Whole-file reads stop here, by the size the file system reports and by
// the bytes that actually arrive.
inline constexpr std::uint64_t kPreviewLimitBytes = 52'428'800;
inline constexpr std::string_view kPreviewTooLarge = "File too large for preview (>50MB)";
// A chunk read answers at most this many bytes, whatever length is asked:
// the reply is held in memory whole (and as JSON text, four times over).
inline constexpr std::uint64_t kChunkLimitBytes = kPreviewLimitBytes;

using Bytes = std::vector<std::uint8_t>;

// The system calls the reads make, so tests can inject the failures a root
// user never meets on real files. Each behaves like its POSIX namesake.
struct FileReadCalls {
  int (*stat)(const char* path, struct stat* info);
  int (*open)(const char* path, int flags);
  int (*fstat)(int fd, struct stat* info);
  off_t (*lseek)(int fd, off_t offset, int whence);
  ssize_t (*read)(int fd, void* buffer, std::size_t count);
};
const FileReadCalls& system_file_read_calls();

Result<std::uint64_t> read_local_file_size(
    const std::string& path, const FileReadCalls& calls = system_file_read_calls());

Result<Bytes> read_local_file_bytes(
    const std::string& path, const FileReadCalls& calls = system_file_read_calls());

Result<std::string> read_local_text_file(
    const std::string& path, const FileReadCalls& calls = system_file_read_calls());

// At most `length` bytes from `offset` (and at most kChunkLimitBytes); fewer
// at the end of the file, none at or past it. Memory is sized by the bytes
// that exist, never by `length`.
Result<Bytes> read_local_file_chunk(
    const std::string& path, std::uint64_t offset, std::uint64_t length,
    const FileReadCalls& calls = system_file_read_calls());

// A whole file without the preview limit; failures are the system's own.
Result<Bytes> read_whole_file(const std::string& path);

// Replaces the file's content through a temporary file and a rename, so a
// failed write leaves the old content whole; an existing file keeps its mode.
Result<void> write_local_file(const std::string& path, std::span<const std::uint8_t> content);

// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
using json::decode_utf8_lossy;

using json::byte_array_json;

}  // namespace tx::fs
