/*
 * Decides whether a viewer window may write an edited picture and, if so, writes it. The save runs
 * as one callback under the registrations' lock: it finds the caller's registration, checks the
 * source path, then the target name and size, then the leading bytes, and touches the disk last.
 * Each refusal returns before the write, so a rejected copy leaves no file.
 */
#include "viewers/viewer_image_copy.h"

#include <algorithm>
#include <cstring>

#include "platform/durable_write.h"
#include "platform/path_forms.h"
#include "viewers/viewer_texts.h"

namespace tx::viewers {
namespace {

constexpr mode_t kCopyMode = 0644;

std::unexpected<Error> copy_failure(std::string_view text) {
  return fail_text(ErrorKind::Other, std::string(text));
}

bool begins_with(std::span<const std::uint8_t> content, std::string_view prefix) {
  return content.size() >= prefix.size() &&
         std::memcmp(content.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

// Compares the leading bytes with fixed signatures, without decoding the picture. PNG is told
// apart from the rest because save_viewer_image_copy demands it for some sources.
ImageSignature recognise_image(std::span<const std::uint8_t> content) {
  using namespace std::string_view_literals;
  // The shortest signatures ("BM", and "P" with a digit) are two bytes long; this also makes the
  // content[1] read below valid.
  if (content.size() < 2) return ImageSignature::None;
  if (begins_with(content, "\x89PNG\r\n\x1a\n"sv)) return ImageSignature::Png;
  // The sv suffix keeps embedded NULs: "II*\0"sv has four characters, where a plain C string would
  // end after three.
  static constexpr std::string_view kOthers[] = {
      "\xFF\xD8\xFF"sv, "GIF89a"sv,   "GIF87a"sv,     "RIFF"sv,     "MM\0*"sv,
      "II*\0"sv,        "DDS "sv,     "BM"sv,         "\0\0\1\0"sv, "#?RADIANCE"sv,
      "farbfeld"sv,     "v/1\x01"sv,  "qoif"sv,
  };
  for (const std::string_view signature : kOthers) {
    if (begins_with(content, signature)) return ImageSignature::Other;
  }
  if (content[0] == 'P' && content[1] >= '1' && content[1] <= '7') return ImageSignature::Other;
  // An AVIF file opens with a four-byte box length, here 32 or 28, followed by "ftypavif" at
  // offset 4, hence the minimum of 4 + 8 = 12 bytes.
  if (content.size() >= 12 && (begins_with(content, "\0\0\0\x20"sv) || begins_with(content, "\0\0\0\x1C"sv)) &&
      std::memcmp(content.data() + 4, "ftypavif", 8) == 0)
    return ImageSignature::Other;
  return ImageSignature::None;
}

Result<void> save_viewer_image_copy(ViewerSecurity& security, std::string_view caller,
                                    std::string_view source_path, std::string_view path,
                                    std::span<const std::uint8_t> content) {
  return security.with_resources([&](ViewerResources& resources) -> Result<void> {
    const auto found = resources.find(std::string(caller));
    if (found == resources.end()) return copy_failure(kNotRegistered);
    // A reference into the map, valid only while this callback holds the lock.
    const ViewerResource& resource = found->second;
    if (!is_viewer_path_allowed(resource, source_path, false)) return copy_failure(kImageSourceDenied);
    // A directory registration covers many files, so the copy's name is measured against the
    // requested source; a single-file registration uses its own path.
    const std::string_view name_base = resource.directory ? source_path : std::string_view(resource.path);
    std::string canonical_source = TX_TRY(canonicalize_viewer_path(source_path));
    const ViewerResource probe{.path = std::string(name_base),
                               .canonical_path = std::move(canonical_source),
                               .directory = false};
    // Content of exactly kMaxImageCopyBytes still passes; one byte more is refused.
    if (!is_edited_copy_sibling(probe, path) || content.size() > kMaxImageCopyBytes)
      return copy_failure(kImageCopyDenied);
    const ImageSignature kind = recognise_image(content);
    if (kind == ImageSignature::None) return copy_failure(kImageCopyDenied);
    // For such a source, JPEG bytes (FF D8 FF, recognised as Other) are refused, while PNG bytes
    // go through.
    if (platform::is_modern_image_path(source_path) && kind != ImageSignature::Png)
      return copy_failure(kModernCopyNeedsPng);
    const std::string_view bytes(reinterpret_cast<const char*>(content.data()), content.size());
    const Result<void> written = platform::write_new_file_durably(std::string(path), bytes, kCopyMode);
    if (!written) return copy_failure(written.error().text());
    return {};
  });
}

}  // namespace tx::viewers
