// Image records: the pixel size that `get_image_dimensions` answers, and the
// rotation and mirroring that `get_decoded_image` applies before a picture is
// handed to a viewer.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "json/json.h"

namespace tx::media {

struct ImageDimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Any rotation is read; the decoder decides what it can apply (multiples of
// 90 degrees, taken modulo 360; it mirrors before it rotates).
struct ImageTransform {
  std::int32_t rotation = 0;  // degrees clockwise
  bool flip_x = false;
  bool flip_y = false;
  friend bool operator==(const ImageTransform&, const ImageTransform&) = default;
};

}  // namespace tx::media

template <>
struct tx::json::RecordTraits<tx::media::ImageDimensions> {
  using R = tx::media::ImageDimensions;
  static constexpr std::string_view name = "ImageDimensions";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("width", &R::width),
      required("height", &R::height),
  };
};

template <>
struct tx::json::RecordTraits<tx::media::ImageTransform> {
  using R = tx::media::ImageTransform;
  static constexpr std::string_view name = "ImageTransform";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      required("rotation", &R::rotation),
      required("flipX", &R::flip_x),
      required("flipY", &R::flip_y),
  };
};

namespace tx::media {

// Writes the whole reply body.
inline std::string serialize_image_dimensions(const ImageDimensions& dimensions) {
  return json::to_text(dimensions);
}

// The record, or the codec's error text; nothing of a failed read is kept.
// An absent or null `transform` argument means no transform and never reaches
// this reader.
inline Result<ImageTransform> read_image_transform(const json::Value& value) {
  return json::try_from_value<ImageTransform>(value);
}

}  // namespace tx::media
