// The registry's locks and the one order they are taken in: control table,
// admission state, queue, prompt registry, then a prompt slot's own locks
// (its offered choices, its prompt kind, its locked path, its answer). A
// thread that holds several takes them in that order and never the other
// way, so two threads can never wait on each other.
//
// Debug builds check the order: taking a lock while one of the same or a
// later rank is held aborts with both ranks named. Release builds compile the
// check away.
//
// A std::mutex is released when its holder unwinds, so a lock is never left
// "damaged" by a failed holder; each registry step instead leaves its tables
// as they were when it throws.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

namespace tx::operations {

enum class LockRank : std::uint8_t {
  // A folder comparison session's action gate comes first of all: an
  // execution holds it for its whole run, through the registration, events,
  // prompts and engine admissions it sets off.
  SyncActionGate = 0,
  ControlTable = 1,
  Admissions = 2,
  Queue = 3,
  PromptRegistry = 4,
  SlotChoices = 5,
  SlotKind = 6,
  SlotLockedPath = 7,
  SlotChoice = 8,
  // Reporting tables: taken alone, never with a registry lock inside them.
  ProgressThrottle = 9,
  ProgressRebase = 10,
  // A folder comparison session's other locks: the session map is taken
  // alone; a command holds the action gate, then the summary. The status
  // lock is taken alone (and held while its progress event leaves).
  SyncRegistry = 11,
  SyncStatus = 13,
  SyncSummary = 14,
};

namespace lock_order {
#ifndef NDEBUG
// Aborts when this thread already holds a lock of the same or a later rank.
void acquiring(LockRank rank);
void released(LockRank rank);
#else
inline void acquiring(LockRank) {}
inline void released(LockRank) {}
#endif
}  // namespace lock_order

template <LockRank Rank>
class RankedMutex {
 public:
  void lock() {
    lock_order::acquiring(Rank);
    mutex_.lock();
  }
  void unlock() {
    mutex_.unlock();
    lock_order::released(Rank);
  }

 private:
  std::mutex mutex_;
};

// A value that is only reached with its lock held:
//   auto controls = controls_.lock();   // held until `controls` goes
//   controls->records.erase(id);
template <class T, LockRank Rank>
class Guarded {
 public:
  class Locked {
   public:
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }
    // For a condition variable's wait, which gives the lock up while it sleeps.
    std::unique_lock<RankedMutex<Rank>>& lock() { return lock_; }

   private:
    friend class Guarded;
    Locked(RankedMutex<Rank>& mutex, T& value) : lock_(mutex), value_(&value) {}
    std::unique_lock<RankedMutex<Rank>> lock_;
    T* value_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() const { return Locked(mutex_, value_); }

 private:
  mutable RankedMutex<Rank> mutex_;
  mutable T value_;
};

}  // namespace tx::operations
