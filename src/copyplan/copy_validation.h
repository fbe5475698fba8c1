// The checks every local copy start makes before anything is planned or
// changed, and the uniform results of a copy that was not started.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "copyplan/copy_plan_scan.h"
#include "records/file_operation_records.h"

namespace tx::copyplan {

// A provider location ("://", ASCII case ignored) or a path inside an
// archive ("::"): such paths never reach the local copy.
bool is_virtual_location_path(std::string_view path);

// Equal comparison keys (separators, "." and ".." steps resolved as text,
// letter case kept); true also when neither path has a key.
bool is_same_path(std::string_view left, std::string_view right);

// Whether the target already exists as the source's own object, reached
// through a link or a bind mount (same device and inode).
bool names_same_object(const std::string& source, const std::string& target);

// The two together: the same path, or the same object under another one.
inline bool is_same_item(const std::string& source, const std::string& target) {
  return is_same_path(source, target) || names_same_object(source, target);
}

// Nothing when the target may be used with these sources, else the refusal:
// the target inside a selected source folder (by path, or after resolving
// the links on the destination's way), or a destination whose links cannot
// be checked.
std::optional<records::FileOperationOutcome> inspect_copy_sources_and_destination(
    std::span<const std::string> sources, const std::string& target);

// The same checks for a selection with many targets: each source is looked
// at and resolved once, and each target meets the source folders through a
// map of their keys instead of one by one, so n sources and their n targets
// cost time linear in n, not n squared. A target's answer is the one
// `inspect_copy_sources_and_destination` gives: the first source, in the
// selection's order, that refuses it.
class SelectionInspection {
 public:
  explicit SelectionInspection(std::span<const std::string> sources);
  ~SelectionInspection();
  SelectionInspection(const SelectionInspection&) = delete;
  SelectionInspection& operator=(const SelectionInspection&) = delete;

  std::optional<records::FileOperationOutcome> check(const std::string& target);

  struct Facts;

 private:
  std::unique_ptr<Facts> facts_;
};

// The destination folder as found, read without following a final link:
// absent, or present with its size (0 for a folder), times and attributes.
struct DestinationState {
  bool present = false;
  std::uint64_t size = 0;
  std::uint64_t last_write_time = 0;
  std::uint64_t creation_time = 0;
  std::uint32_t attributes = 0;
  friend bool operator==(const DestinationState&, const DestinationState&) = default;
};

// "Copy was not started: the destination could not be inspected: {}" for
// any failure but a path that does not exist.
Result<DestinationState> inspect_copy_destination(const std::string& destination);

// The nearest existing folder of the target (the target itself when it is
// one), links followed; none when no folder on its way exists.
std::optional<FolderIdentity> nearest_existing_folder(const std::string& target);

records::FileOperationOutcome report_inside_source(const std::string& target,
                                                   const std::string& source);
records::FileOperationOutcome report_same_item_conflict(const std::string& item);
records::FileOperationOutcome report_non_filesystem_location(const std::string& item);
records::FileOperationOutcome report_invalid_source(const std::string& source);
records::FileOperationOutcome report_skip_existing_unavailable(std::uint64_t special_items);
records::FileOperationOutcome report_not_enough_space();
records::FileOperationOutcome make_cancelled_result();

// The first source's last component, or "Selected items".
std::string label_for_sources(std::span<const std::string> sources);

}  // namespace tx::copyplan
