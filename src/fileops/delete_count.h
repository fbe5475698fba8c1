// The walk every delete starts with: how many items and bytes each selected
// source holds, so progress has totals and the Recycle Bin check has the
// bytes per volume. Nothing is changed.
//
// Links are never followed and a mount point counts as a link: neither is
// entered, so a delete can never reach outside the selected trees. Trees
// may be nested tens of thousands of folders deep: the walk keeps the names
// still to visit in memory, not a stack frame or a descriptor per level,
// holds one folder open at a time and comes back up through "..", checking
// that it arrived where it left.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fileops/permanent_delete_list.h"
#include "operations/control_table.h"
#include "operations/operation_types.h"

namespace tx::core {
class App;
}

namespace tx::fileops {

// What one source holds: itself and everything below it. Folders (mount
// points included) count as items and never add bytes; files, links and
// other items add their own size.
struct DeleteSourceCount {
  std::uint64_t bytes = 0;
  std::uint64_t items = 0;
  friend bool operator==(const DeleteSourceCount&, const DeleteSourceCount&) = default;
};

struct DeleteTally {
  std::vector<DeleteSourceCount> sources;  // in selection order
  std::uint64_t bytes_total = 0;
  std::uint64_t items_total = 0;  // at least 1, so progress never divides by 0
  friend bool operator==(const DeleteTally&, const DeleteTally&) = default;
};

// Called after each item is counted: its path and what the selection holds
// so far (earlier sources and the current one, saturating).
using DeleteCountReport = std::function<void(std::string_view path, DeleteSourceCount counted)>;

// The walk itself. Fails with the first error met ("Could not prepare delete
// for {}: {}", "Could not inspect {} before delete: {}", "Could not
// enumerate {} before delete: {}", or a count overflow), or with the
// preparation's cancelled error when the control's cancel flag is seen set.
//
// `lists`, when given, also receives each source's deletion list as this
// walk saw it, so a delete for good that follows at once need not walk the
// same trees again: the walk already read every item's metadata.
Result<DeleteTally> count_delete_selection(std::span<const std::string> sources,
                                           const operations::OperationControl& control,
                                           const DeleteCountReport& report = {},
                                           std::vector<PermanentDeleteList>* lists = nullptr);

// The walk with its progress: "op-progress" for the delete at most every
// 100 ms while it walks (and at once for the first item), then one closing
// report "Preparing..." with the totals.
Result<DeleteTally> enumerate_delete_tree(core::App& app, std::span<const std::string> sources,
                                          std::string_view op_id,
                                          const operations::OperationControl& control,
                                          const operations::Clock& clock,
                                          std::vector<PermanentDeleteList>* lists = nullptr);

}  // namespace tx::fileops
