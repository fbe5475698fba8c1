/*
 * Work and its outcome travel to the new thread in one struct on the caller's stack. The join
 * keeps that struct alive until the thread is done, and an exception is carried back through it.
 */
#include "platform/sized_stack_thread.h"

#include <pthread.h>

#include <exception>

namespace tx::platform {
namespace {

struct ThreadWork {
  std::function<void()> work;
  std::exception_ptr failure;
};

void* run_thread_work(void* argument) {
  auto* state = static_cast<ThreadWork*>(argument);
  // An exception that left a thread's start function would end the whole process, so it is stored
  // instead.
  try {
    state->work();
  } catch (...) {
    state->failure = std::current_exception();
  }
  return nullptr;
}

class ThreadAttributes {
 public:
  ThreadAttributes() { pthread_attr_init(&attributes_); }
  ~ThreadAttributes() { pthread_attr_destroy(&attributes_); }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  pthread_attr_t* get() { return &attributes_; }

 private:
  pthread_attr_t attributes_;
};

}  // namespace

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work) {
  ThreadAttributes attributes;
  // Pthread calls return their error rather than set errno; a size below the system's minimum
  // fails here, before any thread exists.
  if (int error = pthread_attr_setstacksize(attributes.get(), stack_bytes); error != 0)
    return fail_errno(error);
  ThreadWork state{.work = std::move(work), .failure = nullptr};
  pthread_t thread{};
  if (int error = pthread_create(&thread, attributes.get(), run_thread_work, &state); error != 0)
    return fail_errno(error);
  pthread_join(thread, nullptr);
  // Read without a lock, because the join orders the thread's write before this.
  if (state.failure) std::rethrow_exception(state.failure);
  return {};
}

}  // namespace tx::platform
