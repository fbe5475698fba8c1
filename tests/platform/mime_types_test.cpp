/*
 * Checks two decisions made from a path's extension alone: which MIME type it gets and whether it
 * counts as a modern image. Both ignore letter case and look only at the last path component, so a
 * dot in a folder name does not count.
 */
#include "platform/mime_types.h"

#include <gtest/gtest.h>

#include "platform/path_forms.h"

namespace tx::platform {
namespace {

TEST(MimeTypes, PinnedRowsAndFallbacks) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/x/a.MP4", "video/mp4"},
      {"a.ts", "video/vnd.dlna.mpeg-tts"},
      {"a.wav", "audio/wav"},
      {"a.opus", "audio/ogg"},
      {"a.ico", "image/x-icon"},
      {"a.exe", "application/octet-stream"},
      {"/dir.d/readme", "application/octet-stream"},
      {".bashrc", "application/octet-stream"},
      {"a.\xff", "application/octet-stream"},
      {"a.no-such-extension", "application/octet-stream"},
  };
  // A leading dot starts a hidden name, not an extension, so ".bashrc" gets the same octet-stream
  // fallback as an unknown extension.
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for_path(path), type) << path;
  // Rows beyond the pinned ones come from the system's table.
  EXPECT_EQ(mime_type_for_path("a.css"), "text/css");
}

TEST(PathForms, ModernImagePaths) {
  EXPECT_TRUE(is_modern_image_path("/p/a.AVIF"));
  EXPECT_TRUE(is_modern_image_path("a.b.jxl"));
  EXPECT_FALSE(is_modern_image_path("/p.jxl/a"));
  EXPECT_FALSE(is_modern_image_path("a.png"));
  // The bare word has no dot, so it is a name without an extension.
  EXPECT_FALSE(is_modern_image_path("avif"));
}

}  // namespace
}  // namespace tx::platform
