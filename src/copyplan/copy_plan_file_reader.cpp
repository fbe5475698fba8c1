/*
 * Hands out a plan's entries one by one, whether they are held in memory or in a manifest. open
 * picks the source, advance does the reading for both, and next copies what advance returns. The
 * pointer from advance refers to current_, so the following call overwrites its entry.
 */
#include "copyplan/copy_plan_file_reader.h"

#include "copyplan/planned_destination.h"
#include "platform/os_error.h"

namespace tx::copyplan {

Result<CopyPlanReader> CopyPlanReader::open(const LocalCopyPlan& plan) {
  const auto* disk = std::get_if<OnDiskPlan>(&plan.storage);
  if (disk == nullptr) {
    const auto& entries = std::get<HeldPlanEntries>(plan.storage);
    return CopyPlanReader(&entries, std::nullopt, entries.size());
  }
  PlanFileInput input(TX_TRY(reopen_plan_manifest(disk->session)));
  TX_TRY(read_plan_magic(input));
  return CopyPlanReader(nullptr, std::move(input), disk->entry_count);
}

Result<CopyPlanReader> CopyPlanReader::open_into(const LocalCopyPlan& plan, std::string destination) {
  CopyPlanReader reader = TX_TRY(open(plan));
  // Set before the loop, so that advance checks each destination during this first pass.
  reader.destination_ = std::move(destination);
  for (;;) {
    if (TX_TRY(reader.advance()) == nullptr) break;
  }
  TX_TRY(reader.restart(plan.entry_count()));
  return reader;
}

Result<void> CopyPlanReader::restart(std::uint64_t entry_count) {
  // The first pass has counted remaining_ down to 0; without this the run would see an empty plan.
  remaining_ = entry_count;
  next_index_ = 0;
  if (!file_) return {};
  if (auto back = file_->rewind(); !back)
    return std::unexpected(platform::os_failure("Failed to reopen copy plan", std::move(back).error()));
  // The rewind goes to byte 0, so the magic must be read again to reach the first entry.
  return read_plan_magic(*file_);
}

Result<std::optional<CopyPlanEntry>> CopyPlanReader::next() {
  const CopyPlanEntry* entry = TX_TRY(advance());
  if (entry == nullptr) return std::nullopt;
  return *entry;
}

Result<const CopyPlanEntry*> CopyPlanReader::advance() {
  // The plan's count ends the walk, not the end of the file.
  if (remaining_ == 0) return nullptr;
  if (entries_ != nullptr) {
    entries_->read(next_index_++, current_);
  } else {
    current_ = TX_TRY(read_plan_entry(*file_));
  }
  const CopyPlanEntry* entry = &current_;
  --remaining_;
  if (destination_) TX_TRY(check_planned_destination(*destination_, *entry));
  return entry;
}

}  // namespace tx::copyplan
