/*
 * Reads the label id, tag ids and pinned stack of a list of items and returns one entry per key,
 * at the key's own position. One route runs its lookups key by key; the other binds a batch of
 * keys into each IN list and sorts the rows back to their keys through a map. Both read stack
 * details through read_pinned_stack, and both pass over a tag id that cannot be read. Neither
 * starts a transaction, so a consistent view across the statements depends on the caller holding
 * one.
 */
#include "portable_metadata/stored_overlay_rows.h"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>

namespace tx::portable_metadata {
namespace {

// The SQL text, the binding loop and the batch stride all use this count. It must stay within
// SQLite's limit on bound parameters in one statement.
constexpr std::size_t kKeysPerRun = 250;

// Prepared once and reused for stack after stack, which is why read_pinned_stack resets each
// statement before binding.
struct PinnedStackReads {
  platform::SqliteStatement stack;
  platform::SqliteStatement members;
};

Result<PinnedStackReads> prepare_pinned_stack_reads(platform::SqliteConnection& connection) {
  return PinnedStackReads{
      .stack = TX_TRY(connection.prepare("SELECT primary_rel_path, kind, auto_detected FROM stacks WHERE id = ?1")),
      .members = TX_TRY(connection.prepare("SELECT rel_path FROM stack_items WHERE stack_id = ?1 ORDER BY sort_order")),
  };
}

// A membership that names a stack with no row in `stacks` gives NotFound, and that fails the
// caller's whole read, not just this item.
Result<MediaStack> read_pinned_stack(PinnedStackReads& reads, std::string id) {
  MediaStack stack{.id = std::move(id)};
  // SQLite refuses new bindings on a statement that has been stepped and not reset.
  reads.stack.reset();
  reads.stack.bind(1, stack.id);
  if (!TX_TRY(reads.stack.step())) return fail_text(ErrorKind::NotFound, "Query returned no rows");
  stack.primary_path = TX_TRY(reads.stack.text(0));
  stack.kind = TX_TRY(reads.stack.text(1));
  stack.auto_detected = TX_TRY(reads.stack.integer(2)) != 0;
  reads.stack.reset();
  reads.members.reset();
  reads.members.bind(1, stack.id);
  // Unlike the stack's own row, whose errors are returned, a failed step or unreadable member only
  // shortens the list.
  for (auto more = reads.members.step(); more && *more; more = reads.members.step()) {
    if (auto member = reads.members.text(0)) stack.children.push_back(std::move(*member));
  }
  return stack;
}

// Rows that cannot be read are passed over and a failed step ends the list:
// the tags found so far still show.
std::vector<std::string> tags_of(platform::SqliteStatement& read, const std::string& key) {
  std::vector<std::string> found;
  read.reset();
  read.bind(1, key);
  for (auto more = read.step(); more && *more; more = read.step()) {
    if (auto id = read.text(0)) found.push_back(std::move(*id));
  }
  return found;
}

// "{head} IN (?1, ..., ?N){tail}" for one run of keys.
std::string over_keys(std::string_view head, std::string_view tail) {
  std::string sql(head);
  sql += " IN (";
  // SQLite numbers parameters from 1, so the list runs from ?1 to ?250. The text has the full
  // number of slots whatever the key count, which lets one prepared statement serve the short last
  // batch too.
  for (std::size_t i = 1; i <= kKeysPerRun; ++i) fmt::format_to(std::back_inserter(sql), "{}?{}", i == 1 ? "" : ",", i);
  sql += ")";
  sql += tail;
  return sql;
}

// Runs `statement` over the keys from `first` (slots past the last key hold
// NULL, which matches nothing) and hands each row to `row`.
template <class Row>
Result<void> each_row_over_keys(platform::SqliteStatement& statement, const std::vector<std::string>& keys,
                                std::size_t first, Row&& row) {
  statement.reset();
  // With 600 keys the batches start at 0, 250 and 500; the last binds keys 500 to 599 in slots 1
  // to 100 and NULL in slots 101 to 250. Each slot is bound again because a reset keeps old
  // bindings, and a key left from the previous batch would return its rows a second time.
  for (std::size_t slot = 0; slot < kKeysPerRun; ++slot) {
    const int index = static_cast<int>(slot + 1);
    if (first + slot < keys.size())
      statement.bind(index, keys[first + slot]);
    else
      statement.bind_null(index);
  }
  while (TX_TRY(statement.step())) TX_TRY(row());
  statement.reset();
  return {};
}

}  // namespace

Result<std::vector<StoredItemRows>> read_stored_rows_one_by_one(platform::SqliteConnection& connection,
                                                                const std::vector<std::string>& keys) {
  auto label_read = TX_TRY(connection.prepare("SELECT label_id FROM item_metadata WHERE rel_path = ?1"));
  auto tag_read = TX_TRY(connection.prepare("SELECT tag_id FROM item_tags WHERE rel_path = ?1 ORDER BY tag_id"));
  auto membership = TX_TRY(connection.prepare("SELECT stack_id FROM stack_items WHERE rel_path = ?1 LIMIT 1"));
  auto stack_reads = TX_TRY(prepare_pinned_stack_reads(connection));
  std::vector<StoredItemRows> rows(keys.size());
  for (std::size_t index = 0; index < keys.size(); ++index) {
    const std::string& key = keys[index];
    StoredItemRows& item = rows[index];
    label_read.reset();
    label_read.bind(1, key);
    // A key without a row and a row with a NULL label both leave label_id empty.
    if (TX_TRY(label_read.step())) item.label_id = TX_TRY(label_read.optional_text(0));
    item.tag_ids = tags_of(tag_read, key);
    membership.reset();
    membership.bind(1, key);
    if (TX_TRY(membership.step())) {
      auto id = TX_TRY(membership.text(0));
      membership.reset();
      item.pinned_stack = TX_TRY(read_pinned_stack(stack_reads, std::move(id)));
    }
  }
  return rows;
}

Result<std::vector<StoredItemRows>> read_stored_rows_at_once(platform::SqliteConnection& connection,
                                                             const std::vector<std::string>& keys) {
  // The map holds views into `keys`, which must outlive it unchanged. emplace keeps the first
  // position of a repeated key, so a duplicate's own entry would stay empty; this is why the keys
  // must be distinct.
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(keys.size());
  for (std::size_t index = 0; index < keys.size(); ++index) position.emplace(keys[index], index);
  // Every row's key is one of the run's, by the statements' own test.
  const auto index_of = [&](const platform::SqliteStatement& statement) -> Result<std::size_t> {
    // Relies on rel_path being column 0 in all three batch statements.
    const auto key = TX_TRY(statement.text(0));
    const auto found = position.find(key);
    if (found == position.end()) return fail_text(ErrorKind::NotFound, "a row for a key not asked for");
    return found->second;
  };

  auto labels = TX_TRY(connection.prepare(over_keys("SELECT rel_path, label_id FROM item_metadata WHERE rel_path", "")));
  auto tags = TX_TRY(connection.prepare(
      over_keys("SELECT rel_path, tag_id FROM item_tags WHERE rel_path", " ORDER BY rel_path, tag_id")));
  // In the order of the table's own index, as a lookup of one item scans it,
  // so an item in two stacks is given the same one.
  auto memberships = TX_TRY(connection.prepare(
      over_keys("SELECT rel_path, stack_id FROM stack_items WHERE rel_path", " ORDER BY stack_id, rel_path")));

  std::vector<StoredItemRows> rows(keys.size());
  // Kept apart from label_id because a NULL label is a valid answer: an empty label_id cannot tell
  // a row already seen from no row at all. The first row wins, as in the single lookup.
  std::vector<bool> label_seen(keys.size(), false);
  std::vector<std::optional<std::string>> stack_of(keys.size());
  for (std::size_t first = 0; first < keys.size(); first += kKeysPerRun) {
    TX_TRY(each_row_over_keys(labels, keys, first, [&]() -> Result<void> {
      const auto index = TX_TRY(index_of(labels));
      if (label_seen[index]) return {};
      label_seen[index] = true;
      rows[index].label_id = TX_TRY(labels.optional_text(1));
      return {};
    }));
    TX_TRY(each_row_over_keys(tags, keys, first, [&]() -> Result<void> {
      const auto index = TX_TRY(index_of(tags));
      // Rows arrive by tag_id within an item, so appending keeps the ids ascending. All rows of a
      // key fall in one batch, so nothing has to be merged across batches.
      if (auto id = tags.text(1)) rows[index].tag_ids.push_back(std::move(*id));
      return {};
    }));
    TX_TRY(each_row_over_keys(memberships, keys, first, [&]() -> Result<void> {
      const auto index = TX_TRY(index_of(memberships));
      // Rows come in stack_id order, so the first one kept is the lowest: an item in stacks s1 and
      // s2 gets s1.
      if (!stack_of[index]) stack_of[index] = TX_TRY(memberships.text(1));
      return {};
    }));
  }

  // A stack is read once however many listed items it holds.
  std::unordered_map<std::string, MediaStack> stacks;
  // Left empty until the first stack turns up, so a listing without stacks prepares neither
  // statement.
  std::optional<PinnedStackReads> stack_reads;
  for (std::size_t index = 0; index < keys.size(); ++index) {
    if (!stack_of[index]) continue;
    auto known = stacks.find(*stack_of[index]);
    if (known == stacks.end()) {
      if (!stack_reads) stack_reads = TX_TRY(prepare_pinned_stack_reads(connection));
      auto stack = TX_TRY(read_pinned_stack(*stack_reads, *stack_of[index]));
      known = stacks.emplace(*stack_of[index], std::move(stack)).first;
    }
    // Copied rather than moved, as later items may need the same stack from the map.
    rows[index].pinned_stack = known->second;
  }
  return rows;
}

}  // namespace tx::portable_metadata
