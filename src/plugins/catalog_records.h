// Records of the online plugin catalog: a published release and its package
// file, the pin that names exactly one release, and the listing text
// ("catalog.json") that an official package carries beside its manifest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace tx::plugins {

struct Package {
  std::string download_url;
  std::uint64_t size_bytes = 0;  // as declared by the catalog, checked after download
  std::string sha256;
  friend bool operator==(const Package&, const Package&) = default;
};

struct Release {
  std::string id;
  std::string version;
  std::string name;
  std::string author;
  std::vector<std::string> permissions;
  std::string min_app_version;
  std::vector<std::string> platforms;
  Package package;
  friend bool operator==(const Release&, const Release&) = default;
};

struct ReleasePin {
  std::string id;
  std::string version;
  std::string sha256;
  friend bool operator==(const ReleasePin&, const ReleasePin&) = default;
};

// A media file inside the package, relative to its root, "/"-separated.
struct MediaPath {
  std::string path;
  friend bool operator==(const MediaPath&, const MediaPath&) = default;
};

struct Provenance {
  std::string type;
  std::string app_version;
  std::string captured_at;
  std::string surface;
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

struct Screenshot {
  std::string path;
  std::string caption;
  Provenance provenance;
  friend bool operator==(const Screenshot&, const Screenshot&) = default;
};

// The listing of an official package. Its value checks (schema version, paths,
// lengths, screenshot count) belong to the official release validation.
struct Catalog {
  std::uint8_t schema_version = 0;
  std::string category;
  std::string summary;
  std::string description_markdown;
  std::string changelog_markdown;
  MediaPath icon;
  std::vector<Screenshot> screenshots;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

// Each throws json::Error with the codec's text.
Release read_plugin_release(const json::Value& value);
Package read_plugin_package(const json::Value& value);
ReleasePin read_release_pin(const json::Value& value);
// The whole text of "catalog.json"; a byte-order mark is not taken.
Catalog parse_catalog_listing(std::string_view text);

// The reply of `catalog_plugin_release`, keys in declaration order.
std::string serialize_catalog_release(const Release& release);

}  // namespace tx::plugins

template <>
struct tx::json::RecordTraits<tx::plugins::Package> {
  using R = tx::plugins::Package;
  static constexpr std::string_view name = "Package";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("download_url", &R::download_url),
      required("size_bytes", &R::size_bytes),
      required("sha256", &R::sha256),
  };
};

template <>
struct tx::json::RecordTraits<tx::plugins::Release> {
  using R = tx::plugins::Release;
  static constexpr std::string_view name = "Release";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("version", &R::version),
      required("name", &R::name),
      required("author", &R::author),
      required("permissions", &R::permissions),
      required("min_app_version", &R::min_app_version),
      required("platforms", &R::platforms),
      required("package", &R::package),
  };
};

template <>
struct tx::json::RecordTraits<tx::plugins::ReleasePin> {
  using R = tx::plugins::ReleasePin;
  static constexpr std::string_view name = "ReleasePin";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("version", &R::version),
      required("sha256", &R::sha256),
  };
};

template <>
struct tx::json::RecordTraits<tx::plugins::MediaPath> {
  using R = tx::plugins::MediaPath;
  static constexpr std::string_view name = "MediaPath";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{required("path", &R::path)};
};

template <>
struct tx::json::RecordTraits<tx::plugins::Provenance> {
  using R = tx::plugins::Provenance;
  static constexpr std::string_view name = "Provenance";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      required("type", &R::type),
      required("app_version", &R::app_version),
      required("captured_at", &R::captured_at),
      required("surface", &R::surface),
  };
};

template <>
struct tx::json::RecordTraits<tx::plugins::Screenshot> {
  using R = tx::plugins::Screenshot;
  static constexpr std::string_view name = "Screenshot";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      required("path", &R::path),
      required("caption", &R::caption),
      required("provenance", &R::provenance),
  };
};

template <>
struct tx::json::RecordTraits<tx::plugins::Catalog> {
  using R = tx::plugins::Catalog;
  static constexpr std::string_view name = "Catalog";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      required("schema_version", &R::schema_version),
      required("category", &R::category),
      required("summary", &R::summary),
      required("description_markdown", &R::description_markdown),
      required("changelog_markdown", &R::changelog_markdown),
      required("icon", &R::icon),
      required("screenshots", &R::screenshots),
  };
};
