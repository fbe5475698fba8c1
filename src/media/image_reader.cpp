// JPEG, PNG, GIF, TIFF and WebP go through libvips, opened on first use: it
// brings dozens of libraries that most runs never need. Only those five
// loaders are allowed; the untrusted ones and the catch-all converters stay
// blocked. BMP is simple enough to read here.
#include "media/image_reader.h"

#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "media/local_file_open.h"
#include "platform/file_handle.h"
#include "platform/library_loader.h"

namespace tx::media {
namespace {

struct VipsTable {
  decltype(&vips_init) init = nullptr;
  decltype(&vips_source_new_from_descriptor) source_from_descriptor = nullptr;
  // One loader per format: the format is known from the first bytes, so
  // no loader is asked to sniff the content.
  decltype(&vips_jpegload_source) jpeg_load = nullptr;
  decltype(&vips_pngload_source) png_load = nullptr;
  decltype(&vips_gifload_source) gif_load = nullptr;
  decltype(&vips_tiffload_source) tiff_load = nullptr;
  decltype(&vips_webpload_source) webp_load = nullptr;
  decltype(&vips_image_get_width) width = nullptr;
  decltype(&vips_image_get_height) height = nullptr;
  decltype(&vips_image_get_bands) bands = nullptr;
  decltype(&vips_image_get_format) band_format = nullptr;
  decltype(&vips_image_write_to_memory) write_to_memory = nullptr;
  decltype(&vips_cast_uchar) cast_uchar = nullptr;
  decltype(&vips_error_buffer) error_buffer = nullptr;
  decltype(&vips_error_clear) error_clear = nullptr;
  decltype(&vips_block_untrusted_set) block_untrusted = nullptr;
  decltype(&vips_operation_block_set) block_operation = nullptr;
  decltype(&vips_cache_set_max) cache_set_max = nullptr;
  decltype(&g_object_unref) unref = nullptr;
  decltype(&g_free) free = nullptr;
};

Result<void> load_vips(VipsTable& table) {
  platform::LibraryLoader loader("libvips.so.42");
  loader.resolve("vips_init", table.init)
      .resolve("vips_source_new_from_descriptor", table.source_from_descriptor)
      .resolve("vips_jpegload_source", table.jpeg_load)
      .resolve("vips_pngload_source", table.png_load)
      .resolve("vips_gifload_source", table.gif_load)
      .resolve("vips_tiffload_source", table.tiff_load)
      .resolve("vips_webpload_source", table.webp_load)
      .resolve("vips_image_get_width", table.width)
      .resolve("vips_image_get_height", table.height)
      .resolve("vips_image_get_bands", table.bands)
      .resolve("vips_image_get_format", table.band_format)
      .resolve("vips_image_write_to_memory", table.write_to_memory)
      .resolve("vips_cast_uchar", table.cast_uchar)
      .resolve("vips_error_buffer", table.error_buffer)
      .resolve("vips_error_clear", table.error_clear)
      .resolve("vips_block_untrusted_set", table.block_untrusted)
      .resolve("vips_operation_block_set", table.block_operation)
      .resolve("vips_cache_set_max", table.cache_set_max)
      .resolve("g_object_unref", table.unref)
      .resolve("g_free", table.free);
  if (!loader.keep()) return fail_text(ErrorKind::Unsupported, loader.failure());
  if (table.init("tarvex") != 0) return fail_text(ErrorKind::Unsupported, "The image library did not start");
  table.block_untrusted(TRUE);
  table.block_operation("VipsForeignLoad", TRUE);
  for (const char* allowed : {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadNsgif",
                              "VipsForeignLoadTiff", "VipsForeignLoadWebp"}) {
    table.block_operation(allowed, FALSE);
  }
  // Every picture is read once; a cache would only keep files open.
  table.cache_set_max(0);
  return {};
}

Result<const VipsTable*> vips_table() { return platform::load_once(&load_vips); }

Error vips_failure(const VipsTable& vips) {
  std::string text = vips.error_buffer();
  vips.error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "The image could not be read";
  return Error::with_text(ErrorKind::Corrupt, std::move(text));
}

Result<void> check_allocation(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
  if (width * height * bytes_per_pixel > kImageAllocationLimit)
    return fail_text(ErrorKind::TooLarge, std::string(kImageTooLarge));
  return {};
}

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

}  // namespace

class ImageReader::Decoder {
 public:
  virtual ~Decoder() = default;
  virtual std::optional<ImageFormat> format() const = 0;
  virtual Result<ImageDimensions> dimensions() = 0;
  virtual Result<DecodedImage> decode() = 0;
};

namespace {

class UnknownImageDecoder final : public ImageReader::Decoder {
 public:
  std::optional<ImageFormat> format() const override { return std::nullopt; }
  Result<ImageDimensions> dimensions() override { return fail_text(ErrorKind::Unsupported, std::string(kImageFormatUnknown)); }
  Result<DecodedImage> decode() override { return fail_text(ErrorKind::Unsupported, std::string(kImageFormatUnknown)); }
};

class VipsImageDecoder final : public ImageReader::Decoder {
 public:
  VipsImageDecoder(ImageFormat format, platform::FileHandle file) : format_(format), file_(std::move(file)) {}
  ~VipsImageDecoder() override {
    if (image_ != nullptr) vips_->unref(image_);
  }

  std::optional<ImageFormat> format() const override { return format_; }

  Result<ImageDimensions> dimensions() override {
    TX_TRY(open_header());
    return ImageDimensions{static_cast<std::uint32_t>(vips_->width(image_)),
                           static_cast<std::uint32_t>(vips_->height(image_))};
  }

  Result<DecodedImage> decode() override {
    TX_TRY(open_header());
    VipsImage* image = image_;
    const VipsBandFormat band_format = vips_->band_format(image);
    std::uint32_t sample_size = band_format == VIPS_FORMAT_USHORT ? 2 : 1;
    const auto width = static_cast<std::uint32_t>(vips_->width(image));
    const auto height = static_cast<std::uint32_t>(vips_->height(image));
    const auto bands = static_cast<std::uint32_t>(vips_->bands(image));
    TX_TRY(check_allocation(width, height, std::uint64_t{bands} * sample_size));
    VipsImage* cast = nullptr;
    if (band_format != VIPS_FORMAT_UCHAR && band_format != VIPS_FORMAT_USHORT) {
      if (vips_->cast_uchar(image, &cast, nullptr) != 0) return fail(vips_failure(*vips_));
      image = cast;
      sample_size = 1;
    }
    std::size_t size = 0;
    void* memory = vips_->write_to_memory(image, &size);
    if (cast != nullptr) vips_->unref(cast);
    if (memory == nullptr) return fail(vips_failure(*vips_));
    DecodedImage decoded{width, height, bands, sample_size, {}};
    decoded.pixels.assign(static_cast<std::uint8_t*>(memory), static_cast<std::uint8_t*>(memory) + size);
    vips_->free(memory);
    return decoded;
  }

 private:
  Result<void> open_header() {
    if (image_ != nullptr) return {};
    vips_ = TX_TRY(vips_table());
    // The source takes a duplicate of the descriptor; ours closes with us.
    VipsSource* source = vips_->source_from_descriptor(file_.get());
    if (source == nullptr) return fail(vips_failure(*vips_));
    int failed = -1;
    switch (format_) {
      case ImageFormat::Jpeg: failed = vips_->jpeg_load(source, &image_, nullptr); break;
      case ImageFormat::Png: failed = vips_->png_load(source, &image_, nullptr); break;
      case ImageFormat::Gif: failed = vips_->gif_load(source, &image_, nullptr); break;
      case ImageFormat::Tiff: failed = vips_->tiff_load(source, &image_, nullptr); break;
      case ImageFormat::Webp: failed = vips_->webp_load(source, &image_, nullptr); break;
      case ImageFormat::Bmp: break;  // read by our own decoder
    }
    vips_->unref(source);
    if (failed != 0 || image_ == nullptr) {
      image_ = nullptr;
      return fail(vips_failure(*vips_));
    }
    return {};
  }

  ImageFormat format_;
  platform::FileHandle file_;
  const VipsTable* vips_ = nullptr;
  VipsImage* image_ = nullptr;
};

// Uncompressed BMP (and bit-field 16/32-bit) with 1, 4, 8, 16, 24 or 32 bits
// per pixel, decoded to RGB. Run-length compressed files are refused.
class BmpImageDecoder final : public ImageReader::Decoder {
 public:
  explicit BmpImageDecoder(platform::FileHandle file) : file_(std::move(file)) {}

  std::optional<ImageFormat> format() const override { return ImageFormat::Bmp; }

  Result<ImageDimensions> dimensions() override {
    TX_TRY(read_header());
    return ImageDimensions{width_, height_};
  }

  Result<DecodedImage> decode() override {
    TX_TRY(read_header());
    // Both the rows read (up to 4 bytes a pixel) and the RGB made stay under the limit.
    TX_TRY(check_allocation(width_, height_, std::max<std::uint32_t>(3, bit_count_ / 8)));
    const std::uint64_t row_size = ((std::uint64_t{width_} * bit_count_ + 31) / 32) * 4;
    const std::string rows = TX_TRY(platform::read_at(file_.get(), pixel_offset_, static_cast<std::size_t>(row_size * height_)));
    if (rows.size() < row_size * height_) return fail(bmp_failure("The BMP file is truncated"));
    DecodedImage image{width_, height_, 3, 1, {}};
    image.pixels.resize(std::uint64_t{width_} * height_ * 3);
    for (std::uint32_t y = 0; y < height_; ++y) {
      const std::uint32_t source_row = top_down_ ? y : height_ - 1 - y;
      const auto* row = reinterpret_cast<const std::uint8_t*>(rows.data()) + row_size * source_row;
      std::uint8_t* out = image.pixels.data() + std::uint64_t{y} * width_ * 3;
      for (std::uint32_t x = 0; x < width_; ++x, out += 3) {
        TX_TRY(pixel(row, x, out));
      }
    }
    return image;
  }

 private:
  Result<void> pixel(const std::uint8_t* row, std::uint32_t x, std::uint8_t* out) const {
    if (bit_count_ <= 8) {
      const std::uint32_t per_byte = 8 / bit_count_;
      const std::uint8_t byte = row[x / per_byte];
      const std::uint32_t shift = 8 - bit_count_ * (x % per_byte + 1);
      const std::uint32_t index = (byte >> shift) & ((1u << bit_count_) - 1);
      if (index * 4 + 3 > palette_.size()) return fail(bmp_failure("The BMP palette is too short"));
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

  static std::uint8_t masked_channel(std::uint32_t value, std::uint32_t mask) {
    if (mask == 0) return 0;
    const int shift = __builtin_ctz(mask);
    const std::uint32_t maximum = mask >> shift;
    return static_cast<std::uint8_t>(((value & mask) >> shift) * 255 / maximum);
  }

  Result<void> read_header() {
    if (read_) return {};
    const std::string header = TX_TRY(platform::read_at(file_.get(), 0, 14 + 124));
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
        const std::string masks = TX_TRY(platform::read_at(file_.get(), 14 + 40, 12));
        if (masks.size() < 12) return fail(bmp_failure("The BMP header is truncated"));
        red_mask_ = le_u32(masks, 0), green_mask_ = le_u32(masks, 4), blue_mask_ = le_u32(masks, 8);
        compression = 0;
      }
      if (bit_count_ <= 8) {
        const std::uint32_t colours = used_colours != 0 ? std::min(used_colours, 256u) : (1u << bit_count_);
        const std::uint64_t palette_at = 14 + info_size + (le_u32(header, 30) == 3 && info_size == 40 ? 12 : 0);
        palette_ = TX_TRY(platform::read_at(file_.get(), palette_at, colours * palette_entry));
      }
    } else {
      return fail(bmp_failure("The BMP header is not supported"));
    }
    if (compression != 0) return fail(bmp_failure("Compressed BMP files are not supported"));
    if (bit_count_ != 1 && bit_count_ != 4 && bit_count_ != 8 && bit_count_ != 16 && bit_count_ != 24 &&
        bit_count_ != 32)
      return fail(bmp_failure("The BMP bit depth is not supported"));
    if (info_size == 12 && bit_count_ <= 8) {
      // Three-byte palette entries: widen them to four.
      const std::string entries = TX_TRY(platform::read_at(file_.get(), 26, (1u << bit_count_) * 3));
      palette_.clear();
      for (std::size_t i = 0; i + 3 <= entries.size(); i += 3) palette_ += entries.substr(i, 3) + '\0';
    }
    if (width_ == 0 || height_ == 0) return fail(bmp_failure("The BMP size is invalid"));
    read_ = true;
    return {};
  }

  platform::FileHandle file_;
  bool read_ = false;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t bit_count_ = 0;
  bool top_down_ = false;
  std::uint64_t pixel_offset_ = 0;
  std::uint32_t red_mask_ = 0;
  std::uint32_t green_mask_ = 0;
  std::uint32_t blue_mask_ = 0;
  std::string palette_;
};

}  // namespace

std::optional<ImageFormat> image_format_from_magic(std::string_view b) {
  if (b.starts_with("\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  if (b.starts_with("\x89PNG\r\n\x1A\n")) return ImageFormat::Png;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return ImageFormat::Gif;
  if (b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4)))
    return ImageFormat::Tiff;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return ImageFormat::Webp;
  if (b.starts_with("BM")) return ImageFormat::Bmp;
  return std::nullopt;
}

ImageReader::ImageReader(std::unique_ptr<Decoder> decoder) : decoder_(std::move(decoder)) {}
ImageReader::ImageReader(ImageReader&&) noexcept = default;
ImageReader& ImageReader::operator=(ImageReader&&) noexcept = default;
ImageReader::~ImageReader() = default;

std::optional<ImageFormat> ImageReader::format() const { return decoder_->format(); }
Result<ImageDimensions> ImageReader::dimensions() { return decoder_->dimensions(); }
Result<DecodedImage> ImageReader::decode() { return decoder_->decode(); }

Result<ImageReader> open_image_reader(std::string_view path) {
  auto file = TX_TRY(open_local_file_without_recall(path));
  const std::string first = TX_TRY(platform::read_at(file.get(), 0, 16));
  const auto format = image_format_from_magic(first);
  if (!format) return ImageReader(std::make_unique<UnknownImageDecoder>());
  if (*format == ImageFormat::Bmp) return ImageReader(std::make_unique<BmpImageDecoder>(std::move(file)));
  return ImageReader(std::make_unique<VipsImageDecoder>(*format, std::move(file)));
}

Result<DecodedImage> decode_image_file(std::string_view path) {
  auto reader = TX_TRY(open_image_reader(path));
  return reader.decode();
}

}  // namespace tx::media
