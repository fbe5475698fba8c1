/*
 * Reads an archive as a single forward stream. After open, each call of next moves to the
 * following header, and content or skip then deals with that entry's data through the same
 * libarchive handle. For RAR a second walk over the headers runs behind the first, catching up
 * only when content is asked for, to supply checksums. The stream owns both the handle and the
 * descriptor under it.
 */
#include "archive/libarchive_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "archive/libarchive_library.h"
#include "archive/rar_headers.h"
#include "archive/raw_zip_decoders.h"
#include "archive/utf8_thread_locale.h"
#include "platform/os_error.h"
#include "platform/regular_file.h"

namespace tx::archive {

namespace {

// The text is copied because libarchive owns the original, which goes with the handle.
std::string error_text(const LibarchiveLibrary& library, struct ::archive* handle) {
  const char* text = library.error_string(handle);
  return text ? text : "unknown error";
}

class EntryContent final : public MemberSource {
 public:
  EntryContent(const LibarchiveLibrary& library, struct ::archive* handle)
      : library_(library), handle_(handle) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    // Zero is the end of the entry's data and is passed on as such; negative values are
    // libarchive's statuses.
    const la_ssize_t got = library_.read_data(handle_, into.data(), into.size());
    // ARCHIVE_WARN carries a bad CRC among other damage.
    if (got < 0) return fail_text(ErrorKind::Corrupt, error_text(library_, handle_));
    return static_cast<std::size_t>(got);
  }

 private:
  const LibarchiveLibrary& library_;
  struct ::archive* handle_;
};

}  // namespace

Result<StreamArchive> StreamArchive::open(const std::string& path, ArchiveKind kind) {
  const LibarchiveLibrary* library = libarchive_library();
  if (library == nullptr) {
    return fail_text(ErrorKind::Other,
                     "7z and RAR reading is not available: " + libarchive_load_failure());
  }
  auto opened = platform::open_regular_file_for_reading(path, platform::FinalLink::Follow);
  if (!opened) return fail_text(ErrorKind::Io, opened.error().text());
  const struct stat& info = opened->info;
  const int fd = opened->handle.get();
  struct ::archive* handle = library->read_new();
  // Only the formats of the given kind are enabled, so a file of the other kind is not read as if
  // it matched. RAR 4 and RAR 5 are separate formats in libarchive and need both calls.
  if (kind == ArchiveKind::SevenZip) {
    library->read_support_format_7zip(handle);
  } else {
    library->read_support_format_rar(handle);
    library->read_support_format_rar5(handle);
  }
  if (library->read_open_fd(handle, fd, 64 * 1024) != ARCHIVE_OK) {
    // The text has to be taken before the handle is freed. The descriptor still belongs to the
    // opened file here, which closes it on return.
    std::string text = error_text(*library, handle);
    library->read_free(handle);
    return fail_text(ErrorKind::Corrupt, std::move(text));
  }
  // libarchive reads through the descriptor; closing it is ours, after the
  // handle is freed.
  StreamArchive stream(
      *library, handle, ArchiveStamp{static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec}, kind);
  // From here the stream's destructor closes the descriptor. On the paths above the stream does
  // not own it yet.
  stream.fd_ = opened->handle.release();
  return stream;
}

StreamArchive::StreamArchive(const LibarchiveLibrary& library, struct ::archive* handle,
                             ArchiveStamp stamp, ArchiveKind kind)
    : library_(&library), handle_(handle), stamp_(stamp), kind_(kind) {}

// The source is left with a null handle and descriptor -1, so its destructor frees and closes
// nothing.
StreamArchive::StreamArchive(StreamArchive&& other) noexcept
    : library_(other.library_),
      handle_(std::exchange(other.handle_, nullptr)),
      stamp_(other.stamp_),
      kind_(other.kind_),
      fd_(std::exchange(other.fd_, -1)),
      entries_seen_(other.entries_seen_),
      current_(std::move(other.current_)),
      rar_headers_(std::move(other.rar_headers_)),
      rar_headers_walked_(other.rar_headers_walked_),
      walked_crc_(other.walked_crc_),
      walk_in_step_(other.walk_in_step_) {}
// The resources are swapped, so those this stream held are released by the other's destructor. The
// library pointer travels with its handle, since that destructor frees the handle through it.
StreamArchive& StreamArchive::operator=(StreamArchive&& other) noexcept {
  std::swap(library_, other.library_);
  std::swap(handle_, other.handle_);
  std::swap(fd_, other.fd_);
  stamp_ = other.stamp_;
  kind_ = other.kind_;
  entries_seen_ = other.entries_seen_;
  current_ = std::move(other.current_);
  std::swap(rar_headers_, other.rar_headers_);
  rar_headers_walked_ = other.rar_headers_walked_;
  walked_crc_ = other.walked_crc_;
  walk_in_step_ = other.walk_in_step_;
  return *this;
}
StreamArchive::~StreamArchive() {
  if (handle_) library_->read_free(handle_);
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<StreamEntry>> StreamArchive::next() {
  // Both the header read and the UTF-8 form asked for below convert the
  // stored name through the thread's character set.
  const Utf8ThreadLocale utf8_names;
  struct ::archive_entry* entry = nullptr;
  const int status = library_->read_next_header(handle_, &entry);
  if (status == ARCHIVE_EOF) return std::optional<StreamEntry>{};
  // Warnings fail here too, as any status but ARCHIVE_OK and the end does.
  if (status != ARCHIVE_OK) return fail_text(ErrorKind::Corrupt, error_text(*library_, handle_));
  StreamEntry out;
  const char* utf8 = library_->entry_pathname_utf8(entry);
  // The UTF-8 form is null when the name cannot be converted; the raw name is then used, and an
  // empty one if that is null as well.
  const char* raw = utf8 ? utf8 : library_->entry_pathname(entry);
  out.name = archive_entry_name(raw ? raw : "");
  out.is_dir = library_->entry_filetype(entry) == AE_IFDIR;
  out.is_link = library_->entry_filetype(entry) == AE_IFLNK || library_->entry_hardlink(entry) != nullptr;
  // libarchive ends folder names with "/"; the archive stores them without.
  if (out.is_dir && out.name.size() > 1 && out.name.back() == '/') out.name.pop_back();
  out.size_known = library_->entry_size_is_set(entry) != 0;
  // An unset size reads as 0, so callers need size_known to tell it from an empty entry.
  out.size = out.size_known ? static_cast<std::uint64_t>(library_->entry_size(entry)) : 0;
  ++entries_seen_;
  // Kept for stored_rar_crc, which compares the header walk with this entry.
  current_ = out;
  return std::optional<StreamEntry>(std::move(out));
}

std::unique_ptr<MemberSource> StreamArchive::content() {
  std::unique_ptr<MemberSource> source = std::make_unique<EntryContent>(*library_, handle_);
  // Without a checksum from the walk the source goes out unwrapped, with libarchive's own checks
  // alone.
  if (kind_ == ArchiveKind::Rar)
    if (const auto crc = stored_rar_crc()) source = with_crc_check(std::move(source), *crc);
  return source;
}

std::optional<std::uint32_t> StreamArchive::stored_rar_crc() {
  if (!walk_in_step_ || entries_seen_ == 0) return std::nullopt;
  if (!rar_headers_) rar_headers_ = std::make_unique<RarHeaderWalker>(fd_);
  // Catches up over entries whose content was never asked for: with three seen and none walked,
  // three headers are read and only the third is compared, since current_ holds just the latest. A
  // second call for the same entry reads nothing and returns the kept value.
  while (rar_headers_walked_ < entries_seen_) {
    const auto header = rar_headers_->next_file();
    if (!header) {
      walk_in_step_ = false;
      return std::nullopt;
    }
    ++rar_headers_walked_;
    // The walk and libarchive must see the same entry; a walk that lost step
    // (an entry one side skips) checks nothing from there on.
    if (rar_headers_walked_ == entries_seen_ &&
        (header->is_dir != current_.is_dir || (current_.size_known && header->unpacked_size != current_.size))) {
      walk_in_step_ = false;
      return std::nullopt;
    }
    walked_crc_ = header->stored_crc;
  }
  return walked_crc_;
}

Result<void> StreamArchive::skip() {
  // A warning while skipping is a failure as well, so damage can surface in an entry nobody reads.
  if (library_->read_data_skip(handle_) != ARCHIVE_OK) {
    return fail_text(ErrorKind::Corrupt, error_text(*library_, handle_));
  }
  return {};
}

}  // namespace tx::archive
