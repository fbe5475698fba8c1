// Image bytes for the catalog image tests: grey PNGs of any size (zlib
// stored blocks are not needed, level 1 keeps big blank ones small), a PNG
// head that claims a size its data never holds, and the signatures of
// formats that are recognised but refused.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tx::test_net {

inline void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

inline void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string typed = std::string(type, 4) + data;
  out += typed;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

inline std::string png_signature_and_header(std::uint32_t width, std::uint32_t height) {
  std::string png = "\x89PNG\r\n\x1A\n";
  std::string header;
  put_u32(header, width);
  put_u32(header, height);
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey
  put_chunk(png, "IHDR", header);
  return png;
}

// A PNG whose header claims width x height and whose data holds one blank
// row: readable up to its size, never decodable.
inline std::string png_head(std::uint32_t width, std::uint32_t height) {
  std::string png = png_signature_and_header(width, height);
  put_chunk(png, "IDAT", std::string("\x78\x01\x01\x01\x00\xFE\xFF\x00\x00\x01\x00\x01", 12));
  return png;
}

inline std::string grey_png(std::uint32_t width, std::uint32_t height) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(width + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    raw.append(width, static_cast<char>(y & 0xFF));
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 1) != Z_OK) {
    throw std::runtime_error("test png");
  }
  packed.resize(packed_size);
  std::string png = png_signature_and_header(width, height);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

// Width and height from a PNG's header.
inline std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  const auto at = [&](std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(png.at(offset + i));
    return value;
  };
  return {at(16), at(20)};
}

inline std::string decode_base64(std::string_view text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace tx::test_net
