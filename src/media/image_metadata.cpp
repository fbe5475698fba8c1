/*
 * Gathers a picture's fields as text in one map. ImageMetadataProvider::read stores the format
 * from the path's extension, leaves AVIF and JPEG XL to their own reader, stores the pixel size,
 * then picks a JPEG, PNG or WebP walk by that same extension. The walks read through
 * PositionedBytes, so they run alike over memory or an open file. A walk that meets a truncated or
 * malformed structure stops and returns what it has, so bad metadata never turns into an error for
 * the caller.
 */
#include "media/image_metadata.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "json/utf8.h"
#include "media/exif_fields.h"
#include "media/image_reader.h"
#include "media/local_file_open.h"
#include "media/media_path.h"
#include "media/modern_image.h"
#include "platform/lowercase_text.h"
#include "platform/white_space.h"

namespace tx::media {
namespace {

// pread through a read-ahead window, so that byte-by-byte steps (the runs
// of FF fill bytes between JPEG segments) are not one system call each.
class FileBytes final : public PositionedBytes {
 public:
  // The descriptor is borrowed and never closed here, so the owning handle must outlive this
  // object.
  FileBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }

  std::optional<std::string> read_at(std::uint64_t offset, std::size_t length) const override {
    // Written as a subtraction so that a huge length cannot wrap the sum: with size 100 and offset
    // 90, length 11 exceeds the remaining 10 and is refused.
    if (offset > size_ || length > size_ - offset) return std::nullopt;
    if (offset >= window_start_ && offset + length <= window_start_ + window_.size())
      return window_.substr(static_cast<std::size_t>(offset - window_start_), length);
    // A read larger than the window goes straight to the file and leaves the window as it was, so
    // a payload of megabytes is not kept here.
    if (length > kWindow) return pread_exact(offset, length);
    // The refill starts at the wanted offset and is clipped at the file's end. Since length fits
    // both the window and the rest of the file, the refilled window holds the whole answer.
    auto window = pread_exact(offset, static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, size_ - offset)));
    if (!window) return std::nullopt;
    window_ = std::move(*window);
    window_start_ = offset;
    return window_.substr(0, length);
  }

 private:
  static constexpr std::size_t kWindow = 65'536;

  std::optional<std::string> pread_exact(std::uint64_t offset, std::size_t length) const {
    std::string bytes(length, '\0');
    std::size_t filled = 0;
    // pread may deliver less than asked, so the loop goes on from what is filled. Zero means the
    // file ended early, for instance because it shrank after its size was taken, and counts as
    // failure.
    while (filled < length) {
      const ssize_t got = ::pread(fd_, bytes.data() + filled, length - filled, static_cast<off_t>(offset + filled));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      filled += static_cast<std::size_t>(got);
    }
    return bytes;
  }

  int fd_;
  std::uint64_t size_;
  // Changed by the const read_at, so two threads must not read through one instance at the same
  // time.
  mutable std::string window_;
  mutable std::uint64_t window_start_ = 0;
};

std::optional<std::uint8_t> byte_at(const PositionedBytes& bytes, std::uint64_t at) {
  const auto one = bytes.read_at(at, 1);
  if (!one) return std::nullopt;
  return static_cast<std::uint8_t>((*one)[0]);
}

// Most significant byte first, as PNG stores lengths: 00 00 00 0D gives 13. The caller makes sure
// that four bytes follow `at`.
std::uint32_t be32(std::string_view b, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(b[at + i]);
  return value;
}

// Least significant byte first, as RIFF stores sizes, so the loop runs from the last byte down: 10
// 00 00 00 gives 16.
std::uint32_t le32_at(std::string_view b, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i-- > 0;) value = (value << 8) | static_cast<std::uint8_t>(b[at + i]);
  return value;
}

std::string trimmed_lossy(std::string_view bytes) {
  return std::string(platform::trim_white_space(json::decode_utf8_lossy(bytes)));
}

// tEXt, zTXt and iTXt chunks; `data` is the chunk's whole payload.
void read_png_text_chunk(std::string_view type, std::string_view data, MetadataFieldMap& fields) {
  const auto nul = data.find('\0');
  if (nul == std::string_view::npos) return;
  const std::string keyword = trimmed_lossy(data.substr(0, nul));
  if (type == "tEXt") {
    std::string text = json::decode_utf8_lossy(data.substr(nul + 1));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    text = std::string(platform::trim_white_space(text));
    // A later chunk whose keyword maps to the same key replaces the earlier text.
    if (!keyword.empty() && !text.empty()) fields.insert_or_assign(png_text_field_key(keyword), std::move(text));
    return;
  }
  // The text is not inflated; a fixed note records that it exists.
  if (type == "zTXt") {
    if (!keyword.empty())
      fields.insert_or_assign(png_text_field_key(keyword), "Compressed PNG text metadata present");
    return;
  }
  // After the keyword's NUL an iTXt chunk needs at least four more bytes: compression flag,
  // compression method, and the NULs that end the language tag and the translated keyword.
  if (nul + 5 > data.size()) return;
  if (data[nul + 1] != '\0') {
    fields.insert_or_assign(png_text_field_key(keyword), "Compressed iTXt metadata present");
    return;
  }
  // The language tag starts after the flag and method bytes. In "Title\0\0\0en\0Titel\0Hi" the
  // first NUL is at 5, the language at 8, its NUL at 10, the next NUL at 16 and the text at 17.
  const auto language_end = data.find('\0', nul + 3);
  if (language_end == std::string_view::npos || language_end + 1 == data.size()) return;
  const auto translated_end = data.find('\0', language_end + 1);
  if (translated_end == std::string_view::npos) return;
  std::string text = trimmed_lossy(data.substr(translated_end + 1));
  if (!keyword.empty() && !text.empty()) fields.insert_or_assign(png_text_field_key(keyword), std::move(text));
}

}  // namespace

std::optional<std::string> MemoryBytes::read_at(std::uint64_t offset, std::size_t length) const {
  if (offset > bytes_.size() || length > bytes_.size() - offset) return std::nullopt;
  return std::string(bytes_.substr(static_cast<std::size_t>(offset), length));
}

MetadataFieldMap scan_jpeg_metadata(const PositionedBytes& bytes) {
  const std::uint64_t n = bytes.size();
  const auto start = bytes.read_at(0, 2);
  if (!start || *start != "\xFF\xD8" || n < 6) return {};
  std::uint64_t p = 2;
  for (;;) {
    // At the top of each round p must stand on an FF byte. A failed read gives an empty optional,
    // which also differs from FF and ends the walk.
    if (byte_at(bytes, p) != 0xFF) return {};
    std::uint64_t m = p;
    std::optional<std::uint8_t> marker;
    while (m < n && (marker = byte_at(bytes, m)) == 0xFF) ++m;
    if (m >= n || !marker) return {};
    // Restart markers D0 to D7 carry no length, so for them the next segment begins right after
    // the marker byte.
    std::uint64_t end = m + 1;
    if (*marker == 0xD9 || *marker == 0xDA) return {};
    if (*marker < 0xD0 || *marker > 0xD7) {
      const auto length_bytes = bytes.read_at(m + 1, 2);
      if (!length_bytes) return {};
      const std::uint64_t length = (static_cast<std::uint8_t>((*length_bytes)[0]) << 8) |
                                   static_cast<std::uint8_t>((*length_bytes)[1]);
      // The stored length counts its own two bytes, hence the minimum of 2, and the segment must
      // end within the file.
      if (length < 2 || m + 1 + length > n) return {};
      end = m + 1 + length;
      // The same segment type also carries other data, so the prefix decides and a segment without
      // it is stepped over. The explicit 6 keeps the two NULs in the compared string.
      if (*marker == 0xE1 && length - 2 >= 6 && bytes.read_at(m + 3, 6) == std::string("Exif\0\0", 6)) {
        // The block follows two length bytes and six prefix bytes: a length of 108 leaves 100
        // bytes starting at m + 9.
        const auto block = bytes.read_at(m + 9, static_cast<std::size_t>(length - 8));
        return block ? read_exif_fields(*block) : MetadataFieldMap{};
      }
    }
    p = end;
    if (p + 4 > n) return {};
  }
}

MetadataFieldMap scan_png_metadata(const PositionedBytes& bytes) {
  MetadataFieldMap fields;
  const std::uint64_t n = bytes.size();
  if (n <= 7 || bytes.read_at(0, 8) != std::string("\x89PNG\r\n\x1A\n", 8)) return fields;
  for (std::uint64_t p = 8;;) {
    if (p + 12 > n) break;
    const auto header = bytes.read_at(p, 8);
    if (!header) break;
    const std::uint64_t length = be32(*header, 0);
    const std::string type = header->substr(4, 4);
    // A chunk is length, type, payload and a four-byte checksum, 12 bytes around the payload: one
    // of 13 bytes at 8 is followed by the next at 33. The checksum is not verified. The 64-bit sum
    // cannot wrap on a 32-bit length.
    const std::uint64_t next = p + 12 + length;
    if (next > n || type == "IEND") break;
    const bool wanted = type == "eXIf" || ((type == "tEXt" || type == "zTXt" || type == "iTXt") && length > 0);
    // An oversized payload is skipped without ending the walk, so later chunks still count.
    if (wanted && length <= kImagePayloadLimit) {
      const auto data = bytes.read_at(p + 8, static_cast<std::size_t>(length));
      if (!data) break;
      if (type == "eXIf") {
        merge_fields(fields, read_exif_fields(*data));
      } else {
        read_png_text_chunk(type, *data, fields);
      }
    }
    p = next;
  }
  return fields;
}

MetadataFieldMap scan_webp_metadata(const PositionedBytes& bytes) {
  MetadataFieldMap fields;
  const std::uint64_t n = bytes.size();
  const auto head = bytes.read_at(0, 12);
  // The size stored in the RIFF header is not used; the bounds below come from the real file size.
  if (!head || !head->starts_with("RIFF") || head->substr(8, 4) != "WEBP") return fields;
  for (std::uint64_t p = 12;;) {
    if (p + 8 > n) break;
    const auto header = bytes.read_at(p, 8);
    if (!header) break;
    const std::string id = header->substr(0, 4);
    const std::uint64_t size = le32_at(*header, 4);
    if (p + 8 + size > n) break;
    if ((id == "EXIF" || id == "XMP ") && size <= kImagePayloadLimit) {
      const auto data = bytes.read_at(p + 8, static_cast<std::size_t>(size));
      if (!data) break;
      if (id == "EXIF") {
        merge_fields(fields, read_exif_fields(*data));
      } else if (std::string xmp = trimmed_lossy(*data); !xmp.empty()) {
        fields.insert_or_assign("xmp", std::move(xmp));
      }
    }
    // RIFF pads odd payloads to an even length without counting the pad byte: 5 bytes at p = 12
    // put the next chunk at 26.
    p += 8 + size + (size % 2);
  }
  return fields;
}

bool is_modern_image_path(std::string_view path) {
  const auto extension = ascii_lowercase_path_extension(path);
  return extension && (*extension == "avif" || *extension == "jxl");
}

MetadataFieldMap ImageMetadataProvider::read(const std::string& path) const {
  MetadataFieldMap fields;
  const auto extension = path_extension_bytes(path);
  // A missing extension, or one that is not UTF-8, gives "IMAGE"; "jpg" gives "JPG", the form the
  // comparisons below expect.
  const std::string format = platform::uppercase_text(
      extension && json::is_valid_utf8(*extension) ? *extension : std::string_view("image"));
  fields.insert_or_assign("format", format);
  // AVIF and JPEG XL have a reader of their own.
  if (is_modern_image_path(path)) {
    merge_fields(fields, read_modern_image_metadata(path));
    return fields;
  }

  const auto store_size = [&fields](std::uint32_t width, std::uint32_t height) {
    fields.insert_or_assign("width", std::to_string(width));
    fields.insert_or_assign("height", std::to_string(height));
    fields.insert_or_assign("dimensions", std::to_string(width) + "x" + std::to_string(height));
  };
  if (auto reader = open_image_reader(path)) {
    if (auto size = reader->dimensions()) store_size(size->width, size->height);
  }
  // The whole picture is decoded just for its size only when the header gave none.
  if (!fields.contains("dimensions")) {
    if (auto image = decode_image_file(path)) store_size(image->width, image->height);
  }

  // The name picks the walk, but each walk checks the signature itself, so a misnamed file adds no
  // fields.
  MetadataFieldMap (*scan)(const PositionedBytes&) = nullptr;
  if (format == "JPG" || format == "JPEG") scan = &scan_jpeg_metadata;
  if (format == "PNG") scan = &scan_png_metadata;
  if (format == "WEBP") scan = &scan_webp_metadata;
  if (scan == nullptr) return fields;
  auto file = open_local_file_without_recall(path);
  struct ::stat info {};
  // The format and size already stored survive a failed open.
  if (!file || ::fstat(file->get(), &info) != 0) return fields;
  merge_fields(fields, scan(FileBytes(file->get(), static_cast<std::uint64_t>(info.st_size))));
  return fields;
}

}  // namespace tx::media
