/*
 * Turns the address of a catalog image into a PNG data URL. The address is taken apart first and
 * gives both the URL to fetch and the digest its bytes must have. The fetched bytes pass the
 * digest, signature and dimension checks in that order, so pixels are decoded only for an image
 * whose content and size are already accepted. The picture is then resized and encoded anew, and
 * each failure returns one of the fixed error texts or the fetch's own error.
 */
#include "plugins/catalog_image.h"

#include <openssl/evp.h>

#include <cmath>
#include <vector>

#include "platform/picture_decoder.h"
#include "plugins/catalog_client.h"

namespace tx::plugins {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBoxWidth = 1600;
constexpr int kBoxHeight = 1200;
constexpr int kMaxSide = 8'192;
// A bound of its own beside the side limit: 8192 x 8192 would be 67,108,864 pixels and is refused,
// while 8192 x 3906 just fits.
constexpr std::uint64_t kMaxPixels = 32'000'000;
// The largest source the checks above let through, at 4 bands of 16 bits.
constexpr platform::DecodeLimits kCatalogDecodeLimits{kMaxSide, kMaxSide, kMaxPixels * 4 * 2};

std::unexpected<Error> image_error(std::string_view text) {
  return fail_text(ErrorKind::Other, std::string(text));
}

enum class Signature : std::uint8_t { Png, Jpeg, Webp, OtherImage, Unknown };

Signature recognise(std::string_view bytes) {
  // The prefixes are string_view literals because some contain zero bytes. As plain C strings they
  // would end at the first zero, and one that begins with zero would be empty and match
  // everything.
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
  // An ISO media file has "ftyp" at bytes 4 to 7 and its major brand at 8 to 11, hence the minimum
  // of 12 bytes.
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
  // Every started group of 3 bytes gives 4 characters, so 4 bytes need 8. EVP_EncodeBlock also
  // writes a closing zero, which falls on the string's own terminator and is not counted in its
  // result.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Empty parts are kept, so a leading slash gives an empty first part and a doubled or trailing
// slash changes the count. The parts are views into `path`, which must outlive them.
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
  // The count is tested before any part is read by index. "/api/v1/plugins/x/images/y" splits into
  // 7 parts, the first empty; a trailing slash would make 8 and be refused.
  const bool shaped = url->origin() == catalog_base_url() && url->username.empty() &&
                      url->password.empty() && !url->query && !url->fragment &&
                      !url->has_opaque_path && parts.size() == 7 && parts[0].empty() &&
                      parts[1] == "api" && parts[2] == "v1" && parts[3] == "plugins" &&
                      parts[5] == "images";
  if (!shaped) return image_error(kCatalogImageOrigin);
  // The address carries no version, so a fixed well-formed one fills that argument and only the id
  // and digest are really tested.
  TX_TRY(validate_catalog_release_identity(parts[4], "0.0.0", parts[6]));
  std::string digest(parts[6]);
  return std::pair{std::move(*url), std::move(digest)};
}

std::pair<int, int> fit_catalog_image(int width, int height) {
  // The smaller ratio makes both sides fit: 3200 x 1200 gives 0.5 and 1600 x 600. Both sides must
  // be at least 1, which the caller checks.
  const double ratio = std::min(static_cast<double>(kBoxWidth) / width,
                                static_cast<double>(kBoxHeight) / height);
  const auto scaled = [&](int side) {
    // A very thin picture would round to nothing: 8192 x 1 has a ratio near 0.195, so its height
    // is raised from 0 to 1.
    return std::max(1L, std::lround(static_cast<double>(side) * ratio));
  };
  return {static_cast<int>(scaled(width)), static_cast<int>(scaled(height))};
}

Result<std::string> hash_catalog_image(std::string_view bytes, std::string_view digest) {
  if (sha256_hex(bytes) != digest) return image_error(kCatalogImageChecksum);
  const Signature signature = recognise(bytes);
  if (signature == Signature::Unknown) return image_error(kInvalidCatalogImage);
  if (signature == Signature::OtherImage) return image_error(kUnsupportedCatalogImage);

  auto decoder = platform::PictureDecoder::from_bytes(bytes);
  if (!decoder) return image_error(kInvalidCatalogImage);
  // The dimensions come from the header, so an oversized picture is refused before its pixels are
  // decoded.
  const auto header = decoder->header();
  if (!header) return image_error(kInvalidCatalogImage);
  const std::uint32_t width = header->width;
  const std::uint32_t height = header->height;
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide ||
      std::uint64_t{width} * height > kMaxPixels) {
    return image_error(kCatalogImageDimensions);
  }
  const auto [out_width, out_height] = fit_catalog_image(static_cast<int>(width), static_cast<int>(height));
  // Damaged data fails the decode rather than leaving grey rows.
  const auto fitted = decoder->decode_resized(kCatalogDecodeLimits, static_cast<std::uint32_t>(out_width),
                                              static_cast<std::uint32_t>(out_height));
  if (!fitted) return image_error(kInvalidCatalogImage);
  const auto encoded = platform::encode_picture_png(*fitted);
  if (!encoded) return image_error(kInvalidCatalogImage);
  // A small compressed source can grow as PNG, so the output is measured too. The limit applies
  // before base64, which adds about a third.
  if (encoded->size() > kCatalogImageByteLimit) return image_error(kCatalogImagePreviewTooLarge);
  return "data:image/png;base64," + base64(*encoded);
}

Result<std::string> fetch_catalog_image(const PluginNetwork& network, std::string_view address) {
  const auto [url, digest] = TX_TRY(parse_catalog_image_url(address));
  // The time starts after the address is accepted and bounds the fetch, not the decoding that
  // follows.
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
