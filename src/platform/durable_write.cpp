#include "platform/durable_write.h"

#include <fcntl.h>
#include <stdio.h>  // renameat
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/file_handle.h"
#include "platform/stale_files.h"

namespace tx::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemporaryPrefix = ".tx-";

std::atomic<void (*)()> before_rename_hook{nullptr};
std::atomic<bool> named_temporaries_forced{false};
constexpr std::string_view kTemporarySuffix = ".tmp";

std::unexpected<Error> last_error(const fs::path& path = {}) {
  return fail_errno(errno, path.string());
}

std::string temporary_prefix_for(std::string_view target_name) {
  return fmt::format("{}{:08x}-", kTemporaryPrefix, name_tag(target_name));
}

std::string next_temporary_name(std::string_view target_name) {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{}{}-{}{}", temporary_prefix_for(target_name), ::getpid(),
                     counter.fetch_add(1, std::memory_order_relaxed), kTemporarySuffix);
}

fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

FileHandle open_folder(const fs::path& folder) {
  return FileHandle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Where a whole-file write lands: the target's name in its open folder.
struct WriteTarget {
  std::string name;
  fs::path folder;
  FileHandle folder_handle;
};

Result<WriteTarget> open_write_target(const fs::path& path) {
  if (holds_nul(path.native())) return fail_errno(EINVAL, path.string());
  WriteTarget target{path.filename().string(), folder_of(path), {}};
  if (target.name.empty() || target.name == "." || target.name == "..")
    return fail_errno(EISDIR, path.string());
  target.folder_handle = open_folder(target.folder);
  if (!target.folder_handle.valid()) return last_error(path);
  return target;
}

// An unnamed file in the folder; invalid with errno set when none is made.
FileHandle open_unnamed_file(int folder_fd, mode_t mode) {
  if (named_temporaries_forced.load(std::memory_order_relaxed)) {
    errno = EOPNOTSUPP;
    return FileHandle();
  }
  return FileHandle(::openat(folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
}

void remove_stale_temporaries_in(int folder_fd, std::string_view target_name) {
  const std::string prefix = temporary_prefix_for(target_name);
  remove_unheld_files_in(folder_fd, [&prefix](std::string_view name) {
    return name.starts_with(prefix) && name.ends_with(kTemporarySuffix);
  });
}

}  // namespace

bool unnamed_files_unsupported(int code) {
  // EISDIR: a kernel without O_TMPFILE takes the flag for O_DIRECTORY.
  return code == EOPNOTSUPP || code == EISDIR || code == EINVAL || code == ENOENT;
}

namespace {

// Set once a kernel refused to link a descriptor itself (ENOENT) where the
// /proc link worked: this process then goes through /proc first.
std::atomic<bool> descriptor_links_refused{false};

int link_through_proc(int fd, int folder_fd, const std::string& name) {
  const std::string proc_link = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, proc_link.c_str(), folder_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

}  // namespace

int link_unnamed_file(int fd, int folder_fd, const std::string& name) {
  if (descriptor_links_refused.load(std::memory_order_relaxed)) {
    const int error = link_through_proc(fd, folder_fd, name);
    if (error == ENOENT && ::linkat(fd, "", folder_fd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return error;
  }
  if (::linkat(fd, "", folder_fd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT) return errno;
  const int error = link_through_proc(fd, folder_fd, name);
  if (error == 0) descriptor_links_refused.store(true, std::memory_order_relaxed);
  return error;
}


bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

struct PendingFile::State {
  // A name in the folder that this writer made, removed again unless it was
  // renamed into place. It is removed only while it still names the very file
  // this writer made, so a failure never takes another file with it.
  class TemporaryName {
   public:
    TemporaryName(int folder_fd, std::string name, const struct stat& made)
        : folder_fd_(folder_fd), name_(std::move(name)), device_(made.st_dev), inode_(made.st_ino) {}
    ~TemporaryName() {
      if (committed_) return;
      struct stat now {};
      if (::fstatat(folder_fd_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
          now.st_dev == device_ && now.st_ino == inode_)
        ::unlinkat(folder_fd_, name_.c_str(), 0);
    }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;

    const std::string& name() const { return name_; }
    void commit() { committed_ = true; }

   private:
    int folder_fd_;
    std::string name_;
    dev_t device_;
    ino_t inode_;
    bool committed_ = false;
  };

  std::string path;  // the target, as errors name it
  std::string name;  // the target's name in its folder
  fs::path folder;
  FileHandle own_folder;  // invalid when the caller holds the folder open
  int folder_fd = -1;
  FileHandle file;
  // The name the file has until it is published: a named temporary from the
  // start where there are no unnamed files, else the one an unnamed file
  // gets just before it is renamed over a taken name. Destroyed before the
  // folder handle it is removed through.
  std::unique_ptr<TemporaryName> temporary;

  Result<void> open_file(mode_t mode) {
    file = open_unnamed_file(folder_fd, mode);
    if (!file.valid()) {
      if (!unnamed_files_unsupported(errno)) return fail_errno(errno, path);
      const std::string temporary_name = next_temporary_name(name);
      file = FileHandle(::openat(folder_fd, temporary_name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!file.valid()) return fail_errno(errno, path);
      TX_TRY(name_temporary(temporary_name));
    }
    // An exclusive lock tells later writers this temporary is alive.
    ::flock(file.get(), LOCK_EX | LOCK_NB);
    return {};
  }

  Result<void> name_temporary(const std::string& temporary_name) {
    struct stat made {};
    if (::fstat(file.get(), &made) != 0) return fail_errno(errno, path);
    temporary = std::make_unique<TemporaryName>(folder_fd, temporary_name, made);
    return {};
  }

  Result<void> flush_folder(FolderFlush flush) const {
    // The new entry is durable only once the folder is on disk.
    if (flush == FolderFlush::Now && ::fsync(folder_fd) != 0) return last_error(folder);
    return {};
  }
};

PendingFile::PendingFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingFile::PendingFile(PendingFile&&) noexcept = default;
PendingFile& PendingFile::operator=(PendingFile&&) noexcept = default;
PendingFile::~PendingFile() = default;

Result<PendingFile> PendingFile::create(const fs::path& target, mode_t mode) {
  WriteTarget opened = TX_TRY(open_write_target(target));
  auto state = std::make_unique<State>();
  state->path = target.string();
  state->name = std::move(opened.name);
  state->folder = std::move(opened.folder);
  state->own_folder = std::move(opened.folder_handle);
  state->folder_fd = state->own_folder.get();
  TX_TRY(state->open_file(mode));
  return PendingFile(std::move(state));
}

Result<PendingFile> PendingFile::create_in(int folder_fd, std::string name, mode_t mode, std::string error_path) {
  auto state = std::make_unique<State>();
  state->path = std::move(error_path);
  state->name = std::move(name);
  state->folder_fd = folder_fd;
  TX_TRY(state->open_file(mode));
  return PendingFile(std::move(state));
}

int PendingFile::fd() const { return state_->file.get(); }

Result<void> PendingFile::write(std::string_view bytes) { return write_all(state_->file.get(), bytes); }

Result<void> PendingFile::set_mode(mode_t mode) {
  if (::fchmod(state_->file.get(), mode) != 0) return fail_errno(errno, state_->path);
  return {};
}

Result<void> PendingFile::flush() {
  if (::fsync(state_->file.get()) != 0) return fail_errno(errno, state_->path);
  return {};
}

Result<void> PendingFile::publish(FolderFlush flush) {
  State& s = *state_;
  if (!s.temporary) {
    // A target that does not exist yet appears whole in one step.
    const int direct = link_unnamed_file(s.file.get(), s.folder_fd, s.name);
    if (direct == 0) return s.flush_folder(flush);
    if (direct != EEXIST) return fail_errno(direct, s.path);
    const std::string temporary_name = next_temporary_name(s.name);
    if (const int error = link_unnamed_file(s.file.get(), s.folder_fd, temporary_name); error != 0)
      return fail_errno(error, s.path);
    TX_TRY(s.name_temporary(temporary_name));
  }
  if (auto hook = before_rename_hook.load(std::memory_order_relaxed)) hook();
  // The lock goes with the descriptor, so the rename happens while it is held.
  if (::renameat(s.folder_fd, s.temporary->name().c_str(), s.folder_fd, s.name.c_str()) != 0)
    return fail_errno(errno, s.path);
  s.temporary->commit();
  return s.flush_folder(flush);
}

Result<void> PendingFile::publish_new(FolderFlush flush) {
  State& s = *state_;
  if (!s.temporary) {
    // Naming fails (EEXIST) for the second of two writers racing for one name.
    if (const int error = link_unnamed_file(s.file.get(), s.folder_fd, s.name); error != 0)
      return fail_errno(error, s.path);
  } else {
    if (::renameat2(s.folder_fd, s.temporary->name().c_str(), s.folder_fd, s.name.c_str(), RENAME_NOREPLACE) != 0)
      return fail_errno(errno, s.path);
    s.temporary->commit();
  }
  return s.flush_folder(flush);
}

Result<void> write_file_durably(const fs::path& path, std::string_view bytes, mode_t mode) {
  PendingFile file = TX_TRY(PendingFile::create(path, mode));
  remove_stale_temporaries_in(file.state_->folder_fd, file.state_->name);
  TX_TRY(file.set_mode(mode));
  TX_TRY(file.write(bytes));
  TX_TRY(file.flush());
  return file.publish();
}

Result<void> write_new_file_durably(const fs::path& path, std::string_view bytes, mode_t mode) {
  PendingFile file = TX_TRY(PendingFile::create(path, mode));
  // A taken name fails before anything is written.
  struct stat existing {};
  if (::fstatat(file.state_->folder_fd, file.state_->name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
    return fail_errno(EEXIST, path.string());
  TX_TRY(file.set_mode(mode));
  TX_TRY(file.write(bytes));
  TX_TRY(file.flush());
  return file.publish_new();
}

void remove_stale_temporaries(const fs::path& path) {
  if (holds_nul(path.native())) return;
  FileHandle folder = open_folder(folder_of(path));
  if (folder.valid()) remove_stale_temporaries_in(folder.get(), path.filename().string());
}

Result<void> sync_folder(const fs::path& folder) {
  FileHandle dir = open_folder(folder.empty() ? fs::path(".") : folder);
  if (!dir.valid()) return last_error(folder);
  if (::fsync(dir.get()) != 0) return last_error(folder);
  return dir.close();
}

Result<void> replace_file(const fs::path& source, const fs::path& destination) {
  if (holds_nul(source.native()) || holds_nul(destination.native()))
    return fail_errno(EINVAL, destination.string());
  if (::rename(source.c_str(), destination.c_str()) != 0) return last_error(destination);
  const fs::path destination_folder = folder_of(destination);
  TX_TRY(sync_folder(destination_folder));
  // A move between folders also changed the source's folder.
  if (const fs::path source_folder = folder_of(source); source_folder != destination_folder)
    TX_TRY(sync_folder(source_folder));
  return {};
}

Result<void> create_directories(const fs::path& path, mode_t mode) {
  if (holds_nul(path.native())) return fail_errno(EINVAL, path.string());
  fs::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    const int error = errno;
    // An existing folder (the root included) is fine whatever mkdir said about it.
    struct stat info {};
    if (::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return fail_errno(error == EEXIST ? ENOTDIR : error, prefix.string());
  }
  return {};
}

namespace testing {
void set_before_rename_hook(void (*hook)()) { before_rename_hook.store(hook); }
void force_named_temporaries(bool on) { named_temporaries_forced.store(on); }
}  // namespace testing

Result<void> move_file_write_through(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    const int code = errno;
    // File systems without the flag: a hard link cannot replace either.
    if (code != EINVAL && code != ENOSYS) return fail_errno(code, to.string());
    if (::link(from.c_str(), to.c_str()) != 0) return fail_errno(errno, to.string());
    if (::unlink(from.c_str()) != 0) return fail_errno(errno, from.string());
  }
  TX_TRY(sync_folder(to.parent_path()));
  if (from.parent_path() != to.parent_path()) TX_TRY(sync_folder(from.parent_path()));
  return {};
}

}  // namespace tx::platform
