// The new archive of an edit, written by libzip into a staged file beside the
// archive it will replace. Members the edit keeps are copied as they are
// stored (compressed data, method, name bytes, time, attributes, extra
// fields and comment unchanged), so an edit never recompresses, never loses
// a method libzip cannot write and never touches the members it was not
// asked to change. New entries are Deflate with the current time.
//
// libzip writes everything when the archive is finished: the data of every
// entry is pulled then, through sources that call the edit's hook before
// each piece, which is where the edit checks admission, pause and cancel and
// reports progress. A hook's error stops the write with that error's text.
#pragma once

#include <zip.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive/member_source.h"
#include "archive/staged_file_hold.h"
#include "base/error.h"

namespace tx::archive {

inline constexpr std::string_view kDuplicateEntryName = "invalid Zip archive: Duplicate filename";
inline constexpr std::string_view kLargeFileNotSet = "Large file option has not been set";
// The largest entry written without ZIP64 fields.
inline constexpr std::uint64_t kMaxPlainEntrySize = 0xFFFF'FFFFull;
// Mode bits of new entries: a plain file, and a folder.
inline constexpr std::uint32_t kNewFileMode = 0100644;
inline constexpr std::uint32_t kNewFolderMode = 0040755;

// An existing ZIP archive opened for reading as the source of kept members.
class EditSourceArchive {
 public:
  // Must outlive every writer that keeps members of it (libzip reads them
  // when the writer finishes). The failure texts are the prefix followed by the system's (opening) or
  // libzip's (reading the directory) text.
  static Result<EditSourceArchive> open(const std::string& path, std::string_view open_prefix,
                                        std::string_view read_prefix);
  EditSourceArchive(EditSourceArchive&&) noexcept;
  EditSourceArchive& operator=(EditSourceArchive&&) noexcept;
  ~EditSourceArchive();

  std::uint64_t entry_count() const;
  // The stored name bytes; the empty text when libzip cannot give one.
  std::string raw_name(std::uint64_t index) const;
  // libzip's stat of the entry, or its error text.
  Result<zip_stat_t> stat(std::uint64_t index) const;
  zip_t* handle() const { return zip_; }

 private:
  explicit EditSourceArchive(zip_t* zip) : zip_(zip) {}
  zip_t* zip_ = nullptr;
  void* mapped_ = nullptr;  // the archive's bytes, while libzip reads them
  std::size_t mapped_size_ = 0;
};

// Where an entry's data stands as a piece of it is about to be written.
struct EntryPiece {
  std::string_view name;       // the new entry's name
  std::uint64_t entry_done = 0;  // bytes of this entry before the piece
  std::uint64_t entry_size = 0;  // the entry's (uncompressed or stored) size
  std::size_t piece = 0;       // bytes in the piece; 0 once at the entry's end
  bool kept = false;           // a kept member, copied as stored
};
using EntryPieceHook = std::function<Result<void>(const EntryPiece&)>;

// How the writer makes its new entries. The defaults are an edit's; a
// caller may choose the method and level, ZIP64 fields on every file (no
// size announced, so no file is too large) and libzip's own texts.
struct NewEntrySettings {
  std::int32_t method = ZIP_CM_DEFLATE;  // of files; folders are always stored
  // Deflate level: zlib's own default, as `zip -6` (libzip's default, 9,
  // takes twice the time for a few bytes less).
  std::uint32_t level = 6;
  bool large_files = false;              // ZIP64 fields on every file, no 4 GiB bound
  bool duplicate_name_text = true;       // kDuplicateEntryName, else libzip's text
  // The staged file must not exist yet (O_EXCL): a writer under a random
  // name never takes over a file another run is writing.
  bool create_new = false;
};

class StagedZipWriter {
 public:
  // Creates (or truncates) the staged file and holds it (StagedFileHold):
  // the archive is written into it by finish(), which leaves it to the
  // caller; a writer dropped unfinished removes it. A caller that took the
  // hold before finish() keeps the file held until it has published it.
  // A failure to create the file reads `create_prefix` and the system's text.
  static Result<StagedZipWriter> create(const std::string& staged_path, EntryPieceHook hook,
                                        std::string_view create_prefix = {}, NewEntrySettings settings = {});
  StagedZipWriter(StagedZipWriter&&) noexcept;
  StagedZipWriter& operator=(StagedZipWriter&&) = delete;
  ~StagedZipWriter();  // abandons an unfinished archive and its staged file

  // The member as it is stored in `from`, which must stay open until finish().
  Result<void> keep_member(const EditSourceArchive& from, std::uint64_t index);
  // A folder entry (stored, mode 040755, the given time).
  Result<void> add_folder(std::string_view name, std::time_t now);
  // A file entry (the settings' method, mode 0100644, the given time) read
  // from `data` when the archive is finished. Without large files a size
  // past 4 GiB − 1 is refused.
  Result<void> add_file(std::string_view name, std::unique_ptr<MemberSource> data, std::uint64_t size,
                        std::time_t now);
  // Writes the archive and closes it: the hook's or a source's error as it
  // is, or libzip's text after `prefix`.
  Result<void> finish(std::string_view prefix = {});
  // The staged file's hold, for the caller to keep until it has published
  // the file.
  StagedFileHold take_hold();

  struct State;

 private:
  explicit StagedZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A new archive written by libzip straight into the staged file (which the
// caller created and holds), through no temporary of libzip's own; null
// with `error` set when libzip refuses.
zip_t* open_zip_over_staged_file(const std::string& staged_path, zip_error_t* error);

// MS-DOS date and time fields of a moment, taken from UTC; 1980-01-01 00:00
// for moments before 1980 or past 2107.
std::pair<std::uint16_t, std::uint16_t> dos_fields_utc(std::time_t when);

}  // namespace tx::archive
