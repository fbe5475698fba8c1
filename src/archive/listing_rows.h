// The rows of an archive listing: one folder level, folders first, each
// folder once, ZIP times as the interface shows them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "records/archive_reply_records.h"

namespace tx::archive {

using records::ArchiveListEntry;

// "YYYY-MM-DD HH:MM" from the two MS-DOS fields, seconds dropped, no zone.
std::string format_zip_timestamp(std::uint16_t date, std::uint16_t time);

// Stable: folders before files, then by Unicode lower-cased name compared
// byte by byte (a prefix first); equal keys keep the walk's order.
void sort_archive_entries(std::vector<ArchiveListEntry>& rows);

// Collects the rows below one prefix as the entries of a walk arrive.
class ListingCollector {
 public:
  explicit ListingCollector(std::string prefix) : prefix_(std::move(prefix)) {}

  // What an entry contributes: nothing when it lies outside the prefix or
  // its remainder is empty (`keep_empty_file` names a file row then), a
  // folder row when its remainder goes deeper or `is_dir` holds, else a file
  // row. Names are already in `archive_entry_name` form.
  void add(std::string_view name, bool is_dir, std::uint64_t size, std::string modified,
           bool list_empty_remainder_file = false);

  std::vector<ArchiveListEntry> take_sorted();

 private:
  std::string prefix_;
  std::unordered_set<std::string> folders_;
  std::vector<ArchiveListEntry> rows_;
};

}  // namespace tx::archive
