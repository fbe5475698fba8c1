/*
 * Turns the flat entry names of an archive into the rows of one folder level. Each entry passes
 * through add, which cuts off the prefix and keeps the first segment of the rest; take_sorted then
 * orders the rows and hands them over, once the walk is done.
 */
#include "archive/listing_rows.h"

#include <algorithm>

#include <fmt/format.h>

#include "archive/archive_location.h"

namespace tx::archive {

std::string format_zip_timestamp(std::uint16_t date, std::uint16_t time) {
  // Date 22561 and time 27584 give "2024-01-01 13:30": 22561 is 44 * 512 + 1 * 32 + 1, and 27584
  // is 13 * 2048 + 30 * 32.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", (date >> 9) + 1980, (date >> 5) & 15, date & 31,
                     (time >> 11) & 31, (time >> 5) & 63);
}

void sort_archive_entries(std::vector<ArchiveListEntry>& rows) {
  struct Keyed {
    std::string key;
    ArchiveListEntry row;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows.size());
  // The key is made before the row is moved, as braces evaluate left to right.
  for (auto& row : rows) keyed.push_back({unicode_lower(row.name), std::move(row)});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.row.is_dir != b.row.is_dir) return a.row.is_dir;
    return a.key < b.key;  // std::string compares bytes as unsigned char
  });
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::move(keyed[i].row);
}

void ListingCollector::add(std::string_view name, bool is_dir, std::uint64_t size, std::string modified,
                           bool list_empty_remainder_file) {
  if (!prefix_.empty() && !name.starts_with(prefix_)) return;
  const std::string_view remainder = name.substr(prefix_.size());
  if (remainder.empty()) {
    // Only a 7z file entry whose name is the prefix itself (or empty) shows
    // here, named by the last segment of its stored name.
    if (!list_empty_remainder_file || is_dir) return;
    const std::size_t slash = name.rfind('/');
    rows_.push_back({std::string(slash == std::string_view::npos ? name : name.substr(slash + 1)), false,
                     size, std::move(modified)});
    return;
  }
  // With prefix "a/", the entry "a/b/c.txt" leaves "b/c.txt" and adds folder "b", even if the
  // archive has no entry for that folder.
  const std::size_t slash = remainder.find('/');
  const std::string_view first = remainder.substr(0, slash);
  if (slash != std::string_view::npos || is_dir) {
    auto [it, inserted] = folders_.emplace(first);
    if (inserted) rows_.push_back({std::string(first), true, 0, {}});
    return;
  }
  rows_.push_back({std::string(first), false, size, std::move(modified)});
}

std::vector<ArchiveListEntry> ListingCollector::take_sorted() {
  sort_archive_entries(rows_);
  return std::move(rows_);
}

}  // namespace tx::archive
