// Reply of `read_geographic_file`: the points and lines of one geographic
// file (a GPX file, or the GPS position stored in an image) for the map view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace tx::media {

// Coordinates in degrees; a value that is not finite is written as null.
struct GeographicPoint {
  double latitude = 0;
  double longitude = 0;
  std::optional<double> altitude;
  std::optional<std::string> time;
  std::optional<std::string> name;
};

enum class GeographicLineKind : std::uint8_t { Track, Route };

struct GeographicLine {
  GeographicLineKind kind = GeographicLineKind::Track;
  std::optional<std::string> name;
  std::vector<GeographicPoint> points;  // in line order
};

struct GeographicDocument {
  std::vector<GeographicPoint> points;  // single positions such as waypoints
  std::vector<GeographicLine> lines;
};

struct GeographicFile {
  std::string provider;  // "gpx-v1" or "embedded-exif-gps-v1"
  GeographicDocument document;
  // An image's preview as "data:image/jpeg;base64,..."; none when not made.
  std::optional<std::string> preview;
};

}  // namespace tx::media

template <>
struct tx::json::RecordTraits<tx::media::GeographicPoint> {
  using R = tx::media::GeographicPoint;
  static constexpr std::string_view name = "GeographicPoint";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("latitude", &R::latitude), required("longitude", &R::longitude),
      optional("altitude", &R::altitude), optional("time", &R::time),
      optional("name", &R::name),
  };
};

template <>
struct tx::json::EnumTraits<tx::media::GeographicLineKind> {
  static constexpr std::array names{std::string_view{"track"}, std::string_view{"route"}};
};

template <>
struct tx::json::RecordTraits<tx::media::GeographicLine> {
  using R = tx::media::GeographicLine;
  static constexpr std::string_view name = "GeographicLine";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("kind", &R::kind),
      optional("name", &R::name),
      required("points", &R::points),
  };
};

template <>
struct tx::json::RecordTraits<tx::media::GeographicDocument> {
  using R = tx::media::GeographicDocument;
  static constexpr std::string_view name = "GeographicDocument";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("points", &R::points),
      required("lines", &R::lines),
  };
};

template <>
struct tx::json::RecordTraits<tx::media::GeographicFile> {
  using R = tx::media::GeographicFile;
  static constexpr std::string_view name = "GeographicFile";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("provider", &R::provider),
      required("document", &R::document),
      optional("preview", &R::preview),
  };
};

namespace tx::media {

// Writes the whole reply body.
inline std::string serialize_geographic_file(const GeographicFile& file) {
  return json::to_text(file);
}

}  // namespace tx::media
