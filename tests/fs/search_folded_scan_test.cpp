// The one-pass case-insensitive scan: the first place of the needle at
// every offset around the groups it screens at once, whichever bytes of the
// needle it screens by; what it says about bytes above ASCII before, after
// and beyond the last place the needle could start; and the stop flags.
#include "fs/search_folded_scan.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace tx::fs {
namespace {

using Outcome = FoldedNeedleScan::Outcome;

FoldedNeedleScan::Result scan(std::string_view needle, std::string_view text, std::size_t from = 0,
                              FoldedNeedleScan::StopFlags stop = {}) {
  return FoldedNeedleScan(needle).find(text, from, stop);
}

std::string mixed_case(std::string text) {
  for (std::size_t i = 0; i < text.size(); i += 2) text[i] = static_cast<char>(std::toupper(text[i]));
  return text;
}

TEST(FoldedNeedleScan, FindsTheFirstPlaceWhereverItStands) {
  // Rare bytes first, last, in the middle, twice, or none of them letters.
  const char* needles[] = {"z", "zebra crossing", "the quiz", "a.b", "2024-03-31", "eee", "q u", "ae"};
  for (const std::string needle : needles) {
    // Filler that shares bytes with the needle and never holds it: each
    // stretch of its length holds one "#", as does each that reaches into
    // the needle.
    const std::string unit = needle.substr(0, needle.size() - 1) + '#';
    for (std::size_t at = 0; at < 200; at += (at < 140 ? 1 : 7)) {
      for (const std::size_t after : {std::size_t{1}, std::size_t{3}, std::size_t{70}}) {
        std::string text;
        while (text.size() < at) text += unit;
        text.resize(at);
        if (at > 0) text.back() = '#';
        text += mixed_case(needle) + std::string(after, '+') + mixed_case(needle);
        const auto result = scan(needle, text);
        ASSERT_EQ(result.outcome, Outcome::Found) << needle << " at " << at << " then " << after;
        EXPECT_EQ(result.at, at) << needle << " at " << at << " then " << after;
        EXPECT_EQ(scan(needle, text, at + 1).at, at + needle.size() + after) << needle << " at " << at;
      }
    }
  }
}

TEST(FoldedNeedleScan, FoldsLettersOnlyAndComparesTheWholeNeedle) {
  const std::string near_misses = "ZEBRA_CROSSING zebra crossinx ebra crossing zebra crossin" + std::string(80, '.');
  EXPECT_EQ(scan("zebra crossing", near_misses).outcome, Outcome::NotFound);
  EXPECT_EQ(scan("zebra crossing", near_misses + "zEBRA cROSSING").at, near_misses.size());
  // "@[`{" sit next to the letters: none of them folds into another.
  for (const char* unfolded : {"@x", "[x", "`x", "{x"}) {
    for (const char* other : {"@x", "[x", "`x", "{x"}) {
      const std::string text = std::string(70, ' ') + unfolded;
      EXPECT_EQ(scan(other, text).outcome == Outcome::Found, std::string_view(unfolded) == other)
          << unfolded << " against " << other;
    }
  }
  EXPECT_EQ(scan("abc", "ab").outcome, Outcome::NotFound);
  EXPECT_EQ(scan("abc", "").outcome, Outcome::NotFound);
}

TEST(FoldedNeedleScan, SaysWhetherTheBytesItPassedWereAscii) {
  const std::string needle = "the quiz";
  for (const std::size_t length : {std::size_t{5}, std::size_t{40}, std::size_t{700}, std::size_t{5000}}) {
    for (const std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
      std::string text(length, 'e');
      text[at] = '\xC3';
      EXPECT_EQ(scan(needle, text).outcome, Outcome::NotAscii) << length << " at " << at;
      if (at > 0) EXPECT_EQ(scan(needle, text, at + 1).outcome, Outcome::NotFound) << length << " at " << at;
    }
    EXPECT_EQ(scan(needle, std::string(length, 'e')).outcome, Outcome::NotFound) << length;
  }
  // A place found before any such byte is answered as found.
  EXPECT_EQ(scan(needle, "THE QUIZ \xC3\xA9").outcome, Outcome::Found);
}

TEST(FoldedNeedleScan, StopsWhenAFlagIsSet) {
  std::atomic<bool> set{true};
  std::atomic<bool> clear{false};
  const std::string text(100'000, 'e');
  EXPECT_EQ(scan("z", text, 0, {&clear, &set}).outcome, Outcome::Stopped);
  EXPECT_EQ(scan("z", "", 0, {&set, nullptr}).outcome, Outcome::Stopped);
  EXPECT_EQ(scan("z", text, 0, {&clear, nullptr}).outcome, Outcome::NotFound);
}

}  // namespace
}  // namespace tx::fs
