#include "fileops/item_engine_run.h"

#include <algorithm>

namespace tx::fileops {
namespace {

// The sink multiplies its span (at most the item's bytes) by the units done:
// units of one byte up to 4 GiB, coarser above, so the product stays within
// 64 bits and no report is clipped.
std::uint64_t units_for(std::uint64_t bytes) {
  if (bytes <= (1ULL << 32)) return bytes;
  return UINT64_MAX / bytes;
}

}  // namespace

EngineRun::EngineRun(ShellProgressSink& sink, ItemOperation operation, std::uint64_t work_bytes)
    : sink_(sink), operation_(operation), work_bytes_(work_bytes), work_units_(units_for(work_bytes)) {}

bool EngineRun::pre(const ShellItem& item) {
  SinkAnswer answer = SinkAnswer::Continue;
  switch (operation_) {
    case ItemOperation::Move: answer = sink_.pre_move_item(&item); break;
    case ItemOperation::Delete: answer = sink_.pre_delete_item(&item); break;
    case ItemOperation::Copy:
    case ItemOperation::Duplicate: answer = sink_.pre_copy_item(&item); break;
  }
  if (answer == SinkAnswer::Abort) aborted_ = true;
  return !aborted_;
}

void EngineRun::post(const ShellItem& item, const ItemResult& result) {
  if (result.failed() && first_failure_ == 0) first_failure_ = result.code;
  switch (operation_) {
    case ItemOperation::Move: sink_.post_move_item(&item, result); break;
    case ItemOperation::Delete: sink_.post_delete_item(&item, result); break;
    case ItemOperation::Copy:
    case ItemOperation::Duplicate: sink_.post_copy_item(&item, result); break;
  }
}

void EngineRun::settle(const ShellItem& item, const Result<void>& done, std::uint64_t before,
                       std::uint64_t bytes) {
  if (done) {
    post(item, ItemResult::done());
  } else {
    post_failure(item, done.error());
  }
  progress_to(before + bytes, true);
}

bool EngineRun::progress_to(std::uint64_t done, bool force) {
  if (aborted_) return false;
  done_ = std::max(done_, done);
  if (!force && reported_once_ && done_ - reported_ < kProgressStepBytes) return true;
  reported_ = done_;
  reported_once_ = true;
  // A tree that grew since it was measured never reports more than all.
  const std::uint64_t clipped = std::min(done_, work_bytes_);
  const std::uint64_t units =
      work_bytes_ == 0
          ? 0
          : static_cast<std::uint64_t>(static_cast<unsigned __int128>(clipped) * work_units_ /
                                       work_bytes_);
  if (sink_.update_progress(work_units_, units) == SinkAnswer::Abort) aborted_ = true;
  return !aborted_;
}

std::function<bool(std::uint64_t)> EngineRun::file_gate() {
  return [this, base = done_](std::uint64_t copied) { return !progress_to(base + copied, false); };
}

}  // namespace tx::fileops
