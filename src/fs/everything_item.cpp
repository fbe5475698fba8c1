/*
 * Turns a path into the facts shown with a search hit. The name helper works on the text alone;
 * the reader passes its result, with the full path, to the shared metadata routine and repacks
 * what comes back.
 */
#include "fs/everything_item.h"

#include <fcntl.h>

#include "fs/directory_listing.h"
#include "platform/cloud_placeholder.h"

namespace tx::fs {

std::string_view everything_item_name(std::string_view path) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  // "/" leaves an empty last part and "/a/.." leaves "..", so both come back whole, while "/a/b//"
  // gives "b".
  if (last.empty() || last == "." || last == "..") return path;
  return last;
}

std::optional<EverythingItemFacts> read_everything_item(const std::string& path) {
  // A NUL would make the kernel examine a shorter path: some other item.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  const auto facts = read_item_facts(system_item_file_system(), AT_FDCWD, path.c_str(),
                                     everything_item_name(path),
                                     platform::active_placeholder_source(), path);
  if (!facts) return std::nullopt;
  EverythingItemFacts item;
  item.is_dir = facts->is_dir && !facts->is_symlink;
  // A link counts as no folder, so it keeps its own size.
  item.size = item.is_dir ? 0 : facts->own_size;
  item.modified = format_modified_local(facts->modified_seconds);
  item.attributes = facts->attributes;
  if (facts->cloud_status) item.cloud_status = std::string(*facts->cloud_status);
  return item;
}

}  // namespace tx::fs
