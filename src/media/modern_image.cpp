/*
 * Turns a picture path into pixels, a PNG thumbnail, a size or metadata fields. A JPEG XL or AVIF
 * path is first checked for content that is not on the local disk, then opened, read whole into
 * memory and handed to the decoder or the prober. The functions that decode such a picture hold a
 * gate pass from before the read until they return; probing takes none.
 */
#include "media/modern_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <algorithm>

#include <fmt/format.h>

#include "media/decoded_png.h"
#include "media/exif_fields.h"
#include "media/local_file_open.h"
#include "media/modern_decode.h"
#include "platform/cloud_placeholder.h"
#include "platform/durable_write.h"
#include "platform/file_attributes.h"

namespace tx::media {

// A path with a NUL is refused because stat would see only the part before it. With no active
// placeholder source, or no marks for the file, the check passes.
Result<void> ensure_image_not_cloud_only(std::string_view path) {
  if (platform::holds_nul(path)) return fail_errno(ENOENT);
  const std::string text(path);
  struct ::stat info {};
  if (::stat(text.c_str(), &info) != 0) return fail_errno(errno);
  const platform::PlaceholderSource* source = platform::active_placeholder_source();
  if (source == nullptr) return {};
  // The marks of what a link leads to: the attributes are read following links.
  std::string target = text;
  // If the path cannot be resolved, the marks are asked for under the path as given.
  if (char* resolved = ::realpath(text.c_str(), nullptr)) {
    target = resolved;
    std::free(resolved);
  }
  const auto marks = source->marks_of_path(target);
  if (marks && (marks->attributes & platform::kAttributesDataNotLocal) != 0)
    return fail_text(ErrorKind::Other, std::string(kImageCloudOnly));
  return {};
}

Result<std::string> read_image_source(platform::FileHandle handle) {
  struct ::stat info {};
  if (::fstat(handle.get(), &info) != 0) return fail_errno(errno);
  // A FIFO or a device would hold the decode gate for as long as it pleases.
  if (!S_ISREG(info.st_mode)) return fail_text(ErrorKind::Invalid, std::string(kImageSourceNotAFile));
  const int flags = ::fcntl(handle.get(), F_GETFL);
  // The caller may have opened the file non-blocking; the flag is cleared once the file is known
  // to be regular, so the reads below are ordinary blocking ones.
  if (flags < 0 || ::fcntl(handle.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail_errno(errno);
  const std::size_t cap = kModernSourceLimit + 1;
  // One byte more than the reported size lets the end show without growing the buffer: for 1,000
  // bytes it holds 1,001, so after 1,000 are read there is still room for the read that returns 0.
  // The resize below serves a file that has grown since.
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size) + 1, cap)),
                    '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      // The cap is one byte over the limit, so a full buffer proves the file too large without
      // reading the rest.
      if (bytes.size() >= cap) break;
      bytes.resize(std::min(cap, bytes.size() * 2 + 4096));
    }
    const ssize_t got = ::read(handle.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_errno(errno);
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  handle.reset();
  if (bytes.empty() || bytes.size() > kModernSourceLimit)
    return fail_text(ErrorKind::TooLarge, std::string(kSourceEmptyOrTooLarge));
  return bytes;
}

Result<std::string> read_image_source_file(std::string_view path) {
  if (platform::holds_nul(path)) return fail_errno(ENOENT);
  const std::string text(path);
  // Non-blocking, so that a FIFO without a writer answers at once.
  platform::FileHandle handle(::open(text.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!handle.valid()) return fail_errno(errno);
  struct ::stat info {};
  if (::fstat(handle.get(), &info) != 0) return fail_errno(errno);
  // Folders cannot be opened for reading where this rule comes from: the
  // system's own text for it.
  if (S_ISDIR(info.st_mode)) return fail_errno(EISDIR);
  return read_image_source(std::move(handle));
}

namespace {

DecodedImage image_of_frame(DecodedFrame frame) {
  DecodedImage image;
  image.width = frame.width;
  image.height = frame.height;
  image.bands = 4;
  image.bytes_per_sample = frame.bytes_per_sample;
  image.pixels = std::move(frame.pixels);
  return image;
}

}  // namespace

Result<DecodedImage> decode_any_image_file(DecodeGate& gate, std::string_view path) {
  if (!is_modern_image_path(path)) return decode_image_file(path);
  TX_TRY(ensure_image_not_cloud_only(path));
  // Taken before the read, so callers waiting here do not each hold up to 64 MiB of file bytes.
  DecodeGatePass pass(gate, DecodeGatePass::Priority::Ordinary);
  const std::string bytes = TX_TRY(read_image_source_file(path));
  DecodedModernImage image = TX_TRY(decode_modern_image(bytes, true));
  return image_of_frame(std::move(image.frames.front()));
}

Result<std::string> render_modern_image_thumbnail(DecodeGate& gate, std::string_view path, std::uint32_t width,
                                                  std::uint32_t height) {
  TX_TRY(ensure_image_not_cloud_only(path));
  DecodeGatePass pass(gate, DecodeGatePass::Priority::Ordinary);
  platform::FileHandle file = TX_TRY(open_local_file_without_recall(path));
  const std::string bytes = TX_TRY(read_image_source(std::move(file)));
  DecodedModernImage image = TX_TRY(decode_modern_image(bytes, true));
  // A side of 0 becomes 32 and one of 5,000 becomes 2,048.
  const auto box_side = [](std::uint32_t side) { return std::clamp<std::uint32_t>(side, 32, 2048); };
  // The frame is replaced inside the image, so the colour profile, code points and light levels
  // stay with it for the PNG encoder.
  image.frames.front() = fit_frame_into(image.frames.front(), box_side(width), box_side(height));
  return encode_decoded_png_bytes(image);
}

Result<ModernImageProbe> probe_modern_image(std::string_view path, bool want_exif) {
  TX_TRY(ensure_image_not_cloud_only(path));
  platform::FileHandle file = TX_TRY(open_local_file_without_recall(path));
  const std::string bytes = TX_TRY(read_image_source(std::move(file)));
  ModernProbe probe = TX_TRY(probe_modern_bytes(bytes, want_exif));
  return ModernImageProbe{probe.width, probe.height, std::move(probe.exif)};
}

MetadataFieldMap read_modern_image_metadata(std::string_view path) {
  MetadataFieldMap fields;
  auto probe = probe_modern_image(path, true);
  if (!probe) return fields;
  if (probe->exif) {
    std::string_view block = *probe->exif;
    // The explicit length keeps the two NULs in the literal; without it the view would end after
    // the four letters.
    if (block.starts_with(std::string_view("Exif\0\0", 6))) block.remove_prefix(6);
    merge_fields(fields, read_exif_fields(block));
  }
  // Set after the EXIF fields, so the probed size replaces a field of the same name.
  fields.insert_or_assign("width", std::to_string(probe->width));
  fields.insert_or_assign("height", std::to_string(probe->height));
  fields.insert_or_assign("dimensions", fmt::format("{}x{}", probe->width, probe->height));
  return fields;
}

Result<ImageDimensions> read_image_dimensions(std::string_view path) {
  if (is_modern_image_path(path)) {
    const ModernImageProbe probe = TX_TRY(probe_modern_image(path, false));
    return ImageDimensions{probe.width, probe.height};
  }
  auto reader = TX_TRY(open_image_reader(path));
  return reader.dimensions();
}

}  // namespace tx::media
