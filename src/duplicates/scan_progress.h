// Where a scan's progress reports go. The command sends them as the
// operation's "op-progress" (stage key, force flag) and "op-phase"
// "finalizing"; tests collect them.
#pragma once

#include <functional>

#include "duplicates/exact_match_progress.h"

namespace tx::duplicates {

struct ScanProgressContext {
  // Called on the scan's thread for every report; empty reports nothing.
  std::function<void(const DuplicateScanProgress&)> sink;
};

inline void report_duplicate_scan_progress(const ScanProgressContext& context,
                                           DuplicateScanProgress progress) {
  if (context.sink) context.sink(progress);
}

// The report that ends the scanning phases.
inline void report_scan_finished(const ScanProgressContext& context) {
  report_duplicate_scan_progress(context, DuplicateScanProgress{.phase = DuplicateScanPhase::Finished});
}

}  // namespace tx::duplicates
