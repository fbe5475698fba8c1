// What a path names, read without following links, and the test with which
// the copy engine checks that a copied item kept its kind and its link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/local_object_records.h"

namespace tx::records {

struct InspectedPathObject {
  LocalObjectKind kind = LocalObjectKind::RegularFile;
  std::optional<std::uint32_t> reparse_tag;  // present exactly for a reparse point
  std::optional<std::string> link_target;    // for symbolic links and junctions
  friend bool operator==(const InspectedPathObject&, const InspectedPathObject&) = default;
};

// Same kind, same reparse tag (or both without) and the same link target (or
// both without); sizes, times and identifiers are not looked at.
bool same_inspected_object(const InspectedPathObject& left, const InspectedPathObject& right);

// Whether two paths name the same place by their components: "/" separates,
// repeated and trailing separators make no component, "." is dropped except at
// the start of a relative path, and letter case counts.
bool same_path_components(std::string_view left, std::string_view right);

}  // namespace tx::records
