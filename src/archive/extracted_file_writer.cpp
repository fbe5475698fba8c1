#include "archive/extracted_file_writer.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "archive/archive_mutation_lock.h"

namespace tx::archive {

namespace stdfs = std::filesystem;
using platform::FileHandle;

namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// Files taken out of an archive are staged as its extraction stages them.
constexpr std::string_view kExtractedFileStagedKind = "unpack";

Error unsafe_path(const stdfs::path& relative) {
  return Error::with_text(ErrorKind::Invalid, fmt::format("Unsafe archive entry path: {}", relative.string()));
}

long openat2_beneath(int dir, const char* relative, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  // The kernel answers EAGAIN when a rename elsewhere raced the lookup.
  for (int attempt = 0; attempt < 8; ++attempt) {
    fd = ::syscall(SYS_openat2, dir, relative, &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) break;
  }
  return fd;
}

bool kernel_resolves_beneath(int dir) {
  const long fd = openat2_beneath(dir, ".", kFolderFlags);
  if (fd >= 0) ::close(static_cast<int>(fd));
  return fd >= 0 || errno != ENOSYS;
}

// The path's folder without a trailing separator, so that comparisons see
// the same components.
stdfs::path plain_folder(const stdfs::path& path) {
  stdfs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

Result<DestinationFolder> DestinationFolder::open(stdfs::path root) {
  return open(std::move(root), BeneathResolution::Kernel);
}

Result<DestinationFolder> DestinationFolder::open(stdfs::path root, BeneathResolution resolution) {
  root = plain_folder(root);
  std::error_code made;
  stdfs::create_directories(root, made);
  if (made) return fail(Error::from_errno(made.value(), root.string()));
  FileHandle handle(::open(root.c_str(), kFolderFlags));
  if (!handle.valid()) return fail(Error::from_errno(errno, root.string()));
  if (resolution == BeneathResolution::Kernel && !kernel_resolves_beneath(handle.get()))
    resolution = BeneathResolution::ComponentWalk;
  return DestinationFolder(std::move(root), std::move(handle), resolution);
}

Result<stdfs::path> DestinationFolder::below_root(const stdfs::path& path) const {
  const stdfs::path relative = plain_folder(path).lexically_relative(root_);
  if (relative.empty() || *relative.begin() == "..") return fail(unsafe_path(path));
  return relative;
}

Result<FileHandle> DestinationFolder::open_folder_below(const stdfs::path& relative) const {
  if (last_folder_.valid() && relative == last_relative_) {
    FileHandle same(::fcntl(last_folder_.get(), F_DUPFD_CLOEXEC, 0));
    if (!same.valid()) return fail(Error::from_errno(errno, (root_ / relative).string()));
    return same;
  }
  auto folder = TX_TRY(walk_to_folder_below(relative));
  remember_folder(relative, folder);
  return folder;
}

Result<int> DestinationFolder::held_parent(const stdfs::path& target) const {
  const stdfs::path relative = TX_TRY(below_root(target));
  if (relative == ".") return fail(unsafe_path(target));
  const stdfs::path parent = relative.parent_path();
  if (!last_folder_.valid() || parent != last_relative_) {
    last_folder_ = TX_TRY(walk_to_folder_below(parent));
    last_relative_ = parent;
  }
  return last_folder_.get();
}

void DestinationFolder::remember_folder(const stdfs::path& relative, const FileHandle& folder) const {
  FileHandle kept(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
  if (!kept.valid()) return;
  last_folder_ = std::move(kept);
  last_relative_ = relative;
}

Result<FileHandle> DestinationFolder::walk_to_folder_below(const stdfs::path& relative) const {
  if (relative.empty() || relative == ".") {
    FileHandle same(::openat(handle_.get(), ".", kFolderFlags));
    if (!same.valid()) return fail(Error::from_errno(errno, root_.string()));
    return same;
  }
  if (resolution_ == BeneathResolution::Kernel) {
    FileHandle folder(static_cast<int>(openat2_beneath(handle_.get(), relative.c_str(), kFolderFlags)));
    if (folder.valid()) return folder;
    if (errno == EXDEV) return fail(unsafe_path(relative));
    return fail(Error::from_errno(errno, (root_ / relative).string()));
  }
  FileHandle current(::openat(handle_.get(), ".", kFolderFlags));
  if (!current.valid()) return fail(Error::from_errno(errno, root_.string()));
  for (const stdfs::path& component : relative) {
    struct stat own {};
    if (::fstatat(current.get(), component.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(Error::from_errno(errno, (root_ / relative).string()));
    if (S_ISLNK(own.st_mode)) return fail(unsafe_path(relative));
    FileHandle next(::openat(current.get(), component.c_str(), kFolderFlags | O_NOFOLLOW));
    if (!next.valid()) return fail(Error::from_errno(errno, (root_ / relative).string()));
    current = std::move(next);
  }
  return current;
}

Result<void> DestinationFolder::make_folders(const stdfs::path& folder) const {
  const stdfs::path relative = TX_TRY(below_root(folder));
  // The folder reached last is there already.
  if (last_folder_.valid() && relative == last_relative_) return {};
  FileHandle parent = TX_TRY(walk_to_folder_below({}));
  stdfs::path reached;
  for (const stdfs::path& component : relative) {
    if (component == ".") continue;
    if (::mkdirat(parent.get(), component.c_str(), 0777) != 0 && errno != EEXIST)
      return fail(Error::from_errno(errno, (root_ / reached / component).string()));
    reached /= component;
    parent = TX_TRY(walk_to_folder_below(reached));
  }
  remember_folder(relative, parent);
  return {};
}

Result<FileHandle> DestinationFolder::open_parent(const stdfs::path& target) const {
  const stdfs::path relative = TX_TRY(below_root(target));
  if (relative == ".") return fail(unsafe_path(target));
  return open_folder_below(relative.parent_path());
}

Result<void> DestinationFolder::rename_into_place(const stdfs::path& staged, const stdfs::path& target) const {
  if (plain_folder(staged.parent_path()) != plain_folder(target.parent_path()))
    return fail_text(ErrorKind::Invalid, fmt::format("Staged file must be beside its target: {}", staged.string()));
  // A way of its own, not the held folder: this may run beside the writing.
  const stdfs::path relative = TX_TRY(below_root(target));
  if (relative == ".") return fail(unsafe_path(target));
  const FileHandle parent = TX_TRY(walk_to_folder_below(relative.parent_path()));
  if (::renameat2(parent.get(), staged.filename().c_str(), parent.get(), target.filename().c_str(),
                  RENAME_NOREPLACE) != 0)
    return fail(Error::from_errno(errno, target.string()));
  return {};
}

Result<void> DestinationFolder::sync_file_system() const {
  // syncfs needs a descriptor that is open for reading, not a bare path one.
  const FileHandle readable(::openat(handle_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.valid() || ::syncfs(readable.get()) != 0) return fail(Error::from_errno(errno, root_.string()));
  return {};
}

Result<bool> DestinationFolder::exists(const stdfs::path& target) const {
  auto parent = held_parent(target);
  if (!parent) {
    const int code = parent.error().os_code();
    if (code == ENOENT || code == ENOTDIR) return false;
    return fail(parent.error());
  }
  struct stat own {};
  if (::fstatat(*parent, target.filename().c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(Error::from_errno(errno, target.string()));
}

void DestinationFolder::remove_stale_staged_files_once(const stdfs::path& target, int parent_fd) const {
  if (swept_folders_.insert(plain_folder(target.parent_path()).string()).second)
    remove_stale_staged_files_of_kind_in(parent_fd, kExtractedFileStagedKind);
}

Result<StagedExtractedFile> StagedExtractedFile::create(const DestinationFolder& folder, const stdfs::path& target,
                                                        const stdfs::path& staged) {
  if (plain_folder(staged.parent_path()) != plain_folder(target.parent_path()) || !staged.has_filename())
    return fail_text(ErrorKind::Invalid, fmt::format("Staged file must be beside its target: {}", staged.string()));
  FileHandle parent = TX_TRY(folder.open_parent(target));
  folder.remove_stale_staged_files_once(target, parent.get());
  // Non-blocking, so that a FIFO planted under the name cannot hold the job;
  // the flag changes nothing for a regular file.
  FileHandle file(::openat(parent.get(), staged.filename().c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!file.valid()) return fail(Error::from_errno(errno, staged.string()));
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return fail(Error::from_errno(errno, staged.string()));
  if (!S_ISREG(opened.st_mode))
    return fail_text(ErrorKind::Invalid, fmt::format("Staged file is not a regular file: {}", staged.string()));
  StagedFileHold hold = TX_TRY(StagedFileHold::take(parent.get(), staged.filename().string(), file.get()));
  return StagedExtractedFile(std::move(file), staged, std::move(hold));
}

Result<void> StagedExtractedFile::write(std::span<const std::uint8_t> bytes) {
  return platform::write_all(file_.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<void> StagedExtractedFile::close() {
  auto closed = file_.close();
  if (!closed) return fail(std::move(closed.error()).with_path(staged_.string()));
  return {};
}

void StagedExtractedFile::discard() {
  file_.reset();
  hold_.remove_unpublished();
}

}  // namespace tx::archive
