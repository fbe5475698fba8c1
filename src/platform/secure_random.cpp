/*
 * Both number and hex helpers draw their bytes through the one filling loop, so its exception
 * reaches their callers too.
 */
#include "platform/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace tx::platform {

void secure_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  // A large request may come back short, so each round continues after the bytes already written;
  // an empty span makes no call.
  while (filled < out.size()) {
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
}

std::string secure_random_hex(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  secure_random(bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (const std::uint8_t byte : bytes) {
    // High half first: 0x3A becomes "3a", and a byte below 16 keeps its leading zero.
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

std::uint64_t secure_random_u64() {
  std::uint8_t bytes[8];
  secure_random(bytes);
  std::uint64_t value = 0;
  for (const std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

}  // namespace tx::platform
