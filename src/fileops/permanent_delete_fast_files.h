// The plain case of a permanent delete, a regular file that no other
// descriptor has open, done on more than one core while the delete's own
// thread keeps the list's order for everything else.
//
// The list is cut, from its end, into short runs of items. A run is taken
// by whichever thread gets to it first: the delete's thread when it reaches
// a run nobody took, or a helper working at most a few runs ahead of it. For
// each regular file of its run the taker tries the one lease and, once it is
// granted, removes the file; every other item, and every file the lease or
// the removal does not settle, is handed back untouched to the delete's
// thread, which treats it as it always does, in the list's order: so
// folders still go after their contents, and checks, failures and questions
// come in the same order. A hand-back holds the helpers until the delete's
// thread has passed it, so little is removed ahead of a question.
//
// The helpers stop at a cancel, wait while the delete is paused, work only
// while the delete is admitted, and are joined when this object goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fileops/permanent_delete_list.h"
#include "operations/control_table.h"

namespace tx::operations {
class OperationRegistry;
}

namespace tx::fileops {

enum class FastFileVerdict : std::uint8_t { Pending, Removed, HandedBack };

class FastFileRemoval {
 public:
  // `list` must not change while this object works on it.
  FastFileRemoval(const PermanentDeleteList& list, operations::OperationRegistry& registry,
                  std::string op_id, operations::OperationControl control, unsigned helpers);
  ~FastFileRemoval();
  FastFileRemoval(const FastFileRemoval&) = delete;
  FastFileRemoval& operator=(const FastFileRemoval&) = delete;

  // How many helpers a list of `items` items is worth on this process's
  // cores; 0 when the delete's thread is better alone.
  static unsigned helpers_for(std::size_t items);

  // The verdict for item `index`, asked by the delete's thread from the end
  // of the list down: its run is done here when no helper has taken it, or
  // waited for when one has. Passing a handed-back item releases the
  // helpers it held.
  FastFileVerdict settle(std::size_t index);

  // Stops and joins the helpers; the verdicts given stay readable.
  void stop();

  // What was decided for an item without waiting (Pending when nothing was).
  FastFileVerdict verdict(std::size_t index) const;

 private:
  void help();
  // The next run nobody took, when it is within reach and nothing holds.
  std::optional<std::size_t> take_run();
  void work_run(std::size_t run, DeletionCursor& cursor);
  bool may_continue(std::size_t index) const;
  void hand_back(std::size_t index);
  std::size_t run_of(std::size_t index) const { return (list_.size() - 1 - index) / kRunItems; }

  static constexpr std::size_t kRunItems = 32;
  static constexpr std::size_t kRunsAhead = 4;
  static constexpr std::size_t kNoHold = static_cast<std::size_t>(-1);

  const PermanentDeleteList& list_;
  operations::OperationRegistry& registry_;
  std::string op_id_;
  operations::OperationControl control_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> verdicts_;
  std::unique_ptr<std::atomic<bool>[]> taken_;
  std::size_t runs_ = 0;
  std::atomic<std::size_t> next_run_{0};
  std::atomic<std::size_t> current_run_{0};
  // The handed-back item furthest up the list that the delete's thread has
  // not passed yet: helpers take nothing new while it is set.
  std::atomic<std::size_t> hold_{kNoHold};
  std::atomic<bool> stopping_{false};
  DeletionCursor own_cursor_;
  std::vector<std::thread> helpers_;
};

}  // namespace tx::fileops
