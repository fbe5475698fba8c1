// Catalog icons and screenshots: only the catalog's own content-addressed
// image paths, downloaded within fixed limits, proven against the digest the
// address names, decoded, fitted into 1600 x 1200 and answered as a freshly
// encoded PNG data URL, so the page shows no byte the catalog sent.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "plugins/plugin_network_state.h"
#include "url/web_url.h"

namespace tx::plugins {

inline constexpr std::string_view kCatalogImageLimit = "Catalog image limit reached";
inline constexpr std::string_view kInvalidCatalogImage = "Invalid catalog image";
inline constexpr std::string_view kCatalogImageOrigin = "Invalid catalog image origin or path";
inline constexpr std::string_view kCatalogImageTimedOut = "Catalog image timed out";
inline constexpr std::string_view kCatalogImageChecksum = "Catalog image checksum mismatch";
inline constexpr std::string_view kUnsupportedCatalogImage = "Unsupported catalog image";
inline constexpr std::string_view kCatalogImageDimensions = "Catalog image dimensions exceed limit";
inline constexpr std::string_view kCatalogImagePreviewTooLarge = "Catalog image preview exceeds size limit";
inline constexpr std::string_view kCatalogImageProcessing = "Catalog image processing failed";

inline constexpr std::uint64_t kCatalogImageByteLimit = 4'194'304;

// The address and the digest it names.
Result<std::pair<url::WebUrl, std::string>> parse_catalog_image_url(std::string_view address);

// The output size for a source of width x height: scaled (up or down) to
// touch the 1600 x 1200 box.
std::pair<int, int> fit_catalog_image(int width, int height);

// Digest check, then decode, fit and re-encode. Blocking.
Result<std::string> hash_catalog_image(std::string_view bytes, std::string_view digest);

// The whole request after the slot is taken. Blocking.
Result<std::string> fetch_catalog_image(const PluginNetwork& network, std::string_view address);

// Holds one of the two image permits until the reply.
class ImageSlot {
 public:
  explicit ImageSlot(const PluginNetwork& network) : network_(network) {}
  ~ImageSlot() { network_.give_back_image_slot(); }
  ImageSlot(const ImageSlot&) = delete;
  ImageSlot& operator=(const ImageSlot&) = delete;

 private:
  const PluginNetwork& network_;
};

}  // namespace tx::plugins
