// Content tests of one search run on a few threads while its walk goes on,
// answered in the order they were started.
//
// The walk hands over each file as its folder's descriptor and its name;
// the workers open, read and match the files in that order, each with its
// own buffer; the walk takes the answers back oldest first, so hits, their
// events and the 200-hit cap keep walk order. At most `window` tests are
// between start and take.
//
// A file is opened relative to a descriptor of its folder, never by a path:
// a path could lead elsewhere by the time a worker opens it (a folder on it
// renamed or swapped for a link). The walk closes and reopens folders as it
// climbs, so each folder with a file in flight is shared: it stays open until
// its last test opened its file. That is at most `window` descriptors more
// than the walk's own, whatever the depth.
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "fs/content_match.h"
#include "fs/search_criteria.h"
#include "platform/file_handle.h"

namespace tx::fs {

// A folder whose descriptor stays open while any file of it waits for its test.
using SharedFolder = std::shared_ptr<const platform::FileHandle>;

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

  // Starts the test of the item `name` of `folder`, which is opened and
  // read only when it is a regular file (`regular_file`: the walk's own
  // unfollowed metadata showed one, which spares a metadata read). Needs
  // `has_room()`.
  Ticket start(SharedFolder folder, std::string_view name, bool regular_file);

  // Whether the oldest test not yet taken has its answer.
  bool oldest_ready();

  // The answer of the oldest test not yet taken. Until it is in, the
  // calling thread runs tests no worker has picked up yet with `helper`
  // rather than wait idle. `facts`, when given, receives what the file said
  // when the test opened it (none when it was not opened). Error: "Search
  // cancelled"; an exception thrown by the test is thrown here.
  Result<ContentMatch> take_oldest(ContentMatcher& helper, std::optional<OpenedFileFacts>* facts = nullptr);

 private:
  struct Slot {
    SharedFolder folder;
    std::string name;
    bool regular_file = false;
    std::optional<Result<ContentMatch>> answer;
    std::optional<OpenedFileFacts> facts;
    std::exception_ptr failure;
    bool answered() const { return answer.has_value() || failure != nullptr; }
  };

  // A worker's own wake-up. Each sleeping worker waits on a condition of
  // its own and is signalled once per sleep: a signal to a condition that
  // others wait on too can block the signalling walk until every thread
  // signalled before has run, which on a busy machine is a long wait.
  struct Sleeper {
    std::condition_variable wake;
    bool woken = false;
  };

  // Takes a sleeping worker off `asleep_` and marks it woken; the caller
  // signals it. None when every worker is awake.
  Sleeper* wake_one_locked();

  // Claims the oldest test no one has picked up, runs it without the lock
  // and files its answer; the lock is held on entry and on return.
  void run_unclaimed(std::unique_lock<std::mutex>& lock, ContentMatcher& matcher);
  // The answers in, oldest first, that the walk may take without the lock.
  void count_ready_locked();
  void work(Sleeper& sleeper);

  const NativeSearchCriteria& criteria_;
  const unsigned worker_count_;
  const std::size_t window_;
  // Ends the tests of a search that stopped for another reason (the cap, an
  // error) as the cancel flag would, so that its workers are joined soon.
  std::atomic<bool> abandoned_{false};

  std::mutex mutex_;
  std::condition_variable answer_ready_;  // only the walk waits on it
  std::vector<Slot> slots_;  // ticket t lives in slot t % window_
  Ticket started_ = 0;       // tickets handed out
  Ticket claimed_ = 0;       // tickets a worker has picked up, oldest first
  std::optional<Ticket> awaited_;  // the ticket whose answer the walk sleeps for
  std::vector<Sleeper*> asleep_;  // workers waiting for tests, not yet woken
  bool stopping_ = false;
  // The walk's thread only. `ready_`: how many tickets from `taken_` on are
  // known to be answered; a slot once answered is not touched by a worker
  // again until the walk starts a new test in it, so these are taken
  // without the lock.
  Ticket taken_ = 0;  // tickets whose answers were taken
  Ticket ready_ = 0;
  // Declared last: started on the first test, joined in the destructor.
  std::vector<std::unique_ptr<Sleeper>> sleepers_;  // one for each worker
  std::vector<std::thread> workers_;
};

// Worker threads for the content tests of one search: one fewer than the
// machine has cores (one at least), and not more than a few.
unsigned content_test_workers();

}  // namespace tx::fs
