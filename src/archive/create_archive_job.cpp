#include "archive/create_archive_job.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "archive/archive_job_reporting.h"
#include "archive/archive_mutation_lock.h"
#include "archive/archive_publication.h"
#include "archive/staged_zip_writer.h"
#include "core/app.h"
#include "json/utf8.h"
#include "operations/operation_events.h"
#include "operations/operation_registry.h"
#include "platform/file_handle.h"
#include "platform/regular_file.h"

namespace tx::archive {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPackChunkBytes = 1 << 20;
constexpr auto kFileReportInterval = std::chrono::milliseconds(50);
constexpr zip_uint32_t kFileAttributes = 0100644u << 16;
constexpr zip_uint32_t kFolderAttributes = 040755u << 16;

struct DosStamp {
  zip_uint16_t time = 0;
  zip_uint16_t date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01 00:00:00
};

DosStamp dos_stamp_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  DosStamp stamp;
  if (::gmtime_r(&now, &utc) == nullptr || utc.tm_year < 80 || utc.tm_year > 207) return stamp;
  stamp.date = static_cast<zip_uint16_t>(((utc.tm_year - 80) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday);
  stamp.time = static_cast<zip_uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2));
  return stamp;
}

// The source's own name as the entry's top name; "file" for a root or a name
// that is not UTF-8 text.
std::string top_name(const stdfs::path& source) {
  std::string text = source.string();
  while (text.size() > 1 && (text.ends_with('/') || text.ends_with("/."))) text.resize(text.size() - (text.ends_with('/') ? 1 : 2));
  std::string name = stdfs::path(text).filename().string();
  if (name.empty() || name == "." || name == ".." || name == "/" || !json::is_valid_utf8(name)) return "file";
  return name;
}

bool is_folder(const stdfs::path& path) {
  std::error_code ignored;
  return stdfs::is_directory(path, ignored);
}

std::uint64_t size_of(const stdfs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// What opening the file for its data would refuse, found before libzip is
// given a source for it: libzip opens its sources only when it writes the
// archive, so without this every missing file would first cost an entry and
// a source (a million of them over a gigabyte) before the first is reported.
Result<void> check_packable_file(const stdfs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail_errno(errno, path.string());
  if (S_ISDIR(info.st_mode)) return fail_errno(EISDIR, path.string());
  if (platform::is_special_file(info)) return fail(platform::not_a_regular_file(path));
  return {};
}

// One folder of the walk: read from its open handle or, once too many are
// open, from the entries it still had when its handle was given up.
class WalkLevel {
 public:
  explicit WalkLevel(stdfs::directory_iterator live) : live_(std::move(live)) {}
  std::optional<stdfs::directory_entry> next() {
    if (buffered_) return next_ < rest_.size() ? std::optional(rest_[next_++]) : std::nullopt;
    if (live_ == stdfs::directory_iterator()) return std::nullopt;
    stdfs::directory_entry entry = *live_;
    std::error_code error;
    live_.increment(error);
    if (error) live_ = stdfs::directory_iterator();
    return entry;
  }
  bool live() const { return !buffered_; }
  void give_up_handle() {
    while (auto entry = next()) rest_.push_back(std::move(*entry));
    live_ = stdfs::directory_iterator();
    buffered_ = true;
  }

 private:
  stdfs::directory_iterator live_;
  std::vector<stdfs::directory_entry> rest_;
  std::size_t next_ = 0;
  bool buffered_ = false;
};

constexpr std::size_t kMaxOpenFolders = 10;

// Depth first, each folder just before what it holds, in the order the file
// system lists them, with at most ten folder handles open; links below the
// root are not descended into; errors are passed over.
template <class Visit>
void walk_folder(const stdfs::path& root, Visit&& visit) {
  std::vector<WalkLevel> levels;
  std::error_code error;
  stdfs::directory_iterator first(root, error);
  if (error) return;
  levels.emplace_back(std::move(first));
  while (!levels.empty()) {
    auto entry = levels.back().next();
    if (!entry) {
      levels.pop_back();
      continue;
    }
    visit(*entry);
    std::error_code kind_error;
    if (entry->is_symlink(kind_error) || !entry->is_directory(kind_error)) continue;
    stdfs::directory_iterator below(entry->path(), error);
    if (error) continue;
    const auto live = std::count_if(levels.begin(), levels.end(), [](const WalkLevel& level) { return level.live(); });
    if (static_cast<std::size_t>(live) >= kMaxOpenFolders)
      std::find_if(levels.begin(), levels.end(), [](const WalkLevel& level) { return level.live(); })->give_up_handle();
    levels.emplace_back(std::move(below));
  }
}

// What a source or walked item is compared with so that the archive never
// packs itself: the canonical destination and the staged file.
class SelfCheck {
 public:
  SelfCheck(const stdfs::path& destination, const stdfs::path& staged) {
    std::error_code error;
    const stdfs::path resolved = stdfs::canonical(destination, error);
    destination_ = error ? destination : resolved;
    staged_ = stdfs::canonical(staged, error);
    if (error) staged_ = staged;
  }
  // Only a link or an item of the same name can resolve to either, so the
  // lookup is spent on those alone.
  bool is_self(const stdfs::path& item, bool is_link) const {
    const stdfs::path name = item.filename();
    if (!is_link && name != destination_.filename() && name != staged_.filename()) return false;
    std::error_code error;
    const stdfs::path resolved = stdfs::canonical(item, error);
    return !error && (resolved == destination_ || resolved == staged_);
  }

 private:
  stdfs::path destination_;
  stdfs::path staged_;
};

struct PackJob {
  core::App& app;
  operations::OperationRegistry& registry;
  std::optional<std::string> op_id;
  ArchiveJobCounts counts;
  // The first failure inside libzip's pull of a file's data; libzip's own
  // text would hide it.
  std::optional<Error> failure;
  // libzip pulls one file at a time, so its chunks share one buffer: a fresh
  // 1 MiB per file costs more in page faults than the copy itself.
  std::vector<char> chunk = std::vector<char>(kPackChunkBytes);

  Result<std::optional<operations::OperationAdmission>> admit(int mode) {
    return admit_archive_edit_step(app, op_id, kPackKind, mode);
  }
};

// One file's data as libzip pulls it while it writes the archive: read in
// chunks of 1 MiB, with the pause point and the admission before each chunk
// and the file reports between them.
class FileFeed {
 public:
  FileFeed(PackJob& job, stdfs::path path, std::string entry_name)
      : job_(job), path_(std::move(path)), entry_name_(std::move(entry_name)) {}

  static zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* feed = static_cast<FileFeed*>(state);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        return feed->open();
      case ZIP_SOURCE_READ:
        return feed->read(static_cast<char*>(data), length);
      case ZIP_SOURCE_CLOSE:
        feed->close();
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        return 0;
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&feed->error_, data, length);
      case ZIP_SOURCE_FREE:
        delete feed;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        zip_error_set(&feed->error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  ~FileFeed() { zip_error_fini(&error_); }

 private:
  zip_int64_t fail(Error error) {
    if (!job_.failure) job_.failure = std::move(error);
    zip_error_set(&error_, ZIP_ER_READ, job_.failure->os_code());
    return -1;
  }

  // The file's size when it is opened bounds what is read of it: a file
  // that grows meanwhile (a log, or a /proc file that says it is empty)
  // never keeps the archive growing.
  zip_int64_t open() {
    auto opened = platform::open_regular_file_for_reading(path_, platform::FinalLink::Follow);
    if (!opened) return fail(std::move(opened.error()));
    file_ = std::move(opened->handle);
    file_total_ = static_cast<std::uint64_t>(opened->info.st_size);
    last_report_ = Clock::now();
    return 0;
  }

  zip_int64_t read(char* into, zip_uint64_t length) {
    if (offset_ == filled_) {
      if (finished_) return 0;
      if (auto loaded = load_chunk(); loaded <= 0) return loaded;
    }
    const std::size_t take = std::min<std::size_t>(length, filled_ - offset_);
    std::memcpy(into, job_.chunk.data() + offset_, take);
    offset_ += take;
    return static_cast<zip_int64_t>(take);
  }

  // 1 when a chunk is ready, 0 at the end, -1 on failure.
  zip_int64_t load_chunk() {
    admission_.reset();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(job_.chunk.size(), file_total_ - file_done_));
    ssize_t got = 0;
    if (want > 0) {
      do got = ::read(file_.get(), job_.chunk.data(), want);
      while (got < 0 && errno == EINTR);
    }
    if (got < 0) return fail(Error::from_errno(errno, path_.string()));
    if (got == 0) {
      report();
      ++job_.counts.files_completed;
      finished_ = true;
      return 0;
    }
    if (job_.op_id) {
      if (job_.registry.wait_while_operation_paused(job_.app, *job_.op_id))
        return fail(Error::with_text(ErrorKind::Cancelled, std::string(kOperationCancelled)));
      auto admitted = job_.admit(kAdmitWorking);
      if (!admitted) return fail(std::move(admitted.error()));
      admission_ = std::move(*admitted);
    }
    offset_ = 0;
    filled_ = static_cast<std::size_t>(got);
    job_.counts.bytes_copied += filled_;
    file_done_ += filled_;
    if (Clock::now() - last_report_ > kFileReportInterval) {
      report();
      last_report_ = Clock::now();
    }
    return 1;
  }

  void report() {
    report_archive_file_progress(job_.app, job_.op_id, kPackKind, entry_name_, job_.counts, file_done_, file_total_);
  }

  void close() {
    admission_.reset();
    file_.reset();
  }

  PackJob& job_;
  stdfs::path path_;
  std::string entry_name_;
  platform::FileHandle file_;
  std::size_t offset_ = 0;
  std::size_t filled_ = 0;
  bool finished_ = false;
  std::uint64_t file_done_ = 0;
  std::uint64_t file_total_ = 0;
  Clock::time_point last_report_;
  std::optional<operations::OperationAdmission> admission_;
  zip_error_t error_ = [] {
    zip_error_t error;
    zip_error_init(&error);
    return error;
  }();
};

// The writer over the staged file. Dropped unfinished, it leaves the staged
// file as it was created.
class StagedZip {
 public:
  static Result<StagedZip> open(const stdfs::path& staged) {
    zip_error_t error;
    zip_error_init(&error);
    zip_t* zip = open_zip_over_staged_file(staged.string(), &error);
    if (zip == nullptr) {
      std::string text = fmt::format("Failed to create archive: {}", zip_error_strerror(&error));
      zip_error_fini(&error);
      return fail_text(ErrorKind::Io, std::move(text));
    }
    return StagedZip(zip);
  }
  StagedZip(StagedZip&& other) noexcept : zip_(std::exchange(other.zip_, nullptr)), entries_(other.entries_) {}
  StagedZip& operator=(StagedZip&&) = delete;
  ~StagedZip() {
    if (zip_ != nullptr) zip_discard(zip_);
  }

  Result<void> add_folder(const std::string& name, DosStamp stamp) {
    const zip_int64_t index = zip_dir_add(zip_, name.c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0) return writer_error();
    return settle(static_cast<zip_uint64_t>(index), stamp, kFolderAttributes, ZIP_CM_STORE);
  }

  Result<void> add_file(PackJob& job, const stdfs::path& path, const std::string& name, DosStamp stamp,
                        zip_int32_t method) {
    auto* feed = new FileFeed(job, path, name);
    zip_source_t* source = zip_source_function_create(&FileFeed::callback, feed, nullptr);
    if (source == nullptr) {
      delete feed;
      return fail_text(ErrorKind::Io, "Failed to create archive entry source");
    }
    const zip_int64_t index = zip_file_add(zip_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return writer_error();
    }
    return settle(static_cast<zip_uint64_t>(index), stamp, kFileAttributes, method);
  }

  // Writes the archive (libzip pulls every file's data now) and its central
  // directory; an archive without entries is written as the bare end record,
  // which libzip would not leave behind.
  Result<void> finish(PackJob& job, const stdfs::path& staged) {
    zip_t* zip = std::exchange(zip_, nullptr);
    if (entries_ == 0) {
      zip_discard(zip);
      static constexpr char kEmpty[22] = {'P', 'K', 5, 6};
      platform::FileHandle file(::open(staged.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      if (!file.valid()) return finish_failed(Error::from_errno(errno, staged.string()).text());
      if (auto written = platform::write_all(file.get(), std::string_view(kEmpty, sizeof kEmpty)); !written)
        return finish_failed(written.error().text());
      return file.close();
    }
    if (zip_close(zip) == 0) return {};
    if (job.failure) {
      zip_discard(zip);
      return fail(*job.failure);
    }
    std::string text = zip_strerror(zip);
    zip_discard(zip);
    return finish_failed(text);
  }

 private:
  explicit StagedZip(zip_t* zip) : zip_(zip) {}

  static std::unexpected<Error> finish_failed(std::string_view text) {
    return fail_text(ErrorKind::Io, fmt::format("Failed to finish archive: {}", text));
  }
  std::unexpected<Error> writer_error() const { return fail_text(ErrorKind::Other, zip_strerror(zip_)); }

  Result<void> settle(zip_uint64_t index, DosStamp stamp, zip_uint32_t attributes, zip_int32_t method) {
    ++entries_;
    if (zip_set_file_compression(zip_, index, method, method == ZIP_CM_DEFLATE ? 6 : 0) != 0 ||
        zip_file_set_dostime(zip_, index, stamp.time, stamp.date, 0) != 0 ||
        zip_file_set_external_attributes(zip_, index, 0, ZIP_OPSYS_UNIX, attributes) != 0)
      return writer_error();
    return {};
  }

  zip_t* zip_;
  std::size_t entries_ = 0;
};

Result<StagedFileHold> create_staged_file(PackJob& job, const stdfs::path& destination, const stdfs::path& staged) {
  auto admission = TX_TRY(job.admit(kAdmitWorking));
  remove_stale_staged_files(destination, std::span(&kPackKind, 1));
  platform::FileHandle file(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file.valid())
    return fail_text(ErrorKind::Io,
                     fmt::format("Failed to create archive: {}", Error::from_errno(errno, staged.string()).text()));
  StagedFileHold hold = TX_TRY(StagedFileHold::take(staged, file.get()));
  TX_TRY(file.close());
  return hold;
}

void count_sources(const std::vector<std::string>& sources, ArchiveJobCounts& counts) {
  for (const auto& source : sources) {
    if (!is_folder(source)) {
      ++counts.files_total;
      counts.bytes_total += size_of(source);
      continue;
    }
    walk_folder(source, [&](const stdfs::directory_entry& entry) {
      std::error_code error;
      if (!entry.is_regular_file(error) || entry.is_symlink(error)) return;
      ++counts.files_total;
      const auto size = entry.file_size(error);
      counts.bytes_total += error ? 0 : size;
    });
  }
}

std::string entry_name_below(const std::string& top, const stdfs::path& root, const stdfs::path& item, bool folder) {
  stdfs::path relative = item.lexically_relative(root);
  if (relative.empty()) relative = item;
  std::string name = top + "/" + json::decode_utf8_lossy(relative.string());
  std::replace(name.begin(), name.end(), '\\', '/');
  if (folder && !name.ends_with('/')) name += '/';
  return name;
}

Result<void> add_sources(PackJob& job, StagedZip& zip, const PackJobInput& input, const SelfCheck& self,
                         DosStamp stamp, zip_int32_t method) {
  // Each entry starts under its own short admission; its data is admitted
  // chunk by chunk as libzip pulls it.
  auto add_file = [&](const stdfs::path& path, const std::string& name) -> Result<void> {
    TX_TRY(check_packable_file(path));
    auto admission = TX_TRY(job.admit(kAdmitWorking));
    return zip.add_file(job, path, name, stamp, method);
  };
  for (const auto& source : input.sources) {
    const std::string top = top_name(source);
    if (!is_folder(source)) {
      if (self.is_self(source, /*is_link=*/true)) continue;
      TX_TRY(add_file(source, top));
      continue;
    }
    {
      auto admission = TX_TRY(job.admit(kAdmitWorking));
      TX_TRY(zip.add_folder(top + "/", stamp));
    }
    Result<void> outcome;
    walk_folder(source, [&](const stdfs::directory_entry& entry) {
      if (!outcome) return;
      std::error_code error;
      if (self.is_self(entry.path(), entry.is_symlink(error))) return;
      const bool folder = entry.is_directory(error);
      const std::string name = entry_name_below(top, source, entry.path(), folder);
      if (folder) {
        auto admission = job.admit(kAdmitWorking);
        outcome = admission ? zip.add_folder(name, stamp) : Result<void>(std::unexpected(admission.error()));
      } else {
        outcome = add_file(entry.path(), name);
      }
    });
    TX_TRY(std::move(outcome));
  }
  return {};
}

Result<void> pack_archive_sources(PackJob& job, const PackJobInput& input, const stdfs::path& staged) {
  // Held until published; a failure removes it with the hold.
  const StagedFileHold hold = TX_TRY(create_staged_file(job, input.destination, staged));
  StagedZip zip = TX_TRY(StagedZip::open(staged));
  const zip_int32_t method = input.compression == "store" ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  const SelfCheck self(input.destination, staged);
  const DosStamp stamp = dos_stamp_now();

  count_sources(input.sources, job.counts);
  if (job.op_id)
    operations::emit_operation_phase(job.app, *job.op_id, kPackKind, operations::OperationPhase::Executing);
  report_archive_progress(job.app, job.op_id, kPackKind, "Starting...",
                          {0, job.counts.bytes_total, 0, job.counts.files_total});

  TX_TRY(add_sources(job, zip, input, self, stamp, method));
  {
    auto admission = TX_TRY(job.admit(kAdmitFinishing));
    TX_TRY(zip.finish(job, staged));
  }
  {
    auto admission = TX_TRY(job.admit(kAdmitFinishing));
    TX_TRY(publish_staged_archive(job.app, staged, input.destination, input.overwrite.value_or(false)));
  }
  report_archive_progress(job.app, job.op_id, kPackKind, "Complete",
                          {job.counts.bytes_total, job.counts.bytes_total, job.counts.files_completed,
                           job.counts.files_total});
  finish_archive_job(job.app, job.op_id, kPackKind, true, job.counts.files_completed, std::nullopt);
  return {};
}

}  // namespace

Result<void> create_archive_job(core::App& app, operations::OperationRegistry& registry, PackJobInput input) {
  PackJob job{app, registry, input.op_id, {}, std::nullopt};
  struct stat info {};
  if (::stat(input.destination.c_str(), &info) == 0 && !input.overwrite.value_or(false)) {
    std::string text = fmt::format("Destination archive already exists: {}", input.destination);
    finish_archive_job(app, job.op_id, kPackKind, false, 0, text);
    return fail_text(ErrorKind::Exists, std::move(text));
  }
  // Refused before anything is packed; the publication would refuse it too.
  if (auto refused = refuse_special_destination(input.destination); !refused) {
    finish_archive_job(app, job.op_id, kPackKind, false, 0, refused.error().text());
    return refused;
  }
  const stdfs::path staged = staged_archive_path(input.destination, kPackKind);
  auto packed = pack_archive_sources(job, input, staged);
  if (packed) return {};

  // The staged file is gone already: its hold removed it, through the handle
  // it was made with, when the packing ended without publishing it.
  const std::string text = packed.error().text();
  finish_archive_job(app, job.op_id, kPackKind, false, 0, text);
  return fail(std::move(packed.error()));
}

core::Task<void> handle_create_archive(core::Call call) {
  static const ArchiveJobs jobs{.pack = &create_archive_job};
  co_await run_create_archive(call, jobs);
}

}  // namespace tx::archive
