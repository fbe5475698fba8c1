/*
 * Builds the networking view of SMB by turning browse listings into rows and rows into discovery
 * entries. A listing from the SmbLister goes through rows_for and row_for, which keep the browse
 * kinds this view shows, and convert_rows then hands the rows to network_resource_from_wnet for a
 * name and a type. open_wnet_enumeration decides which address to list for a container, and
 * enumerate_wnet_resources chains such steps: context first, then either the matching server's
 * children or, if the context gave nothing, the workgroups. Failures travel as an absent value and
 * end as an empty list.
 */
#include "json/utf8.h"
#include "remote/network_sources.h"

namespace tx::remote {

namespace {

// How long one networking-view call may take in all: below the collection
// deadline, so its answer can still count.
constexpr auto kWnetSourceLimit = std::chrono::seconds(30);

// The address of one workgroup or server; none for a name that would reach
// further down (a backslash inside it) or is empty.
std::optional<std::string> url_for_single_name(std::string_view name) {
  // A location such as SERVER\share would list a share instead of one host or workgroup, so an
  // inner backslash is refused. Callers strip the leading ones first where there can be any.
  if (name.empty() || name.find('\\') != std::string_view::npos) return std::nullopt;
  return smb_url_for_location(name);
}

// An absent remote name later drops the whole row, while an absent comment only makes the entry
// take its name from the path.
std::optional<std::string> usable_text(std::string_view text) {
  if (!json::is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

WnetResource row_for(const SmbEntry& entry, std::string_view server) {
  WnetResource row;
  row.provider = std::string(kSmbProvider);
  // Only the share kinds use this: server NAS and entry media give \\NAS\media. For workgroups and
  // servers the caller may pass an empty server name.
  const std::string share_path = "\\\\" + std::string(server) + "\\" + entry.name;
  switch (entry.kind) {
    case SmbEntryKind::Workgroup:
      // libsmbclient puts the workgroup's master browser in the comment,
      // which is no description of the workgroup.
      row.display_type = kDisplayDomain;
      row.remote_name = usable_text(entry.name);
      // Leaving here keeps the comment out of the row; network_resource_from_wnet would otherwise
      // show it as the workgroup's name.
      return row;
    case SmbEntryKind::Server:
      row.display_type = kDisplayServer;
      row.remote_name = usable_text("\\\\" + entry.name);
      break;
    case SmbEntryKind::FileShare:
      row.display_type = kDisplayShare;
      row.type = kTypeDisk;
      row.remote_name = usable_text(share_path);
      break;
    case SmbEntryKind::PrinterShare:
      row.display_type = kDisplayShare;
      row.type = kTypePrint;
      row.remote_name = usable_text(share_path);
      break;
    default:
      // Of the kinds rows_for lets through, only CommsShare lands here. Its type stays kTypeAny,
      // which later makes it a "share" entry.
      row.display_type = kDisplayShare;
      row.remote_name = usable_text(share_path);
      break;
  }
  row.comment = usable_text(entry.comment);
  return row;
}

// Rows for one listing; the IPC pseudo-share and a share's own files are
// no resources of the networking view.
std::vector<WnetResource> rows_for(const std::vector<SmbEntry>& entries, std::string_view server) {
  std::vector<WnetResource> rows;
  for (const SmbEntry& entry : entries) {
    switch (entry.kind) {
      case SmbEntryKind::Workgroup:
      case SmbEntryKind::Server:
      case SmbEntryKind::FileShare:
      case SmbEntryKind::PrinterShare:
      case SmbEntryKind::CommsShare: rows.push_back(row_for(entry, server)); break;
      default: break;
    }
  }
  return rows;
}

// The result is a view into the argument's text, so that text must outlive it.
std::string_view without_leading_backslashes(std::string_view text) {
  while (text.starts_with('\\')) text.remove_prefix(1);
  return text;
}

// Keeps the order of the rows; a row without a remote name gives no entry.
std::vector<NetworkResource> convert_rows(const std::vector<WnetResource>& rows) {
  std::vector<NetworkResource> entries;
  for (const WnetResource& row : rows) {
    if (auto entry = network_resource_from_wnet(row)) entries.push_back(std::move(*entry));
  }
  return entries;
}

// The provider row at the top of the whole network: a container only.
WnetResource provider_row() {
  WnetResource row;
  row.display_type = kDisplayNetwork;
  row.provider = std::string(kSmbProvider);
  return row;
}

}  // namespace

std::optional<NetworkResource> network_resource_from_wnet(const WnetResource& row) {
  if (!row.remote_name || row.remote_name->empty()) return std::nullopt;
  NetworkResource entry;
  entry.path = *row.remote_name;
  // A comment wins over the path as the display name. Without one, \\NAS\media splits into two
  // empty pieces, NAS and media, and the name becomes media.
  if (row.comment && !row.comment->empty()) {
    entry.name = *row.comment;
  } else {
    // The last piece between backslashes that is not empty, else the whole.
    std::string_view rest = entry.path;
    std::string_view last;
    while (!rest.empty()) {
      const auto end = rest.find('\\');
      if (const std::string_view piece = rest.substr(0, end); !piece.empty()) last = piece;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    entry.name = last.empty() ? entry.path : std::string(last);
  }

  const std::uint32_t display = row.display_type;
  const std::uint32_t type = row.type;
  // The order of these tests matters, since the first match decides. A disk share must be caught
  // before the plain disk test, or it would come out as "share" without the server flag; likewise
  // a share of type any must come after both print tests.
  if (display == kDisplayServer) {
    entry.resource_type = type == kTypePrint ? "printer" : "server";
    entry.is_server = true;
  } else if (display == kDisplayShare && type == kTypeDisk) {
    entry.resource_type = "server";
    entry.is_server = true;
  } else if (type == kTypeDisk) {
    entry.resource_type = "share";
  } else if (display == kDisplayShare && type == kTypePrint) {
    entry.resource_type = "printer";
    entry.is_server = true;
  } else if (type == kTypePrint) {
    entry.resource_type = "printer";
  } else if (display == kDisplayDomain) {
    entry.resource_type = "workgroup";
  } else if (display == kDisplayShare) {
    entry.resource_type = "share";
    entry.is_server = true;
  } else if (display == kDisplayGroup || display == kDisplayShareAdmin) {
    entry.resource_type = "provider";
  } else {
    const std::string provider = lower_network_text(row.provider.value_or(""));
    entry.resource_type = provider.find("windows network") != std::string::npos ? "workgroup" : "generic";
  }
  return entry;
}

// The container picks the listing: none walks all workgroups for their servers, the network row
// lists the workgroups, and a domain or server row lists what is directly below it. Other
// containers leave the rows empty and so give nothing.
std::optional<std::vector<WnetResource>> open_wnet_enumeration(const std::optional<WnetResource>& container,
                                                               const SmbLister& list) {
  std::vector<WnetResource> rows;
  if (!container) {
    // The user's network context: the computers of every workgroup.
    auto workgroups = list("smb://");
    if (!workgroups) return std::nullopt;
    for (const SmbEntry& workgroup : *workgroups) {
      if (workgroup.kind != SmbEntryKind::Workgroup) continue;
      const auto url = url_for_single_name(workgroup.name);
      if (!url) continue;
      // A workgroup that cannot be listed is passed over, so the servers of the others still
      // count; only a failure at the root ends the enumeration.
      if (auto servers = list(*url)) {
        for (WnetResource& row : rows_for(*servers, {})) {
          if (row.display_type == kDisplayServer) rows.push_back(std::move(row));
        }
      }
    }
  } else if (container->display_type == kDisplayNetwork) {
    auto workgroups = list("smb://");
    if (!workgroups) return std::nullopt;
    rows = rows_for(*workgroups, {});
  } else if (container->remote_name &&
             (container->display_type == kDisplayDomain || container->display_type == kDisplayServer)) {
    const std::string_view name = without_leading_backslashes(*container->remote_name);
    const auto url = url_for_single_name(name);
    if (!url) return std::nullopt;
    auto children = list(*url);
    if (!children) return std::nullopt;
    // The name completes the share paths when the container is a server. Below a workgroup the
    // rows are servers, whose own names suffice.
    rows = rows_for(*children, name);
  }
  if (rows.empty()) return std::nullopt;
  return rows;
}

// A location is answered only if it names a server found in the context; a workgroup or a share
// path matches no row there and gives an empty list.
std::vector<NetworkResource> enumerate_wnet_resources(const std::optional<std::string>& location,
                                                      const SmbLister& list) {
  if (location) {
    const auto context = open_wnet_enumeration(std::nullopt, list);
    if (!context) return {};
    for (const WnetResource& row : *context) {
      if (!row.remote_name || !same_network_name(*row.remote_name, *location)) continue;
      // The first match settles the answer, even when its own listing fails or is empty.
      const auto children = open_wnet_enumeration(row, list);
      return children ? convert_rows(*children) : std::vector<NetworkResource>{};
    }
    return {};
  }
  std::vector<NetworkResource> entries;
  // A context whose rows all lack a usable name counts as empty too, because the test below looks
  // at the converted entries.
  if (const auto context = open_wnet_enumeration(std::nullopt, list)) entries = convert_rows(*context);
  if (!entries.empty()) return entries;
  // Nothing in the context: every provider's top level instead.
  const WnetResource provider = provider_row();
  if (const auto children = open_wnet_enumeration(provider, list)) entries = convert_rows(*children);
  return entries;
}

std::vector<NetworkResource> enumerate_wnet_resources(const std::optional<std::string>& location) {
  // The deadline is fixed once here, so every listing of this call shares the same 30 seconds
  // however many workgroups there are.
  return enumerate_wnet_resources(location, smb_lister_until(std::chrono::steady_clock::now() + kWnetSourceLimit));
}

NetworkSources system_network_sources() {
  return {&list_instant_printers,
          [](const std::optional<std::string>& location) { return enumerate_shell_network_items(location); },
          [](const std::optional<std::string>& location) { return enumerate_wnet_resources(location); }};
}

}  // namespace tx::remote
