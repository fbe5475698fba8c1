// The reporting tables of the registry: the progress throttle, which keeps
// "op-progress" to one event per operation every 80 ms and keeps an
// operation's events consistent with its life (nothing after completion, no
// repeated phase), and the rebase table through which a composite operation
// reports its steps as one whole. Each has one short lock, never held while
// an event is sent, and neither is held together with the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "operations/control_table.h"
#include "operations/guarded.h"
#include "operations/operation_types.h"

namespace tx::operations {

inline constexpr Clock::duration kProgressInterval = std::chrono::milliseconds(80);
inline constexpr std::size_t kClosedIdLimit = 256;

class ProgressThrottle {
 public:
  explicit ProgressThrottle(const Clock& clock) : clock_(clock) {}

  // The decision for one report; a passed report is recorded (time, phase).
  bool should_emit_progress(std::string_view op_id, OperationPhase phase, bool force);
  // True when "op-phase" is to be sent: the operation is open and the phase
  // differs from the last one reported.
  bool enter_phase(std::string_view op_id, OperationPhase phase);
  // A start: the id's entry begins afresh, reopened when it was closed.
  void reopen(std::string_view op_id);
  // A completion: true for the first one, which closes the entry.
  bool close(std::string_view op_id);

  std::size_t entry_count() const;

 private:
  struct Entry {
    std::optional<Clock::time_point> last_emit_at;
    bool closed = false;
    OperationPhase last_phase = OperationPhase::Preparing;
  };
  struct Table {
    TextMap<Entry> entries;
    std::deque<std::string> closed_ids;  // oldest first, at most 256

    Entry& entry(std::string_view op_id, OperationPhase fresh_phase = OperationPhase::Preparing);
  };

  const Clock& clock_;
  Guarded<Table, LockRank::ProgressThrottle> table_;
};

struct ProgressRebase {
  std::string label;
  std::uint64_t files_base = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_base = 0;
  std::uint64_t bytes_total = 0;
};

struct ProgressCounts {
  std::uint64_t files_completed = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_copied = 0;
  std::uint64_t bytes_total = 0;
  friend bool operator==(const ProgressCounts&, const ProgressCounts&) = default;
};

class ProgressRebaseTable {
 public:
  void set(std::string_view op_id, ProgressRebase rebase);
  void clear(std::string_view op_id);
  // The label (when a rebase is set) and the counts as the interface sees them.
  std::optional<std::string> apply(std::string_view op_id, ProgressCounts& counts) const;

 private:
  Guarded<TextMap<ProgressRebase>, LockRank::ProgressRebase> table_;
};

}  // namespace tx::operations
