// Video files in the panels: the container from the name and, where the
// property reader knows the container (MP4), the playing time and the audio
// stream's bitrate.
#pragma once

#include "media/metadata_provider.h"

namespace tx::media {

class VideoMetadataProvider final : public MetadataProvider {
 public:
  std::vector<std::string_view> supported_extensions() const override {
    return {"mp4", "mkv", "avi", "mov", "webm", "wmv"};
  }
  MetadataFieldMap read(const std::string& path) const override;
};

}  // namespace tx::media
