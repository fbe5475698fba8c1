// Replies of the folder listings: one listed item, a pinned item, and the
// size tree of a folder. The native side only writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace tx::fs {

// One item of `read_directory` and `read_branch_view`.
struct DirectoryEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::string modified;  // "%Y-%m-%d %H:%M"
  std::optional<std::string> modified_precise;
  std::string attributes;  // attribute letters, empty when none is set
  bool is_symlink = false;
  std::optional<std::string> symlink_target;
  // "cloud-folder", "cloud", "pinned" or "local"; none for an ordinary item.
  std::optional<std::string> cloud_status;
};

// One answered entry of `get_local_pin_entries`.
struct LocalPinEntry {
  std::string path;
  DirectoryEntry item;
};

// One node of the size tree of `scan_folder_tree`; a node that carries no
// child list (as opposed to an empty one) writes `children` as null.
struct FolderTreeNode {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  bool is_dir = false;
  std::optional<std::vector<FolderTreeNode>> children;
};

}  // namespace tx::fs

template <>
struct tx::json::RecordTraits<tx::fs::DirectoryEntry> {
  using R = tx::fs::DirectoryEntry;
  static constexpr std::string_view name = "DirectoryEntry";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("name", &R::name),
      required("is_dir", &R::is_dir),
      required("size", &R::size),
      required("modified", &R::modified),
      optional("modified_precise", &R::modified_precise),
      required("attributes", &R::attributes),
      required("is_symlink", &R::is_symlink),
      optional("symlink_target", &R::symlink_target),
      optional("cloud_status", &R::cloud_status),
  };
};

template <>
struct tx::json::RecordTraits<tx::fs::LocalPinEntry> {
  using R = tx::fs::LocalPinEntry;
  static constexpr std::string_view name = "LocalPinEntry";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("path", &R::path),
      required("item", &R::item),
  };
};

template <>
struct tx::json::RecordTraits<tx::fs::FolderTreeNode> {
  using R = tx::fs::FolderTreeNode;
  static constexpr std::string_view name = "FolderTreeNode";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("name", &R::name),         required("path", &R::path),
      required("size", &R::size),         required("is_dir", &R::is_dir),
      optional("children", &R::children),
  };
};
