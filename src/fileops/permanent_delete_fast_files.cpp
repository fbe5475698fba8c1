#include "fileops/permanent_delete_fast_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "fileops/in_use_probe.h"
#include "operations/operation_registry.h"
#include "platform/file_handle.h"
#include "platform/usable_cores.h"

namespace tx::fileops {
namespace {

using Verdict = FastFileVerdict;

// Below this a helper costs more to start than it saves.
constexpr std::size_t kItemsWorthHelpers = 512;
constexpr unsigned kMostHelpers = 3;

// The lease is granted only on a regular file no other descriptor has open
// (the name opened without following a link), and it ends with the
// descriptor, before the removal: a file removed while still open here would
// cost the file system two more journal updates.
bool remove_unshared_regular_file(int folder, const std::string& name) {
  {
    const platform::FileHandle file(
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid() || !is_sole_open_of_regular_file(file.get())) return false;
  }
  return ::unlinkat(folder, name.c_str(), 0) == 0;
}

}  // namespace

FastFileRemoval::FastFileRemoval(const PermanentDeleteList& list,
                                 operations::OperationRegistry& registry, std::string op_id,
                                 operations::OperationControl control, unsigned helpers)
    : list_(list),
      registry_(registry),
      op_id_(std::move(op_id)),
      control_(std::move(control)),
      own_cursor_(list) {
  runs_ = list_.empty() ? 0 : (list_.size() + kRunItems - 1) / kRunItems;
  verdicts_ = std::make_unique<std::atomic<std::uint8_t>[]>(list_.size());
  taken_ = std::make_unique<std::atomic<bool>[]>(runs_);
  helpers_.reserve(helpers);
  try {
    for (unsigned index = 0; index < helpers; ++index) helpers_.emplace_back([this] { help(); });
  } catch (...) {
    // The helpers that started are enough; the delete's thread does the rest.
  }
}

FastFileRemoval::~FastFileRemoval() { stop(); }

unsigned FastFileRemoval::helpers_for(std::size_t items) {
  if (items < kItemsWorthHelpers) return 0;
  return std::min(platform::usable_cores(), kMostHelpers + 1) - 1;
}

void FastFileRemoval::stop() {
  if (stopping_.exchange(true)) {
    for (std::thread& helper : helpers_)
      if (helper.joinable()) helper.join();
    return;
  }
  current_run_.fetch_add(1);
  current_run_.notify_all();
  hold_.store(kNoHold - 1);
  hold_.notify_all();
  for (std::thread& helper : helpers_)
    if (helper.joinable()) helper.join();
}

FastFileVerdict FastFileRemoval::verdict(std::size_t index) const {
  return static_cast<Verdict>(verdicts_[index].load());
}

FastFileVerdict FastFileRemoval::settle(std::size_t index) {
  // The delete's thread is past every item above this one: a hold there is
  // answered.
  if (std::size_t held = hold_.load(); held != kNoHold && held > index &&
                                       hold_.compare_exchange_strong(held, kNoHold))
    hold_.notify_all();
  const std::size_t run = run_of(index);
  if (run > current_run_.load()) {
    current_run_.store(run);
    current_run_.notify_all();
  }
  if (!taken_[run].exchange(true)) work_run(run, own_cursor_);
  // While a helper is still on this item's run, a run further on is better
  // done here than waited through.
  while (verdict(index) == Verdict::Pending) {
    const std::optional<std::size_t> ahead = take_run();
    if (!ahead) {
      verdicts_[index].wait(static_cast<std::uint8_t>(Verdict::Pending));
      break;
    }
    work_run(*ahead, own_cursor_);
  }
  return verdict(index);
}

std::optional<std::size_t> FastFileRemoval::take_run() {
  for (;;) {
    std::size_t run = next_run_.load();
    if (run >= runs_ || run > current_run_.load() + kRunsAhead || hold_.load() != kNoHold ||
        stopping_.load())
      return std::nullopt;
    if (!next_run_.compare_exchange_strong(run, run + 1)) continue;
    if (!taken_[run].exchange(true)) return run;
  }
}

void FastFileRemoval::help() {
  DeletionCursor cursor(list_);
  std::size_t run = 0;
  try {
    while (!stopping_.load()) {
      if (const std::size_t held = hold_.load(); held != kNoHold) {
        hold_.wait(held);
        continue;
      }
      if (next_run_.load() >= runs_) return;
      const std::size_t current = current_run_.load();
      const std::optional<std::size_t> taken = take_run();
      if (!taken) {
        // Too far ahead of the delete's thread, or held: wait for it to move.
        if (hold_.load() == kNoHold && next_run_.load() < runs_) current_run_.wait(current);
        continue;
      }
      run = *taken;
      work_run(run, cursor);
    }
  } catch (...) {
    // Whatever this run left undecided goes back to the delete's thread.
    const std::size_t top = list_.size() - 1 - run * kRunItems;
    for (std::size_t left = std::min(kRunItems, top + 1), index = top; left > 0; --left, --index)
      if (verdict(index) == Verdict::Pending) {
        verdicts_[index].store(static_cast<std::uint8_t>(Verdict::HandedBack));
        verdicts_[index].notify_all();
      }
  }
}

bool FastFileRemoval::may_continue(std::size_t index) const {
  // A cancel clears the pause after it is set: it is looked for after the wait.
  while (control_.paused().load()) {
    if (stopping_.load() || control_.cancelled().load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (stopping_.load() || control_.cancelled().load()) return false;
  const std::size_t held = hold_.load();
  return held == kNoHold || held < index;
}

void FastFileRemoval::hand_back(std::size_t index) {
  verdicts_[index].store(static_cast<std::uint8_t>(Verdict::HandedBack));
  verdicts_[index].notify_all();
}

void FastFileRemoval::work_run(std::size_t run, DeletionCursor& cursor) {
  const std::size_t top = list_.size() - 1 - run * kRunItems;
  const std::size_t count = std::min(kRunItems, top + 1);
  // Admitted for the run, as the delete's thread is for each of its items:
  // a close or an update that begins stops the helpers within a run.
  auto admission = operations::acquire_operation_admission(registry_, op_id_, "delete",
                                                           operations::OperationPhase::Executing);
  bool handing_back = !admission;
  for (std::size_t left = count, index = top; left > 0; --left, --index) {
    const PermanentDeleteItem& item = list_[index];
    if (!item.is_file) continue;
    if (!handing_back && !may_continue(index)) handing_back = true;
    if (!handing_back) {
      auto folder = cursor.open_folder(item.folder);
      if (folder && item.folder != kNoFolder && remove_unshared_regular_file(*folder, item.name)) {
        verdicts_[index].store(static_cast<std::uint8_t>(Verdict::Removed));
        verdicts_[index].notify_all();
        continue;
      }
      // This item needs the delete's own attention, and what follows it
      // waits until that is given.
      std::size_t held = hold_.load();
      while ((held == kNoHold || held < index) && !hold_.compare_exchange_weak(held, index)) {
      }
      handing_back = true;
    }
    hand_back(index);
  }
}

}  // namespace tx::fileops
