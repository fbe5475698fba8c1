// Walks a copy plan's entries in order for the copy run: copies of the
// in-memory list, or the manifest reopened and read one entry at a time, so
// a plan of any length runs in bounded memory. This is the one reader of the
// plan file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "copyplan/copy_plan_file_format.h"
#include "copyplan/copy_plan_file_plan.h"
#include "fileops/copy_plan_source.h"

namespace tx::copyplan {

class CopyPlanReader final : public fileops::CopyPlanSource {
 public:
  // The plan must outlive the reader. For a plan on disk: "Failed to reopen
  // copy plan: {}", "Failed to read copy plan header: {}", "Copy plan is
  // invalid or corrupted".
  static Result<CopyPlanReader> open(const LocalCopyPlan& plan);

  // The reader for a run into the folder `destination`. The whole plan is
  // read once first, so that a plan that cannot be read or that names a
  // destination outside that folder (check_planned_destination) is refused
  // before the run writes anything; each entry is checked again as the run
  // reads it. Costs a second reading of a plan on disk.
  static Result<CopyPlanReader> open_into(const LocalCopyPlan& plan, std::string destination);

  // The next entry, none at the end of the plan, or the entry's read error
  // (see read_plan_entry); a manifest with fewer entries than the plan
  // counts fails with "Failed to read copy plan entry: unexpected end of file".
  Result<std::optional<CopyPlanEntry>> next();

  // The same for the copy run, without copying the entry.
  Result<const CopyPlanEntry*> advance() override;

 private:
  CopyPlanReader(const HeldPlanEntries* entries, std::optional<PlanFileInput> file,
                 std::uint64_t remaining)
      : entries_(entries), file_(std::move(file)), remaining_(remaining) {}

  // Back to the first of the plan's `entry_count` entries.
  Result<void> restart(std::uint64_t entry_count);

  const HeldPlanEntries* entries_;
  std::optional<PlanFileInput> file_;
  std::uint64_t remaining_;
  std::size_t next_index_ = 0;
  CopyPlanEntry current_;  // the entry last read
  std::optional<std::string> destination_;  // the folder every entry must lie below
};

}  // namespace tx::copyplan
