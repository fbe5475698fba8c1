// The sources network discovery asks: the local print queues, the "shell"
// view (hosts announcing SMB at the root, a server's listing below it) and
// the "WNet" view (the SMB browse as workgroups, servers and shares). None
// fails: whatever goes wrong gives an empty or shorter list.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/network_discovery.h"
#include "remote/network_records.h"
#include "remote/smb_browse.h"

namespace tx::remote {

// The shell's printers folder; a printer entry's path is this followed by
// the printer's name.
inline constexpr std::string_view kPrintersFolderId = "{2227a280-3aea-1069-a2de-08002b30309d}";
inline constexpr std::string_view kPrintersFolderPrefix = "::{2227a280-3aea-1069-a2de-08002b30309d}\\";
inline constexpr std::string_view kUnknownPrinter = "Unknown Printer";

// Full Unicode lower-casing, the same in every locale, for the sources'
// word tests.
std::string lower_network_text(std::string_view text);

// --- Printers -------------------------------------------------------------

// Printer entries for the spooler's queue names, in order; a missing, empty
// or ill-formed name becomes "Unknown Printer".
std::vector<NetworkResource> printers_from_queue_names(const std::vector<std::optional<std::string>>& names);

// The local print queues (libcups, no network): empty when the print
// system is missing or unreachable.
std::vector<NetworkResource> list_instant_printers();

// --- Shell source ---------------------------------------------------------

// One item as the shell view shows it.
struct ShellItem {
  std::string display_name;
  std::optional<std::string> parsing_name;
  bool folder = false;
};

// The entry an item gives, or none for an item without a display name.
std::optional<NetworkResource> classify_shell_item(const ShellItem& item);

// One listing of libsmbclient's browse ("smb://", "smb://WORKGROUP",
// "smb://SERVER/"...). Failures are the library's.
using SmbLister = std::function<Result<std::vector<SmbEntry>>(const std::string& url)>;

// libsmbclient's browse, every call ending by `deadline` at the latest.
SmbLister smb_lister_until(std::chrono::steady_clock::time_point deadline);

// The smb:// address of a UNC location (\\SERVER, \\SERVER\share\folder),
// each name percent-encoded so that no name can add a user, a port or an
// option to the address; none when the location names no server.
std::optional<std::string> smb_url_for_location(std::string_view location);

// The items below a UNC location: a server's shares (file shares are
// folders, printer shares printers), a share's files and folders.
std::vector<ShellItem> shell_items_at(std::string_view location, const SmbLister& list);

// Hosts announcing "_smb._tcp" through the local mDNS daemon, each once, in
// the order they were announced; browsing ends when the daemon has told all
// it knows or at `limit`.
std::vector<std::string> browse_smb_hosts(std::chrono::milliseconds limit);

// The hosts as folder items named by the host, located at \\ + host.
std::vector<ShellItem> shell_items_for_hosts(const std::vector<std::string>& hosts);

std::vector<NetworkResource> classify_shell_items(const std::vector<ShellItem>& items);

// The shell view: announced hosts at the root, the location's listing below.
std::vector<NetworkResource> enumerate_shell_network_items(const std::optional<std::string>& location);

// --- WNet source ----------------------------------------------------------

enum WnetDisplayType : std::uint32_t {
  kDisplayGeneric = 0,
  kDisplayDomain = 1,
  kDisplayServer = 2,
  kDisplayShare = 3,
  kDisplayGroup = 5,
  kDisplayNetwork = 6,
  kDisplayShareAdmin = 8,
};
enum WnetResourceType : std::uint32_t { kTypeAny = 0, kTypeDisk = 1, kTypePrint = 2 };

// A row of the networking view. A text that was not valid UTF-8 is absent.
struct WnetResource {
  std::uint32_t display_type = kDisplayGeneric;
  std::uint32_t type = kTypeAny;
  std::optional<std::string> remote_name;
  std::optional<std::string> comment;
  std::optional<std::string> provider;
};

// The provider text the rows carry.
inline constexpr std::string_view kSmbProvider = "SMB Network";

std::optional<NetworkResource> network_resource_from_wnet(const WnetResource& row);

// The children of `container` (none: the user's network context, the
// servers of every workgroup), or nothing when the enumeration fails or is
// empty.
std::optional<std::vector<WnetResource>> open_wnet_enumeration(const std::optional<WnetResource>& container,
                                                               const SmbLister& list);

std::vector<NetworkResource> enumerate_wnet_resources(const std::optional<std::string>& location,
                                                      const SmbLister& list);
std::vector<NetworkResource> enumerate_wnet_resources(const std::optional<std::string>& location);

// --- All together -----------------------------------------------------------

// The real sources, each call bounded by its own time limit.
NetworkSources system_network_sources();

}  // namespace tx::remote
