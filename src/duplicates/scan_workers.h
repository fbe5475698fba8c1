// The pool jobs a scan hands its digests and fingerprints to. The scan's
// own thread takes their answers in the serial order and sends every event,
// so groups, counters and reports are those of a scan without workers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>

#include "core/ordered_work_ahead.h"

namespace tx::duplicates {

struct ScanWorkers {
  core::PostJob post;  // empty: the scan's thread does every piece itself
  unsigned count = 0;

  // Pieces claimed ahead of the scan and not yet taken: a few per worker
  // keep every worker busy while answers of uneven cost come in.
  std::size_t window() const { return std::max<std::size_t>(4 * std::size_t{count}, 1); }
};

// One worker per hardware thread, at most 16, and no more than a quarter of
// the pool: a paused scan keeps the workers it had in a file asleep on their
// threads, and other commands must still find threads.
inline unsigned scan_worker_count(unsigned pool_threads) {
  return std::clamp(std::min(std::thread::hardware_concurrency(), pool_threads / 4), 1u, 16u);
}

}  // namespace tx::duplicates
