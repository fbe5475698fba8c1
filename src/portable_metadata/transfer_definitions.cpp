/*
 * Copies the workflows, labels and tags that carried items use into another store and answers
 * which destination id stands for each source id. The import first reads both catalogs and checks
 * that every used definition exists, then settles the new ids, and only then inserts workflows,
 * labels and tags in that order. New ids hash the source content, so a repeated import arrives at
 * the rows of the earlier one and compares them instead of adding more. Some refusals come after
 * rows were inserted, so the caller must roll its transaction back on any error.
 */
#include "portable_metadata/transfer_definitions.h"

#include <algorithm>
#include <optional>

#include "operations/operation_health.h"
#include "portable_metadata/label_workflows.h"
#include "portable_metadata/metadata_store.h"
#include "portable_metadata/tags.h"

namespace tx::portable_metadata {

namespace {

std::unexpected<Error> import_refusal(std::string_view text) {
  return fail_text(ErrorKind::Other, std::string(text));
}

// The answer points into the given vector, so it holds only while that vector lives and does not
// grow.
const LabelDefinition* find_label_by_id(const std::vector<LabelDefinition>& labels, std::string_view id) {
  const auto found = std::find_if(labels.begin(), labels.end(), [&](const auto& label) { return label.id == id; });
  return found == labels.end() ? nullptr : &*found;
}

const LabelWorkflow* find_workflow_by_id(const std::vector<LabelWorkflow>& workflows, std::string_view id) {
  const auto found =
      std::find_if(workflows.begin(), workflows.end(), [&](const auto& workflow) { return workflow.id == id; });
  return found == workflows.end() ? nullptr : &*found;
}

// The first destination tag that holds the id or the slug.
const TagDefinition* find_tag_holding(const std::vector<TagDefinition>& tags, std::string_view id,
                                      std::string_view slug) {
  const auto found =
      std::find_if(tags.begin(), tags.end(), [&](const auto& tag) { return tag.id == id || tag.slug == slug; });
  return found == tags.end() ? nullptr : &*found;
}

Result<void> insert_imported_workflow(platform::SqliteConnection& destination, const LabelWorkflow& workflow) {
  // The statement is cached on the connection and used again, so it is reset after a failed run
  // too; the outcome is kept aside until then.
  auto* insert =
      TX_TRY(destination.cached("INSERT OR IGNORE INTO label_workflows(id,name,sort_order) VALUES(?1,?2,?3)"));
  insert->bind(1, workflow.id).bind(2, workflow.name).bind(3, workflow.sort_order);
  auto ran = insert->run();
  insert->reset();
  return ran;
}

Result<void> insert_imported_label(platform::SqliteConnection& destination, const LabelDefinition& label) {
  // The import also comes here for a label that is already present and equal; OR IGNORE then
  // leaves the existing row alone.
  auto* insert = TX_TRY(destination.cached(
      "INSERT OR IGNORE INTO labels(id,workflow_id,name,color,description,sort_order,shortcut,next_label_id,terminal)\n"
      "            VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)"));
  insert->bind(1, label.id).bind(2, label.workflow_id).bind(3, label.name).bind(4, label.color);
  insert->bind(5, label.description).bind(6, label.sort_order).bind(7, label.shortcut);
  insert->bind(8, label.next_label_id).bind(9, std::int64_t{label.terminal ? 1 : 0});
  auto ran = insert->run();
  insert->reset();
  return ran;
}

Result<void> insert_imported_tag(platform::SqliteConnection& destination, const TagDefinition& tag) {
  // There is no OR IGNORE here: the caller has just made sure that no tag holds the id or slug, so
  // a constraint failure is a real error and is passed on.
  auto* insert = TX_TRY(destination.cached("INSERT INTO tags(id,name,slug,color) VALUES(?1,?2,?3,?4)"));
  insert->bind(1, tag.id).bind(2, tag.name).bind(3, tag.slug).bind(4, tag.color);
  auto ran = insert->run();
  insert->reset();
  return ran;
}

}  // namespace

// The result is 75 characters long: 10 for the start, 64 hex digits and the closing dash. A
// workflow "w1" therefore gets an id of 77 characters.
std::string import_prefix(std::string_view identity_text) {
  std::string prefix(kImportPrefixStart);
  prefix += operations::hash_text_sha256_hex(identity_text);
  prefix += '-';
  return prefix;
}

// The labels are part of the identity, so changing a single label changes the prefix, and with it
// the import ids of the workflow and of all its labels.
std::string workflow_identity_text(std::string_view root_key, const LabelWorkflow& workflow,
                                   const std::vector<LabelDefinition>& source_labels) {
  auto labels = labels_of_workflow(source_labels, workflow.id);
  // Sorted by id so that the order in which the store listed the labels cannot change the hash.
  std::stable_sort(labels.begin(), labels.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::string text = "[";
  text += json::to_text(std::string(root_key));
  text += ',';
  serialize_label_workflow(workflow, text);
  text += ",[";
  for (std::size_t index = 0; index < labels.size(); ++index) {
    if (index > 0) text += ',';
    serialize_label_definition(labels[index], text);
  }
  text += "]]";
  return text;
}

std::string tag_identity_text(std::string_view root_key, const TagDefinition& tag) {
  std::string text = "[";
  text += json::to_text(std::string(root_key));
  text += ',';
  serialize_tag_definition(tag, text);
  text += ']';
  return text;
}

// at() throws for an unknown id. The import asks only for needed workflows, each of which was
// found in the source and given a prefix beforehand.
std::string imported_definition_id(const IdMap& workflow_prefixes, std::string_view workflow_id) {
  return workflow_prefixes.at(std::string(workflow_id)) + std::string(workflow_id);
}

// Translates through the table of carried labels only, so a next label outside that table is
// refused and no source id is written as a dangling link.
Result<std::string> imported_next_label_id(const IdMap& label_ids, std::string_view next_label_id) {
  const auto found = label_ids.find(std::string(next_label_id));
  if (found == label_ids.end()) return import_refusal(kNextLabelMissing);
  return found->second;
}

Result<TransferIdMaps> import_transfer_definitions(platform::SqliteConnection& source,
                                                   platform::SqliteConnection& destination,
                                                   std::string_view source_root,
                                                   const std::vector<Assignment>& assignments, bool transfer_labels,
                                                   bool transfer_tags) {
  const auto source_workflows = TX_TRY(read_label_workflows(source));
  const auto source_labels = TX_TRY(list_labels(source));
  const auto destination_labels = TX_TRY(list_labels(destination));
  const auto destination_workflows = TX_TRY(read_label_workflows(destination));
  const auto source_tags = TX_TRY(read_tag_catalog(source));
  // The normalized key goes into the hashes, so spellings of the root that normalize alike lead to
  // the same import ids.
  const auto root_key = normalize_path_key(source_root);

  IdSet used_labels;
  IdSet used_tags;
  for (const auto& assignment : assignments) {
    if (assignment.label) used_labels.insert(*assignment.label);
    // Labels waiting in a conflict count as used as well, because their ids must also have a
    // counterpart in the destination.
    used_labels.insert(assignment.conflicts.begin(), assignment.conflicts.end());
    used_tags.insert(assignment.tags.begin(), assignment.tags.end());
  }
  // Checked only for the kind that travels: a missing label does not stop a transfer of tags
  // alone, nor a missing tag one of labels alone.
  if (transfer_labels) {
    for (const auto& id : used_labels) {
      if (!find_label_by_id(source_labels, id)) return import_refusal(kSourceLabelMissing);
    }
  }
  if (transfer_tags) {
    for (const auto& id : used_tags) {
      const bool defined =
          std::any_of(source_tags.begin(), source_tags.end(), [&](const auto& tag) { return tag.id == id; });
      if (!defined) return import_refusal(kSourceTagMissing);
    }
  }
  const auto needed = workflow_ids_of_labels(source_labels, used_labels, transfer_labels);
  for (const auto& id : needed) {
    if (!find_workflow_by_id(source_workflows, id)) return import_refusal(kSourceWorkflowMissing);
  }

  IdMap prefixes;
  for (const auto& workflow : source_workflows) {
    // When the source lists a workflow id twice the first entry decides, here and in the insert
    // loop below.
    if (!needed.contains(workflow.id) || prefixes.contains(workflow.id)) continue;
    prefixes.emplace(workflow.id, import_prefix(workflow_identity_text(root_key, workflow, source_labels)));
  }
  TransferIdMaps maps;
  // All label ids are settled before any label is written, since a label may name a next label
  // that comes later in the list.
  maps.labels = imported_label_ids(source_labels, needed, prefixes);

  IdSet workflows_done;
  for (const auto& workflow : source_workflows) {
    if (!needed.contains(workflow.id) || !workflows_done.insert(workflow.id).second) continue;
    const LabelWorkflow imported{.id = imported_definition_id(prefixes, workflow.id),
                                 .name = workflow.name,
                                 .sort_order = workflow.sort_order};
    // The id already encodes the source content, so a row with this id but other content was
    // altered in the destination. It is neither overwritten nor reused.
    if (const auto* present = find_workflow_by_id(destination_workflows, imported.id)) {
      if (label_workflow_to_json_value(*present) != label_workflow_to_json_value(imported)) {
        return import_refusal(kImportedWorkflowChanged);
      }
      continue;
    }
    TX_TRY(insert_imported_workflow(destination, imported));
  }

  // Every label of a needed workflow is carried, not only the used ones. If the items use one
  // label of a workflow of five, all five are inserted, which lets next-label links inside the
  // workflow resolve.
  for (const auto& label : source_labels) {
    const auto workflow_id = workflow_of_label(label);
    if (!needed.contains(std::string(workflow_id))) continue;
    LabelDefinition imported = label;
    imported.id = maps.labels.at(label.id);
    imported.workflow_id = imported_definition_id(prefixes, workflow_id);
    // Cleared first, so that the source's own id cannot slip through; the link is set again only
    // in its translated form.
    imported.next_label_id.reset();
    if (label.next_label_id) imported.next_label_id = TX_TRY(imported_next_label_id(maps.labels, *label.next_label_id));
    const auto* present = find_label_by_id(destination_labels, imported.id);
    if (present && label_definition_to_json_value(*present) != label_definition_to_json_value(imported)) {
      return import_refusal(kImportedLabelChanged);
    }
    TX_TRY(insert_imported_label(destination, imported));
  }

  if (!transfer_tags) return maps;
  // Kept current as tags are inserted: one inserted for an earlier tag may
  // hold a later one's id or slug.
  auto destination_tags = TX_TRY(read_tag_catalog(destination));
  for (const auto& tag : source_tags) {
    if (!used_tags.contains(tag.id) || maps.tags.contains(tag.id)) continue;
    // A tag with the same name, slug and color is reused whatever its id. If source tag "a"
    // matches destination tag "b" in all three, "a" maps to "b" and nothing is inserted.
    const auto same = std::find_if(destination_tags.begin(), destination_tags.end(), [&](const auto& present) {
      return present.name == tag.name && present.slug == tag.slug && present.color == tag.color;
    });
    if (same != destination_tags.end()) {
      maps.tags.emplace(tag.id, same->id);
      continue;
    }
    TagDefinition imported = tag;
    // A tag keeps its id and slug when both are free. If either one is taken both get the prefix,
    // even when the other was free.
    if (find_tag_holding(destination_tags, tag.id, tag.slug)) {
      const auto prefix = import_prefix(tag_identity_text(root_key, tag));
      imported.id = prefix + tag.id;
      imported.slug = prefix + tag.slug;
    }
    // Looks again under the final id and slug. A copy from an earlier import has a prefixed slug,
    // so the search for an equal tag above misses it and it is found here; it is reused only if it
    // is still equal in full.
    if (const auto* holder = find_tag_holding(destination_tags, imported.id, imported.slug)) {
      if (*holder != imported) return import_refusal(kImportedTagChanged);
    } else {
      TX_TRY(insert_imported_tag(destination, imported));
      destination_tags.push_back(imported);
    }
    maps.tags.emplace(tag.id, imported.id);
  }
  return maps;
}

}  // namespace tx::portable_metadata
