// Payload of the event "file-system-change" that a directory watch sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.h"

namespace tx::fs {

// Describes one change to a path as a plain record and gives the JSON layer its traits: the text
// for each kind and a table tying each key to a member.
enum class FileChangeKind : std::uint8_t { Create, Modify, Delete, Rename };

struct FileChangeEvent {
  FileChangeKind kind = FileChangeKind::Modify;
  std::string path;
  std::optional<std::string> new_path;  // set for renames
  bool is_dir = false;
  std::uint64_t size = 0;
  std::string modified;  // "%Y-%m-%d %H:%M:%S"
  std::string attributes;
};

}  // namespace tx::fs

template <>
struct tx::json::EnumTraits<tx::fs::FileChangeKind> {
  // Listed in the order of the enumerators, Create first and Rename last; a kind added or moved
  // there needs the same change here.
  static constexpr std::array names{std::string_view{"create"}, std::string_view{"modify"},
                                    std::string_view{"delete"}, std::string_view{"rename"}};
};

template <>
struct tx::json::RecordTraits<tx::fs::FileChangeEvent> {
  using R = tx::fs::FileChangeEvent;
  static constexpr std::string_view name = "FileChangeEvent";
  static constexpr bool strict = false;
  // Only new_path is declared optional, matching the one std::optional member.
  static constexpr auto fields = std::tuple{
      required("kind", &R::kind),
      required("path", &R::path),
      optional("new_path", &R::new_path),
      required("is_dir", &R::is_dir),
      required("size", &R::size),
      required("modified", &R::modified),
      required("attributes", &R::attributes),
  };
};
