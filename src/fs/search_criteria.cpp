/*
 * Turns a search request into the form the walk tests files against, doing the work that can fail
 * before any file is visited. Name and content patterns go through one compile helper, and the
 * first bad pattern ends the preparation with its error. Dates are the exception: one that cannot
 * be read simply leaves its side open.
 */
#include "fs/search_criteria.h"

#include <re2/re2.h>

#include "fs/search_date_bounds.h"
#include "fs/search_hex_pattern.h"
#include "fs/white_space.h"
#include "platform/lowercase_text.h"

namespace tx::fs {
namespace {

// RE2 takes the inline flags ((?i), (?s), ...) and Unicode classes, runs in
// linear time and refuses what it cannot do that way (back references,
// look-around) with a message of its own.
Result<std::unique_ptr<re2::RE2>> compile(const std::string& pattern, bool case_sensitive,
                                          std::string_view error_prefix) {
  re2::RE2::Options options;
  // The engine's message travels in the returned error instead of going to RE2's own log.
  options.set_log_errors(false);
  options.set_case_sensitive(case_sensitive);
  auto regex = std::make_unique<re2::RE2>(pattern, options);
  // RE2's constructor does not throw on a bad pattern; ok() is where the failure shows.
  if (!regex->ok()) return fail_text(ErrorKind::Invalid, std::string(error_prefix) + regex->error());
  return regex;
}

}  // namespace

// These are defined here because the header only forward-declares RE2, and unique_ptr needs the
// complete type to destroy it.
NativeSearchCriteria::NativeSearchCriteria() = default;
NativeSearchCriteria::~NativeSearchCriteria() = default;
NativeSearchCriteria::NativeSearchCriteria(NativeSearchCriteria&&) noexcept = default;
NativeSearchCriteria& NativeSearchCriteria::operator=(NativeSearchCriteria&&) noexcept = default;

Error search_cancelled() { return Error::with_text(ErrorKind::Cancelled, "Search cancelled"); }

Result<NativeSearchCriteria> prepare_search_criteria(const SearchRequest& request) {
  NativeSearchCriteria criteria;
  if (request.is_regex) {
    // Case counts in a name regex unless the pattern itself says (?i).
    criteria.name_regex = TX_TRY(compile(request.query, /*case_sensitive=*/true, "Invalid Regex: "));
  }
  // For a plain query "*.TXT" this gives "*.txt" with name_has_wildcards true. In a regex query
  // the same characters are regex syntax, so the flag stays false.
  criteria.name_pattern = platform::lowercase_text(request.query);
  criteria.name_has_wildcards =
      !request.is_regex && criteria.name_pattern.find_first_of("*?") != std::string::npos;

  criteria.hex_mode = request.content_hex;
  if (request.content_query) {
    const std::string_view trimmed = trim_white_space(*request.content_query);
    // A blank content query leaves text, needle, regex and hex bytes unset, so it raises no
    // pattern error even with the regex or hex option on.
    if (!trimmed.empty()) {
      criteria.content_text = std::string(trimmed);
      criteria.content_needle =
          request.content_case_sensitive ? *criteria.content_text : platform::lowercase_text(trimmed);
      if (request.content_regex) {
        // Compiled from the trimmed text and not from the needle, since lower-casing would change
        // the meaning of escapes such as \S and \D.
        criteria.content_regex = TX_TRY(
            compile(*criteria.content_text, request.content_case_sensitive, "Invalid content Regex: "));
      }
      if (request.content_hex) criteria.hex_bytes = TX_TRY(parse_hex_search_pattern(trimmed));
    }
  }

  if (request.date_from) criteria.date_from = parse_date_bound(*request.date_from, DateBoundSide::From);
  if (request.date_to) criteria.date_to = parse_date_bound(*request.date_to, DateBoundSide::To);
  criteria.size_from = request.size_min;
  criteria.size_to = request.size_max;
  criteria.whole_words = request.content_whole_words;
  criteria.case_sensitive = request.content_case_sensitive;
  criteria.not_contains = request.content_not_contains;
  criteria.use_utf8 = request.content_utf8;
  criteria.use_utf16 = request.content_utf16;
  return criteria;
}

}  // namespace tx::fs
