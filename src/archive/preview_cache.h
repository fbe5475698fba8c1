// The preview cache: members too large to travel in a reply are unpacked
// once into "tx_preview_cache" in the private temporary folder and served
// from there. A file serves only while the archive it came from keeps the
// size and change time recorded beside it, and it appears under its name
// only once complete, so a changed archive, a failed unpack or two readers at
// once never serve a wrong or partial file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "archive/member_source.h"
#include "archive/zip_reader.h"

namespace tx::archive {

inline constexpr std::string_view kPreviewCacheFolder = "tx_preview_cache";

// The folder, made (0700) when missing; the error text is the system's.
Result<std::filesystem::path> preview_cache_folder();

// "{folder}/{SipHash-1-3 of archive, 0xFF, member, 0xFF in hex}.{extension}";
// `member` is in `normalize_member_path` form.
Result<std::filesystem::path> preview_cache_path(std::string_view archive_path, std::string_view member);

// Whether a cache file holds a member that needed a password. Such a file is
// served only after the reader checked the password again.
enum class CacheContent { Plain, Protected };

// The cache file when it exists and was made from the archive as `stamp`
// describes it now; `plain_only` passes over protected content.
bool cache_file_is_current(const std::filesystem::path& file, const ArchiveStamp& stamp, bool plain_only = false);

// Receives content under a fresh temporary name in the cache folder
// (O_EXCL | O_NOFOLLOW); `commit` renames it over `final_path` with its
// stamp, and a writer dropped without commit removes what it wrote.
class CacheFileWriter {
 public:
  static Result<CacheFileWriter> create(const std::filesystem::path& final_path);
  CacheFileWriter(CacheFileWriter&&) noexcept;
  CacheFileWriter& operator=(CacheFileWriter&&) = delete;
  ~CacheFileWriter();

  Result<void> write(std::span<const std::uint8_t> bytes);
  Result<void> commit(const ArchiveStamp& stamp, CacheContent content);

 private:
  CacheFileWriter(int fd, std::filesystem::path temp, std::filesystem::path final_path)
      : fd_(fd), temp_(std::move(temp)), final_(std::move(final_path)) {}
  int fd_ = -1;
  std::filesystem::path temp_;
  std::filesystem::path final_;
};

// A short-lived copy of an inner archive for one nested read, under a fresh
// name ending in ".{extension}"; removed when dropped.
class NestedCopy {
 public:
  static Result<NestedCopy> write(std::string_view extension, std::span<const std::uint8_t> bytes);
  NestedCopy(NestedCopy&&) noexcept;
  NestedCopy& operator=(NestedCopy&&) = delete;
  ~NestedCopy();
  const std::string& path() const { return path_; }

 private:
  explicit NestedCopy(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace tx::archive
