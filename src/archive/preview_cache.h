// The preview cache: members too large to travel in a reply are unpacked
// once into "tx_preview_cache" in the private temporary folder and served
// from there. A file serves only while the archive it came from keeps the
// size and change time recorded beside it, and it appears under its name
// only once complete, so a changed archive, a failed unpack or two readers at
// once never serve a wrong or partial file. The folder stays within its
// bounds (preview_cache_bounds.h): every file is made through them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "archive/member_source.h"
#include "archive/preview_cache_hold.h"
#include "archive/zip_reader.h"
#include "platform/file_handle.h"

namespace tx::archive {

inline constexpr std::string_view kPreviewCacheFolder = "tx_preview_cache";
// Files that live only while a read runs, and the stamp beside a cache file.
inline constexpr std::string_view kCachePartPrefix = ".part-";
inline constexpr std::string_view kNestedCopyPrefix = "nested-";
inline constexpr std::string_view kCacheStampSuffix = ".source";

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

// Receives `size` bytes of the member `entry` under a fresh temporary name
// in the cache folder, room made for them and their stamp first (refused
// with the bounds' text when they cannot fit); `commit` renames it over
// `final_path` with its stamp and hands the file over held, and a writer
// dropped without commit removes what it made.
class CacheFileWriter {
 public:
  static Result<CacheFileWriter> create(const std::filesystem::path& final_path, std::uint64_t size,
                                        std::string_view entry);
  CacheFileWriter(CacheFileWriter&&) noexcept;
  CacheFileWriter& operator=(CacheFileWriter&&) = delete;
  ~CacheFileWriter();

  Result<void> write(std::span<const std::uint8_t> bytes);
  Result<CacheHold> commit(const ArchiveStamp& stamp, CacheContent content);

 private:
  CacheFileWriter(platform::FileHandle file, platform::FileHandle stamp_file, std::filesystem::path temp,
                  std::filesystem::path stamp_temp, std::filesystem::path final_path)
      : file_(std::move(file)), stamp_file_(std::move(stamp_file)), temp_(std::move(temp)),
        stamp_temp_(std::move(stamp_temp)), final_(std::move(final_path)) {}
  platform::FileHandle file_;
  platform::FileHandle stamp_file_;
  std::filesystem::path temp_;
  std::filesystem::path stamp_temp_;
  std::filesystem::path final_;
};

// A short-lived copy of the inner archive `entry` for one nested read, under
// a fresh name ending in ".{extension}", held while it lives (within the
// cache's bounds like any other file there); removed when dropped.
class NestedCopy {
 public:
  static Result<NestedCopy> write(std::string_view extension, std::span<const std::uint8_t> bytes,
                                  std::string_view entry);
  NestedCopy(NestedCopy&&) noexcept;
  NestedCopy& operator=(NestedCopy&&) = delete;
  ~NestedCopy();
  const std::string& path() const { return path_; }

 private:
  NestedCopy(std::string path, platform::FileHandle file) : path_(std::move(path)), file_(std::move(file)) {}
  std::string path_;
  platform::FileHandle file_;  // holds the copy
};

}  // namespace tx::archive
