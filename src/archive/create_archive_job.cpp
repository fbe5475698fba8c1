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

namespace tx::archive {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPackChunkBytes = 1 << 20;
constexpr auto kFileReportInterval = std::chrono::milliseconds(50);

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
  // libzip pulls one file at a time, so its chunks share one buffer: a fresh
  // 1 MiB per file costs more in page faults than the copy itself.
  std::vector<std::uint8_t> chunk = std::vector<std::uint8_t>(kPackChunkBytes);

  Result<std::optional<operations::OperationAdmission>> admit(int mode) {
    return admit_archive_edit_step(app, op_id, kPackKind, mode);
  }
};

// One file's data as libzip pulls it while it writes the archive: opened at
// the first pull, read in chunks of 1 MiB, with the pause point and the
// admission before each chunk and the file reports between them. The
// chunk's admission is held until the next chunk is loaded, while libzip
// compresses and writes it.
class PackedFile final : public MemberSource {
 public:
  PackedFile(PackJob& job, stdfs::path path, std::string entry_name)
      : job_(job), path_(std::move(path)), entry_name_(std::move(entry_name)) {}

  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    if (!file_.valid() && !finished_) TX_TRY(open());
    if (offset_ == filled_) {
      if (finished_) return 0;
      if (!TX_TRY(load_chunk())) return 0;
    }
    const std::size_t take = std::min(into.size(), filled_ - offset_);
    std::memcpy(into.data(), job_.chunk.data() + offset_, take);
    offset_ += take;
    return take;
  }

 private:
  Result<void> open() {
    file_ = platform::FileHandle(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file_.valid()) return fail(Error::from_errno(errno, path_.string()));
    file_total_ = size_of(path_);
    last_report_ = Clock::now();
    return {};
  }

  // Whether a chunk is ready (false at the end).
  Result<bool> load_chunk() {
    admission_.reset();
    ssize_t got;
    do got = ::read(file_.get(), job_.chunk.data(), job_.chunk.size());
    while (got < 0 && errno == EINTR);
    if (got < 0) return fail(Error::from_errno(errno, path_.string()));
    if (got == 0) {
      report();
      ++job_.counts.files_completed;
      finished_ = true;
      file_.reset();
      return false;
    }
    if (job_.op_id) {
      if (job_.registry.wait_while_operation_paused(job_.app, *job_.op_id))
        return fail_text(ErrorKind::Cancelled, std::string(kOperationCancelled));
      admission_ = TX_TRY(job_.admit(kAdmitWorking));
    }
    offset_ = 0;
    filled_ = static_cast<std::size_t>(got);
    job_.counts.bytes_copied += filled_;
    file_done_ += filled_;
    if (Clock::now() - last_report_ > kFileReportInterval) {
      report();
      last_report_ = Clock::now();
    }
    return true;
  }

  void report() {
    report_archive_file_progress(job_.app, job_.op_id, kPackKind, entry_name_, job_.counts, file_done_, file_total_);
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
};

Result<void> create_staged_file(PackJob& job, const stdfs::path& staged) {
  auto admission = TX_TRY(job.admit(kAdmitWorking));
  platform::FileHandle file(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file.valid())
    return fail_text(ErrorKind::Io,
                     fmt::format("Failed to create archive: {}", Error::from_errno(errno, staged.string()).text()));
  return file.close();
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

Result<void> add_sources(PackJob& job, StagedZipWriter& zip, const PackJobInput& input, const SelfCheck& self,
                         std::time_t stamp) {
  // Each entry starts under its own short admission; its data is admitted
  // chunk by chunk as libzip pulls it.
  auto add_file = [&](const stdfs::path& path, const std::string& name) -> Result<void> {
    auto admission = TX_TRY(job.admit(kAdmitWorking));
    return zip.add_file(name, std::make_unique<PackedFile>(job, path, name), size_of(path), stamp);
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
  TX_TRY(create_staged_file(job, staged));
  const NewEntrySettings settings{.method = input.compression == "store" ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                  .level = input.compression == "store" ? 0u : 6u,
                                  .large_files = true,
                                  .duplicate_name_text = false};
  StagedZipWriter zip = TX_TRY(StagedZipWriter::create(staged.string(), {}, "Failed to create archive: ", settings));
  const SelfCheck self(input.destination, staged);
  const std::time_t stamp = std::time(nullptr);

  count_sources(input.sources, job.counts);
  if (job.op_id)
    operations::emit_operation_phase(job.app, *job.op_id, kPackKind, operations::OperationPhase::Executing);
  report_archive_progress(job.app, job.op_id, kPackKind, "Starting...",
                          {0, job.counts.bytes_total, 0, job.counts.files_total});

  TX_TRY(add_sources(job, zip, input, self, stamp));
  {
    auto admission = TX_TRY(job.admit(kAdmitFinishing));
    TX_TRY(zip.finish("Failed to finish archive: "));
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
  PackJob job{app, registry, input.op_id, {}};
  struct stat info {};
  if (::stat(input.destination.c_str(), &info) == 0 && !input.overwrite.value_or(false)) {
    std::string text = fmt::format("Destination archive already exists: {}", input.destination);
    finish_archive_job(app, job.op_id, kPackKind, false, 0, text);
    return fail_text(ErrorKind::Exists, std::move(text));
  }
  const stdfs::path staged = staged_archive_path(input.destination, kPackKind);
  auto packed = pack_archive_sources(job, input, staged);
  if (packed) return {};

  // The staged file goes unless the registry refuses even the clean-up.
  if (auto admission = job.admit(kAdmitFinishing)) (void)::unlink(staged.c_str());
  const std::string text = packed.error().text();
  finish_archive_job(app, job.op_id, kPackKind, false, 0, text);
  return fail(std::move(packed.error()));
}

core::Task<void> handle_create_archive(core::Call call) {
  static const ArchiveJobs jobs{.pack = &create_archive_job};
  co_await run_create_archive(call, jobs);
}

}  // namespace tx::archive
