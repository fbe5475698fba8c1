// The metadata store of a managed root: "<root>/.tx/metadata.sqlite", its
// opening and schema step, the keys that name items in it and its time stamps.
//
// Item keys keep case: an item key is the root-relative path with "/"
// separators in the names' own bytes, so "Photo.JPG" and "photo.jpg" are two
// items. The subtree of a key K is K itself and every key between K + "/"
// (inclusive) and K + "0" (exclusive), "0" being the byte after "/".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/sqlite_database.h"

namespace tx::portable_metadata {

inline constexpr std::string_view kOutsideManagedRoot = "Metadata path is outside its managed root";
inline constexpr std::string_view kRootNotAbsolute = "The managed root must be an absolute folder path.";
inline constexpr std::string_view kMetadataUnavailable = "Metadata database is unavailable.";

// <root>/.tx/metadata.sqlite, the root text joined as given.
std::string metadata_store_path(std::string_view root);

// Opens (creating when missing, with ".tx" and the folders above it) the
// store of an absolute root and brings it to the current schema. The
// connection belongs to the caller's thread for one call.
Result<platform::SqliteConnection> open_metadata_store(std::string_view root);

// The store of a root that already has one: refused with
// kMetadataUnavailable, creating nothing, unless its store path names a
// regular file (links followed); then the full opening.
Result<platform::SqliteConnection> open_existing_metadata_store(std::string_view root);

// Idempotent; writes only when a table, the `workflow_id` column, the default
// workflow or its labels are missing, and then inside one "BEGIN IMMEDIATE"
// that checks again, so concurrent first openings seed once.
Result<void> ensure_metadata_schema(platform::SqliteConnection& connection);

// The path without its trailing "/" ("/" alone becomes empty); nothing else
// changes.
std::string normalize_path_key(std::string_view path);

// The key of `item` under `root`: empty for the root itself, else the rest
// of the item's path below the root without leading "/". An item that is not
// the root or inside it, by whole components, is refused.
Result<std::string> relative_item_key(std::string_view root, std::string_view item);
Result<std::string> managed_relative_key(std::string_view root, std::string_view item);

// RFC 3339 in UTC with "+00:00"; the fraction has 0, 3, 6 or 9 digits, the
// fewest that hold the nanoseconds exactly.
std::string format_rfc3339(std::chrono::sys_time<std::chrono::nanoseconds> time);
std::string now_rfc3339();

}  // namespace tx::portable_metadata
