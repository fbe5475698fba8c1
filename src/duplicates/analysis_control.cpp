/*
 * Holds the calling thread while an operation is paused and turns a cancel into an error.
 */
#include "duplicates/analysis_control.h"

#include <chrono>
#include <thread>

namespace tx::duplicates {

Result<void> poll_analysis_control(const operations::OperationControl* control) {
  if (control == nullptr) return {};
  while (control->paused().load(std::memory_order_acquire)) {
    // Checked inside the loop too, so a paused scan can still be cancelled.
    if (control->cancelled().load(std::memory_order_acquire)) return fail(analysis_cancelled());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (control->cancelled().load(std::memory_order_acquire)) return fail(analysis_cancelled());
  return {};
}

}  // namespace tx::duplicates
