/*
 * Keeps a root's tag definitions and attaches tags to, or removes them from, a single item. Both
 * writers open the store, begin an immediate transaction and commit only after their last
 * statement, so an early error return leaves the change uncommitted. read_tag_catalog works on a
 * connection the caller already holds, and list_root_tags opens one for it.
 */
#include "portable_metadata/tags.h"

#include "platform/lowercase_text.h"
#include "platform/white_space.h"
#include "portable_metadata/metadata_store.h"

namespace tx::portable_metadata {

namespace {

enum class TagWriteMode : std::uint8_t { Replace, AddOnly, RemoveOnly };

// Used only for comparison: " Red" and "red" share a key, while the stored name keeps the spelling
// received.
std::string tag_name_key(std::string_view name) {
  return platform::lowercase_text(platform::trim_white_space(name));
}

}  // namespace

Result<std::vector<TagDefinition>> read_tag_catalog(platform::SqliteConnection& connection) {
  auto statement = TX_TRY(connection.prepare("SELECT id, name, slug, color FROM tags ORDER BY name"));
  std::vector<TagDefinition> tags;
  while (TX_TRY(statement.step())) {
    tags.push_back({TX_TRY(statement.text(0)), TX_TRY(statement.text(1)), TX_TRY(statement.text(2)),
                    TX_TRY(statement.text(3))});
  }
  return tags;
}

Result<TagDefinition> upsert_tag(std::string_view root, const TagDefinition& tag) {
  auto connection = TX_TRY(open_metadata_store(root));
  // Immediate: the name check and the write see the same catalog.
  auto transaction = TX_TRY(platform::SqliteTransaction::begin(connection, "BEGIN IMMEDIATE"));
  {
    auto stored = TX_TRY(connection.prepare("SELECT name FROM tags WHERE id = ?1"));
    stored.bind(1, tag.id);
    // A stored "Red" may become "RED", but "Blue" under the same id is refused. An id with no row
    // goes straight on to the insert.
    if (TX_TRY(stored.step()) && tag_name_key(TX_TRY(stored.text(0))) != tag_name_key(tag.name)) {
      return fail_text(ErrorKind::Exists, std::string(kTagIdTaken));
    }
  }
  auto write = TX_TRY(connection.prepare(
      "INSERT INTO tags (id, name, slug, color) VALUES (?1, ?2, ?3, ?4)\n"
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, slug = excluded.slug, color = excluded.color"));
  write.bind(1, tag.id).bind(2, tag.name).bind(3, tag.slug).bind(4, tag.color);
  TX_TRY(write.run());
  TX_TRY(transaction.commit());
  return tag;
}

Result<void> write_item_tags(std::string_view root, std::string_view item, const std::vector<std::string>& tag_ids,
                             bool add_only, bool remove_only) {
  if (add_only && remove_only) return fail_text(ErrorKind::Invalid, std::string(kConflictingTagOperations));
  // The conflicting pair was refused above, so with neither flag set the mode is Replace.
  const auto mode = add_only ? TagWriteMode::AddOnly : remove_only ? TagWriteMode::RemoveOnly : TagWriteMode::Replace;
  auto connection = TX_TRY(open_metadata_store(root));
  const auto key = TX_TRY(relative_item_key(root, item));
  // Immediate for the reason the workflow save gives (label_workflows.cpp).
  auto transaction = TX_TRY(platform::SqliteTransaction::begin(connection, "BEGIN IMMEDIATE"));
  // The clearing and the inserts share one transaction, so a failure midway does not cost the item
  // its old tags. An empty `tag_ids` leaves the item with no tags in this mode and changes nothing
  // in the other two.
  if (mode == TagWriteMode::Replace) {
    auto clear = TX_TRY(connection.prepare("DELETE FROM item_tags WHERE rel_path = ?1"));
    clear.bind(1, key);
    TX_TRY(clear.run());
  }
  auto change = TX_TRY(connection.prepare(
      mode == TagWriteMode::RemoveOnly
          ? "DELETE FROM item_tags WHERE rel_path = ?1 AND tag_id = ?2"
          : "INSERT OR IGNORE INTO item_tags (rel_path, tag_id, updated_at) VALUES (?1, ?2, ?3)"));
  for (const auto& tag_id : tag_ids) {
    change.bind(1, key).bind(2, tag_id);
    // The DELETE text has no ?3, so the time is bound only for inserts. A row that INSERT OR
    // IGNORE skips as already present keeps its old updated_at.
    if (mode != TagWriteMode::RemoveOnly) change.bind(3, now_rfc3339());
    TX_TRY(change.run());
    change.reset();
  }
  return transaction.commit();
}

Result<std::vector<TagDefinition>> list_root_tags(std::string_view root) {
  auto connection = TX_TRY(open_metadata_store(root));
  return read_tag_catalog(connection);
}

}  // namespace tx::portable_metadata
