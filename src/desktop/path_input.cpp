/*
 * Expands %NAME% variables in a path typed into the main window. expand_path_input checks the
 * window and the input, sets aside everything from the first "::" on, and replaces the variables
 * in the part before it through the given lookup. The result is either the full expansion or the
 * untouched input with the names that had no usable value. The command handler turns failures into
 * CommandError.
 */
#include "desktop/path_input.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/command_error.h"
#include "json/utf8.h"

namespace tx::desktop {
namespace {

constexpr std::string_view kWindowNotAllowed = "PATH_INPUT_WINDOW_NOT_ALLOWED";
constexpr std::string_view kInvalid = "PATH_INPUT_INVALID";
constexpr std::string_view kTooLong = "PATH_INPUT_TOO_LONG";
constexpr std::string_view kArchiveSeparator = "::";

bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Only a drive colon ("C:") lets a path with a colon be expanded; any other
// first colon marks a provider path, which is passed through untouched.
bool has_foreign_colon(std::string_view base) {
  const auto colon = base.find(':');
  if (colon == std::string_view::npos) return false;
  // Only the first colon is looked at: "C:/%X%" has it at index 1 after a letter and is expanded,
  // while "shell:%X%" has it at index 5 and is not.
  return !(colon == 1 && is_ascii_letter(base[0]));
}

std::optional<std::string> lookup_value(std::string_view name, const EnvironmentLookup& lookup) {
  // A name with '=' and a value that is not valid UTF-8 both count as missing, so neither gets
  // into the expanded text.
  if (name.find('=') != std::string_view::npos) return std::nullopt;
  auto value = lookup(name);
  if (value && !json::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

void note_missing(std::vector<std::string>& missing, std::string_view name) {
  // Ignores ASCII case, so "%Foo%/%FOO%" with no value lists only "Foo", the first spelling.
  const auto same = [&](const std::string& seen) { return ascii_iequal(seen, name); };
  if (!std::ranges::any_of(missing, same)) missing.emplace_back(name);
}

}  // namespace

std::optional<std::string> process_environment_value(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string key(name);
  if (const char* value = std::getenv(key.c_str())) return std::string(value);
  return std::nullopt;
}

Result<PathInputExpansion> expand_path_input(std::string_view window, std::string_view input,
                                             const EnvironmentLookup& lookup) {
  const auto too_long = [] { return fail_text(ErrorKind::TooLarge, std::string(kTooLong)); };
  if (window != "main") return fail_text(ErrorKind::Denied, std::string(kWindowNotAllowed));
  if (input.size() > kMaxPathInputBytes || input.find('\0') != std::string_view::npos) {
    return fail_text(ErrorKind::Invalid, std::string(kInvalid));
  }
  const auto unchanged = [&] { return PathInputExpansion{std::string(input), {}}; };

  const auto separator = input.find(kArchiveSeparator);
  // Without a separator, find gives npos and the base is the whole input. For "%A%/x.zip::%B%" the
  // base is "%A%/x.zip", and "::%B%" is later appended as it stands.
  const std::string_view base = input.substr(0, separator);
  if (has_foreign_colon(base) || base.find('%') == std::string_view::npos) return unchanged();

  std::string expanded;
  std::vector<std::string> missing;
  std::size_t at = 0;
  while (at < base.size()) {
    const auto open = base.find('%', at);
    if (open == std::string_view::npos) {
      expanded.append(base.substr(at));
      break;
    }
    expanded.append(base.substr(at, open - at));
    const auto close = base.find('%', open + 1);
    if (close == std::string_view::npos) {
      // A percent sign without a partner is ordinary text: "50%" stays "50%".
      expanded.append(base.substr(open));
      break;
    }
    const auto name = base.substr(open + 1, close - open - 1);
    if (name.empty()) {
      // An empty name is no variable; both signs are kept, not folded into one.
      expanded.append("%%");
    } else if (auto value = lookup_value(name, lookup)) {
      expanded.append(*value);
    } else {
      note_missing(missing, name);
    }
    if (expanded.size() > kMaxExpandedPathBytes) return too_long();
    at = close + 1;
  }
  if (separator != std::string_view::npos) {
    expanded.append(input.substr(separator));
    if (expanded.size() > kMaxExpandedPathBytes) return too_long();
  }
  // One missing name voids the whole expansion: with A set to "x" and B unset, "%A%/%B%" comes
  // back as typed with B listed, not as "x/".
  if (!missing.empty()) return PathInputExpansion{std::string(input), std::move(missing)};
  return PathInputExpansion{std::move(expanded), {}};
}

void handle_expand_windows_path_input(core::Call& call) {
  // A refused window learns nothing about its arguments.
  if (call.window() != "main") throw CommandError(std::string(kWindowNotAllowed));
  const auto path = call.arg<std::string>("path");
  auto expansion = expand_path_input(call.window(), path);
  if (!expansion) throw CommandError(expansion.error().text());
  call.reply(*expansion);
}

}  // namespace tx::desktop
