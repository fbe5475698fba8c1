// Bytes from the kernel's cryptographically secure generator, for ids and
// secrets that another party must not guess (request ids, window secrets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tx::platform {

// Fills out from getrandom(2), waiting for the generator's first seeding.
// The generator does not fail once seeded; an unexpected failure throws
// std::system_error rather than hand out predictable bytes.
void secure_random(std::span<std::uint8_t> out);

// `count` secure random bytes written as lower-case hex pairs.
std::string secure_random_hex(std::size_t count);

// One secure random 64-bit number.
std::uint64_t secure_random_u64();

}  // namespace tx::platform
