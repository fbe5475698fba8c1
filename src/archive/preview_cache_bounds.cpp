#include "archive/preview_cache_bounds.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "archive/preview_cache.h"
#include "archive/preview_cache_hold.h"
#include "platform/private_temp.h"

namespace tx::archive {

namespace stdfs = std::filesystem;

namespace {

std::mutex limits_mutex;
PreviewCacheLimits limits_now;

// One entry of the folder: a cache file with its stamp, or a file that
// exists only while a read runs (a part being written, a nested copy).
struct CacheItem {
  std::string name;   // the file; empty for a stamp whose file is gone
  std::string stamp;  // its stamp, when there is one
  std::uint64_t bytes = 0;
  std::int64_t used = 0;  // the file's modification time in ns, touched by readers
  bool transient = false;
};

std::int64_t nanoseconds_of(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

bool is_transient(std::string_view name) {
  return name.starts_with(kCachePartPrefix) || name.starts_with(kNestedCopyPrefix);
}

// A cache file's name has one dot ("{hash}.{extension}"), its stamp's two.
bool is_stamp(std::string_view name) {
  return !is_transient(name) && name.ends_with(kCacheStampSuffix) &&
         name.substr(0, name.size() - kCacheStampSuffix.size()).find('.') != std::string_view::npos;
}

// The folder's items grouped by entry. Names that are not files are left
// alone and count nothing.
std::vector<CacheItem> list_items(int folder_fd) {
  std::map<std::string, CacheItem, std::less<>> by_name;
  const int listing_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return {};
  DIR* folder = ::fdopendir(listing_fd);
  if (folder == nullptr) {
    ::close(listing_fd);
    return {};
  }
  while (const dirent* item = ::readdir(folder)) {
    const std::string_view name(item->d_name);
    struct stat info {};
    if (name == "." || name == ".." || ::fstatat(folder_fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode))
      continue;
    const bool stamp = is_stamp(name);
    const std::string key(stamp ? name.substr(0, name.size() - kCacheStampSuffix.size()) : name);
    CacheItem& entry = by_name[key];
    entry.bytes += static_cast<std::uint64_t>(info.st_size);
    if (stamp) {
      entry.stamp = std::string(name);
      if (entry.name.empty()) entry.used = nanoseconds_of(info.st_mtim);
    } else {
      entry.name = key;
      entry.used = nanoseconds_of(info.st_mtim);
      entry.transient = is_transient(name);
    }
  }
  ::closedir(folder);
  std::vector<CacheItem> items;
  items.reserve(by_name.size());
  for (auto& [key, entry] : by_name) items.push_back(std::move(entry));
  return items;
}

bool remove_item(int folder_fd, const CacheItem& item) {
  if (item.name.empty()) return ::unlinkat(folder_fd, item.stamp.c_str(), 0) == 0 || errno == ENOENT;
  return remove_unheld(folder_fd, item.name, item.stamp);
}

// Drops what the bounds no longer allow and then the entries used least
// recently until `incoming` more bytes fit; the bytes that stay.
std::uint64_t make_room(int folder_fd, const PreviewCacheLimits& limits, std::uint64_t incoming) {
  std::vector<CacheItem> kept;
  std::uint64_t total = 0;
  const std::int64_t too_old =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch() -
                                                           limits.most_age)
          .count();
  for (CacheItem& item : list_items(folder_fd)) {
    // Parts and copies are made held and stay held while their process
    // lives: an unheld one was left by a process that ended.
    if ((item.transient || item.used < too_old) && remove_item(folder_fd, item)) continue;
    total += item.bytes;
    if (!item.transient) kept.push_back(std::move(item));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const CacheItem& a, const CacheItem& b) { return a.used < b.used; });
  for (const CacheItem& item : kept) {
    if (total <= limits.most_bytes && limits.most_bytes - total >= incoming) break;
    if (remove_item(folder_fd, item)) total -= item.bytes;
  }
  return total;
}

// The folder open and locked against other writers of the cache, in this
// process and in others, for as long as it lives.
Result<platform::FileHandle> lock_folder(const stdfs::path& folder) {
  platform::FileHandle fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail_errno(errno, folder.string());
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return fail_errno(errno, folder.string());
  return fd;
}

std::unexpected<Error> too_large(std::string_view entry) {
  return fail_text(ErrorKind::TooLarge, fmt::format("Archive entry is too large to unpack safely: {}", entry));
}

Result<platform::FileHandle> make_held_file(const CacheFileRequest& request) {
  platform::FileHandle file(
      ::open(request.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid() || !hold_new_file(file.get()) ||
      ::ftruncate(file.get(), static_cast<off_t>(request.bytes)) != 0) {
    const int code = errno;
    if (file.valid()) ::unlink(request.path.c_str());
    return fail_errno(code, request.path.string());
  }
  return file;
}

}  // namespace

PreviewCacheLimits preview_cache_limits() {
  std::lock_guard lock(limits_mutex);
  return limits_now;
}

void set_preview_cache_limits(const PreviewCacheLimits& limits) {
  std::lock_guard lock(limits_mutex);
  limits_now = limits;
}

bool fits_preview_cache(std::uint64_t bytes) { return bytes <= preview_cache_limits().most_bytes; }

Result<std::vector<platform::FileHandle>> reserve_cache_files(const stdfs::path& folder,
                                                              std::span<const CacheFileRequest> files,
                                                              std::string_view entry) {
  const PreviewCacheLimits limits = preview_cache_limits();
  // Counted so that no sum can wrap: each part must fit what is left.
  std::uint64_t wanted = 0;
  for (const CacheFileRequest& file : files) {
    if (file.bytes > limits.most_bytes - wanted) return too_large(entry);
    wanted += file.bytes;
  }
  const platform::FileHandle folder_lock = TX_TRY(lock_folder(folder));
  const std::uint64_t kept = make_room(folder_lock.get(), limits, wanted);
  if (kept > limits.most_bytes || limits.most_bytes - kept < wanted) return too_large(entry);
  std::vector<platform::FileHandle> made;
  for (const CacheFileRequest& file : files) {
    auto held = make_held_file(file);
    if (!held) {
      for (std::size_t i = 0; i < made.size(); ++i) ::unlink(files[i].path.c_str());
      return fail(std::move(held.error()));
    }
    made.push_back(std::move(*held));
  }
  return made;
}

void sweep_preview_cache() {
  // A run that never read a large member made no folder: nothing to sweep.
  const auto temp = platform::existing_private_temp_folder();
  if (!temp) return;
  const auto folder_lock = lock_folder(*temp / kPreviewCacheFolder);
  if (folder_lock) make_room(folder_lock->get(), preview_cache_limits(), 0);
}

}  // namespace tx::archive
