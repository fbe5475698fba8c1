/*
 * Decides what a target text is and hands a URI to the launcher. The scheme picks the route: file
 * URIs are decoded to a path, listed link schemes pass unchanged, other schemes are denied, and
 * text without a scheme is taken as a local path. Both local routes meet in one existence check,
 * which builds a fresh URI. Failures carry a numeric code in a fixed message.
 */
#include "fs/open_target.h"

#include "fs/white_space.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

namespace tx::fs {
namespace {

// The shell's own codes for the causes this layer reports.
constexpr int kFileNotFound = 2;      // SE_ERR_FNF
constexpr int kAccessDenied = 5;      // SE_ERR_ACCESSDENIED
constexpr int kNoAssociation = 31;    // SE_ERR_NOASSOC

constexpr std::array<std::string_view, 3> kLinkSchemes = {"http", "https", "mailto"};

struct GFreeDeleter {
  void operator()(void* pointer) const { g_free(pointer); }
};
using GString = std::unique_ptr<char, GFreeDeleter>;

// The scheme of an absolute URI (letter, then letters, digits, "+", "-",
// "." up to ":"), lower-cased; empty when the text has none.
std::string uri_scheme(std::string_view target) {
  const std::size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // A path such as "/a:b" stops here because it starts with a slash, so its colon does not make it
  // a URI.
  if (!is_alpha(target[0])) return {};
  std::string scheme;
  for (const char c : target.substr(0, colon)) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
    // Setting bit 0x20 turns 'H' (0x48) into 'h' (0x68); the digits, '+', '-' and '.' allowed
    // above already have that bit and stay as they are.
    scheme.push_back(static_cast<char>(c | 0x20));
  }
  return scheme;
}

std::unexpected<Error> fail_open(ErrorKind kind, int code) {
  return fail_text(kind, open_target_failure(code));
}

Result<void> open_local_path(const std::string& path, const UriLauncher& launcher) {
  struct stat info {};
  // A relative path is refused before stat, which would otherwise resolve it against the working
  // directory.
  if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &info) != 0)
    return fail_open(ErrorKind::NotFound, kFileNotFound);
  // Escapes characters a URI can't hold, so a space becomes %20.
  GString uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (!uri) return fail_open(ErrorKind::NotFound, kFileNotFound);
  return launcher(uri.get());
}

}  // namespace

std::string open_target_failure(int code) {
  return fmt::format("Windows could not open the requested target (ShellExecuteW error {})", code);
}

Result<void> launch_default_application(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  // The GLib error must be freed here; its details are dropped, and every launch failure reports
  // code 31.
  g_clear_error(&error);
  return fail_open(ErrorKind::Unsupported, kNoAssociation);
}

Result<void> shell_execute_open(const std::string& target, const UriLauncher& launcher) {
  const std::string scheme = uri_scheme(target);
  if (scheme == "file") {
    GString path(g_filename_from_uri(target.c_str(), nullptr, nullptr));
    if (!path) return fail_open(ErrorKind::NotFound, kFileNotFound);
    return open_local_path(path.get(), launcher);
  }
  if (!scheme.empty()) {
    // The whole scheme must match, so "C:\x" yields the scheme "c" and is denied with code 5.
    if (std::find(kLinkSchemes.begin(), kLinkSchemes.end(), scheme) == kLinkSchemes.end())
      return fail_open(ErrorKind::Denied, kAccessDenied);
    return launcher(target);
  }
  return open_local_path(target, launcher);
}

Result<void> ExternalTargetOpener::open(const std::string& target) const {
  if (trim_white_space(target).empty()) return fail_text(ErrorKind::Invalid, "Open target is empty");
  return shell_execute_open(target, launcher_);
}

}  // namespace tx::fs
