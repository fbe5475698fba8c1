/*
 * Measures a folder tree and turns it into JSON text or nested records. A scan checks that the
 * path is a folder, then a builder walks it depth first and adds a node per entry. A folder is
 * sized, sorted and folded only when its listing ends, so its subfolders are final before it is.
 * Nodes refer to each other by index into one growing vector, and each finished folder owns one
 * run of the shared child list. Both writers follow those runs with a stack of their own and
 * rebuild each path from the parent's.
 */
#include "fs/size_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "fs/folder_size.h"
#include "platform/folder_walk.h"
#include "json/writer.h"

namespace tx::fs {
using platform::FolderWalk;
using platform::walk_root_is_folder;
using platform::identity_of;
namespace {

constexpr std::string_view kOtherFilesName = "Other files";
constexpr std::string_view kOtherFilesSuffix = "/__tx_other_files__";

// The slash is added only where the parent lacks one: "/" and "usr" give "/usr", "/a" and "b" give
// "/a/b".
void append_child_path(std::string& path, std::string_view name) {
  if (!path.ends_with('/')) path.push_back('/');
  path.append(name);
}

}  // namespace

// Trailing slashes and "/." parts are peeled off in turn: "/a/b/./" becomes "/a/b/.", then
// "/a/b/", then "/a/b", and the name is "b". The size checks leave "/" and "/." whole, so both
// come back as given.
std::string tree_node_name(std::string_view path) {
  std::string_view rest = path;
  for (;;) {
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    if (rest.size() > 2 && rest.ends_with("/.")) {
      rest.remove_suffix(1);
      continue;
    }
    break;
  }
  const std::size_t slash = rest.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::string(path);
  return std::string(last);
}

// Builds the tree with the walk's branch as its stack: one frame per folder
// being listed, holding the nodes of its children until it is finished.
class FolderTreeBuilder {
 public:
  FolderTreeBuilder(const ItemFileSystem& fs, std::uint32_t level, std::uint32_t limit)
      : fs_(fs), walk_(fs, /*follow_links=*/true, /*each_folder_once=*/true), level_(level), limit_(limit) {}

  // Good for one call, as the tree is moved out at the end. A root that cannot be read yields a
  // single node of size 0 that is not a folder, rather than an error.
  Result<FolderTree> build(std::string_view path) {
    tree_.root_path_ = std::string(path);
    FolderTree::Node& root = tree_.nodes_.emplace_back();
    root.name = tree_node_name(path);
    struct statx info {};
    if (fs_.stat_at(AT_FDCWD, tree_.root_path_.c_str(), /*follow_links=*/true, info) != 0) {
      return std::move(tree_);
    }
    if (!S_ISDIR(info.stx_mode)) {
      root.size = info.stx_size;
      return std::move(tree_);
    }
    root.is_dir = true;
    // With level 0 and limit 0 the root is only summed and gets no children.
    if (level_ >= limit_) {
      root.size = sum_enumerated_sizes(tree_.root_path_, fs_);
    } else if (walk_.start(tree_.root_path_)) {
      // The root is passed as index 0 because the `root` reference may dangle once the walk adds
      // nodes.
      open_frame(0);
      walk_children();
    }
    if (too_deep_)
      return fail_text(ErrorKind::TooLarge, fmt::format("Folder tree is deeper than {} levels: {}", kMostTreeLevels, path));
    return std::move(tree_);
  }

 private:
  struct Frame {
    std::uint32_t node = 0;
    std::vector<std::uint32_t> children;
  };

  // Entering a folder makes its entries come next, so a child folder is finished before its parent
  // sums and sorts. The frame is finished before `leave()`, while the depth still points at it.
  void walk_children() {
    while (walk_.depth() > 0 && !too_deep_) {
      const auto item = walk_.next();
      if (!item) {
        finish_frame(frames_[walk_.depth() - 1]);
        walk_.leave();
        continue;
      }
      const auto child = static_cast<std::uint32_t>(tree_.nodes_.size());
      // The node is listed before its metadata is read, so an unreadable entry still shows, with
      // size 0.
      tree_.nodes_.emplace_back().name = std::string(item->name_view);
      frames_[walk_.depth() - 1].children.push_back(child);
      add_child(child, *item);
    }
  }

  void add_child(std::uint32_t child, const FolderWalk::Item& item) {
    const char* name = item.name;
    // A real folder needs no metadata: its size comes from what it holds.
    if (item.type != DT_DIR) {
      struct statx info {};
      if (fs_.stat_at(walk_.folder_fd(), name, /*follow_links=*/true, info) != 0) return;
      if (!S_ISDIR(info.stx_mode)) {
        tree_.nodes_[child].size = info.stx_size;
        return;
      }
    }
    // Set before the folder is opened: one that cannot be entered, or was already counted, stays a
    // folder of size 0.
    tree_.nodes_[child].is_dir = true;
    // The walk's depth counts the folders listed so far, so the child sits
    // that many levels below the first one.
    const std::uint64_t child_level = std::uint64_t{level_} + walk_.depth();
    // Entries of the first folder are at depth 1, so with `level_` 0 a folder at level 1000 passes
    // and one at 1001 stops the walk.
    if (child_level > kMostTreeLevels) {
      too_deep_ = true;
      return;
    }
    // With limit 2, folders at level 1 are entered and those at level 2 are only summed below.
    if (child_level < limit_) {
      if (walk_.enter(name) == FolderWalk::Entry::Entered) open_frame(child);
      return;
    }
    platform::FileHandle folder;
    if (fs_.open_subfolder(walk_.folder_fd(), name, /*follow_links=*/true, folder) != 0) return;
    // The identity is taken from the open handle, so the folder claimed is the very one summed.
    const auto identity = identity_of(folder.get());
    if (!identity || !walk_.claim(*identity)) return;
    tree_.nodes_[child].size = sum_enumerated_sizes(std::move(folder), fs_);
  }

  // Call only after the walk has entered the folder, since its depth picks the frame. Frames are
  // reused by later folders at the same depth, hence the clearing.
  void open_frame(std::uint32_t node) {
    if (frames_.size() < walk_.depth()) frames_.resize(walk_.depth());
    Frame& frame = frames_[walk_.depth() - 1];
    frame.node = node;
    frame.children.clear();
  }

  // Sorts the children, folds the smallest files of a crowded folder and
  // hands the list to the tree; the folder's size is its children's sum,
  // which the folding keeps since the "Other files" node carries the rest.
  void finish_frame(Frame& frame) {
    auto& nodes = tree_.nodes_;
    const auto by_size = [&nodes](std::uint32_t a, std::uint32_t b) { return nodes[a].size > nodes[b].size; };
    std::vector<std::uint32_t>& list = frame.children;
    std::stable_sort(list.begin(), list.end(), by_size);
    std::uint64_t total = 0;
    for (const std::uint32_t child : list) total += nodes[child].size;
    if (list.size() > kMostFileNodes) {
      std::vector<std::uint32_t> kept;
      std::uint64_t folded = 0;
      for (const std::uint32_t child : list) {
        // Kept folders use up places too: 300 folders followed by 400 smaller files keep 200 of
        // the files and fold the other 200.
        if (nodes[child].is_dir || kept.size() < kMostFileNodes) {
          kept.push_back(child);
        } else {
          folded += nodes[child].size;
          // The folded node stays in the vector, unlisted, because removing it would shift the
          // indices of others; only its name's memory is given back.
          std::string().swap(nodes[child].name);
        }
      }
      // When all the folded files are empty, they drop out without a node standing for them.
      if (folded > 0) {
        kept.push_back(static_cast<std::uint32_t>(nodes.size()));
        FolderTree::Node& other = nodes.emplace_back();
        other.name = kOtherFilesName;
        other.size = folded;
        other.other_files = true;
      }
      std::stable_sort(kept.begin(), kept.end(), by_size);
      list = std::move(kept);
    }
    // Taken only now, as adding the "Other files" node may have moved the nodes.
    FolderTree::Node& folder = nodes[frame.node];
    folder.size = total;
    folder.has_children = !list.empty();
    // The list is appended in one go, so it is contiguous: with 10 entries already there, three
    // children take 10 to 12.
    folder.first_child = static_cast<std::uint32_t>(tree_.children_.size());
    folder.child_count = static_cast<std::uint32_t>(list.size());
    tree_.children_.insert(tree_.children_.end(), list.begin(), list.end());
  }

  const ItemFileSystem& fs_;
  FolderWalk walk_;
  std::uint32_t level_;
  std::uint32_t limit_;
  std::vector<Frame> frames_;  // frames_[d] lists the folder at walk depth d + 1
  FolderTree tree_;
  bool too_deep_ = false;
};

Result<FolderTree> build_folder_tree(std::string_view path, std::uint32_t level, std::uint32_t limit,
                             const ItemFileSystem& fs) {
  return FolderTreeBuilder(fs, level, limit).build(path);
}

// A failed check of the path returns its own error here. Depth 0 gives the total size alone.
Result<FolderTree> scan_folder_tree(std::string_view path, std::uint32_t depth, const ItemFileSystem& fs) {
  if (!TX_TRY(walk_root_is_folder(fs, path)))
    return fail_text(ErrorKind::Invalid, fmt::format("Path is not a directory: {}", path));
  return build_folder_tree(path, 0, depth, fs);
}

// ---- writing ----

namespace {

// The path of a node, given its parent's.
void set_node_path(std::string& path, std::size_t parent_length, std::string_view name, bool other_files) {
  // Cutting back to the parent drops the previous sibling's name: "/a/old" with length 2 becomes
  // "/a", then "/a/new".
  path.resize(parent_length);
  if (other_files) {
    path.append(kOtherFilesSuffix);
  } else {
    append_child_path(path, name);
  }
}

}  // namespace

void FolderTree::write_json(std::string& out) const {
  json::Writer writer(out);
  struct Open {
    std::uint32_t node;
    std::uint32_t next;  // the next child to write
    // The length of this node's own path, to which `path` is cut back before each child's name is
    // added.
    std::size_t path_length;
  };
  std::vector<Open> open;
  std::string path = root_path_;
  // Writes a node up to its children; true when it has a list to fill.
  const auto begin_node = [&](const Node& node) {
    writer.begin_object();
    writer.key("name");
    writer.string(node.name);
    writer.key("path");
    writer.string(path);
    writer.key("size");
    writer.unsigned_integer(node.size);
    writer.key("is_dir");
    writer.boolean(node.is_dir);
    writer.key("children");
    // Files, folders at the limit and empty folders all get null here, not an empty array.
    if (!node.has_children) {
      writer.null();
      writer.end_object();
      return false;
    }
    writer.begin_array();
    return true;
  };
  if (begin_node(nodes_[0])) open.push_back({0, 0, path.size()});
  while (!open.empty()) {
    Open& top = open.back();
    const Node& folder = nodes_[top.node];
    if (top.next == folder.child_count) {
      writer.end_array();
      writer.end_object();
      open.pop_back();
      continue;
    }
    // `next` moves on before the child is pushed, as the push may move the stack and leave `top`
    // dangling.
    const std::uint32_t index = children_[folder.first_child + top.next++];
    const Node& child = nodes_[index];
    set_node_path(path, top.path_length, child.name, child.other_files);
    if (begin_node(child)) open.push_back({index, 0, path.size()});
  }
}

FolderTreeNode FolderTree::to_record() const {
  FolderTreeNode root;
  struct Pending {
    std::uint32_t node;
    FolderTreeNode* record;
  };
  std::vector<Pending> pending{{0, &root}};
  root.path = root_path_;
  while (!pending.empty()) {
    const auto [index, record] = pending.back();
    pending.pop_back();
    const Node& node = nodes_[index];
    record->name = node.name;
    record->size = node.size;
    record->is_dir = node.is_dir;
    if (!node.has_children) continue;
    // Every child record exists before any is visited, so the pointers
    // handed out stay valid.
    auto& children = record->children.emplace(node.child_count);
    for (std::uint32_t k = 0; k < node.child_count; ++k) {
      const std::uint32_t child = children_[node.first_child + k];
      children[k].path = record->path;
      set_node_path(children[k].path, record->path.size(), nodes_[child].name, nodes_[child].other_files);
      // The last child is visited first, but its place in the list is already fixed by `k`, so the
      // order of the records is kept.
      pending.push_back({child, &children[k]});
    }
  }
  return root;
}

}  // namespace tx::fs
