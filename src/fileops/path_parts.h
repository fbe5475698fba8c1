// The pieces of a POSIX path text that the engine names items by.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tx::fileops {

struct FolderAndName {
  std::string folder;  // "." for a bare name, "/" for an item of the root
  std::string name;
};

// The folder a destination path is made in, and its name there.
FolderAndName split_folder_and_name(const std::string& path);

// The path without its last component; none for "/" or a bare name.
std::optional<std::string> parent_folder(std::string_view path);

// The last component of a path, or the whole path when it has none (the
// name progress and the failure prompt show for an item).
std::string item_name_of(std::string_view path);

// The last component, none for a root, ".", ".." or an empty path.
std::optional<std::string> final_component(std::string_view path);

// The name `path` has directly inside `folder`, when it lies there (the
// texts compared as they are, not resolved).
std::optional<std::string_view> name_directly_inside(std::string_view folder, std::string_view path);

// folder + "/" + name, without a doubled separator.
std::string join_path(std::string_view folder, std::string_view name);

// Creates the folder a path is in, with every missing ancestor (as mkdir -p,
// under the umask); nothing for a path without a folder.
Result<void> create_parent_folders(std::string_view path);

}  // namespace tx::fileops
