// NFO sidecars: the small XML files beside a movie or music file that name
// its title, year, plot and cast. Elements are found by literal tags, not by
// an XML parser: the first element of each name anywhere counts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "media/metadata_provider.h"

namespace tx::media {

class NfoMetadataProvider final : public MetadataProvider {
 public:
  // Every file is asked; only media files look for a sidecar.
  std::vector<std::string_view> supported_extensions() const override { return {}; }
  MetadataFieldMap read(const std::string& path) const override;
};

// The text of the first `<name>...</name>`, trimmed, CDATA markers removed
// and the five predefined entities decoded once; none when absent or empty.
std::optional<std::string> extract_nfo_tag_text(std::string_view text, std::string_view name);

}  // namespace tx::media
