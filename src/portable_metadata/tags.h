// The tag catalog of a managed root and the tags attached to its items.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/sqlite_database.h"
#include "portable_metadata/metadata_records.h"

namespace tx::portable_metadata {

inline constexpr std::string_view kTagIdTaken = "Another tag already uses this identifier; existing tag was retained";
inline constexpr std::string_view kConflictingTagOperations = "Conflicting tag operations";

// Every tag, by name in byte order.
Result<std::vector<TagDefinition>> read_tag_catalog(platform::SqliteConnection& connection);

// Creates the tag, or gives an existing id the received slug, colour and a
// name equal to the stored one after trimming and lower-casing; the tag as
// received.
Result<TagDefinition> upsert_tag(std::string_view root, const TagDefinition& tag);

// Replace: the item ends with exactly `tag_ids`; add only and remove only
// change just the ids given. Ids are not looked up in the catalog.
Result<void> write_item_tags(std::string_view root, std::string_view item, const std::vector<std::string>& tag_ids,
                             bool add_only, bool remove_only);

Result<std::vector<TagDefinition>> list_root_tags(std::string_view root);

}  // namespace tx::portable_metadata
