/*
 * Turns the metadata records into JSON text or values and back. Each function hands its record
 * type to shared templates driven by the RecordTraits field lists in the header, so keys, their
 * order and required fields are changed there.
 */
#include "portable_metadata/metadata_records.h"

#include "json/conversions.h"
#include "records/record_field_reading.h"

namespace tx::portable_metadata {

void serialize_managed_root_status(const ManagedRootStatus& status, std::string& out) {
  json::append_text(out, status);
}

std::string serialize_managed_root_status(ManagedRootStatus status) {
  return json::to_text(status);
}

void serialize_label_definition(const LabelDefinition& label, std::string& out) {
  json::append_text(out, label);
}

json::Value label_definition_to_json_value(const LabelDefinition& label) {
  return json::to_json_value(label);
}

void serialize_label_workflow(const LabelWorkflow& workflow, std::string& out) {
  json::append_text(out, workflow);
}

json::Value label_workflow_to_json_value(const LabelWorkflow& workflow) {
  return json::to_json_value(workflow);
}

void serialize_tag_definition(const TagDefinition& tag, std::string& out) {
  json::append_text(out, tag);
}

std::string serialize_tag_definition_reply(TagDefinition tag) { return json::to_text(tag); }

// Text made from this value sorts its keys as color, id, name, slug, while the field list starts
// with id, so it cannot stand in for the serializer's text in a digest.
json::Value tag_definition_to_json_value(const TagDefinition& tag) {
  return json::to_json_value(tag);
}

void serialize_media_stack(const MediaStack& stack, std::string& out) {
  json::append_text(out, stack);
}

void serialize_item_overlay(const ItemOverlay& overlay, std::string& out) {
  json::append_text(out, overlay);
}

void serialize_label_conflict(const LabelConflict& conflict, std::string& out) {
  json::append_text(out, conflict);
}

// An absent `workflowId` reads as no value; a missing `name` throws.
LabelDefinition read_label_definition(const json::Value& value) {
  return json::from_value<LabelDefinition>(value);
}

TagDefinition read_tag_definition(const json::Value& value) {
  return json::from_value<TagDefinition>(value);
}

// Positions follow the field list, so reordering its entries changes what callers get for the same
// key.
std::optional<std::size_t> identify_label_definition_field(std::string_view key) {
  return records::find_field_position<LabelDefinition>(key);
}

std::optional<std::size_t> identify_tag_definition_field(std::string_view key) {
  return records::find_field_position<TagDefinition>(key);
}

}  // namespace tx::portable_metadata
