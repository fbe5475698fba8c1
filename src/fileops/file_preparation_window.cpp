#include "fileops/file_preparation_window.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "core/app.h"
#include "core/runtime.h"
#include "fileops/source_snapshot.h"
#include "operations/operation_events.h"
#include "operations/operation_registry.h"

namespace tx::fileops {

enum class SlotStage : std::uint8_t { Waiting, Preparing, Done, TakenBack };

struct FilePreparationWindow::Slot {
  std::size_t at = 0;
  std::string source;
  std::string destination;
  SourceSnapshot snapshot;
  // Changed under Shared::mutex; Done is also read without it, after
  // which `file` is the run's.
  std::atomic<SlotStage> stage{SlotStage::Waiting};
  std::optional<PreparedFile> file;  // set before Done
};

struct FilePreparationWindow::Shared {
  Shared(operations::OperationControl control, const operations::Clock& clock)
      : control(std::move(control)), clock(clock) {}

  const operations::OperationControl control;
  const operations::Clock& clock;  // the registry's: only read while the run lasts

  std::mutex mutex;
  // A slot is done, a thread waits at the pause, or the last thread left.
  std::condition_variable changed;
  std::deque<std::shared_ptr<Slot>> waiting;  // in plan order
  std::atomic<std::size_t> waiting_count{0};   // its size, read without the lock
  std::size_t posted = 0;   // threads asked for and not finished
  std::size_t working = 0;  // threads started on slots and not finished
  std::size_t paused = 0;   // threads held by the pause
  bool closed = false;
  std::atomic<bool> closing{false};  // `closed`, read without the lock
  // Existing names skip, replace or merge under the run's answers so far.
  std::atomic<bool> names_may_exist{false};
  std::vector<PreparedFile> to_close;
};

namespace {

using Slot = FilePreparationWindow::Slot;
using Shared = FilePreparationWindow::Shared;

// About a tenth of a millisecond of turns on this machine: a file's worth.
constexpr int kYieldTurns = 200;

bool worth_preparing(const CopyPlanEntry& entry) {
  return entry.kind == CopyPlanEntryKind::File && entry.snapshot.captured &&
         !entry.snapshot.is_directory && entry.snapshot.size <= kMostPreparedFileBytes;
}

// The pause as a preparing thread keeps it: it waits without telling the
// interface, which hears of the pause once, from the run's thread. True
// when the operation is cancelled.
bool held_while_paused(Shared& shared) {
  const operations::OperationControl& control = shared.control;
  if (!control.paused().load()) return control.cancelled().load();
  {
    const std::lock_guard lock(shared.mutex);
    ++shared.paused;
  }
  shared.changed.notify_all();
  while (control.paused().load() && !control.cancelled().load()) {
    shared.clock.sleep_for(operations::kPausePollStep);
  }
  const std::lock_guard lock(shared.mutex);
  --shared.paused;
  return control.cancelled().load();
}

// Nothing when the file cannot be prepared as it is; the run's thread then
// copies it itself and meets the cause there.
std::optional<PreparedFile> prepare(Shared& shared, const Slot& slot) {
  if (held_while_paused(shared)) return std::nullopt;
  // Where names are expected to exist, a taken one is the run's question:
  // a file made for it would only be dropped. Elsewhere the look is left to
  // the name itself (EEXIST), as a lookup of a missing name waits for the
  // folder's lock that the naming holds.
  if (shared.names_may_exist.load(std::memory_order_relaxed)) {
    struct stat existing {};
    if (::lstat(slot.destination.c_str(), &existing) == 0 || errno != ENOENT) return std::nullopt;
  }
  const SourceRecheck recheck = recheck_planned_source(slot.snapshot, slot.source);
  if (recheck.change || !recheck.regular_file) return std::nullopt;
  const CopyGate gate = [&shared](std::uint64_t) { return held_while_paused(shared); };
  auto prepared = prepare_regular_file(slot.source, slot.destination, PublishMode::KeepExisting,
                                       gate, SourceSeen::RegularFile);
  if (!prepared) return std::nullopt;
  return std::move(*prepared);
}

// A thread handed a slot to the other side or ran dry: giving up the
// processor for a moment is far cheaper than sleeping and being woken, which
// would happen about once a file.
template <class F>
bool within_a_moment(F ready) {
  for (int turn = 0; turn < kYieldTurns; ++turn) {
    if (ready()) return true;
    std::this_thread::yield();
  }
  return ready();
}

// One preparing thread: takes waiting slots in plan order until none is
// left for a moment or the window closed.
void prepare_waiting_slots(const std::shared_ptr<Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  if (!shared->closed) {
    ++shared->working;
    for (;;) {
      if (shared->waiting.empty()) {
        lock.unlock();
        within_a_moment([&] {
          return shared->waiting_count.load(std::memory_order_relaxed) > 0 ||
                 shared->closing.load(std::memory_order_relaxed);
        });
        lock.lock();
      }
      if (shared->closed || shared->waiting.empty()) break;
      const std::shared_ptr<Slot> slot = std::move(shared->waiting.front());
      shared->waiting.pop_front();
      shared->waiting_count.store(shared->waiting.size(), std::memory_order_relaxed);
      slot->stage.store(SlotStage::Preparing, std::memory_order_relaxed);
      std::vector<PreparedFile> finished = std::exchange(shared->to_close, {});
      lock.unlock();
      finished.clear();
      slot->file = prepare(*shared, *slot);
      lock.lock();
      slot->stage.store(SlotStage::Done, std::memory_order_release);
      shared->changed.notify_all();
    }
    --shared->working;
  }
  --shared->posted;
  shared->changed.notify_all();
}

}  // namespace

FilePreparationWindow::FilePreparationWindow(CopyRunState& state, PlanLookahead& plan)
    : state_(state),
      plan_(plan),
      shared_(std::make_shared<Shared>(state.control, state.registry.clock())) {}

FilePreparationWindow::~FilePreparationWindow() {
  std::unique_lock lock(shared_->mutex);
  shared_->closed = true;
  shared_->closing.store(true, std::memory_order_relaxed);
  for (const auto& slot : shared_->waiting) slot->stage.store(SlotStage::TakenBack);
  shared_->waiting.clear();
  shared_->waiting_count.store(0, std::memory_order_relaxed);
  // A thread not started yet finds the window closed and touches nothing.
  shared_->changed.wait(lock, [&] { return shared_->working == 0; });
  shared_->to_close.clear();
}

void FilePreparationWindow::look_ahead(std::size_t next) {
  scan_ = std::max(scan_, next);
  shared_->names_may_exist.store(state_.skip_existing || state_.merge || state_.replace_all,
                                 std::memory_order_relaxed);
  // Handed out in batches from half the window, so threads that ran dry
  // are asked for again once per batch rather than once per file.
  if (slots_.size() > kPreparedFilesAhead / 2) return;
  std::vector<std::shared_ptr<Slot>> batch;
  while (slots_.size() < kPreparedFilesAhead && scan_ < next + kMostEntriesLookedAhead) {
    const CopyPlanEntry* looked_at = plan_.peek(scan_);
    if (looked_at == nullptr) break;
    const CopyPlanEntry& entry = *looked_at;
    // The folder's files wait until the run has made it.
    if (entry.kind == CopyPlanEntryKind::FolderStart) break;
    if (worth_preparing(entry)) {
      auto slot = std::make_shared<Slot>();
      slot->at = scan_;
      slot->source = entry.source;
      slot->destination = entry.destination;
      slot->snapshot = entry.snapshot;
      slots_.push_back(slot);
      batch.push_back(std::move(slot));
    }
    ++scan_;
  }
  if (!batch.empty()) hand_out(std::move(batch));
}

void FilePreparationWindow::hand_out(std::vector<std::shared_ptr<Slot>> slots) {
  std::size_t to_post = 0;
  {
    const std::lock_guard lock(shared_->mutex);
    for (auto& slot : slots) shared_->waiting.push_back(std::move(slot));
    shared_->waiting_count.store(shared_->waiting.size(), std::memory_order_relaxed);
    const std::size_t wanted = std::min(kPreparingThreads, shared_->waiting.size());
    if (shared_->posted < wanted) to_post = wanted - shared_->posted;
    shared_->posted += to_post;
  }
  for (std::size_t n = 0; n < to_post; ++n) {
    state_.app.runtime().post_blocking([shared = shared_] { prepare_waiting_slots(shared); });
  }
}

void FilePreparationWindow::close_later(PreparedFile file) {
  const std::lock_guard lock(shared_->mutex);
  shared_->to_close.push_back(std::move(file));
}

std::optional<PreparedFile> FilePreparationWindow::take(std::size_t at) {
  while (!slots_.empty() && slots_.front()->at < at) slots_.pop_front();
  if (slots_.empty() || slots_.front()->at != at) return std::nullopt;
  const std::shared_ptr<Slot> slot = std::move(slots_.front());
  slots_.pop_front();

  const auto done = [&] { return slot->stage.load(std::memory_order_acquire) == SlotStage::Done; };
  if (within_a_moment([&] { return slot->stage.load(std::memory_order_relaxed) != SlotStage::Waiting; }) &&
      within_a_moment(done)) {
    return std::move(slot->file);
  }
  std::unique_lock lock(shared_->mutex);
  if (slot->stage.load() == SlotStage::Waiting) {
    // No thread got to it: the run's own thread is the quicker way now.
    std::erase(shared_->waiting, slot);
    shared_->waiting_count.store(shared_->waiting.size(), std::memory_order_relaxed);
    slot->stage.store(SlotStage::TakenBack);
    return std::nullopt;
  }
  while (!done()) {
    if (shared_->paused > 0 && state_.control.paused().load()) {
      lock.unlock();
      operations::wait_at_pause_point(state_.control, state_.app, state_.op_id,
                                      state_.registry.clock());
      lock.lock();
      continue;
    }
    // Timed: a pause set again while a thread still sleeps in the last one
    // sends no wake-up.
    shared_->changed.wait_for(lock, operations::kPausePollStep);
  }
  return std::move(slot->file);
}

}  // namespace tx::fileops
