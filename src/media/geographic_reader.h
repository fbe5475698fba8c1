// Reading an opened map file so that ending its geographic session stops
// the work at the next read or seek, and the two pieces of file work done
// through it: finding a photo's EXIF block (JPEG, PNG, WebP) for its GPS
// position, and a small JPEG preview of a photo as a data URL.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "media/geographic_records.h"

namespace tx::media {

inline constexpr std::string_view kGeographicSessionCancelled = "Geographic session cancelled";
inline constexpr std::uint64_t kEmbeddedExifLimit = 2'097'152;
inline constexpr std::uint32_t kImageHeaderCountLimit = 4'096;
inline constexpr std::uint64_t kPreviewPixelLimit = 32'000'000;
inline constexpr std::uint32_t kPreviewSide = 512;

// A borrowed open file and the session's cancellation. Every read and seek
// first tests the token: once the session has ended they fail with
// "Geographic session cancelled" without touching the file.
class GeographicReader {
 public:
  GeographicReader(int fd, std::stop_token cancelled) : fd_(fd), cancelled_(std::move(cancelled)) {}

  int fd() const { return fd_; }
  bool active() const { return !cancelled_.stop_requested(); }

  // Up to buffer.size() bytes; 0 at the end.
  Result<std::size_t> read(std::span<std::uint8_t> buffer);
  // Exactly buffer.size() bytes; the end first fails with "failed to fill whole buffer".
  Result<void> read_exact(std::span<std::uint8_t> buffer);
  // The new position from the start.
  Result<std::uint64_t> seek(off_t offset, int whence);

 private:
  int fd_;
  std::stop_token cancelled_;
};

// The GPS position of a photo: "jpg"/"jpeg", "png" or "webp" selects the
// container walk; the EXIF block found goes to the EXIF GPS reader. No
// position when the photo has none.
Result<std::optional<GeographicPoint>> read_embedded_exif_position(GeographicReader& reader,
                                                                   std::string_view extension);

// "data:image/jpeg;base64,..." of the photo fitted into 512 x 512 (the file
// at its start; the format from the content, not the name).
Result<std::string> make_map_image_preview(GeographicReader& reader);

// Averages the source pixels each target pixel covers (fractions at the
// edges): 8-bit RGB in, 8-bit RGB out, shrinking or growing alike.
std::vector<std::uint8_t> resample_area_average(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                std::uint32_t height, std::uint32_t new_width,
                                                std::uint32_t new_height);

namespace testing {
// Runs just before the preview rewinds the file (where a test ends the session).
void set_before_preview_rewind_hook(void (*hook)());
}  // namespace testing

}  // namespace tx::media
