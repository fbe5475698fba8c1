// What a desktop-search hit says about the item itself: the tool only names
// it, so kind, size, time, attribute letters and cloud state come from the
// item's own metadata (a final link is not followed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tx::fs {

struct EverythingItemFacts {
  bool is_dir = false;  // a link to a folder is no folder here
  std::uint64_t size = 0;  // 0 for a folder
  std::string modified;
  std::uint32_t attributes = 0;
  std::optional<std::string> cloud_status;
};

// None when the item's metadata cannot be read (it vanished since the tool
// indexed it, or access is refused).
std::optional<EverythingItemFacts> read_everything_item(const std::string& path);

// The last component of a path, or the whole path when it has none ("/").
std::string_view everything_item_name(std::string_view path);

}  // namespace tx::fs
