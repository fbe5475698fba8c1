/*
 * Parses a semantic version strictly and yields nullopt for malformed text. Build metadata is cut
 * off first, then the pre-release, and the rest must be exactly three dot-separated numbers, so
 * "1.2" and "v1.2.3" are both rejected.
 */
#include "appcontext/semantic_version.h"

#include <charconv>

namespace tx::appcontext {
namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// "0" passes, while "01" and empty text do not.
bool is_number(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part.front() == '0')) return false;
  for (const char c : part) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Dot-separated, no empty identifier; numeric pre-release identifiers
// carry no leading zero.
bool is_identifier_list(std::string_view text, bool numbers_strict) {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    // For the last part dot is npos, and the huge length makes substr run to the end.
    const std::string_view part = text.substr(start, dot - start);
    if (part.empty()) return false;
    bool all_digits = true;
    for (const char c : part) {
      if (!is_identifier_char(c)) return false;
      all_digits = all_digits && c >= '0' && c <= '9';
    }
    // Strict only for pre-releases: "1.2.3-01" is rejected, "1.2.3+01" is accepted.
    if (numbers_strict && all_digits && !is_number(part)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<std::uint64_t> parse_number(std::string_view part) {
  if (!is_number(part)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // A number beyond 64 bits ends as an error here, so it is rejected instead of wrapping.
  if (error != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // The '+' goes first because build metadata may hold hyphens: "1.0.0+a-b" has no pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    version.build = text.substr(plus + 1);
    if (!is_identifier_list(version.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = text.substr(dash + 1);
    if (!is_identifier_list(version.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const std::size_t first = text.find('.');
  const std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto major = parse_number(text.substr(0, first));
  const auto minor = parse_number(text.substr(first + 1, second - first - 1));
  const auto patch = parse_number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

}  // namespace tx::appcontext
