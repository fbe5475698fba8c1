#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>

#include "json/utf8.h"
#include "remote/network_sources.h"
#include "remote/smb_browse.h"

namespace tx::remote {

namespace {

// Matched inside the lower-cased display name; "hp " keeps its blank so
// that names such as chpc-01 do not count.
constexpr std::array<std::string_view, 18> kPrinterWords = {
    "hp ",   "canon", "epson",   "brother",  "lexmark",  "dell",      "samsung", "ricoh", "xerox",
    "konica", "kyocera", "sharp", "okidata", "laserjet", "deskjet", "officejet", "pixma", "series"};

// How long one shell call may take in all: below the collection deadline,
// so its answer can still count.
constexpr auto kShellSourceLimit = std::chrono::seconds(30);
// Applies to the root alone, which does not use kShellSourceLimit.
constexpr auto kHostBrowseLimit = std::chrono::seconds(5);

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool begins_with_two_backslashes(std::string_view text) { return text.size() >= 2 && text.starts_with("\\\\"); }

// The names between backslashes, empty pieces left out.
std::vector<std::string_view> location_pieces(std::string_view location) {
  std::vector<std::string_view> pieces;
  while (!location.empty()) {
    const auto end = location.find('\\');
    const std::string_view piece = location.substr(0, end);
    if (!piece.empty()) pieces.push_back(piece);
    // The last piece has no backslash after it. Without this exit, npos + 1 would wrap to 0,
    // nothing would be removed and the loop would never end.
    if (end == std::string_view::npos) break;
    location.remove_prefix(end + 1);
  }
  return pieces;
}

}  // namespace

// Expects valid UTF-8, as g_utf8_strdown does. It lowers by Unicode rules, so É becomes é, which
// the ASCII folding of same_network_name leaves alone.
std::string lower_network_text(std::string_view text) {
  std::unique_ptr<gchar, decltype(&g_free)> lowered(
      g_utf8_strdown(text.data(), static_cast<gssize>(text.size())), &g_free);
  return lowered ? std::string(lowered.get()) : std::string(text);
}

std::optional<NetworkResource> classify_shell_item(const ShellItem& item) {
  if (item.display_name.empty()) return std::nullopt;
  NetworkResource entry;
  entry.name = item.display_name;
  entry.path = item.parsing_name.value_or(item.display_name);
  const std::string name_lower = lower_network_text(entry.name);
  const std::string path_lower = lower_network_text(entry.path);
  // The printer test comes first and overrides the folder flag: a host named EPSON-01 matches
  // "epson" and is typed as a printer, not a server. The brand words are sought in the name only,
  // since a path also carries its server's name and \\EPSON-01\docs would otherwise match too.
  const bool printer =
      contains(name_lower, "printer") || contains(path_lower, "printer") ||
      std::any_of(kPrinterWords.begin(), kPrinterWords.end(),
                  [&](std::string_view word) { return contains(name_lower, word); }) ||
      contains(path_lower, kPrintersFolderId);
  if (printer) {
    entry.resource_type = "printer";
  } else if (begins_with_two_backslashes(entry.path)) {
    entry.resource_type = item.folder ? "server" : "share";
  } else {
    entry.resource_type = item.folder ? "workgroup" : "generic";
  }
  entry.is_server = item.folder && !printer;
  // A folder without a parsing name has its bare display name as path; SERVER becomes \\SERVER,
  // the form a location takes.
  if (entry.is_server && !entry.path.starts_with("\\\\")) entry.path = "\\\\" + entry.name;
  return entry;
}

std::vector<NetworkResource> classify_shell_items(const std::vector<ShellItem>& items) {
  std::vector<NetworkResource> entries;
  for (const ShellItem& item : items) {
    if (auto entry = classify_shell_item(item)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<std::string> smb_url_for_location(std::string_view location) {
  const auto pieces = location_pieces(location);
  if (pieces.empty()) return std::nullopt;
  std::string url = "smb://";
  for (const std::string_view piece : pieces) {
    url += smb_url_component(piece);
    url.push_back('/');
  }
  return url;
}

std::vector<ShellItem> shell_items_at(std::string_view location, const SmbLister& list) {
  const auto url = smb_url_for_location(location);
  if (!url) return {};
  auto listed = list(*url);
  if (!listed) return {};
  // Starts with one backslash and each piece brings its own, so SERVER and docs give
  // \\SERVER\docs. Rebuilding from the pieces gives the same base whether or not the location had
  // leading or doubled backslashes.
  std::string base = "\\";
  for (const std::string_view piece : location_pieces(location)) {
    base += '\\';
    base += piece;
  }
  std::vector<ShellItem> items;
  for (const SmbEntry& entry : *listed) {
    // Names the shell could not have read are left out, as are the
    // listing's own "." and ".." and the IPC pseudo-share.
    if (!json::is_valid_utf8(entry.name) || entry.name == "." || entry.name == "..") continue;
    ShellItem item{entry.name, base + '\\' + entry.name, false};
    switch (entry.kind) {
      // This continues the for loop, not the switch, so the item never reaches the push_back
      // below.
      case SmbEntryKind::IpcShare: continue;
      case SmbEntryKind::Workgroup:
      case SmbEntryKind::Server:
      case SmbEntryKind::FileShare:
      case SmbEntryKind::Folder: item.folder = true; break;
      // The folder flag stays false, so a printer share cannot be marked as a server.
      case SmbEntryKind::PrinterShare: item.parsing_name = std::string(kPrintersFolderPrefix) + *item.parsing_name; break;
      case SmbEntryKind::CommsShare:
      case SmbEntryKind::File:
      case SmbEntryKind::Link:
      case SmbEntryKind::Other: break;
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<ShellItem> shell_items_for_hosts(const std::vector<std::string>& hosts) {
  std::vector<ShellItem> items;
  for (const std::string& host : hosts) {
    if (!json::is_valid_utf8(host)) continue;
    // Marked as folders, so that classify_shell_item makes them servers unless their names match a
    // printer word.
    items.push_back({host, "\\\\" + host, true});
  }
  return items;
}

SmbLister smb_lister_until(std::chrono::steady_clock::time_point deadline) {
  return [deadline](const std::string& url) -> Result<std::vector<SmbEntry>> {
    // Each call gets what is left until the shared deadline, capped at 20 seconds: 30 s left
    // passes 20,000 ms, 4.2 s left passes 4,200. Less than a millisecond is cut to 0 and fails
    // with ETIMEDOUT, so a timeout of zero is never passed on.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail_errno(ETIMEDOUT);
    return list_smb_location(url, static_cast<int>(std::min<std::int64_t>(left.count(), 20'000)));
  };
}

std::vector<NetworkResource> enumerate_shell_network_items(const std::optional<std::string>& location) {
  if (!location) return classify_shell_items(shell_items_for_hosts(browse_smb_hosts(kHostBrowseLimit)));
  // The deadline is fixed once here, when the lister is made, not anew for each listing.
  const SmbLister list = smb_lister_until(std::chrono::steady_clock::now() + kShellSourceLimit);
  return classify_shell_items(shell_items_at(*location, list));
}

}  // namespace tx::remote
