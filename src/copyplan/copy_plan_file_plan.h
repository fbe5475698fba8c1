// A finished copy plan: its entries in order, in memory or in the manifest
// of a plan session, and the totals the preflight shows and the run reports.
// Dropping an on-disk plan deletes its session.
#pragma once

#include <cstdint>
#include <variant>

#include "copyplan/copy_plan_file_entry.h"
#include "copyplan/copy_plan_held_entries.h"
#include "copyplan/plan_session.h"

namespace tx::copyplan {

struct OnDiskPlan {
  PlanSession session;
  std::uint64_t entry_count = 0;  // entries in the manifest, which does not store it
};

// Counters stop at the largest value instead of wrapping.
inline void add_saturating(std::uint64_t& counter, std::uint64_t amount) {
  counter = fileops::saturating_add(counter, amount);
}

struct LocalCopyPlan {
  std::variant<HeldPlanEntries, OnDiskPlan> storage;
  std::uint64_t total_bytes = 0;
  std::uint64_t item_count = 0;
  std::uint64_t folder_count = 0;   // FolderStart entries
  std::uint64_t special_count = 0;  // Special entries of every kind

  bool on_disk() const { return std::holds_alternative<OnDiskPlan>(storage); }
  std::uint64_t entry_count() const;
};

inline std::uint64_t LocalCopyPlan::entry_count() const {
  if (const auto* disk = std::get_if<OnDiskPlan>(&storage)) return disk->entry_count;
  return std::get<HeldPlanEntries>(storage).size();
}

}  // namespace tx::copyplan
