#include "fs/ordered_content_tests.h"

#include <algorithm>
#include <cassert>

namespace tx::fs {
namespace {

constexpr std::uint64_t kWakeForTests = 4;

}  // namespace

unsigned content_test_workers() {
  // The walk's own thread tests files too whenever it waits for an answer,
  // so it is the fourth.
  constexpr unsigned kMostWorkers = 3;
  const unsigned cores = std::thread::hardware_concurrency();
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
  work_waiting_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

OrderedContentTests::Ticket OrderedContentTests::start(platform::FileHandle file) {
  assert(has_room());
  // The threads are made only once a search has a file to read: most
  // searches with a content criterion do, but a name that matches nothing
  // needs none.
  if (workers_.empty()) {
    workers_.reserve(worker_count_);
    for (unsigned i = 0; i < worker_count_; ++i) workers_.emplace_back([this] { work(); });
  }
  const Ticket ticket = started_;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[ticket % window_];
    slot.file = std::move(file);
    slot.answer.reset();
    slot.failure = nullptr;
    ++started_;
    // Waking a thread costs about what testing a small file does, so a
    // sleeping worker is woken for a few files at once; whatever is left
    // when the walk needs an answer, the walk tests itself.
    wake = idle_workers_ > 0 && started_ - claimed_ >= kWakeForTests;
  }
  if (wake) work_waiting_.notify_one();
  return ticket;
}

bool OrderedContentTests::oldest_ready() {
  assert(!idle());
  std::lock_guard lock(mutex_);
  return slots_[taken_ % window_].answered();
}

Result<ContentMatch> OrderedContentTests::take_oldest(ContentMatcher& helper) {
  assert(!idle());
  std::unique_lock lock(mutex_);
  Slot& slot = slots_[taken_ % window_];
  while (!slot.answered()) {
    if (claimed_ < started_) {
      run_unclaimed(lock, helper);
      continue;
    }
    taker_waiting_ = true;
    answer_ready_.wait(lock, [&] { return slot.answered(); });
    taker_waiting_ = false;
  }
  ++taken_;
  if (slot.failure != nullptr) std::rethrow_exception(std::exchange(slot.failure, nullptr));
  Result<ContentMatch> answer = std::move(*slot.answer);
  slot.answer.reset();
  return answer;
}

void OrderedContentTests::run_unclaimed(std::unique_lock<std::mutex>& lock, ContentMatcher& matcher) {
  const Ticket ticket = claimed_++;
  Slot& slot = slots_[ticket % window_];
  platform::FileHandle file = std::move(slot.file);
  lock.unlock();
  std::optional<Result<ContentMatch>> answer;
  std::exception_ptr failure;
  try {
    answer = matcher.match_open(std::move(file));
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  slot.answer = std::move(answer);
  slot.failure = std::move(failure);
  if (taker_waiting_ && ticket == taken_) answer_ready_.notify_one();
}

void OrderedContentTests::work() {
  ContentMatcher matcher(criteria_, &abandoned_);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (claimed_ == started_ && !stopping_) {
      ++idle_workers_;
      work_waiting_.wait(lock, [&] { return stopping_ || claimed_ < started_; });
      --idle_workers_;
    }
    if (stopping_) return;
    run_unclaimed(lock, matcher);
  }
}

}  // namespace tx::fs
