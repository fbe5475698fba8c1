/*
 * Finds the GPS position stored in a photo and makes a small JPEG preview of it, both through a
 * reader that borrows an open descriptor. The position search walks JPEG segments or PNG and WebP
 * chunks, seeking over payloads until an EXIF block turns up. The preview sniffs the format,
 * checks the dimensions, rewinds, decodes to RGB, resamples and encodes. Steps that use the reader
 * share one file offset, so each relies on where the previous one left it.
 */
#include "media/geographic_reader.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "media/exif_gps_reader.h"
#include "media/image_reader.h"
#include "platform/jpeg_encoding.h"
#include "platform/picture_decoder.h"
#include "platform/os_error.h"

namespace tx::media {
namespace {

std::unexpected<Error> map_failure(std::string_view text) { return fail_text(ErrorKind::Invalid, std::string(text)); }

// A step with a fixed text of its own replaces the reader's.
template <class T>
Result<T> or_text(Result<T> result, std::string_view text) {
  // The first error is dropped whatever its kind, so a cancelled read also comes out under the
  // fixed text.
  if (!result) return map_failure(text);
  return result;
}

constexpr std::array<std::uint8_t, 6> kExifIdentifier{0x45, 0x78, 0x69, 0x66, 0x00, 0x00};
// Atomic because the hook may be set on one thread and run on another; null means no hook.
std::atomic<void (*)()> before_rewind_hook{nullptr};

// The preview's decoder allowances: 512 MiB for headers and JPEG reduced on
// decode, 128 MiB for the full decode of any other format.
constexpr DecodeLimits kHeaderDecodeLimits{};
// The first two limits sit at the 32-bit maximum, so the byte allowance, 128 * 1,048,576, is the
// one that binds.
constexpr DecodeLimits kFullDecodeLimits{std::numeric_limits<std::uint32_t>::max(),
                                         std::numeric_limits<std::uint32_t>::max(), 134'217'728};

std::uint32_t big_endian_u32(const std::uint8_t* bytes) {
  // Widened before shifting: a plain byte would promote to signed int, and a value of 0x80 or more
  // shifted by 24 would reach its sign bit.
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}
std::uint32_t little_endian_u32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[3]} << 24 | std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[1]} << 8 | bytes[0];
}

Result<void> skip_image_bytes(GeographicReader& reader, std::uint64_t count, std::uint64_t file_size) {
  const std::uint64_t position = TX_TRY(reader.seek(0, SEEK_CUR));
  // The check is needed because lseek accepts positions past the end. The subtraction comes first
  // so that the sum cannot wrap. Landing exactly on the end is allowed: at 100 in a 150-byte file,
  // 50 passes and 51 fails.
  if (count > std::numeric_limits<std::uint64_t>::max() - position || position + count > file_size)
    return map_failure("Truncated image chunk");
  TX_TRY(reader.seek(static_cast<off_t>(position + count), SEEK_SET));
  return {};
}

Result<std::vector<std::uint8_t>> read_image_metadata_bytes(GeographicReader& reader, std::uint64_t count) {
  // Tested before the allocation, since a chunk's length field can claim up to 4 GiB.
  if (count > kEmbeddedExifLimit) return map_failure("EXIF exceeds the 2 MiB limit");
  std::vector<std::uint8_t> bytes(count);
  if (!reader.read_exact(bytes)) return map_failure("Truncated image metadata");
  return bytes;
}

using Position = Result<std::optional<GeographicPoint>>;

Position position_from_block(std::span<const std::uint8_t> block) { return read_exif_gps_position(block); }

Position strip_identifier_then_read(const std::vector<std::uint8_t>& data) {
  std::span<const std::uint8_t> block(data);
  // The block may carry the identifier that JPEG puts before EXIF data; without it the reader gets
  // the same layout from each container. The size test keeps the comparison inside short data.
  if (block.size() >= 6 && std::equal(kExifIdentifier.begin(), kExifIdentifier.end(), block.begin()))
    block = block.subspan(6);
  return position_from_block(block);
}

// Steps from marker to marker without reading picture data. The first EXIF segment settles the
// result, even if it holds no position.
Position walk_jpeg(GeographicReader& reader, std::uint64_t file_size) {
  std::array<std::uint8_t, 2> two{};
  TX_TRY(reader.read_exact(two));
  if (two[0] != 0xFF || two[1] != 0xD8) return map_failure("Invalid JPEG signature");
  for (std::uint32_t markers = 0;; ++markers) {
    if (markers == kImageHeaderCountLimit) return map_failure("Image header count exceeds the limit");
    TX_TRY(or_text(reader.read_exact(two), "Truncated JPEG header"));
    if (two[0] != 0xFF) return map_failure("Invalid JPEG header");
    std::uint8_t marker = two[1];
    // JPEG allows any number of 0xFF fill bytes before a marker code, so they are read until
    // another value appears, up to the limit.
    for (std::uint32_t fill = 0; marker == 0xFF; ++fill) {
      if (fill == kImageHeaderCountLimit) return map_failure("JPEG marker padding exceeds the limit");
      std::array<std::uint8_t, 1> one{};
      TX_TRY(or_text(reader.read_exact(one), "Truncated JPEG marker"));
      marker = one[0];
    }
    // End of image or start of scan. Compressed data without segment lengths follows a scan
    // header, so the search stops here and reports no position, not an error.
    if (marker == 0xD9 || marker == 0xDA) return std::optional<GeographicPoint>{};
    // These markers stand alone. Reading a length after one would swallow the next marker.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    TX_TRY(or_text(reader.read_exact(two), "Truncated JPEG segment"));
    const std::uint32_t length = std::uint32_t{two[0]} << 8 | two[1];
    // The length counts its own two bytes: 16 means 14 bytes of payload. Anything below 2 would
    // wrap the subtraction that follows.
    if (length < 2) return map_failure("Invalid JPEG segment length");
    const std::uint64_t payload = length - 2;
    if (marker != 0xE1) {
      TX_TRY(skip_image_bytes(reader, payload, file_size));
      continue;
    }
    // APP1 segments also carry other data such as XMP, so only the identifier is read at first.
    // The minimum keeps a short segment from reading into the next marker.
    const std::vector<std::uint8_t> head = TX_TRY(read_image_metadata_bytes(reader, std::min<std::uint64_t>(payload, 6)));
    if (head.size() == 6 && std::equal(kExifIdentifier.begin(), kExifIdentifier.end(), head.begin())) {
      // A head of 6 bytes proves the payload has at least 6, so this cannot wrap.
      const std::vector<std::uint8_t> block = TX_TRY(read_image_metadata_bytes(reader, payload - 6));
      return position_from_block(block);
    }
    // The head is already consumed; only the rest remains to be skipped.
    TX_TRY(skip_image_bytes(reader, payload - head.size(), file_size));
  }
}

// PNG and WebP: chunk headers of 8 bytes, the length big-endian after the
// type (PNG) or little-endian after it (WebP).
Position walk_chunks(GeographicReader& reader, std::uint64_t file_size, bool png) {
  for (std::uint32_t skipped = 0;;) {
    const std::uint64_t position = TX_TRY(reader.seek(0, SEEK_CUR));
    // Ending exactly between chunks means no position was found, while a partial chunk header is
    // an error.
    if (position >= file_size) return std::optional<GeographicPoint>{};
    std::array<std::uint8_t, 8> header{};
    TX_TRY(or_text(reader.read_exact(header), "Truncated image chunk"));
    // PNG stores the length in bytes 0 to 3 and the type in 4 to 7; WebP has them the other way
    // round.
    const std::uint32_t length = png ? big_endian_u32(header.data()) : little_endian_u32(header.data() + 4);
    const std::string_view type(reinterpret_cast<const char*>(header.data() + (png ? 4 : 0)), 4);
    if (png && type == "IEND") return std::optional<GeographicPoint>{};
    if (type == "eXIf" || type == "EXIF") {
      const std::vector<std::uint8_t> data = TX_TRY(read_image_metadata_bytes(reader, length));
      return strip_identifier_then_read(data);
    }
    // A PNG chunk is followed by a 4-byte CRC, and a WebP chunk is padded to an even size: length
    // 5 skips 6, length 6 skips 6. The sum is done in 64 bits because a length near the 32-bit
    // maximum would wrap.
    const std::uint64_t skip = png ? std::uint64_t{length} + 4 : std::uint64_t{length} + (length & 1);
    TX_TRY(skip_image_bytes(reader, skip, file_size));
    if (++skipped == kImageHeaderCountLimit) return map_failure("Image header count exceeds the limit");
  }
}

// --- preview ---------------------------------------------------------------

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // 3 bytes a pixel
};

// 8-bit RGB from what the general reader decodes: 16-bit samples keep their
// high byte; alpha is laid over white.
RgbImage to_rgb(const DecodedImage& image) {
  RgbImage rgb{image.width, image.height, {}};
  const std::size_t pixels = std::size_t{image.width} * image.height;
  rgb.pixels.resize(pixels * 3);
  const auto sample = [&](std::size_t pixel, std::uint32_t band) -> unsigned {
    const std::size_t index = pixel * image.bands + band;
    if (image.bytes_per_sample == 2) {
      std::uint16_t value;
      // Copied out because the byte buffer need not be aligned for 16-bit access.
      std::memcpy(&value, image.pixels.data() + index * 2, 2);
      return value >> 8;
    }
    return image.pixels[index];
  };
  for (std::size_t p = 0; p < pixels; ++p) {
    // One band is gray, two are gray and alpha, three are RGB and four are RGB and alpha; alpha is
    // the last band. Gray is repeated into all three channels.
    const bool gray = image.bands < 3;
    const bool alpha = image.bands == 2 || image.bands == 4;
    const unsigned a = alpha ? sample(p, image.bands - 1) : 255;
    for (std::uint32_t c = 0; c < 3; ++c) {
      const unsigned value = sample(p, gray ? 0 : c);
      // The 127 rounds to nearest. A value of 100 at alpha 128 gives (12800 + 32385 + 127) / 255 =
      // 177, and alpha 255 returns the value unchanged.
      rgb.pixels[p * 3 + c] = static_cast<std::uint8_t>((value * a + 255 * (255 - a) + 127) / 255);
    }
  }
  return rgb;
}

std::string base64_of(std::span<const std::uint8_t> bytes) {
  // Four characters for each started group of 3 bytes, plus room for the NUL that EVP_EncodeBlock
  // writes. For 10 bytes that is 17; the call returns 16 and the resize cuts the NUL off.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

Result<std::optional<ImageFormat>> sniff_format(GeographicReader& reader) {
  std::array<std::uint8_t, 64> first{};
  std::size_t filled = 0;
  // A read may return less than asked, so this goes on until 64 bytes or the end. Only the filled
  // part is examined, and the file offset is left after it.
  while (filled < first.size()) {
    const std::size_t got = TX_TRY(reader.read(std::span(first).subspan(filled)));
    if (got == 0) break;
    filled += got;
  }
  return image_format_from_magic(std::string_view(reinterpret_cast<const char*>(first.data()), filled));
}

}  // namespace

Result<std::size_t> GeographicReader::read(std::span<std::uint8_t> buffer) {
  if (cancelled_.stop_requested()) return fail_text(ErrorKind::Cancelled, std::string(kGeographicSessionCancelled));
  // A signal can interrupt the call before any byte arrives; that is retried, not reported.
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail_errno(errno);
  }
}

Result<void> GeographicReader::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  // An empty buffer succeeds without a read. On failure the offset stays after whatever bytes did
  // arrive.
  while (filled < buffer.size()) {
    const std::size_t got = TX_TRY(read(buffer.subspan(filled)));
    if (got == 0) return fail_text(ErrorKind::Io, "failed to fill whole buffer");
    filled += got;
  }
  return {};
}

Result<std::uint64_t> GeographicReader::seek(off_t offset, int whence) {
  if (cancelled_.stop_requested()) return fail_text(ErrorKind::Cancelled, std::string(kGeographicSessionCancelled));
  const off_t at = ::lseek(fd_, offset, whence);
  if (at < 0) return fail_errno(errno);
  return static_cast<std::uint64_t>(at);
}

Result<std::optional<GeographicPoint>> read_embedded_exif_position(GeographicReader& reader,
                                                                   std::string_view extension) {
  if (!reader.active()) return fail_text(ErrorKind::Cancelled, std::string(kGeographicSessionCancelled));
  // The size found here bounds each later skip, and the rewind puts the container walk at the
  // first byte.
  const std::uint64_t file_size = TX_TRY(reader.seek(0, SEEK_END));
  TX_TRY(reader.seek(0, SEEK_SET));
  if (extension == "jpg" || extension == "jpeg") return walk_jpeg(reader, file_size);
  if (extension == "png") {
    std::array<std::uint8_t, 8> signature{};
    TX_TRY(or_text(reader.read_exact(signature), "Truncated image header"));
    constexpr std::array<std::uint8_t, 8> kPng{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (signature != kPng) return map_failure("Invalid image signature");
    return walk_chunks(reader, file_size, true);
  }
  // Any extension other than the JPEG and PNG ones is treated as WebP. These 12 bytes are "RIFF",
  // a size that is not used, and "WEBP"; the chunks start right after them.
  std::array<std::uint8_t, 12> header{};
  TX_TRY(or_text(reader.read_exact(header), "Truncated image header"));
  if (std::memcmp(header.data(), "RIFF", 4) != 0 || std::memcmp(header.data() + 8, "WEBP", 4) != 0)
    return map_failure("Invalid image signature");
  return walk_chunks(reader, file_size, false);
}

std::vector<std::uint8_t> resample_area_average(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                std::uint32_t height, std::uint32_t new_width,
                                                std::uint32_t new_height) {
  // Each axis as a list of (source index, weight) per target index; the
  // weights of one target pixel add up to 1.
  struct Tap {
    std::uint32_t source;
    double weight;
  };
  const auto taps_of = [](std::uint32_t from, std::uint32_t to) {
    std::vector<std::vector<Tap>> taps(to);
    // Source pixels per target pixel. From 5 to 2 it is 2.5: target 0 covers sources 0 and 1
    // fully, weight 0.4 each, and half of source 2, weight 0.2. From 2 to 4 it is 0.5, and target
    // 1 takes source 0 alone with weight 1.
    const double scale = static_cast<double>(from) / to;
    for (std::uint32_t t = 0; t < to; ++t) {
      const double begin = t * scale;
      const double end = (t + 1) * scale;
      // The test against the source size guards the last target, whose end may round to slightly
      // past the edge.
      for (auto s = static_cast<std::uint32_t>(begin); s < from && s < end; ++s) {
        const double overlap = std::min<double>(end, s + 1) - std::max<double>(begin, s);
        if (overlap > 0) taps[t].push_back({s, overlap / scale});
      }
    }
    return taps;
  };
  const auto columns = taps_of(width, new_width);
  const auto rows = taps_of(height, new_height);
  // Rows first into a wide buffer of floats, then the columns.
  std::vector<float> horizontal(std::size_t{height} * new_width * 3);
  // Splitting the axes costs the sum of the two tap counts for a pixel instead of their product.
  // This pass changes the width only, and floats keep the fractions so that rounding happens once,
  // at the end.
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* source = rgb.data() + std::size_t{y} * width * 3;
    float* target = horizontal.data() + std::size_t{y} * new_width * 3;
    for (std::uint32_t x = 0; x < new_width; ++x) {
      float sum[3] = {0, 0, 0};
      for (const Tap& tap : columns[x])
        for (int c = 0; c < 3; ++c) sum[c] += static_cast<float>(tap.weight) * source[tap.source * 3 + c];
      for (int c = 0; c < 3; ++c) target[x * 3 + c] = sum[c];
    }
  }
  std::vector<std::uint8_t> out(std::size_t{new_width} * new_height * 3);
  for (std::uint32_t y = 0; y < new_height; ++y) {
    // Here x counts channel values, not pixels, since rows mix the same way for all three
    // channels.
    for (std::uint32_t x = 0; x < new_width * 3; ++x) {
      float sum = 0;
      for (const Tap& tap : rows[y]) sum += static_cast<float>(tap.weight) * horizontal[std::size_t{tap.source} * new_width * 3 + x];
      // Float weights may add up to slightly more or less than 1, so the rounded sum is clamped
      // before it is narrowed.
      out[std::size_t{y} * new_width * 3 + x] = static_cast<std::uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
    }
  }
  return out;
}

Result<std::string> make_map_image_preview(GeographicReader& reader) {
  auto format = sniff_format(reader);
  if (!format) return map_failure("Unknown preview format");
  // The general reader opens the same open file again, through its
  // descriptor's name, so no other file can take its place.
  const std::string open_file = fmt::format("/proc/self/fd/{}", reader.fd());
  if (!*format) return map_failure("Cannot read preview dimensions");
  auto image_reader = open_image_reader(open_file);
  if (!image_reader) return map_failure("Cannot read preview dimensions");
  const auto dimensions = image_reader->dimensions();
  if (!dimensions) return map_failure("Cannot read preview dimensions");
  // Multiplied in 64 bits, as 65,536 x 65,536 would wrap to 0 in 32. The test comes before any
  // pixels are decoded; 8,000 x 4,000 just passes.
  if (std::uint64_t{dimensions->width} * dimensions->height > kPreviewPixelLimit)
    return map_failure("Image preview exceeds the 32 megapixel limit");

  if (auto hook = before_rewind_hook.load()) hook();
  // Sniffing moved the offset, so the file is rewound. The format is then sniffed again, and that
  // second answer picks the decoder.
  if (!reader.seek(0, SEEK_SET)) return map_failure("Cannot rewind preview");
  format = sniff_format(reader);
  if (!format) return map_failure("Unknown preview format");
  // The second sniff moved the offset too, and the JPEG loop below has to start at the first byte.
  if (!reader.seek(0, SEEK_SET)) return map_failure("Cannot rewind preview");

  RgbImage decoded;
  if (*format == ImageFormat::Jpeg) {
    std::string bytes;
    {
      std::array<std::uint8_t, 65'536> chunk{};
      // Reading in pieces through the reader tests the session's cancellation before each one.
      for (;;) {
        auto got = reader.read(chunk);
        if (!got) return map_failure("Cannot decode JPEG preview");
        if (*got == 0) break;
        bytes.append(reinterpret_cast<const char*>(chunk.data()), *got);
      }
    }
    // Capped at 1 so the decoder is not asked to enlarge. A 4096 x 3001 photo gives 0.125 and asks
    // for 512 x 376, since 375.125 is rounded up.
    const double factor = std::min(static_cast<double>(kPreviewSide) /
                                       std::max(dimensions->width, dimensions->height), 1.0);
    const auto target_side = [factor](std::uint32_t side) {
      return static_cast<std::uint32_t>(std::clamp<double>(std::ceil(side * factor), 1, 65'535));
    };
    auto jpeg = platform::PictureDecoder::from_bytes(bytes);
    if (!jpeg) return map_failure("Cannot read JPEG preview");
    // The size asked for is only a target: the final resampling works from the dimensions that
    // come back.
    auto reduced = jpeg->decode_reduced(kHeaderDecodeLimits, target_side(dimensions->width),
                                        target_side(dimensions->height));
    if (!reduced) {
      const ErrorKind kind = reduced.error().kind();
      if (kind == ErrorKind::Unsupported || kind == ErrorKind::Invalid) return map_failure("Cannot read JPEG preview");
      if (kind == ErrorKind::Other) return map_failure("Cannot scale JPEG preview");
      return map_failure("Cannot decode JPEG preview");
    }
    decoded = to_rgb(*reduced);
  } else {
    // The bound is what this decode holds: the picture's own bands and
    // sample size, read from its header.
    auto full = image_reader->decode(kFullDecodeLimits);
    // Empty sides are refused because the scale below divides by them, and to_rgb needs at least
    // one band.
    if (!full || full->width == 0 || full->height == 0 || full->bands == 0) return map_failure("Cannot decode preview");
    decoded = to_rgb(*full);
  }

  // The smaller ratio makes both sides fit. It is not capped, so small pictures grow: 100 x 50
  // becomes 512 x 256.
  const double scale = std::min(static_cast<double>(kPreviewSide) / decoded.width,
                                static_cast<double>(kPreviewSide) / decoded.height);
  const auto fitted = [scale](std::uint32_t side) {
    // A very thin picture keeps at least one pixel: at 5000 x 2 the short side scales to 0.2,
    // which would round to 0.
    return static_cast<std::uint32_t>(std::max<long>(1, std::lround(side * scale)));
  };
  RgbImage preview{fitted(decoded.width), fitted(decoded.height), {}};
  preview.pixels = resample_area_average(decoded.pixels, decoded.width, decoded.height, preview.width, preview.height);

  const auto encoded = platform::encode_rgb_jpeg(preview.pixels.data(), preview.width, preview.height, 85);
  if (!encoded) return map_failure("Cannot encode preview");
  return "data:image/jpeg;base64," +
         base64_of(std::span(reinterpret_cast<const std::uint8_t*>(encoded->data()), encoded->size()));
}

namespace testing {
// Passing null removes the hook. It stays set for later previews until it is replaced.
void set_before_preview_rewind_hook(void (*hook)()) { before_rewind_hook = hook; }
}  // namespace testing

}  // namespace tx::media
