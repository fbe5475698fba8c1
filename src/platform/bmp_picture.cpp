/*
 * Turns an uncompressed BMP into RGB bytes, reading the file through a callback that takes an
 * offset and a length. read_header() fills the fields the rest depends on: size, depth, row order,
 * channel masks and palette. decode() goes through header() first and checks the limits before it
 * reads or allocates any pixels, then has pixel() convert them one by one. A header that fails
 * leaves read_done_ unset, so the next call parses it again.
 */
#include "platform/bmp_picture.h"

#include <algorithm>
#include <climits>

namespace tx::platform {
namespace {

// The caller must have checked that four bytes exist from `at`. The cast to an unsigned byte keeps
// values from 0x80 up from being sign-extended over the higher bytes.
std::uint32_t le_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}
std::uint16_t le_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                    (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
}

Error bmp_failure(std::string_view what) { return Error::with_text(ErrorKind::Corrupt, std::string(what)); }

// Scales the bits under the mask to 0-255: with mask 0x7C00 the shift is 10 and the maximum 31, so
// a field of 16 gives 16 * 255 / 31 = 131. A zero mask returns early, because __builtin_ctz(0) is
// undefined and the division would be by zero.
std::uint8_t masked_channel(std::uint32_t value, std::uint32_t mask) {
  if (mask == 0) return 0;
  const int shift = __builtin_ctz(mask);
  const std::uint32_t maximum = mask >> shift;
  return static_cast<std::uint8_t>(((value & mask) >> shift) * 255 / maximum);
}

}  // namespace

Result<PictureHeader> BmpPicture::header() {
  TX_TRY(read_header());
  // The rows as read (up to 4 bytes a pixel) and the RGB made from them.
  return PictureHeader{width_, height_, std::max<std::uint32_t>(3, bit_count_ / 8), 1};
}

Result<DecodedPicture> BmpPicture::decode(const DecodeLimits& limits) {
  TX_TRY(check_decode_limits(TX_TRY(header()), limits));
  // Rows are padded to whole 4-byte units: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
  // units, so 12 bytes.
  const std::uint64_t row_size = ((std::uint64_t{width_} * bit_count_ + 31) / 32) * 4;
  const std::string rows = TX_TRY(read_(pixel_offset_, static_cast<std::size_t>(row_size * height_)));
  if (rows.size() < row_size * height_) return fail(bmp_failure("The BMP file is truncated"));
  DecodedPicture image{width_, height_, 3, 1, {}};
  image.pixels.resize(std::uint64_t{width_} * height_ * 3);
  for (std::uint32_t y = 0; y < height_; ++y) {
    // Unless the height was negative, the last row is stored first: with 10 rows, output row 0
    // comes from source row 9.
    const std::uint32_t source_row = top_down_ ? y : height_ - 1 - y;
    const auto* row = reinterpret_cast<const std::uint8_t*>(rows.data()) + row_size * source_row;
    std::uint8_t* out = image.pixels.data() + std::uint64_t{y} * width_ * 3;
    for (std::uint32_t x = 0; x < width_; ++x, out += 3) {
      TX_TRY(pixel(row, x, out));
    }
  }
  return image;
}

Result<void> BmpPicture::pixel(const std::uint8_t* row, std::uint32_t x, std::uint8_t* out) const {
  if (bit_count_ <= 8) {
    const std::uint32_t per_byte = 8 / bit_count_;
    const std::uint8_t byte = row[x / per_byte];
    // The leftmost pixel sits in the highest bits: at 4 bits a pixel, x = 2 reads byte 1 with
    // shift 4, and x = 3 reads the same byte with shift 0.
    const std::uint32_t shift = 8 - bit_count_ * (x % per_byte + 1);
    const std::uint32_t index = (byte >> shift) & ((1u << bit_count_) - 1);
    if (index * 4 + 3 > palette_.size()) return fail(bmp_failure("The BMP palette is too short"));
    // Palette entries are stored blue, green, red and a filler byte, so the order is reversed for
    // RGB.
    out[0] = static_cast<std::uint8_t>(palette_[index * 4 + 2]);
    out[1] = static_cast<std::uint8_t>(palette_[index * 4 + 1]);
    out[2] = static_cast<std::uint8_t>(palette_[index * 4]);
    return {};
  }
  std::uint32_t value = 0;
  const std::uint32_t bytes = bit_count_ / 8;
  for (std::uint32_t i = 0; i < bytes; ++i) value |= std::uint32_t{row[x * bytes + i]} << (8 * i);
  if (bit_count_ == 24) {
    out[0] = static_cast<std::uint8_t>(value >> 16);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value);
    return {};
  }
  const std::uint32_t masks[3] = {red_mask_, green_mask_, blue_mask_};
  for (int c = 0; c < 3; ++c) out[c] = masked_channel(value, masks[c]);
  return {};
}

Result<void> BmpPicture::read_header() {
  if (read_done_) return {};
  const std::string header = TX_TRY(read_(0, 14 + 124));
  // 26 bytes are the 14-byte file header and the smallest info header of 12, enough for the reads
  // up to the depth at offset 24.
  if (header.size() < 26 || header[0] != 'B' || header[1] != 'M') return fail(bmp_failure("The BMP header is truncated"));
  pixel_offset_ = le_u32(header, 10);
  const std::uint32_t info_size = le_u32(header, 14);
  std::uint32_t compression = 0;
  std::uint32_t palette_entry = 4;
  if (info_size == 12) {
    width_ = le_u16(header, 18);
    height_ = le_u16(header, 20);
    bit_count_ = le_u16(header, 24);
    palette_entry = 3;
  } else if (info_size >= 40 && header.size() >= 14 + 40) {
    const auto width = static_cast<std::int32_t>(le_u32(header, 18));
    const auto height = static_cast<std::int32_t>(le_u32(header, 22));
    // INT32_MIN is refused because negating it for a top-down picture would overflow.
    if (width <= 0 || height == 0 || height == INT32_MIN) return fail(bmp_failure("The BMP size is invalid"));
    width_ = static_cast<std::uint32_t>(width);
    top_down_ = height < 0;
    height_ = static_cast<std::uint32_t>(top_down_ ? -height : height);
    bit_count_ = le_u16(header, 28);
    compression = le_u32(header, 30);
    const std::uint32_t used_colours = le_u32(header, 46);
    if (bit_count_ == 16) red_mask_ = 0x7C00, green_mask_ = 0x03E0, blue_mask_ = 0x001F;
    if (bit_count_ == 32) red_mask_ = 0xFF0000, green_mask_ = 0xFF00, blue_mask_ = 0xFF;
    if (compression == 3 || compression == 6) {
      // Bit fields follow a 40-byte header, or sit inside a larger one.
      const std::string masks = TX_TRY(read_(14 + 40, 12));
      if (masks.size() < 12) return fail(bmp_failure("The BMP header is truncated"));
      red_mask_ = le_u32(masks, 0), green_mask_ = le_u32(masks, 4), blue_mask_ = le_u32(masks, 8);
      // The masks are all that bit fields add, so the pixels now count as uncompressed and pass
      // the check below. The palette offset therefore has to look at the header's own field again.
      compression = 0;
    }
    if (bit_count_ <= 8) {
      const std::uint32_t colours = used_colours != 0 ? std::min(used_colours, 256u) : (1u << bit_count_);
      // The palette follows the info header: at offset 54 after a 40-byte one, or at 66 when 12
      // bytes of masks stand between.
      const std::uint64_t palette_at = 14 + info_size + (le_u32(header, 30) == 3 && info_size == 40 ? 12 : 0);
      palette_ = TX_TRY(read_(palette_at, colours * palette_entry));
    }
  } else {
    return fail(bmp_failure("The BMP header is not supported"));
  }
  if (compression != 0) return fail(bmp_failure("Compressed BMP files are not supported"));
  if (bit_count_ != 1 && bit_count_ != 4 && bit_count_ != 8 && bit_count_ != 16 && bit_count_ != 24 &&
      bit_count_ != 32)
    return fail(bmp_failure("The BMP bit depth is not supported"));
  // pixel() steps through the palette four bytes at a time, so 16 colours grow here from 48 bytes
  // to 64. An incomplete last entry is dropped.
  if (info_size == 12 && bit_count_ <= 8) {
    // Three-byte palette entries: widen them to four.
    const std::string entries = TX_TRY(read_(26, (1u << bit_count_) * 3));
    palette_.clear();
    for (std::size_t i = 0; i + 3 <= entries.size(); i += 3) palette_ += entries.substr(i, 3) + '\0';
  }
  if (width_ == 0 || height_ == 0) return fail(bmp_failure("The BMP size is invalid"));
  read_done_ = true;
  return {};
}

}  // namespace tx::platform
