#include "fileops/file_preparation_window.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "core/app.h"
#include "core/runtime.h"
#include "fileops/path_parts.h"
#include "operations/operation_events.h"
#include "operations/operation_registry.h"
#include "platform/wake_word.h"

namespace tx::fileops {

// Waiting and TakenBack are set under Shared::mutex; the thread that took a
// slot moves it on from Preparing, Held while the pause holds that thread.
struct SlotStage {
  enum : std::uint32_t { Waiting, Preparing, Held, Done, TakenBack };
};

struct FilePreparationWindow::Slot {
  std::size_t at = 0;
  std::string source;
  std::string destination;
  SourceSnapshot snapshot;
  // The run's thread sleeps on it; once Done, `file` is the run's.
  platform::WakeWord stage{SlotStage::Waiting};
  std::optional<PreparedFile> file;  // set before Done
};

struct FilePreparationWindow::Shared {
  Shared(operations::OperationControl control, const operations::Clock& clock)
      : control(std::move(control)), clock(clock) {}

  const operations::OperationControl control;
  const operations::Clock& clock;  // the registry's: only read while the run lasts

  std::mutex mutex;
  // The last thread left.
  std::condition_variable changed;
  std::deque<std::shared_ptr<Slot>> waiting;  // in plan order
  std::size_t posted = 0;   // threads asked for and not finished
  std::size_t working = 0;  // threads started on slots and not finished
  bool closed = false;
  // Moved on by the run's thread when it hands out slots or closes the
  // window; idle preparing threads sleep on it.
  platform::WakeWord handed;
  std::uint32_t handed_count = 0;  // the run's thread's own copy
  // Existing names skip, replace or merge under the run's answers so far.
  std::atomic<bool> names_may_exist{false};
  std::vector<PreparedFile> to_close;
};

namespace {

using Slot = FilePreparationWindow::Slot;
using Shared = FilePreparationWindow::Shared;

// How long a preparing thread with nothing to do stays for more before it
// gives its place in the blocking pool back.
constexpr std::chrono::milliseconds kIdlePreparerStay{50};
// How long the run's thread watches for the file it waits for before it
// sleeps: about what a small file's preparation takes, so that with a core
// to spare most hand-overs cost no wake-up, and with none little is burnt.
// An idle preparing thread does not watch: the next files come a batch at a
// time, after the run has named half the window, far later than that.
constexpr std::chrono::microseconds kWatchBeforeSleeping{20};

// On XFS an unnamed file and its naming are each a transaction on the
// allocation group's inode header, which all files of one folder share:
// past two preparing threads they mostly wait on each other and on the
// run's naming, and each wait is a sleep and a wake-up.
std::size_t preparing_threads_for(const std::string& destination) {
  const std::optional<std::string> folder = parent_folder(destination);
  struct statfs file_system {};
  if (folder && ::statfs(folder->c_str(), &file_system) == 0 &&
      file_system.f_type == XFS_SUPER_MAGIC) {
    return kPreparingThreadsOnXfs;
  }
  return kPreparingThreads;
}

bool worth_preparing(const CopyPlanEntry& entry) {
  return entry.kind == CopyPlanEntryKind::File && entry.snapshot.captured &&
         !entry.snapshot.is_directory && entry.snapshot.size <= kMostPreparedFileBytes;
}

// The pause as a preparing thread keeps it: it waits without telling the
// interface, which hears of the pause once, from the run's thread (woken by
// the slot's move to Held if it waits for this one). True when the
// operation is cancelled.
bool held_while_paused(Shared& shared, Slot& slot) {
  const operations::OperationControl& control = shared.control;
  if (!control.paused().load()) return control.cancelled().load();
  slot.stage.publish(SlotStage::Held);
  while (control.paused().load() && !control.cancelled().load()) {
    shared.clock.sleep_for(operations::kPausePollStep);
  }
  slot.stage.publish(SlotStage::Preparing);
  return control.cancelled().load();
}

// Nothing when the file cannot be prepared as it is; the run's thread then
// copies it itself and meets the cause there.
std::optional<PreparedFile> prepare(Shared& shared, Slot& slot) {
  if (held_while_paused(shared, slot)) return std::nullopt;
  // Where names are expected to exist, a taken one is the run's question:
  // a file made for it would only be dropped. Elsewhere the look is left to
  // the name itself (EEXIST), as a lookup of a missing name waits for the
  // folder's lock that the naming holds.
  if (shared.names_may_exist.load(std::memory_order_relaxed)) {
    struct stat existing {};
    if (::lstat(slot.destination.c_str(), &existing) == 0 || errno != ENOENT) return std::nullopt;
  }
  // A file entry is one the planner saw as a regular file: its snapshot is
  // checked on the opened file.
  const CopyGate gate = [&shared, &slot](std::uint64_t) { return held_while_paused(shared, slot); };
  auto prepared = prepare_planned_file(slot.source, slot.destination, slot.snapshot,
                                       PublishMode::KeepExisting, gate,
                                       [&shared] { return shared.control.paused().load(); });
  if (!prepared) return std::nullopt;
  return std::move(*prepared);
}

// One preparing thread: takes waiting slots in plan order until none came
// for a while or the window closed. Idle, it sleeps: on a machine whose
// cores are all taken, a thread that gives the processor up and asks again
// loses a whole time slice of another process at every turn.
void prepare_waiting_slots(const std::shared_ptr<Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  if (!shared->closed) {
    ++shared->working;
    for (;;) {
      if (shared->waiting.empty() && !shared->closed) {
        const std::uint32_t seen = shared->handed.value();
        lock.unlock();
        shared->handed.wait_while(seen, kIdlePreparerStay);
        lock.lock();
      }
      if (shared->closed || shared->waiting.empty()) break;
      const std::shared_ptr<Slot> slot = std::move(shared->waiting.front());
      shared->waiting.pop_front();
      slot->stage.publish(SlotStage::Preparing);
      std::vector<PreparedFile> finished = std::exchange(shared->to_close, {});
      lock.unlock();
      finished.clear();
      slot->file = prepare(*shared, *slot);
      slot->stage.publish(SlotStage::Done);
      lock.lock();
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
  for (const auto& slot : shared_->waiting) slot->stage.publish(SlotStage::TakenBack);
  shared_->waiting.clear();
  wake_idle_preparers();
  // A thread not started yet finds the window closed and touches nothing.
  shared_->changed.wait(lock, [&] { return shared_->working == 0; });
  shared_->to_close.clear();
}

void FilePreparationWindow::wake_idle_preparers() {
  shared_->handed_count = (shared_->handed_count + 1) & platform::WakeWord::kMostValue;
  shared_->handed.publish(shared_->handed_count);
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
    if (preparing_threads_ == 0) preparing_threads_ = preparing_threads_for(slots.front()->destination);
    const std::lock_guard lock(shared_->mutex);
    for (auto& slot : slots) shared_->waiting.push_back(std::move(slot));
    const std::size_t wanted = std::min(preparing_threads_, shared_->waiting.size());
    if (shared_->posted < wanted) to_post = wanted - shared_->posted;
    shared_->posted += to_post;
  }
  wake_idle_preparers();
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

  // A thread just woken may be about to take it.
  if (slot->stage.wait_while(SlotStage::Waiting, kWatchBeforeSleeping, kWatchBeforeSleeping) ==
      SlotStage::Waiting) {
    const std::lock_guard lock(shared_->mutex);
    if (slot->stage.value() == SlotStage::Waiting) {
      // No thread got to it: the run's own thread, running now, is the
      // quicker way.
      std::erase(shared_->waiting, slot);
      slot->stage.publish(SlotStage::TakenBack);
      return std::nullopt;
    }
  }
  for (;;) {
    const std::uint32_t stage = slot->stage.value();
    if (stage == SlotStage::Done) return std::move(slot->file);
    const operations::OperationControl& control = state_.control;
    if (stage == SlotStage::Held && control.paused().load() && !control.cancelled().load()) {
      operations::wait_at_pause_point(control, state_.app, state_.op_id, state_.registry.clock());
      continue;
    }
    // Timed: the pause is also looked at again after each step.
    slot->stage.wait_while(stage, operations::kPausePollStep, kWatchBeforeSleeping);
  }
}

}  // namespace tx::fileops
