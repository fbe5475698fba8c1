// A valid official release as a file set, and the small PNG writer behind
// its media, so that each case can break exactly one thing.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plugin_test_support.h"
#include "plugins/official_release.h"

namespace tx::plugin_test {

// Most significant byte first, the order PNG uses: 512 becomes 00 00 02 00.
inline void append_be32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The length counts the data alone while the CRC covers type and data, so a chunk is 12 bytes
// longer than its data. Tests use that figure to cut and pad images.
inline std::string png_chunk(std::string_view type, std::string_view data) {
  std::string chunk;
  append_be32(chunk, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type) + std::string(data);
  chunk += body;
  append_be32(chunk, static_cast<std::uint32_t>(
                         ::crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return chunk;
}

// An 8-bit grey image of one shade; `before_data` goes between the header
// and the pixel data (an "acTL" chunk, say).
inline std::string make_png(std::uint32_t width, std::uint32_t height, std::string before_data = {}) {
  std::string header;
  append_be32(header, width);
  append_be32(header, height);
  header += std::string("\x08\x00\x00\x00\x00", 5);
  // Each row is a zero filter byte followed by `width` zero pixels: 4x4 gives 5 * 4 = 20 bytes. A
  // width of zero still leaves the filter bytes, so there is something to compress.
  std::string raw(static_cast<std::size_t>(width + 1) * height, '\0');
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 6);
  packed.resize(packed_size);
  // The signature takes 8 bytes and the header chunk 25, so `before_data` starts at offset 33,
  // where the tests split images.
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) + before_data + png_chunk("IDAT", packed) +
         png_chunk("IEND", "");
}

// Passing an empty `permissions` leaves the key out altogether, which is a different case from the
// default explicit empty list.
inline std::string official_manifest(const std::string& id, const std::string& permissions = R"("permissions":[])") {
  return manifest_text(id, R"("readme":"README.md","minAppVersion":"0.9.0","platforms":["windows"])" +
                               (permissions.empty() ? "" : "," + permissions));
}

// The number is padded to two digits, so 1 names media/screenshots/01.png. The texts are inserted
// without JSON escaping, so callers must pass text that needs none.
inline std::string screenshot_json(int number, const std::string& captured_at = "2024-05-01T12:00:00Z",
                                   const std::string& caption = "Main view", const std::string& surface = "panel") {
  return fmt::format(
      R"({{"path":"media/screenshots/{:02}.png","caption":"{}","provenance":{{"type":"native_capture",)"
      R"("app_version":"0.9.60","captured_at":"{}","surface":"{}"}}}})",
      number, caption, captured_at, surface);
}

// Numbers the screenshots from 1 without gaps. With 0 the array is a literal "[]", which tests
// find and replace with entries of their own.
inline std::string catalog_json(int screenshots, const std::string& description = "Long text",
                                const std::string& changelog = "First release") {
  std::string shots;
  for (int n = 1; n <= screenshots; ++n) shots += (n > 1 ? "," : "") + screenshot_json(n);
  return fmt::format(
      R"({{"schema_version":1,"category":"Tools","summary":"Does things","description_markdown":"{}",)"
      R"("changelog_markdown":"{}","icon":{{"path":"media/icon.png"}},"screenshots":[{}]}})",
      description, changelog, shots);
}

// Every file of a release that passes, with `screenshots` small screenshots.
inline plugins::PackageFileSet official_files(const std::string& id = "sample-tool", int screenshots = 1) {
  plugins::PackageFileSet files{
      {"plugin.json", official_manifest(id)},
      {"index.js", "self.provider = provider;\n"},
      {"README.md", "# Sample\n"},
      {"catalog.json", catalog_json(screenshots)},
      {"media/icon.png", make_png(512, 512)},
  };
  // Uses the same numbering as catalog_json(), so the files present and the files listed agree.
  for (int n = 1; n <= screenshots; ++n) files[fmt::format("media/screenshots/{:02}.png", n)] = make_png(64, 48);
  return files;
}

// Names in the set are relative paths with forward slashes and are joined to `folder` as they
// stand.
inline void write_file_set(const std::filesystem::path& folder, const plugins::PackageFileSet& files) {
  for (const auto& [name, bytes] : files) write_file(folder / name, bytes);
}

}  // namespace tx::plugin_test
