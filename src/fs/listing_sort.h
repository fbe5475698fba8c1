// The fixed orders in which listings reach the interface. Every order is a
// strict "less than" used with a stable sort, so equal items keep the order
// in which they were collected.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/listing_records.h"
#include "platform/lowercase_text.h"

namespace tx::fs {

// Lower-cased text order: the lower-case forms (platform::lowercase_text)
// compared as byte strings.
bool compare_text_lowercase(std::string_view a, std::string_view b);

// Folders first, then the lower-cased text order of the name.
bool compare_directory_entries(const DirectoryEntry& a, const DirectoryEntry& b);

// Audio-browser entries (`name`, `kind`): entries of kind exactly "folder"
// first, then the lower-cased name, then the plain bytes of the name, so that
// names differing only in case still have a fixed order (A before a).
template <class Entry>
bool compare_browser_entries(const Entry& a, const Entry& b) {
  const bool a_folder = a.kind == "folder";
  const bool b_folder = b.kind == "folder";
  if (a_folder != b_folder) return a_folder;
  const std::string a_lower = platform::lowercase_text(a.name);
  const std::string b_lower = platform::lowercase_text(b.name);
  if (a_lower != b_lower) return a_lower < b_lower;
  return std::string_view(a.name) < std::string_view(b.name);
}

// Scripts found by the script-folder scan: lower-cased `source_folder`, then
// `relative_path`, then `name`.
template <class Script>
bool compare_script_files(const Script& a, const Script& b) {
  const std::string a_folder = platform::lowercase_text(a.source_folder);
  const std::string b_folder = platform::lowercase_text(b.source_folder);
  if (a_folder != b_folder) return a_folder < b_folder;
  const std::string a_relative = platform::lowercase_text(a.relative_path);
  const std::string b_relative = platform::lowercase_text(b.relative_path);
  if (a_relative != b_relative) return a_relative < b_relative;
  return compare_text_lowercase(a.name, b.name);
}

// Archive folder listings (`name`, `is_dir`): folders first, then the name.
template <class Entry>
bool compare_archive_entries(const Entry& a, const Entry& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  return compare_text_lowercase(a.name, b.name);
}

// Path order: an absolute path before a relative one, then the components
// between separators compared byte by byte ("a" < "a-b", although '-' is a
// lower byte than '/'); repeated separators make no empty component.
bool compare_paths_by_component(std::string_view a, std::string_view b);

// Members of a group of similar pictures, with the distance to the group's
// representative already computed: nearest first, ties in path order.
bool compare_by_distance_to_representative(std::uint64_t a_distance, std::string_view a_path,
                                           std::uint64_t b_distance, std::string_view b_path);

// Sorts stably by a key computed once per item: a listing of n items costs
// n key computations, not two per comparison. `less` compares two keys.
template <class T, class MakeKey, class Less>
void stable_sort_by_key(std::vector<T>& items, MakeKey make_key, Less less) {
  using Key = decltype(make_key(std::as_const(items.front())));
  if (items.size() < 2) return;
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (const T& item : items) keys.push_back(make_key(item));
  // Sorting positions, not keys, keeps each comparison's move cheap.
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&keys, &less](std::size_t a, std::size_t b) {
    return less(keys[a], keys[b]);
  });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const std::size_t from : order) sorted.push_back(std::move(items[from]));
  items = std::move(sorted);
}

// Sorts by the lower-cased text order of the text `key_of` picks from each item.
template <class T, class KeyOf>
void sort_by_text_lowercase(std::vector<T>& items, KeyOf key_of) {
  stable_sort_by_key(
      items, [&key_of](const T& item) { return platform::lowercase_text(key_of(item)); },
      std::less<std::string>{});
}

// `read_directory`'s order, the same as `compare_directory_entries`.
void sort_directory_entries(std::vector<DirectoryEntry>& entries);

}  // namespace tx::fs
