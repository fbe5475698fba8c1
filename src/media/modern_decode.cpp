#include "media/modern_decode.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tx::media {
namespace {

std::uint32_t be32_at(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

}  // namespace

Result<ModernFormat> recognise_modern_format(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kModernSourceLimit)
    return fail_text(ErrorKind::TooLarge, std::string(kSourceEmptyOrTooLarge));
  if (bytes.size() >= 2 && bytes.starts_with("\xFF\x0A")) return ModernFormat::JpegXl;
  if (bytes.size() < 12) return fail_text(ErrorKind::Corrupt, std::string(kInvalidModernSignature));
  if (bytes.starts_with(std::string_view("\0\0\0\x0CJXL \x0D\x0A\x87\x0A", 12))) return ModernFormat::JpegXl;
  if (bytes.substr(4, 4) == "ftyp") return ModernFormat::Avif;
  return fail_text(ErrorKind::Corrupt, std::string(kInvalidModernSignature));
}

Result<void> check_decode_dimensions(std::uint32_t width, std::uint32_t height) {
  if (width < 1 || height < 1 || width > kDecodeSideLimit || height > kDecodeSideLimit ||
      std::uint64_t{width} * height > kDecodePixelLimit)
    return fail_text(ErrorKind::TooLarge, std::string(kDecodeLimit));
  return {};
}

Result<void> check_avif_result(std::uint32_t code) {
  if (code == 0) return {};
  return fail_text(ErrorKind::Corrupt, fmt::format("AVIF decoding failed (code {})", code));
}

std::optional<Cicp> cicp_of_icc_profile(std::string_view icc) {
  if (icc.size() < 132) return std::nullopt;
  const std::uint64_t count = be32_at(icc, 128);
  if (count == 0 || 132 + count * 12 > icc.size()) return std::nullopt;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t entry = 132 + static_cast<std::size_t>(i) * 12;
    if (icc.substr(entry, 4) != "cicp") continue;
    const std::uint64_t offset = be32_at(icc, entry + 4);
    const std::uint64_t size = be32_at(icc, entry + 8);
    if (offset + size > icc.size() || size < 4) return std::nullopt;
    const std::string_view data = icc.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
    if (!data.starts_with("cicp")) continue;
    if (size < 12) return std::nullopt;
    if (data[10] == 0 && data[11] == 1)
      return Cicp{static_cast<std::uint8_t>(data[8]), static_cast<std::uint8_t>(data[9])};
  }
  return std::nullopt;
}

std::vector<std::uint16_t> encode_linear_to_pq(std::span<const float> samples, float intensity_target) {
  std::vector<std::uint16_t> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float v = samples[i];
    float x;
    if (i % 4 == 3) {
      x = std::min(std::max(v, 0.0f), 1.0f);
    } else {
      float y = std::max(v * intensity_target, 0.0f) / 10000.0f;
      y = std::min(y, 1.0f);
      const float e = std::pow(y, 0.1593017578125f);
      x = std::pow((0.8359375f + 18.8515625f * e) / (1.0f + 18.6875f * e), 78.84375f);
    }
    const float coded = std::round(x * 65535.0f);  // halves away from zero
    out[i] = static_cast<std::uint16_t>(std::clamp(coded, 0.0f, 65535.0f));
  }
  return out;
}

Result<std::string> icc_profile_for_cicp(std::uint16_t primaries, std::uint16_t transfer) {
  if (primaries != 1 && primaries != 2 && primaries != 9 && primaries != 12)
    return fail_text(ErrorKind::Unsupported, "Unsupported AVIF color primaries");
  switch (transfer) {
    case 1: case 2: case 6: case 8: case 13: case 14: case 15: case 16: case 18: break;
    default: return fail_text(ErrorKind::Unsupported, "Unsupported AVIF transfer function");
  }
  return fail_text(ErrorKind::Unsupported, "Colour profiles are not available yet");
}

Result<DecodedModernImage> decode_modern_image(std::string_view bytes, bool first_frame_only) {
  (void)first_frame_only;
  const ModernFormat format = TX_TRY(recognise_modern_format(bytes));
  (void)format;
  return fail_text(ErrorKind::Unsupported, "JPEG XL and AVIF decoding is not available yet");
}

}  // namespace tx::media
