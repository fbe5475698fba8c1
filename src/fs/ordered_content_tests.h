// Content tests of one search run on a few threads while its walk goes on,
// answered in the order they were started.
//
// The walk opens each file (so it never hands over a name relative to a
// folder it may already have left) and starts its test; the workers read and
// match the files in that order, each with its own buffer; the walk takes
// the answers back oldest first, so hits, their events and the 200-hit cap
// keep walk order. At most `window` files are open between start and take.
//
// The workers are threads of the search's own rather than tasks of the
// runtime's blocking pool: each keeps an 8 MiB buffer for the whole search
// and lives exactly as long as it, and a search must never queue behind (or
// hold up) the pool's other blocking work.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "fs/content_match.h"
#include "fs/search_criteria.h"
#include "platform/file_handle.h"

namespace tx::fs {

class OrderedContentTests {
 public:
  using Ticket = std::uint64_t;

  // The workers start with the first test. The criteria must outlive this.
  OrderedContentTests(const NativeSearchCriteria& criteria, unsigned workers, std::size_t window);
  // Tests not taken are dropped and running ones stopped, then the workers
  // are joined.
  ~OrderedContentTests();
  OrderedContentTests(const OrderedContentTests&) = delete;
  OrderedContentTests& operator=(const OrderedContentTests&) = delete;

  // Everything below is called from the walk's thread only.

  // Whether another test may start: fewer than `window` are not yet taken.
  bool has_room() const { return started_ - taken_ < window_; }
  bool idle() const { return started_ == taken_; }

  // Starts the test of an opened regular file. Needs `has_room()`.
  Ticket start(platform::FileHandle file);

  // Whether the oldest test not yet taken has its answer.
  bool oldest_ready();

  // The answer of the oldest test not yet taken. Until it is in, the
  // calling thread runs tests no worker has picked up yet with `helper`
  // rather than wait idle. Error: "Search cancelled"; an exception thrown by
  // the test is thrown here.
  Result<ContentMatch> take_oldest(ContentMatcher& helper);

 private:
  struct Slot {
    platform::FileHandle file;
    std::optional<Result<ContentMatch>> answer;
    std::exception_ptr failure;
    bool answered() const { return answer.has_value() || failure != nullptr; }
  };

  // Runs the oldest test no one has picked up, with the lock held on entry
  // and on return.
  void run_unclaimed(std::unique_lock<std::mutex>& lock, ContentMatcher& matcher);
  void work();

  const NativeSearchCriteria& criteria_;
  const unsigned worker_count_;
  const std::size_t window_;
  // Ends the tests of a search that stopped for another reason (the cap, an
  // error) as the cancel flag would, so that its workers are joined soon.
  std::atomic<bool> abandoned_{false};

  std::mutex mutex_;
  std::condition_variable work_waiting_;
  std::condition_variable answer_ready_;
  std::vector<Slot> slots_;  // ticket t lives in slot t % window_
  Ticket started_ = 0;       // tickets handed out
  Ticket claimed_ = 0;       // tickets a worker has picked up, oldest first
  Ticket taken_ = 0;         // tickets whose answers were taken
  bool taker_waiting_ = false;  // for the answer of ticket taken_
  unsigned idle_workers_ = 0;
  bool stopping_ = false;
  // Declared last: started on the first test, joined in the destructor.
  std::vector<std::thread> workers_;
};

// Worker threads for the content tests of one search: a few, fewer than the
// machine has cores (one at least).
unsigned content_test_workers();

}  // namespace tx::fs
