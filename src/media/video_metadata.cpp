/*
 * Describes a video by its duration, audio bitrate and format. The first two need a file that
 * opens and whose properties can be read; the format comes from the path alone, so it is set even
 * when both fail.
 */
#include "media/video_metadata.h"

#include "json/utf8.h"
#include "media/audio_metadata.h"
#include "media/local_file_open.h"
#include "media/media_path.h"
#include "media/media_properties.h"
#include "platform/lowercase_text.h"

namespace tx::media {

MetadataFieldMap VideoMetadataProvider::read(const std::string& path) const {
  MetadataFieldMap fields;
  if (auto file = open_local_file_without_recall(path)) {
    if (const auto properties = read_media_properties(path, std::move(*file))) {
      // A duration of 0 leaves the field out.
      if (properties->duration_seconds != 0)
        fields.insert_or_assign("duration", media_duration_text(properties->duration_seconds));
      if (properties->audio_bitrate)
        fields.insert_or_assign("bitrate", std::to_string(*properties->audio_bitrate) + " kbps");
    }
  }
  const auto extension = path_extension_bytes(path);
  // "mkv" gives "MKV"; a missing or non-UTF-8 extension gives "VIDEO".
  fields.insert_or_assign("format", platform::uppercase_text(extension && json::is_valid_utf8(*extension)
                                                                 ? *extension
                                                                 : std::string_view("video")));
  return fields;
}

}  // namespace tx::media
