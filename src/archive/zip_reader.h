// A ZIP archive opened for reading through libzip: its directory, and each
// member's content through the one reader seam. Methods libzip decodes here
// (stored, Deflate, bzip2) go through it whole; the others come out raw
// (decrypted) and are decoded by our own decoders with a CRC check.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <zip.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "archive/member_source.h"

namespace tx::archive {

// Size and change time of the archive file as it was opened.
struct ArchiveStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  friend bool operator==(const ArchiveStamp&, const ArchiveStamp&) = default;
};

// The file an opened archive reads. A path can come to name another file
// (the archive writers publish by rename) or the file can be rewritten in
// place; either changes one of these.
struct ZipFileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  ArchiveStamp stamp;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  friend bool operator==(const ZipFileIdentity&, const ZipFileIdentity&) = default;
};

// The identity of the file `info` describes.
ZipFileIdentity zip_file_identity(const struct stat& info);

struct ZipEntryInfo {
  std::string name;  // as libzip gives it: UTF-8, or CP437 turned into UTF-8
  std::uint64_t size = 0;
  std::uint64_t packed = 0;
  std::uint16_t method = 0;
  std::uint16_t encryption = 0;
  std::uint32_t crc = 0;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> dos_time;  // date, time
};

// Closing hands the libzip handle back to `zip_handle_cache()`, so the next
// open of the unchanged file skips reading its directory; member sources
// must be closed first (a handle with a member still open is discarded).
class ZipArchive {
 public:
  // "Failed to open archive: {os text}" when the file cannot be opened,
  // "Failed to read archive: {libzip text}" when it is no ZIP archive.
  static Result<ZipArchive> open(const std::string& path);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  const ArchiveStamp& stamp() const { return identity_.stamp; }
  std::uint64_t entry_count() const;
  // The raw name with backslashes as stored (nullptr when unreadable).
  const char* entry_name(std::uint64_t index) const;
  // The libzip error text of a failed stat.
  Result<ZipEntryInfo> entry_info(std::uint64_t index) const;
  bool is_encrypted(std::uint64_t index) const;
  // Whether the entry carries a Unix mode of a symbolic link.
  bool is_link(std::uint64_t index) const;

  // Opens the member's decoded content; a null password opens a plain one.
  // The error text is libzip's own; a password that fails the entry's check
  // is ErrorKind::Denied, and only that (see `is_wrong_password`).
  Result<std::unique_ptr<MemberSource>> open_entry(std::uint64_t index, const ZipEntryInfo& info,
                                                   const char* password);

 private:
  ZipArchive(zip_t* zip, std::string path, const ZipFileIdentity& identity);
  void close();

  zip_t* zip_ = nullptr;
  std::string path_;
  ZipFileIdentity identity_;
  // Members open on `zip_` (shared with their sources, which may outlive a
  // misused archive).
  std::shared_ptr<std::atomic<int>> open_members_;
};

// Whether a failure of `ZipArchive::open_entry` is the password check
// failing: the one failure answered as a wrong password. Failures of the data
// behind a passed check keep their own texts.
bool is_wrong_password(const Error& open_failure);

// Whether a failure of the entry's data is answered as a wrong password too:
// under the traditional encryption, whose password check is a single byte,
// one wrong password in 256 passes it and shows as damaged data. AES
// entries check the password with their verifier alone.
bool data_failure_is_wrong_password(const ZipEntryInfo& info);

// "Failed to inspect archive entry {index}: {cause}", the one text of an
// entry whose stat failed, whichever pass meets it.
Error entry_inspection_failure(std::uint64_t index, const Error& cause);

}  // namespace tx::archive
