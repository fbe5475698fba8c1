#include "fileops/file_data_copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "fileops/in_use_probe.h"
#include "fileops/path_parts.h"
#include "fileops/source_snapshot.h"
#include "platform/durable_write.h"
#include "platform/file_handle.h"
#include "platform/os_error.h"

namespace tx::fileops {
namespace {

using platform::FileHandle;

std::atomic<bool> named_temporaries_forced{false};
std::atomic<bool> plain_data_copy_forced{false};
std::atomic<std::uint64_t> temporary_counter{0};

constexpr std::size_t kPlainCopyBuffer = 1U << 20;

std::string next_temporary_name() {
  return fmt::format(".tx-copy-{}-{}.tmp", ::getpid(), temporary_counter.fetch_add(1) + 1);
}

std::string proc_link(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// A named temporary of ours, removed on every way out unless it was renamed
// into place.
class NamedTemporary {
 public:
  NamedTemporary(int folder_fd, std::string name) : folder_fd_(folder_fd), name_(std::move(name)) {}
  ~NamedTemporary() {
    if (!name_.empty()) ::unlinkat(folder_fd_, name_.c_str(), 0);
  }
  NamedTemporary(const NamedTemporary&) = delete;
  NamedTemporary& operator=(const NamedTemporary&) = delete;
  const std::string& name() const { return name_; }
  void release() { name_.clear(); }

 private:
  int folder_fd_;
  std::string name_;
};

// The open source: a regular file opened for reading, and its metadata then.
// Writers may be held off it by a lease (see in_use_probe.h) from
// `held_since`: while that lasts, its data cannot change under the copy.
struct OpenSource {
  FileHandle file;
  struct stat before {};
  bool writers_held_off = false;
  std::chrono::steady_clock::time_point held_since;
};

// How long a lease certainly holds writers off: the kernel lets a waiting
// writer in after lease-break-time seconds even if the holder never lets
// go. Half of it, for a margin; nothing when it cannot be read.
std::chrono::steady_clock::duration sure_lease_span() {
  static const std::chrono::steady_clock::duration span = [] {
    std::ifstream setting("/proc/sys/fs/lease-break-time");
    long seconds = 0;
    if (!(setting >> seconds) || seconds <= 0) return std::chrono::steady_clock::duration::zero();
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(seconds * 500));
  }();
  return span;
}

// Whether no writer can have touched the data since the metadata in
// `before` was read: then the check after the copy has nothing to find.
bool held_off_throughout(const OpenSource& from) {
  return from.writers_held_off &&
         std::chrono::steady_clock::now() - from.held_since < sure_lease_span();
}

struct stat stat_from_statx(const struct statx& info) {
  struct stat made {};
  made.st_dev = ::makedev(info.stx_dev_major, info.stx_dev_minor);
  made.st_ino = info.stx_ino;
  made.st_mode = info.stx_mode;
  made.st_size = static_cast<off_t>(info.stx_size);
  made.st_atim = {info.stx_atime.tv_sec, info.stx_atime.tv_nsec};
  made.st_mtim = {info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec};
  return made;
}

Error source_changed(const std::string& source) {
  return Error::with_text(ErrorKind::Invalid, source_changed_text(source)).with_path(source);
}

// Another program's write lease refuses a non-blocking open. A blocking open
// asks it to let go and waits, as any reader's would; it goes through a
// descriptor without access whose kind was checked, so what is opened is
// still a regular file whatever took the name meanwhile.
Result<OpenSource> open_source_breaking_lease(const std::string& source) {
  const FileHandle object(::open(source.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!object.valid()) return fail_errno(errno, source);
  OpenSource opened;
  if (::fstat(object.get(), &opened.before) != 0) return fail_errno(errno, source);
  if (!S_ISREG(opened.before.st_mode)) return fail(source_changed(source));
  opened.file = FileHandle(::open(proc_link(object.get()).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!opened.file.valid()) return fail_errno(errno, source);
  return opened;
}

// The kind is known to be regular before the open: a FIFO, socket or device
// in the file's place is never opened. O_NOFOLLOW and O_NONBLOCK keep an
// object swapped in after that look from being followed to or from holding
// the open, and fstat refuses it before anything is read.
Result<OpenSource> open_source(const std::string& source, SourceSeen seen) {
  if (seen != SourceSeen::RegularFile) {
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0) return fail_errno(errno, source);
    if (!S_ISREG(info.st_mode)) return fail(source_changed(source));
  }
  OpenSource opened;
  opened.file = FileHandle(
      ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened.file.valid() && errno == EWOULDBLOCK) return open_source_breaking_lease(source);
  if (!opened.file.valid()) return fail_errno(errno, source);
  if (::fstat(opened.file.get(), &opened.before) != 0) return fail_errno(errno, source);
  if (!S_ISREG(opened.before.st_mode)) return fail(source_changed(source));
  return opened;
}

// A file the planner saw as a regular file, nothing having said otherwise
// since: opened at once, writers held off where the kernel allows it, and
// only then its metadata read from the descriptor and compared with the
// snapshot. That comparison is the check before the copy, made on the very
// file that is copied; under the hold nothing can change the data between
// the two.
Result<OpenSource> open_planned_source(const std::string& source, const SourceSnapshot& snapshot) {
  OpenSource opened;
  opened.file = FileHandle(
      ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened.file.valid()) {
    if (errno != EWOULDBLOCK) return fail_errno(errno, source);
    opened = TX_TRY(open_source_breaking_lease(source));
  }
  const int fd = opened.file.get();
  opened.writers_held_off = hold_off_writers_of_sole_open_file(fd);
  opened.held_since = std::chrono::steady_clock::now();
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH, kSnapshotStatxMask | STATX_ATIME, &info) != 0) {
    return fail_errno(errno, source);
  }
  if (auto change = planned_source_change(snapshot, info, source)) {
    return fail(Error::with_text(ErrorKind::Invalid, std::move(*change)).with_path(source));
  }
  if (!S_ISREG(info.stx_mode)) return fail(source_changed(source));
  opened.before = stat_from_statx(info);
  if (!opened.writers_held_off && is_opened_file_held_by_another_process(fd, opened.before)) {
    return fail(Error::of_kind(ErrorKind::InUse).with_path(source));
  }
  return opened;
}

// The unnamed file, or a named temporary where the file system has none.
// The unnamed file is made and named by paths: no folder descriptor is
// needed for it, which spares two calls per file.
struct Target {
  FileHandle folder;  // only for a named temporary
  FileHandle file;
  std::unique_ptr<NamedTemporary> named;
};

Result<Target> open_target(const FolderAndName& where, const std::string& destination,
                           mode_t mode) {
  Target target;
  if (!named_temporaries_forced.load(std::memory_order_relaxed)) {
    target.file = FileHandle(::open(where.folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (target.file.valid()) return target;
    if (!platform::unnamed_files_unsupported(errno)) return fail_errno(errno, destination);
  }
  target.folder = FileHandle(::open(where.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!target.folder.valid()) return fail_errno(errno, destination);
  for (;;) {
    std::string name = next_temporary_name();
    target.file = FileHandle(::openat(target.folder.get(), name.c_str(),
                                      O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode));
    if (target.file.valid()) {
      target.named = std::make_unique<NamedTemporary>(target.folder.get(), std::move(name));
      return target;
    }
    if (errno != EEXIST) return fail_errno(errno, destination);
  }
}

bool copy_path_unavailable(int code) {
  return code == EXDEV || code == ENOSYS || code == EOPNOTSUPP || code == EINVAL ||
         code == EBADF || code == ETXTBSY || code == ENOTTY || code == EPERM;
}

enum class DataResult : std::uint8_t { Done, Unavailable };

// Where the file systems cannot share extents at all, the answer holds for
// every file of the folder: asked once per source device and destination
// folder (the items of a folder come in a row) instead of once per file.
// Answers that may be the file's own (EINVAL, EPERM, ETXTBSY) are not kept.
class CloneRefusals {
 public:
  bool known(dev_t source_device, const std::string& folder) const {
    return refused_ && device_ == source_device && folder_ == folder;
  }
  void note(int code, dev_t source_device, const std::string& folder) {
    if (code != EOPNOTSUPP && code != EXDEV && code != ENOTTY && code != ENOSYS) return;
    refused_ = true;
    device_ = source_device;
    folder_ = folder;
  }

 private:
  bool refused_ = false;
  dev_t device_ = 0;
  std::string folder_;
};

thread_local CloneRefusals clone_refusals;

// Stops at the size the source had when it was opened: a file that grows
// meanwhile fails the check after the copy anyway, and small files are
// spared the call that would only find their end.
Result<DataResult> copy_by_ranges(int from, int to, std::uint64_t size, std::uint64_t& copied,
                                  const CopyGate& gate, const std::string& destination) {
  for (;;) {
    if (copied >= size && copied > 0) return DataResult::Done;
    if (copied > 0 && gate(copied)) return fail(Error::of_kind(ErrorKind::Cancelled));
    const ssize_t moved = ::copy_file_range(from, nullptr, to, nullptr, kCopyChunkBytes, 0);
    if (moved == 0) return DataResult::Done;
    if (moved < 0) {
      if (errno == EINTR) continue;
      if (copied == 0 && copy_path_unavailable(errno)) return DataResult::Unavailable;
      return fail_errno(errno, destination);
    }
    copied += static_cast<std::uint64_t>(moved);
  }
}

// Reads and writes through one buffer until the source ends; `written`
// runs after each write with its byte count and may end the copy.
template <class Written>
Result<void> copy_through_buffer(int from, int to, std::size_t buffer_size, const std::string& source,
                                 const std::string& destination, Written&& written) {
  std::vector<char> buffer(buffer_size);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno, source);
    }
    if (auto done = platform::write_all(to, {buffer.data(), static_cast<std::size_t>(got)}); !done) {
      return fail(std::move(done.error()).with_path(destination));
    }
    TX_TRY(written(static_cast<std::uint64_t>(got)));
  }
}

Result<void> copy_by_reading(int from, int to, std::uint64_t& copied, const CopyGate& gate,
                             const std::string& source, const std::string& destination) {
  std::uint64_t since_gate = 0;
  return copy_through_buffer(from, to, kPlainCopyBuffer, source, destination,
                             [&](std::uint64_t got) -> Result<void> {
                               copied += got;
                               since_gate += got;
                               if (since_gate < kCopyChunkBytes) return {};
                               since_gate = 0;
                               if (gate(copied)) return fail(Error::of_kind(ErrorKind::Cancelled));
                               return {};
                             });
}

Result<void> copy_data(const OpenSource& from_source, int to, const std::string& folder,
                       const CopyGate& gate, const std::string& source,
                       const std::string& destination) {
  const int from = from_source.file.get();
  const dev_t device = from_source.before.st_dev;
  const auto size = static_cast<std::uint64_t>(from_source.before.st_size);
  std::uint64_t copied = 0;
  if (!plain_data_copy_forced.load(std::memory_order_relaxed)) {
    if (!clone_refusals.known(device, folder)) {
      if (::ioctl(to, FICLONE, from) == 0) return {};
      const int refusal = errno;
      if (!copy_path_unavailable(refusal)) return fail_errno(refusal, destination);
      clone_refusals.note(refusal, device, folder);
    }
    if (TX_TRY(copy_by_ranges(from, to, size, copied, gate, destination)) == DataResult::Done) return {};
  }
  return copy_by_reading(from, to, copied, gate, source, destination);
}

// Only the user namespace: the others carry rights or security labels that
// a copy must not take over.
Result<void> copy_user_attributes(int from, int to, const std::string& source,
                                  const std::string& destination) {
  std::vector<char> names;
  for (;;) {
    const ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return {};
      return fail_errno(errno, source);
    }
    if (size == 0) return {};
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::flistxattr(from, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return fail_errno(errno, source);
  }
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size();) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    if (!name.starts_with("user.")) continue;
    const ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
    if (size < 0) return fail_errno(errno, source);
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::fgetxattr(from, name.c_str(), value.data(), value.size());
    if (got < 0) return fail_errno(errno, source);
    if (::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(got), 0) != 0) {
      // A file system without user attributes takes the file without them.
      if (errno == ENOTSUP) return {};
      return fail_errno(errno, destination);
    }
  }
  return {};
}

// Whether a file made in `folder` with the permission bits `mode` gets
// exactly those (no umask bit or default ACL of the folder takes any away):
// learnt from the first file a thread makes there with that mode, `made`,
// and kept while folder and mode stay the same, as they do for most files
// of a folder. The process's umask is taken to stay as it is: nothing in
// the application changes it.
bool creation_keeps_mode(int made, const std::string& folder, mode_t mode) {
  struct Learnt {
    std::string folder;
    mode_t mode = 0;
    bool kept = false;
  };
  thread_local Learnt learnt;
  if (!learnt.folder.empty() && learnt.mode == mode && learnt.folder == folder) return learnt.kept;
  struct stat info {};
  if (::fstat(made, &info) != 0) return false;
  learnt = {folder, mode, (info.st_mode & 07777) == mode};
  return learnt.kept;
}

// Attributes first: neither they nor the mode touch the modification time
// that futimens sets last. The mode is set only where the file was not made
// with it: set-id bits always, as writing the data clears them.
Result<void> copy_metadata(const OpenSource& from, int to, bool made_with_mode,
                           const std::string& source, const std::string& destination) {
  TX_TRY(copy_user_attributes(from.file.get(), to, source, destination));
  if (!made_with_mode && ::fchmod(to, from.before.st_mode & 07777) != 0) {
    return fail_errno(errno, destination);
  }
  const struct timespec times[2] = {from.before.st_atim, from.before.st_mtim};
  if (::futimens(to, times) != 0) return fail_errno(errno, destination);
  return {};
}

Result<void> check_source_unchanged(const OpenSource& from, const std::string& source) {
  struct stat after {};
  if (::fstat(from.file.get(), &after) != 0) return fail_errno(errno, source);
  if (!same_size_and_time(after, from.before)) {
    return fail(source_changed(source));
  }
  return {};
}

// Gives the finished file its final name.
Result<void> publish(Target& target, const FolderAndName& where, PublishMode mode,
                     const std::string& destination) {
  if (target.named) {
    const int folder_fd = target.folder.get();
    const char* temporary = target.named->name().c_str();
    const char* name = where.name.c_str();
    if (mode == PublishMode::ReplaceExisting) {
      if (::renameat(folder_fd, temporary, folder_fd, name) != 0) return fail_errno(errno, destination);
    } else if (::renameat2(folder_fd, temporary, folder_fd, name, RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL) return fail_errno(errno, destination);
      // No RENAME_NOREPLACE here: a hard link refuses a taken name too.
      if (::linkat(folder_fd, temporary, folder_fd, name, 0) != 0) return fail_errno(errno, destination);
      return {};  // the temporary name goes with its guard
    }
    target.named->release();
    return {};
  }
  if (mode == PublishMode::KeepExisting) {
    const int error = platform::link_unnamed_file(target.file.get(), AT_FDCWD, destination);
    if (error != 0) return fail_errno(error, destination);
    return {};
  }
  // Replacing: the whole file appears under a hidden name first, then one
  // rename puts it over whatever the destination name holds.
  for (;;) {
    std::string hidden = join_path(where.folder, next_temporary_name());
    const int error = platform::link_unnamed_file(target.file.get(), AT_FDCWD, hidden);
    if (error == EEXIST) continue;
    if (error != 0) return fail_errno(error, destination);
    NamedTemporary linked(AT_FDCWD, std::move(hidden));
    if (::rename(linked.name().c_str(), destination.c_str()) != 0) return fail_errno(errno, destination);
    linked.release();
    return {};
  }
}

std::unexpected<Error> step_failed(std::string_view step, const std::string& path, int code) {
  return fail(Error::from_errno(code, path)
                  .with_fixed_text(fmt::format("{} {}: {}", step, path, platform::os_error_text(code))));
}

// Links followed, as a reader of the file's content would. Only a regular
// file is read: a FIFO would hold the command for ever and a device never
// ends. O_NONBLOCK keeps the open itself from waiting on a FIFO.
Result<OpenSource> open_content_source(const std::string& source) {
  OpenSource opened;
  opened.file = FileHandle(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened.file.valid()) return step_failed("Cannot open", source, errno);
  if (::fstat(opened.file.get(), &opened.before) != 0) return step_failed("Cannot open", source, errno);
  if (!S_ISREG(opened.before.st_mode)) return step_failed("Cannot open", source, EOPNOTSUPP);
  return opened;
}

// What the content copy replaces: nothing, or an item it puts the new file
// in place of. A file's mode is kept (a dangling link has none to keep); a
// folder in the way fails as creating a file there would.
struct ReplacedItem {
  bool present = false;
  std::optional<mode_t> mode;
};

Result<ReplacedItem> inspect_replaced_item(const std::string& destination) {
  struct stat info {};
  if (::lstat(destination.c_str(), &info) != 0) {
    if (errno == ENOENT) return ReplacedItem{};
    return step_failed("Cannot create", destination, errno);
  }
  if (S_ISLNK(info.st_mode) && ::stat(destination.c_str(), &info) != 0)
    return ReplacedItem{.present = true};
  if (S_ISDIR(info.st_mode)) return step_failed("Cannot create", destination, EISDIR);
  return ReplacedItem{.present = true, .mode = static_cast<mode_t>(info.st_mode & 07777)};
}

std::unexpected<Error> plain_failure(int code, const std::string& path) {
  return fail(Error::from_errno(code, path).with_fixed_text(platform::os_error_text(code)));
}

Result<void> copy_content_chunks(int from, int to, std::uint64_t chunk_bytes,
                                 const ChunkWritten& chunk_written, const std::string& source,
                                 const std::string& destination) {
  while (!plain_data_copy_forced.load(std::memory_order_relaxed)) {
    const ssize_t moved = ::copy_file_range(from, nullptr, to, nullptr, chunk_bytes, 0);
    if (moved > 0) {
      chunk_written(static_cast<std::uint64_t>(moved));
      continue;
    }
    if (moved == 0) return {};
    if (errno == EINTR) continue;
    if (!copy_path_unavailable(errno)) return plain_failure(errno, destination);
    // Nothing was moved by a refused call: the file offsets still stand.
    break;
  }
  const auto through = copy_through_buffer(from, to, static_cast<std::size_t>(chunk_bytes), source,
                                           destination, [&](std::uint64_t got) -> Result<void> {
                                             chunk_written(got);
                                             return {};
                                           });
  if (!through) return plain_failure(through.error().os_code(), through.error().path());
  return {};
}

}  // namespace

struct PreparedFile::Parts {
  Target target;
  FolderAndName where;
  std::string destination;
  dev_t source_device = 0;
  ino_t source_inode = 0;
};

PreparedFile::PreparedFile(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
PreparedFile::PreparedFile(PreparedFile&&) noexcept = default;
PreparedFile& PreparedFile::operator=(PreparedFile&&) noexcept = default;
PreparedFile::~PreparedFile() = default;

bool PreparedFile::read_from(dev_t device, ino_t inode) const {
  return parts_ && parts_->source_device == device && parts_->source_inode == inode;
}

void PreparedFile::discard() { parts_.reset(); }

namespace {

// Everything after the source is open, checked and known to be free: the
// file made in the destination folder with the source's permission bits,
// the pause point once it exists (as the other system's copy call reports
// first once its destination is made), the data, the metadata, and the
// check that the source stayed as it was read.
Result<PreparedFile> prepare_from(OpenSource& from, const std::string& source,
                                  const std::string& destination, PublishMode mode,
                                  const CopyGate& gate, const PausePending& pause_pending) {
  // One holding the file to be replaced expects it to stay.
  if (mode == PublishMode::ReplaceExisting && is_held_by_another_process(destination)) {
    return fail(Error::of_kind(ErrorKind::InUse).with_path(destination));
  }
  auto parts = std::make_unique<PreparedFile::Parts>();
  parts->where = split_folder_and_name(destination);
  parts->destination = destination;
  parts->source_device = from.before.st_dev;
  parts->source_inode = from.before.st_ino;
  const mode_t permissions = from.before.st_mode & 0777;
  parts->target = TX_TRY(open_target(parts->where, destination, permissions));
  const int to = parts->target.file.get();
  const bool made_with_mode = (from.before.st_mode & 07000) == 0 &&
                              creation_keeps_mode(to, parts->where.folder, permissions);
  // Writers held off the source are let go before a gate can hold the copy
  // through a pause: before the data only when a pause is asked for, between
  // chunks always.
  const CopyGate data_gate = [&from, &gate, &pause_pending](std::uint64_t copied) {
    if (from.writers_held_off && (copied > 0 || (pause_pending && pause_pending()))) {
      release_writer_hold(from.file.get());
      from.writers_held_off = false;
    }
    return gate(copied);
  };
  if (data_gate(0)) return fail(Error::of_kind(ErrorKind::Cancelled));
  TX_TRY(copy_data(from, to, parts->where.folder, data_gate, source, destination));
  TX_TRY(copy_metadata(from, to, made_with_mode, source, destination));
  if (!held_off_throughout(from)) TX_TRY(check_source_unchanged(from, source));
  return PreparedFile(std::move(parts));
}

}  // namespace

Result<PreparedFile> prepare_regular_file(const std::string& source, const std::string& destination,
                                          PublishMode mode, const CopyGate& gate, SourceSeen seen) {
  OpenSource from = TX_TRY(open_source(source, seen));
  // Another program writing the source, or holding a lock on it, would
  // leave a copy of no state it ever had.
  if (is_opened_file_held_by_another_process(from.file.get(), from.before)) {
    return fail(Error::of_kind(ErrorKind::InUse).with_path(source));
  }
  return prepare_from(from, source, destination, mode, gate, nullptr);
}

Result<PreparedFile> prepare_planned_file(const std::string& source, const std::string& destination,
                                          const SourceSnapshot& snapshot, PublishMode mode,
                                          const CopyGate& gate, const PausePending& pause_pending) {
  OpenSource from = TX_TRY(open_planned_source(source, snapshot));
  return prepare_from(from, source, destination, mode, gate, pause_pending);
}

Result<void> publish_prepared_file(PreparedFile& file, PublishMode mode) {
  if (!file.parts_) return fail_errno(EBADF, "");
  PreparedFile::Parts& parts = *file.parts_;
  return publish(parts.target, parts.where, mode, parts.destination);
}

Result<void> copy_regular_file(const std::string& source, const std::string& destination,
                               PublishMode mode, const CopyGate& gate, SourceSeen seen) {
  PreparedFile prepared = TX_TRY(prepare_regular_file(source, destination, mode, gate, seen));
  return publish_prepared_file(prepared, mode);
}

Result<void> copy_planned_file(const std::string& source, const std::string& destination,
                               const SourceSnapshot& snapshot, PublishMode mode,
                               const CopyGate& gate, const PausePending& pause_pending) {
  PreparedFile prepared =
      TX_TRY(prepare_planned_file(source, destination, snapshot, mode, gate, pause_pending));
  return publish_prepared_file(prepared, mode);
}

Result<void> copy_file_content(const std::string& source, const std::string& destination,
                               std::uint64_t chunk_bytes, const ChunkWritten& chunk_written) {
  OpenSource from = TX_TRY(open_content_source(source));
  (void)create_parent_folders(destination);
  const ReplacedItem replaced = TX_TRY(inspect_replaced_item(destination));
  const FolderAndName where = split_folder_and_name(destination);
  // A new file gets the mode any new file gets (0666 under the umask); a
  // replaced one keeps its own, as rewriting it in place would.
  auto opened = open_target(where, destination, 0666);
  if (!opened) return step_failed("Cannot create", destination, opened.error().os_code());
  Target target = std::move(*opened);
  const int to = target.file.get();
  if (replaced.mode && ::fchmod(to, *replaced.mode) != 0)
    return step_failed("Cannot create", destination, errno);
  TX_TRY(copy_content_chunks(from.file.get(), to, chunk_bytes, chunk_written, source, destination));
  const PublishMode mode = replaced.present ? PublishMode::ReplaceExisting : PublishMode::KeepExisting;
  if (auto published = publish(target, where, mode, destination); !published)
    return step_failed("Cannot create", destination, published.error().os_code());
  return {};
}

Result<PreparedFile> prepare_streamed_file(const std::string& destination, mode_t mode, const StreamRead& read,
                                           const CopyGate& gate, std::optional<std::int64_t> modified_seconds,
                                           int source_descriptor) {
  auto parts = std::make_unique<PreparedFile::Parts>();
  parts->where = split_folder_and_name(destination);
  parts->destination = destination;
  parts->target = TX_TRY(open_target(parts->where, destination, mode));
  const int to = parts->target.file.get();
  bool ended = false;
  std::uint64_t moved_total = 0;
  while (source_descriptor >= 0 && !plain_data_copy_forced.load(std::memory_order_relaxed)) {
    if (gate(moved_total)) return fail(Error::of_kind(ErrorKind::Cancelled));
    const ssize_t moved = ::copy_file_range(source_descriptor, nullptr, to, nullptr, kCopyChunkBytes, 0);
    if (moved > 0) {
      moved_total += static_cast<std::uint64_t>(moved);
      continue;
    }
    if (moved == 0) {
      ended = true;
      break;
    }
    if (errno == EINTR) continue;
    if (!copy_path_unavailable(errno)) return fail_errno(errno, destination);
    break;  // refused before moving anything: the positions still stand
  }
  // One buffer per thread for every file it writes: a fresh megabyte per
  // file would cost its zeroing or its page faults each time.
  thread_local std::vector<std::byte> buffer(1U << 20);
  std::uint64_t copied = moved_total;
  while (!ended) {
    if (gate(copied)) return fail(Error::of_kind(ErrorKind::Cancelled));
    const std::size_t got = TX_TRY(read(buffer));
    if (got == 0) break;
    std::size_t written = 0;
    while (written < got) {
      const ssize_t put = ::write(to, buffer.data() + written, got - written);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return fail_errno(errno, destination);
      written += static_cast<std::size_t>(put);
    }
    copied += got;
  }
  if (modified_seconds) {
    const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                      {.tv_sec = static_cast<time_t>(*modified_seconds), .tv_nsec = 0}};
    (void)::futimens(to, times);  // the data is what matters; a time the system refuses is left
  }
  return PreparedFile(std::move(parts));
}

Result<void> write_streamed_file(const std::string& destination, mode_t mode, const StreamRead& read,
                                 const CopyGate& gate, std::optional<std::int64_t> modified_seconds,
                                 int source_descriptor) {
  PreparedFile prepared =
      TX_TRY(prepare_streamed_file(destination, mode, read, gate, modified_seconds, source_descriptor));
  return publish_prepared_file(prepared, PublishMode::KeepExisting);
}

namespace testing {
void force_named_temporaries(bool on) { named_temporaries_forced.store(on); }
void force_plain_data_copy(bool on) { plain_data_copy_forced.store(on); }
}  // namespace testing

}  // namespace tx::fileops
