// The portable metadata of a managed root as the interface and the journal see
// it: the root's status, its label and tag vocabulary, the overlay of each
// item with its media stack, and pending label conflicts.
//
// Equal records must give byte-identical text: the transfer stores these texts
// and derives identifiers from their digests, so the writers never vary the
// key order or leave a key out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace tx::portable_metadata {

// The reply of `init_managed_root`; `detect_managed_root` answers it or null.
struct ManagedRootStatus {
  std::string root_path;
  std::string db_path;  // <root>/.tx/metadata.sqlite
  bool available = false;
  bool writable = false;
  std::string mode;  // the interop mode, "tx-only" unless one was asked for
  std::optional<std::string> message;
};

struct LabelDefinition {
  std::string id;
  std::optional<std::string> workflow_id;
  std::string name;
  std::string color;
  std::string description;
  std::int64_t sort_order = 0;
  std::optional<std::string> shortcut;
  std::optional<std::string> next_label_id;
  bool terminal = false;  // the label ends its workflow
  friend bool operator==(const LabelDefinition&, const LabelDefinition&) = default;
};

struct LabelWorkflow {
  std::string id;
  std::string name;
  std::int64_t sort_order = 0;
  friend bool operator==(const LabelWorkflow&, const LabelWorkflow&) = default;
};

struct TagDefinition {
  std::string id;
  std::string name;
  std::string slug;
  std::string color;
  friend bool operator==(const TagDefinition&, const TagDefinition&) = default;
};

// Media files shown as one item.
struct MediaStack {
  std::string id;
  std::string primary_path;
  // "live-photo", "media-companion" or "raw-pair" when detected; a pinned
  // stack carries whatever kind it was pinned with.
  std::string kind;
  std::vector<std::string> children;  // in their stored order
  bool auto_detected = false;
};

struct ItemOverlay {
  std::string path;
  std::optional<LabelDefinition> label;
  std::vector<TagDefinition> tags;
  std::optional<MediaStack> stack;
};

// The reply of `get_item_overlays`: one overlay per item path.
using ItemOverlays = std::map<std::string, ItemOverlay, std::less<>>;

struct LabelConflict {
  std::string rel_path;  // relative to the managed root
  std::optional<std::string> current_label_id;
  std::vector<LabelDefinition> candidates;
};

// Text writers append one compact object and cannot fail; the *_reply forms
// and the one-argument status writer return a reply body. The JSON value forms
// hold the same members, so their text lists the keys in byte order.
void serialize_managed_root_status(const ManagedRootStatus& status, std::string& out);
std::string serialize_managed_root_status(ManagedRootStatus status);
void serialize_label_definition(const LabelDefinition& label, std::string& out);
json::Value label_definition_to_json_value(const LabelDefinition& label);
void serialize_label_workflow(const LabelWorkflow& workflow, std::string& out);
json::Value label_workflow_to_json_value(const LabelWorkflow& workflow);
void serialize_tag_definition(const TagDefinition& tag, std::string& out);
std::string serialize_tag_definition_reply(TagDefinition tag);
json::Value tag_definition_to_json_value(const TagDefinition& tag);
void serialize_media_stack(const MediaStack& stack, std::string& out);
void serialize_item_overlay(const ItemOverlay& overlay, std::string& out);
void serialize_label_conflict(const LabelConflict& conflict, std::string& out);

// Readers throw json::Error with the record rules' texts.
LabelDefinition read_label_definition(const json::Value& value);
TagDefinition read_tag_definition(const json::Value& value);

// The declaration position of the field `key` names, or none.
std::optional<std::size_t> identify_label_definition_field(std::string_view key);
std::optional<std::size_t> identify_tag_definition_field(std::string_view key);

}  // namespace tx::portable_metadata

template <>
struct tx::json::RecordTraits<tx::portable_metadata::ManagedRootStatus> {
  using R = tx::portable_metadata::ManagedRootStatus;
  static constexpr std::string_view name = "ManagedRootStatus";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("rootPath", &R::root_path),
      required("dbPath", &R::db_path),
      required("available", &R::available),
      required("writable", &R::writable),
      required("mode", &R::mode),
      optional("message", &R::message),
  };
};

template <>
struct tx::json::RecordTraits<tx::portable_metadata::LabelDefinition> {
  using R = tx::portable_metadata::LabelDefinition;
  static constexpr std::string_view name = "LabelDefinition";
  static constexpr bool strict = false;
  // `workflowId` alone may be left off the end of the array form (the stored
  // journal's shortened form), so it is defaulted rather than merely optional:
  // a one-element array then fails at `name`, position 2.
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      defaulted("workflowId", &R::workflow_id),
      required("name", &R::name),
      required("color", &R::color),
      required("description", &R::description),
      required("sortOrder", &R::sort_order),
      optional("shortcut", &R::shortcut),
      optional("nextLabelId", &R::next_label_id),
      required("terminal", &R::terminal),
  };
};

template <>
struct tx::json::RecordTraits<tx::portable_metadata::LabelWorkflow> {
  using R = tx::portable_metadata::LabelWorkflow;
  static constexpr std::string_view name = "LabelWorkflow";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("name", &R::name),
      required("sortOrder", &R::sort_order),
  };
};

template <>
struct tx::json::RecordTraits<tx::portable_metadata::TagDefinition> {
  using R = tx::portable_metadata::TagDefinition;
  static constexpr std::string_view name = "TagDefinition";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("name", &R::name),
      required("slug", &R::slug),
      required("color", &R::color),
  };
};

template <>
struct tx::json::RecordTraits<tx::portable_metadata::MediaStack> {
  using R = tx::portable_metadata::MediaStack;
  static constexpr std::string_view name = "MediaStack";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("primaryPath", &R::primary_path),
      required("kind", &R::kind),
      required("children", &R::children),
      required("autoDetected", &R::auto_detected),
  };
};

template <>
struct tx::json::RecordTraits<tx::portable_metadata::ItemOverlay> {
  using R = tx::portable_metadata::ItemOverlay;
  static constexpr std::string_view name = "ItemOverlay";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("path", &R::path),
      optional("label", &R::label),
      required("tags", &R::tags),
      optional("stack", &R::stack),
  };
};

template <>
struct tx::json::RecordTraits<tx::portable_metadata::LabelConflict> {
  using R = tx::portable_metadata::LabelConflict;
  static constexpr std::string_view name = "LabelConflict";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("relPath", &R::rel_path),
      optional("currentLabelId", &R::current_label_id),
      required("candidates", &R::candidates),
  };
};
