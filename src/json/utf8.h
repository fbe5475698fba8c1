// UTF-8 well-formedness at the byte level, shared by the text reader (which
// refuses ill-formed strings) and the writer (which repairs them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tx::json::detail {

struct Utf8Sequence {
  std::size_t length;  // bytes taken: the whole character, or the maximal ill-formed subpart
  bool valid;
};

// Examines the multi-byte sequence whose lead byte (>= 0x80) is at `begin`.
// An ill-formed sequence reports its maximal subpart, so a writer that puts one
// U+FFFD in place of each report replaces the bytes the way the Unicode
// standard recommends.
Utf8Sequence scan_utf8_sequence(const unsigned char* begin, const unsigned char* end);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace tx::json::detail

namespace tx::json {

// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD (one
// per maximal ill-formed subpart).
std::string decode_utf8_lossy(std::string_view bytes);

// Whether every byte of the text belongs to a well-formed UTF-8 character.
bool is_valid_utf8(std::string_view text);

// UTF-8 text from UTF-16 bytes in the given order; a last odd byte is
// dropped and every unpaired surrogate becomes U+FFFD.
std::string decode_utf16_bytes(std::span<const std::uint8_t> bytes, bool little_endian);

}  // namespace tx::json
