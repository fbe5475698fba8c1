// Text from UTF-16 bytes, as the content search reads UTF-16 files.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "json/utf8.h"

namespace tx::json {
namespace {

TEST(DecodeUtf16Bytes, PairsInEitherOrderWithBrokenSurrogatesReplaced) {
  const struct {
    std::vector<std::uint8_t> bytes;
    bool little_endian;
    std::string expected;
  } cases[] = {
      {{0x41, 0x00, 0x42, 0x00, 0x43}, true, "AB"},  // the odd last byte is dropped
      {{0x00, 0x41, 0x00, 0x42}, false, "AB"},
      {{0xE9, 0x00}, true, "\xC3\xA9"},
      {{0x3D, 0xD8, 0x00, 0xDE}, true, "\xF0\x9F\x98\x80"},  // U+1F600 as a pair
      {{0x3D, 0xD8, 0x41, 0x00}, true, "\xEF\xBF\xBD" "A"},  // high surrogate alone
      {{0x00, 0xDE}, true, "\xEF\xBF\xBD"},                  // low surrogate alone
      {{0x3D, 0xD8}, true, "\xEF\xBF\xBD"},                  // high surrogate at the end
      {{0x00, 0x00}, true, std::string(1, '\0')},
      {{}, true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf16_bytes(c.bytes, c.little_endian), c.expected);
}

}  // namespace
}  // namespace tx::json
