// The lower-case key of names: full Unicode mapping, the same in every
// locale, with bytes that are not UTF-8 kept.
#include "platform/lowercase_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tx::platform {
namespace {

// One row of either table below; the label identifies a failing row where the text itself is empty
// or not printable.
struct LowercaseCase {
  const char* label;
  std::string text;
  std::string expected;
};

TEST(LowercaseText, MapsFullUnicode) {
  // A capital sigma becomes ς only when a letter precedes it in the word and none follows. Dots
  // and apostrophes are skipped in that search: in "ΟΔΟΣ.txt" the t after the dot still counts as
  // following, which gives σ, while a space ends the word. The hex escapes are each followed by a
  // character that is not a hex digit, since an escape takes in every hex digit after it.
  const std::vector<LowercaseCase> cases = {
      {"ascii", "ReadMe.TXT", "readme.txt"},
      {"accents", "ÉCOLE Ñandú", "école ñandú"},
      {"one code point to two", "İstanbul", "i\u0307stanbul"},
      {"titlecase digraph", "ǅemal", "ǆemal"},
      {"final sigma", "ΟΔΟΣ", "οδος"},
      {"final sigma before a space", "ΟΔΟΣ txt", "οδος txt"},
      {"a dot does not end the word", "ΟΔΟΣ.txt", "οδοσ.txt"},
      {"final sigma before apostrophe then space", "ΟΔΟΣ' Α", "οδος' α"},
      {"sigma inside a word", "ΣΟΦΙΑ", "σοφια"},
      {"sigma alone", "Σ", "σ"},
      {"sigma after a digit", "1Σ", "1σ"},
      {"sigma across an ignorable dot", "Α.Σ.Β", "α.σ.β"},
      {"roman numeral and circled letter", "ⅫΣ Ⓩ", "ⅻς ⓩ"},
      {"non-letters unchanged", "1_2-3 (4).", "1_2-3 (4)."},
      {"invalid bytes kept", "A\xFF\xC3(B", "a\xFF\xC3(b"},
      {"overlong form kept", "\xC0\xAFZ", "\xC0\xAFz"},
      {"empty", "", ""},
  };
  for (const LowercaseCase& c : cases) EXPECT_EQ(lowercase_text(c.text), c.expected) << c.label;
}

TEST(UppercaseText, MapsFullUnicodeWithSpecialCasings) {
  // Some results are longer than their input, as ß gives SS, and several inputs share one result:
  // ı and i both give I, and both small sigmas give Σ. Upper-casing therefore cannot be undone by
  // lower-casing.
  const std::vector<LowercaseCase> cases = {
      {"ascii", "photo.jpg", "PHOTO.JPG"},
      {"accents", "école ñandú", "ÉCOLE ÑANDÚ"},
      {"sharp s becomes two letters", "größe", "GRÖSSE"},
      {"ligature becomes its letters", "\uFB01le", "FILE"},
      {"n preceded by apostrophe", "\u0149", "\u02BCN"},
      {"greek with iota subscript", "\u1FB3", "\u0391\u0399"},
      {"dotless and dotted i stay apart", "ıi", "II"},
      {"final sigma", "οδος", "ΟΔΟΣ"},
      {"cyrillic", "жёлтый", "ЖЁЛТЫЙ"},
      {"roman numeral and circled letter", "ⅻ ⓩ", "Ⅻ Ⓩ"},
      {"invalid bytes kept", "a\xFF\xC3(b", "A\xFF\xC3(B"},
      {"empty", "", ""},
  };
  for (const LowercaseCase& c : cases) EXPECT_EQ(uppercase_text(c.text), c.expected) << c.label;
}

}  // namespace
}  // namespace tx::platform
