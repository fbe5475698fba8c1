/*
 * Stores a hand-made stack as one row for the stack and one row for each member. All paths become
 * keys relative to the root before the transaction begins, so a refused path leaves the stack
 * tables as they were. The stack row, the removal of old members and the new members are then
 * committed together.
 */
#include "portable_metadata/media_stacks.h"

#include "platform/sqlite_database.h"
#include "portable_metadata/metadata_store.h"

namespace tx::portable_metadata {

Result<void> pin_media_stack(std::string_view root, std::string_view primary_path,
                             const std::vector<std::string>& children, std::string_view kind) {
  auto connection = TX_TRY(open_metadata_store(root));
  const auto primary_key = TX_TRY(relative_item_key(root, primary_path));
  std::vector<std::string> member_keys;
  member_keys.reserve(children.size());
  for (const auto& child : children) member_keys.push_back(TX_TRY(relative_item_key(root, child)));
  // The id depends on the primary alone, so pinning "a.jpg" twice meets "manual:a.jpg" again and
  // updates that row.
  const auto stack_id = "manual:" + primary_key;

  // Deferred suffices: the first statement writes, so the lock is waited for
  // before anything is read.
  auto transaction = TX_TRY(platform::SqliteTransaction::begin(connection, "BEGIN DEFERRED"));
  auto stack = TX_TRY(connection.prepare(
      "INSERT INTO stacks (id, primary_rel_path, kind, auto_detected, updated_at) VALUES (?1, ?2, ?3, 0, ?4) "
      "ON CONFLICT(id) DO UPDATE SET primary_rel_path = excluded.primary_rel_path, kind = excluded.kind, "
      "auto_detected = 0, updated_at = excluded.updated_at"));
  stack.bind(1, stack_id).bind(2, primary_key).bind(3, kind).bind(4, now_rfc3339());
  TX_TRY(stack.run());
  // Without this, members from an earlier, longer list would remain beside the new ones.
  auto clear = TX_TRY(connection.prepare("DELETE FROM stack_items WHERE stack_id = ?1"));
  clear.bind(1, stack_id);
  TX_TRY(clear.run());
  auto member = TX_TRY(connection.prepare("INSERT INTO stack_items (stack_id, rel_path, sort_order) VALUES (?1, ?2, ?3)"));
  for (std::size_t position = 0; position < member_keys.size(); ++position) {
    member.reset();
    // The position in the given list becomes the sort order, counted from 0.
    member.bind(1, stack_id).bind(2, member_keys[position]).bind(3, static_cast<std::int64_t>(position));
    TX_TRY(member.run());
  }
  return transaction.commit();
}

}  // namespace tx::portable_metadata
