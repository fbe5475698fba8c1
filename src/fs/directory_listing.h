// Listing one local folder for a file panel: every item with its kind, size,
// times, attribute letters, link target and cloud state, folders first.
//
// This is the hottest path of browsing, so items are first collected in a
// compact form (names in one buffer, times as numbers) and only turned into
// `DirectoryEntry` records or JSON text once, after sorting.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fs/listing_records.h"
#include "platform/file_handle.h"
#include "platform/item_file_system.h"
#include "platform/local_time_text.h"
#include "platform/posix_metadata.h"

namespace tx::platform {
class PlaceholderSource;
}

namespace tx::fs {

// The letters R, H, S, A, L, O, i, P, u, C of the bits set in `attributes`
// (fs/file_attributes.h), always in that order; other bits add nothing.
std::string format_attribute_letters(std::uint32_t attributes);
void append_attribute_letters(std::string& out, std::uint32_t attributes);

// Moved down to the platform layer, where the copy engine reads them too.
using platform::file_time_from_unix;
using platform::posix_attribute_bits;

// Nanoseconds since 1970-01-01 00:00:00 UTC in decimal (a multiple of 100);
// none for a time before 1970.
std::optional<std::string> format_modified_precise(std::int64_t file_time);

// Moved down to the platform layer, where the device listings write times too.
using platform::format_modified_local;

// Moved down to the platform layer, where every folder reader is faulted
// through the same seam.
using platform::ItemFileSystem;
using platform::system_item_file_system;

// One item as its own metadata (links not followed) describes it, with the
// one followed read a link needs for `is_dir`.
struct ItemFacts {
  bool is_dir = false;
  bool is_symlink = false;
  std::uint64_t size = 0;      // 0 for a folder and for a link to one
  std::uint64_t own_size = 0;  // the size of the item itself, links not followed
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanoseconds = 0;
  std::uint32_t attributes = 0;
  std::optional<std::string> symlink_target;
  std::optional<std::string_view> cloud_status;
};

// Reads the item `name` relative to `dir_fd` (AT_FDCWD with a whole path
// works too); `final_name` decides the hidden bit. `cloud` is the placeholder
// source in effect (null skips the probe) and `cloud_path` the path it is
// asked about. None when the item's own metadata cannot be read.
std::optional<ItemFacts> read_item_facts(const ItemFileSystem& fs, int dir_fd, const char* name,
                                         std::string_view final_name,
                                         const platform::PlaceholderSource* cloud,
                                         const std::string& cloud_path);

// The record of one item from its facts.
DirectoryEntry make_directory_entry(std::string name, ItemFacts facts);

// The name as text: each ill-formed UTF-8 sequence becomes U+FFFD.
void append_lossy_utf8(std::string& out, std::string_view bytes);

bool is_ascii(std::string_view text);

// Appends `lowercase_text` of the name, without its per-character work
// when the name is ASCII.
void append_lowercase_key(std::string& out, std::string_view name);

// One folder's items after collecting and sorting.
class DirectoryListing {
 public:
  std::size_t size() const { return order_.size(); }
  std::vector<DirectoryEntry> to_entries() const;
  // Appends the JSON array of the entries, exactly as the record codec
  // writes a `std::vector<DirectoryEntry>`.
  void write_json(std::string& out) const;

 private:
  friend class DirectoryCollector;

  struct Item {
    std::uint32_t name_offset = 0;
    std::uint32_t name_length = 0;
    std::uint32_t key_offset = 0;
    std::uint32_t key_length = 0;
    std::int64_t modified_seconds = 0;
    std::uint32_t modified_nanoseconds = 0;
    std::uint32_t attributes = 0;
    std::uint64_t size = 0;
    std::int32_t symlink_target = -1;  // index into targets_
    std::uint8_t cloud_status = 0;     // 0 none, else 1 + index into the state texts
    bool is_dir = false;
    bool is_symlink = false;
  };

  std::string_view name_of(const Item& item) const {
    return std::string_view(names_).substr(item.name_offset, item.name_length);
  }
  std::string_view key_of(const Item& item) const {
    return std::string_view(keys_).substr(item.key_offset, item.key_length);
  }
  void sort();

  std::vector<Item> items_;
  std::vector<std::uint32_t> order_;  // positions of items_ in reply order
  std::string names_;                 // every name, back to back
  std::string keys_;                  // every lower-cased name, back to back
  std::vector<std::string> targets_;
};

// Lists the folder at `path`; `limit` caps the items read at limit + 1.
// A large folder's items are read on several threads at once, so `fs` (and
// the placeholder source in effect) must answer from several threads.
// Errors: "Path does not exist: {}", "Failed to inspect directory: {}",
// "Path is not a directory: {}", "Failed to read directory: {}".
Result<DirectoryListing> collect_directory_listing(
    std::string_view path, std::optional<std::uint64_t> limit,
    const ItemFileSystem& fs = system_item_file_system());

// The listing as records (for the other views built from it).
Result<std::vector<DirectoryEntry>> list_directory_entries(
    std::string_view path, std::optional<std::uint64_t> limit,
    const ItemFileSystem& fs = system_item_file_system());

// The listing as the JSON reply of `read_directory`.
Result<std::string> list_directory_json(
    std::string_view path, std::optional<std::uint64_t> limit,
    const ItemFileSystem& fs = system_item_file_system());

}  // namespace tx::fs
