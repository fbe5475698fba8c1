#include "fs/ordered_content_tests.h"

#include <algorithm>
#include <cassert>

#include "platform/usable_cores.h"

namespace tx::fs {
namespace {

constexpr std::uint64_t kWakeForTests = 4;

}  // namespace

unsigned content_test_workers() {
  // The walk's own thread tests files too whenever it waits for an answer.
  // Past a few threads the files come faster than the walk can list them,
  // and each thread keeps buffers of up to 8 MiB for the whole search.
  constexpr unsigned kMostWorkers = 3;
  // Threads beyond the cores this process may run on only take turns with
  // the walk.
  const unsigned cores = platform::usable_cores();
  return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, kMostWorkers);
}

OrderedContentTests::OrderedContentTests(const NativeSearchCriteria& criteria, unsigned workers,
                                         std::size_t window)
    : criteria_(criteria), worker_count_(std::max(workers, 1u)), window_(std::max<std::size_t>(window, 1)),
      slots_(window_) {}

OrderedContentTests::~OrderedContentTests() {
  abandoned_.store(true, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  for (const auto& sleeper : sleepers_) sleeper->wake.notify_one();
  for (std::thread& worker : workers_) worker.join();
}

OrderedContentTests::Ticket OrderedContentTests::start(SharedFolder folder, std::string_view name,
                                                       bool regular_file) {
  assert(has_room());
  // The threads are made only once a search has a file to read: most
  // searches with a content criterion do, but a name that matches nothing
  // needs none.
  if (workers_.empty()) {
    workers_.reserve(worker_count_);
    for (unsigned i = 0; i < worker_count_; ++i) {
      sleepers_.push_back(std::make_unique<Sleeper>());
      workers_.emplace_back([this, sleeper = sleepers_.back().get()] { work(*sleeper); });
    }
  }
  const Ticket ticket = started_;
  Sleeper* woken = nullptr;
  {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[ticket % window_];
    slot.folder = std::move(folder);
    slot.name.assign(name);
    slot.regular_file = regular_file;
    ++started_;
    // Waking a thread costs about what testing a small file does, so a
    // sleeping worker is woken for a few files at once; whatever is left
    // when the walk needs an answer, the walk tests itself.
    if (started_ - claimed_ >= kWakeForTests) woken = wake_one_locked();
  }
  if (woken != nullptr) woken->wake.notify_one();
  return ticket;
}

OrderedContentTests::Sleeper* OrderedContentTests::wake_one_locked() {
  if (asleep_.empty()) return nullptr;
  Sleeper* sleeper = asleep_.back();
  asleep_.pop_back();
  sleeper->woken = true;
  return sleeper;
}

void OrderedContentTests::count_ready_locked() {
  while (taken_ + ready_ < started_ && slots_[(taken_ + ready_) % window_].answered()) ++ready_;
}

bool OrderedContentTests::oldest_ready() {
  assert(!idle());
  if (ready_ == 0) {
    std::lock_guard lock(mutex_);
    count_ready_locked();
  }
  return ready_ > 0;
}

Result<ContentMatch> OrderedContentTests::take_oldest(ContentMatcher& helper,
                                                      std::optional<OpenedFileFacts>* facts) {
  assert(!idle());
  Slot& slot = slots_[taken_ % window_];
  if (ready_ == 0) {
    std::unique_lock lock(mutex_);
    while (!slot.answered()) {
      if (claimed_ < started_) {
        // Fewer than a wake's worth may be waiting: sleeping workers take
        // all but the one the walk tests itself.
        for (Ticket extra = started_ - claimed_ - 1; extra > 0; --extra) {
          Sleeper* sleeper = wake_one_locked();
          if (sleeper == nullptr) break;
          sleeper->wake.notify_one();
        }
        run_unclaimed(lock, helper);
        continue;
      }
      awaited_ = taken_;
      answer_ready_.wait(lock, [&] { return slot.answered(); });
    }
    count_ready_locked();
  }
  --ready_;
  ++taken_;
  if (slot.failure != nullptr) std::rethrow_exception(std::exchange(slot.failure, nullptr));
  Result<ContentMatch> answer = std::move(*slot.answer);
  slot.answer.reset();
  if (facts != nullptr) *facts = slot.facts;
  return answer;
}

void OrderedContentTests::run_unclaimed(std::unique_lock<std::mutex>& lock, ContentMatcher& matcher) {
  const Ticket ticket = claimed_++;
  Slot& slot = slots_[ticket % window_];
  SharedFolder folder = std::move(slot.folder);
  const std::string name = std::move(slot.name);
  const bool regular_file = slot.regular_file;
  lock.unlock();
  std::optional<Result<ContentMatch>> answer;
  OpenedFileFacts opened;
  std::exception_ptr failure;
  try {
    answer = matcher.match(folder->get(), name.c_str(), /*is_dir=*/false, regular_file, &opened);
  } catch (...) {
    failure = std::current_exception();
  }
  // The last test of a folder the walk has left closes it, outside the lock.
  folder.reset();
  lock.lock();
  slot.answer = std::move(answer);
  // A file that was opened has a mode; one that was not leaves it 0.
  slot.facts = opened.mode != 0 ? std::optional(opened) : std::nullopt;
  slot.failure = std::move(failure);
  if (awaited_ == ticket) {
    awaited_.reset();
    answer_ready_.notify_one();
  }
}

void OrderedContentTests::work(Sleeper& sleeper) {
  ContentMatcher matcher(criteria_, &abandoned_);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (claimed_ == started_ && !stopping_) {
      asleep_.push_back(&sleeper);
      sleeper.wake.wait(lock, [&] { return sleeper.woken || stopping_; });
      sleeper.woken = false;
    }
    if (stopping_) return;
    if (claimed_ < started_) run_unclaimed(lock, matcher);
  }
}

}  // namespace tx::fs
