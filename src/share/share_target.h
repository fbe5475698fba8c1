// What a share request names: the decoded path segments after the share id
// become a folder listing, an opened file or a status. The walk goes from
// the held folder descriptor one name at a time, never following a link,
// never leaving the shared tree and never entering another mount.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/file_handle.h"
#include "share/share_context.h"

namespace tx::share {

struct ListingEntry {
  std::string name;
  std::string href;  // percent-encoded, absolute from "/"
  std::uint64_t size = 0;
  bool is_dir = false;
  friend bool operator==(const ListingEntry&, const ListingEntry&) = default;
};

struct ShareListing {
  std::string title;  // not escaped
  std::vector<ListingEntry> entries;
  std::optional<std::string> back;
};

struct ShareFile {
  std::string name;
  platform::FileHandle handle;  // read access; the receiver closes it
};

struct ShareStatus {
  int code = 0;  // 403, 404 or 507
};

using ShareTarget = std::variant<ShareListing, ShareFile, ShareStatus>;

// A folder found, opened and checked, whose entries are still to be read.
struct FolderToList {
  platform::FileHandle folder;
  std::string folder_path;
  std::string base_href;
  std::string title;
  std::optional<std::string> back;
  std::vector<std::string> restricted;
};

using OpenedTarget = std::variant<ShareListing, ShareFile, ShareStatus, FolderToList>;

inline constexpr std::size_t kMaxListedEntries = 10'000;

// Blocking: runs on the blocking pool, one call per request.
ShareTarget resolve_share_target(const ShareContext& share, std::span<const std::string> segments);

// The same in two steps: everything but reading a folder's entries, which
// costs a few lookups on the share's file system and no more ...
OpenedTarget open_share_target(const ShareContext& share, std::span<const std::string> segments);
// ... and the reading of a folder's entries, as long as the folder takes.
ShareTarget list_share_folder(FolderToList folder);

// A folder's entry as its directory tells it, before the metadata of a
// file is read: enough to count, order and page a Browse, whose page alone
// needs sizes.
struct FolderName {
  std::string raw;       // as on disk
  std::string name;      // decoded
  std::string sort_key;  // lower case
  bool is_dir = false;
  friend bool operator==(const FolderName&, const FolderName&) = default;
};

// The names a listing of the folder keeps, in its order (folders first,
// then by lower-case name). Folders and entries whose type the directory
// does not tell are inspected now; files are taken from the directory's
// type, their metadata left to `inspect_folder_name`. Blocking. Callers
// needing placeholder marks (an active placeholder source) list in full.
std::variant<std::vector<FolderName>, ShareStatus> list_folder_names(const FolderToList& folder);
// The entry of one name, its metadata read now; nothing when it is gone or
// no longer the plain file or folder it was listed as.
std::optional<ListingEntry> inspect_folder_name(const FolderToList& folder, const FolderName& name);

// An unsigned decimal with an optional leading "+", no other sign, no overflow.
std::optional<std::size_t> parse_share_index(std::string_view text);

}  // namespace tx::share
