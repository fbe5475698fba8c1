/*
 * Decides whether a ZIP package meets the rules for official plugins. The archive is read twice,
 * once directly from its central directory and once through libzip, and the two must agree on the
 * entry count before entries are decoded into memory. The resulting file set then goes through the
 * manifest, source, listing and media rules, where pictures are first walked chunk by chunk and
 * then fully decoded by libpng. The first broken rule ends the work with its own text, so the
 * order of the checks decides what the user is told. Size limits are applied before the costly
 * step they bound.
 */
#include "plugins/official_release.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "archive/zip_reader.h"
#include "json/json.h"
#include "json/utf8.h"
#include "platform/file_handle.h"
#include "plugins/catalog_records.h"
#include "plugins/plugin_manifest.h"
#include "plugins/plugin_package.h"
#include "plugins/plugin_validation.h"

namespace tx::plugins {
namespace {

constexpr std::string_view kManifestEntry = "plugin.json";
constexpr std::string_view kCodeEntry = "index.js";
constexpr std::string_view kReadmeEntry = "README.md";
constexpr std::string_view kCatalogEntry = "catalog.json";
constexpr std::string_view kIconEntry = "media/icon.png";
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// Broken rules share the Invalid kind, while failing system calls keep their own error from errno.
std::unexpected<Error> official_refusal(std::string_view text) {
  return fail_text(ErrorKind::Invalid, std::string(text));
}

// Numbers start at one and are padded to two digits: 1 gives "media/screenshots/01.png".
std::string screenshot_entry(std::size_t number) { return fmt::format("media/screenshots/{:02}.png", number); }

// PNG stores its numbers with the high byte first. Each byte is widened before the shift, because
// a top byte of 0x80 or more would not fit a signed int after moving 24 bits.
std::uint32_t big_endian_32(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// ZIP stores the low byte first: the bytes 0x34 0x12 give 0x1234.
std::uint16_t little_endian_16(const unsigned char* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

std::uint32_t little_endian_32(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
         (std::uint32_t{bytes[3]} << 24);
}

// The three chunk types APNG adds to PNG: animation control, frame control and frame data.
bool is_animation_chunk(std::string_view type) { return type == "acTL" || type == "fcTL" || type == "fdAT"; }

// Whether the chunk at `offset` fits the data and its CRC (over type and
// data) is right. `length` is its declared data length.
bool chunk_fits_with_crc(std::string_view bytes, std::size_t offset, std::uint32_t length) {
  // Twelve bytes surround the data: length, type and CRC, four each. For a 13-byte header chunk at
  // offset 8 the end is 33. The sum is made in 64 bits so that a length near 4 GiB cannot wrap and
  // seem to fit.
  const std::uint64_t end = std::uint64_t{offset} + 12 + length;
  if (end > bytes.size()) return false;
  const auto* start = reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
  // Starts after the length field and so covers type plus data, hence length + 4. The end check
  // above has already bounded the length by the data held.
  const uLong crc = ::crc32(::crc32(0L, Z_NULL, 0), start + 4, static_cast<uInt>(length + 4));
  return crc == big_endian_32(start + 8 + length);
}

// --- the full decode --------------------------------------------------------

struct PngDecodeState {
  // One state serves the read, memory and error callbacks of a single decode, so it must outlive
  // the png struct that points to it.
  std::string_view bytes;
  std::size_t position = 0;
  // Sum of the sizes libpng asked for and has not yet freed; the headers in front of the blocks
  // are not counted.
  std::size_t allocated = 0;
  char message[256] = {};
};

// Every block libpng asks for carries its size in front, so that the running
// total can be given back when it is freed.
constexpr std::size_t kAllocationHeader = alignof(std::max_align_t);

// The limit applies to all live blocks together, not to each one. The total never passes the
// limit, so the subtraction cannot wrap, whereas adding a huge size to the total could. The
// returned pointer lies one header past the real block and keeps the strictest alignment; a null
// return makes png_malloc raise an error.
png_voidp counting_malloc(png_structp png, png_alloc_size_t size) {
  auto* state = static_cast<PngDecodeState*>(png_get_mem_ptr(png));
  if (size > kPngDecodeAllocLimit - state->allocated) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kAllocationHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  state->allocated += size;
  return block + kAllocationHeader;
}

// Steps back to the real start of the block to read the size stored there. Only pointers from
// counting_malloc may come here.
void counting_free(png_structp png, png_voidp pointer) {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer) - kAllocationHeader;
  png_alloc_size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  if (png != nullptr) static_cast<PngDecodeState*>(png_get_mem_ptr(png))->allocated -= size;
  std::free(block);
}

// libpng requires that an error handler does not return. The message is copied, cut to 255
// characters if longer, before the jump abandons the frames below.
[[noreturn]] void png_failure(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngDecodeState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message ? message : "decoder failure");
  png_longjmp(png, 1);
}

// A warning alone does not refuse a picture; without this callback libpng would print it.
void png_warning_ignored(png_structp, png_const_charp) {}

// The position never passes the end, so the subtraction gives the bytes left. png_error jumps
// away, so the copy below is reached only when the whole length is there.
void png_read_from_state(png_structp png, png_bytep into, png_size_t length) {
  auto* state = static_cast<PngDecodeState*>(png_get_io_ptr(png));
  if (length > state->bytes.size() - state->position) png_error(png, "Read error: unexpected end of data");
  std::memcpy(into, state->bytes.data() + state->position, length);
  state->position += length;
}

// Decodes every row of every pass and throws them away; false with the
// decoder's message in `state`. Nothing here owns C++ objects across the
// jump.
bool decode_png_pixels(PngDecodeState& state) {
  // The same state is passed twice, once for the error callbacks and once for the allocator.
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &state, png_failure, png_warning_ignored, &state,
                                             counting_malloc, counting_free);
  if (png == nullptr) {
    std::snprintf(state.message, sizeof state.message, "%s", "decoder could not start");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // Assigned after setjmp and read after a jump back. Without volatile its value would then be
  // indeterminate.
  png_bytep volatile row = nullptr;
  // Errors raised further down land here, with the message already stored. A row that was not yet
  // allocated is null, which png_free accepts.
  if (setjmp(png_jmpbuf(png))) {
    png_free(png, row);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Tested only after setjmp, because png_error needs a place to jump to.
  if (info == nullptr) png_error(png, "Out of memory");
  // These limits have to be in place before png_read_info, which parses the header and the chunks
  // ahead of the pixels.
  png_set_user_limits(png, kPngSideLimit, kPngSideLimit);
  png_set_chunk_malloc_max(png, kPngDecodeAllocLimit);
  png_set_read_fn(png, &state, png_read_from_state);
  png_read_info(png, info);
  // Seven passes for an interlaced picture, one otherwise. This must precede png_read_update_info,
  // which in turn must precede the row size query, since it settles the final row layout.
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  row = static_cast<png_bytep>(png_malloc(png, png_get_rowbytes(png, info)));
  for (int pass = 0; pass < passes; ++pass) {
    // With libpng handling the interlacing, each pass goes over the full height. One buffer is
    // enough because the pixels are not kept.
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, nullptr);
  }
  // Reads on to the end chunk, so errors behind the last row count as well.
  png_read_end(png, nullptr);
  png_free(png, row);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// --- the archive as written -------------------------------------------------

struct CentralEntry {
  std::string name;
  // Tells how to read the upper half of the external attributes: for Unix it holds the file mode.
  std::uint8_t made_by_system = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t declared_size = 0;
  // Offset of the entry's local header, counted from the start of the file.
  std::uint64_t local_header = 0;
  std::string extra;
};

constexpr std::string_view kZipDirectoryInvalid = "Official ZIP directory/comment/ZIP64 is invalid";

// The central directory as the end record places it, directly before the
// record; anything between the two (a ZIP64 record) or after the record (a
// comment) breaks that arithmetic.
Result<std::vector<CentralEntry>> read_central_directory(int fd, std::uint64_t file_size) {
  // The end record without a comment is 22 bytes. The caller must have made sure the file is at
  // least that long, or the offset would wrap.
  const std::string end = TX_TRY(platform::read_at(fd, file_size - 22, 22));
  const auto* record = reinterpret_cast<const unsigned char*>(end.data());
  // Both disk numbers must be zero, the entry count for this disk must equal the total, and the
  // comment length must be zero.
  if (end.size() != 22 || little_endian_32(record) != 0x06054b50 || little_endian_16(record + 4) != 0 ||
      little_endian_16(record + 6) != 0 || little_endian_16(record + 8) != little_endian_16(record + 10) ||
      little_endian_16(record + 20) != 0)
    return official_refusal(kZipDirectoryInvalid);
  const std::uint64_t directory_size = little_endian_32(record + 12);
  const std::uint64_t directory_offset = little_endian_32(record + 16);
  // For a directory of 150 bytes at offset 1000 the file must be exactly 1172 bytes long. The
  // 64-bit variables keep the sum of two 32-bit fields from wrapping.
  if (directory_offset + directory_size + 22 != file_size) return official_refusal(kZipDirectoryInvalid);
  const std::string directory = TX_TRY(platform::read_at(fd, directory_offset, directory_size));
  if (directory.size() != directory_size) return official_refusal(kZipDirectoryInvalid);
  const std::size_t count = little_endian_16(record + 10);
  std::vector<CentralEntry> entries;
  std::size_t at = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(directory.data());
  for (std::size_t index = 0; index < count; ++index) {
    // A directory header has 46 fixed bytes before its variable parts. The position never passes
    // the end, so the subtraction is sound.
    if (directory.size() - at < 46 || little_endian_32(bytes + at) != 0x02014b50)
      return official_refusal(kZipDirectoryInvalid);
    const unsigned char* header = bytes + at;
    const std::size_t name_length = little_endian_16(header + 28);
    const std::size_t extra_length = little_endian_16(header + 30);
    const std::size_t comment_length = little_endian_16(header + 32);
    // The name, extra data and comment follow the fixed part; their sum is checked before any of
    // them is cut out.
    if (directory.size() - at - 46 < name_length + extra_length + comment_length)
      return official_refusal(kZipDirectoryInvalid);
    CentralEntry entry;
    // The upper byte of the two-byte "version made by" field names the system.
    entry.made_by_system = header[5];
    entry.declared_size = little_endian_32(header + 24);
    entry.external_attributes = little_endian_32(header + 38);
    entry.local_header = little_endian_32(header + 42);
    entry.name = directory.substr(at + 46, name_length);
    entry.extra = directory.substr(at + 46 + name_length, extra_length);
    entries.push_back(std::move(entry));
    at += 46 + name_length + extra_length + comment_length;
  }
  // Bytes left after the counted entries mean that the count and the directory disagree.
  if (at != directory.size()) return official_refusal(kZipDirectoryInvalid);
  return entries;
}

constexpr std::uint8_t kMadeByUnix = 3;
constexpr std::uint32_t kUnixFileTypeBits = 070000;
constexpr std::uint32_t kDosDirectoryAttribute = 0x10;

// Accepts only plain files with a contained relative path. The mode is in the upper 16 bits: a
// regular 0100644 masked with 070000 gives 0 and passes, while a directory 040755 leaves 040000
// and a symbolic link 0120777 leaves 020000. The DOS directory flag is tested whatever system
// wrote the entry.
bool is_unsafe_official_name(const CentralEntry& entry) {
  const std::string_view name = entry.name;
  if (name.empty() || name.back() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || !contained_entry_path(name))
    return true;
  if (entry.made_by_system == kMadeByUnix && ((entry.external_attributes >> 16) & kUnixFileTypeBits) != 0) return true;
  return (entry.external_attributes & kDosDirectoryAttribute) != 0;
}

// Walks records made of a two-byte id, a two-byte length and that many data bytes; a record with 5
// data bytes moves the position by 9. Id 0x0001 is the ZIP64 record, which could replace the
// 32-bit sizes read from the directory. Empty extra data passes.
Result<void> check_extra_records(std::string_view extra) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(extra.data());
  std::size_t at = 0;
  while (at < extra.size()) {
    if (extra.size() - at < 4) return official_refusal("Malformed ZIP extra field");
    const std::uint16_t id = little_endian_16(bytes + at);
    const std::size_t length = little_endian_16(bytes + at + 2);
    if (id == 0x0001 || extra.size() - at - 4 < length) return official_refusal("ZIP64/invalid extra field forbidden");
    at += 4 + length;
  }
  return {};
}

// The extra data of the entry's local header, which a reader may take its
// sizes from as well.
Result<std::string> read_local_extra(int fd, const CentralEntry& entry) {
  // The fixed part of a local header is 30 bytes. Its name and extra lengths are read anew because
  // they may differ from those in the directory.
  const std::string header = TX_TRY(platform::read_at(fd, entry.local_header, 30));
  const auto* bytes = reinterpret_cast<const unsigned char*>(header.data());
  if (header.size() != 30 || little_endian_32(bytes) != 0x04034b50) return official_refusal(kZipDirectoryInvalid);
  const std::uint64_t start = entry.local_header + 30 + little_endian_16(bytes + 26);
  const std::size_t length = little_endian_16(bytes + 28);
  std::string extra = TX_TRY(platform::read_at(fd, start, length));
  if (extra.size() != length) return official_refusal(kZipDirectoryInvalid);
  return extra;
}

// The entry's decoded data, at most one byte past what it declares.
Result<std::string> read_declared_entry(std::unique_ptr<archive::MemberSource> source, std::uint64_t declared) {
  std::string data;
  // The extra byte reveals data longer than declared without decoding it all: with 10 declared,
  // reading stops at 11 and the caller sees the mismatch. Declared sizes come from a 32-bit field,
  // so adding one cannot wrap.
  const std::uint64_t cap = declared + 1;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  while (data.size() < cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), cap - data.size()));
    const std::size_t got = TX_TRY(source->read(std::span(chunk.data(), want)));
    if (got == 0) break;
    data.append(reinterpret_cast<const char*>(chunk.data()), got);
  }
  return data;
}

}  // namespace

// A byte limit of npos leaves the character limit as the effective bound.
Result<void> check_catalog_text(std::string_view text, std::size_t max_characters, std::size_t max_bytes,
                                bool blank_allowed) {
  if (!text_within_limit(text, max_characters, max_bytes, blank_allowed)) return official_refusal(kCatalogTextFailure);
  return {};
}

// Exactly three dot-separated numbers without leading zeros: "1.2.0" and "0.0.1" pass, "1.2",
// "1.02.0" and "1..2" do not. A part may not exceed 2^53 - 1, which has 16 digits; the length
// check keeps the sum below from overflowing before that comparison is made.
bool is_numeric_version(std::string_view text) {
  constexpr std::uint64_t kLargestPart = 9'007'199'254'740'991;
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 16 || (part.size() > 1 && part[0] == '0')) return false;
    std::uint64_t value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > kLargestPart) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

bool is_utc_capture_time(std::string_view text) {
  // 2024-05-01T12:00:00Z, with an optional fraction of one to three digits.
  if (text.size() < 20 || text.size() > 24 || text.back() != 'Z') return false;
  const auto digits = [&](std::size_t at, std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + (text[i] - '0');
    }
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
  // The minimum of 20 characters tested above covers all these fixed positions.
  if (!digits(0, 4, year) || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' || !digits(8, 2, day) ||
      text[10] != 'T' || !digits(11, 2, hour) || text[13] != ':' || !digits(14, 2, minute) || text[16] != ':' ||
      !digits(17, 2, second))
    return false;
  // With a fraction, position 19 holds the dot and the digits number size - 21: 22 characters give
  // one digit, 24 give three. A length of 21 would be a dot with no digits and is refused.
  if (text.size() == 20) {
    // nothing between the seconds and "Z"
  } else if (text[19] != '.' || text.size() == 21 || !digits(20, text.size() - 21, fraction)) {
    return false;
  }
  // The month range must be settled before it indexes the table below. A leap second, written as
  // 60, is refused.
  if (hour > 23 || minute > 59 || second > 59 || month < 1 || month > 12 || day < 1) return false;
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // 2024-02-29 passes because 28 + 1 days are allowed; 2023-02-29 fails. 1900 is not a leap year,
  // 2000 is.
  return day <= kDays[static_cast<std::size_t>(month - 1)] + ((month == 2 && leap) ? 1 : 0);
}

// Walks the chunk structure first and decodes the pixels last, so libpng only gets data whose
// size, dimensions and checksums have already passed.
Result<void> check_package_png(std::string_view bytes, bool icon) {
  static constexpr std::array<unsigned char, 8> kSignature = {137, 80, 78, 71, 13, 10, 26, 10};
  if (bytes.size() < 8 || bytes.size() > kPngByteLimit ||
      std::memcmp(bytes.data(), kSignature.data(), kSignature.size()) != 0)
    return official_refusal("Media must be bounded PNG");
  if (bytes.size() < 9) return official_refusal("PNG end missing");
  // Signature plus the smallest possible chunk make 20 bytes, so the first length and type can be
  // read below.
  if (bytes.size() < 20) return official_refusal("Truncated PNG");
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint32_t header_length = big_endian_32(data + 8);
  const std::string_view header_type = bytes.substr(12, 4);
  if (!chunk_fits_with_crc(bytes, 8, header_length)) return official_refusal("Invalid PNG chunk/CRC");
  if (is_animation_chunk(header_type)) return official_refusal("Animated PNG is forbidden");
  if (header_type != "IHDR") return official_refusal("PNG must begin with IHDR");
  // Together with the fit check this guarantees 33 bytes, which covers the width at 16 and the
  // height at 20.
  if (header_length != 13) return official_refusal("Invalid PNG header");
  const std::uint32_t width = big_endian_32(data + 16);
  const std::uint32_t height = big_endian_32(data + 20);
  // The product is made in 64 bits, and the pixel limit applies besides the limit on each side.
  if (width < 1 || height < 1 || width > kPngSideLimit || height > kPngSideLimit ||
      std::uint64_t{width} * height > kPngPixelLimit || (icon && (width != 512 || height != 512)))
    return official_refusal("PNG dimensions invalid; icon must be 512x512");
  // 20 + 13 = 33, the first byte after the header chunk.
  std::size_t at = 20 + header_length;
  // The position moves only past chunks that were found to fit, so it never exceeds the size, and
  // it grows by at least 12 each round, so the loop ends.
  while (true) {
    if (at == bytes.size()) return official_refusal("PNG end missing");
    if (bytes.size() - at < 12) return official_refusal("Truncated PNG");
    const std::uint32_t length = big_endian_32(data + at);
    const std::string_view type = bytes.substr(at + 4, 4);
    if (!chunk_fits_with_crc(bytes, at, length)) return official_refusal("Invalid PNG chunk/CRC");
    if (is_animation_chunk(type)) return official_refusal("Animated PNG is forbidden");
    if (type == "IHDR") return official_refusal("Invalid PNG header");
    // The end chunk must be empty and finish exactly at the last byte, which rules out data
    // appended to the picture.
    if (type == "IEND") {
      if (length != 0 || at + 12 != bytes.size()) return official_refusal("Invalid PNG end");
      break;
    }
    at += 12 + length;
  }
  // Correct checksums do not prove that the compressed pixels decode, so the whole picture is run
  // through libpng as well.
  PngDecodeState state;
  state.bytes = bytes;
  if (!decode_png_pixels(state))
    return official_refusal(fmt::format("Invalid PNG pixel payload: {}", state.message));
  return {};
}

Result<void> validate_official_files(const PackageFileSet& files) {
  // Doing this first lets the later lookups of these four names succeed without a test.
  for (const std::string_view required : {kManifestEntry, kCodeEntry, kReadmeEntry, kCatalogEntry}) {
    if (!files.contains(std::string(required))) return official_refusal(fmt::format("Official package requires {}", required));
  }
  const std::string& manifest_text = files.at(std::string(kManifestEntry));
  PluginManifest manifest;
  // The raw JSON is kept beside the parsed manifest because one rule below asks what the text
  // itself contains.
  json::Value manifest_value;
  try {
    manifest = parse_plugin_manifest(manifest_text);
    manifest_value = json::parse_value(manifest_text);
  } catch (const json::Error& error) {
    return official_refusal(error.what());
  }
  // A missing minimum app version makes this false before the optional is read.
  const bool numeric = is_numeric_version(manifest.version) && manifest.min_app_version &&
                       is_numeric_version(*manifest.min_app_version);
  const bool windows_only = manifest.platforms && manifest.platforms->size() == 1 && manifest.platforms->front() == "windows";
  if (manifest.readme != "README.md" || manifest.entry_point != kCodeEntry || !numeric || !windows_only)
    return official_refusal("Official manifest requires numeric version/minAppVersion, Windows, README.md/index.js");
  TX_TRY(check_catalog_text(manifest.name, 240, std::string_view::npos, false));
  TX_TRY(check_catalog_text(manifest.author, 240, std::string_view::npos, false));
  // Asks the raw value whether the key was written; an empty array is explicit enough.
  if (!manifest_value.is_object() || !manifest_value.contains("permissions") || !manifest_value["permissions"].is_array())
    return official_refusal("Official permissions must be explicit");
  // Duplicates show up as a smaller set: four permissions of which two are equal leave three.
  const std::unordered_set<std::string> distinct(manifest.permissions.begin(), manifest.permissions.end());
  if (manifest_value["permissions"].size() > kOfficialPermissionLimit || distinct.size() != manifest.permissions.size() ||
      !all_within_length_limit(manifest.permissions))
    return official_refusal("Official permissions must be unique and bounded");
  const std::string& code = files.at(std::string(kCodeEntry));
  if (!json::is_valid_utf8(code) || !json::is_valid_utf8(files.at(std::string(kReadmeEntry))))
    return official_refusal(kInvalidUtf8);
  // Taken before validation, which receives the manifest itself. A permission present afterwards
  // but missing from this copy was not declared by the author, and the loop below refuses it.
  const std::vector<std::string> declared = manifest.permissions;
  TX_TRY(validate_plugin_manifest(manifest, code));
  for (const std::string& permission : manifest.permissions) {
    if (std::find(declared.begin(), declared.end(), permission) == declared.end())
      return official_refusal("Official source requires explicitly declared permissions");
  }

  const std::string& listing_text = files.at(std::string(kCatalogEntry));
  // Tested before parsing, so the limit also bounds the parser's work.
  if (listing_text.size() > kCatalogJsonByteLimit) return official_refusal("catalog.json exceeds 256KiB");
  Catalog listing;
  try {
    listing = parse_catalog_listing(listing_text);
  } catch (const json::Error& error) {
    return official_refusal(error.what());
  }
  if (listing.schema_version != 1 || listing.icon.path != kIconEntry || listing.screenshots.size() > kOfficialScreenshotLimit)
    return official_refusal("Invalid catalog schema/icon/screenshots");
  constexpr auto kNone = std::string_view::npos;
  TX_TRY(check_catalog_text(listing.category, 64, kNone, false));
  TX_TRY(check_catalog_text(listing.summary, 240, kNone, false));
  TX_TRY(check_catalog_text(listing.description_markdown, 65'536, 131'072, false));
  TX_TRY(check_catalog_text(listing.changelog_markdown, 65'536, 65'536, false));
  // Collects each name the package may contain; the screenshots join it as their paths are
  // accepted.
  std::vector<std::string> listed = {std::string(kManifestEntry), std::string(kCodeEntry), std::string(kReadmeEntry),
                                     std::string(kCatalogEntry), std::string(kIconEntry)};
  for (std::size_t index = 0; index < listing.screenshots.size(); ++index) {
    const Screenshot& shot = listing.screenshots[index];
    // The path must match its place in the list, so the second screenshot has to be 02. Gaps,
    // repeats and reordering all fail here.
    const std::string expected = screenshot_entry(index + 1);
    if (shot.path != expected) return official_refusal("Screenshot paths must be contiguous01..08.png");
    // Unlike the other listing texts, a caption may be blank.
    TX_TRY(check_catalog_text(shot.caption, 240, kNone, true));
    if (shot.provenance.type != "native_capture" || !is_numeric_version(shot.provenance.app_version) ||
        !is_utc_capture_time(shot.provenance.captured_at))
      return official_refusal("Screenshot requires native_capture provenance with numeric version and UTC timestamp");
    TX_TRY(check_catalog_text(shot.provenance.surface, 120, kNone, false));
    listed.push_back(expected);
  }
  // The listed names are distinct, so equal counts plus every file being listed make the two sets
  // equal. This also means no listed file is missing, which the lookups in the media loop rely on.
  const bool exact = files.size() == listed.size() &&
                     std::all_of(files.begin(), files.end(), [&](const auto& file) {
                       return std::find(listed.begin(), listed.end(), file.first) != listed.end();
                     });
  if (!exact) return official_refusal("Official package contains unlisted files");
  // Icon first, then the screenshots in their order: the first to cross the
  // media budget is the one reported.
  std::uint64_t media_total = 0;
  for (const std::string& name : listed) {
    if (!name.starts_with("media/")) continue;
    const std::string& bytes = files.at(name);
    // Added up and compared before the picture is checked, so no decoding is spent on a file over
    // the budget.
    media_total += bytes.size();
    if (media_total > kOfficialMediaByteLimit) return official_refusal("Aggregate media exceeds4MiB");
    TX_TRY(check_package_png(bytes, name == kIconEntry));
  }
  return {};
}

// Reads the directory, opens the same path with libzip, then checks and decodes entry by entry.
// The content rules run only once the whole archive has been read.
Result<void> verify_official_archive(const std::filesystem::path& package) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
  const platform::FileHandle file(::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return fail_errno(errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail_errno(errno);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // The lower bound is the bare end record, which read_central_directory needs in order to compute
  // its offset.
  if (size < 22 || size > kOfficialArchiveByteLimit) return official_refusal("Official archive exceeds16MiB");
  const std::vector<CentralEntry> directory = TX_TRY(read_central_directory(file.get(), size));

  auto opened = archive::ZipArchive::open(package.string());
  if (!opened) {
    // libzip refuses a directory whose extra fields do not parse before any
    // entry is looked at; the rule's own text says what is wrong.
    for (const CentralEntry& entry : directory) {
      TX_TRY(check_extra_records(entry.extra));
      // A local header that cannot be read is passed over here, so that libzip's own text is
      // reported in the end.
      if (auto local = read_local_extra(file.get(), entry)) TX_TRY(check_extra_records(*local));
    }
    return official_refusal(opened.error().text());
  }
  archive::ZipArchive& zip = *opened;
  if (zip.entry_count() > kOfficialEntryLimit) return official_refusal("Too many official entries");
  // libzip and the directory read above count the same records; a mismatch
  // means one of them saw something the other did not.
  if (zip.entry_count() != directory.size()) return official_refusal(kZipDirectoryInvalid);

  PackageFileSet files;
  std::unordered_set<std::string> seen;
  std::uint64_t total = 0;
  // The index stands for the same entry on both sides, as libzip numbers entries in directory
  // order.
  for (std::uint64_t index = 0; index < directory.size(); ++index) {
    const CentralEntry& entry = directory[index];
    auto described = zip.entry_info(index);
    if (!described) return official_refusal(described.error().text());
    auto source = zip.open_entry(index, *described, nullptr);
    if (!source) return official_refusal(source.error().text());
    // The name is recorded only if it is acceptable; a failed insert means an earlier entry had
    // the same name.
    if (is_unsafe_official_name(entry) || !seen.insert(entry.name).second)
      return official_refusal("Unsafe/duplicate official archive path");
    TX_TRY(check_extra_records(entry.extra));
    // Both copies of the extra data are tested, since a ZIP64 record could stand in just one of
    // them.
    TX_TRY(check_extra_records(TX_TRY(read_local_extra(file.get(), entry))));
    // Compares against the room left, because the sum itself could wrap.
    if (entry.declared_size > std::numeric_limits<std::uint64_t>::max() - total)
      return official_refusal("Archive size overflow");
    total += entry.declared_size;
    // Checked on declared sizes before decoding, so together with the one-byte cap it bounds the
    // memory used.
    if (total > kOfficialExtractedByteLimit) return official_refusal("Archive exceeds64MiB extracted size");
    auto data = read_declared_entry(std::move(*source), entry.declared_size);
    if (!data) return fail(std::move(data.error()));
    // Catches both directions: with 10 declared, 9 bytes means data ended early and 11 means there
    // is more.
    if (data->size() != entry.declared_size) return official_refusal("Archive size mismatch");
    files.emplace(entry.name, std::move(*data));
  }
  return validate_official_files(files);
}

}  // namespace tx::plugins
