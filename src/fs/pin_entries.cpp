/*
 * Turns pinned paths into directory entries, one path at a time. The path's text is checked first,
 * then a working copy is trimmed and its item read through the given ItemFileSystem. Any refusal
 * or failed read yields no entry, and the list builder simply leaves that path out.
 */
#include "fs/pin_entries.h"

#include <fcntl.h>

#include "platform/cloud_placeholder.h"
#include "platform/path_forms.h"

namespace tx::fs {
namespace {

// Every component, empty ones (doubled or trailing separators) included.
bool has_dot_component(std::string_view path) {
  // For "/a/../b" the pieces are "", "a" and "..", and the third one ends the search with true.
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (piece == "." || piece == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

// A trailing separator would make the kernel follow a final link, and the
// item a pin names is the link itself.
std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string_view final_name(std::string_view path) {
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole text is the name.
  return path.substr(path.rfind('/') + 1);
}

}  // namespace

std::optional<LocalPinEntry> build_local_pin_entry(const std::string& path,
                                                   const ItemFileSystem& fs) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (path.find('\0') != std::string::npos || path.find("::") != std::string::npos) {
    return std::nullopt;
  }
  if (has_dot_component(path)) return std::nullopt;

  const std::string working(without_trailing_slashes(platform::to_extended_length_path(path)));
  // A view into `working`, which must therefore stay alive and unchanged until the display name is
  // built.
  const std::string_view name = final_name(working);
  if (name.empty()) return std::nullopt;

  auto facts = read_item_facts(fs, AT_FDCWD, working.c_str(), name,
                               platform::active_placeholder_source(), path);
  if (!facts) return std::nullopt;
  std::string display_name;
  append_lossy_utf8(display_name, name);
  return LocalPinEntry{path, make_directory_entry(std::move(display_name), std::move(*facts))};
}

std::vector<LocalPinEntry> build_local_pin_entries(const std::vector<std::string>& paths,
                                                   const ItemFileSystem& fs) {
  std::vector<LocalPinEntry> entries;
  for (const std::string& path : paths) {
    // The result can be shorter than `paths`, so match entries by their path and not by index.
    if (auto entry = build_local_pin_entry(path, fs)) entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace tx::fs
