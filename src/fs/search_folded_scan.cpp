#include "fs/search_folded_scan.h"

#include <array>

#include "fs/search_lanes.h"

namespace tx::fs {
namespace {

using lanes::Lanes;

bool is_lower_letter(unsigned char c) { return c >= 'a' && c <= 'z'; }

// How often a byte (its letters in either case) turns up in ordinary text,
// in parts per thousand of English prose and source text; rough, as it only
// chooses which bytes of the needle screen the text.
int commonness(unsigned char c) {
  static constexpr std::array<unsigned char, 26> kLetters = {
      82, 15, 28, 43, 127, 22, 20, 61, 70, 2, 8, 40, 24, 67, 75, 19, 1, 60, 63, 91, 28, 10, 24, 2, 20, 1};
  if (is_lower_letter(c)) return kLetters[c - 'a'];
  if (c == ' ') return 180;
  if (c >= '0' && c <= '9') return 30;
  if (c == '\t' || c == '\r' || c == '.' || c == ',' || c == '_' || c == '-' || c == '/') return 15;
  if (c >= 0x21 && c < 0x7F) return 5;
  return 1;
}

}  // namespace

FoldedNeedleScan::FoldedNeedleScan(std::string_view lowered) : lowered_(lowered) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(lowered_[i]); };
  for (std::size_t i = 1; i < lowered_.size(); ++i) {
    if (commonness(byte(i)) < commonness(byte(rare_at_))) rare_at_ = i;
  }
  other_at_ = rare_at_ == 0 ? lowered_.size() - 1 : 0;
  for (std::size_t i = 0; i < lowered_.size(); ++i) {
    if (i != rare_at_ && commonness(byte(i)) < commonness(byte(other_at_))) other_at_ = i;
  }
  rare_ = byte(rare_at_);
  other_ = byte(other_at_);
  rare_fold_ = is_lower_letter(rare_) ? 0x20 : 0;
  other_fold_ = is_lower_letter(other_) ? 0x20 : 0;
}

FoldedNeedleScan::Result FoldedNeedleScan::find(std::string_view text, std::size_t from, StopFlags stop) const {
  if (stop.raised()) return {Outcome::Stopped};
  const std::size_t length = lowered_.size();
  if (from >= text.size() || text.size() - from < length) {
    return {from < text.size() && !lanes::all_ascii(text.substr(from)) ? Outcome::NotAscii : Outcome::NotFound};
  }
  const char* bytes = text.data();
  const std::size_t end = text.size() - length + 1;  // one past the last place the needle can start
  const Lanes rare = lanes::splat(rare_), rare_fold = lanes::splat(rare_fold_);
  const Lanes other = lanes::splat(other_), other_fold = lanes::splat(other_fold_);
  // Every byte the screen reads at the rare byte's offset is or-ed in here:
  // the bytes from `from + rare_at_` to `end + rare_at_`.
  Lanes seen{};
  const auto screen = [&](std::size_t start) {
    const Lanes at_rare = lanes::load(bytes + start + rare_at_);
    const Lanes at_other = lanes::load(bytes + start + other_at_);
    seen |= at_rare;
    return lanes::mask_of(reinterpret_cast<Lanes>((at_rare | rare_fold) == rare) &
                          reinterpret_cast<Lanes>((at_other | other_fold) == other));
  };
  // The first place of a screened group of sixteen that holds the whole needle.
  const auto confirm = [&](std::size_t group, unsigned passed) -> std::size_t {
    for (; passed != 0; passed &= passed - 1) {
      const std::size_t start = group + static_cast<std::size_t>(__builtin_ctz(passed));
      if (lanes::equal_folded(bytes + start, lowered_)) return start;
    }
    return std::string_view::npos;
  };

  std::size_t at = from;
  std::size_t next_check = at + kBytesBetweenStopChecks;
  while (end - at >= 64) {
    const unsigned passed[4] = {screen(at), screen(at + 16), screen(at + 32), screen(at + 48)};
    if ((passed[0] | passed[1] | passed[2] | passed[3]) != 0) {
      for (std::size_t i = 0; i < 4; ++i) {
        if (const std::size_t start = confirm(at + 16 * i, passed[i]); start != std::string_view::npos) {
          return {Outcome::Found, start};
        }
      }
    }
    at += 64;
    if (at >= next_check) {
      if (lanes::any_above_ascii(seen)) return {Outcome::NotAscii};
      if (stop.raised()) return {Outcome::Stopped};
      next_check = at + kBytesBetweenStopChecks;
    }
  }
  for (; end - at >= 16; at += 16) {
    if (const std::size_t start = confirm(at, screen(at)); start != std::string_view::npos) {
      return {Outcome::Found, start};
    }
  }
  unsigned char seen_rest = 0;
  for (; at < end; ++at) {
    seen_rest |= static_cast<unsigned char>(bytes[at + rare_at_]);
    if (lanes::equal_folded(bytes + at, lowered_)) return {Outcome::Found, at};
  }
  // What the screen did not read: the bytes before the rare byte's offset
  // and those after the last place's rare byte.
  const bool ascii = !lanes::any_above_ascii(seen) && seen_rest < 0x80 &&
                     lanes::all_ascii(text.substr(from, rare_at_)) && lanes::all_ascii(text.substr(end + rare_at_));
  return {ascii ? Outcome::NotFound : Outcome::NotAscii};
}

}  // namespace tx::fs
