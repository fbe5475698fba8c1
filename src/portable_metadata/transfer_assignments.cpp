/*
 * Carries items' labels, label history, pending conflicts and tags from one store to another under
 * new paths, and removes them from the source in a separate call. For each item,
 * transfer_assignments derives the new key, copies history, and compares the incoming label with
 * the one already there. A clash is either queued for review or settled with history rows, and the
 * label and tags are written after that. Nothing here begins or commits a transaction, so the
 * caller must hold one and roll back on error to avoid a partly moved set. Two filters at the end
 * narrow the approvals and assignments by roots and by paths.
 */
#include "portable_metadata/transfer_assignments.h"

#include <algorithm>
#include <optional>

#include "operations/operation_health.h"
#include "portable_metadata/label_workflows.h"
#include "portable_metadata/metadata_store.h"

namespace tx::portable_metadata {

namespace {

std::unexpected<Error> transfer_refusal(std::string_view text) {
  return fail_text(ErrorKind::Other, std::string(text));
}

// A cached statement is handed back reset whatever happened, so a failure
// midway holds no read open while the caller rolls back.
class CachedUse {
 public:
  // Borrows the statement and does not free it. Copying is deleted because a second holder's
  // destructor would reset the statement while the first might still be reading.
  explicit CachedUse(platform::SqliteStatement* statement) : statement_(statement) {}
  CachedUse(const CachedUse&) = delete;
  CachedUse& operator=(const CachedUse&) = delete;
  ~CachedUse() { statement_->reset(); }
  platform::SqliteStatement* operator->() const { return statement_; }

 private:
  platform::SqliteStatement* statement_;
};

// A null map, or an id the map lacks, leaves the id unchanged: with {a: b}, a becomes b and c
// stays c.
std::string mapped_id(const IdMap* ids, const std::string& id) {
  if (ids == nullptr) return id;
  const auto found = ids->find(id);
  return found == ids->end() ? id : found->second;
}

// Can be repeated for the same entry: an identical catalog and history row already in the
// destination are accepted, while different content under the same identity is refused. Label ids
// are written as recorded, without mapped_id, as the catalog text they belong to is carried
// unchanged too.
Result<void> carry_history_entry(platform::SqliteConnection& destination, const std::string& new_path,
                                 const LabelHistory& entry) {
  // The id is the SHA-256 of the text, so a mismatch is caught before anything from this entry is
  // written.
  if (operations::hash_text_sha256_hex(entry.catalog) != entry.catalog_id) return transfer_refusal(kCatalogIntegrity);
  {
    CachedUse insert(
        TX_TRY(destination.cached("INSERT OR IGNORE INTO label_conflict_catalogs(id,content) VALUES(?1,?2)")));
    insert->bind(1, entry.catalog_id).bind(2, entry.catalog);
    TX_TRY(insert->run());
  }
  {
    // INSERT OR IGNORE does not tell whether a row was already there, so the content is read back
    // and compared.
    CachedUse stored(TX_TRY(destination.cached("SELECT content FROM label_conflict_catalogs WHERE id=?1")));
    stored->bind(1, entry.catalog_id);
    if (!TX_TRY(stored->step()) || TX_TRY(stored->text(0)) != entry.catalog) return transfer_refusal(kCatalogConflict);
  }
  {
    // Path, label and creation time identify an entry. The same choice and catalog mean it was
    // carried before; any difference stops the transfer rather than rewriting history.
    CachedUse present(TX_TRY(destination.cached(
        "SELECT chosen_label_id,saved_catalog FROM label_conflict_history WHERE rel_path=?1 AND label_id=?2 AND "
        "created_at=?3")));
    present->bind(1, new_path).bind(2, entry.label_id).bind(3, entry.created_at);
    if (TX_TRY(present->step())) {
      if (TX_TRY(present->text(0)) != entry.chosen_label_id || TX_TRY(present->text(1)) != entry.catalog_id) {
        return transfer_refusal(kHistoryConflict);
      }
      return {};
    }
  }
  CachedUse insert(TX_TRY(destination.cached(
      "INSERT INTO label_conflict_history(rel_path,label_id,chosen_label_id,saved_catalog,created_at) "
      "VALUES(?1,?2,?3,?4,?5)")));
  insert->bind(1, new_path).bind(2, entry.label_id).bind(3, entry.chosen_label_id).bind(4, entry.catalog_id);
  insert->bind(5, entry.created_at);
  return insert->run();
}

// Both fields are empty when the item has no row; a row with a NULL label still fills updated_at.
struct DestinationLabel {
  std::optional<std::string> label;
  std::optional<std::string> updated_at;
};

Result<DestinationLabel> read_destination_label(platform::SqliteConnection& destination, const std::string& path) {
  CachedUse read(TX_TRY(destination.cached("SELECT label_id,updated_at FROM item_metadata WHERE rel_path=?1")));
  read->bind(1, path);
  DestinationLabel state;
  if (TX_TRY(read->step())) {
    state.label = TX_TRY(read->optional_text(0));
    state.updated_at = TX_TRY(read->text(1));
  }
  return state;
}

Result<bool> has_pending_conflicts(platform::SqliteConnection& destination, const std::string& path) {
  CachedUse read(TX_TRY(destination.cached("SELECT EXISTS(SELECT 1 FROM label_conflicts WHERE rel_path=?1)")));
  read->bind(1, path);
  // SELECT EXISTS yields exactly one row, holding 0 or 1, so only an error from the step matters.
  TX_TRY(read->step());
  return TX_TRY(read->integer(0)) != 0;
}

// An approval covers one exact state: both paths, both label ids and both timestamps. If either
// side's updated_at has changed since, the approval no longer matches and the clash goes back to
// review. The incoming id is compared as the source stores it, before any mapping.
bool approval_matches(const records::ApprovedLabelConflict& approval, const Assignment& assignment,
                      const std::string& new_path, const DestinationLabel& destination) {
  return approval.source == assignment.path && approval.destination == new_path && assignment.label &&
         approval.incoming_id == *assignment.label && assignment.label_updated_at &&
         approval.incoming_updated_at == *assignment.label_updated_at && destination.label &&
         approval.destination_id == *destination.label && destination.updated_at &&
         approval.destination_updated_at == *destination.updated_at;
}

// Stamps the current time, unlike carry_history_entry, which keeps the time recorded in the
// source.
Result<void> insert_history_row(platform::SqliteConnection& destination, const std::string& path,
                                const std::string& label, const std::string& chosen, const std::string& catalog) {
  CachedUse insert(TX_TRY(destination.cached(
      "INSERT INTO label_conflict_history(rel_path,label_id,chosen_label_id,saved_catalog,created_at) "
      "VALUES(?1,?2,?3,?4,?5)")));
  insert->bind(1, path).bind(2, label).bind(3, chosen).bind(4, catalog).bind(5, now_rfc3339());
  return insert->run();
}

}  // namespace

// Swaps the source prefix for the destination prefix. Key "a/x.jpg" with prefix "a" becomes
// "b/x.jpg" for destination "b" and "x.jpg" for an empty one. With an empty source prefix, "x.jpg"
// moved to "b" becomes "b/x.jpg", and an empty key becomes just "b", with no trailing slash.
Result<std::string> transferred_item_key(std::string_view key, std::string_view source_prefix,
                                         std::string_view destination_prefix) {
  if (!key.starts_with(source_prefix)) return transfer_refusal(kInvalidMetadataPrefix);
  std::string path(destination_prefix);
  if (!source_prefix.empty()) {
    auto rest = key.substr(source_prefix.size());
    // An item carried onto a root itself: its items are keyed from that
    // root, never with a leading "/".
    if (path.empty() && rest.starts_with('/')) rest.remove_prefix(1);
    path += rest;
  } else {
    if (!path.empty() && !key.empty()) path += '/';
    path += key;
  }
  return path;
}

// Builds one JSON text of the form [[workflows],[labels]]; a store with neither gives "[[],[]]".
// The id is the hash of these exact bytes, so a change in list order or serialization gives the
// same definitions another id.
Result<SavedCatalog> build_saved_catalog(platform::SqliteConnection& store) {
  const auto workflows = TX_TRY(read_label_workflows(store));
  const auto labels = TX_TRY(list_labels(store));
  SavedCatalog catalog;
  catalog.content = "[[";
  for (std::size_t index = 0; index < workflows.size(); ++index) {
    if (index > 0) catalog.content += ',';
    serialize_label_workflow(workflows[index], catalog.content);
  }
  catalog.content += "],[";
  for (std::size_t index = 0; index < labels.size(); ++index) {
    if (index > 0) catalog.content += ',';
    serialize_label_definition(labels[index], catalog.content);
  }
  catalog.content += "]]";
  catalog.id = operations::hash_text_sha256_hex(catalog.content);
  return catalog;
}

// Returns how many items end with conflicts queued by this call, counting items and not label ids.
// Any error ends the loop with the earlier items already written.
Result<std::uint64_t> transfer_assignments(platform::SqliteConnection& destination,
                                           const std::vector<Assignment>& assignments,
                                           const AssignmentTransfer& transfer) {
  std::uint64_t waiting = 0;
  std::optional<SavedCatalog> catalog;  // built at the first settled clash
  for (const auto& assignment : assignments) {
    const auto new_path =
        TX_TRY(transferred_item_key(assignment.path, transfer.source_prefix, transfer.destination_prefix));
    if (transfer.transfer_labels) {
      for (const auto& entry : assignment.history) TX_TRY(carry_history_entry(destination, new_path, entry));
    }
    std::optional<std::string> incoming;
    // Mapped first, because the comparison below is with an id of the destination store. It stays
    // empty when labels are not transferred, which also rules out a clash.
    if (transfer.transfer_labels && assignment.label) incoming = mapped_id(transfer.label_ids, *assignment.label);
    // Must be read before the upsert below, which replaces the updated_at that approvals are
    // matched against.
    const auto present = TX_TRY(read_destination_label(destination, new_path));
    std::vector<std::string> pending;
    if (transfer.transfer_labels) {
      for (const auto& id : assignment.conflicts) pending.push_back(mapped_id(transfer.label_ids, id));
    }
    const bool clash = incoming && present.label && *incoming != *present.label;
    const bool destination_pending = TX_TRY(has_pending_conflicts(destination, new_path));
    bool approved = false;
    if (transfer.approvals != nullptr) {
      approved = std::any_of(transfer.approvals->begin(), transfer.approvals->end(), [&](const auto& approval) {
        return approval_matches(approval, assignment, new_path, present);
      });
    }
    // Settling a clash takes both a matching approval and a policy other than Review.
    const bool open_for_review = !approved || transfer.policy == records::LabelConflictPolicy::Review;
    bool keep_destination_label = false;
    if (clash) {
      // Conflicts already pending on either side keep even an approved clash open. With "red"
      // arriving over "blue", both ids are queued and the item keeps "blue".
      if (open_for_review || !pending.empty() || destination_pending) {
        pending.push_back(*incoming);
        pending.push_back(*present.label);
        keep_destination_label = true;
      } else {
        const bool use_incoming = transfer.policy == records::LabelConflictPolicy::UseIncoming;
        const auto& chosen = use_incoming ? *incoming : *present.label;
        // Built once per call and reused, which holds because this function writes no label or
        // workflow definitions. It describes the destination's catalog, not the source's.
        if (!catalog) catalog = TX_TRY(build_saved_catalog(destination));
        {
          CachedUse insert(TX_TRY(
              destination.cached("INSERT OR IGNORE INTO label_conflict_catalogs(id,content) VALUES(?1,?2)")));
          insert->bind(1, catalog->id).bind(2, catalog->content);
          TX_TRY(insert->run());
        }
        {
          CachedUse stored(TX_TRY(destination.cached("SELECT content FROM label_conflict_catalogs WHERE id=?1")));
          stored->bind(1, catalog->id);
          // The insert may have been ignored for a row already there, so the stored text must be
          // shown to match before history refers to it.
          if (!TX_TRY(stored->step()) || TX_TRY(stored->text(0)) != catalog->content) {
            return transfer_refusal(kCatalogIdentityConflict);
          }
        }
        // Each label of the clash gets a row naming the same choice. If "red" replaces "blue", the
        // rows are (red, chosen red) and (blue, chosen red).
        TX_TRY(insert_history_row(destination, new_path, *incoming, chosen, catalog->id));
        TX_TRY(insert_history_row(destination, new_path, *present.label, chosen, catalog->id));
        keep_destination_label = !use_incoming;
      }
    } else if (!pending.empty()) {
      // No clash, but the source brought open conflicts, so the current labels of both sides join
      // them as candidates. If the two are equal, the repeated id is left to INSERT OR IGNORE.
      if (incoming) pending.push_back(*incoming);
      if (present.label) pending.push_back(*present.label);
    }
    for (const auto& id : pending) {
      CachedUse insert(TX_TRY(destination.cached(
          "INSERT OR IGNORE INTO label_conflicts(rel_path,label_id,created_at) VALUES(?1,?2,?3)")));
      insert->bind(1, new_path).bind(2, id).bind(3, now_rfc3339());
      TX_TRY(insert->run());
    }
    if (!pending.empty()) ++waiting;
    if (transfer.transfer_labels) {
      CachedUse upsert(TX_TRY(destination.cached(
          "INSERT INTO item_metadata(rel_path,label_id,updated_at) VALUES(?1,?2,?3)\n"
          "            ON CONFLICT(rel_path) DO UPDATE SET label_id=CASE WHEN ?4 THEN item_metadata.label_id ELSE "
          "COALESCE(excluded.label_id,item_metadata.label_id) END,updated_at=excluded.updated_at")));
      // ?4 set to 1 keeps the destination's label. Otherwise COALESCE takes the incoming label, or
      // keeps the current one if the incoming is NULL, so an unlabelled item does not clear a
      // label. updated_at is renewed in either case.
      upsert->bind(1, new_path).bind(2, incoming).bind(3, now_rfc3339());
      upsert->bind(4, std::int64_t{keep_destination_label ? 1 : 0});
      TX_TRY(upsert->run());
    }
    if (transfer.transfer_tags) {
      // Tags are only added; those the destination item already has stay.
      for (const auto& id : assignment.tags) {
        CachedUse insert(TX_TRY(
            destination.cached("INSERT OR IGNORE INTO item_tags(rel_path,tag_id,updated_at) VALUES(?1,?2,?3)")));
        insert->bind(1, new_path).bind(2, mapped_id(transfer.tag_ids, id)).bind(3, now_rfc3339());
        TX_TRY(insert->run());
      }
    }
  }
  return waiting;
}

// Takes the same two switches as the transfer, and they should agree with it: a kind deleted here
// without having been transferred is lost. Rows in label_conflict_catalogs are left alone, since
// they are keyed by content and other items' history may refer to them.
Result<void> delete_source_assignments(platform::SqliteConnection& source, const std::vector<Assignment>& assignments,
                                       bool transfer_labels, bool transfer_tags) {
  // The views point at string literals, so they stay valid for the whole loop.
  std::vector<std::string_view> deletions;
  if (transfer_labels) {
    deletions.insert(deletions.end(), {"DELETE FROM label_conflicts WHERE rel_path=?1",
                                       "DELETE FROM label_conflict_history WHERE rel_path=?1",
                                       "DELETE FROM item_metadata WHERE rel_path=?1"});
  }
  if (transfer_tags) deletions.push_back("DELETE FROM item_tags WHERE rel_path=?1");
  for (const auto& assignment : assignments) {
    for (const auto sql : deletions) {
      CachedUse statement(TX_TRY(source.cached(sql)));
      statement->bind(1, assignment.path);
      TX_TRY(statement->run());
    }
  }
  return {};
}

// approval_matches compares paths inside the roots but not the roots themselves. Without this
// filter, an approval given for another pair of roots could match an item with the same paths.
std::vector<records::ApprovedLabelConflict> approved_conflicts_for_roots(
    const std::vector<records::ApprovedLabelConflict>& approvals, std::string_view source_root,
    std::string_view destination_root) {
  const auto source_key = normalize_path_key(source_root);
  const auto destination_key = normalize_path_key(destination_root);
  std::vector<records::ApprovedLabelConflict> kept;
  for (const auto& approval : approvals) {
    if (normalize_path_key(approval.source_root) == source_key &&
        normalize_path_key(approval.destination_root) == destination_key) {
      kept.push_back(approval);
    }
  }
  return kept;
}

// The result follows the order of `assignments`, not of `paths`, and a path that matches no
// assignment is ignored without an error.
std::vector<Assignment> select_assignments_by_path(const std::vector<Assignment>& assignments,
                                                   const std::vector<std::string>& paths) {
  const IdSet named(paths.begin(), paths.end());
  std::vector<Assignment> selected;
  for (const auto& assignment : assignments) {
    if (named.contains(assignment.path)) selected.push_back(assignment);
  }
  return selected;
}

}  // namespace tx::portable_metadata
