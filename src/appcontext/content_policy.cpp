/*
 * Parses a policy into directives, adds script and style hashes where they have an effect, and
 * writes the text back. The parsed list is shared by the steps and changed in place, keeping the
 * order of its directives; a directive that has to be created goes to the end. Rewriting also
 * evens out the text: runs of whitespace become one space and empty directives disappear.
 */
#include "appcontext/content_policy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

namespace tx::appcontext {
namespace {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::vector<std::string> split_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) tokens.emplace_back(text.substr(start, i - start));
  }
  return tokens;
}

std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  // The bound includes the size itself, where substr still gives an empty piece. For "a;" the
  // pieces are "a" at 0 and an empty one at 2, which is skipped; start then becomes 3 and the loop
  // ends.
  while (start <= policy.size()) {
    const std::size_t end = std::min(policy.find(';', start), policy.size());
    std::vector<std::string> tokens = split_tokens(policy.substr(start, end - start));
    if (!tokens.empty()) {
      Directive directive{std::move(tokens.front()), {}};
      directive.sources.assign(std::make_move_iterator(tokens.begin() + 1),
                               std::make_move_iterator(tokens.end()));
      directives.push_back(std::move(directive));
    }
    start = end + 1;
  }
  return directives;
}

// Returns the first match, which is also the one a browser obeys when a directive is repeated. The
// pointer is valid until the vector grows.
Directive* find_directive(std::vector<Directive>& directives, std::string_view name) {
  const auto it = std::ranges::find_if(
      directives, [&](const Directive& d) { return equal_ignoring_case(d.name, name); });
  return it == directives.end() ? nullptr : &*it;
}

bool allows_unsafe_inline(const Directive& directive) {
  return std::ranges::any_of(directive.sources, [](const std::string& source) {
    return equal_ignoring_case(source, "'unsafe-inline'");
  });
}

struct Target {
  CspHashKind kind;
  std::string_view directive;
};

constexpr std::array<Target, 2> kTargets{{
    {CspHashKind::Script, "script-src"},
    {CspHashKind::Style, "style-src"},
}};

void add_hashes(std::vector<Directive>& directives, const Target& target,
                std::span<const CspHashEntry> hashes) {
  const bool any = std::ranges::any_of(hashes, [&](const auto& h) { return h.kind == target.kind; });
  if (!any) return;
  Directive* directive = find_directive(directives, target.directive);
  if (directive == nullptr) {
    const Directive* fallback = find_directive(directives, "default-src");
    if (fallback == nullptr) return;
    // The sources are copied into the new element before push_back may move the vector's storage.
    // After that call the fallback pointer must not be used, and directive is taken afresh from
    // the end. With "default-src 'self'" and a script hash, this adds "script-src 'self'", which
    // then receives the hash.
    directives.push_back(Directive{std::string(target.directive), fallback->sources});
    directive = &directives.back();
  }
  // Tested after the fallback copy, so 'unsafe-inline' inherited from "default-src" counts as
  // well.
  if (allows_unsafe_inline(*directive)) return;
  for (const CspHashEntry& hash : hashes) {
    if (hash.kind == target.kind) directive->sources.emplace_back(hash.hash);
  }
}

std::string write_policy(const std::vector<Directive>& directives) {
  std::string text;
  for (const Directive& directive : directives) {
    if (!text.empty()) text += "; ";
    text += directive.name;
    for (const std::string& source : directive.sources) {
      text += ' ';
      text += source;
    }
  }
  return text;
}

}  // namespace

std::string complete_content_policy(std::string_view policy, std::span<const CspHashEntry> hashes) {
  // Without hashes the policy is returned exactly as given, with no parsing and no change of
  // spacing.
  if (hashes.empty()) return std::string(policy);
  std::vector<Directive> directives = parse_policy(policy);
  for (const Target& target : kTargets) add_hashes(directives, target, hashes);
  return write_policy(directives);
}

}  // namespace tx::appcontext
