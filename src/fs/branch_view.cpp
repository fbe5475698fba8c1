/*
 * Collects the items below a folder into one flat list and answers it either as records or as
 * JSON. Both forms share one collecting step, which walks the tree, or reads the single item when
 * the root is no folder, and then sorts. Sorting arranges only a list of indexes; the items stay
 * in walk order until each is moved out into its record. An unreadable item is left out, while a
 * failed check of the root is returned as an error.
 */
#include "fs/branch_view.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>

#include "platform/folder_walk.h"
#include "json/json.h"
#include "platform/cloud_placeholder.h"
#include "platform/lowercase_text.h"
#include "platform/path_forms.h"

namespace tx::fs {
using platform::FolderWalk;
using platform::TrackedFolderWalk;
using platform::walk_root_is_folder;
namespace {

// Trailing slashes are dropped first, so "/a/b//" gives "b". The loop keeps the last character, so
// "/" stays whole there and then gives an empty name.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// What the view lists, in walk order, with the order to answer it in.
struct BranchItems {
  struct Item {
    std::string name;  // relative, as text
    ItemFacts facts;   // `size` already the item's own
  };
  std::vector<Item> items;
  // Indexes into `items`; empty until sort() has run, so a view that was not sorted would be
  // answered as empty.
  std::vector<std::uint32_t> order;

  // Stable, by the lower-cased names, each lowered once into one buffer.
  void sort() {
    // Key i lies in `keys` between ends[i - 1] and ends[i]. For "B" and "a/C", `keys` is "ba/c"
    // and `ends` is {1, 4}, so the keys are "b" and "a/c" and `order` becomes {1, 0}. The ends are
    // taken from `keys` because lower-casing can change a name's length.
    std::string keys;
    std::vector<std::uint32_t> ends;
    ends.reserve(items.size());
    for (const Item& item : items) {
      keys += platform::lowercase_text(item.name);
      ends.push_back(static_cast<std::uint32_t>(keys.size()));
    }
    const auto key = [&](std::uint32_t index) {
      const std::uint32_t begin = index == 0 ? 0 : ends[index - 1];
      return std::string_view(keys).substr(begin, ends[index] - begin);
    };
    order.resize(items.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // Names that differ only in case, such as "A" and "a", have equal keys and stay in walk order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
  }

  // Moves the name and facts out of the item, so each index may be asked for only once.
  DirectoryEntry entry(std::uint32_t index) {
    Item& item = items[index];
    return make_directory_entry(std::move(item.name), std::move(item.facts));
  }
};

// Walks below `root` and appends what the view lists.
class BranchCollector {
 public:
  BranchCollector(const ItemFileSystem& fs, const std::string& root)
      : fs_(fs), walk_(fs, /*follow_links=*/false), cloud_(platform::active_placeholder_source()),
        root_prefix_(root.ends_with('/') ? root : root + '/') {}

  // `out` is empty and has room for the whole view.
  void run(const std::string& root, std::vector<BranchItems::Item>& out) {
    // A walk that cannot start leaves the list empty and is not reported as an error.
    if (!walk_.start(root, {})) return;
    items_ = &out;
    // Only kept items count towards the limit; folders that are merely entered do not.
    while (out.size() < kBranchViewMostEntries) {
      const auto item = walk_.next();
      if (!item) return;
      add(*item);
    }
  }

 private:
  void add(const FolderWalk::Item& item) {
    // A known folder is entered without reading its facts. Other types, including an unknown one,
    // are settled by the facts below, where a real folder is still entered and a link to a folder
    // is listed.
    if (item.type == DT_DIR) {
      walk_.enter(item);
      return;
    }
    if (cloud_ != nullptr) {
      cloud_path_.assign(root_prefix_).append(walk_.folder_path()).append(item.name_view);
    }
    auto facts = read_item_facts(fs_, walk_.folder_fd(), item.name, item.name_view, cloud_, cloud_path_);
    if (!facts) return;
    if (facts->is_dir && !facts->is_symlink) {
      walk_.enter(item);
      return;
    }
    facts->size = facts->own_size;
    // The facts were read by the raw name; only the name kept here is made valid text, so it may
    // differ from the bytes on disk.
    BranchItems::Item& kept = items_->emplace_back();
    append_lossy_utf8(kept.name, walk_.folder_path());
    append_lossy_utf8(kept.name, item.name_view);
    kept.facts = std::move(*facts);
  }

  const ItemFileSystem& fs_;
  TrackedFolderWalk walk_;
  const platform::PlaceholderSource* cloud_;
  std::string root_prefix_;
  std::string cloud_path_;
  std::vector<BranchItems::Item>* items_ = nullptr;
};

Result<BranchItems> collect_branch_view(std::string_view path, const ItemFileSystem& fs) {
  const std::string working = platform::to_extended_length_path(path);
  BranchItems view;
  // Reserved but untouched memory costs nothing; growing would copy.
  view.items.reserve(kBranchViewMostEntries);
  if (TX_TRY(walk_root_is_folder(fs, working))) {
    BranchCollector(fs, working).run(working, view.items);
  } else {
    // A root that is no folder gives one item with an empty name, or an empty view if its facts
    // cannot be read.
    auto facts = read_item_facts(fs, AT_FDCWD, working.c_str(), last_component(working),
                                 platform::active_placeholder_source(), working);
    if (facts) {
      facts->size = facts->own_size;
      view.items.push_back({{}, std::move(*facts)});
    }
  }
  view.sort();
  return view;
}

}  // namespace

Result<std::vector<DirectoryEntry>> list_branch_view(std::string_view path, const ItemFileSystem& fs) {
  BranchItems view = TX_TRY(collect_branch_view(path, fs));
  std::vector<DirectoryEntry> entries;
  entries.reserve(view.order.size());
  for (const std::uint32_t index : view.order) entries.push_back(view.entry(index));
  return entries;
}

Result<std::string> list_branch_view_json(std::string_view path, const ItemFileSystem& fs) {
  BranchItems view = TX_TRY(collect_branch_view(path, fs));
  std::string json;
  // A first guess at the size: 10 items reserve 2,624 bytes, and the string grows if the records
  // need more.
  json.reserve(64 + view.items.size() * 256);
  json::Writer writer(json);
  writer.begin_array();
  for (const std::uint32_t index : view.order) json::Codec<DirectoryEntry>::write(writer, view.entry(index));
  writer.end_array();
  return json;
}

}  // namespace tx::fs
