/*
 * Collects the entries of a plan, first in memory and, once the memory limit is reached, in a
 * session's manifest. push_entry chooses the place, spill moves the held entries over once, and
 * append_to_file keeps the counts that the size limit and finish rely on. finish moves the storage
 * out, so it is the last call on a writer.
 */
#include "copyplan/copy_plan_file_writer.h"

#include <fmt/format.h>

#include "platform/os_error.h"

namespace tx::copyplan {

CopyPlanWriter::CopyPlanWriter(PlansRoot root, PlanSessionCounter& sessions, CopyPlanLimits limits)
    : root_(std::move(root)), sessions_(sessions), limits_(limits) {}

Result<void> CopyPlanWriter::push_entry(CopyPlanEntry entry) {
  if (entry.kind == CopyPlanEntryKind::Special) add_saturating(special_count_, 1);
  if (entry.kind == CopyPlanEntryKind::FolderStart) add_saturating(folder_count_, 1);
  // Both tests matter: spill empties entries_, so the size alone would send later entries back to
  // memory and break the plan's order.
  if (!spill_ && entries_.size() < limits_.memory_entries) {
    entries_.push(entry);
    return {};
  }
  // The held entries are written first, so the new one lands behind them.
  if (!spill_) TX_TRY(spill());
  const EncodedPlanEntry encoded = TX_TRY(encode_plan_entry(entry));
  // bytes_written starts at 8 for the magic, and a file of exactly file_bytes is still allowed.
  if (spill_->bytes_written + encoded.size > limits_.file_bytes) {
    // The shift turns bytes into whole GiB: 2^32 >> 30 = 4.
    return fail_text(ErrorKind::TooLarge,
                     fmt::format("Copy plan exceeded its {} GiB safety limit; no files were changed",
                                 limits_.file_bytes >> 30));
  }
  return append_to_file(encoded);
}

Result<void> CopyPlanWriter::spill() {
  auto created = TX_TRY(create_plan_session(root_, sessions_));
  Spill spill{std::move(created.session), PlanFileOutput(std::move(created.manifest))};
  TX_TRY(write_plan_magic(spill.out));
  // Put in place before the loop, because append_to_file writes through spill_.
  spill_.emplace(std::move(spill));
  CopyPlanEntry held;
  for (std::size_t index = 0; index < entries_.size(); ++index) {
    entries_.read(index, held);
    auto encoded = encode_plan_entry(held);
    // A path too long to encode and a full file give the same text here. Resetting spill_ drops
    // the session along with the partly written manifest.
    if (!encoded || spill_->bytes_written + encoded->size > limits_.file_bytes) {
      spill_.reset();
      return fail_text(ErrorKind::TooLarge,
                       "Copy plan exceeded its safety limit; no files were changed");
    }
    if (auto written = append_to_file(*encoded); !written) {
      spill_.reset();
      return written;
    }
  }
  // Releases the held entries only after the last one has been handed to the file.
  entries_ = {};
  return {};
}

Result<void> CopyPlanWriter::append_to_file(const EncodedPlanEntry& encoded) {
  TX_TRY(write_plan_entry(spill_->out, encoded));
  ++spill_->entries_written;
  spill_->bytes_written += encoded.size;
  return {};
}

Result<LocalCopyPlan> CopyPlanWriter::finish() && {
  LocalCopyPlan plan;
  if (spill_) {
    // Buffered entries must reach the manifest and the file must close before the session passes
    // to the plan, whose reader reopens it.
    if (auto finished = spill_->out.finish(); !finished) {
      spill_.reset();
      return std::unexpected(
          platform::os_failure("Failed to finalize copy plan", std::move(finished).error()));
    }
    plan.storage = OnDiskPlan{std::move(spill_->session), spill_->entries_written};
    spill_.reset();
  } else {
    plan.storage = std::move(entries_);
  }
  plan.total_bytes = total_bytes_;
  plan.item_count = item_count_;
  plan.folder_count = folder_count_;
  plan.special_count = special_count_;
  return plan;
}

}  // namespace tx::copyplan
