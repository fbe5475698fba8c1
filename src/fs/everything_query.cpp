/*
 * Turns a search request into text in the tool's query syntax. One helper collects the trimmed
 * name, content, date and size terms; the query builder puts the folder before them, rewrites the
 * name for a regular expression and joins everything with spaces. Because a space separates terms,
 * folder and content values pass through the quoting step first.
 */
#include "fs/everything_query.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fs/white_space.h"
#include "json/utf8.h"

namespace tx::fs {
namespace {

bool term_holds_white_space(std::string_view text) {
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = at + text.size();
  while (at < end) {
    // Steps by whole UTF-8 characters, so a multi-byte one reaches the trim intact; one that trims
    // to nothing is white space.
    const std::size_t length = *at < 0x80 ? 1 : json::detail::scan_utf8_sequence(at, end).length;
    const std::string_view character(reinterpret_cast<const char*>(at), length);
    if (trim_white_space(character).empty()) return true;
    at += length;
  }
  return false;
}

}  // namespace

bool is_blank_text(std::string_view text) { return trim_white_space(text).empty(); }

std::string quote_everything_term(std::string_view text) {
  // Without white space, inner quotes stay unescaped: a"b is returned as is, while a "b becomes "a
  // \"b".
  if (text.empty() || !term_holds_white_space(text)) return std::string(text);
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::vector<std::string> everything_search_terms(const SearchRequest& request) {
  std::vector<std::string> terms;
  const auto add = [&terms](std::string_view value, std::string_view form, bool quoted) {
    const std::string_view trimmed = trim_white_space(value);
    if (trimmed.empty()) return;
    const std::string text = quoted ? quote_everything_term(trimmed) : std::string(trimmed);
    terms.push_back(fmt::format(fmt::runtime(form), text));
  };
  // The name must be added first: build_everything_query rewrites the front term for a regular
  // expression.
  add(request.query, "{}", false);
  if (request.content_query) add(*request.content_query, "content:{}", true);
  if (request.date_from) add(*request.date_from, "dm:>={}", false);
  if (request.date_to) add(*request.date_to, "dm:<={}", false);
  if (request.size_min) terms.push_back(fmt::format("size:>={}", *request.size_min));
  if (request.size_max) terms.push_back(fmt::format("size:<={}", *request.size_max));
  return terms;
}

bool everything_path_applies(const SearchRequest& request) {
  return !is_blank_text(request.path) && request.path != "DRIVES";
}

std::string build_everything_query(const SearchRequest& request) {
  std::vector<std::string> terms;
  if (everything_path_applies(request)) terms.push_back(quote_everything_term(request.path));
  std::vector<std::string> rest = everything_search_terms(request);
  const std::string_view name = trim_white_space(request.query);
  // A non-blank name guarantees that rest is not empty and that its front is the name, so "^a"
  // there becomes "regex:^a".
  if (!name.empty() && request.is_regex) rest.front() = fmt::format("regex:{}", name);
  terms.insert(terms.end(), rest.begin(), rest.end());
  return fmt::format("{}", fmt::join(terms, " "));
}

std::string join_everything_result_path(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (folder.ends_with('/')) return fmt::format("{}{}", folder, name);
  return fmt::format("{}/{}", folder, name);
}

}  // namespace tx::fs
