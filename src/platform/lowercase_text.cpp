// Lower-casing runs on every name of a listing, so plain ASCII takes a short
// path; the rest goes through GLib's character tables, which do not depend on
// the process locale (its whole-string lower-casing does, and would turn I
// into a dotless i under a Turkish locale).
#include "platform/lowercase_text.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <optional>

namespace tx::platform {
namespace {

// One capital has two small forms, chosen by its place in the word, so a per-character mapping
// cannot decide between them.
constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kCapitalIWithDot = 0x0130;
constexpr char32_t kCombiningDotAbove = 0x0307;

// One step of the text: a code point, or a byte that starts no valid sequence.
struct Unit {
  // For an invalid unit this is the raw byte, not a character, so check `valid` before using it.
  char32_t code = 0;
  bool valid = false;
  // Bytes to step over. It is at least 1, which keeps the scanning loops moving even through
  // malformed text.
  std::size_t length = 1;
};

// Decodes the UTF-8 sequence starting at `at`, which must be inside the text. The lead byte gives
// the length, the first payload bits and the smallest code that length may carry; each following
// byte adds six bits. For C3 89 the lead leaves 3, and (3 << 6) | 9 is U+00C9.
Unit decode_unit_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  if (lead < 0x80) return {lead, true, 1};
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    // Reached by stray continuation bytes, C0, C1 and everything from F5 up.
    return {lead, false, 1};
  }
  // A sequence cut off by the end of the text is refused before byte(i) could read past it.
  if (at + length > text.size()) return {lead, false, 1};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {lead, false, 1};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  // Well-shaped sequences can still be illegal: E0 80 80 decodes to 0, below its minimum of 0x800,
  // and F4 90 80 80 to 0x110000. Only the lead byte is given up, so the bytes after it are
  // examined on their own.
  if (code < minimum || code > 0x10FFFF || surrogate) return {lead, false, 1};
  return {code, true, length};
}

struct Range {
  char32_t first;
  char32_t last;
};

// Both bounds are inclusive, and the scan is linear, so the order of the ranges does not matter.
bool in_ranges(char32_t code, const auto& ranges) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [code](const Range& r) { return code >= r.first && code <= r.last; });
}

// Letters that count as cased without being Lu, Ll or Lt (ordinal indicators,
// modifier letters, Roman numerals, circled letters).
constexpr std::array kOtherCased = {
    Range{0x00AA, 0x00AA},   Range{0x00BA, 0x00BA},   Range{0x02B0, 0x02B8},
    Range{0x02C0, 0x02C1},   Range{0x02E0, 0x02E4},   Range{0x0345, 0x0345},
    Range{0x037A, 0x037A},   Range{0x10FC, 0x10FC},   Range{0x1D2C, 0x1D6A},
    Range{0x1D78, 0x1D78},   Range{0x1D9B, 0x1DBF},   Range{0x2071, 0x2071},
    Range{0x207F, 0x207F},   Range{0x2090, 0x209C},   Range{0x2160, 0x217F},
    Range{0x24B6, 0x24E9},   Range{0x2C7C, 0x2C7D},   Range{0xA69C, 0xA69D},
    Range{0xA770, 0xA770},   Range{0xA7F2, 0xA7F4},   Range{0xA7F8, 0xA7F9},
    Range{0xAB5C, 0xAB5F},   Range{0xAB69, 0xAB69},   Range{0x1F130, 0x1F149},
    Range{0x1F150, 0x1F169}, Range{0x1F170, 0x1F189},
};

// Punctuation that may sit inside a word without ending it (apostrophes,
// periods, colons, middle dots); the other ignorable characters follow from
// their general category.
constexpr std::array kWordInnerPunctuation = {
    Range{0x0027, 0x0027}, Range{0x002E, 0x002E}, Range{0x003A, 0x003A},
    Range{0x00B7, 0x00B7}, Range{0x0387, 0x0387}, Range{0x055F, 0x055F},
    Range{0x05F4, 0x05F4}, Range{0x2018, 0x2019}, Range{0x2024, 0x2024},
    Range{0x2027, 0x2027}, Range{0xFE13, 0xFE13}, Range{0xFE52, 0xFE52},
    Range{0xFE55, 0xFE55}, Range{0xFF07, 0xFF07}, Range{0xFF0E, 0xFF0E},
    Range{0xFF1A, 0xFF1A},
};

// Asks GLib for the general category first and consults the extra table only for characters
// outside the three letter categories.
bool is_cased(const Unit& unit) {
  // An invalid byte is neither cased nor ignorable, so it ends a word in the sigma scans.
  if (!unit.valid) return false;
  switch (g_unichar_type(unit.code)) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
      return true;
    default:
      return in_ranges(unit.code, kOtherCased);
  }
}

// Some characters are both cased and ignorable, such as the modifier letter U+02B0, so callers
// must test is_cased first.
bool is_case_ignorable(const Unit& unit) {
  if (!unit.valid) return false;
  switch (g_unichar_type(unit.code)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
      return true;
    default:
      return in_ranges(unit.code, kWordInnerPunctuation);
  }
}

// The unit that ends just before byte `end`, stepping back over at most four bytes.
std::optional<Unit> unit_before(std::string_view text, std::size_t end) {
  // Nothing tells the caller that the start of the text was reached, as opposed to an invalid
  // byte.
  if (end == 0) return std::nullopt;
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    const Unit unit = decode_unit_at(text, end - back);
    // The unit must end exactly at `end`. After the bytes 61 80, one step back finds a stray 80
    // and two steps find a valid "a" of length 1, which does not reach the end, so neither is
    // taken.
    if (unit.valid && unit.length == back) return unit;
  }
  // No valid unit ends here, so the last byte counts alone, just as forward decoding treats a
  // malformed byte.
  return Unit{static_cast<unsigned char>(text[end - 1]), false, 1};
}

// A capital sigma ends a word when a cased letter precedes it and none
// follows it, ignoring case-ignorable characters on both sides.
bool sigma_ends_word(std::string_view text, std::size_t at, std::size_t length) {
  // The scan reads the source text, not the output, so letters already converted play no part. In
  // alpha, sigma, period, alpha the period is skipped and the second alpha makes the sigma
  // non-final; without that alpha the sigma is final.
  bool cased_before = false;
  for (std::size_t end = at;;) {
    const std::optional<Unit> unit = unit_before(text, end);
    if (!unit) break;
    // Tested before ignorability, because a character that is both must count as a letter here.
    if (is_cased(*unit)) {
      cased_before = true;
      break;
    }
    if (!is_case_ignorable(*unit)) break;
    end -= unit->length;
  }
  // A sigma with no letter before it, such as one standing alone, takes the ordinary small form.
  if (!cased_before) return false;
  for (std::size_t next = at + length; next < text.size();) {
    const Unit unit = decode_unit_at(text, next);
    if (is_cased(unit)) return false;
    // A space, digit or invalid byte closes the word, so letters beyond it have no say.
    if (!is_case_ignorable(unit)) break;
    next += unit.length;
  }
  return true;
}

// Letters outside the letter categories that still have lower-case forms, which
// GLib's per-character mapping leaves alone: Roman numerals and circled letters.
struct ShiftedRange {
  // The inclusive block to map from. The table for upper-casing reuses this type the other way
  // round, with lower-case characters in `upper` and the first capital in `lower_first`.
  Range upper;
  char32_t lower_first;
};
// The two sides of an entry must run in the same order, since only the distance from the first
// character is carried over.
constexpr std::array kNonLetterUpperCase = {
    ShiftedRange{{0x2160, 0x216F}, 0x2170},
    ShiftedRange{{0x24B6, 0x24CF}, 0x24D0},
};

// The table goes first because GLib would return these characters unchanged, as it does for
// anything without a lower-case form.
char32_t lower_code_point(char32_t code) {
  for (const ShiftedRange& shifted : kNonLetterUpperCase) {
    if (code >= shifted.upper.first && code <= shifted.upper.last) {
      // U+2163 is 3 past U+2160, so it becomes U+2170 + 3 = U+2173.
      return shifted.lower_first + (code - shifted.upper.first);
    }
  }
  return static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(code)));
}

void append_utf8(std::string& out, char32_t code) {
  // GLib asks for room for six bytes and adds no terminating zero, so the returned length decides
  // how much is appended.
  char buffer[6];
  const gint length = g_unichar_to_utf8(static_cast<gunichar>(code), buffer);
  out.append(buffer, static_cast<std::size_t>(length));
}


// Characters whose upper-case form is several code points (the unconditional
// special casings); GLib's per-character mapping gives only one.
struct SpecialUpper {
  char32_t code;
  // Shorter expansions leave the remaining slots zero, and the writer skips those.
  std::array<char32_t, 3> upper;
};
// Keep this sorted by `code`: append_upper_code_point searches it by halves, and an entry out of
// order could be missed.
constexpr std::array kSpecialUpper = {
    SpecialUpper{0x00DF, {0x0053, 0x0053}},
    SpecialUpper{0x0149, {0x02BC, 0x004E}},
    SpecialUpper{0x01F0, {0x004A, 0x030C}},
    SpecialUpper{0x0390, {0x0399, 0x0308, 0x0301}},
    SpecialUpper{0x03B0, {0x03A5, 0x0308, 0x0301}},
    SpecialUpper{0x0587, {0x0535, 0x0552}},
    SpecialUpper{0x1E96, {0x0048, 0x0331}},
    SpecialUpper{0x1E97, {0x0054, 0x0308}},
    SpecialUpper{0x1E98, {0x0057, 0x030A}},
    SpecialUpper{0x1E99, {0x0059, 0x030A}},
    SpecialUpper{0x1E9A, {0x0041, 0x02BE}},
    SpecialUpper{0x1F50, {0x03A5, 0x0313}},
    SpecialUpper{0x1F52, {0x03A5, 0x0313, 0x0300}},
    SpecialUpper{0x1F54, {0x03A5, 0x0313, 0x0301}},
    SpecialUpper{0x1F56, {0x03A5, 0x0313, 0x0342}},
    SpecialUpper{0x1F80, {0x1F08, 0x0399}},
    SpecialUpper{0x1F81, {0x1F09, 0x0399}},
    SpecialUpper{0x1F82, {0x1F0A, 0x0399}},
    SpecialUpper{0x1F83, {0x1F0B, 0x0399}},
    SpecialUpper{0x1F84, {0x1F0C, 0x0399}},
    SpecialUpper{0x1F85, {0x1F0D, 0x0399}},
    SpecialUpper{0x1F86, {0x1F0E, 0x0399}},
    SpecialUpper{0x1F87, {0x1F0F, 0x0399}},
    SpecialUpper{0x1F88, {0x1F08, 0x0399}},
    SpecialUpper{0x1F89, {0x1F09, 0x0399}},
    SpecialUpper{0x1F8A, {0x1F0A, 0x0399}},
    SpecialUpper{0x1F8B, {0x1F0B, 0x0399}},
    SpecialUpper{0x1F8C, {0x1F0C, 0x0399}},
    SpecialUpper{0x1F8D, {0x1F0D, 0x0399}},
    SpecialUpper{0x1F8E, {0x1F0E, 0x0399}},
    SpecialUpper{0x1F8F, {0x1F0F, 0x0399}},
    SpecialUpper{0x1F90, {0x1F28, 0x0399}},
    SpecialUpper{0x1F91, {0x1F29, 0x0399}},
    SpecialUpper{0x1F92, {0x1F2A, 0x0399}},
    SpecialUpper{0x1F93, {0x1F2B, 0x0399}},
    SpecialUpper{0x1F94, {0x1F2C, 0x0399}},
    SpecialUpper{0x1F95, {0x1F2D, 0x0399}},
    SpecialUpper{0x1F96, {0x1F2E, 0x0399}},
    SpecialUpper{0x1F97, {0x1F2F, 0x0399}},
    SpecialUpper{0x1F98, {0x1F28, 0x0399}},
    SpecialUpper{0x1F99, {0x1F29, 0x0399}},
    SpecialUpper{0x1F9A, {0x1F2A, 0x0399}},
    SpecialUpper{0x1F9B, {0x1F2B, 0x0399}},
    SpecialUpper{0x1F9C, {0x1F2C, 0x0399}},
    SpecialUpper{0x1F9D, {0x1F2D, 0x0399}},
    SpecialUpper{0x1F9E, {0x1F2E, 0x0399}},
    SpecialUpper{0x1F9F, {0x1F2F, 0x0399}},
    SpecialUpper{0x1FA0, {0x1F68, 0x0399}},
    SpecialUpper{0x1FA1, {0x1F69, 0x0399}},
    SpecialUpper{0x1FA2, {0x1F6A, 0x0399}},
    SpecialUpper{0x1FA3, {0x1F6B, 0x0399}},
    SpecialUpper{0x1FA4, {0x1F6C, 0x0399}},
    SpecialUpper{0x1FA5, {0x1F6D, 0x0399}},
    SpecialUpper{0x1FA6, {0x1F6E, 0x0399}},
    SpecialUpper{0x1FA7, {0x1F6F, 0x0399}},
    SpecialUpper{0x1FA8, {0x1F68, 0x0399}},
    SpecialUpper{0x1FA9, {0x1F69, 0x0399}},
    SpecialUpper{0x1FAA, {0x1F6A, 0x0399}},
    SpecialUpper{0x1FAB, {0x1F6B, 0x0399}},
    SpecialUpper{0x1FAC, {0x1F6C, 0x0399}},
    SpecialUpper{0x1FAD, {0x1F6D, 0x0399}},
    SpecialUpper{0x1FAE, {0x1F6E, 0x0399}},
    SpecialUpper{0x1FAF, {0x1F6F, 0x0399}},
    SpecialUpper{0x1FB2, {0x1FBA, 0x0399}},
    SpecialUpper{0x1FB3, {0x0391, 0x0399}},
    SpecialUpper{0x1FB4, {0x0386, 0x0399}},
    SpecialUpper{0x1FB6, {0x0391, 0x0342}},
    SpecialUpper{0x1FB7, {0x0391, 0x0342, 0x0399}},
    SpecialUpper{0x1FBC, {0x0391, 0x0399}},
    SpecialUpper{0x1FC2, {0x1FCA, 0x0399}},
    SpecialUpper{0x1FC3, {0x0397, 0x0399}},
    SpecialUpper{0x1FC4, {0x0389, 0x0399}},
    SpecialUpper{0x1FC6, {0x0397, 0x0342}},
    SpecialUpper{0x1FC7, {0x0397, 0x0342, 0x0399}},
    SpecialUpper{0x1FCC, {0x0397, 0x0399}},
    SpecialUpper{0x1FD2, {0x0399, 0x0308, 0x0300}},
    SpecialUpper{0x1FD3, {0x0399, 0x0308, 0x0301}},
    SpecialUpper{0x1FD6, {0x0399, 0x0342}},
    SpecialUpper{0x1FD7, {0x0399, 0x0308, 0x0342}},
    SpecialUpper{0x1FE2, {0x03A5, 0x0308, 0x0300}},
    SpecialUpper{0x1FE3, {0x03A5, 0x0308, 0x0301}},
    SpecialUpper{0x1FE4, {0x03A1, 0x0313}},
    SpecialUpper{0x1FE6, {0x03A5, 0x0342}},
    SpecialUpper{0x1FE7, {0x03A5, 0x0308, 0x0342}},
    SpecialUpper{0x1FF2, {0x1FFA, 0x0399}},
    SpecialUpper{0x1FF3, {0x03A9, 0x0399}},
    SpecialUpper{0x1FF4, {0x038F, 0x0399}},
    SpecialUpper{0x1FF6, {0x03A9, 0x0342}},
    SpecialUpper{0x1FF7, {0x03A9, 0x0342, 0x0399}},
    SpecialUpper{0x1FFC, {0x03A9, 0x0399}},
    SpecialUpper{0xFB00, {0x0046, 0x0046}},
    SpecialUpper{0xFB01, {0x0046, 0x0049}},
    SpecialUpper{0xFB02, {0x0046, 0x004C}},
    SpecialUpper{0xFB03, {0x0046, 0x0046, 0x0049}},
    SpecialUpper{0xFB04, {0x0046, 0x0046, 0x004C}},
    SpecialUpper{0xFB05, {0x0053, 0x0054}},
    SpecialUpper{0xFB06, {0x0053, 0x0054}},
    SpecialUpper{0xFB13, {0x0544, 0x0546}},
    SpecialUpper{0xFB14, {0x0544, 0x0535}},
    SpecialUpper{0xFB15, {0x0544, 0x053B}},
    SpecialUpper{0xFB16, {0x054E, 0x0546}},
    SpecialUpper{0xFB17, {0x0544, 0x053D}},
};

// The lower-case twins of kNonLetterUpperCase, and the iota subscript, which
// is a combining mark that still has a capital form.
constexpr std::array kNonLetterLowerCase = {
    ShiftedRange{{0x2170, 0x217F}, 0x2160},
    ShiftedRange{{0x24D0, 0x24E9}, 0x24B6},
    ShiftedRange{{0x0345, 0x0345}, 0x0399},
};

// Tries the multi-character expansions, then the shifted blocks, then GLib. The order matters:
// GLib answers with a single character, so asking it first would lose expansions such as U+00DF to
// "SS".
void append_upper_code_point(std::string& out, char32_t code) {
  const auto special = std::lower_bound(kSpecialUpper.begin(), kSpecialUpper.end(), code,
                                        [](const SpecialUpper& s, char32_t c) { return s.code < c; });
  // lower_bound stops at the first entry not below `code`, which may be the end or a different
  // character, so both are checked.
  if (special != kSpecialUpper.end() && special->code == code) {
    for (const char32_t part : special->upper) {
      if (part != 0) append_utf8(out, part);
    }
    return;
  }
  for (const ShiftedRange& shifted : kNonLetterLowerCase) {
    if (code >= shifted.upper.first && code <= shifted.upper.last) {
      // Here the offset leads from small to capital: U+24D3 is 3 past U+24D0 and becomes U+24B6 +
      // 3 = U+24B9.
      append_utf8(out, shifted.lower_first + (code - shifted.upper.first));
      return;
    }
  }
  append_utf8(out, static_cast<char32_t>(g_unichar_toupper(static_cast<gunichar>(code))));
}

}  // namespace

// Walks the text one unit at a time and appends the converted form. Characters outside ASCII are
// decoded, mapped and encoded again: C3 89 is U+00C9, maps to U+00E9 and is written as C3 A9.
std::string lowercase_text(std::string_view text) {
  std::string out;
  // Only a first estimate, since a mapping can change the byte count; the string grows when
  // needed.
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // Bytes of a multi-byte sequence are all 0x80 or above, so a byte below that is a whole
    // character.
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte));
      ++at;
      continue;
    }
    const Unit unit = decode_unit_at(text, at);
    if (!unit.valid) {
      // Malformed bytes are copied as they are, so a name that is not valid UTF-8 keeps them.
      out.push_back(static_cast<char>(byte));
    } else if (unit.code == kCapitalIWithDot) {
      // Becomes two code points so that the dot is not lost; two input bytes turn into three.
      out.push_back('i');
      append_utf8(out, kCombiningDotAbove);
    } else if (unit.code == kCapitalSigma) {
      // The one mapping that depends on its neighbours, which is why it gets the whole text and
      // the position.
      append_utf8(out, sigma_ends_word(text, at, unit.length) ? kFinalSigma : kSmallSigma);
    } else {
      append_utf8(out, lower_code_point(unit.code));
    }
    at += unit.length;
  }
  return out;
}

// Same walk as lowercase_text, but no character needs its context. The two are not inverses:
// U+00DF becomes "SS", which lower-cases to "ss".
std::string uppercase_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte >= 'a' && byte <= 'z' ? byte - ('a' - 'A') : byte));
      ++at;
      continue;
    }
    const Unit unit = decode_unit_at(text, at);
    if (unit.valid) {
      // May append up to three code points: U+0390 takes two bytes in and gives U+0399, U+0308 and
      // U+0301, six bytes out.
      append_upper_code_point(out, unit.code);
    } else {
      out.push_back(static_cast<char>(byte));
    }
    // Advances by the length of the source unit, whatever was written; for a malformed byte that
    // is 1.
    at += unit.length;
  }
  return out;
}

}  // namespace tx::platform
