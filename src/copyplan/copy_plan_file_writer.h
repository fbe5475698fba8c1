// Builds a copy plan entry by entry for the planning scan. The first 16,384
// entries stay in memory, so small plans cost no file work; the 16,385th
// opens a plan session, writes everything so far to its manifest and every
// later entry goes there, so a selection of any size is planned in bounded
// memory. The file may not grow past 4 GiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "copyplan/copy_plan_file_format.h"
#include "copyplan/copy_plan_file_plan.h"
#include "copyplan/plan_session.h"
#include "copyplan/plans_root.h"

namespace tx::copyplan {

struct CopyPlanLimits {
  std::size_t memory_entries = 16384;
  std::uint64_t file_bytes = std::uint64_t{1} << 32;  // header included
};

// Used by one thread at a time. Dropped without finish() (a failed or
// cancelled scan), it deletes the session it spilled to.
class CopyPlanWriter {
 public:
  CopyPlanWriter(PlansRoot root, PlanSessionCounter& sessions, CopyPlanLimits limits = {});

  // Counts the entry (folders and special items) and keeps it. Texts: those
  // of create_plan_session, of encode_plan_entry and write_plan_entry, "Copy
  // plan exceeded its safety limit; no files were changed" while spilling,
  // "Copy plan exceeded its 4 GiB safety limit; no files were changed".
  Result<void> push_entry(CopyPlanEntry entry);

  // The scan's own counters of the plan.
  void add_item() { add_saturating(item_count_, 1); }
  void add_bytes(std::uint64_t bytes) { add_saturating(total_bytes_, bytes); }

  bool spilled() const { return spill_.has_value(); }

  // The plan; "Failed to finalize copy plan: {}" when the manifest cannot be
  // completed, and then the session is gone.
  Result<LocalCopyPlan> finish() &&;

 private:
  struct Spill {
    PlanSession session;  // declared first: the file closes before the folder goes
    PlanFileOutput out;
    std::uint64_t entries_written = 0;
    std::uint64_t bytes_written = kPlanMagic.size();
  };

  Result<void> spill();
  Result<void> append_to_file(const EncodedPlanEntry& encoded);

  PlansRoot root_;
  PlanSessionCounter& sessions_;
  CopyPlanLimits limits_;
  HeldPlanEntries entries_;
  std::optional<Spill> spill_;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t item_count_ = 0;
  std::uint64_t folder_count_ = 0;
  std::uint64_t special_count_ = 0;
};

}  // namespace tx::copyplan
