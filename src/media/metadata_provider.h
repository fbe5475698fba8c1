// The field map every metadata source answers with, and the interface of
// those sources. Values are always text; keys are lower-case words joined by
// "_"; a key stored again replaces the earlier value.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tx::media {

using MetadataFieldMap = std::unordered_map<std::string, std::string>;

// Later values win on a clash.
inline void merge_fields(MetadataFieldMap& into, MetadataFieldMap from) {
  for (auto& [key, value] : from) into.insert_or_assign(key, std::move(value));
}

// A stateless source of metadata for one kind of file.
class MetadataProvider {
 public:
  virtual ~MetadataProvider() = default;
  // Lower-case extensions without the dot; empty means every file.
  virtual std::vector<std::string_view> supported_extensions() const = 0;
  // Never fails: a file it cannot read gives fewer fields or none.
  virtual MetadataFieldMap read(const std::string& path) const = 0;
};

}  // namespace tx::media
