#include "core/runtime.h"

#include <algorithm>

#include "platform/usable_cores.h"

namespace tx::core {

namespace {
// The cores this process may run on, not the machine's: workers beyond them
// only take turns, and each completion wakes one more to no purpose.
unsigned default_workers() { return std::max(2u, platform::usable_cores()); }
// Blocking work waits on disks and peers rather than on cores, so the pool may
// grow wider than the machine.
unsigned default_blocking_threads() { return std::max(16u, 4 * std::thread::hardware_concurrency()); }
}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(boost::asio::make_work_guard(io_)),
      blocking_(blocking_threads != 0 ? blocking_threads : default_blocking_threads()) {
  const unsigned count = workers != 0 ? workers : default_workers();
  workers_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(Task<void> task, std::function<void(std::exception_ptr)> done) {
  boost::asio::co_spawn(io_, std::move(task), std::move(done));
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  for (auto& worker : workers_) worker.join();
  blocking_.join();
}

}  // namespace tx::core
