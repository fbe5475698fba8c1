/*
 * Decides whether a plugin manifest is acceptable and whether the plugin may be installed.
 * validate_plugin_manifest runs the checks that need only the manifest, then hands over to
 * check_plugin_permissions, which compares the declared permissions with those derived from the
 * manifest and the code text; both may rewrite the manifest they are given. check_install_target
 * looks at the disk instead, comparing normalized schemes with those of the plugins already there.
 * The first check that fails ends the call, and TX_TRY passes its refusal up.
 */
#include "plugins/plugin_validation.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "json/error.h"
#include "json/utf8.h"
#include "platform/file_handle.h"
#include "platform/regular_file.h"
#include "platform/white_space.h"

namespace tx::plugins {
namespace fs = std::filesystem;
namespace {

// With the ten bytes of ".finalized" that finalized_marker_path appends, the longest id gives a
// name of 138 bytes, below the 255 that Linux file systems commonly allow.
constexpr std::size_t kMaxPluginIdBytes = 128;
constexpr std::size_t kMaxSchemeBytes = 64;
// Larger than the number of known names because repeats are accepted: "linux" listed twice passes,
// nine entries do not.
constexpr std::size_t kMaxPlatforms = 8;
constexpr std::array<std::string_view, 3> kPlatforms = {"linux", "macos", "windows"};

// Each permission in kPermissionTokens must be listed here too; otherwise a manifest with an empty
// list would be filled with it and then refused as unknown. An entry added without raising the
// array size does not compile.
constexpr std::array<std::string_view, 20> kKnownPermissions = {
    "filesystem.read",     "filesystem.write", "commands.palette", "ui.dashboard",
    "ui.dialog",           "app.navigate",     "panel.fill",       "background.task",
    "media.openVideoPlayer", "network.http",   "network.localhost", "network.fetch",
    "files.execute",       "local.fs.read",    "shell.open",       "clipboard.write",
    "clipboard.read",      "plugin.config.write", "secure.vault",  "plugin.catalog",
};

// Never inferred from the code: the author must ask for them.
constexpr std::array<std::string_view, 4> kExplicitPermissions = {
    "clipboard.read", "plugin.config.write", "network.fetch", "plugin.catalog",
};

// Finding one of the tokens is enough to require the permission. The initializer_list does not own
// its elements; they last here because the table is a namespace-scope constant.
struct CodeTokens {
  std::string_view permission;
  std::initializer_list<std::string_view> tokens;
};

// Plain substrings of the whole code text, comments and strings included.
const CodeTokens kPermissionTokens[] = {
    {"commands.palette", {"getCommands"}},
    {"ui.dashboard", {"getUI", "handleUIAction"}},
    {"files.execute", {"executeItem", "executeItemAction"}},
    {"app.navigate", {"API.appAPI.navigate(", "API.appAPI.refresh("}},
    {"panel.fill", {"API.appAPI.fillPanel("}},
    {"ui.dialog",
     {"API.appAPI.showDialog(", "API.appAPI.showDialogWithContext(", "API.appAPI.showFileMetadata(",
      "API.appAPI.showProgress("}},
    {"background.task",
     {"API.appAPI.startBackgroundTask(", "API.appAPI.updateBackgroundTask(", "API.appAPI.finishBackgroundTask("}},
    {"media.openVideoPlayer", {"API.appAPI.openVideoPlayer("}},
    {"network.http",
     {"fetch(", "XMLHttpRequest", "WebSocket", "EventSource", "new Worker(", "new SharedWorker(", "importScripts("}},
    {"network.localhost", {"API.appAPI.localHttpRequest("}},
    {"network.fetch", {"API.appAPI.networkFetch("}},
    {"plugin.catalog", {"API.appAPI.getCatalogPluginStatus(", "API.appAPI.installCatalogPlugin("}},
    {"local.fs.read",
     {"API.appAPI.readTextFile(", "API.appAPI.readDirectory(", "API.appAPI.getFileSize(", "API.appAPI.pathExists(",
      "API.appAPI.getImageDimensions(", "API.appAPI.toAssetUrl("}},
    {"shell.open", {"API.appAPI.openPath(", "API.appAPI.openUrl("}},
    {"secure.vault", {"API.appAPI.secureVault."}},
    {"clipboard.write", {"API.appAPI.writeClipboard("}},
    {"clipboard.read", {"API.appAPI.readClipboardText("}},
    {"plugin.config.write", {"API.appAPI.updateConfig("}},
};

std::unexpected<Error> refuse(std::string text) { return fail_text(ErrorKind::Invalid, std::move(text)); }

// Plain ranges keep the result independent of the locale, and the bytes of a multi-byte UTF-8
// character fall outside them whether char is signed or not.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool contains(std::span<const std::string> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Sorting comes first because std::unique drops only neighbouring repeats: b, a, b becomes a, b.
void sort_unique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// Accepts "0" and "10", refuses "", "01", "+1" and "1a".
Result<std::uint64_t> parse_version_part(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part.front() == '0') ||
      !std::all_of(part.begin(), part.end(), is_ascii_digit))
    return refuse(std::string(kInvalidReleaseVersion));
  std::uint64_t value = 0;
  // The digits are already checked, so what can still fail here is the range: 18446744073709551616
  // is one more than 64 bits hold.
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc{} || end != part.data() + part.size()) return refuse(std::string(kInvalidReleaseVersion));
  return value;
}

}  // namespace

// Takes one part per round up to the next dot. "1.2" stops with two parts and is refused after the
// loop; "1.2." yields an empty third part, which parse_version_part refuses.
Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  std::array<std::uint64_t, 3> parts{};
  std::size_t index = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (index == parts.size()) return refuse(std::string(kInvalidReleaseVersion));
    parts[index++] = TX_TRY(parse_version_part(text.substr(start, dot == std::string_view::npos ? dot : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (index != parts.size()) return refuse(std::string(kInvalidReleaseVersion));
  return SemanticVersion{parts[0], parts[1], parts[2]};
}

// The id becomes a folder name directly under the plugins folder and under the transactions root,
// so no separator may get through.
Result<void> validate_plugin_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxPluginIdBytes || id == "." || id == "..")
    return refuse("Plugin id must be a stable single path segment");
  const bool allowed = std::all_of(id.begin(), id.end(), [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '-' || c == '_';
  });
  // The first check has ruled out an empty id, so front() is valid. The rule for the first
  // character also keeps an id from being ".transactions", the folder that holds the install
  // transactions.
  if (!allowed || !(is_ascii_letter(id.front()) || is_ascii_digit(id.front())))
    return refuse(
        "Plugin id may only contain ASCII letters, numbers, '.', '-', and '_' and must start with a letter or "
        "number");
  return {};
}

// An absent scheme and one of white space alone take the same path. Otherwise " SFTP " comes back
// as "sftp", so callers can compare results with plain equality.
Result<std::optional<std::string>> normalize_plugin_scheme(const std::optional<std::string>& scheme,
                                                           std::string_view type) {
  const std::string_view trimmed = scheme ? platform::trim_white_space(*scheme) : std::string_view{};
  if (trimmed.empty()) {
    if (type == "filesystem") return refuse("Filesystem plugins must declare a scheme");
    return std::optional<std::string>{};
  }
  const bool allowed = std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.' || c == '_';
  });
  if (trimmed.size() > kMaxSchemeBytes || !is_ascii_letter(trimmed.front()) || !allowed)
    return refuse("Plugin scheme is invalid");
  std::string lowered(trimmed);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::optional<std::string>(std::move(lowered));
}

// Checks the text alone and never touches the disk. "dist//main.js" and "dist/./main.js" pass;
// "./main.js" is refused, and so is "a/../b", although it would end up inside the package.
Result<std::string> validate_entry_point(std::string_view entry_point) {
  const auto refused = [] { return refuse("Plugin entry point must be a contained relative package path"); };
  if (platform::trim_white_space(entry_point).empty()) return refused();
  if (entry_point.find('\\') != std::string_view::npos) return refused();
  // A drive prefix ("C:", "C:/") makes a path that is not relative.
  if (entry_point.size() >= 2 && is_ascii_letter(entry_point[0]) && entry_point[1] == ':') return refused();
  if (entry_point.front() == '/') return refused();
  bool first = true;
  std::size_t start = 0;
  // With "a/b", size 3, the elements are [0,1) and [2,3); the missing second slash counts as
  // position 3, so start becomes 4 and the loop ends. The same step past the end finishes a path
  // with a trailing slash.
  while (start <= entry_point.size()) {
    const std::size_t slash = std::min(entry_point.find('/', start), entry_point.size());
    const std::string_view element = entry_point.substr(start, slash - start);
    start = slash + 1;
    if (element.empty()) continue;
    if (element == "..") return refused();
    if (element == ".") {
      if (first) return refused();
      continue;
    }
    first = false;
  }
  return std::string(entry_point);
}

// A refusal can leave the manifest partly changed: the scheme is already normalized when the
// permission check runs.
Result<void> validate_plugin_manifest(PluginManifest& manifest, std::string_view code) {
  TX_TRY(validate_plugin_id(manifest.id));
  // Only the form is checked here; the parsed version is dropped and compared with nothing.
  if (manifest.min_app_version) TX_TRY(parse_semantic_version(*manifest.min_app_version));
  // An absent list is fine, but a list that is present must name at least one platform.
  if (manifest.platforms) {
    const auto& platforms = *manifest.platforms;
    const bool known = std::all_of(platforms.begin(), platforms.end(), [](const std::string& name) {
      return std::find(kPlatforms.begin(), kPlatforms.end(), name) != kPlatforms.end();
    });
    if (platforms.empty() || platforms.size() > kMaxPlatforms || !known) return refuse("Invalid plugin platforms");
  }
  if (platform::trim_white_space(manifest.name).empty()) return refuse("Plugin name is required");
  manifest.scheme = TX_TRY(normalize_plugin_scheme(manifest.scheme, manifest.type));
  return check_plugin_permissions(manifest, code);
}

// A filesystem plugin that is not read-only and whose code contains "getUI" needs filesystem.read,
// filesystem.write and ui.dashboard. The write permission follows from the capability alone,
// whatever the type.
std::vector<std::string> required_plugin_permissions(const PluginManifest& manifest, std::string_view code) {
  std::vector<std::string> required;
  if (manifest.type == "filesystem") required.emplace_back("filesystem.read");
  if (!manifest.capabilities.readonly) required.emplace_back("filesystem.write");
  for (const CodeTokens& row : kPermissionTokens) {
    // The search is case-sensitive and ignores word boundaries: "prefetch(" counts as "fetch(",
    // while "networkFetch(" does not.
    const bool used = std::any_of(row.tokens.begin(), row.tokens.end(),
                                  [&](std::string_view token) { return code.find(token) != std::string_view::npos; });
    if (used) required.emplace_back(row.permission);
  }
  sort_unique(required);
  return required;
}

Result<void> check_plugin_permissions(PluginManifest& manifest, std::string_view code) {
  const std::vector<std::string> required = required_plugin_permissions(manifest, code);
  // Has to run before the empty list is filled in below; afterwards the derived names would look
  // as if the manifest had declared them.
  for (std::string_view name : kExplicitPermissions) {
    if (contains(required, name) && !contains(manifest.permissions, name))
      return refuse(fmt::format("Plugin manifest must explicitly declare required permission: {}", name));
  }
  if (manifest.permissions.empty()) {
    manifest.permissions = required;
  } else {
    sort_unique(manifest.permissions);
  }
  for (const std::string& name : manifest.permissions) {
    if (std::find(kKnownPermissions.begin(), kKnownPermissions.end(), name) == kKnownPermissions.end())
      return refuse(fmt::format("Unknown plugin permission: {}", name));
  }
  // Only missing names are refused; known permissions beyond the required ones stay in the
  // manifest.
  for (const std::string& name : required) {
    if (!contains(manifest.permissions, name))
      return refuse(fmt::format("Plugin manifest is missing required permission: {}", name));
  }
  return {};
}

std::string system_text(const Error& error) { return error.os_code() != 0 ? error.os_text() : error.text(); }

Result<std::string> read_text_file(const fs::path& file) {
  auto opened = TX_TRY(platform::open_regular_file_for_reading(file, platform::FinalLink::Follow));
  std::string text = TX_TRY(platform::read_all(opened.handle.get()));
  // Checked once the whole file is read, so a caller never gets the valid beginning of a broken
  // text.
  if (!json::is_valid_utf8(text))
    return fail_text(ErrorKind::Corrupt, "stream did not contain valid UTF-8");
  return text;
}

// The parser reports by exception, which is turned into a Result here so that callers can use
// TX_TRY. The manifest is parsed but not validated, which is why check_install_target normalizes
// the schemes it loads.
Result<PluginManifest> load_plugin_manifest(const fs::path& folder) {
  const std::string text = TX_TRY(read_text_file(folder / "plugin.json"));
  try {
    return parse_plugin_manifest(text);
  } catch (const json::Error& error) {
    return refuse(error.what());
  }
}

// manifest.id is joined to the folder as it stands, so it must have passed validate_plugin_id
// before. The result tells an update (true) from a new install (false).
Result<bool> check_install_target(const fs::path& plugins_folder, const PluginManifest& manifest) {
  const std::optional<std::string> scheme = TX_TRY(normalize_plugin_scheme(manifest.scheme, manifest.type));
  if (scheme && std::find(kBuiltInSchemes.begin(), kBuiltInSchemes.end(), *scheme) != kBuiltInSchemes.end())
    return refuse("Plugin scheme conflicts with a built-in provider");
  const fs::path target = plugins_folder / manifest.id;
  std::error_code ignored;
  const bool installed = fs::is_directory(target, ignored);
  if (installed) {
    const PluginManifest current = TX_TRY(load_plugin_manifest(target));
    if (current.id != manifest.id) return refuse("Installed plugin identity does not match its directory");
    // Both sides are optional, so gaining or losing a scheme counts as a change just as replacing
    // one does.
    if (TX_TRY(normalize_plugin_scheme(current.scheme, current.type)) != scheme)
      return refuse("Plugin updates cannot change the installed scheme");
  }
  // Without a scheme there is nothing to collide with, so the other plugins are not read.
  if (!scheme) return installed;
  if (!fs::exists(plugins_folder, ignored)) return installed;
  std::error_code listing;
  fs::directory_iterator entries(plugins_folder, listing);
  if (listing) return fail_errno(listing.value(), plugins_folder.string());
  for (; entries != fs::directory_iterator(); entries.increment(listing)) {
    if (listing) break;
    const fs::directory_entry& entry = *entries;
    const std::string name = entry.path().filename().string();
    // The plugin's own folder is skipped, or an update would collide with its own scheme.
    if (!entry.is_directory(ignored) || name == "packed" || name == ".transactions" || name == manifest.id) continue;
    // A folder without a manifest is no plugin. One whose manifest cannot be loaded stops the
    // install with that error, since its scheme stays unknown.
    if (!fs::exists(entry.path() / "plugin.json", ignored)) continue;
    const PluginManifest other = TX_TRY(load_plugin_manifest(entry.path()));
    if (TX_TRY(normalize_plugin_scheme(other.scheme, other.type)) == scheme)
      return refuse(fmt::format("Plugin scheme is already installed by {}", other.id));
  }
  return installed;
}

}  // namespace tx::plugins
