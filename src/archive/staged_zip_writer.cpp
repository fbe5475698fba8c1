#include "archive/staged_zip_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/os_error.h"
#include "platform/regular_file.h"

namespace tx::archive {

struct StagedZipWriter::State {
  zip_t* zip = nullptr;
  std::string staged_path;
  EntryPieceHook hook;
  NewEntrySettings settings;
  std::optional<Error> failure;  // the first hook or read failure
  std::uint64_t entries = 0;
  StagedFileHold hold;

  ~State() {
    if (zip) zip_discard(zip);
  }

  // Keeps the first failure; libzip only learns that the read failed.
  zip_int64_t fail(zip_error_t* error, Error failure_value) {
    if (!failure) failure = std::move(failure_value);
    zip_error_set(error, ZIP_ER_READ, 0);
    return -1;
  }
};

namespace {

std::string libzip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// A libzip source until an archive takes it over.
struct ZipSourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using OwnedZipSource = std::unique_ptr<zip_source_t, ZipSourceFree>;

// The archive owns its source only once it is open: a failed open (a
// truncated archive, a damaged directory) leaves the source here to go.
zip_t* open_from_source(OwnedZipSource source, int flags, zip_error_t* error) {
  if (!source) return nullptr;
  zip_t* zip = zip_open_from_source(source.get(), flags, error);
  if (zip != nullptr) static_cast<void>(source.release());
  return zip;
}

zip_int64_t supported_read_commands() {
  return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                        ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
}

// A new entry's data, read from our own source when libzip pulls it.
struct FeedSource {
  StagedZipWriter::State* writer;
  std::string name;
  std::unique_ptr<MemberSource> data;
  std::uint64_t size = 0;
  std::uint64_t done = 0;
  zip_error_t error{};
};

zip_int64_t feed_callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* feed = static_cast<FeedSource*>(user);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      feed->done = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      auto got = feed->data->read({static_cast<std::uint8_t*>(data), static_cast<std::size_t>(length)});
      if (!got) return feed->writer->fail(&feed->error, std::move(got.error()));
      if (!feed->writer->settings.large_files && feed->done + *got > kMaxPlainEntrySize)
        return feed->writer->fail(&feed->error, Error::with_text(ErrorKind::TooLarge, std::string(kLargeFileNotSet)));
      const EntryPiece piece{feed->name, feed->done, feed->size, *got, false};
      if (auto hooked = feed->writer->hook ? feed->writer->hook(piece) : Result<void>{}; !hooked)
        return feed->writer->fail(&feed->error, std::move(hooked.error()));
      feed->done += *got;
      return static_cast<zip_int64_t>(*got);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      // Without a size libzip gives the entry ZIP64 fields from the start,
      // so a file that grows past 4 GiB while it is read still fits.
      if (!feed->writer->settings.large_files) {
        stat->valid = ZIP_STAT_SIZE;
        stat->size = feed->size;
      }
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&feed->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&feed->error);
      delete feed;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return supported_read_commands();
    default:
      zip_error_set(&feed->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// A kept member's stored bytes, passed through from libzip's own source over
// the old archive so that the hook sees every piece.
struct KeptSource {
  StagedZipWriter::State* writer;
  std::string name;
  zip_source_t* inner;
  std::uint64_t size = 0;
  std::uint64_t done = 0;
  zip_error_t error{};
};

zip_int64_t kept_callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* kept = static_cast<KeptSource*>(user);
  const auto inner_failed = [kept]() -> zip_int64_t {
    zip_error_t* inner = zip_source_error(kept->inner);
    zip_error_set(&kept->error, zip_error_code_zip(inner), zip_error_code_system(inner));
    return -1;
  };
  switch (command) {
    case ZIP_SOURCE_OPEN:
      kept->done = 0;
      return zip_source_open(kept->inner) < 0 ? inner_failed() : 0;
    case ZIP_SOURCE_READ: {
      const zip_int64_t got = zip_source_read(kept->inner, data, length);
      if (got < 0) return inner_failed();
      const EntryPiece piece{kept->name, kept->done, kept->size, static_cast<std::size_t>(got), true};
      if (auto hooked = kept->writer->hook ? kept->writer->hook(piece) : Result<void>{}; !hooked)
        return kept->writer->fail(&kept->error, std::move(hooked.error()));
      kept->done += static_cast<std::uint64_t>(got);
      return got;
    }
    case ZIP_SOURCE_CLOSE:
      return zip_source_close(kept->inner) < 0 ? inner_failed() : 0;
    case ZIP_SOURCE_STAT:
      if (zip_source_stat(kept->inner, static_cast<zip_stat_t*>(data)) < 0) return inner_failed();
      return sizeof(zip_stat_t);
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES:
      // The old entry's general purpose bits go with its data: they say how
      // the data was compressed (an LZMA end marker, Implode's tables).
      if (length < sizeof(zip_file_attributes_t)) {
        zip_error_set(&kept->error, ZIP_ER_INVAL, 0);
        return -1;
      }
      return zip_source_get_file_attributes(kept->inner, static_cast<zip_file_attributes_t*>(data)) < 0
                 ? inner_failed()
                 : 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&kept->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_source_free(kept->inner);
      zip_error_fini(&kept->error);
      delete kept;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return supported_read_commands() | zip_source_make_command_bitmap(ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
    default:
      zip_error_set(&kept->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Adds the source under the name; the source is freed when libzip does not
// take it. A name already in the new archive is the duplicate-name text
// where the settings ask for it.
Result<zip_uint64_t> add_entry(const StagedZipWriter::State& writer, const std::string& name, zip_source_t* source,
                               zip_flags_t flags) {
  zip_t* zip = writer.zip;
  const zip_int64_t index = zip_file_add(zip, name.c_str(), source, flags);
  if (index >= 0) return static_cast<zip_uint64_t>(index);
  zip_source_free(source);
  if (writer.settings.duplicate_name_text && zip_error_code_zip(zip_get_error(zip)) == ZIP_ER_EXISTS)
    return fail_text(ErrorKind::Exists, std::string(kDuplicateEntryName));
  return fail_text(ErrorKind::Other, zip_strerror(zip));
}

// Whether the stored name bytes were marked UTF-8: libzip's strict reading
// hands them back unchanged only then (it turns CP437 bytes above 0x7F into
// other UTF-8 bytes).
zip_flags_t name_encoding(zip_t* zip, std::uint64_t index, std::string_view raw) {
  const bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return ZIP_FL_ENC_GUESS;
  const char* strict = zip_get_name(zip, index, ZIP_FL_ENC_STRICT);
  return strict && raw == strict ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_CP437;
}

void copy_extra_fields(zip_t* from, std::uint64_t from_index, zip_t* to, zip_uint64_t to_index) {
  for (const zip_flags_t where : {ZIP_FL_LOCAL, ZIP_FL_CENTRAL}) {
    const zip_int16_t count = zip_file_extra_fields_count(from, from_index, where);
    for (zip_int16_t i = 0; i < count; ++i) {
      zip_uint16_t id = 0;
      zip_uint16_t length = 0;
      const zip_uint8_t* field =
          zip_file_extra_field_get(from, from_index, static_cast<zip_uint16_t>(i), &id, &length, where);
      // libzip keeps the fields it writes itself (ZIP64, UTF-8 names) to
      // itself and refuses them here; everything else goes over as it was.
      if (field) zip_file_extra_field_set(to, to_index, id, ZIP_EXTRA_FIELD_NEW, field, length, where);
    }
  }
}

Result<void> set_new_entry_fields(zip_t* zip, zip_uint64_t index, std::uint32_t mode, std::time_t now) {
  const auto [date, time] = dos_fields_utc(now);
  if (zip_file_set_external_attributes(zip, index, 0, ZIP_OPSYS_UNIX, mode << 16) != 0 ||
      zip_file_set_dostime(zip, index, time, date, 0) != 0)
    return fail_text(ErrorKind::Other, zip_strerror(zip));
  return {};
}

// libzip writes no file for an archive without entries; an empty archive is
// its end record alone.
Result<void> write_empty_archive(const std::string& path) {
  static constexpr std::array<std::uint8_t, 22> kEndRecord{0x50, 0x4b, 0x05, 0x06};
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail_text(ErrorKind::Io, platform::os_error_text(errno));
  const bool written = ::write(fd, kEndRecord.data(), kEndRecord.size()) == static_cast<ssize_t>(kEndRecord.size());
  const int code = errno;
  ::close(fd);
  if (!written) return fail_text(ErrorKind::Io, platform::os_error_text(code));
  return {};
}


// The staged file as libzip's target: written straight under its own name
// (no temporary beside it) through a 1 MiB buffer, so libzip's many small
// writes cost one system call a mebibyte. libzip goes back to each entry's
// local header once its data is written; a header still in the buffer is
// rewritten there, one already on disk by a write of its own, so the buffer
// is never flushed early.
struct StagedFileSink {
  static constexpr std::size_t kCapacity = 1 << 20;

  std::string path;
  int fd = -1;
  std::vector<std::uint8_t> buffer;  // the bytes at [start, start + filled)
  std::uint64_t start = 0;
  std::size_t filled = 0;
  std::uint64_t position = 0;  // where the next write goes
  std::uint64_t end = 0;       // the file's length, the buffer counted
  zip_error_t error{};

  bool write_at(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
      const ssize_t wrote = ::pwrite(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        zip_error_set(&error, ZIP_ER_WRITE, wrote < 0 ? errno : ENOSPC);
        return false;
      }
      done += static_cast<std::size_t>(wrote);
    }
    return true;
  }

  bool flush() {
    if (filled > 0 && !write_at(start, buffer.data(), filled)) return false;
    start += filled;
    filled = 0;
    return true;
  }

  bool write(const std::uint8_t* bytes, std::size_t length) {
    const std::uint64_t buffered_end = start + filled;
    if (position >= start && position <= buffered_end && position + length <= start + kCapacity) {
      std::memcpy(buffer.data() + (position - start), bytes, length);
      filled = std::max<std::size_t>(filled, static_cast<std::size_t>(position + length - start));
    } else if (position == buffered_end || filled == 0) {
      if (!flush()) return false;
      start = position;
      if (length >= kCapacity) {
        if (!write_at(position, bytes, length)) return false;
        start += length;
      } else {
        std::memcpy(buffer.data(), bytes, length);
        filled = length;
      }
    } else {
      // Elsewhere in the file: written at once, after the buffer when the
      // two overlap so that the later bytes win.
      if (position < buffered_end && position + length > start && !flush()) return false;
      if (!write_at(position, bytes, length)) return false;
    }
    position += length;
    end = std::max(end, position);
    return true;
  }
};

zip_int64_t sink_callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* sink = static_cast<StagedFileSink*>(user);
  switch (command) {
    case ZIP_SOURCE_STAT:
    case ZIP_SOURCE_OPEN:
      // A new archive: nothing to read.
      zip_error_set(&sink->error, ZIP_ER_READ, ENOENT);
      return -1;
    case ZIP_SOURCE_READ:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
      return 0;
    case ZIP_SOURCE_BEGIN_WRITE:
      sink->fd = ::open(sink->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (sink->fd < 0) {
        zip_error_set(&sink->error, ZIP_ER_OPEN, errno);
        return -1;
      }
      sink->buffer.resize(StagedFileSink::kCapacity);
      sink->start = sink->filled = sink->position = sink->end = 0;
      return 0;
    case ZIP_SOURCE_WRITE:
      if (!sink->write(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length))) return -1;
      return static_cast<zip_int64_t>(length);
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(sink->position);
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &sink->error);
      if (args == nullptr) return -1;
      zip_int64_t target = args->offset;
      if (args->whence == SEEK_CUR) target += static_cast<zip_int64_t>(sink->position);
      if (args->whence == SEEK_END) target += static_cast<zip_int64_t>(sink->end);
      if (target < 0) {
        zip_error_set(&sink->error, ZIP_ER_INVAL, 0);
        return -1;
      }
      sink->position = static_cast<std::uint64_t>(target);
      return 0;
    }
    case ZIP_SOURCE_COMMIT_WRITE: {
      const bool flushed = sink->flush();
      const bool closed = ::close(std::exchange(sink->fd, -1)) == 0;
      if (!flushed) return -1;
      if (!closed) {
        zip_error_set(&sink->error, ZIP_ER_WRITE, errno);
        return -1;
      }
      return 0;
    }
    case ZIP_SOURCE_ROLLBACK_WRITE:
      // What was written stays under the staged name until its holder goes.
      if (sink->fd >= 0) ::close(std::exchange(sink->fd, -1));
      sink->filled = 0;
      return 0;
    case ZIP_SOURCE_REMOVE:
      // libzip removes an archive left without entries; the staged file is
      // emptied instead, so that it stays the file its creator holds (the
      // end record is written into it afterwards).
      if (::truncate(sink->path.c_str(), 0) != 0 && errno != ENOENT) {
        zip_error_set(&sink->error, ZIP_ER_REMOVE, errno);
        return -1;
      }
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&sink->error, data, length);
    case ZIP_SOURCE_FREE:
      if (sink->fd >= 0) ::close(sink->fd);
      zip_error_fini(&sink->error);
      delete sink;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    default:
      zip_error_set(&sink->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}
}  // namespace

std::pair<std::uint16_t, std::uint16_t> dos_fields_utc(std::time_t when) {
  std::tm parts{};
  if (gmtime_r(&when, &parts) == nullptr || parts.tm_year < 80 || parts.tm_year > 207)
    return {static_cast<std::uint16_t>((1 << 5) | 1), 0};
  const auto date =
      static_cast<std::uint16_t>(((parts.tm_year - 80) << 9) | ((parts.tm_mon + 1) << 5) | parts.tm_mday);
  const auto time = static_cast<std::uint16_t>((parts.tm_hour << 11) | (parts.tm_min << 5) | (parts.tm_sec / 2));
  return {date, time};
}

// --- EditSourceArchive -----------------------------------------------------

Result<EditSourceArchive> EditSourceArchive::open(const std::string& path, std::string_view open_prefix,
                                                  std::string_view read_prefix) {
  auto opened = platform::open_regular_file_for_reading(path, platform::FinalLink::Follow);
  if (!opened) return fail_text(ErrorKind::Io, fmt::format("{}{}", open_prefix, opened.error().text()));
  const struct stat& info = opened->info;
  const int fd = opened->handle.get();
  // The kept members are read through a mapping of the whole archive: libzip
  // reads a stdio stream in small pieces with a seek before each, which costs
  // more than the copying itself.
  const auto size = static_cast<std::size_t>(info.st_size);
  void* mapped = size > 0 ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  if (mapped != MAP_FAILED) {
    ::madvise(mapped, size, MADV_SEQUENTIAL);
    opened->handle.reset();
    zip_error_t error;
    zip_error_init(&error);
    OwnedZipSource source(zip_source_buffer_create(mapped, size, 0, &error));
    zip_t* zip = open_from_source(std::move(source), ZIP_RDONLY, &error);
    if (zip == nullptr) {
      ::munmap(mapped, size);
      std::string text = zip_error_strerror(&error);
      zip_error_fini(&error);
      return fail_text(ErrorKind::Corrupt, fmt::format("{}{}", read_prefix, text));
    }
    zip_error_fini(&error);
    EditSourceArchive archive(zip);
    archive.mapped_ = mapped;
    archive.mapped_size_ = size;
    return archive;
  }
  int code = 0;
  zip_t* zip = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (zip == nullptr)
    return fail_text(ErrorKind::Corrupt, fmt::format("{}{}", read_prefix, libzip_code_text(code)));
  (void)opened->handle.release();
  return EditSourceArchive(zip);
}

EditSourceArchive::EditSourceArchive(EditSourceArchive&& other) noexcept
    : zip_(std::exchange(other.zip_, nullptr)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      mapped_size_(std::exchange(other.mapped_size_, 0)) {}
EditSourceArchive& EditSourceArchive::operator=(EditSourceArchive&& other) noexcept {
  std::swap(zip_, other.zip_);
  std::swap(mapped_, other.mapped_);
  std::swap(mapped_size_, other.mapped_size_);
  return *this;
}
EditSourceArchive::~EditSourceArchive() {
  if (zip_) zip_discard(zip_);
  if (mapped_) ::munmap(mapped_, mapped_size_);
}

std::uint64_t EditSourceArchive::entry_count() const {
  const zip_int64_t count = zip_get_num_entries(zip_, 0);
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

std::string EditSourceArchive::raw_name(std::uint64_t index) const {
  const char* name = zip_get_name(zip_, index, ZIP_FL_ENC_RAW);
  return name ? name : "";
}

Result<zip_stat_t> EditSourceArchive::stat(std::uint64_t index) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(zip_, index, ZIP_FL_ENC_RAW, &stat) != 0) return fail_text(ErrorKind::Corrupt, zip_strerror(zip_));
  return stat;
}

// --- StagedZipWriter -------------------------------------------------------

StagedZipWriter::StagedZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
StagedZipWriter::StagedZipWriter(StagedZipWriter&&) noexcept = default;
StagedZipWriter::~StagedZipWriter() = default;

zip_t* open_zip_over_staged_file(const std::string& staged_path, zip_error_t* error) {
  auto* sink = new StagedFileSink{staged_path};
  zip_error_init(&sink->error);
  // Once the source exists, freeing it frees the sink.
  OwnedZipSource target(zip_source_function_create(sink_callback, sink, error));
  if (!target) {
    zip_error_fini(&sink->error);
    delete sink;
  }
  return open_from_source(std::move(target), ZIP_CREATE | ZIP_TRUNCATE, error);
}

Result<StagedZipWriter> StagedZipWriter::create(const std::string& staged_path, EntryPieceHook hook,
                                                std::string_view create_prefix, NewEntrySettings settings) {
  // The staged file exists from the start of the edit, held by its creator.
  const int creation = settings.create_new ? O_EXCL : O_TRUNC;
  const platform::FileHandle created(::open(staged_path.c_str(), O_WRONLY | O_CREAT | creation | O_CLOEXEC, 0666));
  if (!created.valid())
    return fail_text(ErrorKind::Io, fmt::format("{}{}", create_prefix, platform::os_error_text(errno)));
  StagedFileHold hold = TX_TRY(StagedFileHold::take(staged_path, created.get()));
  zip_error_t error;
  zip_error_init(&error);
  zip_t* zip = open_zip_over_staged_file(staged_path, &error);
  if (zip == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail_text(ErrorKind::Io, std::move(text));
  }
  zip_error_fini(&error);
  auto state = std::make_unique<State>();
  state->zip = zip;
  state->staged_path = staged_path;
  state->hook = std::move(hook);
  state->settings = settings;
  state->hold = std::move(hold);
  return StagedZipWriter(std::move(state));
}

Result<void> StagedZipWriter::keep_member(const EditSourceArchive& from, std::uint64_t index) {
  zip_t* zip = state_->zip;
  zip_t* source_zip = from.handle();
  const zip_stat_t stat = TX_TRY(from.stat(index));
  const std::string raw = from.raw_name(index);
  zip_source_t* inner = zip_source_zip(zip, source_zip, index, ZIP_FL_COMPRESSED, 0, -1);
  if (inner == nullptr) return fail_text(ErrorKind::Corrupt, zip_strerror(zip));
  auto* kept = new KeptSource{state_.get(), raw, inner, stat.comp_size};
  zip_error_init(&kept->error);
  zip_source_t* source = zip_source_function(zip, kept_callback, kept);
  if (source == nullptr) {
    zip_source_free(inner);
    zip_error_fini(&kept->error);
    delete kept;
    return fail_text(ErrorKind::Other, zip_strerror(zip));
  }
  const zip_uint64_t added = TX_TRY(add_entry(*state_, raw, source, name_encoding(source_zip, index, raw)));
  ++state_->entries;
  // libzip compresses whatever comes in stored unless told it stays stored;
  // other methods it takes as they come, those it cannot write included.
  if (stat.comp_method == ZIP_CM_STORE && zip_set_file_compression(zip, added, ZIP_CM_STORE, 0) != 0)
    return fail_text(ErrorKind::Other, zip_strerror(zip));
  // libzip takes the time from the member's source, except for members
  // without data; the stored fields come back the same either way.
  if ((stat.valid & ZIP_STAT_MTIME) && zip_file_set_mtime(zip, added, stat.mtime, 0) != 0)
    return fail_text(ErrorKind::Other, zip_strerror(zip));
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(source_zip, index, 0, &opsys, &attributes) == 0)
    zip_file_set_external_attributes(zip, added, 0, opsys, attributes);
  zip_uint32_t comment_length = 0;
  const char* comment = zip_file_get_comment(source_zip, index, &comment_length, ZIP_FL_ENC_RAW);
  if (comment && comment_length > 0)
    zip_file_set_comment(zip, added, comment, static_cast<zip_uint16_t>(comment_length), 0);
  copy_extra_fields(source_zip, index, zip, added);
  return {};
}

Result<void> StagedZipWriter::add_folder(std::string_view name, std::time_t now) {
  zip_t* zip = state_->zip;
  zip_source_t* empty = zip_source_buffer(zip, nullptr, 0, 0);
  if (empty == nullptr) return fail_text(ErrorKind::Other, zip_strerror(zip));
  std::string folder(name);
  if (folder.empty() || folder.back() != '/') folder += '/';
  const zip_uint64_t added = TX_TRY(add_entry(*state_, folder, empty, ZIP_FL_ENC_GUESS));
  ++state_->entries;
  if (zip_set_file_compression(zip, added, ZIP_CM_STORE, 0) != 0) return fail_text(ErrorKind::Other, zip_strerror(zip));
  return set_new_entry_fields(zip, added, kNewFolderMode, now);
}

Result<void> StagedZipWriter::add_file(std::string_view name, std::unique_ptr<MemberSource> data, std::uint64_t size,
                                       std::time_t now) {
  if (!state_->settings.large_files && size > kMaxPlainEntrySize) return fail_text(ErrorKind::TooLarge, std::string(kLargeFileNotSet));
  zip_t* zip = state_->zip;
  auto* feed = new FeedSource{state_.get(), std::string(name), std::move(data), size};
  zip_error_init(&feed->error);
  zip_source_t* source = zip_source_function(zip, feed_callback, feed);
  if (source == nullptr) {
    zip_error_fini(&feed->error);
    delete feed;
    return fail_text(ErrorKind::Other, zip_strerror(zip));
  }
  const zip_uint64_t added = TX_TRY(add_entry(*state_, std::string(name), source, ZIP_FL_ENC_GUESS));
  ++state_->entries;
  if (zip_set_file_compression(zip, added, state_->settings.method, state_->settings.level) != 0)
    return fail_text(ErrorKind::Other, zip_strerror(zip));
  return set_new_entry_fields(zip, added, kNewFileMode, now);
}

StagedFileHold StagedZipWriter::take_hold() { return std::move(state_->hold); }

Result<void> StagedZipWriter::finish(std::string_view prefix) {
  zip_t* zip = std::exchange(state_->zip, nullptr);
  if (zip == nullptr) return fail_text(ErrorKind::Other, "Archive writer already finished");
  if (zip_close(zip) != 0) {
    std::string text = zip_strerror(zip);
    zip_discard(zip);
    if (state_->failure) return std::unexpected(std::move(*state_->failure));
    return fail_text(ErrorKind::Io, fmt::format("{}{}", prefix, text));
  }
  if (state_->entries == 0) {
    auto written = write_empty_archive(state_->staged_path);
    if (!written) return fail_text(ErrorKind::Io, fmt::format("{}{}", prefix, written.error().text()));
  }
  // A finished archive is the caller's to publish.
  state_->hold.leave_in_place();
  return {};
}

}  // namespace tx::archive
