/*
 * Decides whether one invocation may run by scanning the records stored under its command key.
 * PermissionGrants::admits reads the denied table before the allowed one, and both use the same
 * test of origin and labels, so a matching deny wins over any allow and a key without a matching
 * allow is refused.
 */
#include "appcontext/permission_check.h"

#include <fmt/format.h>

#include <algorithm>

#include "appcontext/permission_grants.h"

namespace tx::appcontext {
namespace {

constexpr std::string_view kShellCommandPrefix = "plugin:";

bool any_glob_matches(const std::vector<std::string>& patterns, std::string_view label) {
  return std::ranges::any_of(
      patterns, [&](const std::string& pattern) { return glob_matches(pattern, label); });
}

bool record_matches(const CommandGrant& grant, std::string_view window_label,
                    std::string_view webview_label, InvocationOrigin origin,
                    std::string_view page_url) {
  // The origin must fit, but one matching label is enough. An empty list matches nothing, so a
  // record with windows {"main"} and no webviews admits every webview inside "main".
  return grant.origin.admits(origin, page_url) &&
         (any_glob_matches(grant.webviews, webview_label) ||
          any_glob_matches(grant.windows, window_label));
}

bool table_matches(const GrantTable& table, std::string_view command_key,
                   std::string_view window_label, std::string_view webview_label,
                   InvocationOrigin origin, std::string_view page_url) {
  auto records = table.find(command_key);
  if (records == table.end()) return false;
  return std::ranges::any_of(records->second, [&](const CommandGrant& grant) {
    return record_matches(grant, window_label, webview_label, origin, page_url);
  });
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view text) {
  // Greedy with one backtrack point: on a mismatch, let the most recent '*'
  // swallow one more character. Linear in practice, no allocation.
  size_t p = 0;
  size_t t = 0;
  size_t star = std::string_view::npos;
  size_t star_text = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so a '*' in the pattern stays a wildcard even where
    // the text holds a '*' too.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // For "a*c" on "abcc" the star first takes "b"; the pattern then ends with one 'c' left
      // over, so the star grows to "bc" and the last 'c' matches.
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // What is left of the pattern here needs text that is no longer there, so an empty text passes
  // only an empty or all-star pattern.
  return p == pattern.size();
}

std::string command_not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

std::string command_not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

bool GrantOrigin::admits(InvocationOrigin origin, std::string_view page_url) const {
  if (is_local()) return origin == InvocationOrigin::Local;
  return origin == InvocationOrigin::Remote && glob_matches(url_pattern(), page_url);
}

bool PermissionGrants::admits(std::string_view command_key, std::string_view window_label,
                              std::string_view webview_label, InvocationOrigin origin,
                              std::string_view page_url) const {
  // With the flag off, the program's own commands return before the denied table is read, so a
  // deny record does not stop them either.
  if (!checks_own_commands && !command_key.starts_with(kShellCommandPrefix)) return true;
  if (table_matches(denied, command_key, window_label, webview_label, origin, page_url)) {
    return false;
  }
  return table_matches(allowed, command_key, window_label, webview_label, origin, page_url);
}

}  // namespace tx::appcontext
