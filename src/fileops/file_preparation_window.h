// The small files of a copy run, prepared ahead on a few threads of the
// blocking pool while the run's own thread names them in plan order.
//
// A file of one folder costs far more in system calls than in bytes, and
// those calls wait on the file systems rather than on each other, so a
// handful of them run at once: open, in-use probe, unnamed file in the
// destination folder, data, mode, times and attributes. Everything that
// the user sees stays on the run's thread, in plan order and exactly as for
// a file copied there: the checks just before the name, the name itself,
// every question, progress, totals and cancellation. A file is prepared
// only where it can be named as it is: a fresh name in a folder the run has
// made or found. Whatever went wrong or differs when its turn comes (a name
// taken meanwhile, a source changed, held, or gone, a failed preparation)
// drops the prepared file without a trace and sends the item down the
// ordinary path, which meets the same cause and asks about it.
//
// Bounded: at most kPreparedFilesAhead files not yet taken, none larger
// than kMostPreparedFileBytes (larger files are copied by the run's thread
// in chunks behind the pause and cancel gate), none beyond a folder the run
// has not made yet. A pause holds the preparing threads before they open
// the next file; one already being copied is finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "fileops/copy_plan.h"
#include "fileops/copy_plan_source.h"
#include "fileops/copy_run_state.h"
#include "fileops/file_data_copy.h"

namespace tx::fileops {

inline constexpr std::uint64_t kMostPreparedFileBytes = 1ULL << 20;
inline constexpr std::size_t kPreparingThreads = 4;
// Where the destination is on XFS (file_preparation_window.cpp tells why).
inline constexpr std::size_t kPreparingThreadsOnXfs = 2;
inline constexpr std::size_t kPreparedFilesAhead = 4 * kPreparingThreads;
// How far past the run's entry the window reads the plan for files to hand
// out, so a folder of large files does not pull a whole plan into memory.
inline constexpr std::size_t kMostEntriesLookedAhead = 1024;

// Used by the run's thread only; the preparing threads share a state of
// their own with it, which outlives the window for a thread that starts
// after the run ended.
class FilePreparationWindow {
 public:
  FilePreparationWindow(CopyRunState& state, PlanLookahead& plan);
  // Waits for the files being prepared and drops every file not taken.
  ~FilePreparationWindow();
  FilePreparationWindow(const FilePreparationWindow&) = delete;
  FilePreparationWindow& operator=(const FilePreparationWindow&) = delete;

  // Entries before `next` are settled (done, skipped or jumped over): hands
  // out the files after them, up to the first folder not made yet.
  void look_ahead(std::size_t next);

  // The prepared file of the entry at `at`, once its thread is done with it
  // (a paused thread is waited for at the run's pause point). None when
  // the entry was not handed out, could not be prepared, or no thread had
  // started on it yet (it is taken back): the run copies it itself.
  std::optional<PreparedFile> take(std::size_t at);

  // A file the run is done with (named or dropped): its descriptors are
  // closed by a preparing thread, or when the window ends, as closing the
  // last descriptor of a file costs about as much as naming it.
  void close_later(PreparedFile file);

  struct Slot;
  struct Shared;

 private:
  void hand_out(std::vector<std::shared_ptr<Slot>> slots);
  void wake_idle_preparers();

  CopyRunState& state_;
  PlanLookahead& plan_;
  std::shared_ptr<Shared> shared_;
  std::deque<std::shared_ptr<Slot>> slots_;  // handed out, not taken, in plan order
  std::size_t scan_ = 0;                     // the first entry not looked at
  std::size_t preparing_threads_ = 0;        // settled at the first hand-out
};

}  // namespace tx::fileops
