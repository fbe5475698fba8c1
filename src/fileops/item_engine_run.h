// One run of the item operation engine as its walks see it: the sink calls
// for the run's operation, the first failure and whether the sink stopped
// the run, and the byte meter that turns bytes done into the sink's work
// units (reported at least every MiB and whenever a file ends).
#pragma once

#include <cstdint>
#include <functional>

#include "fileops/item_operation_engine.h"
#include "fileops/shell_progress_sink.h"

namespace tx::fileops {

inline constexpr std::uint64_t kProgressStepBytes = 1ULL << 20;

class EngineRun {
 public:
  EngineRun(ShellProgressSink& sink, ItemOperation operation, std::uint64_t work_bytes);

  // The Pre call of the operation: false (and the run aborted) on Abort.
  bool pre(const ShellItem& item);
  void post(const ShellItem& item, const ItemResult& result);
  void post_failure(const ShellItem& item, const Error& error) { post(item, item_result_of(error)); }
  // The Post call for an item done by `done`, then the progress up to
  // `before` plus its bytes.
  void settle(const ShellItem& item, const Result<void>& done, std::uint64_t before,
              std::uint64_t bytes);

  // `done` bytes of the item are finished: reported when a MiB passed since
  // the last report, or always when `force`. False (and the run aborted)
  // when the sink stops the run.
  bool progress_to(std::uint64_t done, bool force);
  // The same for `more` bytes after those already done.
  bool advance(std::uint64_t more) { return progress_to(done_ + more, true); }
  std::uint64_t done() const { return done_; }

  // A file's gate for the writers: reports the bytes copied so far on top
  // of what was done before the file; true stops the file.
  std::function<bool(std::uint64_t)> file_gate();

  bool aborted() const { return aborted_; }
  std::uint32_t first_failure() const { return first_failure_; }

 private:
  ShellProgressSink& sink_;
  ItemOperation operation_;
  std::uint64_t work_bytes_;
  std::uint64_t work_units_;
  std::uint64_t done_ = 0;
  std::uint64_t reported_ = 0;
  bool reported_once_ = false;
  bool aborted_ = false;
  std::uint32_t first_failure_ = 0;
};

}  // namespace tx::fileops
