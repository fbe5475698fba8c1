/*
 * Turns folder paths into the text keys that learning compares, and checks the actions, targets
 * and profiles that go with them. The work is on text alone: links are not followed and a folder
 * need not exist. Dismissals go through the same normalization as other paths, so two spellings of
 * one folder compare equal as plain strings. Excluded roots are keys too, which lets the
 * containment test work by prefix.
 */
#include "context/context_paths.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/white_space.h"

namespace tx::context {
namespace {

constexpr std::string_view kNotLocal = "Context learning only accepts local folder paths";
constexpr std::string_view kEscapes = "Path escapes drive root";
constexpr std::size_t kMaxProfileBytes = 128;
constexpr std::size_t kMaxPluginFieldBytes = 128;
constexpr char kUnitSeparator = '\x1f';

// An action added here also needs a branch in is_path_action or is_valid_token_target; without
// one, a dismissal of it fails as an invalid target.
constexpr std::array<std::string_view, 6> kActions = {"copy",      "move",      "archive",
                                                      "navigate",  "view_mode", "plugin_command"};
constexpr std::array<std::string_view, 4> kViewModes = {"media", "normal", "thumbnails",
                                                        "folder-tree"};

bool is_plugin_field(std::string_view field) {
  if (field.empty() || field.size() > kMaxPluginFieldBytes) return false;
  return std::ranges::all_of(field, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '-' || c == '.' || c == ':' || c == '_';
  });
}

// Accepts exactly three non-empty fields with a unit separator between them. A separator at the
// end leaves an empty last field, which is_plugin_field refuses, so "a", "b", "c" passes but the
// same text with one more separator does not.
bool is_plugin_command_target(std::string_view target) {
  int fields = 0;
  while (true) {
    const std::size_t end = target.find(kUnitSeparator);
    if (!is_plugin_field(target.substr(0, end))) return false;
    ++fields;
    if (end == std::string_view::npos) break;
    target.remove_prefix(end + 1);
  }
  return fields == 3;
}

}  // namespace

bool is_valid_context_profile(std::string_view profile) {
  return !profile.empty() && profile.size() <= kMaxProfileBytes;
}

// Resolves the path with a stack of components: "/a/./b//../c/" pushes a and b, drops b at "..",
// pushes c and gives "/a/c". A ".." with an empty stack, as in "/..", is an error and does not
// stay at the root.
Result<std::string> normalize_context_path(std::string_view text) {
  const std::string_view path = platform::trim_white_space(text);
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos ||
      path.find("::") != std::string_view::npos) {
    return fail_text(ErrorKind::Invalid, std::string(kNotLocal));
  }
  std::vector<std::string_view> components;
  std::string_view rest = path.substr(1);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('/'), rest.size());
    const std::string_view component = rest.substr(0, end);
    // The last component has no "/" after it, so end equals the size and end + 1 would lie past
    // the end; the min keeps remove_prefix within range.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (components.empty()) return fail_text(ErrorKind::Invalid, std::string(kEscapes));
      components.pop_back();
      continue;
    }
    components.push_back(component);
  }
  std::string key;
  key.reserve(path.size());
  for (const auto component : components) {
    key += '/';
    key += component;
  }
  if (key.empty()) key = "/";
  return key;
}

std::string context_display_path(std::string_view text) {
  std::string_view path = platform::trim_white_space(text);
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

// The closing "/" keeps siblings out of a prefix match: "/a" becomes "/a/", which "/ab" does not
// begin with. The root already ends in "/" and stays as it is.
std::string child_prefix_of(const std::string& key) {
  return key.ends_with('/') ? key : key + '/';
}

std::vector<std::string> collect_excluded_roots() {
  std::vector<std::string> roots;
  const auto add = [&](std::string_view path) {
    // A value that is empty, relative or otherwise not a valid key is dropped silently; a folder
    // named twice is stored twice, which does not change the containment test.
    if (auto key = normalize_context_path(path)) roots.push_back(std::move(*key));
  };
  const char* tmpdir = std::getenv("TMPDIR");
  add(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp");
  for (const char* name : {"TEMP", "TMP"}) {
    if (const char* value = std::getenv(name)) add(value);
  }
  // Where the per-user and the system temporary folders live here.
  add("/tmp");
  add("/var/tmp");
  return roots;
}

bool is_within_any_root(std::string_view key, std::span<const std::string> roots) {
  return std::ranges::any_of(roots, [&](const std::string& root) {
    if (key == root) return true;
    // The root "/" shrinks to an empty base here, so it contains any absolute key. The "/"
    // required after the base means "/tmp" covers "/tmp/x" but not "/tmpfiles".
    std::string_view base = root;
    while (base.ends_with('/')) base.remove_suffix(1);
    return key.size() > base.size() && key.starts_with(base) && key[base.size()] == '/';
  });
}

bool is_context_action(std::string_view action) {
  return std::ranges::find(kActions, action) != kActions.end();
}

bool is_path_action(std::string_view action) {
  return action == "navigate" || action == "copy" || action == "move";
}

bool is_valid_token_target(std::string_view action, std::string_view target) {
  if (action == "archive") return target == "zip";
  if (action == "view_mode") return std::ranges::find(kViewModes, target) != kViewModes.end();
  if (action == "plugin_command") return is_plugin_command_target(target);
  return false;
}

// For one entry the profile is checked first, then the target, then the context, and one bad entry
// fails the whole list. An unknown action is reported as an invalid target, because
// is_valid_token_target refuses it.
Result<std::vector<DismissedContextSuggestion>> normalize_dismissed_suggestions(
    std::span<const DismissedContextSuggestion> dismissed) {
  std::vector<DismissedContextSuggestion> normalized;
  normalized.reserve(dismissed.size());
  for (const auto& entry : dismissed) {
    if (!is_valid_context_profile(entry.profile)) {
      return fail_text(ErrorKind::Invalid, "Invalid dismissal profile");
    }
    DismissedContextSuggestion out{.profile = entry.profile, .action = entry.action};
    if (is_path_action(entry.action)) {
      out.target = TX_TRY(normalize_context_path(entry.target));
    } else if (is_valid_token_target(entry.action, entry.target)) {
      out.target = entry.target;
    } else {
      return fail_text(ErrorKind::Invalid, "Invalid dismissal target");
    }
    // The context of a navigation is neither checked nor copied, so a malformed one there is no
    // error.
    if (entry.action != kNavigateAction) out.context = TX_TRY(normalize_context_path(entry.context));
    normalized.push_back(std::move(out));
  }
  return normalized;
}

}  // namespace tx::context
