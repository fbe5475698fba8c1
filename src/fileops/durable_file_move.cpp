#include "fileops/durable_file_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <vector>

#include "fileops/in_use_probe.h"
#include "fileops/path_parts.h"
#include "fileops/source_snapshot.h"
#include "platform/durable_write.h"
#include "platform/file_handle.h"

namespace tx::fileops {
namespace {

using platform::FileHandle;

std::atomic<void (*)()> before_sources_removed_hook{nullptr};

Error changed(const std::string& source) {
  return Error::with_text(ErrorKind::Invalid, source_changed_text(source)).with_path(source);
}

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

// The source as it is now against what was copied: the same object, size
// and modification time.
Result<void> check_source_still(const HeldSource& source, const struct stat& copied) {
  const struct stat now = TX_TRY(read_source_again(source));
  if (!same_size_and_time(now, copied)) return fail(changed(source.path));
  return {};
}

}  // namespace

// A destination folder the batch writes into, open once for all its files.
struct FileMoveBatch::Folder {
  std::string path;
  FileHandle handle;
  dev_t device = 0;
  bool renamed_into = false;
};

struct FileMoveBatch::Staged {
  HeldSource source;
  std::string destination;
  std::string name;  // in its folder
  DestinationRule rule = DestinationRule::KeepExisting;
  struct stat before {};  // the source when it was opened (source.info: when it was read)
  Folder* folder = nullptr;
  // Unnamed until it is named, or under a temporary name where the file
  // system has no unnamed files.
  std::optional<platform::PendingFile> file;
  std::optional<Result<void>> result;        // set once the file is settled
};

FileMoveBatch::FileMoveBatch() = default;
FileMoveBatch::~FileMoveBatch() {
  // Staged files go before the folders their temporaries are named in.
  files_.clear();
}

std::size_t FileMoveBatch::size() const { return files_.size(); }
std::uint64_t FileMoveBatch::bytes() const { return bytes_; }

bool FileMoveBatch::has_room_for(std::uint64_t bytes) const {
  return files_.empty() || (files_.size() < kMostBatchedFiles && bytes_ + bytes <= kMostBatchedBytes);
}

Result<void> FileMoveBatch::stage(const std::string& source, const std::string& destination,
                                  DestinationRule rule, const MoveGate& gate) {
  return stage(TX_TRY(hold_selected_source(source)), destination, rule, gate);
}

Result<void> FileMoveBatch::stage(const HeldSource& held, const std::string& destination,
                                  DestinationRule rule, const MoveGate& gate) {
  const std::string& source = held.path;
  // The file the walk read, never what took its name since.
  const FileHandle from = TX_TRY(open_source_file(held));
  auto staged = std::make_unique<Staged>();
  staged->source = held;
  staged->destination = destination;
  staged->rule = rule;
  if (::fstat(from.get(), &staged->before) != 0) return fail_errno(errno, source);
  const struct stat& before = staged->before;
  if (!S_ISREG(before.st_mode)) return fail(changed(source));
  if (is_opened_file_held_by_another_process(from.get(), before)) {
    return fail(Error::of_kind(ErrorKind::InUse).with_path(source));
  }
  if (rule == DestinationRule::ReplaceExisting && is_held_by_another_process(destination)) {
    return fail(Error::of_kind(ErrorKind::InUse).with_path(destination));
  }

  FolderAndName where = split_folder_and_name(destination);
  staged->name = std::move(where.name);
  if (folders_.empty() || folders_.back()->path != where.folder) {
    auto folder = std::make_unique<Folder>();
    folder->handle = FileHandle(::open(where.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder->handle.valid()) return fail_errno(errno, destination);
    struct stat info {};
    if (::fstat(folder->handle.get(), &info) != 0) return fail_errno(errno, destination);
    folder->path = std::move(where.folder);
    folder->device = info.st_dev;
    folders_.push_back(std::move(folder));
  }
  staged->folder = folders_.back().get();
  const int folder_fd = staged->folder->handle.get();
  // Unnamed until its content is whole and flushed, so a kill while it is
  // written leaves nothing.
  staged->file = TX_TRY(platform::PendingFile::create_in(folder_fd, staged->name, 0600, destination));
  const int to = staged->file->fd();
  TX_TRY(copy_content(from.get(), to, gate, source, destination));
  TX_TRY(staged->file->set_mode(before.st_mode & 07777));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (::futimens(to, times) != 0) return fail_errno(errno, destination);
  struct stat after {};
  if (::fstat(from.get(), &after) != 0) return fail_errno(errno, source);
  if (!same_size_and_time(after, before)) {
    return fail(changed(source));
  }
  // The write-back starts now, while the next files are written, so the
  // batch's flush finds little left to do.
  ::sync_file_range(to, 0, 0, SYNC_FILE_RANGE_WRITE);
  bytes_ += static_cast<std::uint64_t>(before.st_size);
  files_.push_back(std::move(staged));
  return {};
}

namespace {

using Staged = FileMoveBatch::Staged;

// Gives a flushed file its final name: only while the name is free (a
// taken name fails with EEXIST), or over what the destination holds. The
// folders are flushed once for the batch.
Result<void> name_staged(Staged& file) {
  if (file.rule == DestinationRule::KeepExisting) return file.file->publish_new(platform::FolderFlush::Deferred);
  return file.file->publish(platform::FolderFlush::Deferred);
}

// One file flushes itself; more flush their whole file system at once, one
// call per destination file system of the batch.
void flush_staged(std::vector<std::unique_ptr<Staged>>& files) {
  if (files.size() == 1) {
    Staged& file = *files.front();
    if (auto flushed = file.file->flush(); !flushed) file.result = std::move(flushed);
    return;
  }
  std::vector<dev_t> flushed;
  for (auto& file : files) {
    const dev_t device = file->folder->device;
    if (std::find(flushed.begin(), flushed.end(), device) != flushed.end()) continue;
    flushed.push_back(device);
    if (::syncfs(file->file->fd()) == 0) continue;
    const int error = errno;
    for (auto& other : files) {
      if (other->folder->device == device) other->result = fail_errno(error, other->destination);
    }
  }
}

}  // namespace

std::vector<Result<void>> FileMoveBatch::finish() {
  flush_staged(files_);
  for (auto& file : files_) {
    if (file->result) continue;
    // Whatever wrote to the source since it was copied would be lost with it.
    if (auto still = check_source_still(file->source, file->before); !still) {
      file->result = std::move(still);
      continue;
    }
    if (auto named = name_staged(*file); !named) {
      file->result = std::move(named);
      continue;
    }
    file->folder->renamed_into = true;
  }
  // The new names must be on disk before the only other copies go.
  for (auto& folder : folders_) {
    if (!folder->renamed_into || ::fsync(folder->handle.get()) == 0) continue;
    const int error = errno;
    for (auto& file : files_) {
      if (file->folder == folder.get() && !file->result) file->result = fail_errno(error, file->destination);
    }
  }
  if (auto hook = before_sources_removed_hook.load(std::memory_order_relaxed)) hook();
  std::vector<Result<void>> results;
  results.reserve(files_.size());
  for (auto& file : files_) {
    // Through the folder it was read from: a folder of the source's path
    // exchanged meanwhile is not followed to another file of that name.
    if (!file->result) {
      if (auto removed = remove_source(file->source); !removed) file->result = std::move(removed);
    }
    results.push_back(file->result ? std::move(*file->result) : Result<void>());
  }
  files_.clear();
  folders_.clear();
  bytes_ = 0;
  return results;
}

Result<void> move_file_across_devices(const HeldSource& source, const std::string& destination,
                                      DestinationRule rule, const MoveGate& gate) {
  FileMoveBatch batch;
  TX_TRY(batch.stage(source, destination, rule, gate));
  return std::move(batch.finish().front());
}

namespace testing {
void set_before_sources_removed_hook(void (*hook)()) { before_sources_removed_hook.store(hook); }
}  // namespace testing

}  // namespace tx::fileops
