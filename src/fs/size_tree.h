// The size tree of a folder down to a chosen depth, for the size map view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fs/directory_listing.h"
#include "fs/listing_records.h"

namespace tx::fs {

// A folder keeps at most this many files as nodes (folders always stay);
// the rest fold into one "Other files" node.
inline constexpr std::size_t kMostFileNodes = 500;

// No folder node lies deeper than this below the top node: a reply nests
// twice per level, and a reader takes only so many levels of JSON.
inline constexpr std::uint64_t kMostTreeLevels = 1'000;

// A built tree. Nodes sit in one vector and paths are made while writing,
// so a tree nested tens of thousands deep costs neither stack nor a path
// per node.
class FolderTree {
 public:
  // The JSON of the root `FolderTreeNode`, the same text the record codec
  // writes, without recursion.
  void write_json(std::string& out) const;
  // The tree as records; records nest as deep as the tree does.
  FolderTreeNode to_record() const;

 private:
  friend class FolderTreeBuilder;

  struct Node {
    std::string name;  // bytes as the folder holds them
    std::uint64_t size = 0;
    bool is_dir = false;
    bool other_files = false;
    bool has_children = false;
    std::uint32_t first_child = 0;  // into children_
    std::uint32_t child_count = 0;
  };

  std::string root_path_;
  std::vector<Node> nodes_;  // nodes_[0] is the root
  std::vector<std::uint32_t> children_;
};

// "name" of a node for a path: its last component, or the whole path when
// it has none ("/", ".", a path ending in "..").
std::string tree_node_name(std::string_view path);

// The node of `path` at `level`: a file (links followed) sized by its
// metadata; a folder below `limit` with its children, sorted by size
// (largest first, ties in enumeration order) and folded beyond 500; a folder
// at the limit sized by `sum_enumerated_sizes`. Links to folders are
// entered; a folder already on the branch, or already entered or sized
// elsewhere in the tree, is a folder of size 0 without children, so links
// that meet again are counted once. Unreadable parts count as empty. A
// folder node deeper than `kMostTreeLevels` fails the whole tree with
// "Folder tree is deeper than 1000 levels: {path}".
Result<FolderTree> build_folder_tree(std::string_view path, std::uint32_t level, std::uint32_t limit,
                             const ItemFileSystem& fs = system_item_file_system());

// Body of `scan_folder_tree`: the path as received (links followed) must
// be a folder. Errors: "Path does not exist: {}", "Path is not a directory: {}",
// and the depth failure of `build_folder_tree`.
Result<FolderTree> scan_folder_tree(std::string_view path, std::uint32_t depth,
                                    const ItemFileSystem& fs = system_item_file_system());

}  // namespace tx::fs
