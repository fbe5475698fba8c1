#include "plugins/catalog_image.h"

#include <openssl/evp.h>
#include <vips/vips.h>

#include <cmath>
#include <vector>

#include "platform/library_loader.h"
#include "plugins/catalog_client.h"

namespace tx::plugins {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBoxWidth = 1600;
constexpr int kBoxHeight = 1200;
constexpr int kMaxSide = 8'192;
constexpr std::uint64_t kMaxPixels = 32'000'000;

std::unexpected<Error> image_error(std::string_view text) {
  return fail_text(ErrorKind::Other, std::string(text));
}

// The image library's buffer loaders, thumbnailer and PNG writer, loaded on
// first use like the media decoder's table. Untrusted loaders stay blocked.
struct CatalogVips {
  decltype(&vips_init) init = nullptr;
  decltype(&vips_jpegload_buffer) jpeg_load = nullptr;
  decltype(&vips_pngload_buffer) png_load = nullptr;
  decltype(&vips_webpload_buffer) webp_load = nullptr;
  decltype(&vips_image_get_width) width = nullptr;
  decltype(&vips_image_get_height) height = nullptr;
  decltype(&vips_thumbnail_image) thumbnail = nullptr;
  decltype(&vips_pngsave_buffer) png_save = nullptr;
  decltype(&vips_error_clear) error_clear = nullptr;
  decltype(&vips_block_untrusted_set) block_untrusted = nullptr;
  decltype(&g_object_unref) unref = nullptr;
  decltype(&g_free) free = nullptr;
};

Result<void> load_catalog_vips(CatalogVips& table) {
  platform::LibraryLoader loader("libvips.so.42");
  loader.resolve("vips_init", table.init)
      .resolve("vips_jpegload_buffer", table.jpeg_load)
      .resolve("vips_pngload_buffer", table.png_load)
      .resolve("vips_webpload_buffer", table.webp_load)
      .resolve("vips_image_get_width", table.width)
      .resolve("vips_image_get_height", table.height)
      .resolve("vips_thumbnail_image", table.thumbnail)
      .resolve("vips_pngsave_buffer", table.png_save)
      .resolve("vips_error_clear", table.error_clear)
      .resolve("vips_block_untrusted_set", table.block_untrusted)
      .resolve("g_object_unref", table.unref)
      .resolve("g_free", table.free);
  if (!loader.keep()) return fail_text(ErrorKind::Unsupported, loader.failure());
  if (table.init("tarvex") != 0) return fail_text(ErrorKind::Unsupported, "The image library did not start");
  table.block_untrusted(TRUE);
  return {};
}

Result<const CatalogVips*> catalog_vips() { return platform::load_once(&load_catalog_vips); }

class VipsRef {
 public:
  VipsRef(const CatalogVips& vips, VipsImage* image) : vips_(vips), image_(image) {}
  ~VipsRef() {
    if (image_ != nullptr) vips_.unref(image_);
  }
  VipsRef(const VipsRef&) = delete;
  VipsRef& operator=(const VipsRef&) = delete;
  VipsImage* get() const { return image_; }

 private:
  const CatalogVips& vips_;
  VipsImage* image_;
};

enum class Signature : std::uint8_t { Png, Jpeg, Webp, OtherImage, Unknown };

Signature recognise(std::string_view bytes) {
  const auto starts = [&](std::string_view prefix) { return bytes.starts_with(prefix); };
  using namespace std::string_view_literals;
  if (starts("\x89PNG\r\n\x1A\n"sv)) return Signature::Png;
  if (starts("\xFF\xD8\xFF"sv)) return Signature::Jpeg;
  if (starts("RIFF"sv)) return Signature::Webp;
  // Recognised, never decoded here: GIF, BMP, TIFF, ICO, JPEG XL, and the
  // ISO media formats (AVIF, HEIF).
  if (starts("GIF87a"sv) || starts("GIF89a"sv) || starts("BM"sv) || starts("II*\0"sv) ||
      starts("MM\0*"sv) || starts("\0\0\1\0"sv) || starts("\xFF\x0A"sv) ||
      starts("\0\0\0\x0CJXL \r\n\x87\n"sv)) {
    return Signature::OtherImage;
  }
  if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp") {
    const auto brand = bytes.substr(8, 4);
    for (const auto known : {"avif"sv, "avis"sv, "heic"sv, "heix"sv, "hevc"sv, "heim"sv, "heis"sv,
                             "mif1"sv, "msf1"sv}) {
      if (brand == known) return Signature::OtherImage;
    }
  }
  return Signature::Unknown;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), hash, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[hash[i] >> 4];
    out += kHex[hash[i] & 0xF];
  }
  return out;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

Result<std::pair<url::WebUrl, std::string>> parse_catalog_image_url(std::string_view address) {
  auto url = url::parse_url(address);
  if (!url) return image_error(kInvalidCatalogImage);
  const std::string path = url->pathname();
  const auto parts = split_path(path);
  const bool shaped = url->origin() == catalog_base_url() && url->username.empty() &&
                      url->password.empty() && !url->query && !url->fragment &&
                      !url->has_opaque_path && parts.size() == 7 && parts[0].empty() &&
                      parts[1] == "api" && parts[2] == "v1" && parts[3] == "plugins" &&
                      parts[5] == "images";
  if (!shaped) return image_error(kCatalogImageOrigin);
  TX_TRY(validate_catalog_release_identity(parts[4], "0.0.0", parts[6]));
  std::string digest(parts[6]);
  return std::pair{std::move(*url), std::move(digest)};
}

std::pair<int, int> fit_catalog_image(int width, int height) {
  const double ratio = std::min(static_cast<double>(kBoxWidth) / width,
                                static_cast<double>(kBoxHeight) / height);
  const auto scaled = [&](int side) {
    return std::max(1L, std::lround(static_cast<double>(side) * ratio));
  };
  return {static_cast<int>(scaled(width)), static_cast<int>(scaled(height))};
}

Result<std::string> hash_catalog_image(std::string_view bytes, std::string_view digest) {
  if (sha256_hex(bytes) != digest) return image_error(kCatalogImageChecksum);
  const Signature signature = recognise(bytes);
  if (signature == Signature::Unknown) return image_error(kInvalidCatalogImage);
  if (signature == Signature::OtherImage) return image_error(kUnsupportedCatalogImage);

  const auto loaded = catalog_vips();
  if (!loaded) return image_error(kCatalogImageProcessing);
  const CatalogVips& vips = **loaded;
  // The loaders read the header now and the pixels only when asked.
  void* data = const_cast<char*>(bytes.data());
  VipsImage* opened = nullptr;
  int failed = 0;
  // A picture cut short is a failed decode, not a picture with a grey end.
  constexpr VipsFailOn kFailOn = VIPS_FAIL_ON_TRUNCATED;
  switch (signature) {
    case Signature::Png: failed = vips.png_load(data, bytes.size(), &opened, "fail_on", kFailOn, nullptr); break;
    case Signature::Jpeg: failed = vips.jpeg_load(data, bytes.size(), &opened, "fail_on", kFailOn, nullptr); break;
    default: failed = vips.webp_load(data, bytes.size(), &opened, "fail_on", kFailOn, nullptr); break;
  }
  const VipsRef image(vips, opened);
  if (failed != 0 || opened == nullptr) {
    vips.error_clear();
    return image_error(kInvalidCatalogImage);
  }
  const int width = vips.width(image.get());
  const int height = vips.height(image.get());
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxPixels) {
    return image_error(kCatalogImageDimensions);
  }
  const auto [out_width, out_height] = fit_catalog_image(width, height);
  VipsImage* resized = nullptr;
  if (vips.thumbnail(image.get(), &resized, out_width, "height", out_height, "size",
                     VIPS_SIZE_FORCE, nullptr) != 0) {
    vips.error_clear();
    return image_error(kInvalidCatalogImage);
  }
  const VipsRef fitted(vips, resized);
  void* png = nullptr;
  std::size_t png_size = 0;
  // Decoding happens here, pulled through the resize by the encoder.
  if (vips.png_save(fitted.get(), &png, &png_size, nullptr) != 0 || png == nullptr) {
    vips.error_clear();
    return image_error(kInvalidCatalogImage);
  }
  const std::string encoded(static_cast<const char*>(png), png_size);
  vips.free(png);
  if (encoded.size() > kCatalogImageByteLimit) return image_error(kCatalogImagePreviewTooLarge);
  return "data:image/png;base64," + base64(encoded);
}

Result<std::string> fetch_catalog_image(const PluginNetwork& network, std::string_view address) {
  const auto [url, digest] = TX_TRY(parse_catalog_image_url(address));
  const auto deadline = Clock::now() + network.timings().catalog_image;
  auto bytes = fetch_catalog_resource(network, url, kCatalogImageByteLimit, deadline);
  if (!bytes) {
    if (is_deadline_outcome(bytes.error())) return image_error(kCatalogImageTimedOut);
    return std::unexpected(std::move(bytes).error());
  }
  try {
    return hash_catalog_image(*bytes, digest);
  } catch (const std::exception&) {
    return image_error(kCatalogImageProcessing);
  }
}

}  // namespace tx::plugins
