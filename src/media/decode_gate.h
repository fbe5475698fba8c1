// The gate every decode of a modern picture (JPEG XL, AVIF) passes, one at
// a time in the process. Apart from the modern pipeline so that the layers
// that only hand the gate on (fingerprints, thumbnails) name it without it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tx::media {

// One modern decode at a time in the process; priority callers (the viewer)
// overtake ordinary ones (thumbnails, scans) that are still waiting. A
// managed state: one instance serves the whole process.
class DecodeGate {
 public:
  void enter_priority();
  void enter();
  void leave();
  // Callers of either kind waiting now (tests hold a decode and watch it).
  std::uint64_t queued() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t waiters_ = 0;  // priority callers waiting
  std::uint64_t queued_ = 0;
  bool busy_ = false;
};

// Holds the gate for a scope.
class DecodeGatePass {
 public:
  enum class Priority : bool { Ordinary, Viewer };
  DecodeGatePass(DecodeGate& gate, Priority priority) : gate_(gate) {
    priority == Priority::Viewer ? gate_.enter_priority() : gate_.enter();
  }
  ~DecodeGatePass() { gate_.leave(); }
  DecodeGatePass(const DecodeGatePass&) = delete;
  DecodeGatePass& operator=(const DecodeGatePass&) = delete;

 private:
  DecodeGate& gate_;
};

}  // namespace tx::media
