/*
 * Orders directory listings and paths. The comparators are strict less-than tests: folders go
 * ahead of files, names compare by lower-cased form, and paths compare component by component. The
 * distance comparator falls back to path order on a tie, while the directory sort builds its keys
 * once and repeats the entry comparator's rule on them.
 */
#include "fs/listing_sort.h"

namespace tx::fs {

bool compare_text_lowercase(std::string_view a, std::string_view b) {
  return platform::lowercase_text(a) < platform::lowercase_text(b);
}

bool compare_directory_entries(const DirectoryEntry& a, const DirectoryEntry& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  return compare_text_lowercase(a.name, b.name);
}

bool compare_paths_by_component(std::string_view a, std::string_view b) {
  const bool a_absolute = a.starts_with('/');
  const bool b_absolute = b.starts_with('/');
  if (a_absolute != b_absolute) return a_absolute;
  const auto next_component = [](std::string_view& rest) {
    while (rest.starts_with('/')) rest.remove_prefix(1);
    // On the last component find gives npos, so the clamp to the remaining size keeps
    // remove_prefix in range.
    const std::size_t end = std::min(rest.find('/'), rest.size());
    const std::string_view component = rest.substr(0, end);
    rest.remove_prefix(end);
    return component;
  };
  for (;;) {
    const std::string_view a_part = next_component(a);
    const std::string_view b_part = next_component(b);
    // A path that runs out first sorts first, so "/a" precedes "/a/b"; when both run out the
    // result is false, which strict ordering requires for equal paths.
    if (a_part.empty() || b_part.empty()) return a_part.empty() && !b_part.empty();
    if (a_part != b_part) return a_part < b_part;
  }
}

bool compare_by_distance_to_representative(std::uint64_t a_distance, std::string_view a_path,
                                           std::uint64_t b_distance, std::string_view b_path) {
  if (a_distance != b_distance) return a_distance < b_distance;
  return compare_paths_by_component(a_path, b_path);
}

void sort_directory_entries(std::vector<DirectoryEntry>& entries) {
  struct Key {
    bool is_dir;
    std::string name;
  };
  stable_sort_by_key(
      entries,
      [](const DirectoryEntry& e) { return Key{e.is_dir, platform::lowercase_text(e.name)}; },
      [](const Key& a, const Key& b) {
        // Must stay in step with compare_directory_entries, or the two would order the same
        // entries differently.
        if (a.is_dir != b.is_dir) return a.is_dir;
        return a.name < b.name;
      });
}

}  // namespace tx::fs
