// The pause and cancel check every step of a duplicate scan makes between
// files and between the blocks of one file. A paused scan simply stops
// where it is: nothing is sent to the interface while it waits.
#pragma once

#include "base/error.h"
#include "operations/control_table.h"

namespace tx::duplicates {

inline constexpr std::string_view kAnalysisCancelledText = "Analysis cancelled";

// The error that stops a whole scan; callers tell it apart by its kind.
inline Error analysis_cancelled() {
  return Error::with_text(ErrorKind::Cancelled, std::string(kAnalysisCancelledText));
}
inline bool is_analysis_cancelled(const Error& error) { return error.kind() == ErrorKind::Cancelled; }

// Whether the operation is paused now (a scan's workers then claim no more
// files).
inline bool is_analysis_paused(const operations::OperationControl* control) {
  return control != nullptr && control->paused().load(std::memory_order_acquire);
}

// Nothing without a control. While the operation is paused, looks again
// every 100 ms; a cancel (paused or not) fails with "Analysis cancelled".
Result<void> poll_analysis_control(const operations::OperationControl* control);

}  // namespace tx::duplicates
