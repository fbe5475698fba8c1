// Audio files in the panels: playing time, bitrate, sample rate, channels,
// and the artist, title and album of the container's own tag. MP3 tags
// that hold windows-1251 Cyrillic in a field declared Latin-1 are repaired
// when the path carries the same words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "media/metadata_provider.h"

namespace tx::media {

class AudioTagMetadataProvider final : public MetadataProvider {
 public:
  std::vector<std::string_view> supported_extensions() const override {
    return {"mp3", "wav", "ogg", "flac", "m4a", "aac"};
  }
  MetadataFieldMap read(const std::string& path) const override;
};

// "mm:ss": whole minutes (never folded into hours) and seconds, at least two
// digits each.
std::string media_duration_text(std::uint64_t seconds);

// The text re-decoded as windows-1251 when it is an MP3's, every character
// fits a byte, at least three of the decoded characters are Cyrillic and
// the lower-cased path contains the lower-cased decoded text; else `text`.
std::string repair_mp3_tag_text(std::string_view path, std::string_view text);

}  // namespace tx::media
