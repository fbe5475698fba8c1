// File content as the interface carries it: a JSON array of byte values.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tx::json {

// The JSON array of the bytes' values ("[0,255,...]"), written in one pass.
std::string byte_array_json(std::span<const std::uint8_t> bytes);

}  // namespace tx::json
