#include "json/byte_array.h"

#include <array>
#include <cstring>

#include "base/huge_pages.h"

namespace tx::json {

std::string byte_array_json(std::span<const std::uint8_t> bytes) {
  // Each value with its comma, looked up instead of formatted: a 50 MiB
  // preview becomes a reply of up to 200 MiB and this is its whole cost.
  struct Digits {
    std::array<char, 4> text;
    std::uint8_t length;
  };
  static constexpr auto kTable = [] {
    std::array<Digits, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
      Digits& entry = table[value];
      std::uint8_t n = 0;
      if (value >= 100) entry.text[n++] = static_cast<char>('0' + value / 100);
      if (value >= 10) entry.text[n++] = static_cast<char>('0' + value / 10 % 10);
      entry.text[n++] = static_cast<char>('0' + value % 10);
      entry.text[n++] = ',';
      entry.length = n;
    }
    return table;
  }();

  // Sized for the widest values and cut to what was written, without
  // zero-filling the buffer first.
  std::string out;
  out.resize_and_overwrite(2 + bytes.size() * 4, [&](char* begin, std::size_t length) {
    ask_for_huge_pages(begin, length);
    char* cursor = begin;
    *cursor++ = '[';
    for (const std::uint8_t byte : bytes) {
      const Digits& entry = kTable[byte];
      std::memcpy(cursor, entry.text.data(), 4);
      cursor += entry.length;
    }
    if (!bytes.empty()) --cursor;  // the last comma
    *cursor++ = ']';
    return static_cast<std::size_t>(cursor - begin);
  });
  return out;
}

}  // namespace tx::json
