// A semantic version (MAJOR.MINOR.PATCH[-PRE][+BUILD]) as the package
// information carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tx::appcontext {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty when there is none
  std::string build;        // empty when there is none

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// nullopt unless `text` is a whole semantic version: numeric parts without
// leading zeros, dot-separated identifiers of [0-9A-Za-z-] after "-" and "+".
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace tx::appcontext
