/*
 * Validates, repairs and produces UTF-8. scan_utf8_sequence judges one multi-byte sequence from a
 * table built at compile time, and both is_valid_utf8 and decode_utf8_lossy step through text by
 * the length it reports, handling ASCII themselves. append_utf8 goes the other way, from code
 * point to bytes, and serves the UTF-16 decoder.
 */
#include "json/utf8.h"

#include <array>
#include <cstdint>

namespace tx::json::detail {
namespace {

// Per lead byte: how many continuation bytes follow and the range the first of
// them must fall in (narrower than 0x80-0xBF where overlong forms, surrogates
// or code points above U+10FFFF would otherwise slip through).
struct LeadRule {
  std::uint8_t continuations;
  std::uint8_t second_min;
  std::uint8_t second_max;
};

constexpr LeadRule rule_for(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {1, 0x80, 0xBF};
  // After 0xE0 a second byte below 0xA0 would encode a value under U+0800, which has a shorter
  // form.
  if (lead == 0xE0) return {2, 0xA0, 0xBF};
  // Has to precede the 0xE1-0xEF test, which also covers 0xED. Second bytes from 0xA0 up would
  // encode the surrogates U+D800 to U+DFFF.
  if (lead == 0xED) return {2, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {2, 0x80, 0xBF};
  if (lead == 0xF0) return {3, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {3, 0x80, 0xBF};
  if (lead == 0xF4) return {3, 0x80, 0x8F};
  return {0, 0, 0};  // a continuation byte or a byte that never starts a character
}

constexpr auto kLeadRules = [] {
  std::array<LeadRule, 256> rules{};
  for (unsigned value = 0; value < 256; ++value) rules[value] = rule_for(static_cast<unsigned char>(value));
  return rules;
}();

}  // namespace

// The range must not be empty, as the lead byte is read before any comparison with end. The length
// is at least 1 even for ill-formed input, so callers that advance by it always make progress.
Utf8Sequence scan_utf8_sequence(const unsigned char* begin, const unsigned char* end) {
  const LeadRule rule = kLeadRules[*begin];
  if (rule.continuations == 0) return {1, false};
  const unsigned char* cursor = begin + 1;
  // Only the lead byte is consumed here, and the byte after it is examined afresh. E0 80 80
  // therefore gives three reports of length 1.
  if (cursor == end || *cursor < rule.second_min || *cursor > rule.second_max) {
    return {1, false};
  }
  ++cursor;
  for (unsigned taken = 1; taken < rule.continuations; ++taken, ++cursor) {
    if (cursor == end || (*cursor & 0xC0) != 0x80) {
      // The offending byte is left out of the length because it may start a character of its own.
      // For E2 82 41 the result is length 2, and scanning resumes at 41.
      return {static_cast<std::size_t>(cursor - begin), false};
    }
  }
  return {static_cast<std::size_t>(cursor - begin), true};
}

// Surrogates and values above U+10FFFF are not checked here, so callers must screen them out
// first.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    // U+20AC, for example, splits into 2, 02 and 2C (hex) and becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace tx::json::detail

namespace tx::json {

bool is_valid_utf8(std::string_view text) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = cursor + text.size();
  while (cursor != end) {
    if (*cursor < 0x80) {
      ++cursor;
      continue;
    }
    const auto sequence = detail::scan_utf8_sequence(cursor, end);
    if (!sequence.valid) return false;
    cursor += sequence.length;
  }
  return true;
}

std::string decode_utf16_bytes(std::span<const std::uint8_t> bytes, bool little_endian) {
  const std::size_t units = bytes.size() / 2;
  const auto unit_at = [&](std::size_t i) -> char32_t {
    const std::uint8_t first = bytes[2 * i];
    const std::uint8_t second = bytes[2 * i + 1];
    return little_endian ? char32_t(first | (second << 8)) : char32_t((first << 8) | second);
  };
  std::string text;
  // A lower bound: each unit yields at least one byte, and non-ASCII text makes the string grow.
  text.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t unit = unit_at(i);
    // A high surrogate in the last unit has no partner to read, so it falls through to the
    // replacement below.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      const char32_t next = unit_at(i + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        // The extra increment skips the low half.
        detail::append_utf8(text, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    // When the pair is incomplete only this unit is replaced; the next one is decoded on its own
    // in the following round.
    const bool surrogate = unit >= 0xD800 && unit <= 0xDFFF;
    detail::append_utf8(text, surrogate ? char32_t(0xFFFD) : unit);
  }
  return text;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = cursor + bytes.size();
  while (cursor < end) {
    // Runs of ASCII are copied at once.
    const auto* ascii_end = cursor;
    while (ascii_end < end && *ascii_end < 0x80) ++ascii_end;
    out.append(reinterpret_cast<const char*>(cursor), static_cast<std::size_t>(ascii_end - cursor));
    cursor = ascii_end;
    if (cursor == end) break;
    const auto sequence = detail::scan_utf8_sequence(cursor, end);
    if (sequence.valid)
      out.append(reinterpret_cast<const char*>(cursor), sequence.length);
    else
      out.append("\xEF\xBF\xBD");
    cursor += sequence.length;
  }
  return out;
}

}  // namespace tx::json
