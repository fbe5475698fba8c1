// A numbered list of independent pieces of work, done ahead on a few jobs of
// the blocking pool while one thread takes the answers in their order.
//
// The taking thread keeps everything the user sees (events, counters, what
// a failure stops) exactly as if it had done the work itself one piece after
// the other; the jobs only compute. At most `window` pieces are claimed and
// not yet taken, which bounds the answers held. A piece nobody has claimed
// when its turn comes is done by the taking thread itself, so the list moves
// on even while the pool is busy with other work.
//
// Jobs leave when nothing is left to claim, or when `hold` says so (a paused
// operation), and are posted again when taking makes room: an idle or held
// pipeline holds no pool thread beyond the pieces already begun. Dropping the pipeline
// waits for the pieces being worked on (the work reads the owner's data);
// a job that starts later finds the pipeline stopped and does nothing.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tx::core {

// Runs a job on some other thread (the runtime's blocking pool).
using PostJob = std::function<void(std::function<void()>)>;

template <class Answer>
class OrderedWorkAhead {
 public:
  using Work = std::function<Answer(std::size_t index)>;

  // No post or no workers: every piece is done by the taking thread.
  OrderedWorkAhead(PostJob post, unsigned workers, std::size_t window, std::size_t count, Work work,
                   std::function<bool()> hold = {})
      : state_(std::make_shared<State>(std::move(work), std::move(hold), count, std::max<std::size_t>(window, 1))),
        post_(std::move(post)), workers_(post_ ? workers : 0) {
    std::unique_lock lock(state_->mutex);
    post_jobs_locked(lock);
  }

  ~OrderedWorkAhead() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->changed.wait(lock, [&] { return state_->active == 0; });
  }
  OrderedWorkAhead(const OrderedWorkAhead&) = delete;
  OrderedWorkAhead& operator=(const OrderedWorkAhead&) = delete;

  // The answer of piece `index`; indexes must come 0, 1, 2, ... While it
  // waits for a job, `on_wait` runs every `tick` without the lock (a long
  // piece's progress). An exception the work threw is thrown here.
  Answer take(std::size_t index, std::chrono::milliseconds tick = std::chrono::milliseconds(0),
              const std::function<void()>& on_wait = {}) {
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    Slot& slot = state.slots[index % state.window];
    while (!slot.answered()) {
      if (state.claimed == index) {
        ++state.claimed;
        run_locked(state, lock, index);
        break;
      }
      state.awaited = index;
      if (on_wait && tick.count() > 0) {
        if (!state.changed.wait_for(lock, tick, [&] { return slot.answered(); })) {
          lock.unlock();
          on_wait();
          lock.lock();
        }
      } else {
        state.changed.wait(lock, [&] { return slot.answered(); });
      }
    }
    state.awaited.reset();
    state.taken = index + 1;
    std::exception_ptr failure = std::exchange(slot.failure, nullptr);
    std::optional<Answer> answer = std::exchange(slot.answer, std::nullopt);
    post_jobs_locked(lock);
    if (failure) std::rethrow_exception(failure);
    return std::move(*answer);
  }

 private:
  struct Slot {
    std::optional<Answer> answer;
    std::exception_ptr failure;
    bool answered() const { return answer.has_value() || failure != nullptr; }
  };

  struct State {
    State(Work w, std::function<bool()> h, std::size_t n, std::size_t size)
        : work(std::move(w)), hold(std::move(h)), count(n), window(size), slots(size) {}
    Work work;
    std::function<bool()> hold;
    const std::size_t count;
    const std::size_t window;
    std::mutex mutex;
    std::condition_variable changed;  // an answer filed, or a job left
    std::vector<Slot> slots;          // piece i lives in slot i % window
    std::size_t claimed = 0;          // pieces handed out, oldest first
    std::size_t taken = 0;            // pieces whose answers were taken
    std::optional<std::size_t> awaited;
    unsigned posted = 0;  // jobs posted and not yet gone
    unsigned active = 0;  // jobs inside the work loop
    bool stopping = false;

    bool claimable() const { return !stopping && claimed < count && claimed < taken + window; }
  };

  // Runs piece `index`, claimed by the caller, without the lock and files
  // its answer; the lock is held on entry and on return.
  static void run_locked(State& state, std::unique_lock<std::mutex>& lock, std::size_t index) {
    lock.unlock();
    std::optional<Answer> answer;
    std::exception_ptr failure;
    try {
      answer.emplace(state.work(index));
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    Slot& slot = state.slots[index % state.window];
    slot.answer = std::move(answer);
    slot.failure = std::move(failure);
    if (state.awaited == index) state.changed.notify_all();
  }

  static void work_loop(const std::shared_ptr<State>& shared) {
    State& state = *shared;
    std::unique_lock lock(state.mutex);
    --state.posted;
    if (state.stopping) return;
    ++state.active;
    while (state.claimable() && !(state.hold && state.hold())) run_locked(state, lock, state.claimed++);
    --state.active;
    if (state.stopping) state.changed.notify_all();  // the destructor waits for the last one
  }

  void post_jobs_locked(std::unique_lock<std::mutex>& lock) {
    State& state = *state_;
    if (state.hold && state.hold()) return;
    const std::size_t open =
        state.claimable() ? std::min(state.count, state.taken + state.window) - state.claimed : 0;
    // Jobs come back only once half the window is free: a job posted for
    // every piece taken would wake a pool thread per piece.
    const std::size_t batch = std::min(std::max<std::size_t>(state.window / 2, 1), state.count - state.claimed);
    if (open < batch) return;
    const unsigned running = state.posted + state.active;
    // More jobs than pieces to claim would only wake up to leave.
    const auto wanted =
        static_cast<unsigned>(std::min<std::size_t>(running < workers_ ? workers_ - running : 0, open));
    if (wanted == 0) return;
    state.posted += wanted;
    lock.unlock();
    for (unsigned i = 0; i < wanted; ++i) post_([shared = state_] { work_loop(shared); });
    lock.lock();
  }

  std::shared_ptr<State> state_;
  PostJob post_;
  unsigned workers_;
};

}  // namespace tx::core
