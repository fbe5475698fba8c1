/*
 * Decides whether a name fits the criteria: an empty pattern takes every name, a regex searches
 * the name in its own case, and otherwise the lower-cased name is matched as a wildcard or a
 * substring. The pattern isn't lowered here, so it must already be.
 */
#include "fs/search_name_match.h"

#include <re2/re2.h>

#include <optional>

#include "fs/directory_listing.h"
#include "fs/search_text.h"

namespace tx::fs {
namespace {

// One remembered star: on a mismatch the last "*" takes one more character.
template <class Text>
bool match_greedy(const Text& name, const Text& pattern) {
  std::size_t n = 0;
  std::size_t p = 0;
  std::optional<std::size_t> star_p;
  std::size_t star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star_p = p;
      star_n = n;
      ++p;
    } else if (star_p) {
      // Retries from one character further on. With "aab" and "*ab", the star first takes nothing,
      // "b" fails against the second "a", and the retry from there matches.
      n = ++star_n;
      p = *star_p + 1;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::u32string characters_of(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const DecodedCharacter c = decode_character(text, at);
    out.push_back(c.code_point);
    at += c.length;
  }
  return out;
}

}  // namespace

bool matches_wildcard(std::string_view name, std::string_view pattern) {
  if (is_ascii(name) && is_ascii(pattern)) return match_greedy(name, pattern);
  // Compared by bytes, "?" would take only half of a two-byte "é", so both sides are decoded
  // first.
  return match_greedy(characters_of(name), characters_of(pattern));
}

bool SearchNameTest::matches(std::string_view name) {
  if (criteria_.name_pattern.empty()) return true;
  const std::string_view text = as_text(name, text_);
  if (criteria_.name_regex) return re2::RE2::PartialMatch(text, *criteria_.name_regex);
  lowered_.clear();
  append_lowercase_key(lowered_, text);
  if (criteria_.name_has_wildcards) return matches_wildcard(lowered_, criteria_.name_pattern);
  return lowered_.find(criteria_.name_pattern) != std::string::npos;
}

}  // namespace tx::fs
