/*
 * Counts what a transfer of the selected paths involves and lists the labels that would clash at
 * the destination, without writing to either store. The paths become keys relative to the root;
 * tagged and labelled items are gathered by one query per key, while conflicts, history and pins
 * are counted in one pass per table against the sorted selection. Clashes are sought only when a
 * destination root is given, and they follow the path mappings, not the selected paths. An error
 * at any step gives up the whole preview.
 */
#include "portable_metadata/transfer_preview.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/sqlite_database.h"
#include "portable_metadata/journal_operations.h"
#include "portable_metadata/metadata_store.h"
#include "portable_metadata/transfer_assignments.h"
#include "portable_metadata/transfer_reads.h"

namespace tx::portable_metadata {

namespace {

// How long a read waits for a lock held by another connection before it fails: five seconds.
constexpr int kPreviewBusyTimeoutMs = 5000;

Result<platform::SqliteConnection> open_store_read_only(std::string_view root) {
  return platform::SqliteConnection::open(metadata_store_path(root), platform::SqliteAccess::ReadOnly,
                                          kPreviewBusyTimeoutMs, platform::SqliteFolder::Users);
}

// The selected keys, sorted, so that whether a key lies in one of them is a
// few searches for the key and its ancestors rather than a pass over all.
class PreviewSelection {
 public:
  // The binary searches need the sorted order. It also puts an empty key, which stands for the
  // root itself, at the front, where one look finds it. An empty selection contains nothing.
  explicit PreviewSelection(std::vector<std::string> keys) : keys_(std::move(keys)) {
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
    whole_store_ = !keys_.empty() && keys_.front().empty();
  }

  bool contains(std::string_view key) const {
    if (whole_store_) return true;
    if (std::binary_search(keys_.begin(), keys_.end(), key)) return true;
    // Tries each ancestor, shortest first: for "a/b/c" these are "a" and "a/b". Cutting only at
    // slashes keeps a selected "a" from covering "ab/c".
    for (std::size_t slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/', slash + 1)) {
      if (std::binary_search(keys_.begin(), keys_.end(), key.substr(0, slash))) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> keys_;
  bool whole_store_ = false;
};

Result<void> collect_preview_keys(platform::SqliteConnection& store, std::string_view whole_sql,
                                  std::string_view subtree_sql, const std::string& key,
                                  std::unordered_set<std::string>& keys, std::set<std::string>* names) {
  auto statement = TX_TRY(store.prepare(key.empty() ? whole_sql : subtree_sql));
  // "0" is the character right after "/", so the range from "key/" up to but not including "key0"
  // holds exactly the keys below the key. For "docs" it takes "docs/a" and leaves out "docs-old"
  // and "docs0". The query for the whole store has no parameters, hence no binding for an empty
  // key.
  if (!key.empty()) statement.bind(1, key).bind(2, key + "/").bind(3, key + "0");
  while (TX_TRY(statement.step())) {
    // A set, because selections may overlap: with "docs" and "docs/a" both selected, "docs/a" is
    // still counted once.
    keys.insert(TX_TRY(statement.text(0)));
    if (names != nullptr) {
      // The name is null when the joins find no label or workflow; the item counts all the same.
      if (auto name = TX_TRY(statement.optional_text(1))) names->insert(std::move(*name));
    }
  }
  return {};
}

Result<std::uint64_t> count_selected_keys(platform::SqliteConnection& store, OptionalMetadataTable table,
                                          std::string_view sql, const PreviewSelection& selection) {
  // A store without this optional table has none of these items, which is a count of zero and not
  // an error.
  if (!TX_TRY(metadata_table_exists(store, table))) return 0;
  auto statement = TX_TRY(store.prepare(sql));
  std::uint64_t count = 0;
  while (TX_TRY(statement.step())) count += selection.contains(TX_TRY(statement.text(0))) ? 1 : 0;
  return count;
}

Result<void> find_label_clashes(std::string_view root_path, const std::string& destination_root,
                                const std::vector<TransferPathMapping>& mappings, TransferPreview& preview) {
  if (!metadata_store_file_exists(root_path) || !metadata_store_file_exists(destination_root)) {
    return fail_text(ErrorKind::NotFound, std::string(kMetadataUnavailable));
  }
  auto source = TX_TRY(open_store_read_only(root_path));
  auto destination = TX_TRY(open_store_read_only(destination_root));
  const auto pairs = TX_TRY(map_transfer_path_keys(mappings, root_path, destination_root));
  // The most specific mapping wins: the longest source key that contains an
  // item, the first given among equal keys. Looking the item's ancestors up
  // longest first finds exactly that one.
  std::unordered_map<std::string, std::size_t> by_source;
  // emplace keeps the first entry, so among equal source keys the mapping given first stays.
  for (std::size_t index = 0; index < pairs.size(); ++index) by_source.emplace(pairs[index].source, index);
  const auto mapping_of = [&](std::string_view key) -> const TransferKeyPair* {
    for (std::string_view ancestor = key;;) {
      if (const auto found = by_source.find(std::string(ancestor)); found != by_source.end()) {
        return &pairs[found->second];
      }
      // The empty key is tried last, so a mapping of the whole root catches what no longer key
      // matched. For "a/b" the order is "a/b", "a", "".
      if (ancestor.empty()) return nullptr;
      const auto slash = ancestor.rfind('/');
      ancestor = slash == std::string_view::npos ? std::string_view() : ancestor.substr(0, slash);
    }
  };
  const bool same_root = normalize_path_key(root_path) == normalize_path_key(destination_root);
  // Reads every labelled item of the source; the mapping lookup in the loop picks those that would
  // travel. The left join keeps items whose label has no definition, so they can be reported.
  auto labelled = TX_TRY(source.prepare(
      "SELECT m.rel_path, m.label_id, l.name, m.updated_at FROM item_metadata m LEFT JOIN labels l ON "
      "l.id=m.label_id WHERE m.label_id IS NOT NULL"));
  auto target = TX_TRY(destination.prepare(
      "SELECT m.label_id, l.name, m.updated_at FROM item_metadata m LEFT JOIN labels l ON l.id=m.label_id WHERE "
      "m.rel_path=?1"));
  while (TX_TRY(labelled.step())) {
    const auto key = TX_TRY(labelled.text(0));
    const auto* pair = mapping_of(key);
    if (pair == nullptr) continue;
    const auto incoming_name = TX_TRY(labelled.optional_text(2));
    // Comes after the mapping test, so an undefined label on an item that no mapping covers does
    // not stop the preview.
    if (!incoming_name) return fail_text(ErrorKind::NotFound, std::string(kPreviewSourceLabelMissing));
    const auto destination_key = TX_TRY(transferred_item_key(key, pair->source, pair->destination));
    // One prepared statement serves all items, and SQLite refuses new bindings until a statement
    // that was stepped is reset.
    target.reset();
    target.bind(1, destination_key);
    if (!TX_TRY(target.step())) continue;
    const auto destination_id = TX_TRY(target.optional_text(0));
    // A destination item without a label leaves nothing to clash with, just like a missing row.
    if (!destination_id) continue;
    const auto destination_name = TX_TRY(target.optional_text(1));
    if (!destination_name) return fail_text(ErrorKind::NotFound, std::string(kPreviewDestinationLabelMissing));
    auto incoming_id = TX_TRY(labelled.text(1));
    // Within one root equal ids mean the same label, so nothing would change. Between two roots
    // the ids belong to separate catalogs, so equal ids are still listed.
    if (same_root && incoming_id == *destination_id) continue;
    // Both ids and both update times go along with the keys, so an entry handed back as an
    // approval identifies this clash as it stood now.
    preview.label_conflicts.push_back({.source_root = std::string(root_path),
                                       .destination_root = destination_root,
                                       .source = key,
                                       .destination = destination_key,
                                       .incoming_label = *incoming_name,
                                       .destination_label = *destination_name,
                                       .incoming_id = std::move(incoming_id),
                                       .incoming_updated_at = TX_TRY(labelled.text(3)),
                                       .destination_id = *destination_id,
                                       .destination_updated_at = TX_TRY(target.text(2))});
  }
  return {};
}

}  // namespace

Result<TransferPreview> inspect_metadata_transfer(std::string_view root_path, const std::vector<std::string>& item_paths,
                                                  const std::optional<std::string>& destination_root_path,
                                                  const std::vector<TransferPathMapping>& mappings) {
  std::vector<std::string> keys;
  keys.reserve(item_paths.size());
  // One path that yields no key ends the preview before a store is opened.
  for (const auto& path : item_paths) keys.push_back(TX_TRY(managed_relative_key(root_path, path)));
  if (!metadata_store_file_exists(root_path)) return fail_text(ErrorKind::NotFound, std::string(kMetadataUnavailable));

  TransferPreview preview;
  {
    // The inner block closes this connection before the clash search opens its own on the same
    // store.
    auto store = TX_TRY(open_store_read_only(root_path));
    std::unordered_set<std::string> tagged;
    std::unordered_set<std::string> labelled;
    std::set<std::string> names;
    for (const auto& key : keys) {
      TX_TRY(collect_preview_keys(
          store, "SELECT DISTINCT rel_path FROM item_tags",
          "SELECT DISTINCT rel_path FROM item_tags WHERE rel_path=?1 OR (rel_path>=?2 AND rel_path<?3)", key, tagged,
          nullptr));
      TX_TRY(collect_preview_keys(
          store,
          "SELECT m.rel_path, w.name FROM item_metadata m LEFT JOIN labels l ON l.id=m.label_id LEFT JOIN "
          "label_workflows w ON w.id=l.workflow_id WHERE m.label_id IS NOT NULL",
          "SELECT m.rel_path, w.name FROM item_metadata m LEFT JOIN labels l ON l.id=m.label_id LEFT JOIN "
          "label_workflows w ON w.id=l.workflow_id WHERE m.label_id IS NOT NULL AND (m.rel_path=?1 OR "
          "(m.rel_path>=?2 AND m.rel_path<?3))",
          key, labelled, &names));
    }
    // Takes its own copy of the keys and sorts that.
    const PreviewSelection selection(keys);
    preview.pending_conflicts = TX_TRY(count_selected_keys(store, OptionalMetadataTable::LabelConflicts,
                                                           "SELECT DISTINCT rel_path FROM label_conflicts", selection));
    preview.historical_items =
        TX_TRY(count_selected_keys(store, OptionalMetadataTable::LabelConflictHistory,
                                   "SELECT DISTINCT rel_path FROM label_conflict_history", selection));
    preview.pinned_items = TX_TRY(count_selected_keys(store, OptionalMetadataTable::StackItems,
                                                      "SELECT DISTINCT rel_path FROM stack_items", selection));
    preview.tagged_items = tagged.size();
    preview.labeled_items = labelled.size();
    // The names come from an ordered set, so each appears once, in byte order.
    preview.workflow_names.assign(names.begin(), names.end());
  }
  // Without a destination root the mappings go unused and the list of clashes stays empty.
  if (destination_root_path) TX_TRY(find_label_clashes(root_path, *destination_root_path, mappings, preview));
  return preview;
}

}  // namespace tx::portable_metadata
