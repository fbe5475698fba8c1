/*
 * Admits one decode at a time, holding ordinary callers back while a priority caller waits.
 */
#include "media/decode_gate.h"

namespace tx::media {

void DecodeGate::enter_priority() {
  std::unique_lock lock(mutex_);
  ++waiters_;
  ++queued_;
  changed_.wait(lock, [&] { return !busy_; });
  --waiters_;
  --queued_;
  busy_ = true;
}

void DecodeGate::enter() {
  std::unique_lock lock(mutex_);
  ++queued_;
  changed_.wait(lock, [&] { return !busy_ && waiters_ == 0; });
  --queued_;
  busy_ = true;
}

void DecodeGate::leave() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  // Waking just one could pick an ordinary caller that must wait again while a priority caller
  // sleeps on.
  changed_.notify_all();
}

std::uint64_t DecodeGate::queued() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

}  // namespace tx::media
