#include "fs/branch_view.h"

#include <dirent.h>
#include <fcntl.h>

#include "fs/folder_walk.h"
#include "fs/listing_sort.h"
#include "platform/cloud_placeholder.h"
#include "platform/path_forms.h"

namespace tx::fs {
namespace {

std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Walks below `root` and appends what the view lists.
class BranchCollector {
 public:
  BranchCollector(const ItemFileSystem& fs, const std::string& root)
      : fs_(fs), walk_(fs, /*follow_links=*/false), cloud_(platform::active_placeholder_source()),
        root_prefix_(root.ends_with('/') ? root : root + '/') {}

  std::vector<DirectoryEntry> run(const std::string& root) {
    if (!walk_.start(root)) return {};
    prefix_starts_.assign(1, 0);
    while (walk_.depth() > 0 && entries_.size() < kBranchViewMostEntries) {
      const auto item = walk_.next();
      if (!item) {
        walk_.leave();
        prefix_.resize(prefix_starts_.back());
        prefix_starts_.pop_back();
        continue;
      }
      add(*item);
    }
    return std::move(entries_);
  }

 private:
  void add(const FolderWalk::Item& item) {
    if (item.type == DT_DIR) return enter(item);
    if (cloud_ != nullptr) {
      cloud_path_.assign(root_prefix_).append(prefix_).append(item.name_view);
    }
    auto facts = read_item_facts(fs_, walk_.folder_fd(), item.name, item.name_view, cloud_, cloud_path_);
    if (!facts) return;
    if (facts->is_dir && !facts->is_symlink) return enter(item);
    facts->size = facts->own_size;
    std::string name;
    append_lossy_utf8(name, prefix_);
    append_lossy_utf8(name, item.name_view);
    entries_.push_back(make_directory_entry(std::move(name), std::move(*facts)));
  }

  void enter(const FolderWalk::Item& item) {
    const std::size_t start = prefix_.size();
    prefix_.append(item.name_view).push_back('/');
    if (walk_.enter(item.name) == FolderWalk::Entry::Entered) {
      prefix_starts_.push_back(start);
    } else {
      prefix_.resize(start);
    }
  }

  const ItemFileSystem& fs_;
  FolderWalk walk_;
  const platform::PlaceholderSource* cloud_;
  std::string root_prefix_;
  std::string prefix_;  // the innermost folder's relative path with a final "/", as bytes
  std::vector<std::size_t> prefix_starts_;
  std::string cloud_path_;
  std::vector<DirectoryEntry> entries_;
};

}  // namespace

Result<std::vector<DirectoryEntry>> list_branch_view(std::string_view path, const ItemFileSystem& fs) {
  const std::string working = platform::to_extended_length_path(path);
  std::vector<DirectoryEntry> entries;
  if (TX_TRY(walk_root_is_folder(fs, working))) {
    entries = BranchCollector(fs, working).run(working);
  } else {
    auto facts = read_item_facts(fs, AT_FDCWD, working.c_str(), last_component(working),
                                 platform::active_placeholder_source(), working);
    if (facts) {
      facts->size = facts->own_size;
      entries.push_back(make_directory_entry({}, std::move(*facts)));
    }
  }
  sort_by_text_lowercase(entries, [](const DirectoryEntry& entry) -> std::string_view { return entry.name; });
  return entries;
}

}  // namespace tx::fs
