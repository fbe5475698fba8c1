// 7z and RAR (4 and 5) archives read through libarchive, one pass front to
// back: headers in order, the current entry's data through the reader seam.
// libarchive checks each entry's CRC as it decodes; its warnings count as
// failures here, so damaged data never passes as content. Stored RAR entries
// are the exception libarchive leaves unchecked: their CRC comes from our own
// walk of the headers (rar_headers.h) and is checked at the entry's end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "archive/archive_location.h"
#include "archive/member_source.h"
#include "archive/zip_reader.h"

struct archive;
struct archive_entry;

namespace tx::archive {

class RarHeaderWalker;
struct LibarchiveLibrary;

struct StreamEntry {
  std::string name;  // `archive_entry_name` form
  bool is_dir = false;
  bool is_link = false;  // a symbolic or hard link
  std::uint64_t size = 0;
  bool size_known = false;
};

class StreamArchive {
 public:
  // Opens `path` as a 7z (SevenZip) or RAR (Rar) archive; the error text is
  // libarchive's own.
  static Result<StreamArchive> open(const std::string& path, ArchiveKind kind);

  StreamArchive(StreamArchive&&) noexcept;
  StreamArchive& operator=(StreamArchive&&) noexcept;
  ~StreamArchive();

  const ArchiveStamp& stamp() const { return stamp_; }
  // The next header, or nothing at the end; libarchive's text on failure.
  Result<std::optional<StreamEntry>> next();
  // The current entry's content; valid until the next call of `next`.
  std::unique_ptr<MemberSource> content();
  // Passes over the current entry's data.
  Result<void> skip();

 private:
  // Out of line: the header walk is an incomplete type here.
  StreamArchive(const LibarchiveLibrary& library, struct ::archive* handle, ArchiveStamp stamp,
                ArchiveKind kind);
  // The CRC our header walk found for the current entry, when it is due.
  std::optional<std::uint32_t> stored_rar_crc();

  const LibarchiveLibrary* library_;
  struct ::archive* handle_ = nullptr;
  ArchiveStamp stamp_;
  ArchiveKind kind_;
  int fd_ = -1;
  // Entries handed out by `next`, the last of them, and the RAR header walk
  // kept in step with them.
  std::uint64_t entries_seen_ = 0;
  StreamEntry current_;
  std::unique_ptr<RarHeaderWalker> rar_headers_;
  std::uint64_t rar_headers_walked_ = 0;
  std::optional<std::uint32_t> walked_crc_;
  bool walk_in_step_ = true;
};

}  // namespace tx::archive
