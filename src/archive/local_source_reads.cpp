#include "archive/local_source_reads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "fileops/folder_walk.h"
#include "fileops/path_parts.h"
#include "operations/operation_registry.h"
#include "platform/file_handle.h"
#include "platform/os_error.h"

namespace tx::archive {

namespace {

constexpr std::string_view kDeleteKind = "delete";

// The folder a selected item was named in, and its name there (a copy
// refuses a selection without a name).
std::string parent_of(std::string_view path) { return fileops::parent_folder(path).value_or("."); }
std::string name_in_parent(std::string_view path) { return fileops::final_component(path).value_or(std::string(path)); }

// Folders of the items opened from the selected items down, each checked
// against the folder the copy listed. Only the branch above the item being
// removed is held: items come deepest first, and a folder's handle goes when
// the folder's own turn comes.
class HeldFolders {
 public:
  explicit HeldFolders(const std::vector<ReadLocalItem>& items)
      : items_(items), held_(items.size()), lost_(items.size()) {}

  // The descriptor of the folder `folder` (kSelectedItem: the folder the
  // selected item `item` was named in); none when it is no longer the one
  // listed, or cannot be opened.
  std::optional<int> open(std::size_t folder, std::size_t item) {
    std::vector<std::size_t> chain;
    std::size_t at = folder;
    for (; at != kSelectedItem && !held_[at].valid(); at = items_[at].folder) {
      if (lost_[at]) return std::nullopt;
      chain.push_back(at);
    }
    int base = 0;
    if (at != kSelectedItem) {
      base = held_[at].get();
    } else {
      const auto parent = open_selected_parent(chain.empty() ? item : chain.back());
      if (!parent) return std::nullopt;
      base = *parent;
    }
    for (auto next = chain.rbegin(); next != chain.rend(); ++next) {
      const ReadLocalItem& entry = items_[*next];
      platform::FileHandle handle(::openat(base, name_of(*next).c_str(), fileops::kWalkFolderFlags));
      const auto identity = handle.valid() ? fileops::folder_identity_of(handle.get()) : std::nullopt;
      if (!identity || !entry.identity || ReadIdentity{identity->device, identity->inode} != *entry.identity) {
        lost_[*next] = true;
        return std::nullopt;
      }
      held_[*next] = std::move(handle);
      base = held_[*next].get();
    }
    return base;
  }

  void release(std::size_t folder) { held_[folder].reset(); }

  std::string name_of(std::size_t item) const {
    const ReadLocalItem& entry = items_[item];
    return entry.folder == kSelectedItem ? name_in_parent(entry.name) : entry.name;
  }

 private:
  // The folder the user named the selection in is taken as named; what is
  // found in it is checked like everything below.
  std::optional<int> open_selected_parent(std::size_t selected) {
    if (parent_for_ != selected) {
      parent_ = platform::FileHandle(
          ::open(parent_of(items_[selected].name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      parent_for_ = selected;
    }
    if (!parent_.valid()) return std::nullopt;
    return parent_.get();
  }

  const std::vector<ReadLocalItem>& items_;
  std::vector<platform::FileHandle> held_;
  std::vector<bool> lost_;
  platform::FileHandle parent_;
  std::size_t parent_for_ = kSelectedItem;
};

}  // namespace

std::size_t LocalSourceReads::add_selected(const std::string& path, bool is_folder,
                                           std::optional<ReadIdentity> identity) {
  items_.push_back({kSelectedItem, path, path, is_folder, identity});
  return items_.size() - 1;
}

std::size_t LocalSourceReads::add_listed(std::size_t folder, std::string name, std::string path, bool is_folder,
                                         std::optional<ReadIdentity> identity) {
  items_.push_back({folder, std::move(name), std::move(path), is_folder, identity});
  return items_.size() - 1;
}

Result<ReadItemsRemoval> remove_read_local_items(const LocalSourceReads& reads,
                                                 operations::OperationRegistry& registry, const std::string& op_id,
                                                 const operations::OperationControl& control) {
  const std::vector<ReadLocalItem>& items = reads.items();
  ReadItemsRemoval removal;
  HeldFolders folders(items);
  const auto left = [&](const ReadLocalItem& item, std::string_view why) {
    removal.changed.push_back(fmt::format("{}: {}", item.path, why));
  };
  for (std::size_t index = items.size(); index-- > 0;) {
    if (control.cancelled().load()) {
      removal.cancelled = true;
      break;
    }
    const ReadLocalItem& item = items[index];
    if (item.is_folder) folders.release(index);
    const std::optional<int> folder = folders.open(item.folder, index);
    if (!folder) {
      // Below a selected item the folder that changed is reported in its
      // own turn, with everything it holds left in it.
      if (item.folder == kSelectedItem) left(item, "its folder cannot be opened");
      continue;
    }
    if (!item.identity) {
      left(item, "it was not read by the copy");
      continue;
    }
    auto admission = TX_TRY(
        operations::acquire_operation_admission(registry, op_id, kDeleteKind, operations::OperationPhase::Executing));
    const std::string name = folders.name_of(index);
    struct stat now {};
    if (::fstatat(*folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      left(item, platform::os_error_text(errno));
      continue;
    }
    if (ReadIdentity{now.st_dev, now.st_ino} != *item.identity || S_ISDIR(now.st_mode) != item.is_folder) {
      left(item, "it changed after it was copied");
      continue;
    }
    // The name could still be exchanged between the check and the removal,
    // inside this one checked folder; whatever it then names is removed as
    // itself (a link, never what it leads to), and nothing outside is reached.
    if (::unlinkat(*folder, name.c_str(), item.is_folder ? AT_REMOVEDIR : 0) == 0) {
      if (!item.is_folder) ++removal.files_removed;
      continue;
    }
    const int error = errno;
    if (item.is_folder && (error == ENOTEMPTY || error == EEXIST))
      removal.not_empty.push_back(item.path);
    else
      left(item, platform::os_error_text(error));
  }
  return removal;
}

}  // namespace tx::archive
