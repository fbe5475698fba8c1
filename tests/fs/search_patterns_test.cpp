// The pieces of a search request that are pure text: wildcard names, hex
// byte patterns, date bounds, and the order in which a request is checked.
#include <gtest/gtest.h>

#include "fs/directory_listing.h"
#include "fs/search_criteria.h"
#include "fs/search_date_bounds.h"
#include "fs/search_hex_pattern.h"
#include "fs/search_name_match.h"
#include "test_support/result_text.h"

namespace tx::fs {
namespace {

// A wildcard pattern has to account for the name from its first to its last character, and "?"
// takes one character, not one byte.
TEST(SearchWildcards, MatchTheWholeNameCharacterByCharacter) {
  struct Case {
    std::string_view pattern;
    std::string_view name;
    bool matches;
  };
  // "é" is two bytes in UTF-8, yet "?.txt" matches it. "*x" against "xxx" needs the star to take
  // two of the three letters and leave the last, so stopping at the first "x" would wrongly fail.
  // "a*b*c" fails on "axxbyy" because nothing is left for the "c". A star in the name is an
  // ordinary character.
  const Case cases[] = {
      {"*.txt", "notes.txt", true},      {"*.txt", "notes.txt.bak", false},
      {"a?c", "abc", true},              {"a?c", "ac", false},
      {"a?c", "abbc", false},            {"*", "any name", true},
      {"**", "any name", true},          {"*", "", true},
      {"?", "x", true},                  {"?", "xy", false},
      {"*.pdf", "a.pdf", true},          {"*.pdf", "a.pdf.bak", false},
      {"a*b*c", "axxbyyc", true},        {"a*b*c", "axxbyy", false},
      {"?.txt", "é.txt", true},          {"é*", "éa", true},
      {"*x", "xxx", true},               {"ab*", "a", false},
      {"a*", "a*", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches_wildcard(c.name, c.pattern), c.matches) << c.pattern << " / " << c.name;
  }
}

// Plain text is looked for anywhere in the name without regard to case, a query with wildcards
// must fit the whole name, and a regex may match anywhere but respects case unless it says
// otherwise.
TEST(SearchNames, FollowTheQueryKind) {
  struct Case {
    std::string_view query;
    bool is_regex;
    std::string_view name;
    bool matches;
  };
  const Case cases[] = {
      {"Report", false, "annual_report.PDF", true},
      {"txt", false, "TXT-notes.doc", true},
      {"*.TXT", false, "a.txt", true},
      {"*.TXT", false, "a.txt.bak", false},
      {"", false, "anything", true},
      {"^report", true, "report.txt", true},
      {"^report", true, "Report.txt", false},
      {"(?i)^report", true, "Report.txt", true},
      {"^A", true, "Apple", true},
      {"^A", true, "apple", false},
      {"", true, "anything", true},
      {"a.c", true, "abc", true},  // the dot and star are regex syntax here
      {"a*c", true, "cab", true},  // "a*" may match nothing
      {"ß", false, "STRASSE", false},
      {"straße", false, "STRAßE.txt", true},
      {"\\p{Greek}", true, "λ.txt", true},
  };
  for (const Case& c : cases) {
    // The query goes through the same preparation as a real request, so the folding of the pattern
    // and the comparison of the name are tested together.
    const auto criteria = prepare_search_criteria({.query = std::string(c.query), .is_regex = c.is_regex});
    ASSERT_TRUE(criteria) << c.query;
    SearchNameTest test(*criteria);
    EXPECT_EQ(test.matches(c.name), c.matches) << c.query << " / " << c.name;
  }
}

TEST(SearchHexPatterns, GiveBytesOrTheirErrorTexts) {
  struct Case {
    std::string_view pattern;
    std::string expected;  // the bytes as text, or the error
  };
  // Digits are read in pairs, and blanks are skipped between bytes but not inside one: "4 1" takes
  // "4 " as its first byte and reports it. A bad first character is named alone, as "z" for "zz",
  // and a bad second one with its partner, as "0G". In "ABC" the pair AB is read and C is left
  // over. The error for "4é" holds the whole character, not half of its bytes.
  const Case cases[] = {
      {"48 65 6C 6C 6F", "Hello"},
      {"48656c6c6f", "Hello"},
      {"\"Hello\"", "Hello"},
      {"4865 \"llo\"", "Hello"},
      {"\"a b\" 21", "a b!"},
      {"\"é\"", "é"},
      {"\u3000 41\t42", "AB"},
      {"0G", "Invalid hex search byte: 0G"},
      {"ABC", "Invalid hex search: odd number of hex digits."},
      {"4 1", "Invalid hex search byte: 4 "},
      {"\"abc", "Invalid hex search: unterminated quoted text."},
      {"\"\"", "Invalid hex search: no bytes were provided."},
      {"   ", "Invalid hex search: no bytes were provided."},
      {"zz", "Invalid hex search byte: z"},
      {"4é", "Invalid hex search byte: 4é"},
      {"0x41", "Invalid hex search byte: 0x"},
  };
  for (const Case& c : cases) {
    const auto bytes = parse_hex_search_pattern(c.pattern);
    // Bytes and error text go into one string, so a row that expects bytes also shows the error
    // when parsing fails.
    const std::string got = bytes ? std::string(bytes->begin(), bytes->end()) : bytes.error().text();
    EXPECT_EQ(got, c.expected) << c.pattern;
  }
}

TEST(SearchDateBounds, AreUtcDaysOrInstantsWithTheirOffset) {
  // File times count steps of 100 nanoseconds: 86,400 seconds times 10,000,000.
  constexpr std::int64_t kDay = 864'000'000'000;
  const std::int64_t march_31 = file_time_from_unix(1'711'843'200, 0);  // 2024-03-31T00:00:00Z
  struct Case {
    std::string_view text;
    DateBoundSide side;
    std::optional<std::int64_t> bound;
  };
  // A bare date used as an upper bound covers its whole day, hence the start plus kDay minus 1. A
  // text with a time is an instant, so the side makes no difference: 08:00 at +02:00 is 06:00 UTC,
  // six hours of 36,000,000,000 steps. Fraction digits past the seventh are cut off, which turns
  // .1234567891 into 1,234,567 steps. Years too far out are clamped to the ends of the range
  // instead of being rejected.
  const Case cases[] = {
      {"2024-03-31", DateBoundSide::From, march_31},
      {"2024-03-31", DateBoundSide::To, march_31 + kDay - 1},
      {"2024-3-31", DateBoundSide::From, march_31},
      {"2024-03-31T08:00:00+02:00", DateBoundSide::From, march_31 + 6 * 36'000'000'000},
      {"2024-03-31T08:00:00+02:00", DateBoundSide::To, march_31 + 6 * 36'000'000'000},
      {"2024-03-31t00:00:00Z", DateBoundSide::From, march_31},
      {"2024-03-31 00:00:00.1234567891z", DateBoundSide::From, march_31 + 1'234'567},
      {"2024-03-30T23:00:00-01:00", DateBoundSide::To, march_31},
      {"1601-01-01", DateBoundSide::From, 0},
      {"31.03.2024", DateBoundSide::To, std::nullopt},
      {"2024-03-31T08:00:00", DateBoundSide::From, std::nullopt},  // no offset
      {"2024-02-30", DateBoundSide::From, std::nullopt},
      {"2024-03-31T24:00:00Z", DateBoundSide::From, std::nullopt},
      {"", DateBoundSide::From, std::nullopt},
      {"2024-03-31 ", DateBoundSide::From, std::nullopt},
      {"99999999999999-01-01", DateBoundSide::To, std::numeric_limits<std::int64_t>::max()},
      {"-99999999999999-01-01", DateBoundSide::From, std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_date_bound(c.text, c.side), c.bound) << c.text;
}

TEST(SearchCriteria, AreCheckedInOrderAndTrimTheContent) {
  struct Case {
    SearchRequest request;
    std::string error;
  };
  // The first two requests each hold more than one mistake or mode, and the error shows which
  // check comes first: the name regex before the content regex, and the content regex before hex.
  // " 0G " is reported without its blanks because trimming comes before parsing.
  const Case errors[] = {
      {{.query = "[", .content_query = "(", .is_regex = true, .content_regex = true}, "Invalid Regex: missing ]: ["},
      {{.query = "x", .content_query = "(", .content_regex = true, .content_hex = true},
       "Invalid content Regex: missing ): ("},
      {{.query = "x", .content_query = " 0G ", .content_hex = true}, "Invalid hex search byte: 0G"},
      {{.query = "(a)\\1", .is_regex = true}, "Invalid Regex: invalid escape sequence: \\1"},
  };
  for (const Case& c : errors) {
    EXPECT_EQ(test::result_text(prepare_search_criteria(c.request)), c.error);
  }

  // A no-break space counts as blank too. Content that trims to nothing means no content search,
  // not the "no bytes were provided" error that the hex parser gives for blank input.
  const auto blank = prepare_search_criteria({.content_query = " \u00A0\t", .content_hex = true});
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->content_text);
  EXPECT_TRUE(blank->hex_mode);

  // The trimmed text keeps its case in content_text, while content_needle is the lower-case form.
  // The name pattern is folded as well, and the limit is 200 when the request sets none.
  const auto folded = prepare_search_criteria({.query = "A*", .content_query = "  Hello World \n"});
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->name_pattern, "a*");
  EXPECT_TRUE(folded->name_has_wildcards);
  EXPECT_EQ(folded->content_text, "Hello World");
  EXPECT_EQ(folded->content_needle, "hello world");
  EXPECT_EQ(folded->result_limit, 200u);

  // With case sensitivity on, the needle must stay as typed.
  const auto kept = prepare_search_criteria({.content_query = "Hello", .content_case_sensitive = true});
  EXPECT_EQ(kept->content_needle, "Hello");
}

}  // namespace
}  // namespace tx::fs
