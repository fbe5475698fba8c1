#include "fileops/durable_file_move.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "fileops/in_use_probe.h"
#include "fileops/path_parts.h"
#include "fileops/source_snapshot.h"
#include "platform/durable_write.h"
#include "platform/file_handle.h"

namespace tx::fileops {
namespace {

using platform::FileHandle;

std::atomic<std::uint64_t> move_temporary_counter{0};

std::string next_move_temporary() {
  return fmt::format(".tx-move-{}-{}.tmp", ::getpid(), move_temporary_counter.fetch_add(1) + 1);
}

Error changed(const std::string& source) {
  return Error::with_text(ErrorKind::Invalid, source_changed_text(source)).with_path(source);
}

// Removed on every way out unless it was renamed into place.
class MoveTemporary {
 public:
  MoveTemporary(int folder_fd, std::string name) : folder_fd_(folder_fd), name_(std::move(name)) {}
  ~MoveTemporary() {
    if (!name_.empty()) ::unlinkat(folder_fd_, name_.c_str(), 0);
  }
  MoveTemporary(const MoveTemporary&) = delete;
  MoveTemporary& operator=(const MoveTemporary&) = delete;
  const std::string& name() const { return name_; }
  void release() { name_.clear(); }

 private:
  int folder_fd_;
  std::string name_;
};

bool ranges_unavailable(int code) {
  return code == EXDEV || code == ENOSYS || code == EOPNOTSUPP || code == EINVAL || code == EBADF;
}

// copy_file_range in chunks of 1 MiB, read and write where the kernel
// cannot copy between these file systems.
Result<void> copy_content(int from, int to, const MoveGate& gate, const std::string& source,
                          const std::string& destination) {
  std::uint64_t copied = 0;
  bool by_ranges = true;
  std::vector<char> buffer;
  for (;;) {
    if (gate(copied)) return fail(Error::of_kind(ErrorKind::Cancelled));
    ssize_t moved = 0;
    if (by_ranges) {
      moved = ::copy_file_range(from, nullptr, to, nullptr, kMoveChunkBytes, 0);
      if (moved < 0 && copied == 0 && ranges_unavailable(errno)) {
        by_ranges = false;
        buffer.resize(kMoveChunkBytes);
        continue;
      }
    } else {
      moved = ::read(from, buffer.data(), buffer.size());
      if (moved > 0) {
        if (auto written = platform::write_all(to, {buffer.data(), static_cast<std::size_t>(moved)});
            !written) {
          return fail(std::move(written.error()).with_path(destination));
        }
      }
    }
    if (moved == 0) return {};
    if (moved < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno, by_ranges ? destination : source);
    }
    copied += static_cast<std::uint64_t>(moved);
  }
}

Result<FileHandle> open_named_temporary(int folder_fd, std::unique_ptr<MoveTemporary>& temporary,
                                       const std::string& destination) {
  for (;;) {
    std::string name = next_move_temporary();
    FileHandle file(::openat(folder_fd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    if (file.valid()) {
      temporary = std::make_unique<MoveTemporary>(folder_fd, std::move(name));
      return file;
    }
    if (errno != EEXIST) return fail_errno(errno, destination);
  }
}

// The finished unnamed file gets its hidden name, to be renamed into place.
Result<void> link_hidden(int fd, int folder_fd, std::unique_ptr<MoveTemporary>& temporary,
                         const std::string& destination) {
  for (;;) {
    std::string name = next_move_temporary();
    const int error = platform::link_unnamed_file(fd, folder_fd, name);
    if (error == 0) {
      temporary = std::make_unique<MoveTemporary>(folder_fd, std::move(name));
      return {};
    }
    if (error != EEXIST) return fail_errno(error, destination);
  }
}

}  // namespace

Result<void> move_file_across_devices(const std::string& source, const std::string& destination,
                                      DestinationRule rule, const MoveGate& gate) {
  // O_NONBLOCK: a FIFO swapped in for the file is never waited on; fstat
  // refuses it before a byte is read.
  const FileHandle from(
      ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!from.valid()) return fail_errno(errno, source);
  struct stat before {};
  if (::fstat(from.get(), &before) != 0) return fail_errno(errno, source);
  if (!S_ISREG(before.st_mode)) return fail(changed(source));
  if (is_opened_file_held_by_another_process(from.get(), before)) {
    return fail(Error::of_kind(ErrorKind::InUse).with_path(source));
  }
  if (rule == DestinationRule::ReplaceExisting && is_held_by_another_process(destination)) {
    return fail(Error::of_kind(ErrorKind::InUse).with_path(destination));
  }

  const FolderAndName where = split_folder_and_name(destination);
  const FileHandle folder(::open(where.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return fail_errno(errno, destination);
  // Unnamed until its content is whole and flushed, so a kill while it is
  // written leaves nothing; a file system without unnamed files gets a
  // named temporary from the start.
  FileHandle to(::openat(folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  std::unique_ptr<MoveTemporary> temporary;
  if (!to.valid()) {
    if (!platform::unnamed_files_unsupported(errno)) return fail_errno(errno, destination);
    to = TX_TRY(open_named_temporary(folder.get(), temporary, destination));
  }

  TX_TRY(copy_content(from.get(), to.get(), gate, source, destination));
  if (::fchmod(to.get(), before.st_mode & 07777) != 0) return fail_errno(errno, destination);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (::futimens(to.get(), times) != 0) return fail_errno(errno, destination);
  struct stat after {};
  if (::fstat(from.get(), &after) != 0) return fail_errno(errno, source);
  if (after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    return fail(changed(source));
  }
  if (::fsync(to.get()) != 0) return fail_errno(errno, destination);
  if (!temporary) TX_TRY(link_hidden(to.get(), folder.get(), temporary, destination));

  const char* hidden = temporary->name().c_str();
  const int placed =
      rule == DestinationRule::ReplaceExisting
          ? ::renameat(folder.get(), hidden, folder.get(), where.name.c_str())
          : ::renameat2(folder.get(), hidden, folder.get(), where.name.c_str(), RENAME_NOREPLACE);
  if (placed != 0) return fail_errno(errno, destination);
  temporary->release();
  // The new name must be on disk before the only other copy goes.
  if (::fsync(folder.get()) != 0) return fail_errno(errno, destination);
  if (::unlink(source.c_str()) != 0) return fail_errno(errno, source);
  return {};
}

}  // namespace tx::fileops
