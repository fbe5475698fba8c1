// The playing time, bitrate, sample rate, channels and primary tag of an
// audio or video file, read under the gate of a BudgetedMediaReader. The
// container is chosen by the file's extension, never guessed from content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media/media_request.h"
#include "platform/file_handle.h"

namespace tx::media {

enum class MediaContainer : std::uint8_t {
  Aac, Aiff, Ape, Flac, Mpeg, Mp4, Musepack, OggOpus, OggVorbis, OggSpeex, Wav, WavPack,
};

// The first artist, title and album of a tag; absent items stay none.
struct MediaTagTexts {
  std::optional<std::string> artist;
  std::optional<std::string> title;
  std::optional<std::string> album;
};

struct MediaProperties {
  MediaContainer container = MediaContainer::Mpeg;
  std::uint64_t duration_seconds = 0;  // zero when not determined
  std::uint32_t duration_nanoseconds = 0;
  std::optional<std::uint32_t> overall_bitrate;  // kbit/s over the whole file, tag bytes included
  std::optional<std::uint32_t> audio_bitrate;    // kbit/s of the audio stream alone
  std::optional<std::uint32_t> sample_rate;      // Hz
  std::optional<std::uint8_t> bit_depth;
  std::optional<std::uint8_t> channels;
  // The tag of the container's own kind (ID3v2 for MPEG, WAV, AIFF and AAC;
  // Vorbis comments for FLAC and Ogg; the item list for MP4; APE otherwise);
  // none when the file has no tag of that kind.
  std::optional<MediaTagTexts> primary_tag;
};

// The container an extension names (ASCII letters compared without case).
std::optional<MediaContainer> media_container_for_path(std::string_view path);

// Takes the open file and closes it on every path; none on every failure,
// the gate's included.
std::optional<MediaProperties> read_media_properties(std::string_view path, platform::FileHandle file,
                                                     const operations::Clock& clock = system_media_clock());

}  // namespace tx::media
