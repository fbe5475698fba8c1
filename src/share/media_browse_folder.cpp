#include "share/media_browse_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "share/share_response.h"

namespace tx::share {

namespace {

struct FolderKey {
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};
  std::string path;
  std::vector<std::string> restricted;

  bool operator==(const FolderKey& other) const {
    return device == other.device && inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec && path == other.path && restricted == other.restricted;
  }
};

struct KeptFolder {
  FolderKey key;
  std::shared_ptr<const BrowseFolder> folder;
  std::chrono::steady_clock::time_point made;
  std::size_t bytes = 0;
};

struct KeptFolders {
  std::mutex mutex;
  std::vector<KeptFolder> folders;
};

KeptFolders& kept_folders() {
  static KeptFolders kept;
  return kept;
}

std::size_t bytes_of(const BrowseFolder& folder) {
  std::size_t bytes = sizeof(BrowseFolder) + folder.entries.capacity() * sizeof(FolderName);
  for (const FolderName& entry : folder.entries)
    bytes += entry.raw.capacity() + entry.name.capacity() + entry.sort_key.capacity();
  return bytes;
}

bool settled(const timespec& time, std::chrono::system_clock::duration settling) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
  return at + settling <= std::chrono::system_clock::now();
}

std::shared_ptr<const BrowseFolder> find_kept(const FolderKey& key, const BrowseFolderKeeping& keeping) {
  KeptFolders& kept = kept_folders();
  const std::scoped_lock lock(kept.mutex);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(kept.folders, [&](const KeptFolder& folder) { return now - folder.made > keeping.lifetime; });
  const auto found =
      std::find_if(kept.folders.begin(), kept.folders.end(), [&](const KeptFolder& folder) { return folder.key == key; });
  return found == kept.folders.end() ? nullptr : found->folder;
}

void keep(FolderKey key, std::shared_ptr<const BrowseFolder> folder, const BrowseFolderKeeping& keeping) {
  const std::size_t bytes = bytes_of(*folder);
  if (bytes > keeping.most_bytes || keeping.most_folders == 0) return;
  KeptFolders& kept = kept_folders();
  const std::scoped_lock lock(kept.mutex);
  // An older state of the same folder is of no more use.
  std::erase_if(kept.folders, [&](const KeptFolder& other) {
    return other.key.device == key.device && other.key.inode == key.inode && other.key.path == key.path &&
           other.key.restricted == key.restricted;
  });
  const auto total = [&] {
    std::size_t sum = bytes;
    for (const KeptFolder& other : kept.folders) sum += other.bytes;
    return sum;
  };
  while (!kept.folders.empty() && (kept.folders.size() >= keeping.most_folders || total() > keeping.most_bytes))
    kept.folders.erase(std::min_element(kept.folders.begin(), kept.folders.end(),
                                        [](const KeptFolder& a, const KeptFolder& b) { return a.made < b.made; }));
  kept.folders.push_back(KeptFolder{std::move(key), std::move(folder), std::chrono::steady_clock::now(), bytes});
}

std::variant<std::shared_ptr<const BrowseFolder>, ShareStatus> list_now(const FolderToList& folder) {
  auto names = list_folder_names(folder);
  if (auto* status = std::get_if<ShareStatus>(&names)) return *status;
  auto made = std::make_shared<BrowseFolder>();
  for (FolderName& name : std::get<std::vector<FolderName>>(names))
    if (name.is_dir || is_media_file(name.name)) made->entries.push_back(std::move(name));
  made->entries.shrink_to_fit();
  return std::shared_ptr<const BrowseFolder>(std::move(made));
}

}  // namespace

std::variant<std::shared_ptr<const BrowseFolder>, ShareStatus> browse_folder_entries(const ShareContext& share,
                                                                                     const FolderToList& folder,
                                                                                     const BrowseFolderKeeping& keeping) {
  // Folders on network storage may change without their times telling.
  struct stat before {};
  if (!share.local_storage || ::fstat(folder.folder.get(), &before) != 0) return list_now(folder);
  FolderKey key{before.st_dev, before.st_ino, before.st_mtim, before.st_ctim, folder.folder_path, folder.restricted};
  if (auto found = find_kept(key, keeping)) return found;
  auto listed = list_now(folder);
  auto* made = std::get_if<std::shared_ptr<const BrowseFolder>>(&listed);
  struct stat after {};
  // Kept only when the folder did not move while it was read and its last
  // change is old enough that another one would move its times.
  if (made != nullptr && ::fstat(folder.folder.get(), &after) == 0 && FolderKey{after.st_dev, after.st_ino, after.st_mtim,
                                                                                  after.st_ctim, key.path,
                                                                                  key.restricted} == key &&
      settled(before.st_mtim, keeping.settling) && settled(before.st_ctim, keeping.settling))
    keep(std::move(key), *made, keeping);
  return listed;
}

void forget_browse_folders() {
  KeptFolders& kept = kept_folders();
  const std::scoped_lock lock(kept.mutex);
  kept.folders.clear();
}

}  // namespace tx::share
