// Pictures for the modern decoder's tests: frames drawn here, written as PNG
// by the writer under test and turned into AVIF and JPEG XL by the reference
// encoders (scripts/setup installs them), and PNG chunk walking.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "media/decoded_png.h"
#include "media/image_reader.h"
#include "media/modern_decode.h"
#include "test_support/subprocess.h"

namespace tx::media::modern_fixtures {
namespace fs = std::filesystem;

// The program from PATH; a missing one fails the test with what to install.
inline fs::path tool(const std::string& name) {
  std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
  for (std::string folder; std::getline(path, folder, ':');) {
    if (!folder.empty() && ::access((fs::path(folder) / name).c_str(), X_OK) == 0) return fs::path(folder) / name;
  }
  ADD_FAILURE() << name << " is missing: scripts/setup installs it";
  throw std::runtime_error(name + " is missing");
}

inline void run_tool(const std::string& name, const std::vector<std::string>& args) {
  const auto result = test::run_process(tool(name), args, "");
  ASSERT_EQ(result.exit_code, 0) << name << ": " << result.err << result.out;
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A gradient with a distinct value per pixel and an opaque alpha; `seed`
// makes frames of one animation differ.
inline DecodedFrame gradient(std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_sample = 1,
                             unsigned seed = 0) {
  DecodedFrame frame;
  frame.width = width;
  frame.height = height;
  frame.bytes_per_sample = bytes_per_sample;
  frame.pixels.resize(std::size_t{width} * height * 4 * bytes_per_sample);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const unsigned values[4] = {(x * 255 / std::max(width - 1, 1u) + seed * 40) % 256,
                                  (y * 255 / std::max(height - 1, 1u)) % 256, (x + y + seed * 17) % 256, 255};
      for (int c = 0; c < 4; ++c) {
        const std::size_t at = ((std::size_t{y} * width + x) * 4 + c) * bytes_per_sample;
        if (bytes_per_sample == 1) {
          frame.pixels[at] = static_cast<std::uint8_t>(values[c]);
        } else {
          const std::uint16_t v = static_cast<std::uint16_t>(values[c] * 257);
          std::memcpy(&frame.pixels[at], &v, 2);
        }
      }
    }
  }
  return frame;
}

inline DecodedModernImage image_of(std::vector<DecodedFrame> frames) {
  DecodedModernImage image;
  image.frames = std::move(frames);
  return image;
}

// Writes the frames as PNG (APNG for several) at `path`.
inline void write_png(const fs::path& path, std::vector<DecodedFrame> frames) {
  write_bytes(path, encode_decoded_png_bytes(image_of(std::move(frames))).value());
}

struct PngChunk {
  std::string type;
  std::string data;
};
// The chunks after the signature, in order.
inline std::vector<PngChunk> png_chunks(const std::string& png) {
  std::vector<PngChunk> chunks;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<std::uint8_t>(png[at + i]);
    chunks.push_back({png.substr(at + 4, 4), png.substr(at + 8, length)});
    at += 12 + length;
  }
  return chunks;
}
inline std::vector<std::string> chunk_types(const std::string& png) {
  std::vector<std::string> types;
  for (const auto& chunk : png_chunks(png)) types.push_back(chunk.type);
  return types;
}

// Sample c of pixel (x, y), whatever the sample size.
inline unsigned sample_at(const DecodedFrame& frame, std::uint32_t x, std::uint32_t y, int c) {
  const std::size_t at = ((std::size_t{y} * frame.width + x) * 4 + c) * frame.bytes_per_sample;
  if (frame.bytes_per_sample == 1) return frame.pixels[at];
  std::uint16_t v;
  std::memcpy(&v, &frame.pixels[at], 2);
  return v;
}

}  // namespace tx::media::modern_fixtures
