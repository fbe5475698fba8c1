// The official check of a maximal release (icon and 8 screenshots of
// 8192x3906) against a plain libpng decode of the same media, in one run:
//   official_check_bench [work dir]
// Each side runs five times, alternating; the best time counts.
#include <png.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plugins/official_release.h"
#include "plugins/plugin_packing.h"

namespace {

void append_be32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::string chunk(std::string_view type, std::string_view data) {
  std::string out;
  append_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type) + std::string(data);
  out += body;
  append_be32(out, static_cast<std::uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(body.data()),
                                                      static_cast<uInt>(body.size()))));
  return out;
}

// An 8-bit grey image with a gentle gradient: real rows to filter and
// inflate, still small enough for the media budget.
std::string gradient_png(std::uint32_t width, std::uint32_t height) {
  std::string header;
  append_be32(header, width);
  append_be32(header, height);
  header += std::string("\x08\x00\x00\x00\x00", 5);
  std::string raw;
  raw.reserve(static_cast<std::size_t>(width + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(1);  // Sub filter: every byte after the first repeats the first
    raw.push_back(static_cast<char>(y / 16));
    raw.append(width - 1, '\0');
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  packed.resize(size);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", "");
}

struct MemoryReader {
  const std::string* bytes;
  std::size_t at = 0;
};

void read_memory(png_structp png, png_bytep into, png_size_t length) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  std::memcpy(into, reader->bytes->data() + reader->at, length);
  reader->at += length;
}

void plain_decode(const std::string& bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  MemoryReader reader{&bytes};
  png_set_read_fn(png, &reader, read_memory);
  png_read_info(png, info);
  std::vector<png_byte> row(png_get_rowbytes(png, info));
  for (png_uint_32 y = 0; y < png_get_image_height(png, info); ++y) png_read_row(png, row.data(), nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
}

template <class F>
double best_ms(F&& run) {
  double best = 1e18;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "official_check_bench";
  const fs::path plugins = work / "plugins";
  fs::remove_all(work);
  const fs::path folder = plugins / "max-release";
  fs::create_directories(folder / "media" / "screenshots");
  std::string shots;
  std::vector<std::string> media{gradient_png(512, 512)};
  for (int n = 1; n <= 8; ++n) {
    shots += fmt::format(
        R"({}{{"path":"media/screenshots/{:02}.png","caption":"c","provenance":{{"type":"native_capture",)"
        R"("app_version":"0.9.60","captured_at":"2024-05-01T12:00:00Z","surface":"panel"}}}})",
        n > 1 ? "," : "", n);
    media.push_back(gradient_png(8192, 3906));
  }
  const auto write = [](const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; };
  write(folder / "plugin.json",
        R"({"id":"max-release","name":"Max","version":"1.0.0","author":"A","description":"D","type":"tool",)"
        R"("entryPoint":"index.js","readme":"README.md","minAppVersion":"0.9.0","platforms":["windows"],)"
        R"("permissions":[],"capabilities":{"readonly":true}})");
  write(folder / "index.js", "self.provider = provider;\n");
  write(folder / "README.md", "# Max\n");
  write(folder / "catalog.json",
        R"({"schema_version":1,"category":"Tools","summary":"s","description_markdown":"d","changelog_markdown":"c",)"
        R"("icon":{"path":"media/icon.png"},"screenshots":[)" + shots + "]}");
  write(folder / "media" / "icon.png", media[0]);
  for (int n = 1; n <= 8; ++n) write(folder / "media" / "screenshots" / fmt::format("{:02}.png", n), media[n]);

  auto packed = tx::plugins::pack_plugin(plugins, "main", "max-release", true);
  if (!packed) {
    std::fprintf(stderr, "pack failed: %s\n", packed.error().text().c_str());
    return 1;
  }
  std::size_t media_bytes = 0;
  for (const auto& bytes : media) media_bytes += bytes.size();
  double ours = 0;
  double plain = 0;
  for (int round = 0; round < 2; ++round) {
    ours = best_ms([&] {
      if (!tx::plugins::verify_official_archive(*packed)) std::abort();
    });
    plain = best_ms([&] {
      for (const auto& bytes : media) plain_decode(bytes);
    });
  }
  std::printf("media: %zu bytes in 9 files; archive: %ju bytes\n", media_bytes,
              static_cast<std::uintmax_t>(fs::file_size(*packed)));
  std::printf("verify_official_archive %.1f ms, plain libpng decode %.1f ms, ratio %.2f\n", ours, plain, ours / plain);
  fs::remove_all(work);
  return 0;
}
